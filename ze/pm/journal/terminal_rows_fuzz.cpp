// Text of any bytes laid out for a terminal: cut anywhere it is laid out as it is whole;
// without breaks it goes out unchanged but for the marks of outside text; and text a terminal draws (characters, blanks,
// marks, joined emoji, colours, line feeds) never makes a row wider than the terminal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console/repl/text.hpp"
#include "ze/pm/journal/terminal_rows.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Text made of what terminals draw, chosen by the input's bytes.
std::string drawn_text(const std::uint8_t* data, std::size_t size) {
    static const std::string_view pieces[] = {
        "a",        "error: ", " ",        "          ", "\n",           "\xe6\x97\xa5", "e\xcc\x81",
        "\x1b[31m", "\x1b[39m", "\xc2\xa0", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", "\xe3\x80\x80",
        "xyz",      "\xd0\xb5",  "\x0e",     "\x10",       "\x0f",         "    4 | int x;\n      |     ^"};
    std::string out;
    for (std::size_t i = 0; i < size; ++i) out += pieces[data[i] % std::size(pieces)];
    return out;
}

std::string laid_out(std::string_view text, std::uint64_t columns, bool breaks, std::size_t cut) {
    ze::pm::row_layout layout;
    std::uint64_t column = 0;
    std::string out;
    cut = std::min(cut, text.size());
    layout.put(text.substr(0, cut), columns, breaks, column, out);
    layout.put(text.substr(cut), columns, breaks, column, out);
    layout.flush(columns, breaks, column, out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint64_t columns = data[0] % 64;
    const std::size_t cut = data[1];
    const bool drawn = data[2] % 2 == 0;
    const std::string text =
        drawn ? drawn_text(data + 3, size - 3) : std::string(reinterpret_cast<const char*>(data + 3), size - 3);
    const std::string whole = laid_out(text, columns, true, text.size());
    check(laid_out(text, columns, true, cut) == whole);
    // Without breaks only the marks of text from outside go.
    std::string unmarked;
    for (const char c : text)
        if (!ze::pm::row_layout::is_mark(c)) unmarked.push_back(c);
    check(laid_out(text, columns, false, cut) == unmarked);
    if (drawn && columns >= 4) {
        for (std::size_t start = 0; start <= whole.size();) {
            const std::size_t end = std::min(whole.find('\n', start), whole.size());
            check(ze::console::repl::text::width(std::string_view(whole).substr(start, end - start)) <= columns);
            start = end + 1;
        }
    }
    return 0;
}
