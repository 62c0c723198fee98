// The cookbook in examples/: each recipe is copied into a temporary directory and run as
// its README tells a reader to, with the peers it needs (a git server, a local index)
// started here on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/git_http_server.hpp"
#include "tests/support/listening_peer.hpp"
#include "tests/support/require_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

// The recipe's directory copied into the temporary directory, under its last name.
fs::path copy_example(const std::string& name, const temp_dir& dir) {
    const fs::path copy = dir.path() / fs::path(name).filename();
    fs::copy(fs::path(PELK_SOURCE_DIR) / "examples" / name, copy, fs::copy_options::recursive);
    return copy;
}

// A shell command line run in the directory, with a fixed git identity; its output.
std::string sh(const fs::path& directory, const std::string& command) {
    run_options options;
    options.directory = directory;
    options.set = {{"GIT_AUTHOR_NAME", "Ann"}, {"GIT_AUTHOR_EMAIL", "ann@example.org"},
                   {"GIT_COMMITTER_NAME", "Ann"}, {"GIT_COMMITTER_EMAIL", "ann@example.org"}};
    const run_result result = run({"sh", "-c", command}, options);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.err;
    return result.out;
}

run_result run_in(const fs::path& directory, const std::vector<std::string>& argv) {
    run_options options;
    options.directory = directory;
    return run(argv, options);
}

TEST(examples, workspace_member_depends_on_member) {
    temp_dir dir;
    const fs::path workspace = copy_example("workspace", dir);
    const run_result built = run_pelk({"build"}, project_run(workspace));
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(run_in(workspace, {"./.pelk/build/hello/hello"}).out, "Hello, pelk!\n");
    const run_result tested = run_pelk({"test"}, project_run(workspace));
    EXPECT_EQ(tested.status, 0) << tested.err;
    EXPECT_NE(tested.err.find("greet_tests passed"), std::string::npos) << tested.err;
    // What the test program prints is shown as it printed it, its own line feed kept.
    EXPECT_NE(tested.err.find("greet: 1 test passed\n"), std::string::npos) << tested.err;
}

TEST(examples, googletest_found_through_pkg_config) {
    PELK_REQUIRE_PEER(run({"pkg-config", "--exists", "gtest_main"}).status == 0, "libgtest-dev");
    temp_dir dir;
    const fs::path library = copy_example("googletest", dir);
    const run_result tested = run_pelk({"test"}, project_run(library));
    EXPECT_EQ(tested.status, 0) << tested.err;
    EXPECT_NE(tested.err.find("[  PASSED  ] 1 test."), std::string::npos) << tested.err;
    EXPECT_NE(tested.err.find("wordcount-tests passed"), std::string::npos) << tested.err;
}

TEST(examples, git_dependency_over_http) {
    temp_dir dir;
    // The library's own repository, tagged v1.0, and the bare copy a server hands out.
    const fs::path greeting = copy_example("git-dependency/greeting", dir);
    sh(greeting, "git init -q -b main && git add -A && git commit -q -m 'greeting 1.0' && git tag v1.0");
    std::unique_ptr<ze::test::git_http_server> server;
    if (ze::test::git_http_server::available()) server = std::make_unique<ze::test::git_http_server>(dir.path() / "http");
    const fs::path bare = server ? server->repositories() / "greeting.git" : dir.path() / "greeting.git";
    sh(dir.path(), "git clone -q --bare greeting '" + bare.string() + "'");
    const std::string address = server ? server->url("/git/greeting.git") : bare.string();

    const fs::path app = copy_example("git-dependency/app", dir);
    const run_result added = run_pelk({"dependency", "add", address + "#v1.0"}, project_run(app));
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_NE(read_file(app / "package.json").find(address), std::string::npos);
    const run_result built = run_pelk({"build"}, project_run(app));
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(run_in(app, {"./.pelk/build/app/app"}).out, "Hello, git!\n");
}

TEST(examples, publish_to_a_local_index_and_depend_on_it) {
    temp_dir dir;
    const fs::path database = dir.path() / "index-data";
    const std::uint16_t port = ze::test::free_tcp_port();
    const std::string index = "http://127.0.0.1:" + std::to_string(port);
    const std::string pelk = (prefix() / "bin" / "pelk").string();
    ze::test::peer_process server(
        {pelk, "serve", "--listen", "127.0.0.1:" + std::to_string(port), "--database-path", database.string()});
    ASSERT_EQ(ze::test::listening_failure(server.pid(), port), "") << "pelk serve";

    auto options = [&](const fs::path& directory) {
        run_options o = project_run(directory);
        o.set["XDG_CONFIG_HOME"] = (dir.path() / "config").string();
        o.set["NO_PROXY"] = "*";
        o.unset.insert(o.unset.end(), {"PELK_TOKEN", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
        return o;
    };
    const run_result account = run_pelk({"serve", "--add-account", "alice", "--database-path", database.string()});
    ASSERT_EQ(account.status, 0) << account.err;
    run_options login = options(dir.path());
    login.input = account.out;
    const run_result logged_in = run_pelk({"login", "--index", index, "--token", "-"}, login);
    ASSERT_EQ(logged_in.status, 0) << logged_in.err;

    // The library is a commit pushed to the repository others clone.
    const fs::path shout = copy_example("index/shout", dir);
    sh(shout, "git init -q -b main && git add -A && git commit -q -m 'shout 1.0.0' && "
              "git init -q --bare -b main ../shout.git && git remote add origin \"$(cd .. && pwd)/shout.git\" && "
              "git push -q origin main");
    const run_result published = run_pelk({"publish", "--index", index}, options(shout));
    ASSERT_EQ(published.status, 0) << published.err;
    EXPECT_NE(published.err.find("Published shout 1.0.0"), std::string::npos) << published.err;

    const fs::path loud = copy_example("index/loud", dir);
    const run_result fetched = run_pelk({"fetch", "--index", index}, options(loud));
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    const run_result built = run_pelk({"build"}, options(loud));
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(run_in(loud, {"./.pelk/build/loud/loud"}).out, "PUBLISHED AND FETCHED\n");
    server.stop();
}

TEST(examples, pack_a_deb) {
    PELK_REQUIRE_PEER(run({"sh", "-c", "command -v dpkg-deb"}).status == 0, "dpkg");
    temp_dir dir;
    const fs::path project = copy_example("deb-package", dir);
    const run_result packed = run_pelk({"pack", "--package-manager", "deb"}, project_run(project));
    ASSERT_EQ(packed.status, 0) << packed.err;
    const fs::path deb = project / ".pelk/packages/hello-deb_1.2.0_amd64.deb";
    ASSERT_TRUE(fs::exists(deb)) << packed.err;
    EXPECT_NE(sh(dir.path(), "dpkg-deb --field '" + deb.string() + "' Package Version").find("Version: 1.2.0\n"),
              std::string::npos);
    sh(dir.path(), "dpkg-deb -x '" + deb.string() + "' root");
    EXPECT_EQ(read_file(dir.path() / "root/usr/share/hello-deb/motd.txt"), "Have a nice day.\n");
    EXPECT_EQ(run({(dir.path() / "root/usr/bin/hello-deb").string()}).out, "Hello from a Debian package\n");
}

}  // namespace
