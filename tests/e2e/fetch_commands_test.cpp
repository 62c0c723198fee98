// `pelk fetch`, `pelk dependency sync` and the fetch of `pelk dependency add` on a
// project that depends on a git repository: served by git http-backend behind nginx over
// http and https, through a location slowed by limit_rate, and as a local bare repository
// that git clones. One server for the whole program.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/git_http_server.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/tls_lab.hpp"

namespace {

namespace fs = std::filesystem;
using pelk::e2e::project_run;
using pelk::e2e::read_file;
using pelk::e2e::run;
using pelk::e2e::run_pelk;
using pelk::e2e::write_file;

std::string git_out(const fs::path& directory, const std::string& arguments) {
    pelk::e2e::run_options options;
    options.directory = directory;
    const auto result =
        run({"sh", "-c", "git -c init.defaultBranch=main -c user.name=t -c user.email=t@t " + arguments}, options);
    EXPECT_EQ(result.status, 0) << arguments << "\n" << result.err;
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The source of the library `name`, whose function name() returns the value.
void library_source(const fs::path& work, const std::string& name, int value) {
    write_file(work / (name + ".cpp"),
               "#include \"" + name + ".h\"\nint " + name + "() { return " + std::to_string(value) + "; }\n");
}

// A git repository in `work` holding the library `name`, whose first commit, tagged, returns
// the value.
void library_repository(const fs::path& work, const std::string& name, int value, const std::string& tag) {
    fs::create_directories(work);
    git_out(work, "init -q");
    write_file(work / (name + ".h"), "#pragma once\nint " + name + "();\n");
    write_file(work / "package.json", R"({"schema": 6, "target": {"name": ")" + name +
                                          R"(", "type": "static-library", "sources": [")" + name +
                                          R"(.cpp"], "include_directories": ["."]}})" "\n");
    library_source(work, name, value);
    git_out(work, "add -A");
    git_out(work, "commit -q -m one");
    git_out(work, "tag " + tag);
}

// The library "dep" in a git repository: v1.0 returns 7, main returns 8.
class FetchCommands : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<pelk::e2e::temp_dir>();
        const fs::path work = dir->path() / "work";
        library_repository(work, "dep", 7, "v1.0");
        library_source(work, "dep", 8);
        git_out(work, "commit -q -am two");
        v1 = git_out(work, "rev-parse v1.0");
        main_commit = git_out(work, "rev-parse main");

        if (ze::test::git_http_server::available()) {
            const fs::path http = dir->path() / "http";
            fs::create_directories(http);
            std::string https;
            // https on a second port of the same server, with the lab's "localhost" leaf.
            if (const auto& lab = ze::test::tls_lab::get(); lab.error().empty()) {
                write_file(http / "chain.pem", read_file(lab.file("good-p256.pem")) + read_file(lab.file("inter.pem")));
                https_port = ze::test::free_tcp_port();
                https = "    listen 127.0.0.1:" + std::to_string(https_port) +
                        " ssl;\n    ssl_protocols TLSv1.3;\n    ssl_certificate " + (http / "chain.pem").string() +
                        ";\n    ssl_certificate_key " + lab.file("good-p256.key") + ";\n";
            }
            server = std::make_unique<ze::test::git_http_server>(
                http, https + ze::test::git_http_server::backend(http, "slow", "      limit_rate 200;\n"));
            if (https_port != 0) ze::test::wait_for_tcp_listener(https_port);
        }
        bare = server ? server->repositories() / "dep.git" : dir->path() / "dep.git";
        git_out(dir->path(), "clone -q --bare work " + bare.string());
    }
    static void TearDownTestSuite() {
        server.reset();
        dir.reset();
    }

    // A program that needs dep() to return `expected`, depending on dep at the revision.
    static fs::path app(const std::string& name, const std::string& address, const std::string& revision, int expected) {
        const fs::path directory = dir->path() / name;
        fs::create_directories(directory);
        write_file(directory / "main.cpp",
                   "#include <dep.h>\nint main() { return dep() == " + std::to_string(expected) + " ? 0 : 1; }\n");
        write_file(directory / "package.json",
                   R"({"schema": 6, "target": {"name": ")" + name +
                       R"(", "type": "executable", "sources": ["main.cpp"], "dependencies": [{"name": "dep", )"
                       R"("repository": ")" + address + R"(", "revision": ")" + revision + R"("}]}})" + "\n");
        return directory;
    }

    static std::string log() { return server ? read_file(server->access_log()) : std::string(); }

    // project_run with the lab's authority trusted for https.
    static pelk::e2e::run_options in(const fs::path& project) {
        auto options = project_run(project);
        options.set["SSL_CERT_FILE"] = ze::test::tls_lab::get().file("root.pem");
        options.unset.push_back("SSL_CERT_DIR");
        return options;
    }

    static inline std::unique_ptr<pelk::e2e::temp_dir> dir;
    static inline std::unique_ptr<ze::test::git_http_server> server;
    static inline std::uint16_t https_port = 0;
    static inline fs::path bare;
    static inline std::string v1, main_commit;
};

