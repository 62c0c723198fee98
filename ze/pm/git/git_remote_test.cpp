#include "ze/pm/git/git_remote.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "networking/protocol/http/url_parts.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/git_http_server.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "tests/support/url_cases.hpp"
#include "ze/pm/git/pkt_reader.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/process_runner.hpp"

namespace {

using ze::pm::web::git_ref;
using ze::pm::web::git_remote;
using ze::pm::web::pkt_reader;
namespace fs = std::filesystem;
namespace http = ze::networking::protocol::http::detail;

std::string run(const std::string& command) {
    const auto result = ze::test::run_shell(command);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    return result.output;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A remote set up as the dependency fetcher does.
git_remote remote_for(const std::string& address) {
    git_remote remote;
    remote.url = address;
    remote.url = remote.without_userinfo(address);
    remote.base = remote.url;
    while (!remote.base.empty() && remote.base.back() == '/') remote.base.pop_back();
    remote.service_url = remote.base;
    return remote;
}

std::string failure_of(const std::function<void()>& step) {
    try {
        step();
    } catch (const ze::pm::runtime_exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// git http-backend behind nginx and fcgiwrap: /git/ speaks protocol version 2, /v0/ the
// old advertisement, /private/ asks alice for "s3cret"; and a python3 server answering
// crafted bytes. One set for the whole program.
class GitServer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!ze::test::git_http_server::available()) return;
        dir = std::make_unique<ze::test::scratch_directory>("pelk-git-server");
        const fs::path root = dir->path();
        const std::string git = "git -c init.defaultBranch=main -c user.name=t -c user.email=t@t ";
        run(git + "init -q " + quoted(root / "work"));
        for (int i = 1; i <= 3; ++i) {
            ze::test::write_file(root / "work" / ("file" + std::to_string(i)), "content " + std::to_string(i) + "\n");
            run("cd " + quoted(root / "work") + " && " + git + "add -A && " + git + "commit -q -m c" +
                std::to_string(i));
            if (i == 2) run("cd " + quoted(root / "work") + " && " + git + "branch older");
        }
        run("cd " + quoted(root / "work") + " && " + git + "tag -a -m v1 v1 && " + git + "tag light HEAD~1 && " + git +
            "branch feature HEAD~2");
        server = std::make_unique<ze::test::git_http_server>(
            root, "    location = /broken/info/refs { return 500 \"\x1b]0;x\x07" "boom\"; }\n");
        run("git clone -q --bare " + quoted(root / "work") + " " + quoted(root / "repos" / "dep.git"));
        run(git + "init -q --bare " + quoted(root / "repos" / "empty.git"));
        fs::create_directories(root / "crafted");
        // The server picks its own port: one chosen here could be taken before it binds.
        const fs::path port_file = root / "crafted.port";
        crafted = std::make_unique<ze::test::peer_process>(std::vector<std::string>{
            "python3", std::string(PELK_SOURCE_DIR) + "/ze/pm/git/testdata/crafted_git_server.py",
            (root / "crafted").string(), port_file.string()});
        for (int i = 0; i < 3000 && !fs::exists(port_file); ++i) ::usleep(10000);
        crafted_port = static_cast<std::uint16_t>(std::stoi(ze::test::read_file(port_file)));
    }

    static void TearDownTestSuite() {
        crafted.reset();
        server.reset();
        dir.reset();
    }

    void SetUp() override {
        PELK_REQUIRE_PEER(server, "nginx-light, fcgiwrap and git");
    }

    static fs::path root() { return dir->path(); }
    static std::string url(const std::string& path) { return server->url(path); }
    static std::string crafted_url(const std::string& name) {
        return "http://127.0.0.1:" + std::to_string(crafted_port) + "/" + name;
    }
    // Sets what the crafted server answers for NAME.
    static void craft(const std::string& name, const std::string& file, const std::string& bytes) {
        fs::create_directories(root() / "crafted" / name);
        ze::test::write_file(root() / "crafted" / name / file, bytes);
    }
    static std::string crafted_requests() {
        return fs::exists(root() / "crafted" / "requests.log") ? ze::test::read_file(root() / "crafted" / "requests.log")
                                                                : std::string();
    }
    static std::string access_log() { return ze::test::read_file(server->access_log()); }

    // What `git ls-remote` lists, without peeled tags, as "oid name" lines in sorted order.
    static std::set<std::string> ls_remote(const std::string& address) {
        std::set<std::string> lines;
        std::istringstream out(run("git ls-remote " + address));
        for (std::string line; std::getline(out, line);) {
            if (line.empty() || line.ends_with("^{}")) continue;
            std::replace(line.begin(), line.end(), '\t', ' ');
            lines.insert(line);
        }
        return lines;
    }
    static std::set<std::string> lines_of(const std::vector<git_ref>& refs) {
        std::set<std::string> lines;
        for (const auto& ref : refs) lines.insert(ref.oid + " " + ref.name);
        return lines;
    }

    static inline std::unique_ptr<ze::test::scratch_directory> dir;
    static inline std::unique_ptr<ze::test::git_http_server> server;
    static inline std::unique_ptr<ze::test::peer_process> crafted;
    static inline std::uint16_t crafted_port = 0;
};

TEST_F(GitServer, RefsAreWhatLsRemoteListsInBothProtocols) {
    for (const auto& [prefix, protocol] : {std::pair{"/git/", 2}, std::pair{"/v0/", 0}}) {
        SCOPED_TRACE(prefix);
        auto remote = remote_for(url(std::string(prefix) + "dep.git/"));
        const auto refs = remote.refs();
        EXPECT_EQ(remote.protocol, protocol);
        EXPECT_EQ(lines_of(refs), ls_remote(url(std::string(prefix) + "dep.git")));
        const auto head = std::find_if(refs.begin(), refs.end(), [](const git_ref& r) { return r.name == "HEAD"; });
        ASSERT_NE(head, refs.end());
        EXPECT_EQ(head->target, "refs/heads/main");

        auto empty = remote_for(url(std::string(prefix) + "empty.git"));
        EXPECT_TRUE(empty.refs().empty());
    }
}

TEST_F(GitServer, BundlesAreReadByGitWithAndWithoutHaves) {
    const fs::path scratch = root() / "bundles";
    fs::create_directories(scratch);
    run("git init -q " + quoted(scratch / "any"));
    const std::string tree = run("git -C " + quoted(root() / "repos" / "dep.git") + " rev-parse 'main^{tree}'");
    for (const auto* prefix : {"/git/", "/v0/"}) {
        SCOPED_TRACE(prefix);
        const std::string name = prefix[1] == 'g' ? "v2" : "v0";
        auto remote = remote_for(url(std::string(prefix) + "dep.git"));
        const auto refs = remote.refs();
        const fs::path bundle = scratch / (name + ".bundle");
        remote.bundle(bundle, refs, {});
        run("cd " + quoted(scratch / "any") + " && git bundle verify -q " + quoted(bundle));
        run("git clone -q " + quoted(bundle) + " " + quoted(scratch / ("clone-" + name)));
        EXPECT_EQ(run("git -C " + quoted(scratch / ("clone-" + name)) + " rev-parse 'HEAD^{tree}'"), tree);

        // An older clone names its heads as haves: the bundle depends on them.
        const fs::path older = scratch / ("older-" + name);
        run("git clone -q --branch older " + quoted(root() / "work") + " " + quoted(older));
        const std::string have = ze::test::run_shell("git -C " + quoted(older) + " rev-parse HEAD").output.substr(0, 40);
        auto again = remote_for(url(std::string(prefix) + "dep.git"));
        const auto wanted = again.refs();
        const fs::path thin = scratch / (name + "-thin.bundle");
        again.bundle(thin, wanted, {have});
        EXPECT_NE(ze::test::read_file(thin).find("\n-" + have + "\n"), std::string::npos);
        run("cd " + quoted(older) + " && GIT_ALLOW_PROTOCOL=file git fetch -q " + quoted(thin) +
            " 'refs/heads/*:refs/remotes/bundle/*'");
        run("git -C " + quoted(older) + " fsck --no-progress");
        EXPECT_EQ(run("git -C " + quoted(older) + " rev-parse 'bundle/main^{tree}'"), tree);
    }
    const std::string agent = "\"git/2.0 (pelk)\"";
    EXPECT_NE(ze::test::read_file_once_it_holds(server->access_log(), agent).find(agent), std::string::npos);
}

TEST_F(GitServer, CredentialsComeFromTheAddressOrOnceFromGitsHelpers) {
    const std::string authority = "127.0.0.1:" + std::to_string(server->port());
    auto with_password = remote_for("http://alice:s3cret@" + authority + "/private/dep.git");
    EXPECT_EQ(with_password.url, "http://" + authority + "/private/dep.git");
    EXPECT_FALSE(with_password.refs().empty());

    ze::test::scratch_directory home("pelk-git-home");
    ze::test::scoped_environment environment("HOME", home.path().c_str());
    environment.set("XDG_CONFIG_HOME", nullptr);
    environment.set("GIT_CONFIG_NOSYSTEM", "1");
    ze::test::write_file(home.path() / ".gitconfig", "[credential]\n\thelper = store\n");
    const fs::path stored = home.path() / ".git-credentials";

    ze::test::write_file(stored, "http://alice:s3cret@" + authority + "\n");
    auto helped = remote_for(url("/private/dep.git"));
    EXPECT_FALSE(helped.refs().empty());
    EXPECT_TRUE(helped.asked);

    // A user name without a password is asked about, as git asks: the helpers give its password.
    auto named = remote_for("http://alice@" + authority + "/private/dep.git");
    EXPECT_EQ(named.url, "http://" + authority + "/private/dep.git");
    EXPECT_FALSE(named.refs().empty());
    EXPECT_TRUE(named.asked);

    ze::test::write_file(stored, "http://alice:wrong@" + authority + "\n");
    auto refused = remote_for(url("/private/dep.git"));
    EXPECT_EQ(failure_of([&] { refused.refs(); }),
              url("/private/dep.git") + " needs credentials, and git's credential helpers have none that work (401)");
    EXPECT_EQ(ze::test::read_file(stored).find("wrong"), std::string::npos) << "the rejected line is erased";
}

TEST_F(GitServer, ServersThatAreNotGitRepositories) {
    craft("html", "refs", "<html>hello</html>");
    craft("html", "refs-type", "text/html");
    auto html = remote_for(crafted_url("html"));
    EXPECT_EQ(failure_of([&] { html.refs(); }),
              crafted_url("html") + " doesn't speak git's smart HTTP protocol, which pelk needs to fetch it");
    auto missing = remote_for(url("/git/missing.git"));
    EXPECT_EQ(failure_of([&] { missing.refs(); }), url("/git/missing.git") + " is not a git repository (404)");

    // Server texts reach messages without their control characters.
    auto broken = remote_for(url("/broken"));
    EXPECT_EQ(failure_of([&] { broken.refs(); }), url("/broken") + " answered 500: ?]0;x?boom");
}

TEST_F(GitServer, CredentialsStayWithTheAddresssOrigin) {
    // A discovery redirected to another origin moves the POSTs there, without the password.
    craft("redirected.git", "redirect", "http://localhost:" + std::to_string(server->port()) + "/git/dep.git");
    const std::string before = access_log();
    auto remote = remote_for("http://alice:s3cret@127.0.0.1:" + std::to_string(crafted_port) + "/redirected.git");
    const auto refs = remote.refs();
    EXPECT_EQ(remote.service_url, "http://localhost:" + std::to_string(server->port()) + "/git/dep.git");
    remote.bundle(root() / "redirected.bundle", refs, {});
    // The POST is the last request, so once it is logged every earlier line is too.
    const std::string during =
        ze::test::read_file_once_it_holds(server->access_log(), "POST /git/dep.git/git-upload-pack", before.size())
            .substr(before.size());
    EXPECT_NE(during.find("POST /git/dep.git/git-upload-pack"), std::string::npos);
    EXPECT_EQ(during.find("Basic"), std::string::npos) << during;

    // A line break in the address can't add lines to the helpers' query, nor reach a server.
    const std::string injected = crafted_url("r\nhost=127.0.0.1:1");
    auto hostile = remote_for(injected);
    const std::string seen = crafted_requests();
    EXPECT_NE(failure_of([&] { hostile.refs(); }), "(no failure)");
    EXPECT_EQ(crafted_requests(), seen);
    EXPECT_FALSE(hostile.credential("fill", ""));
}

// An old-style advertisement of one branch with the given capabilities.
std::string advertisement(const std::string& oid, const std::string& capabilities) {
    return pkt_reader::line("# service=git-upload-pack\n") + "0000" +
           pkt_reader::line(oid + " refs/heads/main" + std::string(1, '\0') + capabilities + "\n") + "0000";
}

std::string band(char channel, const std::string& bytes) { return pkt_reader::line(std::string(1, channel) + bytes); }

TEST_F(GitServer, CraftedAnswersFailWithTheirOwnMessages) {
    const std::string oid(40, 'a');
    const std::string caps = "side-band-64k ofs-delta";
    const struct {
        std::string name, refs, pack, expected;
    } cases[] = {
        {"short-id", advertisement("abc", caps), "", "advertised a malformed ref: abc refs/heads/main"},
        {"control-name", pkt_reader::line(oid + " refs/heads/a\x1b" "b\n") + "0000", "",
         "advertised a malformed ref: " + oid + " refs/heads/a?b"},
        {"no-space", pkt_reader::line(oid + "\n") + "0000", "", "advertised a malformed ref: " + oid},
        {"bad-length", "00zz", "", "the server sent a malformed pkt-line"},
        {"no-side-band", advertisement(oid, "ofs-delta"), "", "can't send a pack in side bands, which pelk needs"},
        {"cut-short", advertisement(oid, caps), pkt_reader::line("NAK\n") + band(1, "PACK"), "sent no complete pack"},
        {"cut-inside", advertisement(oid, caps), pkt_reader::line("NAK\n") + "00ff" + std::string(10, '\1'),
         "sent no complete pack"},
        {"refused", advertisement(oid, caps), pkt_reader::line("NAK\n") + band(1, "PACK") + band(3, "no\x1b[31m way\n"),
         "refused to send its objects: no?[31m way"},
        {"err", advertisement(oid, caps), pkt_reader::line("ERR upload-pack: not our ref\n"),
         "refused to send its objects: upload-pack: not our ref"},
        {"pack-malformed", advertisement(oid, caps), pkt_reader::line("NAK\n") + "zzzz", "the server sent a malformed pkt-line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        craft(c.name, "refs", c.refs);
        craft(c.name, "pack", c.pack);
        auto remote = remote_for(crafted_url(c.name));
        const std::string message = failure_of([&] {
            const auto refs = remote.refs();
            remote.bundle(root() / (c.name + ".bundle"), refs, {});
        });
        EXPECT_TRUE(message.ends_with(c.expected)) << message;
    }

    // A complete old-style answer: progress dropped, band 1 in order, closed by a flush.
    craft("complete", "refs", advertisement(oid, caps));
    craft("complete", "pack",
          pkt_reader::line("NAK\n") + band(2, "counting\r") + band(1, "PA") + band(1, "CK") + "0000");
    auto remote = remote_for(crafted_url("complete"));
    remote.bundle(root() / "complete.bundle", remote.refs(), {});
    EXPECT_EQ(ze::test::read_file(root() / "complete.bundle"), "# v2 git bundle\n" + oid + " refs/heads/main\n\nPACK");

    // A full disk is the writer's failure, not the server's.
    auto full = remote_for(crafted_url("complete"));
    const auto refs = full.refs();
    EXPECT_EQ(failure_of([&] { full.bundle("/dev/full", refs, {}); }),
              "Couldn't write /dev/full: No space left on device");
}

TEST(GitRemote, AddressesAndTheirUserInformation) {
    EXPECT_TRUE(git_remote::speaks("HTTPS://example.com/r.git"));
    EXPECT_TRUE(git_remote::speaks("http://h/r"));
    for (const auto* other : {"git@host:r.git", "ssh://h/r", "://h/r", "/srv/r.git", "file:///srv/r"}) {
        EXPECT_FALSE(git_remote::speaks(other)) << other;
    }
    EXPECT_EQ(git_remote::trimmed("line \t\r\n \n"), "line \t");

    git_remote remote;
    EXPECT_EQ(remote.without_userinfo("https://al%69ce:p%3Ass%@h:8443/g/r.git?x@y"), "https://h:8443/g/r.git?x@y");
    EXPECT_EQ(remote.userinfo, "alice:p:ss%");
    EXPECT_EQ(remote.authorization, "Basic YWxpY2U6cDpzcyU=");
    git_remote plain;
    EXPECT_EQ(plain.without_userinfo("https://h/r@x"), "https://h/r@x");
    EXPECT_TRUE(plain.authorization.empty());

    // The remote and the web client that fetches from it agree on the host of every address.
    for (const auto& c : ze::test::url_cases()) {
        git_remote each;
        const std::string address = each.without_userinfo(c.text);
        // Text that is no address gives no credentials to send anywhere, and stays as it
        // is: cut, it could read as an address of another host.
        EXPECT_EQ(each.userinfo, c.ok ? c.userinfo : "") << c.text;
        EXPECT_TRUE(each.authorization.empty() || c.ok) << c.text;
        const auto parts = http::parse_url(address);
        EXPECT_EQ(parts.ok, c.ok) << c.text;
        if (c.ok) {
            EXPECT_FALSE(http::find_userinfo(address)) << c.text;
            EXPECT_EQ(parts.host, c.host) << c.text;
        } else {
            EXPECT_EQ(address, c.text);
        }
    }
}

TEST(GitRemote, CredentialQueriesNameTheBasesHostAndPath) {
    std::vector<std::string> ran;
    ze::pm::process_runner::handler() = [&](const std::vector<std::string>& argv, const ze::pm::process_options&) {
        ran = argv;
        return ze::pm::process_result{0, "username=u\npassword=p\n", ""};
    };
    git_remote remote;
    remote.base = "https://host:8443//group/repo.git";
    const auto filled = remote.credential("reject", "username=u\n");
    EXPECT_TRUE(remote.credentials());
    ze::pm::process_runner::handler() = nullptr;
    ASSERT_EQ(ran.size(), 5u);
    EXPECT_EQ(ran[2], "printf '%s' \"$1\" | git credential fill");
    EXPECT_EQ(ran[4], "protocol=https\nhost=host:8443\npath=group/repo.git\n\n");
    EXPECT_EQ(filled, "username=u\npassword=p\n");
    EXPECT_EQ(remote.authorization, "Basic dTpw");

    // The user name of an address goes with the query; no authorization is made of it alone.
    git_remote named;
    named.base = named.without_userinfo("https://bob@host/repo.git");
    EXPECT_EQ(named.authorization, "");
    EXPECT_EQ(named.userinfo, "bob");
    ze::pm::process_runner::handler() = [&](const std::vector<std::string>& argv, const ze::pm::process_options&) {
        ran = argv;
        return ze::pm::process_result{0, "password=p\n", ""};
    };
    EXPECT_TRUE(named.credentials());
    ze::pm::process_runner::handler() = nullptr;
    EXPECT_EQ(ran.at(4), "protocol=https\nhost=host\npath=repo.git\nusername=bob\n\n");
    EXPECT_EQ(named.authorization, "Basic Ym9iOnA=");
    // Values that would add lines of their own are never sent to the helpers.
    EXPECT_FALSE(remote.credential("reject", "username=a\nhost=evil\n"));
    EXPECT_FALSE(remote.credential("reject", std::string("username=a\r\n")));
}

}  // namespace
