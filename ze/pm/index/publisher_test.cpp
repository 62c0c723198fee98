#include "ze/pm/index/publisher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/journal.hpp"
#include "tests/support/repository_address_cases.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/index/client_fixture.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::publisher;
using ze::pm::index::client;
using ze::pm::index::index_response;
using ze::test::run_shell;
using ze::test::runtime_message_of;

class publisher_run : public ze::test::index_client_fixture {
protected:
    void SetUp() override {
        index_client_fixture::SetUp();
        env_.set("PELK_TOKEN", "T");
        env_.set("PELK_INDEX", "http://index.test");
        env_.set("PELK_CONFINEMENT", "off");
        for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) env_.set(name, "Ann");
        for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) env_.set(name, "ann@example.org");
        ze::core::log::journal::dispatcher().clear();
        ze::core::log::journal::dispatcher().connect(
            [this](const ze::core::log::journal_entry& entry) { logged.push_back(entry.message); });
        // The index stores each file and answers with its digest, as a real one does.
        answer_with([](const client::request& r) {
            if (r.content_type == "application/octet-stream") {
                const std::string file = r.target.substr(r.target.rfind('/') + 1);
                return index_response{201,
                                      R"({"file": ")" + file + R"(", "format": "deb", "arch": "amd64", "sha256": ")" +
                                          ze::pm::sha256::of(r.body) + R"(", "size": )" +
                                          std::to_string(r.body.size()) + "}",
                                      "", {}};
            }
            return index_response{201, "{}", "", {}};
        });
    }
    void TearDown() override {
        ze::core::log::journal::dispatcher().clear();
        index_client_fixture::TearDown();
    }
    fs::path project(const std::string& relative, const std::string& target) {
        const fs::path directory = root_ / relative;
        fs::create_directories(directory);
        std::ofstream(directory / "package.json") << R"({"schema": 6)" << target << "}";
        return directory;
    }
    void shell(const std::string& command) {
        const auto result = run_shell("cd '" + root_.string() + "' && " + command);
        ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
    }
    // The repository with one commit, pushed to a bare origin at the address given.
    void pushed(const std::string& origin_address) {
        shell("git init -q -b main . && git add -A && git commit -q -m one && git init -q --bare ../origin.git && "
              "git remote add origin ../origin.git && git push -q origin main && git remote set-url origin '" +
              origin_address + "'");
    }
    std::string head() {
        return run_shell("git -C '" + root_.string() + "' rev-parse HEAD").output.substr(0, 40);
    }
    const ze::pm::index::client::request* published() const {
        for (const auto& r : sent) {
            if (r.content_type.empty() && r.method == "PUT") return &r;
        }
        return nullptr;
    }

    ze::test::scratch_directory work_{"pelk-publisher"};
    const fs::path root_ = work_ / "zlib";
    std::vector<std::string> logged;
};

TEST_F(publisher_run, locating_the_target_in_a_workspace) {
    project("", R"(, "members": ["core", "cli"])");
    project("core", R"(, "target": {"name": "zlib", "scope": "acme", "version": "1.0.0", "type": "static-library"})");
    project("cli", R"(, "target": {"name": "cli", "version": "1.0.0", "dependencies": ["zlib", "fmt >= 10"]})");
    EXPECT_EQ(runtime_message_of([&] { publisher::locate(root_, ""); }),
              root_.string() + " has no target to publish: it groups other projects. Name one of them with --package "
                               "(zlib, cli)");
    EXPECT_EQ(publisher::locate(root_, "@acme/zlib").directory, root_ / "core");
    EXPECT_EQ(publisher::locate(root_, "zlib").directory, root_ / "core");
    EXPECT_EQ(runtime_message_of([&] { publisher::locate(root_, "json"); }),
              root_.string() + " has no project that builds json");

    publisher::options options;
    options.package = "cli";
    options.repository = "https://example.org/cli.git";
    pushed("https://example.org/cli.git");
    const auto version = publisher::describe(root_, options, false);
    ASSERT_EQ(version.dependencies.size(), 1u) << "the sibling is built with it";
    EXPECT_EQ(version.dependencies[0].specification(), "fmt >= 10");
    EXPECT_EQ(version.commit, head());
}

