#pragma once
// Text from a peer (a server's error, an index's description, a publisher's name) made
// safe to print at a terminal: whoever wrote it must not be able to move the cursor,
// retitle the window or ring the bell of the reader.
#include <string>
#include <string_view>
#include <vector>

#include "core/text/text_span.hpp"

namespace ze::core::text {

// Every control character becomes "?": C0 (the line feed and the tab too, so that no text
// can forge a line or a column of its own), DEL, C1 (U+0080 to U+009F), the bidirectional
// controls and the line and paragraph separators (is_layout_control), and the characters
// that draw nothing (is_invisible; a joiner or variation selector stays after a character
// of another script or an emoji, where it belongs, and nowhere else); so does every
// byte that is not part of a well-formed UTF-8 sequence, since a terminal may read a stray
// 0x9B as the start of a control sequence. Other text is copied unchanged.
std::string printable(std::string_view text);

// Each line made printable, the line feeds kept: a tool's report on what it read (a
// compiler quoting a line of a downloaded manifest) keeps its lines and obeys nothing.
std::string printable_lines(std::string_view text);

// The text with only the given spans (in order, not overlapping) made printable: a message
// whose own line breaks stay while the values filled into it are shown, never obeyed
// (a span of lines line by line, its line feeds kept).
std::string printable(std::string_view text, const std::vector<text_span>& spans);

}  // namespace ze::core::text