TEST_F(FetchCommands, FetchPinsTheRevisionASecondFetchSendsNothingAndAnotherRevisionMovesIt) {
    std::vector<std::string> addresses{bare.string()};
    if (https_port != 0) {
        addresses.insert(addresses.begin(), "https://localhost:" + std::to_string(https_port) + "/git/dep.git");
    }
    if (server) addresses.insert(addresses.begin(), server->url("/git/dep.git"));
    int projects = 0;
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        const std::string name = "app" + std::to_string(++projects);
        const fs::path project = app(name, address, "v1.0", 7);
        const auto fetched = run_pelk({"fetch"}, in(project));
        ASSERT_EQ(fetched.status, 0) << fetched.err;
        const fs::path checkout = project / ".pelk/sources/dep";
        EXPECT_EQ(git_out(checkout, "rev-parse HEAD"), v1);
        EXPECT_FALSE(fs::exists(checkout / ".git/pelk-fetch.bundle"));
        git_out(checkout, "fsck --no-progress");
        EXPECT_EQ(git_out(checkout, "symbolic-ref refs/remotes/origin/HEAD"), "refs/remotes/origin/main");
        const std::string lock = read_file(project / ".pelk/lock.json");
        for (const std::string& expected : {std::string("\"dep\""), address, std::string("\"v1.0\""), v1}) {
            EXPECT_NE(lock.find(expected), std::string::npos) << expected << " in " << lock;
        }

        const std::string log_before = log();
        const auto again = run_pelk({"dependency", "sync"}, in(project));
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(log(), log_before);
        if (projects == 1) {
            const auto built = run_pelk({"build"}, in(project));
            EXPECT_EQ(built.status, 0) << built.err;
        }

        app(name, address, "main", 8);
        const auto moved = run_pelk({"fetch"}, in(project));
        ASSERT_EQ(moved.status, 0) << moved.err;
        EXPECT_EQ(git_out(checkout, "rev-parse HEAD"), main_commit);
        EXPECT_NE(read_file(project / ".pelk/lock.json").find(main_commit), std::string::npos);
    }
}

TEST_F(FetchCommands, DependencyAddEditsFetchesAndPins) {
    const fs::path project = dir->path() / "adder";
    fs::create_directories(project);
    write_file(project / "main.cpp", "int main() { return 0; }\n");
    write_file(project / "package.json",
               R"({"schema": 6, "target": {"name": "adder", "type": "executable", "sources": ["main.cpp"]}})" "\n");
    const std::string address = server ? server->url("/v0/dep.git") : bare.string();
    const auto added = run_pelk({"dependency", "add", address + "#v1.0"}, project_run(project));
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_NE(read_file(project / "package.json").find(address), std::string::npos);
    EXPECT_EQ(git_out(project / ".pelk/sources/dep", "rev-parse HEAD"), v1);
    EXPECT_NE(read_file(project / ".pelk/lock.json").find(v1), std::string::npos);
}

