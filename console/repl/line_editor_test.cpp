/*
 * Feeds line_editor one key at a time from tables of starting text, cursor and key, then compares
 * the text, the cursor and the handled result. Cursors are byte offsets into UTF-8 text, so one
 * step over a character may move them by many bytes. The last test sets the row fields of a screen
 * by hand and compares the escape sequences it returns or writes.
 */
#include "console/repl/line_editor.hpp"

#include <gtest/gtest.h>

namespace ze::console::repl {
namespace {

key named(std::string name, bool ctrl = false, bool meta = false) {
    return key{std::move(name), "", ctrl, meta, false};
}
// A key with text and no name: the editor inserts its bytes at the cursor and moves past them.
key typed(std::string text) { return key{"", std::move(text), false, false, false}; }

// One key press with the state before and after it. handled defaults to true, so only the rows of
// refused keys have to say false.
struct edit {
    std::string text;
    std::uint64_t cursor;
    key k;
    std::string after;
    std::uint64_t cursor_after;
    bool handled = true;
};

TEST(LineEditor, Keys) {
    // Deleting a word backwards also takes the blanks between it and the cursor: "abc  " at 5 ends
    // empty, while "abc  defghi" at 11 stops at 5 and keeps the blanks. A refused key must leave
    // text and cursor as they were.
    const edit rows[] = {
        {"ab", 2, named("backspace"), "a", 1},
        {"ab", 0, named("backspace"), "ab", 0},
        {"a\xc3\xa9", 3, named("left"), "a\xc3\xa9", 1},
        {"a\xc3\xa9", 3, named("backspace"), "a", 1},
        {"a\xc3\xa9", 1, named("right"), "a\xc3\xa9", 3},
        {"a\xc3\xa9", 1, named("delete"), "a", 1},
        {"a", 1, named("d", true), "a", 1},
        {"a\xc3\xa9", 0, named("f", true), "a\xc3\xa9", 1},
        {"abc  defghi", 11, named("w", true), "abc  ", 5},
        {"abc  ", 5, named("w", true), "", 0},
        {"abc  defghi", 11, named("backspace", false, true), "abc  ", 5},
        {"  abc de", 0, named("d", false, true), " de", 0},
        {"  abc de", 0, named("delete", true, true), " de", 0},
        {"  abc de", 0, named("f", false, true), "  abc de", 5},
        {"  abc de", 0, named("right", true), "  abc de", 5},
        {"  abc de", 7, named("left", false, true), "  abc de", 6},
        {"  abc de", 5, named("b", false, true), "  abc de", 2},
        {"abc", 1, named("k", true), "a", 1},
        {"abc", 1, named("u", true), "bc", 0},
        {"abc", 1, named("e", true), "abc", 3},
        {"abc", 2, named("home"), "abc", 0},
        {"ac", 1, typed("b"), "abc", 2},
        {"a", 1, typed("\xe6\x97\xa5"), "a\xe6\x97\xa5", 4},
        {"a", 1, key{"x", "\x1bx", false, true, false}, "a", 1, false},
        {"a", 1, key{"tab", "\t", false, false, false}, "a", 1, false},
        {"a", 1, key{"delete", "", true, false, false}, "a", 1, false},
        {"a", 1, named("return"), "a", 1, false},
        // A character is a base and the zero-width marks after it: e and U+0301 are one.
        {"e\xcc\x81" "e\xcc\x81", 6, named("left"), "e\xcc\x81" "e\xcc\x81", 3},
        {"e\xcc\x81" "e\xcc\x81", 3, named("left"), "e\xcc\x81" "e\xcc\x81", 0},
        {"e\xcc\x81" "e\xcc\x81", 0, named("right"), "e\xcc\x81" "e\xcc\x81", 3},
        {"e\xcc\x81" "e\xcc\x81", 6, named("backspace"), "e\xcc\x81", 3},
        {"e\xcc\x81" "e\xcc\x81", 0, named("delete"), "e\xcc\x81", 0},
        {"e\xcc\x81\xcc\xa3x", 0, named("right"), "e\xcc\x81\xcc\xa3x", 5},
        {"ab e\xcc\x81" "e\xcc\x81", 9, named("w", true), "ab ", 3},
        {"\xe1\x84\x80\xe1\x85\xa1x", 7, named("left"), "\xe1\x84\x80\xe1\x85\xa1x", 6},
        {"\xe1\x84\x80\xe1\x85\xa1x", 6, named("left"), "\xe1\x84\x80\xe1\x85\xa1x", 0},
        // An emoji and its skin tone are one character.
        {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 0, named("right"), "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 8},
        // Bytes that are no UTF-8 are a character of their own, and never take the bytes after them.
        {"\xe6\x97x", 0, named("right"), "\xe6\x97x", 2},
        {"\xe6\x97x", 3, named("left"), "\xe6\x97x", 2},
        {"a\xcc\x81\x80", 4, named("backspace"), "a\xcc\x81", 3},
    };
    for (const auto& r : rows) {
        line_editor editor{r.text, r.cursor};
        // The key is handled inside this check, and the two checks below read the state it left,
        // so this one has to stay first.
        EXPECT_EQ(editor.handle(r.k), r.handled) << r.text << " " << r.k.name;
        EXPECT_EQ(editor.text, r.after) << r.text << " " << r.k.name;
        EXPECT_EQ(editor.cursor, r.cursor_after) << r.text << " " << r.k.name;
    }
}

// Emoji joined by zero-width joiners, a flag of two regional indicators, an emoji with
// its skin tone: each is one character, moved over and deleted whole.
TEST(LineEditor, EmojiSequencesAreOneCharacter) {
    // Three emoji of 4 bytes and two joiners of 3: 12 + 6 = 18.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 18 bytes
    // An indicator takes 4 bytes and a flag 8, so the border between two flags is at 8.
    const std::string france = "\U0001F1EB\U0001F1F7", germany = "\U0001F1E9\U0001F1EA";
    const std::string lone_indicator = "\U0001F1E9";
    const std::string rainbow_flag = "\U0001F3F3\uFE0F\u200D\U0001F308";      // 14 bytes
    const std::string technologist = "\U0001F469\U0001F3FD\u200D\U0001F4BB";  // 15 bytes
    // The family fills bytes 1 to 18: 19 is the border before y and 20 the end.
    const std::string family_line = "x" + family + "y";
    // Two families after "ls " end at 3 + 18 + 18 = 39. Backspace takes one and stops at 21;
    // ctrl-w takes both, as no blank parts them.
    const edit rows[] = {
        {family_line, 20, named("left"), family_line, 19},
        {family_line, 19, named("left"), family_line, 1},
        {family_line, 1, named("right"), family_line, 19},
        {family_line, 19, named("backspace"), "xy", 1},
        {family_line, 1, named("delete"), "xy", 1},
        {"ls " + family + family, 39, named("w", true), "ls ", 3},
        {"ls " + family + family, 39, named("backspace"), "ls " + family, 21},
        {france + germany, 0, named("right"), france + germany, 8},
        {france + germany, 16, named("left"), france + germany, 8},
        {france + germany, 16, named("backspace"), france, 8},
        // Indicators pair from the first of a row: the third stands alone.
        {france + lone_indicator, 12, named("left"), france + lone_indicator, 8},
        {france + lone_indicator, 0, named("delete"), lone_indicator, 0},
        {rainbow_flag + "x", 0, named("right"), rainbow_flag + "x", 14},
        {technologist, 15, named("backspace"), "", 0},
        // A joiner after a letter stays with the letter; the emoji after it stands alone.
        {"a\u200D\U0001F469", 0, named("right"), "a\u200D\U0001F469", 4},
        {"a\u200D\U0001F469", 8, named("left"), "a\u200D\U0001F469", 4},
        // A vowel sign is part of the consonant before it.
        {"\u0915\u093E", 6, named("left"), "\u0915\u093E", 0},
    };
    for (const auto& r : rows) {
        line_editor editor{r.text, r.cursor};
        EXPECT_EQ(editor.handle(r.k), r.handled) << testing::PrintToString(r.text) << " " << r.k.name;
        EXPECT_EQ(editor.text, r.after) << testing::PrintToString(r.text) << " " << r.k.name;
        EXPECT_EQ(editor.cursor, r.cursor_after) << testing::PrintToString(r.text) << " " << r.k.name;
    }
}

TEST(Screen, EraseAndDone) {
    std::string written;
    screen s;
    // Collects what done writes. erase_sequence returns its bytes instead, so the checks on it
    // leave written empty.
    s.write = [&](std::string_view bytes) { written += bytes; };
    s.ansi = true;
    EXPECT_EQ(s.erase_sequence(), "");
    s.rows = 3;
    s.cursor_row = 2;
    // Up two rows to the top, to column 0, clear that row, one step right, clear from there to the
    // end of the screen, and back to column 0.
    EXPECT_EQ(s.erase_sequence(), "\x1b[2A\r\x1b[K\x1b[C\x1b[J\r");
    // Erasing forgets the rows, which is why they are set again before the next call.
    EXPECT_EQ(s.rows, 0u);
    s.rows = 3;
    s.cursor_row = 0;
    EXPECT_EQ(s.erase_sequence(), "\r\x1b[K\x1b[C\x1b[J\r");

    s.rows = 3;
    s.cursor_row = 0;
    s.done();
    // From row 0 of 3 the cursor first goes down 3 - 1 - 0 = 2 rows, so that the line ends below
    // the last row.
    EXPECT_EQ(written, "\x1b[2B\r\n");
    written.clear();
    s.rows = 3;
    s.cursor_row = 2;
    s.done();
    s.done();
    // On the last row no move is needed, and the second done adds nothing.
    EXPECT_EQ(written, "\r\n");

    written.clear();
    s.ansi = false;
    s.pending = "frame";
    s.done();
    s.done();
    // Without ansi, done writes the pending frame ahead of the line end, and only once.
    EXPECT_EQ(written, "frame\r\n");
}

}  // namespace
}  // namespace ze::console::repl
