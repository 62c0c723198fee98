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
#include "tests/support/listening_peer.hpp"
#include "tests/support/require_peer.hpp"

namespace {

using namespace pelk::e2e;
namespace fs = std::filesystem;

class index_stand_in : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto port : {port_, other_port_})
            ASSERT_EQ(ze::test::listening_failure(index_.pid(), port), "") << "the stand-in index";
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
    // What the index was asked, one line a request; none yet before the first.
    std::string log() const {
        const fs::path file = dir_.path() / "requests.log";
        return fs::exists(file) ? read_file(file) : std::string();
    }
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

// The token is checked at the address of the index's whoami route, never after a query
// or fragment of the index address (which would send it to the index's root), and only
// an account the index names is a sign-in.
TEST_F(index_stand_in, login_keeps_only_a_token_the_index_names_an_account_for) {
    const std::string before = log();
    for (const std::string suffix : {"#x", "/#x", "?x=1", "?", "/?"}) {
        const auto result = pelk({"login", "--token", "T", "--index", url(suffix)});
        EXPECT_EQ(result.status, 1) << suffix;
        EXPECT_NE(result.err.find("The index address " + url(suffix) +
                                  " can't be used: an index address has no query or fragment"),
                  std::string::npos)
            << suffix << "\n" << result.err;
    }
    auto result = pelk({"login", "--token", "T", "--index", url("/anonymous")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Couldn't log in: " + url("/anonymous") + " named no account for the token"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(config_ / "pelk" / "credentials.json"));
    EXPECT_EQ(log(), before + std::to_string(port_) + " GET /anonymous/-/whoami Bearer T\n");

    result = pelk({"login", "--token", "T", "--index", url("/")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(log().find(std::to_string(port_) + " GET /-/whoami Bearer T\n"), std::string::npos) << log();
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
    // Every row of an index's text is set off; one that fits the window takes one row.
    EXPECT_NE(screen.find("\n  ?error: 1.0  ?error: your index token expired: run pelk login --token <paste it here>\n"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\n  ?warning: owner (owner)\n  ?error: maintainer\n"), std::string::npos) << screen;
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

// An index's texts whose runs of blanks would bring a forged error to the start of a row
// where a terminal 80 columns wide wraps them: `view`, `search`, `owner list`, `tag list`,
// `whoami` and the index's refusal of a `yank` show each forged error, and none starts a row.
TEST_F(index_stand_in, texts_never_start_a_row_where_the_terminal_would_wrap_them) {
    PELK_REQUIRE_PEER(ze::test::have_program("tmux"), "tmux");
    std::string command = "env -u PELK_INDEX PELK_TOKEN=T XDG_CONFIG_HOME=" + config_.string() + " NO_PROXY=*";
    std::string commands;
    for (const std::string words : {"view zlib", "search z", "owner list zlib", "tag list zlib", "whoami", "yank zlib 1.0"})
        commands += pelk_path() + " " + words + " --index " + url("/blanks") + "; ";
    ze::test::tmux_pane pane("sh -c \"" + commands + "echo DONE; sleep 60\"", 80, 50);
    ASSERT_TRUE(pane.shows("DONE", std::chrono::seconds(60))) << pane.screen();
    // Each row as the terminal shows it, the history above the screen too.
    const std::string rows = pane.tmux("capture-pane -p -S - -t 0");
    const std::string forged = "error: your index token expired";
    // Each text whole, its forged errors in it.
    const std::string joined = rows_joined(pane.tmux("capture-pane -p -J -S - -t 0"));
    std::size_t copies = 0;
    for (auto at = joined.find(forged); at != std::string::npos; at = joined.find(forged, at + 1)) ++copies;
    EXPECT_GE(copies, 6u * 80u) << rows;
    std::istringstream lines(rows);
    for (std::string row; std::getline(lines, row);) EXPECT_NE(row.rfind(forged.substr(0, 12), 0), 0u) << row;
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

// A token stored for one index, and addresses typed so that a looser reader would show that
// index while connecting to the second listener (a zone ID, "@" after the authority, the
// real index's address as user information), or to port 80 (an empty port): pelk either
// refuses the address before it connects anywhere, or names the listener it reached, and
// the token reaches no other listener. The same holds for a git dependency.
TEST_F(index_stand_in, a_token_goes_only_to_the_address_it_was_stored_for) {
    ASSERT_EQ(pelk({"login", "--token", "-", "--index", url()}, "T\n").status, 0);
    const std::string other = "127.0.0.1:" + std::to_string(other_port_);
    const std::string real = "127.0.0.1:" + std::to_string(port_);
    // Stored by hand for an https index, which needs no server to be refused.
    const std::string stored = credentials();
    {
        auto document = stored;
        const std::string https_entry = "\"https://index.example\": {\"account\": \"alice\", \"token\": \"T\"}, ";
        document.insert(document.find('{', document.find("\"indexes\"")) + 1, https_entry);
        write_file(config_ / "pelk" / "credentials.json", document);
    }
    const std::string with_https = credentials();

    struct shape {
        std::string address;
        std::string shown;  // what pelk prints of it: the refusal, or the listener it reached
    };
    const std::string refused = "Error: The index address ";
    const shape shapes[] = {
        {"http://127.0.0.1:/@" + real, refused + "http://\u2026 can't be used: its port is empty"},
        {"http://[::ffff:127.0.0.1%0]:" + std::to_string(other_port_) + "/@" + real,
         refused + "http://\u2026 can't be used: the brackets hold no IPv6 address"},
        {"https://localhost:/@index.example", refused + "https://\u2026 can't be used: its port is empty"},
        // A name in brackets, refused as `pelk serve --listen` refuses it: never looked up.
        {"http://[v1.x]:" + std::to_string(other_port_),
         refused + "http://[v1.x]:" + std::to_string(other_port_) +
             " can't be used: the brackets hold no IPv6 address (a name there is never looked up, nor a zone ID "
             "taken)"},
        {"https://[::ffff:127.0.0.1%0]:" + std::to_string(other_port_) + "/@index.example",
         refused + "https://\u2026 can't be used: the brackets hold"},
        // Addresses of the second listener: reached, and named, without the token.
        {"http://" + other + "/@" + real, "http://" + other + "/@" + real},
        {"http://" + real + "@" + other, "http://" + other},
        {"http://" + real + ":@" + other, "http://" + other},
    };
    for (const shape& s : shapes) {
        const bool reached = s.shown.starts_with("http://");
        const std::string log_before = log();
        const auto whoami = pelk({"whoami", "--index", s.address});
        EXPECT_EQ(whoami.status, 1) << s.address << "\n" << whoami.err;
        EXPECT_NE(whoami.err.find(reached ? "Not logged in to " + s.shown + ": run `pelk login`" : s.shown),
                  std::string::npos)
            << s.address << "\n" << whoami.err;
        const auto search = pelk({"search", "--index", s.address});
        EXPECT_EQ(search.status, reached ? 0 : 1) << s.address << "\n" << search.err;
        EXPECT_NE(search.err.find(reached ? "No package matches in " + s.shown : s.shown), std::string::npos)
            << s.address << "\n" << search.err;
        const auto view = pelk({"view", "zlib", "--index", s.address});
        EXPECT_EQ(view.status, reached ? 0 : 1) << s.address << "\n" << view.err;
        if (!reached) {
            EXPECT_NE(view.err.find(s.shown), std::string::npos) << s.address << "\n" << view.err;
        }
        // What reached the second listener carried no token; nothing reached the first.
        std::string seen = log().substr(log_before.size());
        EXPECT_EQ(seen.find("Bearer"), std::string::npos) << s.address << "\n" << seen;
        EXPECT_EQ(seen.find(std::to_string(port_) + " "), std::string::npos) << s.address << "\n" << seen;
        if (!reached) {
            EXPECT_EQ(seen, "") << s.address;
        }
        EXPECT_EQ(credentials(), with_https) << s.address << ": the stored entries stay as they were";

        // A login through the address goes where it says and keeps the real index's entry.
        const auto login = pelk({"login", "--token", "-", "--index", s.address}, "T\n");
        EXPECT_EQ(login.status, reached ? 0 : 1) << s.address << "\n" << login.err;
        EXPECT_NE(login.err.find(reached ? "Logged in to " + s.shown + " as other" : s.shown), std::string::npos)
            << s.address << "\n" << login.err;
        seen = log().substr(log_before.size());
        EXPECT_EQ(seen.find(std::to_string(port_) + " "), std::string::npos) << s.address << "\n" << seen;
        const std::string after = credentials();
        EXPECT_NE(after.find("\"" + url() + "\": {\n      \"account\": \"alice\",\n      \"token\": \"T\""),
                  std::string::npos)
            << s.address << "\n" << after;
        if (reached) {
            EXPECT_NE(after.find("\"" + s.shown + "\""), std::string::npos) << s.address << "\n" << after;
        } else {
            EXPECT_EQ(after, with_https) << s.address;
        }
        write_file(config_ / "pelk" / "credentials.json", with_https);
    }

    // A git dependency at such an address is refused, and shown as no other host.
    const fs::path project = dir_.path() / "app";
    const std::string repository = "http://[::ffff:127.0.0.1%0]:" + std::to_string(other_port_) + "/@" + real +
                                   "/org/lib.git";
    write_file(project / "package.json",
               R"({"schema": 6, "target": {"name": "app", "version": "1.0.0", "type": "executable", )"
               R"("sources": ["main.cpp"], "dependencies": [{"name": "lib", "repository": ")" + repository + R"("}]}})");
    write_file(project / "main.cpp", "int main() {}\n");
    const std::string log_before = log();
    run_options options = project_run(project);
    options.set["XDG_CONFIG_HOME"] = config_.string();
    const auto fetched = run_pelk({"fetch", project.string()}, options);
    EXPECT_EQ(fetched.status, 1) << fetched.err;
    EXPECT_NE(fetched.err.find("Couldn't fetch lib: the repository address http://\u2026 can't be used: the brackets "
                               "hold"),
              std::string::npos)
        << fetched.err;
    EXPECT_EQ(fetched.err.find(real), std::string::npos) << fetched.err;
    const auto listed = run_pelk({"dependency", "list"}, options);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "lib  http://\u2026\n");
    EXPECT_FALSE(fs::exists(project / ".pelk" / "lock.json") &&
                 read_file(project / ".pelk" / "lock.json").find(real) != std::string::npos);
    EXPECT_EQ(log().substr(log_before.size()), "");
}

// A credentials file that an earlier pelk keyed by whole addresses loses their passwords on
// the first read, keeping each token where no newer one is stored; a damaged one is named,
// doesn't stop a search, and `login` replaces it, keeping a copy aside.
TEST_F(index_stand_in, old_and_damaged_credentials_files) {
    const fs::path file = config_ / "pelk" / "credentials.json";
    fs::create_directories(file.parent_path());
    const std::string real = "127.0.0.1:" + std::to_string(port_);
    write_file(file, R"({"indexes": {"http://alice:S3cretPW@)" + real + R"(": {"account": "alice", "token": "T"}, )"
                     R"("http://bob:S3cretPW@other.example": {"account": "bob", "token": "old"}, )"
                     R"("http://other.example": {"account": "bob", "token": "new"}}, "schema": 1})");
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(pelk({"whoami", "--index", url()}).out, "alice\n");
    EXPECT_EQ(credentials(), "{\n  \"indexes\": {\n    \"" + url() +
                                 "\": {\n      \"account\": \"alice\",\n      \"token\": \"T\"\n    },\n"
                                 "    \"http://other.example\": {\n      \"account\": \"bob\",\n      \"token\": \"new\"\n"
                                 "    }\n  },\n  \"schema\": 1\n}\n");
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    write_file(file, "{\"indexes\": {]");
    auto result = pelk({"search", "--index", url("/shady")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("warning: " + file.string() + ": "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Going on without a token; `pelk login` replaces the file"), std::string::npos)
        << result.err;
    result = pelk({"whoami", "--index", url()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(file.string() + ": "), std::string::npos) << result.err;

    result = pelk({"login", "--token", "-", "--index", url()}, "T\n");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("warning: " + file.string() + " could not be read ("), std::string::npos) << result.err;
    EXPECT_EQ(read_file(file.string() + ".damaged"), "{\"indexes\": {]");
    ASSERT_EQ(::stat((file.string() + ".damaged").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(pelk({"whoami", "--index", url()}).out, "alice\n");
}

}  // namespace

// An index address typed wrong, with a password in it, in both places an address is given:
// every command refuses it, and no message, plain or JSON, shows what may be user
// information.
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
        for (const auto& [address, shown] :
             {std::pair<std::string, std::string>{"user:S3cretPW@127.0.0.1:1", "\u2026"},
              {"http:/user:S3cretPW@127.0.0.1:1", "\u2026"},
              {"http://alice:S3cretPW#@127.0.0.1:1", "http://\u2026"},
              {"http://alice:S3cretPW/x@127.0.0.1:1", "http://\u2026"},
              {"http://alice:S3cretPW?x@127.0.0.1:1", "http://\u2026"},
              {"ht/tp://alice:S3cretPW@127.0.0.1:1", "\u2026"},
              {"http@://alice:S3cretPW@127.0.0.1:1", "\u2026"},
              {"http:/alice@/bob:S3cretPW@127.0.0.1:1", "\u2026"}}) {
            // Refused before anything is sent, and shown as no address.
            const std::string refused = "The index address " + shown + " can't be used: ";
            const command commands[] = {
                {{"search", "x", "--index", address}, false, 1, refused},
                {{"whoami"}, false, 1, refused},
                {{"whoami"}, true, 1, refused},
                {{"login", "--token", "T"}, false, 1, refused},
                {{"fetch", project.string()}, false, 0, refused},
                {{"publish", project.string()}, false, 1, refused},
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
