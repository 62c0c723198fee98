/*
 * Describes one positional argument, holding its settings in public fields and answering the
 * queries of argument_base from them. The three store methods put its value into a context: the
 * default, one word, or a list of words.
 */
#pragma once
// Positional arguments; their values are texts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/cli/argument_base.hpp"

namespace ze::console::cli {

// Declared but not defined, so an argument of any type other than std::string does not compile.
template <class T>
class argument;

template <>
class argument<std::string> : public argument_base {
public:
    explicit argument(std::string name) : arg_name(std::move(name)) {}

    const std::string& name() const override { return arg_name; }
    const std::string& help_text() const override { return help; }
    // A default makes the argument optional even while required keeps its initial true.
    bool is_required() const override { return required && !default_value.has_value(); }
    bool is_variadic() const override { return variadic; }
    bool has_default() const override { return default_value.has_value(); }
    std::string type_hint() const override { return variadic ? "TEXT..." : "TEXT"; }
    // Also empty when there is no default; has_default tells that apart from a default that is an
    // empty text.
    std::string default_display() const override { return default_value.value_or(std::string()); }
    const std::vector<std::string>& allowed_choices() const override { return choices; }

    void store_default(context& ctx) const override;
    void store_one(context& ctx, std::string_view text) const override;
    void store_many(context& ctx, const std::vector<std::string>& words) const override;

    // The text, once its choices are checked; throws usage_error.
    std::string parse_checked(std::string_view text) const;

    // Also the key under which the value is stored in the context.
    std::string arg_name;
    std::string help;
    bool required = true;
    bool variadic = false;
    std::optional<std::string> default_value;
    std::vector<std::string> choices;
};

}  // namespace ze::console::cli
