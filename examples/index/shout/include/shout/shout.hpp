/*
 * Upper-cases the letters a to z in its own copy of the text, leaving other characters and the
 * caller's string unchanged.
 */
#pragma once
#include <string>

namespace shout {

inline std::string loud(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace shout
