// The help of one command and the listing of the registered commands.
#include <algorithm>
#include <map>

#include "console/repl/command_builder.hpp"
#include "console/repl/repl.hpp"
#include "console/repl/text.hpp"
#include "core/compiler/inlining_warnings.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace ze::console::repl {

namespace {

// The text with indent after each of its line feeds: its later lines set in under the first.
std::string continued(const std::string& text, std::string_view indent) {
    // Only lines after the first get the indent, because the caller has already placed the first
    // one: "a\nb" with two blanks becomes "a\n  b".
    return text::join(text::split(text, '\n'), "\n" + std::string(indent));
}

// One left-to-right pass: "\n\n\n" becomes "\n\n".
std::string collapse_line_feeds(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Near the end compare looks at what is left, so a shorter rest is simply unequal. Output
        // is not read again: four line feeds become three, since one follows the pair already
        // written.
        if (text.compare(i, 3, "\n\n\n") == 0) {
            out += "\n\n";
            i += 3;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::size_t word_count(const std::string& name) { return text::split(text::trim(name), ' ').size(); }

}  // namespace

std::string command_builder::usage() const {
    // A custom usage replaces the whole text, including the "[options]" that the built one starts
    // with.
    if (custom_usage) return *custom_usage;
    std::vector<std::string> arguments;
    for (const auto& a : expected_args) arguments.push_back(human_readable_arg_name(a));
    std::string out = "[options]";
    if (!subcommands.empty()) out += " [command]";
    if (!arguments.empty()) out += " " + text::join(arguments, " ");
    return out;
}

// Returns the lines without their outer indent; help_information adds those four blanks, which is
// why they are already taken off the width here.
std::string command_builder::option_help(std::uint64_t columns) const {
    std::uint64_t width = 0;
    for (const auto& o : options) width = std::max<std::uint64_t>(width, o.flags.size());
    std::vector<std::string> lines;
    // A command that declares --help itself (a mounted one) lists it once, as it declares it.
    const bool declared =
        std::any_of(options.begin(), options.end(), [](const option& o) { return o.long_name == "--help"; });
    // The test for width > 6, the length of "--help", keeps the unsigned subtraction from wrapping
    // round when the flags are shorter.
    if (!declared) lines.push_back("--help" + std::string(width > 6 ? width - 6 : 0, ' ') + "  output usage information");
    // The lines are shown four blanks in; a description starts two blanks after the flags.
    const std::uint64_t indent = width + 2;
    // Descriptions get a wrap width only if more than 20 columns remain, otherwise 0. With width
    // 10 the indent is 12: 80 columns leave 64, while 36 give 0. Comparing sums first also avoids
    // an unsigned underflow.
    const std::uint64_t description_width = columns > 4 + indent + 20 ? columns - 4 - indent : 0;
    for (const auto& o : options) {
        const std::uint64_t shown = text::width(o.flags);
        const std::string description =
            continued(text::wrap(o.description, description_width), std::string(indent, ' '));
        lines.push_back(o.flags + std::string(shown < width ? width - shown : 0, ' ') + "  " + description);
    }
    return text::join(lines, "\n");
}

std::string command_builder::help_information(std::uint64_t columns) const {
    std::vector<std::string> lines{"", "  Usage: " + name + " " + usage(), ""};
    // Both forms rely on the final collapse: without aliases this adds one more blank line, which
    // makes three line feeds in a row that shrink to two.
    lines.push_back(aliases.empty() ? std::string() : "  Alias: " + text::join(aliases, " | ") + "\n");
    if (description) {
        lines.push_back("  " + continued(text::wrap(*description, columns > 2 + 20 ? columns - 2 : 0), "  "));
        lines.push_back("");
    }
    lines.push_back("  Options:");
    lines.push_back("");
    // Splitting again lets the four blanks reach the wrapped description lines too, so they stay
    // under their first line.
    auto option_lines = text::split(option_help(columns), '\n');
    for (auto& l : option_lines) l = "    " + l;
    lines.push_back(text::join(option_lines, "\n"));
    lines.push_back("");
    return collapse_line_feeds(text::join(lines, "\n"));
}

std::string repl::render_command_help(const std::string& command, const session& s) const {
    std::vector<std::shared_ptr<command_builder>> registered;
    {
        // The list is copied under the mutex, so the renderer and the formatting below run without
        // it; the shared pointers keep the copied commands alive meanwhile.
        std::lock_guard lock(commands_mutex);
        registered = commands;
    }
    if (registered.empty()) return {};
    if (help_renderer) return help_renderer(command);
    const std::string key = text::lower(text::trim(command));

    std::vector<std::shared_ptr<command_builder>> matches;
    for (const auto& c : registered) {
        if (c->hidden || c->catch_all) continue;
        std::string prefix;
        // The key must equal a run of whole leading words: "dependency" selects "dependency" and
        // "dependency add", but "dep" selects neither. The break adds each command once.
        for (const auto& word : text::split(c->name, ' ')) {
            prefix = text::trim(prefix + " " + word);
            if (prefix == key) {
                matches.push_back(c);
                break;
            }
        }
    }
    const std::string header = !key.empty() && matches.empty() ? "\n  Invalid Command. Showing Help:\n" : "";
    // The level is how many leading words a shortened listing shows. The key "dependency" gives 2;
    // an empty or unmatched key without matches gives 1 and lists from all registered commands.
    const std::size_t level = matches.empty() ? 1 : text::split(key, ' ').size() + 1;
    const auto& candidates = matches.empty() ? registered : matches;

    std::uint64_t rows = 0;
    {
        std::lock_guard lock(s.guard);
        rows = s.window_rows;
    }
    // A window height of 0 never shortens. Otherwise the candidates plus six rows must fit: 20
    // candidates are shortened at 25 rows but not at 26.
    const bool shortened = rows != 0 && rows < candidates.size() + 6;

    std::vector<std::pair<std::string, std::string>> entries;
    std::uint64_t width = 0;
    for (const auto& c : candidates) {
        if (c->hidden || c->catch_all || c->unlisted) continue;
        // Longer names are left out here because the group lines below stand for them.
        if (shortened && word_count(c->name) > level) continue;
        std::vector<std::string> arguments;
        for (const auto& a : c->expected_args) arguments.push_back(command_builder::human_readable_arg_name(a));
        std::string left = c->name + (c->options.empty() ? "" : " [options]") + " " + text::join(arguments, " ");
        width = std::max<std::uint64_t>(width, left.size());
        entries.emplace_back(std::move(left), c->description.value_or(""));
    }

    std::vector<std::pair<std::string, std::size_t>> groups;
    for (const auto& c : candidates) {
        const auto words = text::split(text::trim(c->name), ' ');
        // Only names longer than the level are counted, which also keeps begin() + level in range.
        // At level 1, "dependency add" and "dependency remove" make the group "dependency" with
        // count 2; "dependency" itself adds nothing. Groups keep the order in which they first
        // appear.
        if (words.size() <= level) continue;
        const std::string group = text::join(std::vector<std::string>(words.begin(), words.begin() + level), " ");
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == group; });
        if (it == groups.end()) groups.emplace_back(group, 1);
        else ++it->second;
    }
    std::vector<std::string> group_lines;
    if (shortened) {
        for (const auto& [group, count] : groups)
            group_lines.push_back("    " + text::pad(group + " *", width, ' ') + "  " + std::to_string(count) +
                                  " sub-command" + (count == 1 ? "" : "s") + ".");
    }

