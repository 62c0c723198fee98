// Git dependencies fetched for real: from a local bare repository through `git clone`,
// and over smart HTTP from git http-backend behind nginx.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/file_text.hpp"
#include "tests/support/git_http_server.hpp"
#include "tests/support/repository_address_cases.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/require_peer.hpp"
#include "core/log/journal.hpp"
#include "ze/pm/fetcher.hpp"
#include "ze/pm/git/pkt_reader.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::dependency_descriptor;
using ze::pm::fetcher;

const std::string git = "git -c init.defaultBranch=main -c user.name=t -c user.email=t@t -c advice.detachedHead=false ";

std::string run(const std::string& command) {
    const auto result = ze::test::run_shell(command);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    std::string out = result.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string failure_of(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// The dependency "dep": main with three commits, the tag v1.0 on the second; served as a
// local bare repository and through git http-backend.
class GitDependency : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<ze::test::scratch_directory>("pelk-fetch-git");
        const fs::path root = dir->path();
        run(git + "init -q " + quoted(root / "work"));
        for (int i = 1; i <= 3; ++i) {
            ze::test::write_file(root / "work" / "file", std::to_string(i) + "\n");
            run("cd " + quoted(root / "work") + " && " + git + "add -A && " + git + "commit -q -m c" + std::to_string(i));
            if (i == 2) run("cd " + quoted(root / "work") + " && " + git + "tag -a -m v1.0 v1.0");
        }
        if (ze::test::git_http_server::available()) server = std::make_unique<ze::test::git_http_server>(root / "http");
        bare = server ? server->repositories() / "dep.git" : root / "dep.git";
        run("git clone -q --bare " + quoted(root / "work") + " " + quoted(bare));
        v1 = run("git -C " + quoted(root / "work") + " rev-parse 'v1.0^{commit}'");
        main_commit = run("git -C " + quoted(root / "work") + " rev-parse main");
    }
    static void TearDownTestSuite() {
        server.reset();
        dir.reset();
    }

    // A fresh workspace that is itself a git repository with one commit.
    fs::path workspace() {
        const fs::path ws = scratch.path() / ("ws" + std::to_string(++workspaces));
        fs::create_directories(ws);
        ze::test::write_file(ws / "package.json", "{}");
        run("cd " + quoted(ws) + " && " + git + "init -q && " + git + "add -A && " + git + "commit -q -m ws");
        return ws;
    }
    static std::string head(const fs::path& checkout) { return run("git -C " + quoted(checkout) + " rev-parse HEAD"); }
    std::string access_log() const {
        return fs::exists(server->access_log()) ? ze::test::read_file(server->access_log()) : std::string();
    }

    static inline std::unique_ptr<ze::test::scratch_directory> dir;
    static inline std::unique_ptr<ze::test::git_http_server> server;
    static inline fs::path bare;
    static inline std::string v1, main_commit;
    ze::test::scratch_directory scratch{"pelk-fetch-ws"};
    int workspaces = 0;
};

TEST_F(GitDependency, ChecksOutPinsAndFollowsTheRevision) {
    std::vector<std::string> addresses{bare.string()};
    if (server) addresses.insert(addresses.end(), {server->url("/git/dep.git"), server->url("/v0/dep.git/")});
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        const fs::path ws = workspace();
        fetcher first(ze::pm::workspace::at(ws));
        const fs::path checkout = first.fetch(dependency_descriptor("dep", "", address, "v1.0"), "app");
        EXPECT_EQ(checkout, ws / ".pelk/sources/dep");
        EXPECT_EQ(head(checkout), v1);
        ASSERT_EQ(first.locks.entries.size(), 1u);
        EXPECT_EQ(first.locks.entries[0], (fetcher::locked{"dep", address, "v1.0", v1, "", ""}));
        EXPECT_FALSE(fs::exists(checkout / ".git/pelk-fetch.bundle"));
        run("git -C " + quoted(checkout) + " fsck --no-progress");
        EXPECT_EQ(run("git -C " + quoted(checkout) + " symbolic-ref refs/remotes/origin/HEAD"), "refs/remotes/origin/main");

        // Pinned: nothing goes over the network.
        const std::string before = server ? access_log() : "";
        fetcher again(ze::pm::workspace::at(ws));
        again.locks = first.locks;
        {
            // Nor does it need git: the checkout's own files show it is already there.
            ze::test::scoped_environment no_git("PATH", scratch.path().c_str());
            EXPECT_EQ(failure_of([&] { again.fetch(dependency_descriptor("dep", "", address, "v1.0"), "app"); }),
                      "(no failure)");
        }
        EXPECT_EQ(again.locks.entries, first.locks.entries);
        if (server) {
            EXPECT_EQ(access_log(), before);
        }

        // Another revision in the manifest drops the pin and moves the checkout; a bundle
        // that a killed fetch left over http is no part of it, and goes.
        const bool over_http = address != bare.string();
        if (over_http) ze::test::write_file(checkout / ".git/pelk-fetch.bundle", "a killed fetch's");
        fetcher moved(ze::pm::workspace::at(ws));
        moved.locks = first.locks;
        moved.fetch(dependency_descriptor("dep", "", address, "main"), "app");
        EXPECT_EQ(head(checkout), main_commit);
        EXPECT_FALSE(fs::exists(checkout / ".git/pelk-fetch.bundle"));
        EXPECT_EQ(moved.locks.entries[0].commit, main_commit);

        // A revision that names nothing fails and pins nothing.
        fetcher missing(ze::pm::workspace::at(ws));
        missing.locks = moved.locks;
        EXPECT_EQ(failure_of([&] { missing.fetch(dependency_descriptor("dep", "", address, "nope"), "app"); }),
                  address + " has no revision 'nope' (asked for by app)");
        EXPECT_EQ(missing.locks.entries, moved.locks.entries);
    }
}

