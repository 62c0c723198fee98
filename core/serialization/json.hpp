#pragma once
// A small JSON facility beside ordered_json: one number kind (double), objects sorted by
// key, a lenient reader and a compact writer. The shell's history store keeps its list
// of lines with it.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ze::core::serialization::json {

class value {
public:
    using array_t = std::vector<value>;
    // Sorted by key byte by byte (unsigned), a prefix before its extensions.
    using object_t = std::map<std::string, value, std::less<>>;
    // The alternatives in the order of their kind numbers.
    using data_t = std::variant<std::nullptr_t, bool, double, std::string, array_t, object_t>;

    value() noexcept = default;
    value(std::nullptr_t) noexcept {}
    value(bool b) noexcept : data(b) {}
    value(double d) noexcept : data(d) {}
    template <class T>
        requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, double>)
    value(T n) noexcept : data(static_cast<double>(n)) {}
    value(std::string s) noexcept : data(std::move(s)) {}
    // A string literal is a string, never a boolean.
    value(const char* s) : data(std::string(s)) {}
    value(array_t a) noexcept : data(std::move(a)) {}
    value(object_t o) noexcept : data(std::move(o)) {}

    friend bool operator==(const value& a, const value& b) noexcept { return a.data == b.data; }

    data_t data;
};

// The compact text of the value: no white space, members in key order.
std::string dump(const value& v);
// The text as a JSON string literal, quotes included.
std::string quote(std::string_view text);

namespace detail {

// The reader's whole state: a view of the text (kept alive by the caller), the index of
// the next unread byte and the nesting depth. A document is read by raising depth to 1,
// calling element, lowering it again and then checking that only white space is left.
struct reader {
    std::string_view text;
    std::size_t pos = 0;
    std::size_t depth = 0;

    // One value, white space before it skipped; pos is left just after it.
    value element();
    // White space skipped, then one string literal; its decoded bytes.
    std::string string();
    // The four hexadecimal digits of a code escape at pos.
    unsigned hex4();
    // White space skipped; consumes c and answers true when it is next.
    bool take(char c);
    // White space as the C locale's isspace has it.
    void skip_white_space() noexcept;
    // Throws std::invalid_argument "json: <what> at byte <pos>".
    [[noreturn]] void fail(std::string_view what) const;
};

}  // namespace detail

}  // namespace ze::core::serialization::json
