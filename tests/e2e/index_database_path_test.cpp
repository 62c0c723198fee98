// `pelk serve` with its database named relative to where it runs: the index serves that
// one directory, and a version published through it lands where the same database served
// by its absolute path finds it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/listening_peer.hpp"

namespace {

using namespace pelk::e2e;
namespace fs = std::filesystem;

class index_database_path : public ::testing::Test {
protected:
    // Serves the database as named, from the test's directory.
    void serve(const std::string& database) {
        server_.reset();
        const std::string command = "cd '" + dir_.path().string() + "' && exec '" + (prefix() / "bin" / "pelk").string() +
                                    "' serve --listen 127.0.0.1:" + std::to_string(port_) + " --database-path '" +
                                    database + "' 2>>'" + (dir_.path() / "serve.log").string() + "'";
        server_ = std::make_unique<ze::test::peer_process>(std::vector<std::string>{"sh", "-c", command});
        const std::string failure = ze::test::listening_failure(server_->pid(), port_);
        if (!failure.empty()) FAIL() << "pelk serve " << failure;
    }
    // curl's body and status, the status after a blank.
    std::string curl(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"curl", "-s", "-w", " %{http_code}"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run(argv).out;
    }
    std::string publish(const std::string& name, const std::string& token) {
        return curl({"-X", "PUT", "--data-binary", R"({"repository": "https://git.example/zlib", "commit": "0123456789abcdef0123456789abcdef01234567"})", "-H", "authorization: Bearer " + token,
                     url_ + "/" + name + "/1.0.0"});
    }

    temp_dir dir_;
    const std::uint16_t port_ = ze::test::free_tcp_port();
    const std::string url_ = "http://127.0.0.1:" + std::to_string(port_);
    std::unique_ptr<ze::test::peer_process> server_;
};

TEST_F(index_database_path, a_relative_database_is_the_one_served) {
    run_options here;
    here.directory = dir_.path();
    const auto made = run_pelk({"serve", "--add-account", "alice", "--database-path", "db"}, here);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string token = made.out.substr(0, made.out.find('\n'));
    ASSERT_TRUE(fs::exists(dir_.path() / "db" / "accounts.json"));

    const fs::path absolute = dir_.path() / "db";
    for (const std::string& database : {std::string("db"), std::string("./db"), std::string("db/")}) {
        SCOPED_TRACE(database);
        serve(database);
        const std::string name = "pkg" + std::to_string(database.size());
        EXPECT_EQ(publish(name, token).substr(0, 1), "{") << "published";
        EXPECT_TRUE(fs::exists(absolute / "packages" / (name + ".json")));
        EXPECT_FALSE(fs::exists(absolute / "db"));
        EXPECT_TRUE(curl({url_ + "/" + name}).ends_with(" 200"));
        EXPECT_NE(curl({url_ + "/?q=pkg"}).find("\"" + name + "\""), std::string::npos);

        serve(absolute.string());
        EXPECT_TRUE(curl({url_ + "/" + name + "/1.0.0"}).ends_with(" 200"));
    }
    // Served by the relative name, every package published by either name is there.
    serve("db");
    const std::string listed = curl({url_ + "/?q=pkg"});
    for (const char* name : {"pkg2", "pkg4", "pkg3"}) EXPECT_NE(listed.find(name), std::string::npos) << listed;
}

// "work/link/../db", where link points to "../real/deep": the kernel reads it as
// "real/db", beside the link's target, and so does everything the index keeps, makes and
// names; nothing goes to "work/db".
TEST_F(index_database_path, a_path_through_a_link_is_read_as_the_kernel_reads_it) {
    const fs::path work = dir_.path() / "work";
    fs::create_directories(dir_.path() / "real" / "deep");
    fs::create_directories(work);
    fs::create_directory_symlink("../real/deep", work / "link");
    const std::string spelled = "work/link/../db";
    const fs::path resolved = dir_.path() / "real" / "db";
    run_options here;
    here.directory = dir_.path();
    const auto made = run_pelk({"serve", "--add-account", "alice", "--database-path", spelled}, here);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "Account alice in " + resolved.string() + ". Its token is shown this once:\n");
    const std::string token = made.out.substr(0, made.out.find('\n'));
    EXPECT_TRUE(fs::exists(resolved / "accounts.json"));
    EXPECT_FALSE(fs::exists(work / "db"));

    serve(spelled);
    EXPECT_EQ(publish("zlib", token).substr(0, 1), "{") << "published";
    EXPECT_TRUE(fs::exists(resolved / "packages" / "zlib.json"));
    EXPECT_TRUE(fs::exists(resolved / ".lock"));
    EXPECT_FALSE(fs::exists(work / "db")) << "nothing beside the link";
    EXPECT_FALSE(fs::exists(dir_.path() / "real" / "deep" / "db"));

    // A second server on the same spelling knows the same account and the same package.
    serve(spelled);
    EXPECT_TRUE(curl({"-H", "authorization: Bearer " + token, url_ + "/-/whoami"}).ends_with(" 200"));
    EXPECT_TRUE(curl({url_ + "/zlib/1.0.0"}).ends_with(" 200"));
    // Each start named the directory it serves (logged before a stop is taken).
    server_.reset();
    const std::string log = read_file(dir_.path() / "serve.log");
    const std::string line = "Serving the index in " + resolved.string() + " on http://";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(log.find(line, log.find(line) + 1), std::string::npos) << log;
}

}  // namespace
