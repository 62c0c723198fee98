/*
 * Converts option texts to int, bool or string and stores them in a context under the option's
 * long name. Conversion goes through parse_checked, which compares the raw text with the choices,
 * converts it, and turns a refusal into a usage_error naming the option. The last argument of
 * ctx.set tells a given value (true) from a default (false). Defaults have to be stored before
 * given values, because append_one extends the list it finds and a later store_default would
 * overwrite it.
 */
#include "console/cli/option.hpp"

#include <climits>

#include "console/cli/context.hpp"
#include "console/cli/usage_error.hpp"

namespace ze::console::cli {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

namespace detail {

int type_traits<int>::parse(std::string_view text) {
    auto fail = [&]() { return value_parse_error("'" + std::string(text) + "' is not a valid integer."); };
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::size_t digits_start = i;
    long long magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // This cannot overflow: the cap below keeps magnitude at 2147483649 or less, and ten times
        // that fits a long long.
        magnitude = magnitude * 10 + (text[i] - '0');
        // Past the range already: stop growing, but keep reading digits.
        if (magnitude > static_cast<long long>(INT_MAX) + 1) magnitude = static_cast<long long>(INT_MAX) + 2;
    }
    // The first test refuses "" and "-", the second refuses "42 " and "0x10", where reading
    // stopped early.
    if (i == digits_start || i != text.size()) throw fail();
    long long value = negative ? -magnitude : magnitude;
    // The capped 2147483649 is out of range with either sign, while 2147483648 passes only when
    // negative, as INT_MIN.
    if (value < INT_MIN || value > INT_MAX) throw fail();
    return static_cast<int>(value);
}

bool type_traits<bool>::parse(std::string_view text) {
    // Only ASCII letters are folded and blanks stay, so " yes" is refused.
    std::string lower(text);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const char* yes : {"1", "true", "yes", "y", "on"}) {
        if (lower == yes) return true;
    }
    for (const char* no : {"0", "false", "no", "n", "off"}) {
        if (lower == no) return false;
    }
    throw value_parse_error("'" + std::string(text) + "' is not a valid boolean.");
}

}  // namespace detail

std::string option_base::format_choice_error(std::string_view value, const std::vector<std::string>& choices) {
    std::string text = "'";
    text += value;
    text += "' is not one of ";
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i != 0) text += ", ";
        text += "'" + choices[i] + "'";
    }
    return text + ".";
}

template <class T>
std::string option<T>::type_hint() const {
    if (flag || counting) return {};
    std::string hint;
    if constexpr (std::is_same_v<T, int>) {
        hint = "INTEGER";
    } else if constexpr (std::is_same_v<T, bool>) {
        hint = "BOOLEAN";
    } else {
        hint = "TEXT";
    }
    if (multiple) hint += "...";
    return hint;
}

template <class T>
std::string option<T>::default_display() const {
    if (!default_value) return {};
    if constexpr (std::is_same_v<T, int>) {
        return std::to_string(*default_value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return *default_value ? "true" : "false";
    } else {
        return *default_value;
    }
}

template <class T>
T option<T>::parse_checked(std::string_view text) const {
    std::string prefix = "Invalid value for '--" + long_opt + "': ";
    // Choices are compared before conversion: with choices 1 and 2, "01" is refused although it
    // would convert to 1.
    if (!choices.empty()) {
        bool allowed = false;
        for (const auto& choice : choices) allowed = allowed || choice == text;
        if (!allowed) throw usage_error(prefix + format_choice_error(text, choices));
    }
    try {
        return detail::type_traits<T>::parse(text);
    } catch (const detail::value_parse_error& e) {
        throw usage_error(prefix + e.message);
    }
}

template <class T>
void option<T>::store_default(context& ctx) const {
    // A flag is stored as bool and a count as int whatever T is. Only a bool flag uses its
    // default; a count starts at 0.
    if (flag) {
        bool value = false;
        if constexpr (std::is_same_v<T, bool>) value = default_value.value_or(false);
        ctx.set<bool>(long_opt, value, false);
    } else if (counting) {
        ctx.set<int>(long_opt, 0, false);
    } else if (multiple) {
        // The list is stored even when empty, so a context with defaults in it has an entry for
        // this option.
        std::vector<T> list;
        if (default_value) list.push_back(*default_value);
        ctx.set<std::vector<T>>(long_opt, std::move(list), false);
    } else if (default_value) {
        // Without a default nothing is stored, which is how the parser can tell that a required
        // option is missing.
        ctx.set<T>(long_opt, *default_value, false);
    }
}

template <class T>
void option<T>::store_flag(context& ctx) const {
    ctx.set<bool>(long_opt, true, true);
}

template <class T>
void option<T>::store_count(context& ctx, int count) const {
    ctx.set<int>(long_opt, count, true);
}

template <class T>
void option<T>::store_one(context& ctx, std::string_view text) const {
    ctx.set<T>(long_opt, parse_checked(text), true);
}

template <class T>
void option<T>::append_one(context& ctx, std::string_view text) const {
    // Converting first leaves the stored list untouched when the text is refused.
    T value = parse_checked(text);
    std::vector<T> list;
    if (ctx.has(long_opt)) list = ctx.get<std::vector<T>>(long_opt);
    list.push_back(std::move(value));
    ctx.set<std::vector<T>>(long_opt, std::move(list), true);
}

template <class T>
void option<T>::store_from_env(context& ctx, std::string_view text) const {
    T value = parse_checked(text);
    if (multiple) {
        // This replaces the list, default included. The braces matter: for int 7, parentheses
        // would build seven zeros.
        ctx.set<std::vector<T>>(long_opt, std::vector<T>{value}, true);
    } else {
        ctx.set<T>(long_opt, std::move(value), true);
    }
}

// The template bodies are visible only here, so a further value type needs a line here and an
// extern one in the header.
template class option<int>;
template class option<bool>;
template class option<std::string>;

}  // namespace ze::console::cli
