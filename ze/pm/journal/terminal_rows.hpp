#pragma once
// What pelk writes to a terminal, laid out by pelk and not by the terminal. A terminal
// wraps a long line at its margin and starts the next row at column 0 with whatever
// comes next: a run of blanks in a text from outside (a description, a compiler's
// quote of a dependency's source) could so put the rest of it at the start of a row,
// where it reads as one of pelk's own lines. Instead, a character that would go past
// the margin starts a new row itself, two blanks in: no row but the first of a line
// begins at column 0. pelk's own words move to the next row whole where they fit there.
//
// Text from outside is marked as such by whoever writes it (outside_for): at a terminal
// none of its characters starts a row (a row it would start begins with two blanks, so
// every row of a line from outside is set off alike and a caret stays under the column
// it marks). Names and descriptions break between words as pelk's own lines do; a tool's
// lines break where the terminal would, at the window's width. Widths are counted as
// the terminal that draws them widest does, so that pelk breaks a row before any
// terminal would. A window narrowed afterwards re-wraps the rows as the terminal does
// for every program: that is beyond what pelk can lay out.
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ze::pm {

// Where text written to a terminal leaves the cursor, kept up with byte by byte: the
// column, and an escape sequence or a character cut by the end of the last piece.
class row_layout {
public:
    // Blanks that start a row pelk began itself.
    static constexpr std::string_view continuation = "  ";
    // Where text from outside begins and ends, in what is written to a terminal_rows
    // (never written to the terminal itself): control bytes that no printable text holds.
    // A text begun with outside_begins breaks between words, one begun with
    // outside_lines_begins (a tool's lines) at the width.
    static constexpr char outside_begins = '\x0e';
    static constexpr char outside_lines_begins = '\x10';
    static constexpr char outside_ends = '\x0f';
    // Whether the byte is one of the marks.
    static constexpr bool is_mark(char c) { return c == outside_begins || c == outside_lines_begins || c == outside_ends; }

    // Appends the text to out as it is to be written at a terminal `columns` wide that
    // stands at `column`, and moves `column` on. With `breaks` and a known width (not 0),
    // a character wider than what is left of the row is put on a new row: a line feed
    // and the continuation blanks first; a word that fits a row of its own moves there
    // whole, and a blank of pelk's own past the margin only ends the row. Line feeds and
    // carriage returns go back to column 0, escape sequences take no room (those that
    // move the cursor along its row move the column too), nor do marks and what a joiner
    // joins.
    void put(std::string_view text, std::uint64_t columns, bool breaks, std::uint64_t& column, std::string& out);
    // Writes out the bytes of a character not complete yet, as the replacement character
    // a terminal shows for them, and the word that waits for its end.
    void flush(std::uint64_t columns, bool breaks, std::uint64_t& column, std::string& out);
    // Writes out the word that waits for its end; the rest of it, should it come, goes on
    // from there.
    void end_piece(std::uint64_t columns, bool breaks, std::uint64_t& column, std::string& out);

private:
    // A character of a word held until the word ends, and whether it came from outside.
    struct held_character {
        std::string bytes;
        std::uint64_t width = 0;
        bool outside = false;
    };

    void place(std::string_view bytes, std::uint64_t width, bool outside, std::uint64_t columns, bool breaks,
               std::uint64_t& column, std::string& out);
    // A character that is no blank: kept with its word until the word ends, unless it is
    // one of a tool's lines, which break at the width.
    void word_character(std::string_view bytes, std::uint64_t width, std::uint64_t columns, bool breaks,
                        std::uint64_t& column, std::string& out);
    void word_end(std::uint64_t columns, bool breaks, std::uint64_t& column, std::string& out);
    void flush_held(std::uint64_t columns, bool breaks, std::uint64_t& column, std::string& out);
    void mark(char c);
    void new_row(std::uint64_t& column, std::string& out) const;
    void control_sequence_end(char final, std::uint64_t& column) const;

    enum class mode { text, escape, control, operating, operating_escape };
    mode mode_ = mode::text;
    std::string parameters_;  // of the control sequence being read
    std::string held_;        // the first bytes of a character
    bool outside_ = false;    // between a mark that begins text from outside and outside_ends
    bool lines_ = false;      // and that text is a tool's lines
    // The word being read: its characters, not written yet, and whether it began after a
    // blank (else it goes on from a piece written before).
    std::vector<held_character> word_;
    std::uint64_t word_width_ = 0;
    bool word_whole_ = false;
    bool in_word_ = false;  // the last character was no blank
};

// How a text from outside breaks where it doesn't fit a row: between words, as pelk's
// own lines do (names, descriptions), or at the width, as the terminal would (a tool's
// lines, whose columns matter: a caret under the code it points at).
enum class outside_breaks { between_words, at_the_width };

// The text marked as text from outside, for a terminal_rows. A mark's own byte within it
// is shown as printable shows it, so that the text can't end its own marking.
std::string marked_outside(std::string_view text, outside_breaks breaks = outside_breaks::between_words);
// The text marked as text from outside when the stream lays out rows at a terminal
// (a terminal_rows), else as it is.
std::string outside_for(const std::ostream& stream, std::string_view text,
                        outside_breaks breaks = outside_breaks::between_words);
// Whether what the stream gets is laid out at a terminal.
bool lays_out_rows(const std::ostream& stream);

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