TEST_F(GitDependency, NeverActsOnTheWorkspacesOwnRepository) {
    const fs::path ws = workspace();
    run("git -C " + quoted(ws) + " remote add origin " + quoted(bare));
    const std::string workspace_head = run("git -C " + quoted(ws) + " symbolic-ref HEAD");
    fs::create_directories(ws / ".pelk/sources/dep");
    ze::test::write_file(ws / ".pelk/sources/dep/mine.txt", "the user's work");
    fetcher f(ze::pm::workspace::at(ws));
    ze::test::scoped_environment hook("GIT_DIR", (ws / ".git").c_str());
    EXPECT_EQ(failure_of([&] { f.fetch(dependency_descriptor("dep", "", bare.string(), "v1.0"), "app"); }),
              (ws / ".pelk/sources/dep").string() + " is not a checkout pelk can update: move it away");
    EXPECT_EQ(run("git -C " + quoted(ws) + " symbolic-ref HEAD"), workspace_head);
    EXPECT_TRUE(fs::exists(ws / ".pelk/sources/dep/mine.txt"));
}

TEST_F(GitDependency, WithoutGitAnEditedCheckoutStays) {
    const fs::path ws = workspace();
    fetcher(ze::pm::workspace::at(ws)).fetch(dependency_descriptor("dep", "", bare.string(), "v1.0"), "app");
    ze::test::write_file(ws / ".pelk/sources/dep/file", "edited\n");
    ze::test::scoped_environment path("PATH", scratch.path().c_str());
    fetcher f(ze::pm::workspace::at(ws));
    EXPECT_EQ(failure_of([&] { f.fetch(dependency_descriptor("dep", "", bare.string(), "main"), "app"); }),
              "Couldn't fetch dep: pelk: 'git' was not found");
    EXPECT_EQ(ze::test::read_file(ws / ".pelk/sources/dep/file"), "edited\n");
}

TEST_F(GitDependency, AnAddressIsNeverAnOption) {
    const fs::path ws = workspace();
    const fs::path here = fs::current_path();
    fs::current_path(ws);
    fetcher f(ze::pm::workspace::at(ws));
    const std::string message =
        failure_of([&] { f.fetch(dependency_descriptor("dep", "", "--upload-pack=touch pwned", ""), "app"); });
    fs::current_path(here);
    EXPECT_EQ(message, "Couldn't fetch dep: the repository address \u2026 can't be used: it begins with \"-\", which "
                       "git would read as an option");
    EXPECT_FALSE(fs::exists(ws / "pwned"));
    EXPECT_FALSE(fs::exists(ws / ".pelk/sources/pwned"));
}