TEST_F(publisher_run, package_files_of_the_target_and_version_in_path_order) {
    project("", R"(, "target": {"name": "zlib", "version": "1.0.0"})");
    const fs::path packages = root_ / ".pelk" / "packages";
    fs::create_directories(packages / "zlib_1.0.0_arm64.deb");
    for (const char* name :
         {"zlib_1.0.0_amd64.deb", "zlib-1.0.0-1.x86_64.rpm", "zlib-0.9.0-1.x86_64.rpm", "notes.txt", "zlibx_1.0.0_amd64.deb"}) {
        std::ofstream(packages / name) << name;
    }
    const auto files = publisher::packs(publisher::locate(root_, ""));
    EXPECT_EQ(files, (std::vector<fs::path>{packages / "zlib-1.0.0-1.x86_64.rpm", packages / "zlib_1.0.0_amd64.deb"}));

    // Outside git, the files go without a repository.
    publisher::publish(root_, {});
    ASSERT_NE(published(), nullptr);
    const auto body = ze::pm::parse_json(published()->body);
    EXPECT_EQ(body.find("repository"), nullptr);
    EXPECT_EQ(body["files"].as_array().size(), 2u);
    EXPECT_EQ(sent[0].target, "http://index.test/zlib/1.0.0/-/zlib-1.0.0-1.x86_64.rpm");
    ASSERT_FALSE(logged.empty());
    EXPECT_TRUE(logged[0].starts_with("zlib 1.0.0 goes without its repository: " + root_.string() +
                                      " is not in a git repository"))
        << logged[0];
    EXPECT_EQ(logged.back(), "Published zlib 1.0.0 with 2 prebuilt package(s) to http://index.test");

    fs::remove_all(packages);
    EXPECT_TRUE(runtime_message_of([&] {
                    publisher::publish(root_, {});
                }).starts_with(root_.string() + " is not in a git repository"));
}

TEST_F(publisher_run, a_pushed_commit_is_published_without_the_credentials_of_its_address) {
    project("", R"(, "target": {"name": "zlib", "version": "1.0.0", "description": "Compression"})");
    std::ofstream(root_ / "README.md") << std::string(300000, 'x');
    std::ofstream(root_ / "readme.md") << "# zlib";
    pushed("https://x-access-token:SECRET@git.example.org/zlib.git");
    publisher::publish(root_, {});
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->token, "T");
    EXPECT_EQ(published()->target, "http://index.test/zlib/1.0.0");
    const auto body = ze::pm::parse_json(published()->body);
    EXPECT_EQ(body.get_string("repository", ""), "https://git.example.org/zlib.git");
    EXPECT_EQ(body.get_string("commit", ""), head());
    EXPECT_EQ(body.get_string("readme", ""), "# zlib") << "a README over 256 KiB is passed over";
    EXPECT_EQ(body.get_string("description", ""), "Compression");
    std::string all;
    for (const auto& line : logged) all += line + "\n";
    EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
    EXPECT_NE(all.find("user name or password"), std::string::npos) << all;
    EXPECT_EQ(logged.back(), "Published zlib 1.0.0 (https://git.example.org/zlib.git at " + head().substr(0, 12) +
                                 ") with 0 prebuilt package(s) to http://index.test");

    // A commit that no remote-tracking branch has is not published.
    shell("git commit -q --allow-empty -m two");
    sent.clear();
    EXPECT_EQ(runtime_message_of([&] { publisher::publish(root_, {}); }),
              "Commit " + head() + " is not on https://git.example.org/zlib.git: push it first, so that others can fetch it");
    EXPECT_TRUE(sent.empty());
    publisher::options options;
    options.repository = "https://mirror.example.org/zlib.git";
    options.revision = "main";
    publisher::publish(root_, options);
    EXPECT_EQ(ze::pm::parse_json(published()->body).get_string("revision", ""), "main");

    // An address that the web client would refuse is not published for others to fetch.
    sent.clear();
    for (const auto& [repository, message] : std::vector<std::pair<std::string, std::string>>{
             {"http://127.0.0.1:/@github.example/o/zlib.git", "http://\u2026 can't be used: its port is empty"},
             {"https://x:SECRET#@git.example.org/zlib.git",
              "https://\u2026 can't be used: its port is not a number from 1 to 65535"}}) {
        options.repository = repository;
        EXPECT_EQ(runtime_message_of([&] { publisher::publish(root_, options); }),
                  "The repository address " + message);
    }
    EXPECT_TRUE(sent.empty());
}

