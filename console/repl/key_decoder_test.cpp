#include "console/repl/key.hpp"

#include <gtest/gtest.h>

namespace ze::console::repl {
namespace {

// Every key of the bytes fed in the given reads, as name[+ctrl][+meta][+shift]=sequence;
// an empty read stands for a silence long enough for whatever waits.
std::vector<std::string> keys_of(const std::vector<std::string>& reads) {
    key_decoder decoder;
    std::vector<std::string> shown;
    for (const auto& bytes : reads) {
        std::vector<key> out;
        if (bytes.empty()) decoder.silence(out);
        else decoder.read(bytes, out);
        for (const auto& k : out) {
            std::string s = k.name;
            if (k.ctrl) s += "+ctrl";
            if (k.meta) s += "+meta";
            if (k.shift) s += "+shift";
            shown.push_back(s + "=" + k.sequence);
        }
    }
    return shown;
}

using reads = std::vector<std::string>;
using keys = std::vector<std::string>;

TEST(KeyDecoder, Keys) {
    const std::pair<reads, keys> rows[] = {
        {{"\r\n"}, {"return=\r"}},
        {{"\r", "\n"}, {"return=\r"}},
        {{"\n"}, {"enter=\n"}},
        {{"\r\r"}, {"return=\r", "return=\r"}},
        {{"\t\x7f\x08"}, {"tab=\t", "backspace=\x7f", "backspace=\x08"}},
        {{std::string("\x17\0\x1c", 3)}, {"w+ctrl=\x17", std::string("space+ctrl=\0", 12), "|+ctrl=\x1c"}},
        {{" aZ9!"}, {"space= ", "a=a", "z+shift=Z", "9=9", "=!"}},
        {{"\xc3", "\xa9"}, {"=\xc3\xa9"}},
        {{"\xe6\x97\xa5\xf0\x9f\x9a\x80"}, {"=\xe6\x97\xa5", "=\xf0\x9f\x9a\x80"}},
        // A byte that is no UTF-8 (a Latin-1 \xe9, a stray \x80) is one replacement character and
        // never takes the bytes after it; a C1 control is shown so too.
        {{"\x80"}, {"=\xef\xbf\xbd"}},
        {{"\xe9\r"}, {"=\xef\xbf\xbd", "return=\r"}},
        {{"\xe9", "\r"}, {"=\xef\xbf\xbd", "return=\r"}},
        {{"\xe6\x97x\xff"}, {"=\xef\xbf\xbd", "x=x", "=\xef\xbf\xbd"}},
        {{"\xc0\xaf\xed\xa0\x80"}, {"=\xef\xbf\xbd", "=\xef\xbf\xbd", "=\xef\xbf\xbd", "=\xef\xbf\xbd", "=\xef\xbf\xbd"}},
        {{"\xc2\x9b" "2J"}, {"=\xef\xbf\xbd", "2=2", "j+shift=J"}},
        {{"\x1b\xe9\r"}, {"+meta=\x1b\xef\xbf\xbd", "return=\r"}},
        {{"\x1b[", "1;5", "A"}, {"up+ctrl=\x1b[1;5A"}},
        {{"\x1bOA\x1b[B\x1b[C\x1b[D\x1b[H\x1b[F"}, {"up=\x1bOA", "down=\x1b[B", "right=\x1b[C", "left=\x1b[D",
                                                     "home=\x1b[H", "end=\x1b[F"}},
        {{"\x1b[1~\x1b[7~\x1b[4~\x1b[8~\x1b[2~\x1b[3;3~\x1b[5~\x1b[6~\x1b[Z"},
         {"home=\x1b[1~", "home=\x1b[7~", "end=\x1b[4~", "end=\x1b[8~", "insert=\x1b[2~", "delete+meta=\x1b[3;3~",
          "pageup=\x1b[5~", "pagedown=\x1b[6~", "tab+shift=\x1b[Z"}},
        {{"\x1bOPx"}, {"x=x"}},
        {{"\x1b\x1b[A"}, {"escape=\x1b", "up=\x1b[A"}},
        {{"\x1b" "b\x1b\r"}, {"b+meta=\x1b" "b", "return+meta=\x1b\r"}},
        {{"\x1b[1;2A\x1b[1;99999999999999999999A"}, {"up+shift=\x1b[1;2A", "up+ctrl+meta+shift=\x1b[1;99999999999999999999A"}},
        // An endless sequence is dropped in bounded pieces up to its final byte; the key after it survives.
        {{"\x1b[" + std::string(100, '1'), std::string(100, ';'), "~q"}, {"q=q"}},
    };
    for (const auto& [input, expected] : rows) EXPECT_EQ(keys_of(input), expected) << testing::PrintToString(input);
}

// A bracketed paste is one key: its text whatever the reads cut, its line ends as line
// feeds and its tabs kept, every other control character shown; the keys after it are keys.
TEST(KeyDecoder, ABracketedPasteIsOneKeyOfText) {
    const std::pair<reads, keys> rows[] = {
        {{"\x1b[200~see\tthe docs\rrun hello\r\nhelp\n\x1b[201~"}, {"paste=see\tthe docs\nrun hello\nhelp\n"}},
        {{"\x1b[200~a", "b\r", "c\x1b", "[20", "1~\r"}, {"paste=ab\nc", "return=\r"}},
        {{"\x1b[2", "00~\xe6\x97", "\xa5\x1b[201", "~x"}, {"paste=\xe6\x97\xa5", "x=x"}},
        {{"\x1b[200~\x01\x1b[2J\x07\xc2\x9b\xff\x1b[201~"},
         {"paste=\xef\xbf\xbd\xef\xbf\xbd[2J\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}},
        {{"\x1b[200~\x1b[201~"}, {"paste="}},
        // An end mark cut short by the paste itself is text.
        {{"\x1b[200~\x1b[20x\x1b[201~"}, {"paste=\xef\xbf\xbd[20x"}},
        // Ctrl-C ends a paste, its end mark come or not: the text so far, then Ctrl-C. The
        // rest of its read is dropped, and the rest of the paste up to its end mark, however
        // the reads cut it; after the mark, keys are keys again.
        {{"\x1b[200~nosuchcmd\x03\rproject create x\r\x1b[201~"}, {"paste=nosuchcmd", "c+ctrl=\x03"}},
        {{"\x1b[200~ab\x03\x1b[201~x"}, {"paste=ab", "c+ctrl=\x03"}},
        {{"\x1b[200~ab\x03", "cd\r", "ef\x1b[20", "1~x"}, {"paste=ab", "c+ctrl=\x03", "x=x"}},
        {{"\x1b[200~ab\x03", "c\x03\r", "\x1b[201~\r"}, {"paste=ab", "c+ctrl=\x03", "return=\r"}},
        // Without an end mark, a Ctrl-C typed (last in its read) gets out of it.
        {{"\x1b[200~run hello\r", "\x03", "pwd\r", "pwd\r\x03", "ls\r"},
         {"paste=run hello\n", "c+ctrl=\x03", "c+ctrl=\x03", "l=l", "s=s", "return=\r"}},
        {{"\x1b[200~", "\x03\x04"}, {"c+ctrl=\x03"}},
    };
    for (const auto& [input, expected] : rows) EXPECT_EQ(keys_of(input), expected) << testing::PrintToString(input);

    // A paste whose end mark doesn't come is handed on in pieces, each whole characters.
    const std::string long_text = std::string(key_decoder::max_paste - 1, 'a') + "\xe6\x97\xa5";
    const std::vector<std::string> pieces = keys_of({"\x1b[200~" + long_text});
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_TRUE(pieces[0] == "paste=" + std::string(key_decoder::max_paste - 1, 'a')) << pieces[0].size();
    const std::vector<std::string> ended = keys_of({"\x1b[200~" + long_text, "c\x1b[201~"});
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[1], "paste=\xe6\x97\xa5" "c");
}

// What waits for more bytes is taken as it is once the input has been silent: an ESC is
// the Escape key (and the bytes after it keys of their own), a character cut short is one
// replacement character, a paste shows its text so far and goes on. A control sequence
// cut after its introducer waits for its rest, however long it takes.
TEST(KeyDecoder, SilenceCompletesWhatWaits) {
    struct row {
        std::string bytes;
        int wait_ms;
        keys after_silence;
        bool pasting;
    };
    const row rows[] = {
        {"", -1, {}, false},
        {"x", -1, {"x=x"}, false},
        {"\x1b", key_decoder::sequence_wait_ms, {"escape=\x1b"}, false},
        {"\x1b[", key_decoder::sequence_wait_ms, {}, false},
        {"\x1b[1;5", key_decoder::sequence_wait_ms, {}, false},
        {"\x1bO", key_decoder::sequence_wait_ms, {}, false},
        {"\x1b\x1b[", key_decoder::sequence_wait_ms, {"escape=\x1b"}, false},
        {"a\xe6\x97", key_decoder::sequence_wait_ms, {"a=a", "=\xef\xbf\xbd"}, false},
        {"\x1b[200~", -1, {}, true},
        {"\x1b[200~run hello\r", key_decoder::paste_silence_ms, {"paste=run hello"}, true},
        {"\x1b[200~ab\x1b[20", key_decoder::paste_silence_ms, {"paste=ab"}, true},
    };
    for (const auto& r : rows) {
        key_decoder decoder;
        std::vector<key> out;
        decoder.read(r.bytes, out);
        EXPECT_EQ(decoder.wait_ms(), r.wait_ms) << testing::PrintToString(r.bytes);
        decoder.silence(out);
        std::vector<std::string> shown;
        for (const auto& k : out) shown.push_back(k.name + (k.ctrl ? "+ctrl" : "") + (k.shift ? "+shift" : "") + "=" + k.sequence);
        EXPECT_EQ(shown, r.after_silence) << testing::PrintToString(r.bytes);
        EXPECT_EQ(decoder.wait_ms(), -1) << testing::PrintToString(r.bytes);
        EXPECT_EQ(decoder.pasting, r.pasting) << testing::PrintToString(r.bytes);
    }
}

// A slow link cuts what the terminal sends anywhere: a key or the terminal's answer split
// by a silence is put together again (or dropped), never typed into the line; a paste that
// stalls runs nothing, its line ends staying text; Ctrl-C ends what it interrupts.
TEST(KeyDecoder, WhatASlowLinkCutsStaysWhole) {
    const std::pair<reads, keys> rows[] = {
        {{"\x1b", "", "[D"}, {"escape=\x1b", "left=\x1b[D"}},
        {{"\x1b", "", "OA"}, {"escape=\x1b", "up=\x1bOA"}},
        {{"\x1b", "", "[12;40R"}, {"escape=\x1b", "position=\x1b[12;40R"}},
        {{"\x1b[12;", "", "40R"}, {"position=\x1b[12;40R"}},
        {{"\x1b[", "", "", "D"}, {"left=\x1b[D"}},
        // Typed after an Escape taken as such: text.
        {{"\x1b", "", "[x"}, {"escape=\x1b", "=[", "x=x"}},
        {{"\x1b", "", "x", "[D"}, {"escape=\x1b", "x=x", "=[", "d+shift=D"}},
        // A sequence that a control key cuts short is dropped, the key kept.
        {{"\x1b[1;", "", "\x03x"}, {"c+ctrl=\x03"}},
        {{"\x1b[1;\r"}, {"return=\r"}},
        // Escape and then Ctrl-C: both.
        {{"\x1b\x03"}, {"escape=\x1b", "c+ctrl=\x03"}},
        {{"\x1b", "\x03"}, {"escape=\x1b", "c+ctrl=\x03"}},
        // Typed ahead in one read with Ctrl-C: nothing after it counts.
        {{"status\x03\r"}, {"s=s", "t=t", "a=a", "t=t", "u=u", "s=s", "c+ctrl=\x03"}},
        {{"a\x03\x1b[200~x\r"}, {"a=a", "c+ctrl=\x03"}},
        // A paste that stalls: its text so far shown, then more of it, and only its end
        // mark ends it; the Enter after that is the user's.
        {{"\x1b[200~run", "", " hello\r", "", "\x1b[201~", "\r"},
         {"paste=run", "paste= hello", "paste=\n", "return=\r"}},
        {{"\x1b[200~a\r", "", "\nb\x1b[201~"}, {"paste=a", "paste=\nb"}},
        {{"\x1b[200~a", "", "\r", "", "b", "", "\x03", "\r", "\x1b[201~\r"},
         {"paste=a", "paste=\nb", "c+ctrl=\x03", "return=\r"}},
        {{"\x1b[200~a\x03", "b\x03"}, {"paste=a", "c+ctrl=\x03", "c+ctrl=\x03"}},
    };
    for (const auto& [input, expected] : rows) EXPECT_EQ(keys_of(input), expected) << testing::PrintToString(input);
}

TEST(KeyDecoder, IncompleteSequencesWait) {
    key_decoder decoder;
    std::vector<key> out;
    for (const char* waiting : {"\x1b", "\x1b[", "\x1b[1;5", "\xe6\x97", "\x1bO"}) {
        decoder.buffer = waiting;
        EXPECT_EQ(decoder.decode(0, out), 0u) << waiting;
    }
    decoder.buffer = "\x1b\xc3";  // Alt and half a character
    EXPECT_EQ(decoder.decode(0, out), 0u);
    EXPECT_TRUE(out.empty());
    decoder.buffer = "\x1bOP";
    EXPECT_EQ(decoder.decode(0, out), 3u);
    EXPECT_TRUE(out.empty());
}

TEST(Key, Is) {
    key k{"w", "\x17", true, false, false};
    EXPECT_TRUE(k.is("w", true));
    EXPECT_FALSE(k.is("w"));
    k.meta = true;
    EXPECT_FALSE(k.is("w", true));
    EXPECT_TRUE((key{"a", "A", false, false, true}).is("a"));
}

}  // namespace
}  // namespace ze::console::repl