// The fetcher refuses what every road refuses, before any git command runs; so does it a
// revision git would read as an option.
TEST_F(GitDependency, TheRepositoryAddressTable) {
    const fs::path ws = workspace();
    for (const auto& row : ze::test::repository_address_cases()) {
        if (row.taken) continue;
        SCOPED_TRACE(row.text);
        fetcher f(ze::pm::workspace::at(ws));
        const std::string message = failure_of([&] { f.fetch(dependency_descriptor("dep", "", row.text, ""), "app"); });
        EXPECT_TRUE(message.starts_with("Couldn't fetch dep: the repository address ")) << message;
        if (!row.why.empty()) {
            EXPECT_TRUE(message.ends_with(row.why)) << message;
        }
        EXPECT_EQ(message.find("S3cret"), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(ws / ".pelk/sources/dep"));
        EXPECT_TRUE(f.locks.entries.empty());
    }
    fetcher f(ze::pm::workspace::at(ws));
    EXPECT_EQ(failure_of([&] { f.fetch(dependency_descriptor("dep", "", bare.string(), "--output=x"), "app"); }),
              "Couldn't fetch dep: the revision '--output=x' can't be used: it begins with \"-\", which git would read "
              "as an option");
    EXPECT_FALSE(fs::exists(ws / ".pelk/sources/dep"));
}

TEST_F(GitDependency, ABranchNamedLikeACommitDoesNotStandInForIt) {
    run("git -C " + quoted(bare) + " update-ref refs/heads/" + v1 + " main");
    const fs::path ws = workspace();
    fetcher f(ze::pm::workspace::at(ws));
    f.fetch(dependency_descriptor("dep", "", server ? server->url("/git/dep.git") : bare.string(), v1), "app");
    EXPECT_EQ(head(ws / ".pelk/sources/dep"), v1);
    run("git -C " + quoted(bare) + " update-ref -d refs/heads/" + v1);
}

TEST_F(GitDependency, PasswordsStayOutOfFilesAndMessages) {
    PELK_REQUIRE_PEER(server, "nginx-light, fcgiwrap and git");
    const fs::path ws = workspace();
    const std::string address =
        "http://alice:s3cret@127.0.0.1:" + std::to_string(server->port()) + "/private/dep.git";
    fetcher f(ze::pm::workspace::at(ws));
    f.fetch(dependency_descriptor("dep", "", address, "v1.0"), "app");
    EXPECT_EQ(head(ws / ".pelk/sources/dep"), v1);
    // Nor the user name, which may be a token.
    EXPECT_EQ(run("git -C " + quoted(ws / ".pelk/sources/dep") + " config remote.origin.url"),
              "http://127.0.0.1:" + std::to_string(server->port()) + "/private/dep.git");
    EXPECT_NE(ze::test::run_shell("grep -r s3cret " + quoted(ws / ".pelk/sources")).status, 0);

    fetcher again(ze::pm::workspace::at(ws));
    const std::string message = failure_of([&] { again.fetch(dependency_descriptor("dep", "", address, "nope"), "app"); });
    EXPECT_NE(message.find("has no revision"), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
}

// An address the parser refuses is refused before anything connects: what remains with
// its user information cut out names a listening server, which sees no request.
TEST_F(GitDependency, ARefusedAddressFetchesNothing) {
    PELK_REQUIRE_PEER(server, "nginx-light, fcgiwrap and git");
    const std::string host = "127.0.0.1:" + std::to_string(server->port());
    const struct {
        std::string address;
        std::string reason;
    } rows[] = {
        {"http://github.example @" + host + "/git/dep.git", "it holds a space or a control character"},
        {"https://tok\ten:x@" + host + "/git/dep.git", "it holds a space or a control character"},
        {"http://a\x7f@" + host + "/git/dep.git", "it holds a space or a control character"},
        {"ssh://git @" + host + "/git/dep.git", "it holds a space or a control character"},
    };
    const std::string before = access_log();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        const fs::path ws = workspace();
        fetcher f(ze::pm::workspace::at(ws));
        const std::string scheme = row.address.substr(0, row.address.find("://") + 3);
        // Nothing past the scheme is shown: what remains may hold a password.
        EXPECT_EQ(failure_of([&] { f.fetch(dependency_descriptor("dep", "", row.address, ""), "app"); }),
                  "Couldn't fetch dep: the repository address " + scheme + "\u2026 can't be used: " + row.reason);
        EXPECT_FALSE(fs::exists(ws / ".pelk/sources/dep"));
        EXPECT_TRUE(f.locks.entries.empty());
    }
    EXPECT_EQ(access_log(), before);
}

