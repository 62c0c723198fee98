// `pelk serve` as the unprivileged account an index runs under, against faults of its
// database: a record it may not read, and the unfinished files of a server that was
// killed in the middle of a write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/live_processes.hpp"
#include "tests/support/listening_peer.hpp"
#include "tests/support/require_peer.hpp"

namespace {

using namespace pelk::e2e;
namespace fs = std::filesystem;

// The id of a process that has ended.
pid_t gone_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

class index_unprivileged : public ::testing::Test {
protected:
    void SetUp() override {
        // Root reads every file whatever its mode: the server drops to an unprivileged
        // account, for whom the test's directory must be open, and runs a copy of pelk it
        // can reach.
        if (::geteuid() == 0) {
            PELK_REQUIRE_PEER(fs::exists("/usr/bin/setpriv"), "util-linux");
            const auto user = unprivileged_account();
            PELK_REQUIRE(user.has_value(), "an unprivileged account named nobody");
            user_ = *user;
            as_user_ = as_account(*user);
            fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
            program_ = prefix_copy_for_others(dir_.path() / "pelk") / "bin" / "pelk";
        }
        fs::create_directories(database_ / "packages");
    }
    void TearDown() override { server_.reset(); }

    // The database as the server's account owns it.
    void hand_over() {
        if (as_user_.empty()) return;
        ASSERT_EQ(::chown(database_.c_str(), user_.uid, user_.gid), 0);
        for (const auto& entry : fs::recursive_directory_iterator(database_)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), user_.uid, user_.gid), 0) << entry.path();
        }
    }
    std::vector<std::string> pelk_argv(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = as_user_;
        argv.push_back(program_.string());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }
    std::string account(const std::string& name) {
        hand_over();
        const auto made = run(pelk_argv({"serve", "--add-account", name, "--database-path", database_.string()}));
        EXPECT_EQ(made.status, 0) << made.err;
        return made.out.substr(0, made.out.find('\n'));
    }
    void start() {
        hand_over();
        server_ = std::make_unique<ze::test::peer_process>(pelk_argv(
            {"serve", "--listen", "127.0.0.1:" + std::to_string(port_), "--database-path", database_.string()}));
        const std::string failure = ze::test::listening_failure(server_->pid(), port_);
        if (!failure.empty()) FAIL() << "pelk serve " << failure;
    }
    struct answer {
        std::string status;
        std::string body;
    };
    answer request(const std::string& method, const std::string& path, const std::string& token = "",
                   const std::string& body = "") {
        std::vector<std::string> argv{"curl", "-s", "-X", method, "-w", "\n%{http_code}", url_ + path};
        if (!token.empty()) argv.insert(argv.end(), {"-H", "authorization: Bearer " + token});
        if (!body.empty()) argv.insert(argv.end(), {"-H", "content-type: application/json", "--data-binary", body});
        const std::string out = run(argv).out;
        // The status follows the body, which ends in the line end of a JSON answer.
        const std::size_t end = out.rfind('\n');
        std::string got = out.substr(0, end);
        if (got.ends_with('\n')) got.pop_back();
        return {out.substr(end + 1), got};
    }

    temp_dir dir_;
    const fs::path database_ = dir_.path() / "index";
    const std::uint16_t port_ = ze::test::free_tcp_port();
    const std::string url_ = "http://127.0.0.1:" + std::to_string(port_);
    user_account user_;
    std::vector<std::string> as_user_;
    fs::path program_ = prefix() / "bin" / "pelk";
    std::unique_ptr<ze::test::peer_process> server_;
};

const std::string from_repository =
    R"({"repository": "https://git.example.org/bravo.git", "commit": ")" + std::string(40, 'a') + R"("})";