    const std::uint64_t columns = s.columns();
    // With 80 columns and a width of 30 the description gets 38; when nothing would remain it gets
    // 0 rather than a wrapped unsigned value.
    const std::uint64_t description_width = width + 12 < columns ? columns - width - 12 : 0;
    std::vector<std::string> command_lines;
    for (const auto& [left, right] : entries) {
        auto description_lines = text::split(text::wrap(right, description_width), '\n');
        // The first line follows the name, so the loop starts at 1. The width + 6 blanks are the
        // four in front, the padded name and the two after it.
        for (std::size_t i = 1; i < description_lines.size(); ++i)
            description_lines[i] = std::string(width + 6, ' ') + description_lines[i];
        command_lines.push_back("    " + text::pad(left, width, ' ') + "  " + text::join(description_lines, "\n"));
    }
    const std::string commands_block =
        command_lines.empty() ? "" : "\n  Commands:\n\n" + text::join(command_lines, "\n") + "\n\n";
    const std::string groups_block =
        group_lines.empty() ? "" : "  Command Groups:\n\n" + text::join(group_lines, "\n") + "\n";
    std::string out = collapse_line_feeds(header + commands_block + "\n" + groups_block);
    // Without groups the text ends in three line feeds, which collapse to two, and one is dropped
    // here. With groups it ends in a single one and stays as it is.
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0) out.pop_back();
    return out;
}

}  // namespace ze::console::repl
