/*
 * Checks the help layout from the bottom up: the width lookup, word wrap and single rows run
 * through tables of cases, then text fragments and whole screens are compared with exact strings.
 * Blanks count in the expected texts, trailing ones included, so a changed column sum shows up
 * here. The width test alters COLUMNS and standard output of the running process, and the screen
 * test sets NO_COLOR.
 */
#include "console/cli/render_help.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/redirected_stdout.hpp"

namespace cli = ze::console::cli;
using cli::detail::wrap_text;

namespace {

using ze::test::redirected_stdout;

const int not_a_terminal = redirected_stdout::not_a_terminal;

}  // namespace

// Calls terminal_width once per row under that row's COLUMNS value and standard output. The rows
// that give both show the order: 70 wins over a terminal of 100, while 0 is refused and the
// terminal's 100 is taken.
TEST(TerminalWidth, ColumnsThenWindowSizeThenEighty) {
    struct row {
        const char* columns;
        int terminal;  // window columns of a terminal on standard output, or not_a_terminal
        int expected;
    };
    const row rows[] = {
        {"120", not_a_terminal, 120},
        {" +90x", not_a_terminal, 90},  // leading blanks and a sign, trailing text ignored
        {"0", not_a_terminal, 80},
        {"-5", not_a_terminal, 80},
        {"wide", not_a_terminal, 80},
        {"", not_a_terminal, 80},
        {"99999999999999999999", not_a_terminal, 80},
        {nullptr, not_a_terminal, 80},
        {nullptr, 132, 132},
        {"0", 100, 100},
        {"70", 100, 70},
        {nullptr, 0, 80},  // a terminal that reports no width
    };
    for (const auto& r : rows) {
        if (r.columns) {
            ::setenv("COLUMNS", r.columns, 1);
        } else {
            ::unsetenv("COLUMNS");
        }
        // These carry the results out of the inner block, so the checks run after the redirecting
        // object is destroyed; GoogleTest prints its failure reports to standard output.
        int width = 0;
        bool opened = false;
        {
            redirected_stdout out(r.terminal);
            opened = out.ok();
            width = cli::detail::terminal_width();
        }
        if (!opened) {
            // Some containers have no pseudo-terminals; the other rows still run.
            ASSERT_NE(r.terminal, not_a_terminal) << "could not redirect standard output";
            continue;
        }
        EXPECT_EQ(width, r.expected) << "COLUMNS=" << (r.columns ? r.columns : "(unset)") << " terminal=" << r.terminal;
    }
    ::unsetenv("COLUMNS");
}

