#include "ze/pm/journal/terminal_rows.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "console/ansi/style_builder.hpp"
#include "core/log/journal_entry.hpp"
#include "ze/pm/journal/console_journal_serializer.hpp"

namespace {

using ze::pm::rows_laid_out;

TEST(terminal_rows, a_character_past_the_margin_starts_a_row_two_blanks_in) {
    struct row {
        std::string text;
        std::uint64_t columns;
        std::string laid_out;
    };
    const std::string red = "\x1b[31m", plain = "\x1b[39m";
    const row rows[] = {
        {"abcdefghijkl", 10, "abcdefghij\n  kl"},
        // A row the text fills exactly goes on with the line feed as it is.
        {"abcdefghij", 10, "abcdefghij"},
        {"abcdefghij\nklmnopqrst", 10, "abcdefghij\nklmnopqrst"},
        {"abcdefghijklmnopqrstuvwxyz", 10, "abcdefghij\n  klmnopqr\n  stuvwxyz"},
        // Blanks never bring the text after them to the start of a row; the one that
        // doesn't fit only ends the row.
        {std::string(12, ' ') + "error: x", 10, std::string(10, ' ') + "\n   error: \n  x"},
        {"pelk build - Build a project", 20, "pelk build - Build a\n  project"},
        {std::string(10, ' ') + "error: x", 10, std::string(10, ' ') + "\n  error: x"},
        // A wide character that doesn't fit in what is left of the row goes to the next,
        // as the terminal would put it.
        {"abcd\xe6\x97\xa5", 5, "abcd\n  \xe6\x97\xa5"},
        {"abc\xe6\x97\xa5", 5, "abc\xe6\x97\xa5"},
        // Escape sequences take no room, nor do combining accents; characters are counted
        // as the terminal that draws them widest does: what a joiner joins as drawn apart,
        // every character that is no ASCII 2 columns, one that takes none here 1.
        {red + "abcdefghij" + plain, 10, red + "abcdefghij" + plain},
        {"abcdefghie\xcc\x81", 10, "abcdefghie\xcc\x81"},
        {"a\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", 5, "a\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9"},
        {"abc\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", 6, "abc\xf0\x9f\x91\xa8\xe2\x80\x8d\n  \xf0\x9f\x91\xa9"},
        {"abcdefgh\xd0\xb5", 9, "abcdefgh\n  \xd0\xb5"},
        {"abcdefgh\xcd\xb8x", 9, "abcdefgh\n  \xcd\xb8x"},
        {"abcdefgh\xf0\x9f\xab\xa8", 9, "abcdefgh\n  \xf0\x9f\xab\xa8"},
        {"abcdefgh\xe2\x80\x8b", 9, "abcdefgh\xe2\x80\x8b"},
        // A carriage return goes back to the start of the row; a tab to the next stop.
        {"abcdefgh\rabcdefghij", 10, "abcdefgh\rabcdefghij"},
        {"a\tbcd", 10, "a\t\n  bcd"},
        {"abc\tdefghijklm", 10, "abc\tde\n  fghijklm"},
        // A cursor moved along its row moves the column too.
        {"\x1b[7Gabcde", 10, "\x1b[7G\n  abcde"},
        {"abcdefgh\x1b[5Dabcdefgh", 10, "abcdefgh\x1b[5Dabcdefg\n  h"},
        // pelk's own words go to the next row whole where they fit one; a longer one is cut
        // at the margin; a colour inside one keeps it one.
        {"Show this message", 16, "Show this \n  message"},
        {"see /a/b/c/d/e", 12, "see \n  /a/b/c/d/e"},
        {"see /a/b/c/d/e/f/g/h", 12, "see /a/b/c/d\n  /e/f/g/h"},
        {"ab " + red + "cd" + plain + "efgh", 6, "ab " + red + "cd" + plain + "e\n  fgh"},
        // A byte that starts no character is drawn as one replacement character.
        {"abcdefghi\x80\x80", 10, "abcdefghi\x80\n  \x80"},
        // Nothing is known of a terminal without a width.
        {std::string(200, 'x'), 0, std::string(200, 'x')},
    };
    for (const auto& r : rows) EXPECT_EQ(rows_laid_out(r.text, r.columns), r.laid_out) << r.text;
}

// Text from outside never starts a row, whatever it holds: every row of it is set off
// alike, two blanks in. Names and descriptions break between words, a tool's lines at the
// width, so that a caret stays under the column it marks.
TEST(terminal_rows, outside_text_never_starts_a_row) {
    const std::string in = "\x0e", lines = "\x10", out = "\x0f";
    struct row {
        std::string text;
        std::uint64_t columns;
        std::string laid_out;
    };
    const row rows[] = {
        {in + "error: x" + out, 80, "  error: x"},
        // Characters a terminal may draw as nothing, or not as pelk counts them.
        {in + "\xcd\xb8" "error: y" + out, 80, "  \xcd\xb8" "error: y"},
        {in + "\xf0\x9f\xab\xa8" "error: y" + out, 80, "  \xf0\x9f\xab\xa8" "error: y"},
        {in + "a\nerror: b\n\n" + out, 80, "  a\n  error: b\n\n"},
        {"warning: " + in + "a\nerror: b" + out, 80, "warning: a\n  error: b"},
        // A line that fits the window takes one row, at any width.
        {in + std::string(50, 'x') + out, 80, "  " + std::string(50, 'x')},
        {in + std::string(198, 'x') + out, 200, "  " + std::string(198, 'x')},
        {lines + std::string(198, 'x') + out, 200, "  " + std::string(198, 'x')},
        {"name " + in + std::string(40, 'y') + out + " (yanked)", 80, "name " + std::string(40, 'y') + " (yanked)"},
        // A word longer than a row is cut at the width.
        {in + std::string(50, 'x') + out, 30, "  " + std::string(28, 'x') + "\n  " + std::string(22, 'x')},
        {"name " + in + std::string(40, 'y') + out + " (yanked)", 30,
         "name " + std::string(25, 'y') + "\n  " + std::string(15, 'y') + " (yanked)"},
        // Family emoji, each of its people counted.
        {in + "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7" + std::string(34, 'z') + out, 20,
         "  \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7" + std::string(12, 'z') + "\n  " +
             std::string(18, 'z') + "\n  " + std::string(4, 'z')},
        // A path filled into pelk's own line moves to the next row whole where it fits one.
        {"Compiling " + in + "src/network/http/request_parser.cpp" + out, 40,
         "Compiling \n  src/network/http/request_parser.cpp"},
        // A description moves a word that fits a row to the next whole; a tool's line
        // breaks where the terminal would have.
        {in + "aaa bbbbbbbb cc" + out, 12, "  aaa \n  bbbbbbbb \n  cc"},
        {lines + "aaa bbbbbbbb cc" + out, 12, "  aaa bbbbbb\n  bb cc"},
        // A quoted source line and its caret keep their columns, both set off alike.
        {lines + "    4 | int x = y;\n      |         ^\n" + out, 20,
         "      4 | int x = y;\n        |         ^\n"},
        // A blank from outside is kept where it falls, set off too.
        {lines + std::string(12, 'a') + "   error: x" + out, 12, "  " + std::string(10, 'a') + "\n  aa   error\n  : x"},
    };
    for (const auto& r : rows) EXPECT_EQ(rows_laid_out(r.text, r.columns), r.laid_out) << r.text;

    // A mark's own byte in the text can't end its marking: the rest is still set off.
    const std::string forged = ze::pm::marked_outside("a" + out + std::string(30, ' ') + "error: z");
    EXPECT_EQ(rows_laid_out(forged, 20).find("\nerror"), std::string::npos) << rows_laid_out(forged, 20);
    EXPECT_EQ(forged.find(out), forged.size() - 1);

    // Text written as it is (read back whole) loses the marks and nothing else.
    ze::pm::row_layout layout;
    std::uint64_t column = 0;
    std::string written;
    layout.put(in + std::string(50, 'x') + out + lines + "y" + out, 80, false, column, written);
    layout.flush(80, false, column, written);
    EXPECT_EQ(written, std::string(50, 'x') + "y");
}

// Text cut anywhere, inside a character or an escape sequence, is laid out as it is
// whole.
TEST(terminal_rows, a_text_in_pieces_is_laid_out_as_it_is_whole) {
    const std::vector<std::string> texts = {
        "abc\xe6\x97\xa5" "def\xe6\x97\xa5gh\xcc\x81ijklmn\x1b[31mopq\x1b[39mrstu",
        "\x1b]0;title\x07" "0123456789abc\x1b]2;t\x1b\\xyz\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9zzzzz",
        "a\xe6\x97" "bcdefghijklm\x80nop\tqrstuvw\r\nxyz",
        "ab cdefg hi\x0e jk lmnop\nqrstuvwxyz\x0f uv wxyz",
        "ab\x10 cdefg hijklm\n    ^~~\x0f uv wxyz\x0e \x1b[31m\x10xy\x0fz",
    };
    for (const std::string& text : texts) {
        const std::string whole = rows_laid_out(text, 7);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            ze::pm::row_layout layout;
            std::uint64_t column = 0;
            std::string out;
            layout.put(text.substr(0, cut), 7, true, column, out);
            layout.put(text.substr(cut), 7, true, column, out);
            layout.flush(7, true, column, out);
            EXPECT_EQ(out, whole) << "cut at " << cut << " of " << text;
        }
        ze::pm::row_layout layout;
        std::uint64_t column = 0;
        std::string out;
        for (const char byte : text) layout.put(std::string_view(&byte, 1), 7, true, column, out);
        layout.flush(7, true, column, out);
        EXPECT_EQ(out, whole) << "byte by byte: " << text;
    }
}

