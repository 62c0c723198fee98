#include "console/repl/repl.hpp"

#include <algorithm>
#include <iostream>

#include "console/ansi/style_builder.hpp"
#include "console/repl/command_args.hpp"
#include "console/repl/strict_parser.hpp"
#include "console/repl/text.hpp"

namespace ze::console::repl {

namespace {

// The bracketed tokens of a spec, in order; an unclosed bracket ends the scan.
std::vector<std::string> argument_tokens(std::string_view spec) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < spec.size()) {
        const char c = spec[i];
        if (c != '[' && c != '<') {
            ++i;
            continue;
        }
        const std::size_t close = spec.find(c == '[' ? ']' : '>', i + 1);
        if (close == std::string_view::npos) break;
        tokens.emplace_back(spec.substr(i, close - i + 1));
        i = close + 1;
    }
    return tokens;
}

}  // namespace

command_builder& repl::command(std::string_view spec, std::string_view description, command_options options) {
    const std::string name = text::trim(spec.substr(0, std::min(spec.find_first_of("[<"), spec.size())));
    auto builder = std::make_shared<command_builder>(name, *this);
    if (!description.empty()) builder->description = std::string(description);
    builder->unlisted = options.unlisted;
    builder->mode = options.mode;
    builder->catch_all = options.catch_all;
    builder->parse_expected_args(argument_tokens(spec));

    bool replaced = false;
    {
        std::lock_guard lock(commands_mutex);
        for (auto& registered : commands) {
            if (registered->name == name) {
                retired.push_back(registered);
                registered = builder;
                replaced = true;
                break;
            }
        }
        if (!replaced) commands.push_back(builder);
    }
    if (replaced) {
        std::cerr << ansi::detail::apply_color(
                         ansi::color::yellow,
                         "Warning: command named \"" + std::string(spec) +
                             "\" was registered more than once.\nIf you intend to override a command, you "
                             "should explicitly remove the first command with command.remove().")
                  << "\n";
    }
    emit("command_registered", value::object_of({{"name", std::string(spec)}, {"command", name}}));
    return *builder;
}

value repl::read_words(const std::vector<std::string>& words, const command_builder& builder,
                       const value* extra) const {
    if (!strict) return utilities::build_command_args(words, builder, extra);
    value result = strict::parse(words, builder);
    // A rejection text stays as it is.
    if (extra != nullptr && std::holds_alternative<variant::map>(result.data()->base())) result.extend(*extra);
    return result;
}

}  // namespace ze::console::repl
