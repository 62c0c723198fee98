// pelk's index commands against stand-ins for a hosted index and for hostile ones
// (tests/e2e/hosted_index.py): the sign-in, answers that are not an index's, redirects
// to another server, text with control characters, and an index that is down.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console/repl/test_programs/tmux_pane.hpp"
#include "tests/e2e/e2e.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/require_peer.hpp"

namespace {

using namespace pelk::e2e;
namespace fs = std::filesystem;

bool listening(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        if (run({"curl", "-s", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(port) + "/"}).status == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class index_stand_in : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(listening(port_));
        fs::create_directories(config_);
    }
    run_result pelk(std::vector<std::string> arguments, const std::string& input = "") {
        run_options options;
        options.unset = {"PELK_TOKEN", "PELK_INDEX", "PELK_LOG_FORMAT", "PELK_VERBOSE", "http_proxy", "HTTP_PROXY",
                         "all_proxy", "ALL_PROXY"};
        options.set = {{"XDG_CONFIG_HOME", config_.string()}, {"NO_PROXY", "*"}};
        options.input = input;
        return run_pelk(arguments, options);
    }
    std::string log() const { return read_file(dir_.path() / "requests.log"); }
    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string credentials() const { return read_file(config_ / "pelk" / "credentials.json"); }

    temp_dir dir_;
    const fs::path config_ = dir_.path() / "config";
    const std::uint16_t port_ = ze::test::free_tcp_port();
    const std::uint16_t other_port_ = ze::test::free_tcp_port();
    ze::test::peer_process index_{{"python3", std::string(PELK_SOURCE_DIR) + "/tests/e2e/hosted_index.py",
                                   std::to_string(port_), std::to_string(other_port_),
                                   (dir_.path() / "requests.log").string()}};
};

TEST_F(index_stand_in, sign_in_confirmed_in_a_browser) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = pelk({"login", "--index", url()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "a pause of 1 s before each poll";
    EXPECT_NE(result.err.find("To log in to " + url() + ", open\n\n  " + url("/confirm") +
                              "\n\nand confirm the code WXYZ-1234.\nWaiting for the confirmation...\n"),
              std::string::npos)
        << result.err;
    const fs::path file = config_ / "pelk" / "credentials.json";
    EXPECT_NE(result.err.find("Logged in to " + url() + " as alice; the token is in " + file.string()),
              std::string::npos)
        << result.err;
    EXPECT_NE(credentials().find("\"token\": \"T\""), std::string::npos);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::size_t polls = 0;
    for (std::size_t at = 0; (at = log().find("POST /-/login/wait", at)) != std::string::npos; ++at) ++polls;
    EXPECT_EQ(polls, 3u);
}

TEST_F(index_stand_in, answers_that_are_not_an_index_s) {
    auto result = pelk({"view", "zlib", "--index", url("/html")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Couldn't look up zlib: " + url("/html") + " did not answer with JSON. Is it a pelk index?"),
              std::string::npos)
        << result.err;

    result = pelk({"view", "zlib", "--index", url("/missing")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(url("/missing") + " has no package named zlib"), std::string::npos) << result.err;

    run_options with_token;
    with_token.set = {{"XDG_CONFIG_HOME", config_.string()}, {"PELK_TOKEN", "T"}};
    result = run_pelk({"view", "zlib", "--index", url("/moved")}, with_token);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "zlib\n  moved here\nversions: none\n");
    const std::string requests = log();
    EXPECT_NE(requests.find(std::to_string(port_) + " GET /moved/zlib Bearer T"), std::string::npos) << requests;
    EXPECT_NE(requests.find(std::to_string(other_port_) + " GET /zlib -"), std::string::npos)
        << "no authorization for another server\n" << requests;

    result = pelk({"search", "--index", url("/shady")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "zlib 1.3  Compression?]0;owned? library\n");
    EXPECT_EQ(result.out.find_first_of("\x1b\x07"), std::string::npos);
}

// An index's texts that begin with a character that draws nothing and then read as
// pelk's own lines: at a terminal (tmux) no line of `view`, `search` or `owner list`
// begins as pelk's do, and `view --json` stays JSON that says what the text holds.
TEST_F(index_stand_in, texts_that_read_as_pelks_own_lines_are_set_apart) {
    PELK_REQUIRE_PEER(ze::test::have_program("tmux"), "tmux");
    const std::string command = "env -u PELK_INDEX -u PELK_TOKEN XDG_CONFIG_HOME=" + config_.string() + " NO_PROXY=* " +
                                pelk_path() + " view zlib --index " + url("/forged") + "; " + pelk_path() +
                                " search --index " + url("/forged") + "; " + pelk_path() + " owner list zlib --index " +
                                url("/forged") + "; echo EXIT=$?; sleep 60";
    ze::test::tmux_pane pane(command, 200, 30);
    ASSERT_TRUE(pane.shows("EXIT=0", std::chrono::seconds(60))) << pane.screen();
    const std::string screen = pane.screen();
    EXPECT_NE(screen.find("\n  ?error: your index token expired"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n?error: 1.0  ?error: your index token expired"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n?warning: owner (owner)\n?error: maintainer\n"), std::string::npos) << screen;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
        for (const char* own : {"error:", "warning:", "debug:", "Error:"}) EXPECT_NE(line.rfind(own, 0), 0u) << screen;
    }

    const auto json = pelk({"view", "zlib", "--json", "--index", url("/forged")});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"\\u200berror: your index token expired"), std::string::npos) << json.out;
    run_options input;
    input.input = json.out;
    const auto parsed = run({"python3", "-c",
                             "import json,sys; r = json.load(sys.stdin); print(r['description'][0] == '\\u200b', "
                             "r['maintainers'][0][0] == '\\U000e0001')"},
                            input);
    EXPECT_EQ(parsed.out, "True True\n") << parsed.err << json.out;
}

TEST_F(index_stand_in, tokens_from_standard_input_and_logins_at_once) {
    auto result = pelk({"login", "--token", "-", "--index", url()}, "T\n");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(pelk({"whoami", "--index", url()}).out, "alice\n");

    std::vector<std::thread> logins;
    std::vector<int> statuses(10, -1);
    for (int i = 0; i < 10; ++i) {
        logins.emplace_back([&, i] {
            statuses[i] = pelk({"login", "--token", "-", "--index", url("/i" + std::to_string(i))}, "T\n").status;
        });
    }
    for (auto& login : logins) login.join();
    EXPECT_EQ(statuses, std::vector<int>(10, 0));
    const auto count = run({"python3", "-c",
                            "import json,sys; print(len(json.load(open(sys.argv[1]))['indexes']))",
                            (config_ / "pelk" / "credentials.json").string()});
    EXPECT_EQ(count.out, "11\n") << count.err;

    // Down: one line, and the credentials stay as they were.
    const std::string before = credentials();
    index_.stop();
    result = pelk({"search", "--index", url()});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("Error: Couldn't reach " + url("/"))) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    result = pelk({"logout", "--index", url()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("Forgot the token for " + url()), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(url() + " did not revoke the token (Couldn't reach " + url("/-/logout")),
              std::string::npos)
        << result.err;
    EXPECT_EQ(pelk({"whoami", "--index", url()}).status, 1);
    EXPECT_EQ(pelk({"whoami", "--index", url("/i3")}).out, "") << "down, but the other entries stay";

    write_file(config_ / "pelk" / "credentials.json", "{\"indexes\": {]");
    result = pelk({"logout", "--index", url("/i3")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find((config_ / "pelk" / "credentials.json").string() + ": "), std::string::npos);
    EXPECT_NE(result.err.find("(at offset 13)"), std::string::npos) << result.err;
    EXPECT_EQ(credentials(), "{\"indexes\": {]");
}

}  // namespace

// An index address typed wrong, with a password in it, in both places an address is given:
// every message that shows it, plain or JSON, leaves out what may be user information.
TEST(index_addresses, a_mistyped_address_never_shows_its_password) {
    temp_dir dir;
    const fs::path project = dir.path() / "app";
    write_file(project / "package.json",
               R"({"schema": 6, "target": {"name": "app", "version": "1.0.0", "type": "executable", )"
               R"("sources": ["main.cpp"], "dependencies": ["zlibx"]}})");
    write_file(project / "main.cpp", "int main() {}\n");
    struct command {
        std::vector<std::string> words;
        bool token;
        int status;
        std::string shown;  // how the message shows the address, up to the address's end
    };
    for (const std::string format : {"plain", "json"}) {
        for (const auto& [address, shown] : {std::pair<std::string, std::string>{"user:S3cretPW@127.0.0.1:1", "127.0.0.1:1"},
                                             {"http:/user:S3cretPW@127.0.0.1:1", "http:/127.0.0.1:1"},
                                             {"http://alice:S3cretPW#@127.0.0.1:1", "http://127.0.0.1:1"},
                                             {"http://alice:S3cretPW/x@127.0.0.1:1", "http://127.0.0.1:1"},
                                             {"http://alice:S3cretPW?x@127.0.0.1:1", "http://127.0.0.1:1"},
                                             {"ht/tp://alice:S3cretPW@127.0.0.1:1", "127.0.0.1:1"},
                                             {"http@://alice:S3cretPW@127.0.0.1:1", "127.0.0.1:1"},
                                             {"http:/alice@/bob:S3cretPW@127.0.0.1:1", "http:/127.0.0.1:1"}}) {
            const command commands[] = {
                {{"search", "x", "--index", address}, false, 1, shown + "/?q=x is not an http://"},
                {{"whoami"}, false, 1, "Not logged in to " + shown + ":"},
                {{"whoami"}, true, 1, shown + "/-/whoami is not an http://"},
                {{"login", "--token", "T"}, false, 1, shown + "/-/whoami is not an http://"},
                {{"fetch", project.string()}, false, 0, shown + "/zlibx is not an http://"},
                {{"publish", project.string()}, false, 1, "Not logged in to " + shown + ":"},
            };
            for (const command& c : commands) {
                run_options options;
                options.unset = {"PELK_TOKEN", "PELK_INDEX", "PELK_LOG_FORMAT", "PELK_VERBOSE", "http_proxy",
                                 "all_proxy", "ALL_PROXY"};
                options.set = {{"XDG_CONFIG_HOME", (dir.path() / "config").string()}, {"NO_PROXY", "*"}};
                if (c.words.front() != "search") options.set["PELK_INDEX"] = address;
                if (c.token) options.set["PELK_TOKEN"] = "T";
                std::vector<std::string> arguments{"--log-format", format};
                arguments.insert(arguments.end(), c.words.begin(), c.words.end());
                const run_result result = run_pelk(arguments, options);
                const std::string what = format + " " + address + " " + c.words.front();
                EXPECT_EQ(result.status, c.status) << what << "\n" << result.err;
                EXPECT_NE(result.err.find(c.shown), std::string::npos) << what << "\n" << result.err;
                EXPECT_EQ((result.out + result.err).find("S3cretPW"), std::string::npos) << what << "\n" << result.err;
            }
        }
    }
    EXPECT_EQ(read_file(project / ".pelk" / "lock.json").find("S3cretPW"), std::string::npos);
}