// What every road refuses, `pelk fetch` and `pelk dependency add` refuse with the same
// reason, before anything is fetched or written: a name in brackets, which is never looked up, and a file URL in either
// spelling, with the path to give instead.
TEST_F(FetchCommands, RefusedAddressesAreRefusedWithOneReasonOnEveryRoad) {
    const std::string brackets =
        "the brackets hold no IPv6 address (a name there is never looked up, nor a zone ID taken)";
    const std::string path = bare.string();
    const std::pair<std::string, std::string> rows[] = {
        {"http://[v1.x]:" + std::to_string(ze::test::free_tcp_port()) + "/git/dep.git", brackets},
        {"ssh://git@[v1.x]/dep.git", brackets},
        {"file://" + path, "file:// is not fetched from: give the path itself: " + path},
        {"file:" + path, "file: is not fetched from: give the path itself: " + path},
    };
    int projects = 0;
    for (const auto& [address, reason] : rows) {
        SCOPED_TRACE(address);
        const fs::path project = app("refused" + std::to_string(++projects), address, "v1.0", 7);
        const std::string manifest = read_file(project / "package.json");
        const auto fetched = run_pelk({"fetch"}, in(project));
        EXPECT_EQ(fetched.status, 1);
        EXPECT_NE(fetched.err.find("can't be used: " + reason), std::string::npos) << fetched.err;
        EXPECT_FALSE(fs::exists(project / ".pelk/sources/dep"));

        const auto added = run_pelk({"dependency", "add", address, "--name", "other", "--no-sync"}, in(project));
        EXPECT_EQ(added.status, 1);
        EXPECT_NE(added.err.find("can't be used: " + reason), std::string::npos) << added.err;
        EXPECT_EQ(read_file(project / "package.json"), manifest);
    }
}