TEST_F(GitDependency, TwoFetchesOfOneCheckoutAtOnceBothSucceed) {
    const fs::path ws = workspace();
    const std::string address = server ? server->url("/git/dep.git") : bare.string();
    std::string failures[2];
    std::thread fetches[2];
    for (int i = 0; i < 2; ++i) {
        fetches[i] = std::thread([&, i] {
            fetcher f(ze::pm::workspace::at(ws));
            failures[i] = failure_of([&] { f.fetch(dependency_descriptor("dep", "", address, "v1.0"), "app"); });
        });
    }
    for (auto& t : fetches) t.join();
    EXPECT_EQ(failures[0], "(no failure)");
    EXPECT_EQ(failures[1], "(no failure)");
    EXPECT_EQ(head(ws / ".pelk/sources/dep"), v1);
    run("git -C " + quoted(ws / ".pelk/sources/dep") + " fsck --no-progress");
}

// A server whose pack for main lacks main's parent: the first fetch fails and leaves no
// checkout, instead of pinning a commit whose history is missing.
TEST_F(GitDependency, AFirstFetchRefusesAPackWithMissingObjects) {
    using ze::pm::web::pkt_reader;
    const fs::path crafted = scratch.path() / "crafted";
    fs::create_directories(crafted / "holey");
    ze::test::write_file(crafted / "holey/refs",
                         pkt_reader::line("# service=git-upload-pack\n") + "0000" +
                             pkt_reader::line(main_commit + " refs/heads/main" + std::string(1, '\0') +
                                              "side-band-64k ofs-delta\n") +
                             "0000");
    run("printf 'main\\n^main~1\\n' | git -C " + quoted(dir->path() / "work") + " pack-objects -q --revs --stdout > " +
        quoted(crafted / "partial.pack"));
    const std::string bytes = ze::test::read_file(crafted / "partial.pack");
    std::string answer = pkt_reader::line("NAK\n");
    for (std::size_t at = 0; at < bytes.size(); at += 60000) {
        answer += pkt_reader::line("\x01" + bytes.substr(at, 60000));
    }
    ze::test::write_file(crafted / "holey/pack", answer + "0000");
    const fs::path port_file = scratch.path() / "crafted.port";
    ze::test::peer_process server({"python3", std::string(PELK_SOURCE_DIR) + "/ze/pm/git/testdata/crafted_git_server.py",
                                   crafted.string(), port_file.string()});
    for (int i = 0; i < 3000 && !fs::exists(port_file); ++i) ::usleep(10000);
    const std::string address = "http://127.0.0.1:" + ze::test::read_file(port_file) + "/holey";

    const fs::path ws = workspace();
    fetcher f(ze::pm::workspace::at(ws));
    const std::string message =
        failure_of([&] { f.fetch(dependency_descriptor("dep", "", address, "main"), "app"); });
    EXPECT_TRUE(message.starts_with("Couldn't fetch dep: ")) << message;
    EXPECT_NE(message.find(run("git -C " + quoted(dir->path() / "work") + " rev-parse main~1")), std::string::npos)
        << message;
    EXPECT_FALSE(fs::exists(ws / ".pelk/sources/dep"));
    EXPECT_TRUE(f.locks.entries.empty());
}

// git runs the program "git-remote-<scheme>" for a scheme as written that it doesn't
// know: "SSH://" reaches git in lower case and is fetched over ssh, and no helper named
// from the user's spelling ever runs.
TEST_F(GitDependency, ASchemeInAnyCaseReachesGitInLowerCase) {
    const fs::path tools = scratch.path() / "any-case";
    fs::create_directories(tools);
    // The ssh git starts, which runs the remote command here, and a helper that would run
    // for "SSH://" as written.
    ze::test::write_file(tools / "ssh", "#!/bin/sh\necho \"$1\" >> '" + (tools / "hosts").string() +
                                            "'\nfor a; do last=$a; done\nexec sh -c \"$last\"\n");
    ze::test::write_file(tools / "git-remote-SSH", "#!/bin/sh\ntouch '" + (tools / "helper-ran").string() + "'\n");
    fs::permissions(tools / "ssh", fs::perms::owner_all);
    fs::permissions(tools / "git-remote-SSH", fs::perms::owner_all);
    ze::test::scoped_environment variant("GIT_SSH_VARIANT", "simple");
    ze::test::scoped_environment ssh("GIT_SSH_COMMAND", (tools / "ssh").c_str());
    ze::test::scoped_environment path("PATH", (tools.string() + ":" + std::getenv("PATH")).c_str());
    const std::string address = "SSH://git@localhost" + fs::absolute(bare).string();
    const fs::path ws = workspace();
    fetcher f(ze::pm::workspace::at(ws));
    EXPECT_EQ(failure_of([&] { f.fetch(dependency_descriptor("dep", "", address, "main"), "app"); }), "(no failure)");
    const fs::path checkout = ws / ".pelk/sources/dep";
    EXPECT_EQ(head(checkout), main_commit);
    EXPECT_EQ(run("git -C " + quoted(checkout) + " config remote.origin.url"),
              "ssh://git@localhost" + fs::absolute(bare).string());
    EXPECT_EQ(ze::test::read_file(tools / "hosts"), "git@localhost\n");
    EXPECT_FALSE(fs::exists(tools / "helper-ran"));

    // The same address again is the same origin: the checkout is updated where it is.
    ze::test::write_file(checkout / ".git" / "kept", "");
    fetcher again(ze::pm::workspace::at(ws));
    EXPECT_EQ(failure_of([&] { again.fetch(dependency_descriptor("dep", "", address, "v1.0"), "app"); }),
              "(no failure)");
    EXPECT_EQ(head(checkout), v1);
    EXPECT_TRUE(fs::exists(checkout / ".git" / "kept"));
    EXPECT_FALSE(fs::exists(tools / "helper-ran"));
}

