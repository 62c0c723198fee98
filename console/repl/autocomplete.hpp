#pragma once
// Tab completion of the command line: command names first (also names of several words),
// then, after a whole command name, the command's own candidates, an option's, or the
// command's option names. Callbacks answer through a continuation, maybe later.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/repl/command_builder.hpp"
#include "console/repl/value.hpp"

namespace ze::console::repl {

namespace autocomplete {

namespace detail {

// The command line taken apart around the word being completed.
struct input {
    std::string prefix;   // what stays in front of the completed word
    std::string suffix;   // what stays after it
    value context;        // the word being completed; after matching, the text or the candidates
    std::shared_ptr<command_builder> match;
    std::optional<std::string> option;  // the option word before the completed word
};

input parse_input(const std::string& text, std::uint64_t cursor);
value get_match(const std::string& word, std::vector<std::string> candidates, bool names_mode);
void get_match_object(input& in, const std::vector<std::string>& names,
                      const std::vector<std::shared_ptr<command_builder>>& commands);
void parse_match_section(input& in);
void get_match_data(const input& in, std::function<void(std::vector<std::string>)> continuation);
std::vector<std::string> filter_data(const std::string& text, const std::vector<std::string>& candidates);
value assemble_input(const input& in);

// The word as the arguments reader reads it (quotes and backslashes taken away; an
// unterminated quote or escape is forgiven, the word being still typed).
std::string unquote_word(const std::string& word);
// The word written so that the arguments reader reads it back as it is: a backslash
// before blanks, quotes and backslashes.
std::string quote_word(const std::string& word);

}  // namespace detail

// done(result, ends_with_slash): the new line (text), the candidates (array) or nothing.
void exec(const std::string& text, std::uint64_t cursor, const std::vector<std::shared_ptr<command_builder>>& commands,
          std::function<void(value, bool)> done);
value match(const std::string& word, std::vector<std::string> candidates, bool names_mode);
// The entries of the directory the typed path names, directories with a "/" appended,
// sorted; hidden ones only when the typed name starts with ".".
std::vector<std::string> files(const std::string& text);

}  // namespace autocomplete

namespace detail {

inline completion_callback adapt_autocomplete(std::vector<std::string> list) {
    return [list = std::move(list)](const std::string&, std::function<void(std::vector<std::string>)> done) {
        done(list);
    };
}

template <class F>
    requires std::invocable<F&, const std::string&> &&
             std::convertible_to<std::invoke_result_t<F&, const std::string&>, std::vector<std::string>>
completion_callback adapt_autocomplete(F f) {
    return [f = std::move(f)](const std::string& word, std::function<void(std::vector<std::string>)> done) mutable {
        done(f(word));
    };
}


}  // namespace detail

namespace utilities {
// The items in one line when they fit, else in columns of the longest item's width.
std::string prettify_array(const std::vector<std::string>& items, std::uint64_t width);
}  // namespace utilities

}  // namespace ze::console::repl
