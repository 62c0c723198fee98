#pragma once
// One command line on its way through the engine (command_wrapper) and what a command's
// action sees of one pipe stage of it (command_instance).
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "console/repl/action_callback.hpp"
#include "console/repl/command_builder.hpp"
#include "console/repl/value.hpp"

namespace ze::console::repl {

class session;
class repl;
class command_wrapper;

namespace detail {
struct command_set;
}  // namespace detail

class command_instance {
public:
    // The output of the stage: piped into the next stage, or printed above the prompt.
    void log_values(value values);
    void log(std::string text);

    std::string command;
    command_builder* definition = nullptr;
    value args;
    std::vector<std::string> words;
    ze::console::repl::session* session = nullptr;
    repl* owner = nullptr;
    command_instance* next = nullptr;
    command_wrapper* wrapper = nullptr;
    std::stop_token stop_token;
    std::weak_ptr<detail::command_set> set;
};

using action_function = std::function<value(command_instance&, value& arguments, action_callback)>;
using validate_function = std::function<value(command_instance&, value& arguments)>;

// Always held by shared ownership; an action that completes later keeps its line alive
// through shared_from_this.
class command_wrapper : public std::enable_shared_from_this<command_wrapper> {
public:
    std::string command;
    value args = value(variant(variant::map{}));
    std::function<void(value error, value data)> on_done;
    std::shared_ptr<std::promise<value>> result;
    std::shared_ptr<ze::console::repl::session> session;
    bool synchronous = false;
    value options;
    std::shared_ptr<command_builder> matched;
    action_function action;
    validate_function validate;
    std::vector<std::shared_ptr<command_instance>> stages;
    std::shared_ptr<command_instance> root;
    std::string history_line;
    bool recorded = true;  // false keeps the line out of the history (the exit that Ctrl-D types)
    std::stop_source stop;
    std::vector<std::string> words;

    // The completion step's state: exec_item ended a shown prompt, and the line completed.
    bool cancelled_prompt = false;
    std::atomic<bool> completed{false};
};

}  // namespace ze::console::repl