// The origin git keeps as "../origin.git" is published as the path it names, not as a
// text that each reader would take against a directory of their own.
TEST_F(publisher_run, a_local_origin_is_published_as_an_absolute_path) {
    project("", R"(, "target": {"name": "zlib", "version": "1.0.0"})");
    pushed("../origin.git");
    publisher::publish(root_, {});
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(ze::pm::parse_json(published()->body).get_string("repository", ""),
              (fs::absolute(work_ / "origin.git")).lexically_normal().string());
}

TEST(publisher_addresses, local_origins_are_made_absolute_and_others_kept) {
    const std::pair<std::string, std::string> rows[] = {
        {"../origin.git", "/work/origin.git"},
        {"origin.git", "/work/repo/origin.git"},
        {"./a/../b.git", "/work/repo/b.git"},
        {"/srv/git/r.git", "/srv/git/r.git"},
        {"https://host/r.git", "https://host/r.git"},
        {"file:///srv/r.git", "file:///srv/r.git"},
        {"git@host:o/r.git", "git@host:o/r.git"},
        {"host:r.git", "host:r.git"},
        {"", ""},
    };
    for (const auto& [address, absolute] : rows) {
        EXPECT_EQ(publisher::absolute_origin(address, "/work/repo"), absolute) << address;
    }
}

// `publish --repository` takes what every road takes, and publishes it without its
// credentials; what it refuses stops the publication before anything is sent.
TEST_F(publisher_run, the_repository_address_table) {
    project("", R"(, "target": {"name": "zlib", "version": "1.0.0"})");
    shell("git init -q -b main . && git add -A && git commit -q -m one");
    for (const auto& row : ze::test::repository_address_cases()) {
        SCOPED_TRACE(row.text);
        publisher::options given;
        given.repository = row.text;
        if (row.taken) {
            EXPECT_EQ(publisher::describe(root_, given, false).repository, row.kept);
        } else if (!row.text.empty()) {
            const std::string message = runtime_message_of([&] { publisher::describe(root_, given, false); });
            EXPECT_TRUE(message.starts_with("The repository address ")) << message;
            if (!row.why.empty()) {
                EXPECT_TRUE(message.ends_with(row.why)) << message;
            }
        }
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(publisher_run, what_stops_a_publication) {
    project("", R"(, "target": {"name": "zlib", "version": "1.0.0"})");
    project("sub", R"(, "target": {"name": "sub", "version": "1.0.0"})");
    shell("git init -q -b main .");
    EXPECT_EQ(runtime_message_of([&] { publisher::describe(root_ / "sub", {}, false); }),
              (root_ / "sub").string() + " is not the top of its repository (" + root_.string() +
                  "): `pelk fetch` builds the manifest at the top of what it clones");
    EXPECT_EQ(runtime_message_of([&] { publisher::describe(root_, {}, false); }),
              "The repository has no `origin` remote: pass --repository with the address others clone it from");
    publisher::options elsewhere;
    elsewhere.repository = "https://example.org/zlib.git";
    EXPECT_EQ(runtime_message_of([&] { publisher::describe(root_, elsewhere, false); }),
              "The repository has no revision 'HEAD'");
    shell("git add -A && git commit -q -m one");

    env_.set("PELK_TOKEN", std::nullopt);
    EXPECT_EQ(runtime_message_of([&] { publisher::publish(root_, {}); }),
              "Not logged in to http://index.test: run `pelk login` or set PELK_TOKEN");
    publisher::options off;
    off.index = "off";
    EXPECT_EQ(runtime_message_of([&] { publisher::publish(root_, off); }), "No index to publish to: pass --index");

    env_.set("PELK_TOKEN", "T");
    fs::create_directories(root_ / ".pelk" / "packages");
    std::ofstream(root_ / ".pelk" / "packages" / "zlib_1.0.0_amd64.deb") << "deb";
    answer_with(201, R"({"file": "zlib_1.0.0_amd64.deb", "sha256": "00"})");
    EXPECT_EQ(runtime_message_of([&] { publisher::publish(root_, {}); }),
              "http://index.test read zlib_1.0.0_amd64.deb as SHA-256 00, not " + ze::pm::sha256::of("deb") +
                  ": it did not get the file as it is");
}

}  // namespace
