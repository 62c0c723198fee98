#include "console/ansi/style_builder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace ansi = ze::console::ansi;

namespace {

// Sets or unsets one environment variable for the life of the guard.
class env_guard {
public:
    env_guard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~env_guard() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    env_guard(const env_guard&) = delete;
    env_guard& operator=(const env_guard&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Points standard output at a regular file or at a pseudo-terminal for the guard's life.
class stdout_guard {
public:
    explicit stdout_guard(bool terminal) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        if (terminal) {
            master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
            if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
                target_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
            }
        } else {
            char path[] = "/tmp/ansi-test-XXXXXX";
            target_ = ::mkstemp(path);
            if (target_ >= 0) ::unlink(path);
        }
        if (target_ >= 0) ::dup2(target_, STDOUT_FILENO);
    }
    ~stdout_guard() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        if (target_ >= 0) ::close(target_);
        if (master_ >= 0) ::close(master_);
    }
    bool ok() const { return target_ >= 0; }
    stdout_guard(const stdout_guard&) = delete;
    stdout_guard& operator=(const stdout_guard&) = delete;

private:
    int saved_ = -1;
    int master_ = -1;
    int target_ = -1;
};

const char* const unset = nullptr;

}  // namespace

TEST(StylingDecision, FollowsNoColorThenForceColorThenTerminal) {
    struct row {
        const char* no_color;
        const char* force_color;
        bool terminal;
        bool expected;
    };
    const row rows[] = {
        {unset, unset, false, false},
        {unset, unset, true, true},
        {"", unset, true, true},      // an empty NO_COLOR does not count
        {"", unset, false, false},
        {"1", unset, true, false},
        {"1", "1", true, false},      // NO_COLOR wins over FORCE_COLOR
        {unset, "0", false, false},   // "0" leaves the decision to the terminal test
        {unset, "0", true, true},
        {unset, "", false, false},
        {unset, "1", false, true},
        {unset, "00", false, true},
        {unset, "false", false, true},
    };
    for (const auto& r : rows) {
        env_guard no_color("NO_COLOR", r.no_color);
        env_guard force_color("FORCE_COLOR", r.force_color);
        bool enabled = false;
        bool opened = false;
        std::string styled, prefix;
        {
            // Standard output is back in place before anything is reported.
            stdout_guard out(r.terminal);
            opened = out.ok();
            enabled = ansi::detail::styling_enabled();
            styled = ansi::detail::apply_color(ansi::color::red, "x");
            prefix = ansi::style_builder{{}, {}, ansi::text_style::bold}.escape_prefix();
        }
        if (!opened) {
            // Some containers have no pseudo-terminals; the other rows still run.
            ASSERT_TRUE(r.terminal) << "could not redirect standard output";
            continue;
        }
        SCOPED_TRACE(std::string("NO_COLOR=") + (r.no_color ? r.no_color : "(unset)") +
                     " FORCE_COLOR=" + (r.force_color ? r.force_color : "(unset)") +
                     (r.terminal ? " terminal" : " file"));
        EXPECT_EQ(enabled, r.expected);
        EXPECT_EQ(styled, r.expected ? "\x1b[31mx\x1b[0m" : "x");
        EXPECT_EQ(prefix, r.expected ? "\x1b[1m" : "");
    }
}

TEST(StylingDecision, OverrideWinsOverEnvironment) {
    env_guard no_color("NO_COLOR", "1");
    ansi::detail::enabled_override = true;
    EXPECT_EQ(ansi::detail::apply_style(ansi::text_style::bold, "b"), "\x1b[1mb\x1b[0m");
    ansi::detail::enabled_override = false;
    env_guard force_color("FORCE_COLOR", "1");
    EXPECT_EQ(ansi::detail::apply_style(ansi::text_style::bold, "b"), "b");
    ansi::detail::enabled_override.reset();
}

TEST(EscapePrefix, BuildsParametersInFixedOrder) {
    env_guard no_color("NO_COLOR", unset);
    env_guard force_color("FORCE_COLOR", "1");
    using ansi::color;
    using ansi::text_style;
    struct row {
        ansi::style_builder style;
        const char* expected;
    };
    const row rows[] = {
        {{}, ""},
        {{color::red, ansi::color256{236}, text_style::bold}, "\x1b[1;31;48;5;236m"},
        // Attributes come in numeric order: hidden (8) before strikethrough (9).
        {{{}, {}, text_style::strikethrough | text_style::hidden | text_style::bold | text_style::dim |
                      text_style::italic | text_style::underline | text_style::inverse},
         "\x1b[1;2;3;4;7;8;9m"},
        {{color::black, color::bright_white, text_style::none}, "\x1b[30;107m"},
        {{color::bright_black, color::cyan, text_style::none}, "\x1b[90;46m"},
        {{static_cast<color>(16), static_cast<color>(200), text_style::none}, "\x1b[39;49m"},
        {{ansi::rgb{0, 128, 255}, ansi::rgb{7, 8, 9}, text_style::none}, "\x1b[38;2;0;128;255;48;2;7;8;9m"},
        {{ansi::color256{0}, {}, text_style::underline}, "\x1b[4;38;5;0m"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.style.escape_prefix(), r.expected);
    }
}

TEST(EscapePrefix, EveryBasicColourHasItsTableValue) {
    const int table[16] = {30, 31, 32, 33, 34, 35, 36, 37, 90, 91, 92, 93, 94, 95, 96, 97};
    for (int i = 0; i < 16; ++i) {
        auto c = static_cast<ansi::color>(i);
        EXPECT_EQ(ansi::detail::sgr_params_for(c, false), std::to_string(table[i]));
        EXPECT_EQ(ansi::detail::sgr_params_for(c, true), std::to_string(table[i] + 10));
    }
    EXPECT_EQ(ansi::detail::sgr_params_for(std::monostate{}, true), "");
}

TEST(ApplyStyle, WrapsOrLeavesTextAlone) {
    env_guard no_color("NO_COLOR", unset);
    env_guard force_color("FORCE_COLOR", "1");
    EXPECT_EQ(ansi::detail::apply_style(ansi::text_style::none, "plain"), "plain");
    EXPECT_EQ(ansi::detail::apply_style(ansi::text_style::bold, ""), "\x1b[1m\x1b[0m");
    EXPECT_EQ(ansi::detail::apply_color(ansi::color::cyan, "name"), "\x1b[36mname\x1b[0m");
    EXPECT_EQ(ansi::detail::apply_color(static_cast<ansi::color>(99), "d"), "\x1b[39md\x1b[0m");
}
