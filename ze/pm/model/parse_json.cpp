/*
 * Turns a whole text into one ordered_json value: the reader takes the value, and the code around
 * it skips white space on both sides and refuses what is left over.
 */
#include "ze/pm/model/parse_json.hpp"

#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {

namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_white_space(text[pos])) ++pos;
    return pos;
}

}  // namespace

core::serialization::ordered_json parse_json(std::string_view text) {
    using core::serialization::ordered_json;
    try {
        ordered_json::parser reader(text, skip_white_space(text, 0));
        ordered_json value = reader.value(0);
        reader.pos = skip_white_space(text, reader.pos);
        // Raised inside the try, so leftovers get their offset attached below just as the reader's
        // own errors do.
        if (reader.pos != text.size()) reader.fail("trailing characters");
        return value;
    } catch (const ordered_json::parse_error& e) {
        throw json_parse_exception("{} (at offset {})", e.what(), e.offset);
    }
}

}  // namespace ze::pm
