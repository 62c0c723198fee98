#pragma once
// One command of a command line: its options, positional arguments and action.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "console/cli/argument.hpp"
#include "console/cli/context.hpp"
#include "console/cli/io.hpp"
#include "console/cli/option.hpp"
#include "core/signals/signal.hpp"

namespace ze::console::cli {

class command {
public:
    // A command named name with the help flag (-h, --help) as its first option.
    explicit command(std::string name);
    command(command&& other) noexcept;
    command(const command&) = delete;
    command& operator=(const command&) = delete;
    ~command() = default;

    template <class T>
    command& add_option(option<T> opt) {
        options.push_back(std::make_unique<option<T>>(std::move(opt)));
        return *this;
    }
    command& add_argument(argument<std::string> arg);

    // Parses words (those after the command's name) and runs the action. Returns 0 after
    // help, 2 after a usage error, 1 when the action or a run signal's handler throws,
    // otherwise the action's result. prog is shown in the help's usage line.
    int run(const std::vector<std::string>& words, const std::string& prog, const cli::io& io) const;

    // "Error: " and the message, in red when styling is on, and a line feed.
    static void print_error(std::ostream& out, std::string_view message);

    std::string name;
    std::string description;
    std::vector<std::string> aliases;
    std::vector<std::unique_ptr<argument_base>> arguments;
    std::vector<std::unique_ptr<option_base>> options;
    // Empty: running the command shows its help.
    std::function<int(context&)> action;
    bool allow_extra = false;
    std::unique_ptr<core::signals::signal<const context&>> on_before_run;
    std::unique_ptr<core::signals::signal<const context&, int>> on_after_run;
    std::unique_ptr<core::signals::signal<const std::string&>> on_error;

private:
    void add_help_option();
};

}  // namespace ze::console::cli