// Blank text must give one empty line, not an empty list. The word of 30 characters shows that a
// word over the limit is kept whole.
TEST(WrapText, FillsLinesGreedily) {
    using lines = std::vector<std::string>;
    struct row {
        std::string text;
        int width;
        lines expected;
    };
    const row rows[] = {
        {"", 20, {""}},
        {" \t\n ", 20, {""}},
        {"one two three", 20, {"one two three"}},
        {"one two three", 7, {"one two", "three"}},  // below 10 counts as 10
        {"one two three", 10, {"one two", "three"}},
        {"aaaa bbbbb", 10, {"aaaa bbbbb"}},  // exactly the width fits
        {"aaaa bbbbbb", 10, {"aaaa", "bbbbbb"}},
        {"short abcdefghijklmnopqrstuvwxyz1234 end", 20, {"short", "abcdefghijklmnopqrstuvwxyz1234", "end"}},
        {"line\nbreaks\n\n are   not\tkept", 80, {"line breaks are not kept"}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(wrap_text(r.text, r.width), r.expected) << "[" << r.text << "] at " << r.width;
    }
}

// Widths 29 and 30 sit on either side of the stacking limit: with column 10 they leave 19 columns,
// which stacks, and 20, which does not.
TEST(TwoColumnRow, PlacesTheRightTextAtTheColumn) {
    struct row {
        std::string left;
        std::string right;
        int column, width;
        std::string expected;
    };
    const row rows[] = {
        {"name", "help", 10, 80, "  name    help\n"},
        {"name", "", 10, 80, "  name\n"},
        // A left text too long for the column moves the right text to the next line.
        {"a-long-name", "help text", 10, 80, "  a-long-name\n          help text\n"},
        {"n", "aaa bbb ccc ddd eee fff ggg hhh", 6, 30, "  n   aaa bbb ccc ddd eee fff\n      ggg hhh\n"},
        // Under 20 columns beside the left text, the right text goes under it, wrapped to
        // the width (never narrower than 10).
        {"n", "aaa bbb ccc ddd eee fff ggg hhh", 6, 10, "  n\n      aaa bbb\n      ccc ddd\n      eee fff\n      ggg hhh\n"},
        {"name", "aaa bbb ccc ddd eee fff ggg hhh", 10, 29, "  name\n      aaa bbb ccc ddd eee fff\n      ggg hhh\n"},
        {"name", "aaa bbb ccc ddd eee fff ggg hhh", 10, 30, "  name    aaa bbb ccc ddd eee\n          fff ggg hhh\n"},
        // A word too long for the row left of the indent is indented less where it fits.
        {"n", "a PELK_NO_HOOKS=1)", 6, 20, "  n\n      a\n    PELK_NO_HOOKS=1)\n"},
    };
    for (const auto& r : rows) {
        // Text already in the string must survive, since the function appends.
        std::string out = "> ";
        cli::detail::append_two_column_row(out, r.left, r.right, r.column, r.width, static_cast<int>(r.left.size()));
        EXPECT_EQ(out, "> " + r.expected);
    }
    // The left length, not the text's byte count, places the column.
    std::string styled;
    cli::detail::append_two_column_row(styled, "\x1b[36mab\x1b[0m", "x", 8, 80, 2);
    // Two leading blanks, two letters and four blanks of padding make 8. Counted with its escape
    // bytes, left would be 11 long and x would move to the next line.
    EXPECT_EQ(styled, "  \x1b[36mab\x1b[0m    x\n");
}

// A default makes an argument optional, as maybe shows, and so does required set to false, as
// paths shows; first has neither and stays required.
TEST(HelpFragments, UsageFlagsAndSuffixes) {
    cli::command cmd("c");
    cli::argument<std::string> first("first");
    cli::argument<std::string> maybe("maybe");
    maybe.default_value = "x";
    cli::argument<std::string> paths("paths");
    paths.variadic = true;
    paths.required = false;
    cmd.add_argument(first).add_argument(maybe).add_argument(paths);
    EXPECT_EQ(cli::detail::usage_arguments_fragment(cmd), " first [maybe] [paths]...");
    cli::command required_many("r");
    cli::argument<std::string> files("files");
    files.variadic = true;
    required_many.add_argument(files);
    EXPECT_EQ(cli::detail::usage_arguments_fragment(required_many), " files...");
    EXPECT_EQ(cli::detail::usage_arguments_fragment(cli::command("none")), "");

    cli::option<int> jobs("jobs", "j");
    EXPECT_EQ(cli::detail::option_flag_display(jobs), "-j, --jobs INTEGER");
    // No option was added to cmd, so this one comes from the command itself.
    EXPECT_EQ(cli::detail::option_flag_display(*cmd.options[0]), "-h, --help");
    cli::option<std::string> tags("tag", "");
    tags.multiple = true;
    EXPECT_EQ(cli::detail::option_flag_display(tags), "--tag TEXT...");

    cli::option<std::string> everything("kind", "k");
    everything.choices = {"a", "b"};
    everything.default_value = "a";
    everything.env = "KIND";
    everything.required = true;
    // A default and the required mark can stand side by side: the suffix reports each setting
    // without weighing one against the other.
    EXPECT_EQ(cli::detail::option_help_suffix(everything), " [choices: a, b] [default: a] [env: KIND] [required]");
    cli::option<std::string> empty_default("e", "");
    empty_default.default_value = "";
    EXPECT_EQ(cli::detail::option_help_suffix(empty_default), "");
    EXPECT_EQ(cli::detail::argument_help_suffix(first), " [required]");
    EXPECT_EQ(cli::detail::argument_help_suffix(maybe), " [default: x]");
}

// Compares whole screens; with NO_COLOR set, the expected strings hold no escape sequences.
TEST(RenderHelp, EdgesOfTheLayout) {
    ::setenv("NO_COLOR", "1", 1);
    cli::command cmd("c");
    cli::option<std::string> bare("bare", "");
    cmd.add_option(bare);
    cli::option<std::string> must("must", "m");
    must.required = true;  // no help text: the suffix stands alone, without its blank
    cmd.add_option(must);
    // The longest name, "-m, --must TEXT", has 15 characters, so texts start at column 19. The
    // bare option has no text, and its row ends in 6 blanks of padding.
    EXPECT_EQ(cli::render_help(cmd, "p c", 80),
              "Usage: p c [OPTIONS]\n"
              "\n"
              "Options:\n"
              "  -h, --help       Show this message and exit.\n"
              "  --bare TEXT      \n"
              "  -m, --must TEXT  [required]\n");

    cli::group empty("g");
    EXPECT_EQ(cli::render_help(empty, "p g", 80),
              "Usage: p g [OPTIONS] COMMAND [ARGS]...\n"
              "\n"
              "Options:\n"
              "  -h, --help  Show this message and exit.\n");

    cli::group mixed("m");
    mixed.add_command(cli::command("zz"));
    cli::group sub("a-group");
    sub.description = "Sub.";
    sub.aliases = {"ag"};
    mixed.groups.push_back(std::make_unique<cli::group>(std::move(sub)));
    // Commands come before subgroups and nothing is sorted, so zz stands first. The alias ag does
    // not appear, and zz, having no description, gets no trailing blanks.
    EXPECT_EQ(cli::render_help(mixed, "p", 80),
              "Usage: p [OPTIONS] COMMAND [ARGS]...\n"
              "\n"
              "Commands:\n"
              "  zz\n"
              "  a-group    Sub.\n"
              "\n"
              "Options:\n"
              "  -h, --help  Show this message and exit.\n");
}
