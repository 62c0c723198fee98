/*
 * Turns the text typed after a command's name into that command's arguments object. In argv mode
 * the words are wrapped unparsed; otherwise types_of picks out the typed flags, the parser runs
 * with that configuration, and args_of binds the outcome. Reader errors and rejections come back
 * as a string value instead of an object, so a caller has to tell the two apart.
 */
#include "console/repl/command_args.hpp"

#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "core/containers/arguments.hpp"
#include "console/repl/text.hpp"

namespace ze::console::repl {

namespace {

value argv_args(std::vector<std::string> words, const value* extra) {
    value result = value::object_of({{"options", variant(variant::map{})}, {"argv", value(words)}});
    if (extra != nullptr) result.extend(*extra);
    return result;
}

// A name made of dashes alone, such as "---", gives an empty string; without that case substr
// would throw on npos.
std::string without_leading_dashes(const std::string& name) {
    const std::size_t first = name.find_first_not_of('-');
    return first == std::string::npos ? std::string() : name.substr(first);
}

// Parsed words can be numbers as well as text, so get_if passes over whatever is not a string.
bool has_help_word(const variant::list& positional) {
    for (const auto& word : positional) {
        if (const auto* text = std::get_if<std::string>(&word.base()); text != nullptr && *text == "/?") return true;
    }
    return false;
}

}  // namespace

namespace utilities {

value build_command_args(std::string line, const command_builder& builder, const value* extra, bool normalize) {
    if (builder.argv_mode) {
        std::vector<std::string> words;
        try {
            std::istringstream in(line);
            words = core::containers::arguments::read(in);
        } catch (const std::exception& e) {
            return value("\n  " + std::string(e.what()) + ".");
        }
        return argv_args(std::move(words), extra);
    }
    // Normalizing comes first because both the flag scan and the tokenizer read the rewritten
    // line: k=v reaches them as k='v'.
    if (normalize) line = detail::normalize_pairs(std::move(line));
    const auto options = detail::types_of(builder, text::split(line, ' '));
    return detail::args_of(line_parser::parse(line_parser::tokenize(line), options), builder, extra);
}

value build_command_args(const std::vector<std::string>& words, const command_builder& builder, const value* extra) {
    if (builder.argv_mode) return argv_args(words, extra);
    return detail::args_of(line_parser::parse(words, detail::types_of(builder, words)), builder, extra);
}

}  // namespace utilities

namespace detail {

line_parser::options types_of(const command_builder& builder, const std::vector<std::string>& words) {
    line_parser::options options;
    if (auto it = builder.types.find("string"); it != builder.types.end()) options.string_names = it->second;
    const std::unordered_set<std::string_view> typed(words.begin(), words.end());
    for (const auto& option : builder.options) {
        // Options that take a value stay out of the boolean names. With the plain flag -f,
        // --force, "a -f b" gives force as true and leaves b among the positional words.
        if (option.required || option.optional) continue;
        for (const std::string* name : {&option.short_name, &option.long_name}) {
            if (name->empty()) continue;
            const std::string bare = without_leading_dashes(*name);
            if (typed.count("-" + bare) || typed.count("--" + bare) || typed.count("--no-" + bare))
                options.boolean_names.push_back(bare);
        }
    }
    return options;
}

// Expects parsed to hold a list under "_". Positional words are bound first, then declared
// options, then leftover members, and the first failing check returns its text at once.
value args_of(const value& parsed, const command_builder& builder, const value* extra) {
    const auto& positional = parsed.find("_").as<variant::list>();
    value result = value::object_of({{"options", variant(variant::map{})}});

    // Holds the words that no argument has taken yet. For <src> [dst...] and "a b c", src takes a
    // and drops it from the front, then dst takes b and c together.
    variant::list rest = positional;
    for (std::size_t k = 0; k < builder.expected_args.size(); ++k) {
        const arg_detail& argument = builder.expected_args[k];
        if (k < positional.size()) {
            if (argument.variadic) {
                result[argument.name] = value(variant(std::move(rest)));
                rest.clear();
            } else {
                result[argument.name] = value(positional[k]);
                if (!rest.empty()) rest.pop_front();
            }
        } else if (argument.required) {
            return value("\n  Missing required argument. Showing Help:");
        }
    }

    auto& options = result["options"].as<variant::map>();
    for (const auto& option : builder.options) {
        std::string short_key;
        for (char c : option.short_name) {
            if (c != '-') short_key += c;
        }
        std::string long_key = option.long_name;
        for (std::size_t at; (at = long_key.find("--no-")) != std::string::npos;) long_key.erase(at, 5);
        long_key = without_leading_dashes(long_key);

        value_const_reference given;
        if (!short_key.empty()) given = parsed.find(short_key);
        // The short spelling wins when both are present, yet the value is stored under the long
        // name: "-o x" ends up as output.
        if (!given.defined() && !long_key.empty()) given = parsed.find(long_key);
        if (!given.defined()) continue;
        // A bare --output arrives as true, which means that no value followed it.
        if (std::holds_alternative<bool>(given.data()->base()) && option.required) {
            return value("\n  Missing required value for option " +
                         (option.long_name.empty() ? option.short_name : option.long_name) + ". Showing Help:");
        }
        options.insert_or_assign(long_key.empty() ? short_key : long_key, *given.data());
    }

    // A member that matches no declared spelling is refused unless the command allows unknown
    // options. Only help is exempt, so --help works undeclared while -h does not.
    for (const auto& [name, member] : parsed.as<variant::map>()) {
        if (name == "_" || name == "help") continue;
        bool belongs = false;
        for (const auto& option : builder.options) {
            if ((!option.long_name.empty() && (option.long_name == "--" + name || option.long_name == "--no-" + name)) ||
                (!option.short_name.empty() && option.short_name == "-" + name)) {
                belongs = true;
                break;
            }
        }
        if (belongs) continue;
        if (!builder.allow_unknown_options) return value("\n  Invalid option: '" + name + "'. Showing Help:");
        options.insert_or_assign(name, member);
    }

    if (extra != nullptr) result.extend(*extra);
    // Set after the merge, so extra cannot remove a help request.
    if (has_help_word(positional) || detail::js::truthy(parsed.find("help").data())) {
        result["options"]["help"] = value(true);
    }
    return result;
}

}  // namespace detail

}  // namespace ze::console::repl
