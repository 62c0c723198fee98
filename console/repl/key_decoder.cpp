#include "console/repl/key.hpp"

#include <algorithm>

#include "core/compiler/inlining_warnings.hpp"
#include "core/text/utf8.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace ze::console::repl {

namespace {

// Appends a key built in place: keys are made for every byte typed or pasted.
void add(std::vector<key>& out, std::string_view name, std::string_view sequence, bool ctrl = false,
         bool shift = false) {
    // Filled in place: moving a key would copy both short strings once more.
    key& k = out.emplace_back();
    k.name.append(name);
    k.sequence.append(sequence);
    k.ctrl = ctrl;
    k.shift = shift;
}

constexpr std::string_view paste_start = "\x1b[200~";
constexpr std::string_view paste_end = "\x1b[201~";

// A pasted text as it is inserted: line ends as line feeds, tabs kept, and every other
// control character and byte that is no UTF-8 as one replacement character, as typed.
std::string pasted_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == '\r') {
            out.push_back('\n');
            i += bytes.substr(i, 2) == "\r\n" ? 2 : 1;
        } else if (b == '\n' || b == '\t' || (b >= 0x20 && b < 0x7F)) {
            out.push_back(bytes[i++]);
        } else if (b < 0x80) {
            out.append(core::text::replacement_character);
            ++i;
        } else {
            using core::text::utf8_sequence;
            const utf8_sequence sequence = core::text::utf8_at(bytes.substr(i));
            const std::string_view character = bytes.substr(i, sequence.length);
            const bool shown = sequence.what == utf8_sequence::kind::character && !core::text::is_c1_control(character);
            out.append(shown ? character : core::text::replacement_character);
            i += sequence.length;
        }
    }
    return out;
}

}  // namespace

std::size_t key_decoder::decode(std::size_t position, std::vector<key>& out) {
    if (position >= buffer.size()) return 0;
    if (pasting) {
        const std::string_view rest = std::string_view(buffer).substr(position);
        const std::size_t end = rest.find(paste_end);
        if (const std::size_t interrupt = rest.substr(0, end).find('\x03'); interrupt != std::string_view::npos) {
            pasted.append(rest.substr(0, interrupt));
            pasting = false;
            // What the paste holds after it is dropped (drain drops the rest of this read),
            // up to an end mark still to come.
            discarding = end == std::string_view::npos;
            discarded.clear();
            if (!pasted.empty()) add(out, "paste", pasted_text(pasted));
            pasted.clear();
            // The Ctrl-C itself is decoded as the key it is.
            if (interrupt != 0) return interrupt;
            return decode(position, out);
        }
        if (end == std::string_view::npos) {
            // Keep back what may be the start of the end mark, cut by the read.
            std::size_t kept = 0;
            for (std::size_t n = std::min(rest.size(), paste_end.size() - 1); n > 0 && kept == 0; --n) {
                if (rest.substr(rest.size() - n) == paste_end.substr(0, n)) kept = n;
            }
            pasted.append(rest.substr(0, rest.size() - kept));
            if (pasted.size() >= max_paste) {
                // A paste whose end never comes shows up all the same, in pieces, and never
                // keeps more than a piece in memory. The cut is at a character's start.
                std::size_t cut = pasted.size();
                while (cut > 0 && (static_cast<unsigned char>(pasted[cut - 1]) & 0xC0) == 0x80) --cut;
                if (cut > 0 && static_cast<unsigned char>(pasted[cut - 1]) >= 0xC0) --cut;
                if (cut == 0) cut = pasted.size();
                add(out, "paste", pasted_text(std::string_view(pasted).substr(0, cut)));
                pasted.erase(0, cut);
            }
            return rest.size() - kept;
        }
        pasted.append(rest.substr(0, end));
        pasting = false;
        add(out, "paste", pasted_text(pasted));
        pasted.clear();
        return end + paste_end.size();
    }
    const auto b = static_cast<unsigned char>(buffer[position]);
    if (dropping) {
        // The rest of an over-long control sequence: parameter and intermediate bytes, then
        // its final byte, all dropped. Anything else ends it and is decoded as usual.
        if (b >= 0x20 && b <= 0x7E) {
            if (b >= 0x40) dropping = false;
            return 1;
        }
        dropping = false;
    }
    const bool was_return = after_return;
    after_return = false;
    const std::string_view byte = std::string_view(buffer).substr(position, 1);
    if (b >= 0x20 && b < 0x7F) {
        if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
            add(out, byte, byte);
        } else if (b >= 'A' && b <= 'Z') {
            const char lower = static_cast<char>(b + 0x20);
            add(out, std::string_view(&lower, 1), byte, false, true);
        } else {
            add(out, b == ' ' ? "space" : "", byte);
        }
        return 1;
    }
    switch (b) {
    case 0x0D:
        after_return = true;
        add(out, "return", "\r");
        return 1;
    case 0x0A:
        if (!was_return) add(out, "enter", "\n");
        return 1;
    case 0x09: add(out, "tab", "\t"); return 1;
    case 0x7F:
    case 0x08: add(out, "backspace", byte); return 1;
    case 0x1B: return escape(position, out);
    case 0x00: add(out, "space", byte, true); return 1;
    default: break;
    }
    if (b < 0x20) {
        const char letter = static_cast<char>(b + 0x60);
        add(out, std::string_view(&letter, 1), byte, true);
        return 1;
    }
    using core::text::utf8_sequence;
    const std::string_view rest = std::string_view(buffer).substr(position);
    const utf8_sequence sequence = core::text::utf8_at(rest);
    if (sequence.what == utf8_sequence::kind::truncated) return 0;  // the rest is on its way
    // Bytes that are no UTF-8 (typed in a Latin-1 or C locale) and C1 controls are shown as
    // one replacement character, and never take the bytes after them: a return stays a return.
    const std::string_view character = rest.substr(0, sequence.length);
    const bool shown = sequence.what == utf8_sequence::kind::character && !core::text::is_c1_control(character);
    add(out, "", shown ? character : core::text::replacement_character);
    return sequence.length;
}

