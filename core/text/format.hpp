#pragma once
// A small text formatter with the pattern language of std::format, for the compilers
// that don't have <format> yet: "{}" fields taken in order, "{{" and "}}" for braces,
// and the field format [[fill]align][sign][#][0][width][.precision][type]. Chrono
// time points take strftime-like specifications ("{:%FT%T}"). Patterns given as
// literals are checked against the number of arguments at compile time.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/text/text_span.hpp"

namespace ze::core::text {

// A pattern that can't be formatted with the arguments it was given.
class format_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct format_spec {
    std::string_view fill_bytes = " ";
    char align = 0;       // '<', '>', '^' or 0 for the type's default
    char sign = 0;        // '+', '-', ' ' or 0
    bool alternate = false;
    bool zero_pad = false;
    int width = -1;
    int precision = -1;
    char type = 0;
    std::string_view chrono;  // the whole specification when it is a chrono one ("%FT%T")
};

// Parses the text between ':' and '}' of a field; throws format_error on bad text.
format_spec parse_spec(std::string_view text);

namespace detail {
// Appends text to out, padded to the field's width with its fill and alignment.
void pad(std::string& out, std::string_view text, const format_spec& spec, char default_align);
void format_signed(std::string& out, long long value, const format_spec& spec);
void format_unsigned(std::string& out, unsigned long long value, const format_spec& spec, bool negative = false);
void format_double(std::string& out, double value, const format_spec& spec);
void format_string(std::string& out, std::string_view value, const format_spec& spec);
void format_pointer(std::string& out, const void* value, const format_spec& spec);
void format_time(std::string& out, std::int64_t seconds, std::int64_t fraction, int fraction_digits, const format_spec& spec);
}  // namespace detail

// How a type is written. Specialise it for types of your own.
template <class T, class = void>
struct formatter;

template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
struct formatter<T> {
    static void format(std::string& out, T value, const format_spec& spec) {
        if constexpr (std::is_signed_v<T>) {
            detail::format_signed(out, static_cast<long long>(value), spec);
        } else {
            detail::format_unsigned(out, static_cast<unsigned long long>(value), spec);
        }
    }
};

template <>
struct formatter<bool> {
    static void format(std::string& out, bool value, const format_spec& spec) {
        if (spec.type == 0 || spec.type == 's') {
            detail::pad(out, value ? "true" : "false", spec, '<');
        } else {
            detail::format_unsigned(out, value ? 1u : 0u, spec);
        }
    }
};

template <>
struct formatter<char> {
    static void format(std::string& out, char value, const format_spec& spec) {
        if (spec.type == 0 || spec.type == 'c') {
            detail::pad(out, std::string_view(&value, 1), spec, '<');
        } else {
            detail::format_unsigned(out, static_cast<unsigned char>(value), spec);
        }
    }
};

template <std::floating_point T>
struct formatter<T> {
    static void format(std::string& out, T value, const format_spec& spec) {
        detail::format_double(out, static_cast<double>(value), spec);
    }
};

template <class T>
    requires std::is_convertible_v<const T&, std::string_view>
struct formatter<T> {
    static void format(std::string& out, const T& value, const format_spec& spec) {
        detail::format_string(out, std::string_view(value), spec);
    }
};

template <>
struct formatter<std::filesystem::path> {
    static void format(std::string& out, const std::filesystem::path& value, const format_spec& spec) {
        detail::format_string(out, value.native(), spec);
    }
};

template <class T>
    requires(!std::is_convertible_v<T*, const char*>)
struct formatter<T*> {
    static void format(std::string& out, const T* value, const format_spec& spec) {
        detail::format_pointer(out, static_cast<const void*>(value), spec);
    }
};

template <>
struct formatter<std::nullptr_t> {
    static void format(std::string& out, std::nullptr_t, const format_spec& spec) {
        detail::format_pointer(out, nullptr, spec);
    }
};

template <class Duration>
struct formatter<std::chrono::time_point<std::chrono::system_clock, Duration>> {
    static void format(std::string& out, const std::chrono::time_point<std::chrono::system_clock, Duration>& value,
                       const format_spec& spec) {
        using namespace std::chrono;
        auto whole = floor<seconds>(value);
        auto rest = value - whole;
        // Decimals of the second follow the duration's own precision, as std::format does.
        int digits = 0;
        std::int64_t fraction = 0;
        using period = typename Duration::period;
        if constexpr (period::den > 1) {
            for (std::intmax_t den = 1; den < period::den; den *= 10) ++digits;
            fraction = duration_cast<Duration>(rest).count() * period::num;
        }
        detail::format_time(out, whole.time_since_epoch().count(), fraction, digits, spec);
    }
};

// Anything else that can be written to a stream (thread identifiers, for one).
template <class T>
    requires requires(std::ostream& os, const T& v) { os << v; }
struct formatter<T, std::enable_if_t<!std::is_arithmetic_v<T> && !std::is_pointer_v<T> &&
                                     !std::is_convertible_v<const T&, std::string_view> &&
                                     !std::is_same_v<T, std::filesystem::path>>> {
    static void format(std::string& out, const T& value, const format_spec& spec) {
        std::ostringstream stream;
        stream << value;
        detail::format_string(out, stream.str(), spec);
    }
};

// Text placed into a message as it is, never shown through printable(): the output of a
// compiler or a task, or text that was made printable already.
struct verbatim {
    std::string_view text;
};

template <>
struct formatter<verbatim> {
    static void format(std::string& out, const verbatim& value, const format_spec& spec) {
        detail::format_string(out, value.text, spec);
    }
};

// Lines from outside, each made printable already (what a compiler wrote): placed as they
// are, their line feeds kept, and counted as a value whose lines are its own.
struct outside_lines {
    std::string_view text;
};

template <>
struct formatter<outside_lines> {
    static void format(std::string& out, const outside_lines& value, const format_spec& spec) {
        detail::format_string(out, value.text, spec);
    }
};

// Text formatted before, with the spans of the values that were filled into it: placed
// whole, and those spans (only) count as values of the new text too. A failure's message
// goes into a log line so.
struct marked {
    std::string_view text;
    const std::vector<text_span>* values = nullptr;
};

template <>
struct formatter<marked> {
    static void format(std::string& out, const marked& value, const format_spec& spec) {
        detail::format_string(out, value.text, spec);
    }
};

// One argument, type-erased.
struct format_arg {
    const void* value;
    void (*write)(std::string&, const void*, const format_spec&);
    bool verbatim = false;
    const std::vector<text_span>* inner = nullptr;  // a marked argument's own value spans
    bool lines = false;                              // an outside_lines argument
};


template <class T>
format_arg make_format_arg(const T& value) {
    using plain = std::remove_cvref_t<std::decay_t<T>>;
    if constexpr (std::is_array_v<std::remove_cvref_t<T>>) {
        // A character array is a string; keep the pointer alive through the array itself.
        return format_arg{&value, [](std::string& out, const void* p, const format_spec& spec) {
                              const T& array = *static_cast<const T*>(p);
                              formatter<std::string_view>::format(out, std::string_view(array), spec);
                          }};
    } else {
        const std::vector<text_span>* inner = nullptr;
        if constexpr (std::is_same_v<plain, marked>) inner = value.values;
        return format_arg{&value,
                          [](std::string& out, const void* p, const format_spec& spec) {
                              formatter<plain>::format(out, *static_cast<const plain*>(p), spec);
                          },
                          std::is_same_v<plain, verbatim> || std::is_same_v<plain, marked>, inner,
                          std::is_same_v<plain, outside_lines>};
    }
}

namespace detail {
// Never constexpr: calling it in a constant evaluation is what reports a bad pattern.
void pattern_does_not_match_arguments();

// Counts the fields of a pattern; -1 when braces are unbalanced.
constexpr int count_fields(std::string_view pattern) {
    int fields = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '{') {
            if (i + 1 < pattern.size() && pattern[i + 1] == '{') {
                ++i;
                continue;
            }
            int depth = 1;
            ++i;
            while (i < pattern.size() && depth > 0) {
                if (pattern[i] == '{') ++depth;
                if (pattern[i] == '}') --depth;
                if (depth > 0) ++i;
            }
            if (depth != 0) return -1;
            ++fields;
        } else if (c == '}') {
            if (i + 1 < pattern.size() && pattern[i + 1] == '}') {
                ++i;
                continue;
            }
            return -1;
        }
    }
    return fields;
}
}  // namespace detail