TEST_F(index_unprivileged, a_record_it_may_not_read_is_not_a_missing_package) {
    const std::string alice = account("alice");
    const std::string bob = account("bob");
    start();
    ASSERT_EQ(request("PUT", "/bravo/1.0.0", alice, from_repository).status, "201");
    ASSERT_EQ(request("PUT", "/zlib/1.0.0", alice, from_repository).status, "201");
    const fs::path record = database_ / "packages" / "bravo.json";
    const std::string before = read_file(record);
    fs::permissions(record, fs::perms::none);

    const std::string damaged =
        R"({"error":"the record of bravo is damaged; the index's operator finds more in its log"})";
    struct row {
        std::string method;
        std::string path;
        std::string token;
        std::string body;
    };
    const row rows[] = {
        {"GET", "/bravo", "", ""},
        {"GET", "/bravo/1.0.0", "", ""},
        {"PUT", "/bravo/9.0.0", bob, from_repository},
        {"PUT", "/-/packages/bravo/tags/stable", bob, R"({"version": "1.0.0"})"},
        {"PUT", "/-/packages/bravo/maintainers/bob", alice, ""},
        {"PUT", "/-/packages/bravo/offer", alice, R"({"to": "bob"})"},
        {"DELETE", "/bravo/1.0.0", alice, ""},
        {"DELETE", "/bravo", bob, ""},
    };
    for (const row& r : rows) {
        const answer got = request(r.method, r.path, r.token, r.body);
        EXPECT_EQ(got.status, "500") << r.method << " " << r.path << ": " << got.body;
        EXPECT_EQ(got.body, damaged) << r.method << " " << r.path;
    }
    // Listing and search go on without it.
    EXPECT_EQ(request("GET", "/").body, R"({"schema":1,"packages":[{"name":"zlib","description":"","owner":"alice",)"
                                        R"("latest":"1.0.0"}]})");
    EXPECT_EQ(request("GET", "/?q=bravo").body, R"({"schema":1,"packages":[]})");

    fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(record), before) << "the record was written over";
    const answer mended = request("GET", "/bravo");
    EXPECT_EQ(mended.status, "200");
    EXPECT_NE(mended.body.find(R"("owner":"alice")"), std::string::npos) << mended.body;
    EXPECT_NE(mended.body.find(R"("version":"1.0.0")"), std::string::npos) << mended.body;
}

TEST_F(index_unprivileged, the_unfinished_files_of_a_killed_server_go_at_the_next_start) {
    const std::string alice = account("alice");
    const pid_t gone = gone_process();
    const std::string dead = ".tmp." + std::to_string(gone);
    const std::string alive = ".tmp." + std::to_string(::getpid());
    const fs::path files = database_ / "files" / "zlib" / "1.0.0";
    const std::vector<fs::path> abandoned = {
        files / ("zlib_1.0.0_amd64.deb" + dead),
        database_ / "packages" / ("zlib.json" + dead),
        database_ / "packages" / "@acme" / ("tool.json" + dead),
        database_ / ("accounts.json" + dead),
    };
    const fs::path being_written = files / ("zlib_1.0.0_amd64.deb" + alive);
    const std::vector<fs::path> kept = {
        being_written,
        files / "notes.tmp.x",
        database_ / "packages" / "zlib.json.tmp.",
    };
    for (const fs::path& path : abandoned) write_file(path, std::string(path == abandoned.front() ? 524288 : 10, 'x'));
    for (const fs::path& path : kept) write_file(path, "x");
    // A write of a process that still runs: its writer holds the file's lock.
    const int writer = ::open(being_written.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    start();
    // They go on the index's housekeeping thread, which start-up does not wait for; the
    // scan is over before the first of them goes.
    const auto any_left = [&] {
        for (const fs::path& path : abandoned) {
            if (fs::exists(path)) return true;
        }
        return false;
    };
    for (int i = 0; i < 2400 && any_left(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const fs::path& path : abandoned) EXPECT_FALSE(fs::exists(path)) << path;
    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    ::close(writer);
    EXPECT_EQ(request("GET", "/-/whoami", alice).body, R"({"account":"alice"})");
}

}  // namespace
