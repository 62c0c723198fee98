/*
 * Feeds the prompt widgets one key at a time and compares their answers, error texts and rendered
 * bytes with exact strings. The helpers build keys, questions and choices; a test makes a widget
 * through make_prompt or as a concrete type, passes keys to on_key, then reads answer, done, error
 * or render(). A submit either finishes the widget or leaves it open, and the next key goes on
 * from there, so the order of keys within a test matters. The last test alone leaves the process:
 * it has tmux draw a frame and compares cursor columns.
 */
#include "console/repl/prompt_widget.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "console/repl/choice_prompts.hpp"
#include "console/repl/text.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/message_of.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

// g++ 12 takes the map inside a moved variant for uninitialised once the callbacks below
// are inlined into std::function; a false positive.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace ze::console::repl {
namespace {

// A key as the decoder gives it for typed text: lower-case letters and digits are named.
key key_typed(const std::string& text) {
    // "a" gives the name "a" and the text "a", while "C" or a lone UTF-8 byte gives an empty name
    // and only the text.
    const bool named_key = text.size() == 1 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= '0' && text[0] <= '9'));
    return key{named_key ? text : "", text, false, false, false};
}
key key_named(const std::string& name, bool ctrl = false) { return key{name, "", ctrl, false, false}; }
const key submit = key_named("return");

// Sends one key per byte, so a two-byte UTF-8 letter arrives as two keys and the widget has to
// join them.
void type(prompt_widget& w, const std::string& text) {
    for (char c : text) w.on_key(key_typed(std::string(1, c)));
}

// The inspected form shows the type as well as the value: a number reads 42, a text reads '42'.
std::string shown_value(const value& v) { return detail::js::inspect(v.data()); }

// The message is five columns wide with no space after it; cursor columns expected below count
// from there.
question asking(std::string type, value fallback = value()) {
    question q;
    q.type = std::move(type);
    q.name = "q";
    q.message = "Name?";
    q.default_value = std::move(fallback);
    return q;
}

TEST(Prompts, InputAnswersWithTheLineOrItsDefault) {
    auto with_default = make_prompt(asking("", value(variant(42.0))));
    EXPECT_EQ(with_default->q.type, "input");
    EXPECT_EQ(with_default->get_question(), "Name?\x1b[2m(42) \x1b[22m");
    // Column 10 is 5 for "Name?" and 5 for "(42) "; the dim escapes around the hint take no
    // columns.
    EXPECT_EQ(with_default->render().cursor, std::make_pair(std::uint64_t{0}, std::uint64_t{10}));
    with_default->on_key(submit);
    EXPECT_EQ(shown_value(with_default->answer), "42");
    EXPECT_EQ(with_default->render().text, "Name?\x1b[36m42\x1b[39m");
    EXPECT_FALSE(with_default->render().cursor);

    // A null default counts as no default: there is no hint, and an empty line answers with the
    // empty string, not null.
    auto plain = make_prompt(asking("input", value(nullptr)));
    EXPECT_EQ(plain->get_question(), "Name?");
    plain->on_key(submit);
    EXPECT_EQ(shown_value(plain->answer), "''");

    auto typed_in = make_prompt(asking("input", value(variant(42.0))));
    // Typed text replaces the default and stays a text, even though the default is a number.
    type(*typed_in, "x");
    typed_in->on_key(submit);
    EXPECT_EQ(shown_value(typed_in->answer), "'x'");

    // Setting the line also puts the cursor at its end, here after three characters.
    typed_in->line("abc");
    EXPECT_EQ(typed_in->cursor(), 3u);
    EXPECT_EQ(typed_in->line(), "abc");
}

TEST(Prompts, ValidationAndFilter) {
    question q = asking("input");
    q.filter = [](const value& v) -> value {
        std::string filtered = text::lower(v.as<std::string>()) + "!";
        return filtered;
    };
    // The validator sees the filtered text. "Ab" becomes "ab!", three characters, and fails; "AbC"
    // becomes "abc!", four, and passes, though the raw line has only three.
    q.validate = [](const value& v) -> value {
        if (v.as<std::string>().size() > 3) return value(true);
        return value("Too short");
    };
    auto w = make_prompt(q);
    type(*w, "Ab");
    w->on_key(submit);
    EXPECT_FALSE(w->done);
    EXPECT_EQ(w->render().text, "Name?Ab\n\x1b[31m>> \x1b[39mToo short");
    // The error lasts until the next key, which clears it and still edits the line, so the typed
    // text now reads "AbC".
    w->on_key(key_typed("C"));
    EXPECT_EQ(w->error, "");
    w->on_key(submit);
    EXPECT_TRUE(w->done);
    EXPECT_EQ(shown_value(w->answer), "'abc!'");

    // Acceptance takes a real true: the number 1 is neither that nor a text to show, so the stock
    // message appears.
    q.validate = [](const value&) { return value(variant(1.0)); };
    auto rejected = make_prompt(q);
    rejected->on_key(submit);
    EXPECT_EQ(rejected->error, "Please enter a valid value");
}

