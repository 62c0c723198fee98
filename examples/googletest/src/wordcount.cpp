/*
 * Counts words in one pass over the text, remembering only whether the previous character belonged
 * to a word.
 */
#include "wordcount/wordcount.hpp"

namespace wordcount {

std::size_t words(std::string_view text) {
    std::size_t count = 0;
    bool inside = false;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\t' || c == '\n';
        // Counts a word at its first character: "  one " adds one at the 'o' only.
        if (!blank && !inside) ++count;
        inside = !blank;
    }
    return count;
}

}  // namespace wordcount
