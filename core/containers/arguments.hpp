#pragma once
// Splits a line of text into words the way a shell does for plain words: blanks
// separate, single and double quotes group, and a backslash takes the next character
// literally (except inside single quotes).
#include <istream>
#include <string>
#include <vector>

namespace ze::core::containers {

class arguments {
public:
    // The words of the stream's remaining text. Throws std::runtime_error with
    // "unterminated CLI quote" or "incomplete CLI escape".
    static std::vector<std::string> read(std::istream& in);
};

}  // namespace ze::core::containers