// Credentials typed into `dependency add` are left to git's credential helpers: the
// manifest gets the address without user information (a user name may be a token, as in
// "https://TOKEN@host/..." or "https://TOKEN:x-oauth-basic@host/..."), the user is told
// so, the fetch asks the helpers, messages show the address without user information,
// and no file of the project or of the user, and no output (plain or JSON), holds the
// password or the token. An address typed wrong is refused before anything is written.
TEST_F(FetchCommands, APasswordTypedIntoDependencyAddIsLeftToTheCredentialHelpers) {
    PELK_REQUIRE_PEER(server, "nginx-light, fcgiwrap and git");
    const std::string secret = "s3cret";
    const std::string authority = "127.0.0.1:" + std::to_string(server->port());
    const std::string address = "http://alice:" + secret + "@" + authority + "/private/dep.git";
    const std::string shown = "http://" + authority + "/private/dep.git";
    const std::string written = shown;

    // The helper gives alice and her password for the repository, from the environment so
    // that no file holds it.
    const fs::path home = dir->path() / "helped-home";
    fs::create_directories(home);
    write_file(home / "helper.sh",
               "#!/bin/sh\ntest \"$1\" = get || exit 0\nquery=$(cat)\n"
               "case \"$query\" in *host=" + authority + "*) ;; *) exit 0 ;; esac\n"
               "echo username=alice\necho \"password=$PELK_TEST_GIT_PASSWORD\"\n");
    fs::permissions(home / "helper.sh", fs::perms::owner_all);
    write_file(home / ".gitconfig", "[credential]\n\thelper = " + (home / "helper.sh").string() + "\n");
    const fs::path project = dir->path() / "helped";
    fs::create_directories(project);
    write_file(project / "package.cpp",
               "#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\n\nusing namespace ze::pm;\n\n"
               "auto app = ze::pm::target()\n"
               "               .name_set(\"helped\")\n"
               "               .type_set(\"executable\")\n"
               "               .sources_append({\"main.cpp\"})\n"
               "               .create();\n\n"
               "auto project = ze::pm::project().target_set(app).create();\n");
    const auto needs = [&](int expected) {
        write_file(project / "main.cpp",
                   "#include <dep.h>\nint main() { return dep() == " + std::to_string(expected) + " ? 0 : 1; }\n");
    };
    auto options = project_run(project);
    options.set["HOME"] = home.string();
    options.set["GIT_CONFIG_NOSYSTEM"] = "1";
    options.set["PELK_TEST_GIT_PASSWORD"] = secret;
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) {
        options.unset.push_back(variable);
    }
    std::string outputs;
    const auto pelk = [&](const std::vector<std::string>& arguments) {
        const auto result = run_pelk(arguments, options);
        outputs += result.out + result.err;
        return result;
    };

    needs(7);
    const auto added = pelk({"dependency", "add", address + "#v1.0"});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_NE(added.err.find("Added dep from " + shown + " at v1.0 to package.cpp\n"), std::string::npos) << added.err;
    EXPECT_NE(added.err.find("warning: The user name and password in the address were left out of package.cpp, "
                             "which is shared: git's credential helpers supply them when dep is fetched (store a "
                             "token with `git credential approve`; an index's token goes to `pelk login`)\n"),
              std::string::npos)
        << added.err;
    EXPECT_NE(read_file(project / "package.cpp").find("\"" + written + "\""), std::string::npos);
    EXPECT_EQ(git_out(project / ".pelk/sources/dep", "rev-parse HEAD"), v1);
    const auto built = pelk({"build"});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(run({(project / ".pelk/build/helped/helped").string()}).status, 0);

    // Moved by a second add, journalled as JSON: the fetch needs the password again.
    needs(8);
    const auto moved = pelk({"--log-format", "json", "dependency", "add", address, "--revision", "main"});
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(git_out(project / ".pelk/sources/dep", "rev-parse HEAD"), main_commit);
    ASSERT_EQ(pelk({"build"}).status, 0);
    EXPECT_EQ(run({(project / ".pelk/build/helped/helped").string()}).status, 0);

    // A token written as the user name, alone or with GitHub's placeholder password.
    for (const auto& [typed, revision] :
         {std::pair<std::string, std::string>{"http://" + secret + "TOKEN@" + authority + "/private/dep.git", "v1.0"},
          {"http://" + secret + "TOKEN:x-oauth-basic@" + authority + "/private/dep.git", "main"}}) {
        const auto token = pelk({"dependency", "add", typed, "--revision", revision, "--no-sync"});
        ASSERT_EQ(token.status, 0) << token.err;
        EXPECT_NE(token.err.find("Added dep from " + shown + " at " + revision + " to package.cpp\n"),
                  std::string::npos)
            << typed << "\n" << token.err;
        EXPECT_NE(token.err.find(typed.find("x-oauth") == std::string::npos
                                     ? "warning: The user name in the address was left out of package.cpp"
                                     : "warning: The user name and password in the address were left out"),
                  std::string::npos)
            << typed << "\n" << token.err;
        EXPECT_NE(read_file(project / "package.cpp").find("\"" + written + "\""), std::string::npos) << typed;
    }

    // A reserved character in the password ends the authority early: the address is no
    // address, and it is refused as typed, with nothing of it past the scheme shown.
    const std::string manifest = read_file(project / "package.cpp");
    for (const std::string& typed : {"http://alice:" + secret + "/x@" + authority + "/private/dep.git",
                                     "http://alice:" + secret + "#@" + authority + "/private/dep.git",
                                     "http://alice:" + secret + "?x@" + authority + "/private/dep.git"}) {
        const auto mistyped = pelk({"dependency", "add", typed, "--revision", "v1.0", "--no-sync"});
        EXPECT_EQ(mistyped.status, 1) << mistyped.err;
        EXPECT_NE(mistyped.err.find("The repository address http://\u2026 can't be used: its port is not a number"),
                  std::string::npos)
            << typed << "\n" << mistyped.err;
        EXPECT_EQ(read_file(project / "package.cpp"), manifest) << typed;
    }

    EXPECT_EQ(outputs.find(secret), std::string::npos) << outputs;
    EXPECT_EQ(run({"grep", "-rl", secret, project.string(), home.string()}).out, "");
}

