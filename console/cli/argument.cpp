/*
 * Checks the words given for a positional argument against its choices and stores them in the
 * context under the argument's name. store_one and store_many both go through parse_checked, while
 * store_default writes the default as it stands.
 */
#include "console/cli/argument.hpp"

#include "console/cli/context.hpp"
#include "console/cli/option_base.hpp"
#include "console/cli/usage_error.hpp"

namespace ze::console::cli {

std::string argument_base::format_choice_error(std::string_view value, const std::vector<std::string>& choices) {
    // Options and arguments word a refused choice the same way.
    return option_base::format_choice_error(value, choices);
}

// The comparison is exact, including case, and an empty list of choices accepts any text.
std::string argument<std::string>::parse_checked(std::string_view text) const {
    if (!choices.empty()) {
        bool allowed = false;
        for (const auto& choice : choices) allowed = allowed || choice == text;
        if (!allowed) {
            throw usage_error("Invalid value for '" + arg_name + "': " + format_choice_error(text, choices));
        }
    }
    return std::string(text);
}

void argument<std::string>::store_default(context& ctx) const {
    // Defaults are stored with false as the last argument, given words with true. Without a
    // default the context is left untouched.
    if (default_value) ctx.set<std::string>(arg_name, *default_value, false);
}

void argument<std::string>::store_one(context& ctx, std::string_view text) const {
    ctx.set<std::string>(arg_name, parse_checked(text), true);
}

void argument<std::string>::store_many(context& ctx, const std::vector<std::string>& words) const {
    std::vector<std::string> values;
    values.reserve(words.size());
    // Every word is checked before anything is stored, so one refused word throws and leaves the
    // context unchanged.
    for (const auto& word : words) values.push_back(parse_checked(word));
    ctx.set<std::vector<std::string>>(arg_name, std::move(values), true);
}

}  // namespace ze::console::cli
