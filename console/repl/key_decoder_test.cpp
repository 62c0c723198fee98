#include "console/repl/key.hpp"

#include <gtest/gtest.h>

namespace ze::console::repl {
namespace {

// Every key of the bytes fed in the given reads, as name[+ctrl][+meta][+shift]=sequence.
std::vector<std::string> keys_of(const std::vector<std::string>& reads) {
    key_decoder decoder;
    std::vector<std::string> shown;
    for (const auto& bytes : reads) {
        decoder.buffer += bytes;
        std::vector<key> out;
        decoder.drain(out);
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
        // Ctrl-C ends a paste, its end mark come or not: the text so far, then Ctrl-C; what
        // follows is keys again.
        {{"\x1b[200~run hello\r", "\x03", "pwd\r"}, {"paste=run hello\n", "c+ctrl=\x03", "p=p", "w=w", "d=d", "return=\r"}},
        {{"\x1b[200~ab\x03\x1b[201~x"}, {"paste=ab", "c+ctrl=\x03", "x=x"}},
        {{"\x1b[200~", "\x03\x04"}, {"c+ctrl=\x03", "d+ctrl=\x04"}},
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
// the Escape key (and the bytes after it keys of their own), a paste whose end mark got
// lost ends with its text, the start of the mark included; a character cut short is one
// replacement character. Until then they wait, a paste longer than a sequence.
TEST(KeyDecoder, SilenceCompletesWhatWaits) {
    struct row {
        std::string bytes;
        int wait_ms;
        keys after_silence;
    };
    const row rows[] = {
        {"", -1, {}},
        {"x", -1, {"x=x"}},
        {"\x1b", key_decoder::sequence_wait_ms, {"escape=\x1b"}},
        {"\x1b[", key_decoder::sequence_wait_ms, {"escape=\x1b", "=["}},
        {"\x1b[1;5", key_decoder::sequence_wait_ms, {"escape=\x1b", "=[", "1=1", "=;", "5=5"}},
        {"\x1bO", key_decoder::sequence_wait_ms, {"escape=\x1b", "o+shift=O"}},
        {"\x1b\x1b[", key_decoder::sequence_wait_ms, {"escape=\x1b", "escape=\x1b", "=["}},
        {"a\xe6\x97", key_decoder::sequence_wait_ms, {"a=a", "=\xef\xbf\xbd"}},
        {"\x1b[200~", key_decoder::paste_silence_ms, {}},
        {"\x1b[200~run hello\r", key_decoder::paste_silence_ms, {"paste=run hello\n"}},
        {"\x1b[200~ab\x1b[20", key_decoder::paste_silence_ms, {"paste=ab\xef\xbf\xbd[20"}},
    };
    for (const auto& r : rows) {
        key_decoder decoder;
        decoder.buffer = r.bytes;
        std::vector<key> out;
        decoder.drain(out);
        EXPECT_EQ(decoder.wait_ms(), r.wait_ms) << testing::PrintToString(r.bytes);
        decoder.silence(out);
        std::vector<std::string> shown;
        for (const auto& k : out) shown.push_back(k.name + (k.ctrl ? "+ctrl" : "") + (k.shift ? "+shift" : "") + "=" + k.sequence);
        EXPECT_EQ(shown, r.after_silence) << testing::PrintToString(r.bytes);
        EXPECT_EQ(decoder.wait_ms(), -1) << testing::PrintToString(r.bytes);
        EXPECT_FALSE(decoder.pasting);
    }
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
