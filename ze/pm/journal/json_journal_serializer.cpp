/*
 * Turns each journal entry into one line of JSON. The message is tried against a few known shapes
 * in a fixed order; the first that fits decides which fields are added, and a message that fits
 * none is kept as plain text. The matchers return views into the entry's message, so the entry
 * must outlive their results. Output captured after a failure goes through the diagnostic parsers
 * and is also kept whole. Stage, project and progress come from journal_context, not from the
 * entry.
 */
#include "ze/pm/journal/json_journal_serializer.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/format.hpp"
#include "ze/pm/journal/journal_context.hpp"
#include "ze/pm/journal/journal_diagnostic.hpp"

// The message patterns are matched by hand (see journal_diagnostic.cpp for why);
// each function names the pattern whose meaning it keeps.

namespace ze::pm {

namespace {

using ze::core::log::journal_level;
using ze::core::serialization::ordered_json;

// Plain comparisons don't depend on the locale, and bytes above 0x7F are never blank, so a UTF-8
// path stays one word.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The run of non-space characters at pos (possibly empty).
std::string_view word_at(std::string_view text, std::size_t pos) {
    // pos may equal the size, which gives an empty word; past it, substr would throw.
    std::size_t end = pos;
    while (end < text.size() && !is_blank(text[end])) ++end;
    return text.substr(pos, end - pos);
}

// ^<lead>(\S+)$
std::optional<std::string_view> lead_and_one_word(std::string_view text, std::string_view lead) {
    if (!text.starts_with(lead)) return std::nullopt;
    std::string_view word = word_at(text, lead.size());
    // The word must reach the end of the text: "Compiling a.cpp failed: ..." is left for
    // compile_failed.
    if (word.empty() || lead.size() + word.size() != text.size()) return std::nullopt;
    return word;
}

// ^Compiling (\S+) failed: ([\s\S]*)$
std::optional<std::pair<std::string_view, std::string_view>> compile_failed(std::string_view text) {
    constexpr std::string_view lead = "Compiling ", middle = " failed: ";
    if (!text.starts_with(lead)) return std::nullopt;
    std::string_view source = word_at(text, lead.size());
    std::size_t after = lead.size() + source.size();
    // For "Compiling a.cpp failed: x", the source ends at 15 and the output starts at 24. An empty
    // output still matches.
    if (source.empty() || text.substr(after, middle.size()) != middle) return std::nullopt;
    return std::pair{source, text.substr(after + middle.size())};
}

// ^Failed to compile (\S+?):?\n([\s\S]*)$
std::optional<std::pair<std::string_view, std::string_view>> manifest_failed(std::string_view text) {
    constexpr std::string_view lead = "Failed to compile ";
    if (!text.starts_with(lead)) return std::nullopt;
    std::string_view source = word_at(text, lead.size());
    std::size_t after = lead.size() + source.size();
    // The line feed must follow the word directly. The caller strips trailing ones, so a failure
    // with no output doesn't match here and stays a plain message.
    if (source.empty() || after >= text.size() || text[after] != '\n') return std::nullopt;
    // A lone ":" is kept, since the pattern needs at least one character of source.
    if (source.size() >= 2 && source.back() == ':') source.remove_suffix(1);
    return std::pair{source, text.substr(after + 1)};
}

// ^(\S*(?:g\+\+|gcc|clang\+\+|clang|c\+\+|cc|ld|nvcc|ar)\s[^\n]*)\n([\s\S]*)$
std::optional<std::pair<std::string_view, std::string_view>> tool_failed(std::string_view text) {
    std::string_view program = word_at(text, 0);
    bool known = false;
    for (std::string_view tool : {"g++", "gcc", "clang++", "clang", "c++", "cc", "ld", "nvcc", "ar"}) {
        // Only the ending is compared, so "/usr/bin/g++" is known, while "g++-12" is not.
        if (program.size() >= tool.size() && program.substr(program.size() - tool.size()) == tool) known = true;
    }
    if (!known || program.size() == text.size()) return std::nullopt;
    // The white space after the program may itself be the line feed.
    std::size_t end_of_line = text.find('\n', program.size() + 1);
    // A command line with no output after it isn't taken as a failure: "ld\nx" gives nothing, but
    // "ld\nx\ny" gives the command "ld\nx" and the output "y".
    if (end_of_line == std::string_view::npos) return std::nullopt;
    return std::pair{text.substr(0, end_of_line), text.substr(end_of_line + 1)};
}

// Search for (?:^|\s)<option>\s+(\S+): the word after the first such option.
std::optional<std::string_view> option_value(std::string_view command, std::string_view option) {
    for (std::size_t at = command.find(option); at != std::string_view::npos; at = command.find(option, at + 1)) {
        // The option must start a word: the "-c" inside "lib-c" is passed over and the search goes
        // on.
        if (at != 0 && !is_blank(command[at - 1])) continue;
        std::size_t p = at + option.size();
        std::size_t spaces = p;
        while (p < command.size() && is_blank(command[p])) ++p;
        // A value joined to the option, as in "-oapp", doesn't count.
        if (p == spaces) continue;
        std::string_view value = word_at(command, p);
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

// Compiler diagnostics come first, then the linker's if asked for; the two are not merged or
// sorted.
ordered_json diagnostics_array(std::string_view output, bool with_linker) {
    ordered_json::array_t array;
    for (const auto& d : parse_gnu_diagnostics(output, "compiler")) array.push_back(to_json(d));
    if (with_linker) {
        for (const auto& d : parse_linker_diagnostics(output)) array.push_back(to_json(d));
    }
    return ordered_json(std::move(array));
}

}  // namespace

ordered_json journal_entry_to_json(const ze::core::log::journal_entry& entry) {
    // Rounds down, so a time ending in .9996 s stays at .999 and doesn't move into the next
    // second.
    auto millis = std::chrono::floor<std::chrono::milliseconds>(entry.time);
    ordered_json::object_t line{{"schema", 1}, {"time", ze::core::text::format("{:%FT%T}Z", millis)}};
    // A level not listed here leaves the "level" key out.
    switch (entry.level) {
        case journal_level::info: line.emplace_back("level", "info"); break;
        case journal_level::warn: line.emplace_back("level", "warn"); break;
        case journal_level::debug: line.emplace_back("level", "debug"); break;
        case journal_level::error: line.emplace_back("level", "error"); break;
        default: break;
    }
    // Copied out one at a time, so no formatting happens under the context's lock.
    std::string stage = journal_context::stage();
    std::string project = journal_context::project();
    if (!stage.empty()) line.emplace_back("stage", std::move(stage));
    if (!project.empty()) line.emplace_back("project", std::move(project));

    // Trailing line feeds must go before matching: with one left, "Compiling a.cpp\n" would fail
    // the length check in lead_and_one_word.
    std::string_view text = entry.message;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // The failure shapes are tried only at error level; the same text at another level stays a
    // plain message.
    bool error = entry.level == journal_level::error;

    if (auto source = lead_and_one_word(text, "Compiling ")) {
        line.emplace_back("message", text);
        line.emplace_back("source", *source);
        const auto& progress = journal_context::progress();
        // A count of 0 means there is no progress to report, so both keys are left out.
        if (progress.count != 0) {
            line.emplace_back("index", progress.index);
            line.emplace_back("count", progress.count);
        }
    } else if (auto artifact = lead_and_one_word(text, "Linking ")) {
        line.emplace_back("message", text);
        line.emplace_back("artifact", *artifact);
    } else if (auto failed = error ? compile_failed(text) : std::nullopt) {
        line.emplace_back("message", "Compiling " + std::string(failed->first) + " failed");
        line.emplace_back("source", failed->first);
        line.emplace_back("diagnostics", diagnostics_array(failed->second, false));
        line.emplace_back("raw", failed->second);
    } else if (auto manifest = error ? manifest_failed(text) : std::nullopt) {
        line.emplace_back("message", "Failed to compile " + std::string(manifest->first));
        line.emplace_back("source", manifest->first);
        line.emplace_back("diagnostics", diagnostics_array(manifest->second, false));
        line.emplace_back("raw", manifest->second);
    } else if (auto tool = error ? tool_failed(text) : std::nullopt) {
        auto [command, output] = *tool;
        // "-c" is looked for before "-o" because a compile command may hold both: "g++ -c a.cpp -o
        // a.o" is a failure to compile a.cpp, not to link a.o.
        if (auto source = option_value(command, "-c")) {
            line.emplace_back("message", "Compiling " + std::string(*source) + " failed");
            line.emplace_back("source", *source);
        } else if (auto out = option_value(command, "-o")) {
            // Only the file name is kept, "app" for "-o build/bin/app"; the full path remains in
            // "command".
            std::string artifact = std::filesystem::path(std::string(*out)).filename().string();
            line.emplace_back("message", "Linking " + artifact + " failed");
            line.emplace_back("artifact", std::move(artifact));
        } else {
            line.emplace_back("message", "Command failed");
        }
        line.emplace_back("command", command);
        // The command may have been a link, so linker messages are parsed here too.
        line.emplace_back("diagnostics", diagnostics_array(output, true));
        line.emplace_back("raw", output);
    } else {
        line.emplace_back("message", text);
    }
    return ordered_json(std::move(line));
}

void json_journal_serializer::write(const ze::core::log::journal_entry& entry, std::ostream& out) const {
    // A reader of the journal takes each line as JSON, which is UTF-8: bytes of a path or
    // a tool's output that are not become U+FFFD.
    std::string text = journal_entry_to_json(entry).dump(-1, ordered_json::invalid_utf8::replaced);
    // Added to the text before the write, so the record and its line end go out together.
    text.push_back('\n');
    // Taken only after the entry is parsed and dumped, so threads sharing this serializer wait
    // just for the write and the flush, and their lines don't mix.
    std::lock_guard lock(mutex_);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
}

}  // namespace ze::pm
