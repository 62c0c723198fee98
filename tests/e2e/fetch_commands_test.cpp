// `pelk fetch`, `pelk dependency sync` and the fetch of `pelk dependency add` on a
// project that depends on a git repository: a local bare one, and the same served by
// git http-backend behind nginx.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/e2e/e2e.hpp"
#include "tests/support/git_http_server.hpp"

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

// The library "dep" in a git repository: v1.0 returns 7, main returns 8.
class FetchCommands : public testing::Test {
protected:
    void SetUp() override {
        const fs::path work = dir.path() / "work";
        fs::create_directories(work);
        git_out(work, "init -q");
        write_file(work / "dep.h", "#pragma once\nint dep();\n");
        write_file(work / "package.json", R"({"schema": 6, "target": {"name": "dep", "type": "static-library", )"
                                          R"("sources": ["dep.cpp"], "include_directories": ["."]}})"
                                          "\n");
        write_file(work / "dep.cpp", "#include \"dep.h\"\nint dep() { return 7; }\n");
        git_out(work, "add -A");
        git_out(work, "commit -q -m one");
        git_out(work, "tag v1.0");
        write_file(work / "dep.cpp", "#include \"dep.h\"\nint dep() { return 8; }\n");
        git_out(work, "commit -q -am two");
        v1 = git_out(work, "rev-parse v1.0");
        if (ze::test::git_http_server::available()) server = std::make_unique<ze::test::git_http_server>(dir.path() / "http");
        bare = server ? server->repositories() / "dep.git" : dir.path() / "dep.git";
        git_out(dir.path(), "clone -q --bare work " + bare.string());
    }

    // A program that needs dep() to return `expected`, depending on dep at the revision.
    fs::path app(const std::string& name, const std::string& address, const std::string& revision, int expected) {
        const fs::path directory = dir.path() / name;
        fs::create_directories(directory);
        write_file(directory / "main.cpp",
                   "#include <dep.h>\nint main() { return dep() == " + std::to_string(expected) + " ? 0 : 1; }\n");
        write_file(directory / "package.json",
                   R"({"schema": 6, "target": {"name": ")" + name +
                       R"(", "type": "executable", "sources": ["main.cpp"], "dependencies": [{"name": "dep", )"
                       R"("repository": ")" + address + R"(", "revision": ")" + revision + R"("}]}})" + "\n");
        return directory;
    }

    pelk::e2e::temp_dir dir;
    std::unique_ptr<ze::test::git_http_server> server;
    fs::path bare;
    std::string v1;
};

TEST_F(FetchCommands, FetchPinsTheRevisionAndASecondFetchSendsNothing) {
    const std::string address = server ? server->url("/git/dep.git") : bare.string();
    const fs::path project = app("app", address, "v1.0", 7);
    const auto fetched = run_pelk({"fetch"}, project_run(project));
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    const fs::path checkout = project / ".pelk/sources/dep";
    EXPECT_EQ(git_out(checkout, "rev-parse HEAD"), v1);
    EXPECT_FALSE(fs::exists(checkout / ".git/pelk-fetch.bundle"));
    git_out(checkout, "fsck --no-progress");
    const std::string lock = read_file(project / ".pelk/lock.json");
    for (const std::string& expected : {std::string("\"dep\""), address, std::string("\"v1.0\""), v1}) {
        EXPECT_NE(lock.find(expected), std::string::npos) << expected << " in " << lock;
    }

    const std::string log_before = server ? read_file(server->access_log()) : "";
    const auto again = run_pelk({"dependency", "sync"}, project_run(project));
    EXPECT_EQ(again.status, 0) << again.err;
    if (server) {
        EXPECT_EQ(read_file(server->access_log()), log_before);
    }

    const auto built = run_pelk({"build"}, project_run(project));
    ASSERT_EQ(built.status, 0) << built.err;
}

TEST_F(FetchCommands, DependencyAddEditsFetchesAndPins) {
    const fs::path project = dir.path() / "adder";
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

TEST_F(FetchCommands, ARevisionThatNamesNothingFailsAndLeavesTheLock) {
    const fs::path project = app("lost", bare.string(), "no-such-tag", 7);
    const auto fetched = run_pelk({"fetch"}, project_run(project));
    EXPECT_EQ(fetched.status, 1);
    EXPECT_NE(fetched.err.find("has no revision 'no-such-tag'"), std::string::npos) << fetched.err;
    EXPECT_FALSE(fs::exists(project / ".pelk/lock.json"));
}

}  // namespace
