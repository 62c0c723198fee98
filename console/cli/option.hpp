#pragma once
// Typed options (int, bool or text) and their text conversions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/cli/option_base.hpp"

namespace ze::console::cli {

namespace detail {

// A text that the value type refuses; always turned into a usage_error before it
// leaves the option.
class value_parse_error {
public:
    explicit value_parse_error(std::string message) : message(std::move(message)) {}
    std::string message;
};

template <class T>
struct type_traits;

template <>
struct type_traits<int> {
    // Base 10, leading blanks and a sign allowed, nothing after the digits.
    static int parse(std::string_view text);
};

template <>
struct type_traits<bool> {
    // 1/true/yes/y/on and 0/false/no/n/off, in any letter case.
    static bool parse(std::string_view text);
};

template <>
struct type_traits<std::string> {
    static std::string parse(std::string_view text) { return std::string(text); }
};

}  // namespace detail

template <class T>
class option : public option_base {
public:
    option(std::string long_name, std::string short_name)
        : long_opt(std::move(long_name)), short_opt(std::move(short_name)) {}

    const std::string& long_name() const override { return long_opt; }
    const std::string& short_name() const override { return short_opt; }
    const std::string& help_text() const override { return help; }
    bool is_required() const override { return required; }
    bool is_flag() const override { return flag; }
    bool is_counting() const override { return counting; }
    bool is_multiple() const override { return multiple; }
    bool has_default() const override { return default_value.has_value(); }
    std::string type_hint() const override;
    std::string default_display() const override;
    const std::string& env_var() const override { return env; }
    const std::vector<std::string>& allowed_choices() const override { return choices; }

    void store_default(context& ctx) const override;
    void store_flag(context& ctx) const override;
    void store_count(context& ctx, int count) const override;
    void store_one(context& ctx, std::string_view text) const override;
    void append_one(context& ctx, std::string_view text) const override;
    void store_from_env(context& ctx, std::string_view text) const override;

    // One text converted for this option, choices checked first; throws usage_error.
    T parse_checked(std::string_view text) const;

    std::string long_opt;
    std::string short_opt;
    std::string help;
    bool required = false;
    bool flag = false;
    bool counting = false;
    bool multiple = false;
    std::optional<T> default_value;
    std::string env;
    std::vector<std::string> choices;
};

extern template class option<int>;
extern template class option<bool>;
extern template class option<std::string>;

}  // namespace ze::console::cli
