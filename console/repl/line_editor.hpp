#pragma once
// The editable text of one input line with its cursor, and the bookkeeping of the block
// of terminal rows a prompt last drew.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "console/repl/key.hpp"

namespace ze::console::repl {

struct line_editor {
    std::string text;         // UTF-8
    std::uint64_t cursor = 0;  // byte offset, on the first byte of a character or at the end

    // Applies one key; true when it is an editing key (also when it changed nothing).
    bool handle(const key& k);
};

struct screen {
    std::function<void(std::string_view)> write;  // every byte emitted for the drawn block
    std::function<std::uint64_t()> width;          // the terminal's columns
    bool ansi = false;                             // drawn with cursor movements
    std::uint64_t rows = 0;                        // rows the drawn block occupies; 0 when none
    std::uint64_t cursor_row = 0;                  // the block's row the cursor was left on
    std::optional<std::string> pending;            // plain mode: the last frame, not yet printed
    // Plain mode at a terminal that shows and edits the typed line itself (its own line
    // input, where the cursor can't be moved): a prompt is written once, the line never.
    bool echoed = false;
    bool prompt_written = false;  // echoed: a prompt ends the terminal's current row

    // The bytes that erase the drawn block; the block then counts as gone.
    std::string erase_sequence();
    // Finishes the drawn block so that later output starts on a fresh line below it.
    void done();
};

}  // namespace ze::console::repl
