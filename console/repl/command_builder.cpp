/*
 * Reads the definition texts of options and positional arguments into the fields that binding and
 * help rely on, and guards aliases against duplicates. An option is split up once, in its
 * constructor. Expected arguments are kept sorted, because they are later matched to typed words
 * by position. The alias check looks through the commands registered with the parent session.
 */
#include "console/repl/command_builder.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "console/repl/repl.hpp"

namespace ze::console::repl {

option::option(std::string flags_text, std::string description_text, completion_callback complete)
    : flags(std::move(flags_text)), description(std::move(description_text)), autocomplete(std::move(complete)) {
    required = flags.find('<') != std::string::npos;
    optional = flags.find('[') != std::string::npos;
    polarity = flags.find("-no-") == std::string::npos;

    std::vector<std::string> tokens;
    std::size_t i = 0;
    // Two tokens are enough: in "-s, --long <value>" the placeholder comes third and is never cut
    // out, as the searches above have already found its bracket.
    while (i < flags.size() && tokens.size() < 2) {
        const std::size_t start = flags.find_first_not_of(" ,|", i);
        if (start == std::string::npos) break;
        const std::size_t stop = std::min(flags.find_first_of(" ,|", start), flags.size());
        tokens.push_back(flags.substr(start, stop - start));
        i = stop;
    }
    // The prefix alone decides the field, so two short spellings share one: "-a, -b" leaves -b as
    // the short name.
    auto assign = [this](const std::string& token) {
        (token.rfind("--", 0) == 0 ? long_name : short_name) = token;
    };
    if (!tokens.empty()) assign(tokens[0]);
    // A second token names the other spelling, unless it is the value placeholder.
    if (tokens.size() >= 2 && tokens[1][0] != '<' && tokens[1][0] != '[') assign(tokens[1]);
}

void command_builder::parse_expected_args(const std::vector<std::string>& tokens) {
    for (const auto& token : tokens) {
        if (token.size() < 2) continue;
        if (token[0] != '<' && token[0] != '[') continue;
        arg_detail argument;
        argument.required = token[0] == '<';
        argument.name = token.substr(1, token.size() - 2);
        // The name must be longer than the dots themselves, so "[...]" stays a plain argument
        // called "...".
        if (argument.name.size() > 3 && argument.name.compare(argument.name.size() - 3, 3, "...") == 0) {
            argument.name.resize(argument.name.size() - 3);
            argument.variadic = true;
        }
        if (!argument.name.empty()) expected_args.push_back(std::move(argument));
    }
    // With required arguments in front, a line that is too short can't fill an optional one while
    // a required one goes without. The whole list is sorted again on each call, including
    // arguments from earlier calls.
    std::stable_sort(expected_args.begin(), expected_args.end(), [](const arg_detail& a, const arg_detail& b) {
        if (a.required != b.required) return a.required;
        if (a.variadic != b.variadic) return !a.variadic;
        return false;
    });
}

void command_builder::add_alias(const std::string& alias) {
    std::vector<std::shared_ptr<command_builder>> registered;
    {
        std::lock_guard lock(parent.commands_mutex);
        registered = parent.commands;
    }
    // Works on a copy of the list, so the lock is not held during the search. A registered command
    // finds itself there too, so repeating its own alias also throws.
    for (const auto& command : registered) {
        if (std::find(command->aliases.begin(), command->aliases.end(), alias) != command->aliases.end()) {
            throw std::invalid_argument("Duplicate alias \"" + alias + "\" for command \"" + name +
                                        "\" detected. Was first reserved by command \"" + command->name + "\".");
        }
    }
    aliases.push_back(alias);
}

std::string command_builder::human_readable_arg_name(const arg_detail& argument) {
    std::string inner = argument.name + (argument.variadic ? "..." : "");
    return argument.required ? "<" + inner + ">" : "[" + inner + "]";
}

}  // namespace ze::console::repl