// A pseudo-terminal, its window `columns` wide, and what its other end reads.
class pseudo_terminal {
public:
    explicit pseudo_terminal(unsigned short columns) {
        controller_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (controller_ < 0 || ::grantpt(controller_) != 0 || ::unlockpt(controller_) != 0) return;
        terminal_ = ::open(::ptsname(controller_), O_RDWR | O_NOCTTY);
        termios modes{};
        ::tcgetattr(terminal_, &modes);
        ::cfmakeraw(&modes);  // bytes as they are written, line feeds too
        ::tcsetattr(terminal_, TCSANOW, &modes);
        resize(columns);
    }
    ~pseudo_terminal() {
        if (terminal_ >= 0) ::close(terminal_);
        if (controller_ >= 0) ::close(controller_);
    }
    pseudo_terminal(const pseudo_terminal&) = delete;
    pseudo_terminal& operator=(const pseudo_terminal&) = delete;

    bool open() const { return terminal_ >= 0; }
    int descriptor() const { return terminal_; }
    void resize(unsigned short columns) const {
        winsize size{};
        size.ws_col = columns;
        size.ws_row = 24;
        ::ioctl(controller_, TIOCSWINSZ, &size);
    }
    // What has been written to the terminal so far.
    std::string written() const {
        std::string all;
        char buffer[4096];
        pollfd ready{controller_, POLLIN, 0};
        while (::poll(&ready, 1, 200) > 0) {
            const ssize_t got = ::read(controller_, buffer, sizeof buffer);
            if (got <= 0) break;
            all.append(buffer, static_cast<std::size_t>(got));
        }
        return all;
    }

private:
    int controller_ = -1;
    int terminal_ = -1;
};

