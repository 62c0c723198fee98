#pragma once
// What the parser and help see of a positional argument.
#include <string>
#include <string_view>
#include <vector>

namespace ze::console::cli {

class context;

class argument_base {
public:
    virtual ~argument_base() = default;

    virtual const std::string& name() const = 0;
    virtual const std::string& help_text() const = 0;
    // Required and without a default.
    virtual bool is_required() const = 0;
    virtual bool is_variadic() const = 0;
    virtual bool has_default() const = 0;
    virtual std::string type_hint() const = 0;
    virtual std::string default_display() const = 0;
    virtual const std::vector<std::string>& allowed_choices() const = 0;

    virtual void store_default(context& ctx) const = 0;
    virtual void store_one(context& ctx, std::string_view text) const = 0;
    virtual void store_many(context& ctx, const std::vector<std::string>& words) const = 0;

    // "'value' is not one of 'a', 'b'."
    static std::string format_choice_error(std::string_view value, const std::vector<std::string>& choices);
};

}  // namespace ze::console::cli
