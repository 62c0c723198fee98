#include "ze/pm/journal/tool_output.hpp"

#include <signal.h>
#include <string.h>

#include "core/text/printable.hpp"
#include "ze/pm/journal/outside_text.hpp"

namespace ze::pm {

namespace {

// The path a word names: the word, and for an option also what follows its "=" or its
// two letters (-I/usr/include, --sysroot=/opt/root).
std::vector<std::string_view> names_in(std::string_view word) {
    std::vector<std::string_view> names{word};
    if (word.size() > 2 && word.front() == '-') {
        const std::size_t equals = word.find('=');
        names.push_back(equals != std::string_view::npos ? word.substr(equals + 1) : word.substr(2));
    }
    return names;
}

// The offsets of the line feeds that lie inside a given name somewhere in the output.
std::vector<bool> named_line_feeds(std::string_view output, const std::vector<std::string>& given) {
    std::vector<bool> inside;
    for (const std::string& word : given) {
        for (const std::string_view name : names_in(word)) {
            if (name.find('\n') == std::string_view::npos) continue;
            if (inside.empty()) inside.assign(output.size(), false);
            for (std::size_t at = output.find(name); at != std::string_view::npos; at = output.find(name, at + 1)) {
                for (std::size_t i = at; i < at + name.size(); ++i) {
                    if (output[i] == '\n') inside[i] = true;
                }
            }
        }
    }
    return inside;
}

// ESC [ parameters, then "m" (colour) or "K" (erase in line, which a compiler sends after
// each colour change): the length of such a sequence at offset, else 0.
std::size_t colour_sequence_at(std::string_view text, std::size_t offset) {
    if (text.substr(offset, 2) != "\x1b[") return 0;
    std::size_t end = offset + 2;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
    if (end < text.size() && (text[end] == 'm' || text[end] == 'K')) return end + 1 - offset;
    return 0;
}

std::string without_colour(std::string_view line) {
    if (line.find('\x1b') == std::string_view::npos) return std::string(line);
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        if (const std::size_t skip = colour_sequence_at(line, i)) {
            i += skip;
        } else {
            out.push_back(line[i++]);
        }
    }
    return out;
}

}  // namespace

std::string printable_tool_output(std::string_view output, const std::vector<std::string>& given) {
    const std::vector<bool> named = named_line_feeds(output, given);
    std::string out;
    out.reserve(output.size());
    for (std::size_t at = 0; at < output.size();) {
        std::size_t end = at;
        while (end < output.size() && (output[end] != '\n' || (!named.empty() && named[end]))) ++end;
        const std::string line = core::text::printable(without_colour(output.substr(at, end - at)));
        out += indented_if_own(line);
        if (end < output.size()) out.push_back('\n');
        at = end + 1;
    }
    return out;
}

std::string failed_tool_output(std::string_view out, std::string_view err, const std::vector<std::string>& given,
                               int status) {
    if (!out.empty() || !err.empty()) return printable_tool_output(out, given) + printable_tool_output(err, given);
    if (status > 128 && status - 128 < NSIG) {
        const int number = status - 128;
        const char* name = ::sigabbrev_np(number);
        if (name != nullptr) {
            return "It wrote nothing; signal " + std::to_string(number) + " (SIG" + name + ") ended it (status " +
                   std::to_string(status) + ").";
        }
    }
    return "It wrote nothing and exited with status " + std::to_string(status) + ".";
}

}  // namespace ze::pm
