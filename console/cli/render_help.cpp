/*
 * Builds the help screen of a command or a group as one string. Both render_help forms settle the
 * width first, then write the usage line, the description and the sections that have rows; the
 * group form always ends with its own help option. wrap_text does the line breaking for all of
 * them. Names are coloured before they are joined in, so their plain length is handed along beside
 * them: padding worked out from a coloured string would count its escape bytes.
 */
#include "console/cli/render_help.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

#include "console/ansi/style_builder.hpp"

namespace ze::console::cli {

namespace ansi = ze::console::ansi;

namespace detail {

int terminal_width() {
    if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && *columns != '\0') {
        errno = 0;
        char* end = nullptr;
        long value = std::strtol(columns, &end, 10);
        // strtol skips leading blanks and stops at the first character that is no digit, so "+90x"
        // gives 90. Without a number end stays at the start, and an overflow sets errno, which is
        // why errno is cleared before the call. Refused values fall through to the window size.
        if (end != columns && errno == 0 && value > 0 && value <= INT_MAX) return static_cast<int>(value);
    }
    winsize size{};
    // ioctl fails when output goes to a file or pipe, and a terminal may report 0 columns; both
    // cases end at 80.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col != 0) return size.ws_col;
    return 80;
}

// Lengths are counted in bytes. Line breaks in the text count as blanks, and a word longer than
// the limit is kept whole on a line of its own, so a returned line can exceed the limit.
std::vector<std::string> wrap_text(std::string_view text, int width) {
    const std::size_t limit = static_cast<std::size_t>(std::max(width, 10));
    std::vector<std::string> lines;
    std::string line;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (start == i) break;
        std::string_view word = text.substr(start, i - start);
        // The 1 in the test below is the joining blank: at limit 10, "aaaa" takes "bbbbb" (4 + 1 +
        // 5) but not "bbbbbb".
        if (line.empty()) {
            line = word;
        } else if (line.size() + 1 + word.size() <= limit) {
            line += ' ';
            line += word;
        } else {
            lines.push_back(std::move(line));
            line = word;
        }
    }
    // Blank text gives one empty line, so callers may use front() without a test.
    if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
    return lines;
}

bool stacked(int column, int width) { return width - column < narrowest_beside; }

// The column counts from the left edge, the two leading blanks included. An empty right text ends
// the row after the name, without padding.
void append_two_column_row(std::string& out, const std::string& left, const std::string& right, int column, int width,
                           int left_length) {
    out += "  ";
    out += left;
    if (right.empty()) {
        out += "\n";
        return;
    }
    if (stacked(column, width)) {
        out += "\n";
        for (const auto& line : wrap_text(right, width - stacked_indent)) {
            // A word too long for the row left of the indent is indented less where it then
            // fits, still more than the names.
            const int room = width - static_cast<int>(line.size());
            // At width 20 a line of 16 bytes leaves room 4 and gets 4 blanks, not 6. With room
            // under 4 it keeps the full indent and runs past the edge.
            out.append(static_cast<std::size_t>(room < stacked_indent && room >= 4 ? room : stacked_indent), ' ');
            out += line + "\n";
        }
        return;
    }
    const std::string indent(static_cast<std::size_t>(std::max(column, 0)), ' ');
    // The 4 is the two leading blanks plus a gap of at least two. With column 10, a name of 6
    // keeps its text beside it and a name of 7 sends the text to the next line.
    if (column < left_length + 4) {
        out += "\n";
        out += indent;
    } else {
        out.append(static_cast<std::size_t>(column - left_length - 2), ' ');
    }
    auto lines = wrap_text(right, std::max(width - column, 20));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i != 0) out += indent;
        out += lines[i];
        out += "\n";
    }
}

std::string usage_arguments_fragment(const command& cmd) {
    std::string fragment;
    for (const auto& arg : cmd.arguments) {
        fragment += ' ';
        fragment += arg->is_required() ? arg->name() : "[" + arg->name() + "]";
        if (arg->is_variadic()) fragment += "...";
    }
    return fragment;
}

std::string option_flag_display(const option_base& opt) {
    std::string display;
    if (!opt.short_name().empty()) display += "-" + opt.short_name() + ", ";
    display += "--" + opt.long_name();
    auto hint = opt.type_hint();
    if (!hint.empty()) display += " " + hint;
    return display;
}

namespace {
// Each part brings its own leading blank, so the suffix can follow the help text directly; where
// there is no help text, wrap_text drops that blank.
std::string choices_and_default(const std::vector<std::string>& choices, bool has_default,
                                const std::string& default_text) {
    std::string suffix;
    if (!choices.empty()) {
        suffix += " [choices: ";
        for (std::size_t i = 0; i < choices.size(); ++i) {
            if (i != 0) suffix += ", ";
            suffix += choices[i];
        }
        suffix += "]";
    }
    if (has_default && !default_text.empty()) suffix += " [default: " + default_text + "]";
    return suffix;
}
}  // namespace

std::string option_help_suffix(const option_base& opt) {
    std::string suffix = choices_and_default(opt.allowed_choices(), opt.has_default(), opt.default_display());
    if (!opt.env_var().empty()) suffix += " [env: " + opt.env_var() + "]";
    if (opt.is_required()) suffix += " [required]";
    return suffix;
}

