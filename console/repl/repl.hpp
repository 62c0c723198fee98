#pragma once
// The session engine: the registry of commands and the way a command line's words become
// a command's arguments. The sessions, the terminal and the workers that run lines join it
// as the library grows.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "console/repl/command_builder.hpp"
#include "console/repl/event_emitter.hpp"
#include "console/repl/value.hpp"

namespace ze::console::repl {

// How a command is registered; copied onto the builder's flags of the same names.
struct command_options {
    bool unlisted = false;
    bool mode = false;
    bool catch_all = false;
};

class repl : public event_emitter {
public:
    repl() = default;
    repl(const repl&) = delete;
    repl& operator=(const repl&) = delete;

    // Registers the command spec ("name <arg> [rest...]"): the name is the text before the
    // first bracket, the bracketed tokens its expected arguments. A registration of a name
    // already taken replaces that command in place, with a warning on standard error.
    command_builder& command(std::string_view spec, std::string_view description = {},
                             command_options options = {});

    // The arguments object of the command for the words (the strict reader when strict is
    // set), extended with extra when that is a defined object; or a rejection text.
    value read_words(const std::vector<std::string>& words, const command_builder& builder,
                     const value* extra) const;

    // Registered commands in registration order; guarded by commands_mutex.
    std::vector<std::shared_ptr<command_builder>> commands;
    // Command lines pass through the key=value normalisation before parsing.
    bool normalize_pairs = true;
    std::mutex commands_mutex;
    // Builders replaced or removed; kept alive as long as the engine.
    std::vector<std::shared_ptr<command_builder>> retired;
    // Command lines are read by the strict parser.
    bool strict = false;
};

}  // namespace ze::console::repl
