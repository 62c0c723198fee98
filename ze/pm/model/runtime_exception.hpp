#pragma once
// The one exception type of user-facing failures, whose message is a whole sentence
// formatted from a pattern checked at compile time, and the two failures that callers
// need to tell apart.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text/format.hpp"
#include "core/text/printable.hpp"

namespace ze::pm {

class runtime_exception : public std::runtime_error {
public:
    // The message is the pattern formatted with the arguments: no prefix, no full stop, no
    // newline added. "{{" and "}}" collapse even without arguments. what() is made to be
    // shown: the arguments (names, paths, texts of peers) come out printable, so only the
    // pattern's own line breaks and verbatim arguments (a compiler's output) remain.
    template <class... Args>
    runtime_exception(core::text::format_string<Args...> pattern, const Args&... args)
        : runtime_exception(render(pattern.get(), args...)) {}

    // The message with the exact bytes of the arguments, and where they lie in it.
    const std::string& message() const noexcept { return rendered_->text; }
    const std::vector<core::text::text_span>& values() const noexcept { return rendered_->values; }

private:
    struct rendering {
        std::string text;
        std::vector<core::text::text_span> values;
    };

    explicit runtime_exception(rendering text)
        : std::runtime_error(core::text::printable(text.text, text.values)),
          rendered_(std::make_shared<const rendering>(std::move(text))) {}

    template <class... Args>
    static rendering render(std::string_view pattern, const Args&... args) {
        rendering out;
        if constexpr (sizeof...(Args) == 0) {
            out.text = core::text::vformat(pattern, nullptr, 0);
        } else {
            const core::text::format_arg erased[] = {core::text::make_format_arg(args)...};
            core::text::vformat_to(out.text, pattern, erased, sizeof...(Args), &out.values);
        }
        return out;
    }

    // Shared, so that copying the exception never throws.
    std::shared_ptr<const rendering> rendered_;
};

// A failure's message for a log line: the exact text, and the spans of it that came from
// outside (a runtime_exception's arguments; all of any other exception's message).
struct failure_message {
    std::string text;
    std::vector<core::text::text_span> values;
    // For a pattern's field: the console journal shows the spans printable, the JSON
    // journal keeps every byte.
    core::text::marked marked() const { return {text, &values}; }
};
failure_message failure_message_of(const std::exception& failure);

// Logs the failure as one journal error, whatever command or stage it ends: the message's
// own line breaks stay, what came from outside is shown and never obeyed (the console
// journal), and the JSON journal keeps it as one line with every byte.
void failure_log(const std::exception& failure);

// The message of a failure as it may be shown at a terminal: a runtime_exception's what()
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