std::string argument_help_suffix(const argument_base& arg) {
    std::string suffix = choices_and_default(arg.allowed_choices(), arg.has_default(), arg.default_display());
    if (arg.is_required()) suffix += " [required]";
    return suffix;
}

}  // namespace detail

namespace {

// "Usage: " and the rest, wrapped between words to the width, its further lines two
// blanks in.
std::string usage_line(const std::string& rest, int width) {
    const std::string label = "Usage:";
    const std::vector<std::string> lines = detail::wrap_text(label + " " + rest, width);
    // The label is the first word, so the first line starts with it. It is made bold only after
    // wrapping, since its escape bytes would otherwise count towards the width.
    std::string out = ansi::detail::apply_style(ansi::text_style::bold, label) + lines.front().substr(label.size()) + "\n";
    std::string further;
    // The first wrap used the full width. The remaining lines are joined and wrapped again two
    // columns narrower, to make room for their indent.
    for (std::size_t i = 1; i < lines.size(); ++i) further += (i > 1 ? " " : "") + lines[i];
    if (!further.empty())
        for (const auto& line : detail::wrap_text(further, width - 2)) out += "  " + line + "\n";
    return out;
}

std::string heading(std::string_view text) {
    return ansi::detail::apply_style(ansi::text_style::bold, text) + "\n";
}

std::string option_name(std::string_view display) {
    return ansi::detail::apply_color(ansi::color::cyan, ansi::detail::apply_style(ansi::text_style::bold, display));
}

void append_description(std::string& out, const std::string& description, int width) {
    if (description.empty()) return;
    out += "\n";
    for (const auto& line : detail::wrap_text(description, width)) out += line + "\n";
}

}  // namespace

std::string render_help(const command& cmd, const std::string& prog, int width) {
    if (width <= 0) width = detail::terminal_width();
    std::string out = usage_line(prog + " [OPTIONS]" + detail::usage_arguments_fragment(cmd), width);
    append_description(out, cmd.description, width);

    if (!cmd.arguments.empty()) {
        out += "\n" + heading("Arguments:");
        for (const auto& arg : cmd.arguments) {
            // Each argument has its own column: two leading blanks, the name and four more. The
            // texts of different arguments therefore do not line up.
            const int length = static_cast<int>(arg->name().size());
            detail::append_two_column_row(out, ansi::detail::apply_color(ansi::color::cyan, arg->name()),
                                          arg->help_text() + detail::argument_help_suffix(*arg), length + 6, width,
                                          length);
        }
    }

    if (!cmd.options.empty()) {
        out += "\n";
    out += heading("Options:");
        std::size_t longest = 0;
        for (const auto& opt : cmd.options) longest = std::max(longest, detail::option_flag_display(*opt).size());
        // Two leading blanks and a gap of two after the longest name. With a longest of 15, a name
        // of 10 gets 19 - 2 - 10 = 7 blanks.
        const std::size_t column = longest + 4;
        const std::string indent(column, ' ');
        for (const auto& opt : cmd.options) {
            const std::string display = detail::option_flag_display(*opt);
            // Column and width are the same for every option, so the section is either wholly
            // stacked or wholly in two columns.
            if (detail::stacked(static_cast<int>(column), width)) {
                // Too narrow a window for two columns: the text under the name.
                detail::append_two_column_row(out, option_name(display),
                                              opt->help_text() + detail::option_help_suffix(*opt),
                                              static_cast<int>(column), width, static_cast<int>(display.size()));
                continue;
            }
            out += "  " + option_name(display);
            out.append(column - 2 - display.size(), ' ');
            auto lines = detail::wrap_text(opt->help_text() + detail::option_help_suffix(*opt),
                                           std::max(width - static_cast<int>(column), 20));
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (i != 0) out += indent;
                out += lines[i] + "\n";
            }
        }
    }
    return out;
}

std::string render_help(const group& grp, const std::string& prog, int width) {
    if (width <= 0) width = detail::terminal_width();
    std::string out = usage_line(prog + " [OPTIONS] COMMAND [ARGS]...", width);
    append_description(out, grp.description, width);

    if (!grp.commands.empty() || !grp.groups.empty()) {
        out += "\n";
        out += heading("Commands:");
        std::size_t longest = 0;
        for (const auto& cmd : grp.commands) longest = std::max(longest, cmd->name.size());
        for (const auto& sub : grp.groups) longest = std::max(longest, sub->name.size());
        // Commands and groups share one column: a longest name of 7 puts the texts at 13, after
        // four blanks.
        const int column = static_cast<int>(longest) + 6;
        auto row = [&](const std::string& name, const std::string& description) {
            detail::append_two_column_row(out, ansi::detail::apply_color(ansi::color::cyan, name), description, column,
                                          width, static_cast<int>(name.size()));
        };
        for (const auto& cmd : grp.commands) row(cmd->name, cmd->description);
        for (const auto& sub : grp.groups) row(sub->name, sub->description);
    }

    out += "\n";
    out += heading("Options:");
    // The 10 is the plain length of the name, and the 14 adds two blanks on either side.
    detail::append_two_column_row(out, option_name("-h, --help"), "Show this message and exit.", 14, width, 10);
    return out;
}

}  // namespace ze::console::cli
