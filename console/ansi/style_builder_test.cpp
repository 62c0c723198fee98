/*
 * Checks when styling is switched on and what exact bytes come out. The decision tests set
 * NO_COLOR, FORCE_COLOR and TERM through scoped guards and redirect the standard streams to a
 * pseudo-terminal or to something that is not one. The sequence tests set FORCE_COLOR to 1
 * instead, so their results do not depend on where the test output goes. The override is
 * process-wide state, and the test that assigns it clears it again at its end.
 */
#include "console/ansi/style_builder.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "tests/support/redirected_stdout.hpp"
#include "tests/support/scoped_environment.hpp"

namespace ansi = ze::console::ansi;

namespace {

using ze::test::redirected_stdout;
using ze::test::scoped_environment;

// Stands for a variable that is absent, which the tables keep apart from one set to an empty
// string.
const char* const unset = nullptr;

}  // namespace

// Runs the decision through its order of precedence and checks that the two functions which build
// on it, apply_color and escape_prefix, agree with it in every row.
TEST(StylingDecision, FollowsNoColorThenForceColorThenTerminal) {
    struct row {
        const char* no_color;
        const char* force_color;
        bool terminal;
        bool expected;
        // Rows that give only four values run with an ordinary terminal name, so TERM does not
        // affect their result.
        const char* term = "xterm";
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
        // A terminal that takes no escape sequences, or one that TERM does not name.
        {unset, unset, true, false, "dumb"},
        {unset, unset, true, false, unset},
        {unset, unset, true, false, ""},
        {unset, "0", true, false, "dumb"},
        {unset, "1", true, true, "dumb"},  // asked for all the same
    };
    for (const auto& r : rows) {
        // The guards live inside the loop body, so the settings of one row end before those of the
        // next begin.
        scoped_environment no_color("NO_COLOR", r.no_color);
        scoped_environment force_color("FORCE_COLOR", r.force_color);
        scoped_environment term("TERM", r.term);
        bool enabled = false;
        bool opened = false;
        std::string styled, prefix;
        {
            // Standard output is back in place before anything is reported.
            redirected_stdout out(r.terminal ? 80 : redirected_stdout::not_a_terminal);
            opened = out.ok();
            // All three calls use the default descriptor, standard output, which is the stream
            // redirected above.
            enabled = ansi::detail::styling_enabled();
            styled = ansi::detail::apply_color(ansi::color::red, "x");
            prefix = ansi::style_builder{{}, {}, ansi::text_style::bold}.escape_prefix();
        }
        // Only a terminal row may fail to open. For any other row a failed redirection is an error
        // and ends the test.
        if (!opened) {
            // Some containers have no pseudo-terminals; the other rows still run.
            ASSERT_TRUE(r.terminal) << "could not redirect standard output";
            continue;
        }
        SCOPED_TRACE(std::string("NO_COLOR=") + (r.no_color ? r.no_color : "(unset)") +
                     " FORCE_COLOR=" + (r.force_color ? r.force_color : "(unset)") +
                     " TERM=" + (r.term ? r.term : "(unset)") + (r.terminal ? " terminal" : " file"));
        EXPECT_EQ(enabled, r.expected);
        // With styling on, red text is opened by parameter 31 and closed by the reset; with it
        // off, the single letter comes back unchanged.
        EXPECT_EQ(styled, r.expected ? "\x1b[31mx\x1b[0m" : "x");
        EXPECT_EQ(prefix, r.expected ? "\x1b[1m" : "");
    }
}

