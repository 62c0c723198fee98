#pragma once
// Keys decoded from the bytes a terminal sends: named keys ("up", "backspace", "a"),
// printable text, and the Control, Meta and Shift modifiers; and the terminal's reports
// of the cursor's position ("position").
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ze::console::repl {

struct key {
    std::string name;      // empty for a character without a name (punctuation, non-ASCII text)
    std::string sequence;  // the bytes that produced the key; for printable keys the text to insert
    bool ctrl = false;
    bool meta = false;
    bool shift = false;

    // The key has this name and Control state, and no Meta; Shift is not compared.
    bool is(std::string_view key_name, bool with_ctrl = false) const {
        return name == key_name && ctrl == with_ctrl && !meta;
    }
};

// Turns the bytes collected in buffer into keys, one at a time.
struct key_decoder {
    // Control sequences longer than this are dropped unread: nothing a terminal sends is as
    // long, and an endless one must not keep the buffer growing.
    static constexpr std::size_t max_sequence = 64;
    // A paste is handed on in pieces of about this size when its end mark is that far away.
    static constexpr std::size_t max_paste = 1 << 20;
    // How long, in milliseconds, the input may stay silent before what waits for more is
    // taken as it is: an ESC the Escape key rather than the start of a sequence cut by the
    // read (readline waits as long), the text of a paste so far shown in the line (the
    // paste goes on: only its end mark or Ctrl-C ends it).
    static constexpr int sequence_wait_ms = 500;
    static constexpr int paste_silence_ms = 1000;

    std::string buffer;         // bytes received and not yet decoded
    bool after_return = false;  // the byte decoded last was a carriage return
    bool dropping = false;      // inside an over-long control sequence, skipped to its final byte
    // Inside a bracketed paste (ESC [200~ to ESC [201~): its bytes so far. The paste
    // becomes keys named "paste" whose sequence is the text, line feeds and tabs
    // included, every other control character shown as U+FFFD. Ctrl-C ends it, as it
    // interrupts a paste in bash: the text so far, then the Ctrl-C key, and the rest of
    // the paste is dropped up to its end mark (or a Ctrl-C typed last in a read, should it
    // never come).
    bool pasting = false;
    std::string pasted;
    bool discarding = false;  // the rest of a paste that Ctrl-C cut short
    std::string discarded;    // its last bytes, which may start its end mark
    // The silence took an ESC for the Escape key: a CSI or SS3 tail that comes next is the
    // rest of its sequence (an arrow, the terminal's answer) cut by a slow link.
    bool escape_alone = false;
    // The silence came inside a control sequence: the rest of it is on its way, and it
    // waits for that rather than turn into typed text.
    bool sequence_cut = false;

    // Decodes the bytes of one read, appending the keys to out. A Ctrl-C drops what
    // follows it in the read: nothing typed or pasted after it counts.
    void read(std::string_view bytes, std::vector<key>& out);
    // Decodes the key at position, appending zero or more keys to out; the bytes consumed,
    // or 0 when they are an incomplete sequence (wait for more input).
    std::size_t decode(std::size_t position, std::vector<key>& out);
    // The same for a sequence that starts with ESC at position.
    std::size_t escape(std::size_t position, std::vector<key>& out);
    // Decodes every complete key at the front of buffer into out and removes their bytes;
    // an incomplete sequence stays for the next read. After a Ctrl-C, the rest is dropped.
    void drain(std::vector<key>& out);
    // How long the input may stay silent before silence is called: paste_silence_ms
    // while pasted text waits to be shown, sequence_wait_ms while bytes wait for the rest
    // of their sequence, and -1 when nothing waits.
    int wait_ms() const;
    // The input has been silent that long: the text of a paste so far is shown (the paste
    // goes on), an ESC is the Escape key and the bytes after it keys of their own, a
    // character cut short one replacement character; a control sequence cut short waits
    // for its rest.
    void silence(std::vector<key>& out);
    // The key of a complete CSI or SS3 sequence; an empty name when the key has none.
    static key named(std::string_view sequence, std::string_view parameters, char final);
};

}  // namespace ze::console::repl