// git killed while it clones (as SIGKILL to pelk kills it) cleans nothing up: what it made
// never stands under the checkout's name, and the next fetch clones again.
TEST_F(GitDependency, AClonerKilledHalfwayLeavesNoCheckout) {
    const fs::path tools = scratch.path() / "ssh";
    fs::create_directories(tools);
    // The ssh git starts: it runs the remote command here; the killer ends the git above it.
    ze::test::write_file(tools / "ssh", "#!/bin/sh\nfor a; do last=$a; done\nexec sh -c \"$last\"\n");
    ze::test::write_file(tools / "killer",
                         "#!/bin/sh\np=$PPID\nwhile [ \"$(cat /proc/$p/comm)\" != git ]; do "
                         "p=$(cut -d' ' -f4 /proc/$p/stat); done\nkill -KILL $p\n");
    fs::permissions(tools / "ssh", fs::perms::owner_all);
    fs::permissions(tools / "killer", fs::perms::owner_all);
    ze::test::scoped_environment variant("GIT_SSH_VARIANT", "simple");
    ze::test::scoped_environment ssh("GIT_SSH_COMMAND", (tools / "killer").c_str());
    const std::string address = "ssh://localhost" + fs::absolute(bare).string();
    const fs::path ws = workspace();
    fetcher killed(ze::pm::workspace::at(ws));
    EXPECT_NE(failure_of([&] { killed.fetch(dependency_descriptor("dep", "", address, "main"), "app"); }),
              "(no failure)");
    EXPECT_FALSE(fs::exists(ws / ".pelk/sources/dep"));

    ssh.set("GIT_SSH_COMMAND", (tools / "ssh").c_str());
    fetcher again(ze::pm::workspace::at(ws));
    EXPECT_EQ(failure_of([&] { again.fetch(dependency_descriptor("dep", "", address, "main"), "app"); }),
              "(no failure)");
    EXPECT_EQ(head(ws / ".pelk/sources/dep"), main_commit);
    EXPECT_FALSE(fs::exists(ws / ".pelk/sources/dep.partial"));
}

