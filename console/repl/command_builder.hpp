#pragma once
// One command of a session: its name and aliases, the positional arguments it expects,
// its options, and the callbacks that run, validate, cancel, help with and complete it.
// Registration creates the builder; the registering code fills in the rest at once, and
// from then on it is read-only data.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/repl/value.hpp"

namespace ze::console::repl {

class repl;
class command_instance;
class action_callback;

// Completes a typed word: calls the continuation with the candidates.
using completion_callback =
    std::function<void(const std::string& word, std::function<void(std::vector<std::string>)> done)>;

// One expected positional argument.
struct arg_detail {
    bool required = false;
    std::string name;  // without brackets and without a trailing "..."
    bool variadic = false;
};

// One option, read from its definition text such as "-s, --long <value>".
class option {
public:
    option(std::string flags, std::string description, completion_callback autocomplete);

    std::string flags;         // the definition text as given
    bool required = false;     // takes a value in angle brackets
    bool optional = false;     // takes a value in square brackets
    bool polarity = true;      // false for a "-no-" option: what a bare occurrence stands for
    std::string short_name;    // such as -s
    std::string long_name;     // such as --long
    std::string description;
    completion_callback autocomplete;
};

class command_builder {
public:
    command_builder(std::string name, repl& parent) : name(std::move(name)), parent(parent) {}
    command_builder(const command_builder&) = delete;
    command_builder& operator=(const command_builder&) = delete;

    // Appends the bracketed tokens as expected arguments, then orders them: required
    // before optional, and within each, plain before variadic (stable otherwise).
    void parse_expected_args(const std::vector<std::string>& tokens);

    // Appends an alias; throws std::invalid_argument when another registered command holds it.
    void add_alias(const std::string& alias);

    // <name>, [name], <name...> or [name...].
    static std::string human_readable_arg_name(const arg_detail& argument);

    // Help texts: "[options] [command] <args>", the options' lines, and the whole help.
    // With the terminal's columns, descriptions wrap to fit them; 0 leaves them whole.
    std::string usage() const;
    std::string option_help(std::uint64_t columns = 0) const;
    std::string help_information(std::uint64_t columns = 0) const;

    std::vector<std::shared_ptr<command_builder>> subcommands;
    std::vector<option> options;
    std::vector<arg_detail> expected_args;
    std::vector<std::string> aliases;
    std::string name;
    bool hidden = false;
    bool mode = false;
    bool catch_all = false;
    bool unlisted = false;
    bool allow_unknown_options = false;
    bool argv_mode = false;
    // The action answers at once and never waits (no child, no input, no lock held by a
    // line): a line of this command alone runs on the thread that queued it, without the
    // hand-over to a worker of its own.
    bool quick = false;
    repl& parent;
    std::function<value(command_instance&, value& arguments, action_callback)> action;
    std::function<value(command_instance&, value& arguments, action_callback)> init;
    std::function<value(command_instance&, value& arguments)> validate;
    std::function<void(command_instance&)> cancel;
    std::function<void(command_instance&)> done;
    std::function<void(const value& arguments, action_callback)> help;
    std::function<std::string(std::string command, std::string arguments)> parse;
    completion_callback autocomplete;
    std::optional<std::string> delimiter;
    std::optional<std::string> description;
    std::optional<std::string> custom_usage;
    std::map<std::string, std::vector<std::string>> types;
};

}  // namespace ze::console::repl
