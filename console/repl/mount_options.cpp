/*
 * Registers the nodes of a command-line framework tree as session commands. mount_command and
 * mount_group each add one level to the path they are given, register the node through
 * mount_route, and then fill in arguments, options and completion on the builder it returns; a
 * group that does not chain goes on to mount its children with the longer path. The typed words
 * reach an action under "argv" and go either to the caller's executor or to the node's own run.
 * Help and in-process actions refer to the nodes without copying them, so the tree must outlive
 * the registered commands.
 */
#include "console/repl/mount_options.hpp"

#include <ostream>
#include <sstream>
#include <utility>

#include "console/cli/render_help.hpp"
#include "console/repl/autocomplete.hpp"
#include "console/repl/command_set.hpp"
#include "console/repl/repl.hpp"
#include "console/repl/text.hpp"

namespace ze::console::repl::detail {

namespace {

bool path_hint(const std::string& hint) {
    const std::string lowered = text::lower(hint);
    return lowered == "path" || lowered == "file" || lowered == "dir" || lowered == "directory";
}

std::string without_trailing_line_ends(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// An undefined "argv" gives an empty list, so a command typed without further words still runs.
std::vector<std::string> argv_of(const value& arguments) {
    const value_const_reference argv = arguments.find("argv");
    return argv.defined() ? argv.strings() : std::vector<std::string>();
}

// Runs the framework node in process, its output lines logged on the instance as they come.
template <class Node>
void run_in_process(const Node& node, const std::string& primary, command_instance& instance, const value& arguments,
                    const action_callback& done) {
    const std::vector<std::string> words = argv_of(arguments);
    int status = 0;
    // Error output is held back until the status is known: after a failure it becomes the error
    // given to done, after a success it is logged as a warning.
    std::ostringstream errors;
    {
        // The block ends the stream and its line log before anything below logs or completes, so a
        // last output line without a line feed still comes out ahead of the warnings.
        line_log lines(instance);
        std::ostream out(&lines);
        const cli::io io{&out, &errors, instance.stop_token, static_cast<int>(instance.session->columns())};
        status = node.run(words, primary, io);
        out.flush();
    }
    const std::string error_text = without_trailing_line_ends(errors.str());
    if (status != 0) {
        // Written text wins over the number: status 3 with "it broke\n" reports "it broke", while
        // status 2 with nothing written reports "exit status 2".
        done(value(!error_text.empty() ? error_text : "exit status " + std::to_string(status)));
        return;
    }
    if (!error_text.empty()) instance.log(error_text);
    done(value(), value(variant(0.0)));
}

template <class Node>
command_builder& mount_node(repl& target, const Node& node, const mount_path& path, const mount_options& options) {
    // front() needs at least one spelling. That holds as long as no level of the path is empty,
    // and both mount functions start their level with the node's name.
    const auto all = spellings(path);
    const std::string primary = all.front();
    command_builder& builder = target.command(primary, node.description);
    builder.argv_mode = true;
    for (std::size_t i = 1; i < all.size(); ++i) builder.add_alias(all[i]);
    // The node is captured by reference and the primary spelling by value, because the local
    // string is gone when help is asked for.
    builder.help = [&node, primary](const value&, action_callback done) {
        done(value(without_trailing_line_ends(cli::render_help(node, primary, 0))));
    };
    // The executor is copied into the action, so the options may be destroyed once mounting is
    // over.
    if (options.execute) {
        builder.action = adapt_action([execute = options.execute, primary](command_instance& instance, value& arguments,
                                                                           action_callback done) {
            // The words begin with the primary spelling whatever alias was typed: "dep a 007"
            // reaches the executor as "dependency", "add", "007".
            std::vector<std::string> words = text::split(primary, ' ');
            const auto typed = argv_of(arguments);
            words.insert(words.end(), typed.begin(), typed.end());
            execute(instance, words, std::move(done));
        });
    } else {
        builder.action = adapt_action([&node, primary](command_instance& instance, value& arguments,
                                                       action_callback done) {
            run_in_process(node, primary, instance, arguments, done);
        });
    }
    return builder;
}

}  // namespace

std::vector<std::string> spellings(const mount_path& path) {
    // Starts from one empty prefix, which lets the first level go in without a leading blank. An
    // empty path therefore gives a single empty string.
    std::vector<std::string> current{std::string()};
    for (const auto& level : path) {
        std::vector<std::string> next;
        // Prefixes vary slowest and each level's name precedes its aliases, so the first result is
        // made of names only. Levels of 2 and 2 spellings give 4 results; an empty level would
        // leave none.
        for (const auto& p : current) {
            for (const auto& s : level) next.push_back(p.empty() ? s : p + " " + s);
        }
        current = std::move(next);
    }
    return current;
}

// The returned action always yields an empty value at once; the outcome travels only through the
// callback, which f must complete.
action_function adapt_action(std::function<void(command_instance&, value& arguments, action_callback)> f) {
    return [f = std::move(f)](command_instance& instance, value& arguments, action_callback done) -> value {
        f(instance, arguments, std::move(done));
        return {};
    };
}

command_builder& mount_route(repl& target, const cli::command& command, const mount_path& path,
                             const mount_options& options) {
    return mount_node(target, command, path, options);
}

command_builder& mount_route(repl& target, const cli::group& group, const mount_path& path,
                             const mount_options& options) {
    return mount_node(target, group, path, options);
}

option completion_option(const cli::option_base& framework_option, const mount_options& options) {
    std::string flags;
    // An option with short name "j", long name "jobs" and hint "integer" becomes "-j, --jobs
    // <integer>"; without a short name the text starts at "--".
    if (!framework_option.short_name().empty()) flags += "-" + framework_option.short_name() + ", ";
    flags += "--" + framework_option.long_name();
    const std::string hint = framework_option.type_hint();
    if (!hint.empty()) flags += " <" + text::lower(hint) + ">";

    completion_callback complete;
    // Fixed choices take precedence over file names. Flags and counting options get no completion
    // here, as they take no value.
    if (!framework_option.allowed_choices().empty()) {
        complete = adapt_autocomplete(framework_option.allowed_choices());
    } else if (!framework_option.is_flag() && !framework_option.is_counting()) {
        // A caller's takes_path decides alone when it is set; the type hint counts only in its
        // absence.
        const bool path = options.takes_path ? options.takes_path(framework_option.long_name()) : path_hint(hint);
        if (path) complete = adapt_autocomplete(&autocomplete::files);
    }
    return option(std::move(flags), framework_option.help_text(), std::move(complete));
}

// The path is taken by value, so the level added here does not show up in the paths of sibling
// nodes.
void mount_command(repl& target, const cli::command& command, mount_path path, const mount_options& options) {
    std::vector<std::string> level{command.name};
    level.insert(level.end(), command.aliases.begin(), command.aliases.end());
    path.push_back(std::move(level));
    command_builder& builder = mount_route(target, command, path, options);

    std::vector<std::string> choices;
    bool takes_path = false;
    for (const auto& argument : command.arguments) {
        builder.expected_args.push_back({argument->is_required(), argument->name(), argument->is_variadic()});
        const auto& allowed = argument->allowed_choices();
        // The choices of all arguments land in one list, since the command has a single completion
        // that is not told which argument is being typed.
        choices.insert(choices.end(), allowed.begin(), allowed.end());
        if (!takes_path)
            takes_path = options.takes_path ? options.takes_path(argument->name()) : path_hint(argument->type_hint());
    }
    for (const auto& framework_option : command.options)
        builder.options.push_back(completion_option(*framework_option, options));
    if (takes_path) {
        // File names depend on the word being typed, so they are looked up on each request and put
        // after the fixed choices.
        builder.autocomplete = adapt_autocomplete([choices](const std::string& word) {
            std::vector<std::string> candidates = choices;
            const auto names = autocomplete::files(word);
            candidates.insert(candidates.end(), names.begin(), names.end());
            return candidates;
        });
    } else if (!choices.empty()) {
        builder.autocomplete = adapt_autocomplete(std::move(choices));
    }
}

void mount_group(repl& target, const cli::group& group, mount_path path, const mount_options& options) {
    std::vector<std::string> level{group.name};
    level.insert(level.end(), group.aliases.begin(), group.aliases.end());
    path.push_back(std::move(level));
    command_builder& builder = mount_route(target, group, path, options);
    // One optional, variadic placeholder lets the group's own command accept a line with no
    // subcommand or with any number of words.
    builder.expected_args.push_back({false, "command", true});
    // The children of a chaining group are not registered as commands of their own; their names,
    // without aliases, are only offered as completions of the group.
    if (group.chain) {
        std::vector<std::string> names;
        for (const auto& command : group.commands) names.push_back(command->name);
        for (const auto& sub : group.groups) names.push_back(sub->name);
        builder.autocomplete = adapt_autocomplete(std::move(names));
        return;
    }
    for (const auto& command : group.commands) mount_command(target, *command, path, options);
    for (const auto& sub : group.groups) mount_group(target, *sub, path, options);
}

}  // namespace ze::console::repl::detail
