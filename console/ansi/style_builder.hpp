#pragma once
// Terminal styling with select-graphic-rendition escape sequences. Whether styling is
// on is decided afresh on every call, from NO_COLOR, FORCE_COLOR, whether the stream the
// text goes to (standard output unless another is named) is a terminal and whether TERM
// names one that takes escape sequences, so a change of any of them takes effect at once.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ze::console::ansi {

// The 16 basic colours; a value above 15 stands for the terminal's default colour.
enum class color : std::uint8_t {
    black = 0,
    red = 1,
    green = 2,
    yellow = 3,
    blue = 4,
    magenta = 5,
    cyan = 6,
    white = 7,
    bright_black = 8,
    bright_red = 9,
    bright_green = 10,
    bright_yellow = 11,
    bright_blue = 12,
    bright_magenta = 13,
    bright_cyan = 14,
    bright_white = 15,
};

// An index into the terminal's 256-colour palette.
struct color256 {
    std::uint8_t index = 0;
};

// A 24-bit colour.
struct rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

// A set of text attributes; each set bit adds one parameter to the sequence.
enum class text_style : std::uint8_t {
    none = 0,
    bold = 0x01,
    dim = 0x02,
    italic = 0x04,
    underline = 0x08,
    inverse = 0x10,
    strikethrough = 0x20,
    hidden = 0x40,
};

constexpr text_style operator|(text_style a, text_style b) {
    return static_cast<text_style>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr text_style operator&(text_style a, text_style b) {
    return static_cast<text_style>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr text_style& operator|=(text_style& a, text_style b) { return a = a | b; }

// The descriptors of standard output and standard error: each stream is styled only when
// it is itself a terminal.
inline constexpr int standard_output = 1;
inline constexpr int standard_error = 2;

// A foreground or background colour, or none.
using color_variant = std::variant<std::monostate, color, color256, rgb>;

// A complete style: two optional colours and a set of attributes.
struct style_builder {
    color_variant foreground;
    color_variant background;
    text_style attributes = text_style::none;

    // The sequence that opens the style; empty when styling is off for the stream of that
    // descriptor or the style sets nothing.
    std::string escape_prefix(int descriptor = standard_output) const;
};

// The sequence that ends any style.
inline constexpr std::string_view reset_sequence = "\x1b[0m";

namespace detail {

// A process-wide switch: when it holds a value, styling is on exactly when it is true.
// Nothing in the program sets it; it is there for embedders that must decide themselves.
extern std::optional<bool> enabled_override;

// Whether styling is on right now for what is written to the descriptor.
bool styling_enabled(int descriptor = standard_output);

// The descriptor a stream writes to: standard output for std::cout, standard error for
// std::cerr and std::clog, -1 (no terminal) for any other stream.
int descriptor_of(const std::ostream& stream);

// Whether TERM names a terminal that takes no escape sequences at all, not even to move
// the cursor: "dumb", or no TERM (as readline has it).
bool dumb_terminal();

// The SGR parameter text of one colour ("31", "48;5;236", "38;2;1;2;3"); empty for none.
std::string sgr_params_for(const color_variant& value, bool background);

// The text between the sequence of a style with only these attributes and the reset
// sequence; the text unchanged when that sequence is empty. The descriptor names the
// stream the text is for.
std::string apply_style(text_style style, std::string_view text, int descriptor = standard_output);

// The same for a style whose only field is the foreground colour.
std::string apply_color(color foreground, std::string_view text, int descriptor = standard_output);

}  // namespace detail
}  // namespace ze::console::ansi