std::size_t key_decoder::escape(std::size_t position, std::vector<key>& out) {
    if (position + 1 >= buffer.size()) return 0;
    const char second = buffer[position + 1];
    // Escape and then Ctrl-C, or another control key: two keys, not a Meta one.
    if (second == '\x1b' || second == '\x03') {
        add(out, "escape", "\x1b");
        return 1;
    }
    if (second == '[' || second == 'O') {
        if (position + 2 >= buffer.size()) return 0;
        const std::size_t limit = std::min(buffer.size(), position + max_sequence);
        std::size_t f = position + 2;
        while (f < limit && !(buffer[f] >= 0x40 && buffer[f] <= 0x7E)) {
            // No terminal puts a control byte or a character in a sequence: this one was cut
            // short by what the user typed, which is decoded as typed.
            const auto b = static_cast<unsigned char>(buffer[f]);
            if (b < 0x20 || b >= 0x7F) return f - position;
            ++f;
        }
        if (f == limit) {
            if (limit == buffer.size()) return 0;  // not complete yet
            // Over-long: drop what is here and skip the rest up to its final byte.
            dropping = true;
            return limit - position;
        }
        const std::string_view whole(buffer);
        if (whole.substr(position, f - position + 1) == paste_start) {
            pasting = true;
            pasted.clear();
            return f - position + 1;
        }
        key k = named(whole.substr(position, f - position + 1), whole.substr(position + 2, f - position - 2), buffer[f]);
        if (!k.name.empty()) out.push_back(std::move(k));
        return f - position + 1;
    }
    std::vector<key> inner;
    const std::size_t used = decode(position + 1, inner);
    if (used == 0) return 0;
    for (auto& k : inner) {
        k.meta = true;
        k.sequence.insert(0, "\x1b");
        out.push_back(std::move(k));
    }
    return used + 1;
}

void key_decoder::drain(std::vector<key>& out) {
    std::size_t position = 0;
    while (position < buffer.size()) {
        const std::size_t before = out.size();
        const std::size_t used = decode(position, out);
        if (used == 0) break;
        position += used;
        const auto interrupt =
            std::find_if(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(), [](const key& k) { return k.is("c", true); });
        if (interrupt != out.end()) {
            // Ctrl-C takes back what came with it: typed ahead or pasted, none of it runs;
            // only a Ctrl-C again counts (twice in a row leaves the shell).
            out.erase(interrupt + 1, out.end());
            const auto again = std::count(buffer.begin() + static_cast<std::ptrdiff_t>(position), buffer.end(), '\x03');
            for (std::ptrdiff_t i = 0; i < again; ++i) add(out, "c", "\x03", true);
            buffer.clear();
            dropping = false;
            after_return = false;
            return;
        }
    }
    buffer.erase(0, position);
}

namespace {

// The rest of a CSI or SS3 sequence of a key or of the terminal's answer, its ESC gone:
// "[D", "[1;5A", "[12;40R", "OA".
bool sequence_tail(std::string_view bytes) {
    if (bytes.size() < 2) return false;
    if (bytes[0] == 'O') return std::string_view("ABCDHFPQRS").find(bytes[1]) != std::string_view::npos;
    if (bytes[0] != '[') return false;
    std::size_t i = 1;
    while (i < bytes.size() && ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == ';')) ++i;
    return i < bytes.size() && std::string_view("ABCDHFRZ~").find(bytes[i]) != std::string_view::npos;
}

}  // namespace

