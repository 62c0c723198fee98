#pragma once
// What pelk writes to a terminal, laid out by pelk and not by the terminal. A terminal
// wraps a long line at its margin and starts the next row at column 0 with whatever
// comes next: a run of blanks in a text from outside (a description, a compiler's
// quote of a dependency's source) could so put the rest of it at the start of a row,
// where it reads as one of pelk's own lines. Instead, a character that would go past
// the margin starts a new row itself, two blanks in: no row but the first of a line
// begins at column 0.
#include <cstdint>
#include <streambuf>
#include <string>
#include <string_view>

namespace ze::pm {

// Where text written to a terminal leaves the cursor, kept up with byte by byte: the
// column, and an escape sequence or a character cut by the end of the last piece.
class row_layout {
public:
    // Blanks that start a row pelk began itself.
    static constexpr std::string_view continuation = "  ";

    // Appends the text to out as it is to be written at a terminal `columns` wide that
    // stands at `column`, and moves `column` on. With `breaks` and a known width (not 0),
    // a character wider than what is left of the row is put on a new row: a line feed
    // and the continuation blanks first. Line feeds and carriage returns go back to
    // column 0, escape sequences take no room (those that move the cursor along its row
    // move the column too), nor do marks and what a joiner joins.
    void put(std::string_view text, std::uint64_t columns, bool breaks, std::uint64_t& column, std::string& out);
    // Writes out the bytes of a character not complete yet, as the replacement character
    // a terminal shows for them.
    void flush(std::uint64_t columns, bool breaks, std::uint64_t& column, std::string& out);

private:
    // The columns of a character that is no ASCII.
    std::uint64_t width_of(char32_t code_point);
    void place(std::string_view bytes, std::uint64_t width, std::uint64_t columns, bool breaks, std::uint64_t& column,
               std::string& out);
    void control_sequence_end(char final, std::uint64_t& column) const;

    enum class mode { text, escape, control, operating, operating_escape };
    mode mode_ = mode::text;
    std::string parameters_;  // of the control sequence being read
    std::string held_;        // the first bytes of a character
    bool after_joiner_ = false;
};

// A text laid out at a terminal `columns` wide from the start of a row.
std::string rows_laid_out(std::string_view text, std::uint64_t columns);

// The buffer of a standard stream that is a terminal: each piece is laid out at the
// terminal's width of the moment and handed to the stream's own buffer. The column is
// one for every such stream, since they share the terminal.
class terminal_rows : public std::streambuf {
public:
    terminal_rows(std::streambuf* target, int descriptor);

    // std::cout and std::cerr behind a terminal_rows each, when its descriptor is a
    // terminal and it is asked for; otherwise back to their own buffers.
    static void standard_streams(bool output, bool error);

    // While one lives, the standard streams write text as it is, without breaks: text
    // that is read back whole (JSON, a completion script, a token to copy).
    class as_written {
    public:
        as_written();
        ~as_written();
        as_written(const as_written&) = delete;
        as_written& operator=(const as_written&) = delete;
    };

    // A line read from standard input: at a terminal, which echoed it, its line feed
    // took the cursor to the start of a row.
    static void line_read();

    std::streambuf* target() const { return target_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize size) override;
    int sync() override;

private:
    void write(std::string_view text);

    std::streambuf* target_;
    int descriptor_;
    row_layout layout_;
};

}  // namespace ze::pm