// A pattern known when the program is compiled, checked against its arguments.
template <class... Args>
class basic_format_string {
public:
    template <class S>
        requires std::is_convertible_v<const S&, std::string_view>
    consteval basic_format_string(const S& pattern) : pattern_(pattern) {
        if (detail::count_fields(pattern_) != static_cast<int>(sizeof...(Args))) {
            detail::pattern_does_not_match_arguments();
        }
    }
    constexpr std::string_view get() const { return pattern_; }

private:
    std::string_view pattern_;
};

template <class... Args>
using format_string = basic_format_string<std::type_identity_t<Args>...>;

// Formats args into pattern; throws format_error when they don't match. When arguments is
// given, the span of every argument is appended to it: none for a verbatim one, a marked
// one's own spans for it.
std::string vformat(std::string_view pattern, const format_arg* args, std::size_t count,
                    std::vector<text_span>* arguments = nullptr);
void vformat_to(std::string& out, std::string_view pattern, const format_arg* args, std::size_t count,
                std::vector<text_span>* arguments = nullptr);

template <class... Args>
std::string format(format_string<Args...> pattern, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return vformat(pattern.get(), nullptr, 0);
    } else {
        const format_arg erased[] = {make_format_arg(args)...};
        return vformat(pattern.get(), erased, sizeof...(Args));
    }
}

// For patterns that are only known at run time.
template <class... Args>
std::string runtime_format(std::string_view pattern, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return vformat(pattern, nullptr, 0);
    } else {
        const format_arg erased[] = {make_format_arg(args)...};
        return vformat(pattern, erased, sizeof...(Args));
    }
}

// The items as prose: "a", "a and b", "a, b and c".
template <class Items>
std::string listed(const Items& items) {
    std::string text;
    std::size_t i = 0;
    for (const auto& item : items) {
        if (i > 0) text += i + 1 == std::size(items) ? " and " : ", ";
        text += item;
        ++i;
    }
    return text;
}

}  // namespace ze::core::text
