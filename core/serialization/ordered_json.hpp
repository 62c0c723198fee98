#pragma once
// The JSON value of every document pelk reads or writes. Objects keep their members
// in insertion order, so a document comes out in the order its writer built it and a
// document read and written again keeps the order of its input.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ze::core::serialization {

class ordered_json {
public:
    using array_t = std::vector<ordered_json>;
    using member_t = std::pair<std::string, ordered_json>;
    using object_t = std::vector<member_t>;

    // The alternatives in the order of their kind numbers, which callers test.
    using value_t = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, array_t, object_t>;
    enum class kind : std::size_t { null = 0, boolean = 1, integer = 2, floating = 3, string = 4, array = 5, object = 6 };

    // What the reader throws: its short text, and the byte index where reading stopped.
    class parse_error : public std::runtime_error {
    public:
        parse_error(const std::string& message, std::size_t offset);
        std::size_t offset;
    };

    // The reader. It keeps a view of the text (the caller keeps the text alive) and the
    // index of the next unread byte; the nesting depth is passed down as an argument.
    class parser {
    public:
        explicit parser(std::string_view text, std::size_t position = 0) noexcept : text(text), pos(position) {}

        // Reads exactly one value starting at pos, without skipping white space on
        // either side; depth is the nesting level of that value (0 for a document).
        ordered_json value(int depth);
        // Throws parse_error with the message and the current position.
        [[noreturn]] void fail(const char* message) const;

        std::string_view text;
        std::size_t pos;

    private:
        ordered_json obj(int depth);
        ordered_json arr(int depth);
        std::string str();
        ordered_json num();
        void skip_white_space() noexcept;
        unsigned hex4();
    };

    ordered_json() noexcept = default;
    ordered_json(std::nullptr_t) noexcept {}
    ordered_json(bool b) noexcept : value(b) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    ordered_json(T i) noexcept : value(static_cast<std::int64_t>(i)) {}
    template <std::floating_point T>
    ordered_json(T d) noexcept : value(static_cast<double>(d)) {}
    ordered_json(std::string s) noexcept : value(std::move(s)) {}
    // A string literal is a string, never a boolean.
    ordered_json(const char* s) : value(std::string(s)) {}
    ordered_json(std::string_view s) : value(std::string(s)) {}
    ordered_json(array_t a) noexcept : value(std::move(a)) {}
    ordered_json(object_t o) noexcept : value(std::move(o)) {}

    kind type() const noexcept { return static_cast<kind>(value.index()); }
    bool is_null() const noexcept { return value.index() == 0; }
    bool is_bool() const noexcept { return value.index() == 1; }
    bool is_integer() const noexcept { return value.index() == 2; }
    bool is_double() const noexcept { return value.index() == 3; }
    bool is_string() const noexcept { return value.index() == 4; }
    bool is_array() const noexcept { return value.index() == 5; }
    bool is_object() const noexcept { return value.index() == 6; }

    // Const accessors: never change the value, never throw. A value of another kind
    // answers with a shared empty string, array or object, or the shared null.
    const std::string& as_string() const noexcept;
    const array_t& as_array() const noexcept;
    const object_t& as_object() const noexcept;
    const ordered_json* find(std::string_view key) const noexcept;
    const ordered_json& operator[](std::string_view key) const noexcept;
    bool get_bool(std::string_view key, bool fallback) const noexcept;
    std::string get_string(std::string_view key, std::string fallback) const;

    // Mutating accessors: a value of the wrong kind is replaced by an empty array or object.
    array_t& as_array();
    object_t& as_object();
    // The first member with the key; appended as null when there is none.
    ordered_json& operator[](std::string_view key);
    void push_back(ordered_json element);
    // Removes the first member with the key; false when there was none.
    bool erase(std::string_view key);

    // What the writer does with bytes of a string that are not UTF-8: keeps them (pelk's
    // own files read them back byte for byte), or replaces each stretch with U+FFFD, for
    // text that other programs and terminals read.
    enum class invalid_utf8 { kept, replaced };

    // Appends the text: compact when indent < 0, else indent spaces per level;
    // depth is the nesting level of this value (0 for a document). Control characters
    // in strings are always escaped.
    void write(std::string& out, int indent, int depth, invalid_utf8 invalid = invalid_utf8::kept) const;
    std::string dump(int indent, invalid_utf8 invalid = invalid_utf8::kept) const;
    // Appends text as a JSON string literal, quotes included.
    static void escape(std::string& out, std::string_view text, invalid_utf8 invalid = invalid_utf8::kept);

    friend bool operator==(const ordered_json& a, const ordered_json& b) noexcept { return a.value == b.value; }

    value_t value;
};

}  // namespace ze::core::serialization
