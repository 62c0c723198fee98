/*
 * Turns colours and attributes into escape sequences and puts them around text, or leaves the text
 * alone when styling is off for its stream. apply_style and apply_color each fill a style_builder
 * and hand it to wrap, which asks escape_prefix for the opening sequence. escape_prefix consults
 * styling_enabled first, so an empty prefix is the one signal for both "off" and "nothing to set".
 * The decision reads the override, then the environment, then the terminal, and nothing is cached
 * between calls.
 */
#include "console/ansi/style_builder.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace ze::console::ansi {
namespace detail {

std::optional<bool> enabled_override;

namespace {
// An empty variable counts as unset. The value is written only when the result is true, and it
// points into the environment, so use it at once.
bool env_non_empty(const char* name, const char** value) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return false;
    *value = v;
    return true;
}
}  // namespace

bool styling_enabled(int descriptor) {
    if (enabled_override.has_value()) return *enabled_override;
    const char* value = nullptr;
    if (env_non_empty("NO_COLOR", &value)) return false;
    // "0" falls through to the terminal test. Any other non-empty value turns styling on even for
    // descriptor -1 or a dumb terminal.
    if (env_non_empty("FORCE_COLOR", &value) && std::strcmp(value, "0") != 0) return true;
    return descriptor >= 0 && ::isatty(descriptor) == 1 && !dumb_terminal();
}

int descriptor_of(const std::ostream& stream) {
    const std::streambuf* buffer = stream.rdbuf();
    if (buffer == nullptr) return -1;
    // Streams are matched by buffer, so another ostream that shares the buffer of std::cout also
    // counts as standard output.
    if (buffer == std::cout.rdbuf()) return standard_output;
    if (buffer == std::cerr.rdbuf() || buffer == std::clog.rdbuf()) return standard_error;
    return -1;
}

bool dumb_terminal() {
    const char* term = nullptr;
    return !env_non_empty("TERM", &term) || std::strcmp(term, "dumb") == 0;
}

std::string sgr_params_for(const color_variant& value, bool background) {
    static constexpr int table[16] = {30, 31, 32, 33, 34, 35, 36, 37, 90, 91, 92, 93, 94, 95, 96, 97};
    if (const auto* basic = std::get_if<color>(&value)) {
        auto index = static_cast<unsigned>(*basic);
        // Background parameters are the foreground ones plus 10: red is 31 and 41, bright white 97
        // and 107, and the default colour 39 and 49.
        int parameter = index < 16 ? table[index] : 39;
        return std::to_string(background ? parameter + 10 : parameter);
    }
    if (const auto* palette = std::get_if<color256>(&value)) {
        return (background ? "48;5;" : "38;5;") + std::to_string(palette->index);
    }
    if (const auto* true_color = std::get_if<rgb>(&value)) {
        return (background ? "48;2;" : "38;2;") + std::to_string(true_color->red) + ";" +
               std::to_string(true_color->green) + ";" + std::to_string(true_color->blue);
    }
    return {};
}

namespace {
std::string wrap(const style_builder& style, std::string_view text, int descriptor) {
    std::string prefix = style.escape_prefix(descriptor);
    // Without an opening sequence no reset is added either, so unstyled text stays free of escape
    // bytes.
    if (prefix.empty()) return std::string(text);
    prefix.append(text);
    prefix.append(reset_sequence);
    return prefix;
}
}  // namespace

std::string apply_style(text_style style, std::string_view text, int descriptor) {
    style_builder builder;
    builder.attributes = style;
    return wrap(builder, text, descriptor);
}

std::string apply_color(color foreground, std::string_view text, int descriptor) {
    style_builder builder;
    builder.foreground = foreground;
    return wrap(builder, text, descriptor);
}

}  // namespace detail

std::string style_builder::escape_prefix(int descriptor) const {
    if (!detail::styling_enabled(descriptor)) return {};
    // Attribute parameters go in ascending numeric order, whatever their bit.
    static constexpr struct {
        text_style bit;
        const char* parameter;
    } attribute_parameters[] = {
        {text_style::bold, "1"},      {text_style::dim, "2"},    {text_style::italic, "3"},
        {text_style::underline, "4"}, {text_style::inverse, "7"}, {text_style::hidden, "8"},
        {text_style::strikethrough, "9"},
    };
    std::string params;
    // Skips empty parts, so an unset colour leaves no stray semicolon; terminals read an empty
    // parameter as 0, which resets the style.
    auto add = [&params](std::string_view p) {
        if (p.empty()) return;
        if (!params.empty()) params.push_back(';');
        params.append(p);
    };
    for (const auto& entry : attribute_parameters) {
        if ((attributes & entry.bit) != text_style::none) add(entry.parameter);
    }
    add(detail::sgr_params_for(foreground, false));
    add(detail::sgr_params_for(background, true));
    // A sequence without parameters would itself be a reset, so a style that sets nothing gives no
    // sequence.
    if (params.empty()) return {};
    return "\x1b[" + params + "m";
}

}  // namespace ze::console::ansi
