/*
 * Splits a stream into words in one pass, tracking the word so far, the open quote and whether a
 * word has begun. Only an unquoted blank or the end of input closes a word, so a"b c"d is one
 * word.
 */
#include "core/containers/arguments.hpp"

#include <cctype>
#include <stdexcept>

namespace ze::core::containers {

std::vector<std::string> arguments::read(std::istream& in) {
    std::vector<std::string> words;
    std::string word;
    bool started = false;  // an empty quoted word still counts
    char quote = 0;
    std::istream::int_type c;
    while ((c = in.get()) != std::istream::traits_type::eof()) {
        char ch = static_cast<char>(c);
        // Tested before the quotes, so an escaped double quote inside double quotes is added
        // instead of closing them.
        if (ch == '\\' && quote != '\'') {
            auto next = in.get();
            if (next == std::istream::traits_type::eof()) throw std::runtime_error("incomplete CLI escape");
            word.push_back(static_cast<char>(next));
            started = true;
        } else if (quote != 0) {
            if (ch == quote) {
                quote = 0;
            } else {
                word.push_back(ch);
            }
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
            started = true;
        } else if (std::isspace(static_cast<unsigned char>(ch))) {
            if (started) words.push_back(std::move(word));
            // A moved-from string has an unspecified value.
            word.clear();
            started = false;
        } else {
            word.push_back(ch);
            started = true;
        }
    }
    if (quote != 0) throw std::runtime_error("unterminated CLI quote");
    // Input ending in '' still yields an empty last word.
    if (started) words.push_back(std::move(word));
    return words;
}

}  // namespace ze::core::containers
