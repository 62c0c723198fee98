#pragma once
// What the parser, help and completion see of an option, whatever its value type.
#include <string>
#include <string_view>
#include <vector>

namespace ze::console::cli {

class context;

class option_base {
public:
    virtual ~option_base() = default;

    virtual const std::string& long_name() const = 0;   // without dashes
    virtual const std::string& short_name() const = 0;  // without dash; empty for none
    virtual const std::string& help_text() const = 0;
    virtual bool is_required() const = 0;
    virtual bool is_flag() const = 0;
    virtual bool is_counting() const = 0;
    virtual bool is_multiple() const = 0;
    virtual bool has_default() const = 0;
    virtual std::string type_hint() const = 0;
    virtual std::string default_display() const = 0;
    virtual const std::string& env_var() const = 0;
    virtual const std::vector<std::string>& allowed_choices() const = 0;

    virtual void store_default(context& ctx) const = 0;
    virtual void store_flag(context& ctx) const = 0;
    virtual void store_count(context& ctx, int count) const = 0;
    virtual void store_one(context& ctx, std::string_view text) const = 0;
    virtual void append_one(context& ctx, std::string_view text) const = 0;
    virtual void store_from_env(context& ctx, std::string_view text) const = 0;

    // "'value' is not one of 'a', 'b'."
    static std::string format_choice_error(std::string_view value, const std::vector<std::string>& choices);
};

}  // namespace ze::console::cli
