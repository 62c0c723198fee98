// The shell over a small command tree: built-ins that take their words raw, the status
// of every kind of line, children whose status survives an ignored SIGCHLD, and a line
// cancelled before its child was started.
#include "ze/pm/shell/shell.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "console/ansi/style_builder.hpp"
#include "console/repl/process.hpp"
#include "console/repl/session.hpp"
#include "tests/support/no_new_processes.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"

namespace ze::pm {
namespace {

namespace cli = ze::console::cli;
namespace repl = ze::console::repl;
namespace ansi = ze::console::ansi;

// exit <code>: ends with that code; touch <file>: creates the file.
std::unique_ptr<cli::router> tree() {
    auto router = std::make_unique<cli::router>("pelk");
    cli::command exit_with("quit-with");
    exit_with.add_argument(cli::argument<std::string>("code"));
    exit_with.action = [](cli::context& ctx) { return std::stoi(ctx.get<std::string>("code")); };
    router->add(std::move(exit_with));
    cli::command touch("touch");
    touch.add_argument(cli::argument<std::string>("file"));
    touch.action = [](cli::context& ctx) {
        std::ofstream(ctx.get<std::string>("file")) << "touched";
        return 0;
    };
    router->add(std::move(touch));
    return router;
}

class Shell : public testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        router_ = tree();
        make_shell();
    }
    void make_shell() {
        auto* router = router_.get();
        shell_ = std::make_unique<shell>(
            *router_,
            [router](const std::vector<std::string>& words) {
                const cli::io io{&std::cout, &std::cerr, {}, 0};
                return router->root.run(words, "pelk", io);
            },
            false);
    }
    void TearDown() override {
        shell_.reset();
        std::filesystem::current_path(old_);
    }
    std::int32_t line(const std::string& text) {
        try {
            shell_->engine.exec(text).get();
        } catch (const std::exception&) {
        }
        return shell_->last_status;
    }
    test::scratch_directory dir_{"shell"};
    std::filesystem::path old_;
    std::unique_ptr<cli::router> router_;
    std::unique_ptr<shell> shell_;
};

TEST_F(Shell, CdTakesItsWordRaw) {
    struct row {
        const char* line;
        const char* directory;
    };
    const row rows[] = {{"cd 007", "007"},       {"cd 1e3", "1e3"},          {"cd 0x10", "0x10"},
                        {"cd a=b", "a=b"},       {"cd 'my dir'", "my dir"}, {"cd my\\ dir", "my dir"},
                        {"cd \"-x\"", "-x"}};
    for (const auto& r : rows) {
        std::filesystem::create_directory(dir_ / r.directory);
        std::filesystem::current_path(dir_.path());
        EXPECT_EQ(line(r.line), 0) << r.line;
        EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(dir_ / r.directory)) << r.line;
    }
    std::filesystem::current_path(dir_.path());
    EXPECT_EQ(line("cd missing"), 1);
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(dir_.path()));
}

TEST_F(Shell, EveryLineLeavesAStatus) {
    struct row {
        const char* line;
        std::int32_t status;
    };
    const row rows[] = {
        {"quit-with 3", 3},
        {"pwd", 0},
        {"quit-with", 2},               // the framework's usage error, in the child
        {"frob", 2},                    // no such command
        {"serve", 2},                   // not available inside
        {"quit-with 4", 4},
        {"quit-with \"4", 2},           // unterminated quote
        {"quit-with 5 | touch x", 2},   // a bar would silently drop the second command
        {"quit-with '5|6'", 5},         // a quoted bar stays in its word, which stoi reads as 5
        {"clear", 0},
        {"help quit-with", 0},
    };
    for (const auto& r : rows) EXPECT_EQ(line(r.line), r.status) << r.line;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
    line("quit-with 9");
    EXPECT_NE(shell_->prompt().find("[9]>"), std::string::npos) << shell_->prompt();
    line("pwd");
    EXPECT_EQ(shell_->prompt().find('['), std::string::npos) << shell_->prompt();
}

TEST_F(Shell, StatusesSurviveAnIgnoredChildSignal) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGCHLD, &ignore, &previous);
    // Without the shell's reset the wait fails: the status is lost, and said so.
    const auto lost = repl::process::run([] { return 7; });
    EXPECT_NE(lost.wait_error, 0);
    EXPECT_EQ(lost.status, 1);

    ::sigaction(SIGCHLD, &ignore, nullptr);
    shell_.reset();
    make_shell();
    EXPECT_EQ(line("quit-with 7"), 7);
    ::sigaction(SIGCHLD, &previous, nullptr);
}

