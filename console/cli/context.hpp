#pragma once
// What parsing one command line produces and what the command's action receives:
// a typed value per option and argument, the names given on the line or by the
// environment, and the surplus positional words.
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "console/cli/io.hpp"
#include "core/containers/object.hpp"

namespace ze::console::cli {

// Reading a name that holds no value: a mistake in the code that reads it.
class context_error : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class context {
public:
    explicit context(const cli::io& streams) : io(streams) {}
    context(const context&) = delete;
    context& operator=(const context&) = delete;

    // Stores value under name (replacing whatever was there); provided marks it as given
    // on the command line or by the environment. A name once provided stays so.
    // T is one of int, bool, std::string and std::vector of those.
    template <class T>
    void set(std::string_view name, T value, bool provided);

    // Whether any value is stored under the name, a default included.
    bool has(std::string_view name) const;
    // Whether the value came from the command line or the environment.
    bool was_provided(std::string_view name) const;

    // The value stored under the name. Throws context_error when there is none and
    // std::bad_variant_access when it is of another type.
    template <class T>
    T get(std::string_view name) const;

    cli::io io;
    core::containers::object values;
    std::unordered_set<std::string> provided;
    std::vector<std::string> extra;
};

}  // namespace ze::console::cli
