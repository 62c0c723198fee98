#pragma once
// The process-wide journal. Log with journal::emit_if (info, warn, debug; filtered by
// the threshold) or journal::error (never filtered). Each call builds one entry and
// hands it to every sink of the dispatcher signal, on the calling thread.
#include <atomic>
#include <memory>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/log/journal_entry.hpp"
#include "core/log/journal_serializer.hpp"
#include "core/signals/signal.hpp"
#include "core/text/format.hpp"

namespace ze::core::log {

// A pattern checked against the argument types at compile time, with the caller's location.
template <class... Args>
class basic_journal_format_loc {
public:
    template <class S>
        requires std::is_convertible_v<const S&, std::string_view>
    consteval basic_journal_format_loc(const S& pattern,
                                       std::source_location location = std::source_location::current())
        : pattern_(pattern), location_(location) {}

    constexpr text::basic_format_string<Args...> pattern() const { return pattern_; }
    constexpr const std::source_location& location() const { return location_; }

private:
    text::basic_format_string<Args...> pattern_;
    std::source_location location_;
};

template <class... Args>
using journal_format_loc = basic_journal_format_loc<std::type_identity_t<Args>...>;

// Where the default sink and the serializer sink write; set once at start-up.
class journal_stream {
public:
    static std::ostream*& target();
};

class journal {
public:
    using dispatcher_type = signals::signal<journal_entry>;

    template <class... Args>
    static void emit_if(journal_level level, journal_format_loc<Args...> pattern, Args&&... args) {
        if (static_cast<int>(level) > min_level().load()) return;
        dispatch(level, pattern.pattern().get(), pattern.location(), std::forward<Args>(args)...);
    }

    template <class... Args>
    static void error(journal_format_loc<Args...> pattern, Args&&... args) {
        dispatch(journal_level::error, pattern.pattern().get(), pattern.location(), std::forward<Args>(args)...);
    }

    // Entries pass emit_if when their level's number is at most this; 2 until set.
    static std::atomic<int>& min_level();

    // The signal every entry goes through; its first use connects the plain default sink.
    static dispatcher_type& dispatcher();

    // Replaces every sink with one that writes through the serializer.
    static void set_serializer(std::shared_ptr<journal_serializer> serializer);

    // The entry as the serializer set last (else the plain one) would write it, for text
    // that must be ready before it can be logged (by a signal handler, which can't log).
    static std::string rendered(journal_level level, std::string message,
                                std::source_location location = std::source_location::current());

private:
    template <class... Args>
    static void dispatch(journal_level level, std::string_view pattern, const std::source_location& location,
                         Args&&... args) {
        std::string message;
        std::vector<text::text_span> values;
        if constexpr (sizeof...(Args) == 0) {
            message = text::vformat(pattern, nullptr, 0);
        } else {
            const text::format_arg erased[] = {text::make_format_arg(args)...};
            message = text::vformat(pattern, erased, sizeof...(Args), &values);
        }
        emit_entry(level, location, std::move(message), std::move(values));
    }

    static void emit_entry(journal_level level, const std::source_location& location, std::string message,
                           std::vector<text::text_span> values);
};

}  // namespace ze::core::log