// The width is the window's at each write.
TEST(terminal_rows, lays_out_at_the_width_the_window_has_when_it_writes) {
    pseudo_terminal terminal(10);
    ASSERT_TRUE(terminal.open());
    std::stringbuf written;
    ze::pm::terminal_rows rows(&written, terminal.descriptor());
    std::ostream out(&rows);
    out << "\n";  // from the start of a row, whatever was written before
    written.str("");
    out << "abcdefgh" << "ijkl\n";
    terminal.resize(5);
    out << "abcdefgh\n";
    out.flush();
    EXPECT_EQ(written.str(), "abcdefghij\n  kl\nabcde\n  fgh\n");
}

// At a terminal the journal sets off every row of what it relays: the values filled into
// a message and the lines after its first (a tool's output), however they look; the same
// entries elsewhere are written as before.
TEST(terminal_rows, the_journal_sets_off_what_it_relays_at_a_terminal) {
    pseudo_terminal terminal(80);
    ASSERT_TRUE(terminal.open());
    using ze::core::log::journal_level;
    const auto entry = [](journal_level level, std::string message, std::vector<ze::core::text::text_span> values) {
        ze::core::log::journal_entry e;
        e.level = level;
        e.message = std::move(message);
        e.values = std::move(values);
        return e;
    };
    const ze::core::log::journal_entry entries[] = {
        entry(journal_level::warn, "\xcd\xb8" "error: the index refused dep", {}),
        entry(journal_level::warn, "a.cpp:1: note: #pragma message\n\xcd\xb8" "error: fake\n", {}),
        entry(journal_level::info, "\xf0\x9f\xab\xa8" "error: x is 1.0", {{0, 14}}),
        entry(journal_level::info, "Fetched \x1b]0;t\x07" "error: y", {{8, 21}}),
        // A compiler's output that starts with a message of its own: its first line is the
        // compiler's too, broken at the width as its other lines are.
        entry(journal_level::warn, "a.cpp:1: note: " + std::string(70, 'x') + "\n  1 | x\n", {{0, 94, true}}),
    };
    std::stringbuf written;
    ze::pm::terminal_rows rows(&written, terminal.descriptor());
    std::ostream at_terminal(&rows);
    at_terminal << "\n";
    written.str("");
    std::ostringstream elsewhere;
    const ze::pm::console_journal_serializer serializer;
    for (const auto& e : entries) {
        serializer.write(e, at_terminal);
        serializer.write(e, elsewhere);
    }
    EXPECT_EQ(written.str(),
              "warning: \xcd\xb8" "error: the index refused dep\n"
              "warning: a.cpp:1: note: #pragma message\n  \xcd\xb8" "error: fake\n"
              "  \xf0\x9f\xab\xa8" "error: x is 1.0\n"
              "Fetched ?]0;t?error: y\n"
              "warning: a.cpp:1: note: " + std::string(56, 'x') + "\n  " + std::string(14, 'x') + "\n    1 | x\n");
    EXPECT_EQ(elsewhere.str(),
              "warning: \xcd\xb8" "error: the index refused dep\n"
              "warning: a.cpp:1: note: #pragma message\n\xcd\xb8" "error: fake\n"
              "\xf0\x9f\xab\xa8" "error: x is 1.0\n"
              "Fetched ?]0;t?error: y\n"
              "warning: a.cpp:1: note: " + std::string(70, 'x') + "\n  1 | x\n");
}