// The default is never hinted at. The two bytes of the accented letter make one star, so six bytes
// show as five stars.
TEST(Prompts, PasswordShowsStarsPerColumn) {
    auto w = make_prompt(asking("password", value("secret default")));
    EXPECT_EQ(w->get_question(), "Name?");
    type(*w, "h\xc3\xa9llo");
    EXPECT_EQ(w->render().text, "Name?*****");
    // Two double-width characters take four columns, hence four stars and a cursor at 5 + 4 = 9.
    w->line("\xe6\x97\xa5\xe6\x9c\xac");
    EXPECT_EQ(w->render().text, "Name?****");
    EXPECT_EQ(w->render().cursor, std::make_pair(std::uint64_t{0}, std::uint64_t{9}));
    w->on_key(submit);
    EXPECT_EQ(w->render().text, "Name?\x1b[36m****\x1b[39m");
}

TEST(Prompts, Confirm) {
    const std::string question_line = "\x1b[32m?\x1b[39m \x1b[1mName?\x1b[22m ";
    auto no = make_prompt(asking("confirm", value(false)));
    EXPECT_EQ(no->get_question(), question_line + "\x1b[2m(y/N) \x1b[22m");
    no->on_key(submit);
    EXPECT_EQ(shown_value(no->answer), "false");
    EXPECT_EQ(no->render().text, question_line + "\x1b[36mNo\x1b[39m");

    // Each row is a typed line and its answer. An empty line takes the default, which is yes here
    // because a text default is not a boolean false. Otherwise a leading y in either case means
    // yes; " yes" fails since the space is not trimmed.
    const std::pair<std::string, bool> rows[] = {{"", true}, {"YES", true}, {"yep", true}, {" yes", false}, {"n", false}};
    for (const auto& [line, expected] : rows) {
        auto w = make_prompt(asking("confirm", value("text default")));
        EXPECT_EQ(w->get_question(), question_line + "\x1b[2m(Y/n) \x1b[22m");
        type(*w, line);
        w->on_key(submit);
        EXPECT_EQ(shown_value(w->answer), expected ? "true" : "false") << line;
    }
}

TEST(Prompts, UnknownTypesAndEmptyChoices) {
    // Type names are matched with their case, so "List" is not "list".
    EXPECT_EQ(test::message_of<std::invalid_argument>([] { make_prompt(asking("List")); }), "unknown prompt type 'List'");
    question q = asking("list");
    // The only entry is a separator, which can't be chosen, so making the prompt throws.
    q.choices.push_back({"--", value(), "", "", false, value(), true});
    EXPECT_EQ(test::message_of<std::invalid_argument>([&] { make_prompt(q); }), "prompt 'q' has no choices");
}

choice entry(const std::string& name, value v = value(), std::string key = {}) {
    choice c;
    c.name = name;
    c.value = std::move(v);
    c.short_name = name;
    c.key = std::move(key);
    return c;
}