TEST_F(Shell, ACancelledLineForksNothing) {
    std::unique_lock held(shell_->child_mutex);  // the executor waits before its fork
    auto result = shell_->engine.exec("touch made");
    for (int i = 0; i < 500; ++i) {
        bool current = false;
        shell_->engine.local.guarded([&] { current = shell_->engine.local.current_set != nullptr; });
        if (current) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    shell_->engine.local.feed("\x03");  // Ctrl-C
    // The line waits for its executor rather than completing at once.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    held.unlock();
    result.get();
    EXPECT_EQ(shell_->last_status, 130);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "made"));
    // The next line runs normally.
    EXPECT_EQ(line("touch made"), 0);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "made"));
}

// A command needs a child, and none can be made: the line says so in red and fails with 1.
TEST_F(Shell, AFailedForkIsARedErrorAndOne) {
    test::scoped_environment colour;
    colour.set("NO_COLOR", nullptr);
    colour.set("FORCE_COLOR", "1");
    shell_.reset();
    make_shell();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int status = test::with_no_new_processes([&] {
        ::dup2(ends[1], 1);
        ::dup2(ends[1], 2);
        shell_->engine.drain_inline = true;  // no worker thread can be started either
        return line("touch made");
    });
    ::close(ends[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
    ::close(ends[0]);
    ASSERT_NE(status, -2) << "fork could not be made to fail here";
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find(ansi::detail::apply_color(ansi::color::red, "error: the command could not be started (fork)")),
              std::string::npos)
        << output;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "made"));
}

TEST(ShellHistory, WhereTheFileIs) {
    struct row {
        const char* explicit_path;  // PELK_SHELL_HISTORY
        const char* state;          // XDG_STATE_HOME
        const char* home;
        std::string expected;
    };
    const row rows[] = {
        {"/h/file", "/state", "/home", "/h/file"},
        {"", "/state", "/home", ""},  // set but empty: no file
        {nullptr, "/state", "/home", "/state/pelk/shell_history"},
        {nullptr, "", "/home", "/home/.local/state/pelk/shell_history"},
        {nullptr, nullptr, "", ""},
    };
    for (const auto& r : rows) {
        test::scoped_environment environment;
        environment.set("PELK_SHELL_HISTORY", r.explicit_path);
        environment.set("XDG_STATE_HOME", r.state);
        environment.set("HOME", r.home);
        EXPECT_EQ(shell::history_file().string(), r.expected) << r.expected;
    }
}

// Lines whose words name an address with user information stay out of the history file,
// however the address is typed; other lines with an "@" go in.
TEST(ShellHistory, KeepsNoLineWithUserInformation) {
    const std::pair<std::string, bool> rows[] = {
        {"search x --index http://alice:S3cretPW@host", false},
        {"search x --index=http://alice:S3cretPW@host", false},
        {"whoami --index http://alice:S3cretPW#@host", false},
        {"whoami --index http://alice:S3cretPW/x@host", false},
        {"whoami --index http://alice:S3cretPW?x@host", false},
        {"whoami --index ht/tp://alice:S3cretPW@host", false},
        {"whoami --index http@://alice:S3cretPW@host", false},
        {"whoami --index http:/alice@/bob:S3cretPW@host", false},
        {"dependency add https://TOKEN@host/r.git", false},
        {"dependency add\thttps://alice:pw@host/r.git", false},
        {"login --token abc", false},
        {"login --password abc", false},
        {" status", false},
        // Read with the shell's word rules: quotes, escapes, an option's value after "=".
        {"search x --index \"http://alice:S3cret PW@127.0.0.1:9\"", false},
        {"dependency add \"https://alice:SE CRm@host/r.git\"", false},
        {"dependency add https://alice:SE\"CR n\"@host/r.git", false},
        {"dependency add 'https://alice:SE CR'm@host/r.git", false},
        {"dependency add https://alice:SE\\ CRm@host/r.git", false},
        {"dependency add \"https://TO KEN@host/r.git\"", false},
        {"search x \"--index=http://alice:S3c ret@host\"", false},
        {"search x --index='http://alice:S3c ret@host'", false},
        {"login --to\"ken\" abc", false},
        {"login --to\\ken abc", false},
        // A quote left open: what it would hold once closed.
        {"search x --index \"http://alice:S3c ret@host", false},
        {"search \"a b\" --index http://host", true},
        {"dependency add \"fmt@1.0\"", true},
        {"search x --index http://host:8080", true},
        {"dependency add fmt@1.0", true},
        {"dependency add git@host:o/r.git", true},
        {"dependency add https://host/r@x.git", true},
        {"pwd", true},
        {"", true},
    };
    for (const auto& [line, kept] : rows) EXPECT_EQ(shell::kept_in_history(line), kept) << line;
}

}  // namespace
}  // namespace ze::pm
