#pragma once
// The run of one command line's pipe stages (command_set), and the stream buffer through
// which an in-process command writes its output lines into an instance (line_log).
#include <cstdint>
#include <functional>
#include <memory>
#include <streambuf>
#include <string>

#include "console/repl/command_wrapper.hpp"
#include "console/repl/value.hpp"

namespace ze::console::repl::detail {

struct command_set {
    std::shared_ptr<command_wrapper> wrapper;
    std::int32_t registered = 1;  // runs started
    std::int32_t completed = 0;   // runs that reported completion
    value error;                  // the first stage's
    value data;
    std::function<void(command_wrapper&, value error, value data)> callback;
    bool finished = false;
};

class line_log : public std::streambuf {
public:
    explicit line_log(command_instance& instance) : instance(instance) {}
    ~line_log() override;

    command_instance& instance;
    std::string pending;

protected:
    int_type overflow(int_type character) override;
};

}  // namespace ze::console::repl::detail