TEST(Prompts, ListPagesAndWraps) {
    question q = asking("list");
    for (int i = 1; i <= 10; ++i) q.choices.push_back(entry("e" + std::to_string(i), value(variant(double(i)))));
    prompts::list ten(q);
    const std::string first = ten.render().text;
    EXPECT_NE(first.find("(Use arrow keys)"), std::string::npos);
    EXPECT_NE(first.find("(Move up and down to reveal more choices)"), std::string::npos);
    EXPECT_EQ(first.find("e8"), std::string::npos);
    // Seven steps down from e1 reach e8, which the first page did not show; the page scrolls with
    // the active entry.
    for (int i = 0; i < 7; ++i) ten.on_key(key_named("down"));
    const std::string moved = ten.render().text;
    EXPECT_EQ(moved.find("(Use arrow keys)"), std::string::npos);
    // The line feed in the pattern keeps "e10" from matching as "e1".
    EXPECT_EQ(moved.find("  e1\n"), std::string::npos);
    EXPECT_NE(moved.find("\x1b[36m\u276f e8\x1b[39m"), std::string::npos);

    prompts::list wrap(q);
    // Moving up from the first entry wraps to the last, index 9; ctrl+n moves down and wraps back
    // to 0.
    wrap.on_key(key_named("up"));
    EXPECT_EQ(wrap.active, 9u);
    wrap.on_key(key_named("n", true));
    EXPECT_EQ(wrap.active, 0u);
    // A digit is a position counted from 1, so "3" activates index 2.
    wrap.on_key(key_typed("3"));
    wrap.on_key(submit);
    EXPECT_EQ(shown_value(wrap.answer), "3");
    EXPECT_EQ(wrap.render().text, "\x1b[32m?\x1b[39m \x1b[1mName?\x1b[22m \x1b[36me3\x1b[39m");

    q.choices.resize(9);
    prompts::list nine(q);
    EXPECT_EQ(nine.render().text.find("reveal"), std::string::npos);
    nine.on_key(key_typed("9"));
    EXPECT_EQ(nine.active, 8u);

    q.choices.resize(5);
    // A page size of 0 still draws one row: after the question line come only the active entry and
    // the scrolling hint.
    q.page_size = 0;
    q.default_value = value(variant(2.0));  // equal to the second entry's value, but a number is a position
    prompts::list one_row(q);
    EXPECT_EQ(one_row.active, 2u);
    const std::string rows = one_row.render().text;
    EXPECT_EQ(rows.substr(rows.find('\n') + 1), "\x1b[36m\u276f e3\x1b[39m\n\x1b[2m(Move up and down to reveal more choices)\x1b[22m");

    // A default that is not a number is looked up among the values; with "v" at indexes 1 and 3,
    // the later one wins.
    q.default_value = value("v");
    q.choices[1].value = value("v");
    q.choices[3].value = value("v");
    EXPECT_EQ(prompts::list(q).active, 3u);
}

TEST(Prompts, RawList) {
    question q = asking("rawlist");
    q.choices = {entry("a", value("A")), entry("sep"), entry("b", value("B"))};
    // A separator is drawn without a number and skipped in the count, so "b" is 2 although it sits
    // third.
    q.choices[1].separator = true;
    auto w = make_prompt(q);
    EXPECT_EQ(w->render().text, "\x1b[32m?\x1b[39m \x1b[1mName?\x1b[22m \x1b[2m(1) \x1b[22m\n  \x1b[36m1) a\x1b[39m\n   sep\n  2) b\n  Answer: ");
    // Row 4 follows the question and three entries; column 10 is the width of "  Answer: ".
    EXPECT_EQ(w->render().cursor, std::make_pair(std::uint64_t{4}, std::uint64_t{10}));
    type(*w, "0");
    EXPECT_EQ(w->render().text.find("\x1b[36m"), w->render().text.find("\x1b[36m", 0));
    // Numbering starts at 1, so "0" is refused; the backspace below removes both the digit and the
    // error.
    w->on_key(submit);
    EXPECT_EQ(w->error, "Please enter a valid index");
    w->on_key(key_named("backspace"));
    EXPECT_EQ(w->error, "");
    type(*w, "2");
    w->on_key(submit);
    EXPECT_EQ(shown_value(w->answer), "'B'");

    auto by_default = make_prompt(q);
    by_default->on_key(submit);
    EXPECT_EQ(shown_value(by_default->answer), "'A'");
}

TEST(Prompts, Checkbox) {
    question q = asking("checkbox", value::array_of({value("a"), value("c")}));
    q.choices = {entry("A", value("a")), entry("B", value("b")), entry("C", value("c")), entry("D", value("d"))};
    q.choices[3].disabled = value("soon");
    prompts::checkbox w(q);
    // Reads the check marks from the widget's own choices, one digit per entry in order: "1010"
    // means A and C.
    auto checked = [&] {
        std::string out;
        for (const auto& c : w.q.choices) out += c.checked ? '1' : '0';
        return out;
    };
    EXPECT_EQ(checked(), "1010");
    EXPECT_NE(w.render().text.find(" - D (soon)"), std::string::npos);
    // "a" checks every enabled entry, or clears them when all are checked already; "i" inverts
    // them. D is disabled and stays 0 throughout.
    w.on_key(key_typed("a"));
    EXPECT_EQ(checked(), "1110");
    w.on_key(key_typed("a"));
    EXPECT_EQ(checked(), "0000");
    w.on_key(key_typed("i"));
    EXPECT_EQ(checked(), "1110");
    w.on_key(key_named("up"));
    EXPECT_EQ(w.active, 2u);  // past the disabled last entry
    // Space unchecks C, which leaves A and B in the answer, in the order of the choices.
    w.on_key(key_named("space"));
    w.on_key(submit);
    EXPECT_EQ(shown_value(w.answer), "[ 'a', 'b' ]");

    q.default_value = value();
    q.choices[0].disabled = value(true);
    q.choices[1].disabled = value(true);
    q.choices[2].disabled = value(true);
    prompts::checkbox none(q);
    // With nothing to select, active is 4, one past the last index, so the down and space keys
    // below must not use it to reach an entry.
    EXPECT_EQ(none.active, 4u);
    EXPECT_NE(none.render().text.find(" - A (Disabled)"), std::string::npos);
    none.on_key(key_named("down"));
    none.on_key(key_named("space"));
    none.on_key(submit);
    EXPECT_EQ(shown_value(none.answer), "[]");
}