void key_decoder::read(std::string_view bytes, std::vector<key>& out) {
    const bool after_escape = escape_alone;
    escape_alone = false;
    sequence_cut = false;
    if (discarding) {
        // A Ctrl-C typed (the last byte of its read) gets out of a paste whose end mark
        // never comes, and is the key it is.
        if (!bytes.empty() && bytes.back() == '\x03') {
            discarding = false;
            discarded.clear();
            add(out, "c", "\x03", true);
            return;
        }
        discarded.append(bytes);
        const std::size_t end = discarded.find(paste_end);
        if (end == std::string::npos) {
            if (discarded.size() >= paste_end.size()) discarded.erase(0, discarded.size() - (paste_end.size() - 1));
            return;
        }
        discarding = false;
        buffer.append(discarded, end + paste_end.size());
        discarded.clear();
        drain(out);
        return;
    }
    if (after_escape && buffer.empty() && sequence_tail(bytes)) buffer.push_back('\x1b');
    buffer.append(bytes);
    drain(out);
}

int key_decoder::wait_ms() const {
    if (discarding) return -1;
    if (pasting) return pasted.empty() || pasted == "\r" ? -1 : paste_silence_ms;
    return buffer.empty() || sequence_cut ? -1 : sequence_wait_ms;
}

void key_decoder::silence(std::vector<key>& out) {
    if (discarding) return;
    if (pasting) {
        // What came so far is shown; the paste goes on, and only its end mark or Ctrl-C ends
        // it: a link that stalls runs nothing. A carriage return waits for its line feed,
        // and the start of an end mark for its rest.
        std::size_t shown = pasted.size();
        if (shown > 0 && pasted[shown - 1] == '\r') --shown;
        if (shown > 0) {
            add(out, "paste", pasted_text(std::string_view(pasted).substr(0, shown)));
            pasted.erase(0, shown);
        }
        return;
    }
    if (sequence_cut) return;
    while (!buffer.empty()) {
        if (buffer.front() == '\x1b') {
            // A sequence cut after its introducer: its rest comes later, never as typed text.
            if (buffer.size() >= 2 && (buffer[1] == '[' || buffer[1] == 'O')) {
                sequence_cut = true;
                return;
            }
            add(out, "escape", "\x1b");
            buffer.erase(0, 1);
            escape_alone = buffer.empty();
        }
        drain(out);
        // A character cut short by the end of the input: what stands for it.
        if (!buffer.empty() && buffer.front() != '\x1b') {
            const std::size_t cut = core::text::utf8_at(buffer).length;
            add(out, "", core::text::replacement_character);
            buffer.erase(0, cut);
        }
    }
}

key key_decoder::named(std::string_view sequence, std::string_view parameters, char final) {
    key k;
    k.sequence = std::string(sequence);
    // The terminal's report of where the cursor is (ESC [ row ; column R), asked for after
    // a resize. (ESC [ 1 ; 2 R is also Shift-F3 at some terminals, which nothing here binds.)
    if (final == 'R' && sequence[1] == '[' && parameters.find(';') != std::string_view::npos) {
        k.name = "position";
        return k;
    }
    std::string_view code = parameters;
    if (const std::size_t semicolon = parameters.find(';'); semicolon != std::string_view::npos) {
        code = parameters.substr(0, semicolon);
        // The modifier number, saturated rather than overflowing.
        unsigned long m = 0;
        for (std::size_t i = semicolon + 1; i < parameters.size() && parameters[i] >= '0' && parameters[i] <= '9'; ++i)
            m = std::min(m * 10 + static_cast<unsigned long>(parameters[i] - '0'), 1000000ul);
        const unsigned long bits = m - 1;  // xterm: 2 Shift, 3 Alt, 5 Control
        if (m > 0) {
            k.shift = bits & 1;
            k.meta = bits & 2;
            k.ctrl = bits & 4;
        }
    }
    switch (final) {
    case 'A': k.name = "up"; break;
    case 'B': k.name = "down"; break;
    case 'C': k.name = "right"; break;
    case 'D': k.name = "left"; break;
    case 'H': k.name = "home"; break;
    case 'F': k.name = "end"; break;
    case 'Z':
        k.name = "tab";
        k.shift = true;
        break;
    case '~':
        if (code == "1" || code == "7") k.name = "home";
        else if (code == "4" || code == "8") k.name = "end";
        else if (code == "2") k.name = "insert";
        else if (code == "3") k.name = "delete";
        else if (code == "5") k.name = "pageup";
        else if (code == "6") k.name = "pagedown";
        break;
    default: break;
    }
    return k;
}

}  // namespace ze::console::repl