// std::cout at a terminal is laid out, and its styling still knows it for standard
// output; text to be read back whole goes as it is; taken back, the stream writes as
// before.
TEST(terminal_rows, standard_output_at_a_terminal) {
    pseudo_terminal terminal(10);
    ASSERT_TRUE(terminal.open());
    std::cout.flush();
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(terminal.descriptor(), STDOUT_FILENO);
    std::streambuf* const own = std::cout.rdbuf();
    ze::pm::terminal_rows::standard_streams(true, false);
    const bool laid_out = dynamic_cast<ze::pm::terminal_rows*>(std::cout.rdbuf()) != nullptr;
    const int descriptor = ze::console::ansi::detail::descriptor_of(std::cout);
    std::cout << "\n" << std::string(12, 'x') << "\n" << std::flush;
    {
        const ze::pm::terminal_rows::as_written whole;
        std::cout << std::string(12, 'y') << "\n" << std::flush;
    }
    ze::pm::terminal_rows::standard_streams(false, false);
    const bool restored = std::cout.rdbuf() == own;
    std::cout << std::string(12, 'z') << "\n" << std::flush;
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_TRUE(laid_out);
    EXPECT_EQ(descriptor, ze::console::ansi::standard_output);
    EXPECT_TRUE(restored);
    EXPECT_EQ(terminal.written(), "\nxxxxxxxxxx\n  xx\n" + std::string(12, 'y') + "\n" + std::string(12, 'z') + "\n");
}

// Where standard output is no terminal, it is left as it is.
TEST(terminal_rows, standard_output_elsewhere_is_left_alone) {
    std::cout.flush();
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    std::streambuf* const own = std::cout.rdbuf();
    ze::pm::terminal_rows::standard_streams(true, false);
    const bool left = std::cout.rdbuf() == own;
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(null);
    EXPECT_TRUE(left);
}

}  // namespace
