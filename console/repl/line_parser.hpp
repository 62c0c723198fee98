#pragma once
// The small option parser of command lines: key=value pairs normalised into single
// words, the line cut into words, and the words read into an object of positional words
// ("_") and options typed as booleans, numbers or texts. It knows nothing of commands:
// every option it sees is kept; checking them is the binder's work.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "console/repl/value.hpp"

namespace ze::console::repl {

namespace detail {
// Rewrites key=value pairs and --option='quoted value' words as double-quoted words, so
// that tokenize keeps each of them as one word.
std::string normalize_pairs(std::string line);
}  // namespace detail

namespace line_parser {

struct options {
    std::vector<std::string> string_names;   // values kept as text ("_": positional words too)
    std::vector<std::string> boolean_names;  // flags: false unless given, "true"/"false" only
    bool all_booleans = false;               // a long option never takes the next word
};

// The words of a line: blanks separate; quotes group (no escapes).
std::vector<std::string> tokenize(std::string_view line);

// Whether the word reads as a number: decimal with optional sign, fraction and exponent,
// or 0x followed by hexadecimal digits.
bool is_number(std::string_view word);

// The object of the words: "_" the positional words, one member per option.
value parse(const std::vector<std::string>& words, const options& opts);

namespace detail {

struct flags {
    std::set<std::string, std::less<>> boolean_names;
    std::set<std::string, std::less<>> string_names;
};

// Dotted keys deeper than this are stored whole, under their own name.
inline constexpr std::size_t max_key_parts = 16;

// Stores v under key: a numeric text becomes a double, a dotted key a nested object.
void set_arg(value& target, const std::string& key, value v, const flags& f);
// Stores v at the parts from index on: nested objects are created along the way, and a
// repeated key accumulates into an array unless it is a flag.
void set_key(value& target, const std::vector<std::string>& parts, std::size_t index, value v, const flags& f);
void set_key(value_reference target, const std::vector<std::string>& parts, std::size_t index, value v,
             const flags& f);

}  // namespace detail

}  // namespace line_parser

}  // namespace ze::console::repl