TEST(Prompts, Expand) {
    question q = asking("expand");
    q.choices = {entry("Yes", value(true), "Y"), entry("No", value(false), "n")};
    auto w = make_prompt(q);
    // Keys are shown in lower case, so "Y" becomes y; the capital H marks help as the default.
    EXPECT_EQ(w->get_question(), "\x1b[32m?\x1b[39m \x1b[1mName?\x1b[22m \x1b[2m(ynH) \x1b[22m");
    // Submitting h lists the choices and keeps the prompt open with an empty line, ready for
    // another letter.
    type(*w, "H");
    w->on_key(submit);
    EXPECT_FALSE(w->done);
    EXPECT_NE(w->render().text.find("\n  y) Yes\n  n) No\n  h) Help, list all options\n  Answer: "), std::string::npos);
    type(*w, "x");
    w->on_key(submit);
    EXPECT_EQ(w->error, "Please enter a valid command");
    w->on_key(key_named("backspace"));
    type(*w, "y");
    // A letter that matches a choice previews its name below the line before it is submitted.
    EXPECT_NE(w->render().text.find("\n\x1b[36m>> \x1b[39mYes"), std::string::npos);
    w->on_key(submit);
    EXPECT_EQ(shown_value(w->answer), "true");

    for (const char* bad : {"ab", ""}) {
        q.choices[1].key = bad;
        EXPECT_EQ(test::message_of<std::invalid_argument>([&] { make_prompt(q); }),
                  "expand prompt 'q': every ze::console::repl::choice needs a one-letter key");
    }
}

// A terminal puts its cursor where the input widget says, for wide, emoji and accented text.
TEST(Prompts, TmuxAgreesWithTheInputCursor) {
    PELK_REQUIRE_PEER(test::have_program("tmux"), "tmux");
    question q;
    q.message = "\x1b[1m\xe6\x97\xa5\xe6\x9c\xac\x1b[22m> ";
    prompts::input w(q);
    w.line("\xf0\x9f\x9a\x80 e\xcc\x81 \xc3\xa9");
    const rendering frame = w.render();
    ASSERT_TRUE(frame.cursor);
    test::scratch_directory dir("repl-frame");
    test::write_file(dir.path() / "frame", frame.text);
    const std::string socket = "pelk-repl-frame-" + std::to_string(::getpid());
    // A socket named by process id and an empty configuration keep this server apart from others;
    // the sleep holds the pane open after cat ends so that its cursor can be read.
    test::run_shell("env -i PATH=\"$PATH\" HOME=/tmp LC_ALL=C.UTF-8 tmux -f /dev/null -L " + socket +
                    " new-session -d -x 80 -y 5 'cat " + (dir.path() / "frame").string() + "; sleep 30'");
    std::string cursor;
    // Asks up to 100 times, 50 ms apart; column 0 means the frame is not drawn yet.
    for (int i = 0; i < 100 && (cursor.empty() || cursor == "0\n"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cursor = test::run_shell("tmux -L " + socket + " display -p -t 0 '#{cursor_x}'").output;
    }
    test::run_shell("tmux -L " + socket + " kill-server");
    EXPECT_EQ(cursor, std::to_string(frame.cursor->second) + "\n");
    // In order: two wide characters, "> ", the emoji, a space, e with its combining accent, a
    // space and the accented letter, 12 in all.
    EXPECT_EQ(frame.cursor->second, 4u + 2 + 2 + 1 + 1 + 1 + 1);
}

}  // namespace
}  // namespace ze::console::repl
