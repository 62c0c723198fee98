/*
 * Parses the first rule in one pass over the characters, gathering them into a current word that a
 * blank, a line end or the end of the text closes.
 */
#include "ze/pm/workspace/dependency_file.hpp"

namespace ze::pm {

std::vector<std::string> dependency_file_parse(std::string_view text) {
    std::vector<std::string> paths;
    // The colon needs a blank or a line end after it, so in "C:/a.o: b.c" the one after C is
    // passed over.
    std::size_t start = text.find(": ");
    if (start == std::string_view::npos) start = text.find(":\n");
    if (start == std::string_view::npos) return paths;
    std::string word;
    auto finish_word = [&] {
        if (!word.empty()) paths.push_back(std::move(word));
        // A moved-from string has unspecified contents, so it is emptied before the next word.
        word.clear();
    };
    for (std::size_t i = start + 1; i < text.size(); ++i) {
        char c = text[i];
        char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c == ' ' || c == '\t' || c == '\r') {
            finish_word();
        } else if (c == '\n') {
            break;
        } else if (c == '\\' && next == '\n') {
            finish_word();
            ++i;
        } else if (c == '\\' && (next == ' ' || next == '#' || next == '\\')) {
            word.push_back(next);
            ++i;
        } else if (c == '$' && next == '$') {
            word.push_back('$');
            ++i;
        } else {
            word.push_back(c);
        }
    }
    finish_word();
    return paths;
}

}  // namespace ze::pm