// A manifest that already holds a password keeps fetching with it, and shows it nowhere:
// the lock and the caches under .pelk (the lock is meant to be committed) hold the
// address without user information, also when an earlier pelk wrote the lock with it.
TEST_F(FetchCommands, APasswordAlreadyInTheManifestStaysThere) {
    PELK_REQUIRE_PEER(server, "nginx-light, fcgiwrap and git");
    const std::string port = std::to_string(server->port());
    const std::string address = "http://alice:s3cret@127.0.0.1:" + port + "/private/dep.git";
    const std::string shown = "http://127.0.0.1:" + port + "/private/dep.git";
    const auto secret_under = [](const fs::path& directory) {
        return run({"grep", "-rl", "s3cret", directory.string()}).out;
    };
    std::string outputs;
    const auto fetch = [&](const fs::path& project) {
        const auto result = run_pelk({"fetch"}, project_run(project));
        outputs += result.out + result.err;
        return result;
    };

    const fs::path project = app("private", address, "v1.0", 7);
    const auto fetched = fetch(project);
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(git_out(project / ".pelk/sources/dep", "rev-parse HEAD"), v1);
    EXPECT_NE(read_file(project / ".pelk/lock.json").find(shown), std::string::npos);
    EXPECT_EQ(secret_under(project / ".pelk"), "");

    // Moved to another revision: the fetch needs the repository again, and the password.
    app("private", address, "main", 8);
    const auto moved = fetch(project);
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(git_out(project / ".pelk/sources/dep", "rev-parse HEAD"), main_commit);
    EXPECT_EQ(secret_under(project / ".pelk"), "");

    // A lock written with the password still pins, and is saved without it.
    const fs::path lock = project / ".pelk/lock.json";
    std::string old = read_file(lock);
    old.replace(old.find(shown), shown.size(), address);
    write_file(lock, old);
    const std::string log_before = log();
    const auto pinned = fetch(project);
    EXPECT_EQ(pinned.status, 0) << pinned.err;
    EXPECT_EQ(log(), log_before);
    EXPECT_EQ(secret_under(project / ".pelk"), "");
    const auto listed = run_pelk({"dependency", "list"}, project_run(project));
    outputs += listed.out + listed.err;
    EXPECT_NE(listed.out.find(shown), std::string::npos) << listed.out;
    EXPECT_EQ(outputs.find("s3cret"), std::string::npos) << outputs;
}

TEST_F(FetchCommands, ARevisionThatNamesNothingFailsAndLeavesTheLock) {
    const fs::path project = app("lost", bare.string(), "no-such-tag", 7);
    const auto fetched = run_pelk({"fetch"}, project_run(project));
    EXPECT_EQ(fetched.status, 1);
    EXPECT_NE(fetched.err.find("has no revision 'no-such-tag'"), std::string::npos) << fetched.err;
    EXPECT_FALSE(fs::exists(project / ".pelk/lock.json"));
}

// A dependency's own manifest is written by someone else: its texts reach the terminal
// shown, never obeyed. No escape byte reaches it, and no line is forged: an address with
// control characters is refused before anything connects, and nothing of it past its
// scheme is shown.
TEST_F(FetchCommands, TextFromADependencysManifestIsShownNotObeyed) {
    const fs::path work = dir->path() / "outer-work";
    fs::create_directories(work);
    git_out(work, "init -q");
    write_file(work / "package.json",
               R"({"schema": 6, "target": {"name": "outer", "type": "static-library", "sources": [], )"
               R"("dependencies": [{"name": "inner", "revision": "main", "repository": )"
               R"("http://127.0.0.1:1/\u001b[2J\u001b]0;owned\u0007/x.git\nerror: forged line"}]}})" "\n");
    git_out(work, "add -A");
    git_out(work, "commit -q -m one");
    const fs::path outer = dir->path() / "outer.git";
    git_out(dir->path(), "clone -q --bare outer-work " + outer.string());
    const fs::path project = dir->path() / "hosting";
    fs::create_directories(project);
    write_file(project / "main.cpp", "int main() { return 0; }\n");
    write_file(project / "package.json",
               R"({"schema": 6, "target": {"name": "hosting", "type": "executable", "sources": ["main.cpp"], )"
               R"("dependencies": [{"name": "outer", "repository": ")" + outer.string() +
                   R"(", "revision": "main"}]}})" "\n");
    for (const char* command : {"fetch", "build"}) {
        SCOPED_TRACE(command);
        const auto result = run_pelk({command}, project_run(project));
        EXPECT_NE(result.status, 0);
        const std::string shown = result.out + result.err;
        EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
        EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
        EXPECT_NE(shown.find("error: Couldn't fetch inner: the repository address http://\u2026 can't be used: it "
                             "holds a space or a control character\n"),
                  std::string::npos)
            << shown;
        EXPECT_EQ(shown.find("forged"), std::string::npos) << shown;
        // Every line is one of pelk's own messages: none starts with the forged text.
        std::istringstream lines(shown);
        for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with("error: forged line")) << shown;
    }
    // Nor does the JSON journal.
    const auto json = run_pelk({"--log-format", "json", "fetch"}, project_run(project));
    EXPECT_EQ(json.err.find('\x1b'), std::string::npos) << json.err;
    EXPECT_EQ(json.err.find("forged"), std::string::npos) << json.err;
    EXPECT_NE(json.err.find("\"Couldn't fetch inner: the repository address http://\u2026 can't be used: "),
              std::string::npos)
        << json.err;
}

