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
        // Blanks never bring the text after them to the start of a row.
        {std::string(12, ' ') + "error: x", 10, std::string(10, ' ') + "\n   " + " error:" + "\n   x"},
        {std::string(10, ' ') + "error: x", 10, std::string(10, ' ') + "\n  error: x"},
        // A wide character that doesn't fit in what is left of the row goes to the next,
        // as the terminal would put it.
        {"abcd\xe6\x97\xa5", 5, "abcd\n  \xe6\x97\xa5"},
        {"abc\xe6\x97\xa5", 5, "abc\xe6\x97\xa5"},
        // Escape sequences take no room; marks and what a joiner joins share the cell
        // before them.
        {red + "abcdefghij" + plain, 10, red + "abcdefghij" + plain},
        {"abcdefghie\xcc\x81", 10, "abcdefghie\xcc\x81"},
        {"a\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", 3, "a\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9"},
        {"ab\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", 3, "ab\n  \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9"},
        // A carriage return goes back to the start of the row; a tab to the next stop.
        {"abcdefgh\rabcdefghij", 10, "abcdefgh\rabcdefghij"},
        {"a\tbcd", 10, "a\tbc\n  d"},
        // A cursor moved along its row moves the column too.
        {"\x1b[7Gabcde", 10, "\x1b[7Gabcd\n  e"},
        {"abcdefgh\x1b[5Dabcdefgh", 10, "abcdefgh\x1b[5Dabcdefg\n  h"},
        // A byte that starts no character is drawn as one replacement character.
        {"abcdefghi\x80\x80", 10, "abcdefghi\x80\n  \x80"},
        // Nothing is known of a terminal without a width.
        {std::string(200, 'x'), 0, std::string(200, 'x')},
    };
    for (const auto& r : rows) EXPECT_EQ(rows_laid_out(r.text, r.columns), r.laid_out) << r.text;
}

// Text cut anywhere, inside a character or an escape sequence, is laid out as it is
// whole.
TEST(terminal_rows, a_text_in_pieces_is_laid_out_as_it_is_whole) {
    const std::vector<std::string> texts = {
        "abc\xe6\x97\xa5" "def\xe6\x97\xa5gh\xcc\x81ijklmn\x1b[31mopq\x1b[39mrstu",
        "\x1b]0;title\x07" "0123456789abc\x1b]2;t\x1b\\xyz\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9zzzzz",
        "a\xe6\x97" "bcdefghijklm\x80nop\tqrstuvw\r\nxyz",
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
