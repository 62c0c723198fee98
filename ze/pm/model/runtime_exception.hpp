#pragma once
// The one exception type of user-facing failures, whose message is a whole sentence
// formatted from a pattern checked at compile time, and the two failures that callers
// need to tell apart.
#include <stdexcept>

#include "core/text/format.hpp"

namespace ze::pm {

class runtime_exception : public std::runtime_error {
public:
    // The message is the pattern formatted with the arguments, as it is: no prefix, no
    // full stop, no newline added. "{{" and "}}" collapse even without arguments.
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
            return core::text::vformat(pattern, erased, sizeof...(Args));
        }
    }
};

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
