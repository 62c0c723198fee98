#pragma once
// The message a failing call throws, for tests that compare error texts.
#include <exception>
#include <functional>
#include <string>

namespace ze::test {

// What the action throws as an Exception, by its message, or "(no exception)" when it
// returns; an exception of another type passes through.
template <class Exception = std::exception>
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.what();
    }
    return "(no exception)";
}

}  // namespace ze::test
