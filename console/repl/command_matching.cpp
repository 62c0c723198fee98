#include "console/repl/command_matching.hpp"

#include <algorithm>

#include "console/repl/text.hpp"

namespace ze::console::repl::utilities {

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Cuts text at its bars, but keeps a bar that falls inside quotes in the part.
void split_pipes(parsed_command& parsed) {
    const auto pieces = text::split(text::trim(parsed.command), '|');
    std::vector<std::string> parts;
    std::string part;
    bool double_open = false;
    bool back_open = false;
    bool single_open = false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        part += pieces[i];
        for (char c : pieces[i]) {
            if (c == '"') double_open = !double_open;
            else if (c == '`') back_open = !back_open;
            else if (c == '\'') single_open = !single_open;
        }
        if ((double_open || back_open || single_open) && i + 1 < pieces.size()) {
            part += '|';
            continue;
        }
        parts.push_back(text::trim(part));
        part.clear();
    }
    parsed.command = parts.front();
    parsed.pipes.assign(parts.begin() + 1, parts.end());
}

}  // namespace

matched_command match_command(const std::string& line, const command_list& commands) {
    // Words are cut at single blanks and joined again with single blanks, so every
    // candidate is a prefix of the trimmed line and its arguments the rest after a blank.
    const std::string trimmed = text::trim(line);
    const std::string_view whole(trimmed);
    // Each word end, and the end of the candidate that stops there once trimmed.
    std::vector<std::size_t> word_ends;
    std::vector<std::size_t> content_ends;
    std::size_t content_end = 0;
    for (std::size_t i = 0; i <= whole.size(); ++i) {
        if (i == whole.size() || whole[i] == ' ') {
            word_ends.push_back(i);
            content_ends.push_back(content_end);
        }
        if (i < whole.size() && !is_space(whole[i])) content_end = i + 1;
    }
    for (std::size_t m = word_ends.size(); m-- > 0;) {
        const std::string_view candidate = whole.substr(0, content_ends[m]);
        std::shared_ptr<command_builder> found;
        for (const auto& command : commands) {
            if (command->name == candidate) {
                found = command;
                break;
            }
        }
        if (!found) {
            for (const auto& command : commands) {
                if (std::find(command->aliases.begin(), command->aliases.end(), candidate) != command->aliases.end())
                    found = command;  // the last one wins
            }
        }
        if (found) {
            const std::size_t rest = word_ends[m];
            return {found, rest < whole.size() ? std::string(whole.substr(rest + 1)) : std::string()};
        }
    }
    for (const auto& command : commands) {
        if (command->catch_all) return {command, line};
    }
    return {};
}

parsed_command parse_command(const std::string& line, const command_list& commands) {
    parsed_command parsed;
    parsed.command = line;
    split_pipes(parsed);
    auto matched = match_command(parsed.command, commands);
    parsed.match = std::move(matched.command);
    parsed.match_args = std::move(matched.args);
    if (parsed.match && parsed.match->parse) {
        parsed.command = parsed.match->parse(parsed.command, parsed.match_args);
        split_pipes(parsed);
        matched = match_command(parsed.command, commands);
        parsed.match = std::move(matched.command);
        parsed.match_args = std::move(matched.args);
    }
    return parsed;
}

}  // namespace ze::console::repl::utilities