// Two fetches of one workspace at once, from a server slow enough that they overlap: the
// second waits for the first instead of sharing its bundle or its half-made checkout.
TEST_F(FetchCommands, TwoFetchesAtOnceBothSucceed) {
    PELK_REQUIRE_PEER(server, "nginx-light, fcgiwrap and git");
    const fs::path project = app("racer", server->url("/slow/dep.git"), "v1.0", 7);
    pelk::e2e::run_result results[2];
    std::thread fetches[2];
    for (int i = 0; i < 2; ++i) fetches[i] = std::thread([&, i] { results[i] = run_pelk({"fetch"}, project_run(project)); });
    for (auto& fetch : fetches) fetch.join();
    for (const auto& result : results) EXPECT_EQ(result.status, 0) << result.err;
    const fs::path checkout = project / ".pelk/sources/dep";
    EXPECT_EQ(git_out(checkout, "rev-parse HEAD"), v1);
    EXPECT_FALSE(fs::exists(checkout / ".git/pelk-fetch.bundle"));
    git_out(checkout, "fsck --no-progress");
}

// Upstream moves the tag a dependency is pinned at (retagged, pushed with force): the build
// keeps the pinned commit until `dependency update`, which takes the tag where it is now,
// says it moved and pins the new commit; through git and over smart HTTP alike.
TEST_F(FetchCommands, DependencyUpdateTakesATagMovedUpstream) {
    std::vector<std::string> roads{"path"};
    if (server) roads.push_back("http");
    for (const std::string& road : roads) {
        SCOPED_TRACE(road);
        const fs::path work = dir->path() / ("greet-work-" + road);
        library_repository(work, "greet", 1, "v1");
        const std::string first = git_out(work, "rev-parse HEAD");
        const fs::path upstream = (server ? server->repositories() : dir->path()) / ("greet-" + road + ".git");
        git_out(dir->path(), "clone -q --bare " + work.string() + " " + upstream.string());
        const std::string address = road == "http" ? server->url("/git/greet-" + road + ".git") : upstream.string();

        const fs::path project = dir->path() / ("greeter-" + road);
        fs::create_directories(project);
        write_file(project / "main.cpp", "#include <greet.h>\nint main() { return greet(); }\n");
        write_file(project / "package.json",
                   R"({"schema": 6, "target": {"name": "greeter", "type": "executable", "sources": ["main.cpp"], )"
                   R"("dependencies": [{"name": "greet", "repository": ")" + address + R"(", "revision": "v1"}]}})" "\n");
        const auto fetched = run_pelk({"fetch"}, project_run(project));
        ASSERT_EQ(fetched.status, 0) << fetched.err;
        const fs::path checkout = project / ".pelk/sources/greet";
        EXPECT_EQ(git_out(checkout, "rev-parse HEAD"), first);

        library_source(work, "greet", 2);
        git_out(work, "commit -q --amend -am one-again");
        git_out(work, "tag -f v1");
        git_out(work, "push -q --force " + upstream.string() + " main v1");
        const std::string moved = git_out(work, "rev-parse HEAD");

        const auto kept = run_pelk({"fetch"}, project_run(project));
        EXPECT_EQ(kept.status, 0) << kept.err;
        EXPECT_EQ(git_out(checkout, "rev-parse HEAD"), first);

        const auto updated = run_pelk({"dependency", "update"}, project_run(project));
        EXPECT_EQ(updated.status, 0) << updated.err;
        EXPECT_EQ(updated.out, "greet " + first.substr(0, 12) + " -> " + moved.substr(0, 12) + "\n");
        EXPECT_NE(updated.err.find("The tag v1 of greet moved upstream (from " + first.substr(0, 12) + " to " +
                                   moved.substr(0, 12) + "): the commit it names now is taken"),
                  std::string::npos)
            << updated.err;
        EXPECT_EQ(git_out(checkout, "rev-parse HEAD"), moved);
        EXPECT_NE(read_file(project / ".pelk/lock.json").find(moved), std::string::npos);
    }
}

}  // namespace