// Upstream moves a tag: retagged on a rewritten commit, pushed with force. A pinned
// checkout stays where the lock says; unpinned (as `dependency update` leaves it) the fetch
// takes the tag where it is now and says it moved, on the road through git (a path, an
// ssh address) as on the smart-HTTP one. A fresh checkout whose lock pins a commit upstream
// no longer holds says what to do.
TEST_F(GitDependency, AMovedTagIsTakenOnceUnpinnedAndSaidToHaveMoved) {
    const fs::path tools = scratch.path() / "ssh";
    fs::create_directories(tools);
    // The ssh git starts: it runs the remote command here.
    ze::test::write_file(tools / "ssh", "#!/bin/sh\nfor a; do last=$a; done\nexec sh -c \"$last\"\n");
    fs::permissions(tools / "ssh", fs::perms::owner_all);
    ze::test::scoped_environment variant("GIT_SSH_VARIANT", "simple");
    ze::test::scoped_environment ssh("GIT_SSH_COMMAND", (tools / "ssh").c_str());
    std::vector<std::string> logged;
    ze::core::log::journal::dispatcher().clear();
    ze::core::log::journal::dispatcher().connect([&logged](const ze::core::log::journal_entry& entry) {
        if (entry.level == ze::core::log::journal_level::warn) logged.push_back(entry.message);
    });
    struct road {
        std::string name;
        bool keeps_unreachable;  // a clone of a path copies every object, reachable or not
    };
    std::vector<road> roads{{"path", true}, {"ssh", false}};
    if (server) roads.push_back({"/git/", false});
    int made = 0;
    for (const road& r : roads) {
        SCOPED_TRACE(r.name);
        logged.clear();
        const std::string repository = "moving" + std::to_string(++made);
        const fs::path work = scratch.path() / (repository + "-work");
        run(git + "init -q " + quoted(work));
        const std::string in_work = "cd " + quoted(work) + " && ";
        ze::test::write_file(work / "file", "1\n");
        run(in_work + git + "add -A && " + git + "commit -q -m c1 && " + git + "tag v1");
        const std::string first_commit = run("git -C " + quoted(work) + " rev-parse HEAD");
        const fs::path upstream = (server ? server->repositories() : scratch.path()) / (repository + ".git");
        run("git clone -q --bare " + quoted(work) + " " + quoted(upstream));
        std::string address = upstream.string();
        if (r.name == "ssh") address = "ssh://localhost" + fs::absolute(upstream).string();
        if (r.name.starts_with("/")) address = server->url(r.name + repository + ".git");

        const fs::path ws = workspace();
        fetcher first(ze::pm::workspace::at(ws));
        const dependency_descriptor dependency("moving", "", address, "v1");
        first.fetch(dependency, "app");
        const fs::path checkout = ws / ".pelk/sources/moving";
        EXPECT_EQ(head(checkout), first_commit);

        ze::test::write_file(work / "file", "2\n");
        run(in_work + git + "commit -q --amend -am c1-again && " + git + "tag -f v1 && " + git + "push -q --force " +
            quoted(upstream) + " main v1");
        const std::string moved_commit = run("git -C " + quoted(work) + " rev-parse HEAD");

        fetcher pinned(ze::pm::workspace::at(ws));
        pinned.locks = first.locks;
        EXPECT_EQ(failure_of([&] { pinned.fetch(dependency, "app"); }), "(no failure)");
        EXPECT_EQ(head(checkout), first_commit);
        EXPECT_TRUE(logged.empty());

        fetcher unpinned(ze::pm::workspace::at(ws));
        EXPECT_EQ(failure_of([&] { unpinned.fetch(dependency, "app"); }), "(no failure)");
        EXPECT_EQ(head(checkout), moved_commit);
        ASSERT_EQ(unpinned.locks.entries.size(), 1u);
        EXPECT_EQ(unpinned.locks.entries[0].commit, moved_commit);
        EXPECT_EQ(logged, std::vector<std::string>{"The tag v1 of moving moved upstream (from " +
                                                   first_commit.substr(0, 12) + " to " + moved_commit.substr(0, 12) +
                                                   "): the commit it names now is taken"});

        // Elsewhere, with the old lock.
        const fs::path fresh = workspace();
        fetcher old(ze::pm::workspace::at(fresh));
        old.locks = first.locks;
        const std::string message = failure_of([&] { old.fetch(dependency, "app"); });
        if (r.keeps_unreachable) {
            EXPECT_EQ(message, "(no failure)");
            EXPECT_EQ(head(fresh / ".pelk/sources/moving"), first_commit);
        } else {
            EXPECT_EQ(message, fetcher::shown_address(address) + " no longer has the commit " + first_commit +
                                   " that the lock pins for moving at v1: its revision moved upstream. `pelk "
                                   "dependency update moving` pins the commit it names now");
        }
    }
    ze::core::log::journal::dispatcher().clear();
}

// git that fails without a word still leaves a reason.
TEST_F(GitDependency, AnUpdateThatFailsSilentlySaysSo) {
    const fs::path ws = workspace();
    fetcher first(ze::pm::workspace::at(ws));
    first.fetch(dependency_descriptor("dep", "", bare.string(), "v1.0"), "app");
    const fs::path tools = scratch.path() / "mute";
    fs::create_directories(tools);
    const std::string real = run("command -v git");
    ze::test::write_file(tools / "git", "#!/bin/sh\n[ \"$1\" = fetch ] && exit 1\nexec " + real + " \"$@\"\n");
    fs::permissions(tools / "git", fs::perms::owner_all);
    ze::test::scoped_environment path("PATH", (tools.string() + ":" + std::getenv("PATH")).c_str());
    fetcher again(ze::pm::workspace::at(ws));
    EXPECT_EQ(failure_of([&] { again.fetch(dependency_descriptor("dep", "", bare.string(), "main"), "app"); }),
              "Couldn't update dep: git fetch ended with exit status 1 and said nothing");
}

}  // namespace
