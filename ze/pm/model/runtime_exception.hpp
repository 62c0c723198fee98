#pragma once
// The one exception type of user-facing failures, whose message is a whole sentence
// formatted from a pattern checked at compile time, and the two failures that callers
// need to tell apart.
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text/format.hpp"
#include "core/text/printable.hpp"

namespace ze::pm {

class runtime_exception : public std::runtime_error {
public:
    // The message is the pattern formatted with the arguments: no prefix, no full stop, no
    // newline added. "{{" and "}}" collapse even without arguments. The message is made to
    // be shown: the arguments (names, paths, texts of peers) come out printable, so only
    // the pattern's own line breaks and verbatim arguments (a compiler's output) remain.
    template <class... Args>
    runtime_exception(core::text::format_string<Args...> pattern, const Args&... args)
        : std::runtime_error(render(pattern.get(), args...)) {}

private:
    template <class... Args>
    static std::string render(std::string_view pattern, const Args&... args) {
        if constexpr (sizeof...(Args) == 0) {
            return core::text::vformat(pattern, nullptr, 0);
        } else {
            const core::text::format_arg erased[] = {core::text::make_format_arg(args)...};
            std::string message;
            std::vector<core::text::text_span> values;
            core::text::vformat_to(message, pattern, erased, sizeof...(Args), &values);
            return core::text::printable(message, values);
        }
    }
};

// The message of a failure as it may be shown at a terminal: a runtime_exception's as it is
// (printable already, its line breaks its own), any other's made printable whole.
std::string shown_message(const std::exception& failure);

// JSON text or a descriptor document that can't be read.
class json_parse_exception : public runtime_exception {
public:
    using runtime_exception::runtime_exception;
};

// A compiled manifest plug-in built for another descriptor schema; answered by a rebuild.
class stale_descriptor_plugin : public runtime_exception {
public:
    using runtime_exception::runtime_exception;
};

}  // namespace ze::pm
