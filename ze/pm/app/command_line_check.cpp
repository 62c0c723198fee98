// Pre-validation of a command line: a dry-run parse whose usage errors are put in the
// program's own words before anything is dispatched.
#include <cctype>
#include <iostream>

#include "console/cli/context.hpp"
#include "console/cli/group.hpp"
#include "console/cli/parse_arguments.hpp"
#include "console/cli/usage_error.hpp"
#include "ze/pm/application_view.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {

namespace cli = ze::console::cli;


// Returns quietly when the line may go on to the router and throws runtime_exception otherwise; no
// action runs here. `run` calls it after handling an empty line and `help`, so at(0) finds a word.
void application_view::command_line_check() const {
    const std::string& first = arguments.at(0);
    if (first == "--help" || first == "-h" || first == "--generate-completion") return;
    if (!first.empty() && first[0] == '-') {
        throw runtime_exception("pelk has no option '{}' of its own: --log-format goes before a command, and --help "
                                "or --generate-completion stand alone. See 'pelk help'.",
                                first);
    }
    // Names the command in error texts. A top-level command keeps the word as typed, even an
    // alias; inside a group the command's own name is appended instead.
    std::string path = first;
    const cli::command* command = command_named(router.root, first);
    // Index of the first word after the command: 1 for a top-level command, 2 for one inside a
    // group. A top-level command wins over a group of the same name, since groups are searched
    // only when no command matched.
    std::size_t words_start = 1;
    if (command == nullptr) {
        const cli::group* group = nullptr;
        for (const auto& candidate : router.root.groups) {
            if (candidate->name == first) {
                group = candidate.get();
                break;
            }
        }
        if (group == nullptr) throw runtime_exception("'{}' is not a pelk command. See 'pelk help'.", first);
        // A group alone, or one asked for help, names no command to check, so the router answers
        // it.
        if (arguments.size() < 2 || arguments[1] == "--help" || arguments[1] == "-h") return;
        command = command_named(*group, arguments[1]);
        if (command == nullptr) {
            throw runtime_exception("'{} {}' is not a pelk command. See 'pelk help {}'.", first, arguments[1], first);
        }
        path += " " + command->name;
        words_start = 2;
    }
    std::vector<std::string> words(arguments.begin() + static_cast<std::ptrdiff_t>(words_start), arguments.end());
    // A help word at any position, even after "--", skips the dry run, so that a missing argument
    // does not hide the help asked for.
    for (const auto& word : words) {
        if (word == "--help" || word == "-h") return;
    }
    // Takes the parsed values and is then dropped; `run` has the router parse the same words
    // again.
    cli::context scratch(cli::io{&std::cout, &std::cerr, {}, 0});
    try {
        cli::detail::parse_arguments(words, command->options, command->arguments, scratch, false);
    } catch (const cli::usage_error& error) {
        throw runtime_exception("pelk {}: {} See 'pelk help {}'.", path, usage_problem(error.what(), *command), path);
    }
}

// Works on its own copy of the parser's message. "No such option: --foo" becomes "no such option
// '--foo'." and returns at once, already in its final form.
std::string application_view::usage_problem(std::string message, const cli::command& command) {
    constexpr std::string_view no_such_option = "No such option: ";
    if (message.starts_with(no_such_option)) {
        return "no such option '" + message.substr(no_such_option.size()) + "'.";
    }
    for (const auto& argument : command.arguments) {
        const auto& choices = argument->allowed_choices();
        // The message is matched by its exact text, so a change in the parser's wording would
        // silently lose the list of choices. With choices a and b, "Missing argument 'x'." ends up
        // as "missing argument 'x': one of a, b."
        if (choices.empty() || message != "Missing argument '" + argument->name() + "'.") continue;
        message.pop_back();
        message += ": one of";
        for (std::size_t i = 0; i < choices.size(); ++i) message += (i == 0 ? " " : ", ") + choices[i];
        message += ".";
    }
    // The cast to unsigned char matters: std::tolower is undefined for a negative char, which a
    // non-ASCII byte can be.
    if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    if (message.empty() || message.back() != '.') message += ".";
    return message;
}

}  // namespace ze::pm