// Standard output on a terminal says nothing of standard error, and the other way round.
TEST(StylingDecision, EachStreamIsStyledOnlyWhenItIsATerminal) {
    // With both variables unset and an ordinary TERM, the decision rests on whether each
    // descriptor is a terminal.
    scoped_environment no_color("NO_COLOR", unset);
    scoped_environment force_color("FORCE_COLOR", unset);
    scoped_environment term("TERM", "xterm");
    for (const bool output_terminal : {true, false}) {
        bool opened = false;
        bool output = false, error = false;
        std::string to_error, to_output, to_other;
        int output_descriptor = 0, error_descriptor = 0, log_descriptor = 0, other_descriptor = 0;
        {
            // Exactly one of the two streams is a terminal in each pass, and the second pass swaps
            // them. Code that looked at standard output for both would fail in either pass.
            redirected_stdout out(output_terminal ? 80 : redirected_stdout::not_a_terminal);
            redirected_stdout err(output_terminal ? redirected_stdout::not_a_terminal : 80, STDERR_FILENO);
            opened = out.ok() && err.ok();
            output = ansi::detail::styling_enabled(ansi::standard_output);
            error = ansi::detail::styling_enabled(ansi::standard_error);
            to_output = ansi::detail::apply_color(ansi::color::red, "x");
            to_error = ansi::detail::apply_color(ansi::color::red, "x", ansi::standard_error);
            // The buffer of this stream belongs to none of the standard streams, so its descriptor
            // is -1 and its text stays plain even while standard output is a terminal.
            std::ostringstream other;
            output_descriptor = ansi::detail::descriptor_of(std::cout);
            error_descriptor = ansi::detail::descriptor_of(std::cerr);
            log_descriptor = ansi::detail::descriptor_of(std::clog);
            other_descriptor = ansi::detail::descriptor_of(other);
            to_other = ansi::detail::apply_color(ansi::color::red, "x", other_descriptor);
        }
        // Every pass needs a pseudo-terminal for one of its streams, so without one the whole test
        // is skipped, not just the pass.
        if (!opened) GTEST_SKIP() << "no pseudo-terminal";
        SCOPED_TRACE(output_terminal ? "output on a terminal" : "error on a terminal");
        EXPECT_EQ(output, output_terminal);
        EXPECT_EQ(error, !output_terminal);
        EXPECT_EQ(to_output, output_terminal ? "\x1b[31mx\x1b[0m" : "x");
        EXPECT_EQ(to_error, output_terminal ? "x" : "\x1b[31mx\x1b[0m");
        EXPECT_EQ(output_descriptor, ansi::standard_output);
        EXPECT_EQ(error_descriptor, ansi::standard_error);
        EXPECT_EQ(log_descriptor, ansi::standard_error);
        EXPECT_EQ(other_descriptor, -1);  // a stream in memory is no terminal
        EXPECT_EQ(to_other, "x");
    }
}

// Shows that true in the override turns styling on although NO_COLOR is set, and that false keeps
// it off with FORCE_COLOR set.
TEST(StylingDecision, OverrideWinsOverEnvironment) {
    scoped_environment no_color("NO_COLOR", "1");
    ansi::detail::enabled_override = true;
    EXPECT_EQ(ansi::detail::apply_style(ansi::text_style::bold, "b"), "\x1b[1mb\x1b[0m");
    ansi::detail::enabled_override = false;
    scoped_environment force_color("FORCE_COLOR", "1");
    EXPECT_EQ(ansi::detail::apply_style(ansi::text_style::bold, "b"), "b");
    // Left set, the override would make later tests in this process ignore their environment. The
    // checks above are EXPECT, not ASSERT, so a failed one still reaches this line.
    ansi::detail::enabled_override.reset();
}

TEST(EscapePrefix, BuildsParametersInFixedOrder) {
    scoped_environment no_color("NO_COLOR", unset);
    // Forces styling on, so the sequences are built even when the test output goes to a file.
    scoped_environment force_color("FORCE_COLOR", "1");
    using ansi::color;
    using ansi::text_style;
    struct row {
        ansi::style_builder style;
        const char* expected;
    };
    // The order is attributes, foreground, background. In the second row bold gives 1, red gives
    // 31 and palette entry 236 as background gives 48;5;236. The first row sets nothing and yields
    // an empty string although styling is on. Colour values 16 and 200 lie outside the table and
    // fall back to 39 and 49.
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

// sgr_params_for does not ask whether styling is on, so no environment has to be set up here.
TEST(EscapePrefix, EveryBasicColourHasItsTableValue) {
    const int table[16] = {30, 31, 32, 33, 34, 35, 36, 37, 90, 91, 92, 93, 94, 95, 96, 97};
    for (int i = 0; i < 16; ++i) {
        auto c = static_cast<ansi::color>(i);
        // The values jump from 37 to 90 between indexes 7 and 8; index 9, for instance, gives 91
        // as foreground and 101 as background.
        EXPECT_EQ(ansi::detail::sgr_params_for(c, false), std::to_string(table[i]));
        EXPECT_EQ(ansi::detail::sgr_params_for(c, true), std::to_string(table[i] + 10));
    }
    EXPECT_EQ(ansi::detail::sgr_params_for(std::monostate{}, true), "");
}

TEST(ApplyStyle, WrapsOrLeavesTextAlone) {
    scoped_environment no_color("NO_COLOR", unset);
    scoped_environment force_color("FORCE_COLOR", "1");
    // No attributes means no opening sequence, and then no reset is added either.
    EXPECT_EQ(ansi::detail::apply_style(ansi::text_style::none, "plain"), "plain");
    // Empty text is still wrapped, because only the style decides whether sequences are written.
    EXPECT_EQ(ansi::detail::apply_style(ansi::text_style::bold, ""), "\x1b[1m\x1b[0m");
    EXPECT_EQ(ansi::detail::apply_color(ansi::color::cyan, "name"), "\x1b[36mname\x1b[0m");
    // A colour value above 15 selects the default colour, 39, which is still a sequence and so
    // still needs the reset.
    EXPECT_EQ(ansi::detail::apply_color(static_cast<ansi::color>(99), "d"), "\x1b[39md\x1b[0m");
}
