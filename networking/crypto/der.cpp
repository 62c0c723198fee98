/*
 * Decodes DER elements from a borrowed byte span and encodes a few kinds. A der_reader holds the
 * span and an offset; read_tlv parses one header, checks that the contents fit and moves the
 * offset, and the typed readers go through it, directly or by way of expect, before they interpret
 * the contents. Returned spans point into the caller's bytes, which must outlive them, while
 * strings, numbers and times are copies. Reading failures come back as text; oid throws instead.
 * The writers take finished encodings as contents, so structures are built from the inside out.
 */
#include "networking/crypto/der.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

namespace ze::networking::crypto::asn1 {

namespace {

std::string as_text(std::span<const std::byte> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Two ASCII digits at `at`, or -1.
int two_digits(std::span<const std::byte> s, std::size_t at) {
    const auto a = static_cast<unsigned char>(s[at]);
    const auto b = static_cast<unsigned char>(s[at + 1]);
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

}  // namespace

std::int64_t utc_time::to_unix_seconds() const noexcept {
    // Days from the civil date with 400-year eras and years starting in March.
    const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
    // Division truncates toward zero, so a negative year is shifted first to round down: y = -1
    // gives era -1 and year_of_era 399, not era 0 and -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t year_of_era = y - era * 400;
    const std::int64_t m = month;
    // Counting from March puts the leap day last, so one formula covers the month lengths: 1 March
    // gives (0 + 2) / 5 + 1 - 1 = 0 and 1 January gives (1530 + 2) / 5 = 306.
    const std::int64_t day_of_year = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For the latter,
    // era 4 and day_of_era 135080 give 584388 + 135080 - 719468 = 0.
    const std::int64_t days = era * 146097 + day_of_era - 719468;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

// Parses with a local offset and stores it in pos only at the end, so a failed read leaves pos
// where it was.
result<tlv> der_reader::read_tlv() {
    const std::size_t n = data.size();
    std::size_t p = pos;
    if (p >= n) return fail("asn1: unexpected end of input reading tag");
    const auto id = static_cast<std::uint8_t>(data[p++]);
    tlv out;
    out.cls = id >> 6;
    out.constructed = ((id >> 5) & 1) != 0;
    if ((id & 0x1f) != 0x1f) {
        out.tag = id & 0x1f;
    } else {
        // High-tag-number form: base 128, at most five bytes, and a number that fits in
        // 32 bits (a wrapped number would name another tag).
        std::uint32_t tag = 0;
        for (int count = 0;; ++count) {
            if (p >= n || count == 5) return fail("asn1: malformed high-tag-number");
            const auto b = static_cast<std::uint8_t>(data[p++]);
            // Tested before the shift, while the top seven bits can still be seen: followed by
            // 0x80 bytes, 0x8f reaches 15 * 2^21 after four bytes and passes, but 0x90 reaches
            // 2^25, one above the limit.
            if (tag > (std::numeric_limits<std::uint32_t>::max() >> 7)) return fail("asn1: malformed high-tag-number");
            tag = (tag << 7) | (b & 0x7fu);
            if ((b & 0x80) == 0) break;
        }
        out.tag = tag;
    }
    if (p >= n) return fail("asn1: unexpected end of input reading length");
    const auto first = static_cast<std::uint8_t>(data[p++]);
    std::uint64_t length = first;
    if (first >= 0x80) {
        const unsigned k = first & 0x7f;
        if (k == 0) return fail("asn1: indefinite length is not valid DER");
        if (k > 8) return fail("asn1: length too large");
        if (n - p < k) return fail("asn1: truncated length");
        length = 0;
        for (unsigned i = 0; i < k; ++i) length = (length << 8) | static_cast<std::uint8_t>(data[p++]);
        if (length < 128) return fail("asn1: non-canonical (long-form) length encoding");
    }
    // Comparing with what is left, not adding length to p, keeps a length near 2^64 from wrapping;
    // it also makes the casts to size_t below lossless.
    if (length > n - p) return fail("asn1: value overruns buffer");
    out.value = data.subspan(p, static_cast<std::size_t>(length));
    out.raw = data.subspan(pos, p - pos + static_cast<std::size_t>(length));
    pos = p + static_cast<std::size_t>(length);
    return out;
}

// A mismatch is found after read_tlv has moved pos, so the unexpected element is already consumed
// and cannot be tried again as another type.
result<std::span<const std::byte>> der_reader::expect(universal_tag t) {
    auto element = read_tlv();
    if (!element) return fail(element.error());
    if (element->cls != 0 || element->tag != static_cast<std::uint32_t>(t)) {
        return fail("asn1: unexpected tag (wanted universal " + std::to_string(static_cast<std::uint32_t>(t)) +
                    ", got class " + std::to_string(element->cls) + " number " + std::to_string(element->tag) + ")");
    }
    return element->value;
}

result<std::span<const std::byte>> der_reader::read_integer_bytes() {
    auto contents = expect(universal_tag::integer);
    if (!contents) return contents;
    auto bytes = *contents;
    if (bytes.empty()) return fail("asn1: empty INTEGER");
    // The size test keeps the lone 00 that encodes zero. 00 80 becomes 80, while 00 7f stays whole
    // because its second byte has the top bit clear.
    if (bytes.size() >= 2 && bytes[0] == std::byte{0} && (static_cast<std::uint8_t>(bytes[1]) & 0x80) != 0) {
        return bytes.subspan(1);
    }
    return bytes;
}

result<std::uint64_t> der_reader::read_small_integer() {
    auto bytes = read_integer_bytes();
    if (!bytes) return fail(bytes.error());
    // The sign byte is gone by now, so 00 followed by eight ff bytes still fits. A lone ff reads
    // as 255, not -1.
    if (bytes->size() > 8) return fail("asn1: INTEGER too large for read_small_integer");
    std::uint64_t value = 0;
    for (auto b : *bytes) value = (value << 8) | static_cast<std::uint8_t>(b);
    return value;
}

result<std::string> der_reader::read_object_identifier() {
    auto contents = expect(universal_tag::object_identifier);
    if (!contents) return fail(contents.error());
    const auto bytes = *contents;
    if (bytes.empty()) return fail("asn1: empty OBJECT IDENTIFIER");
    // A clear top bit in the last byte ends every subidentifier inside the contents, which is why
    // the inner loop needs no bounds check on i.
    if ((static_cast<std::uint8_t>(bytes.back()) & 0x80) != 0) return fail("asn1: truncated OBJECT IDENTIFIER");
    std::string text;
    bool first_arc = true;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // A subidentifier is minimal (no leading 0x80) and fits in 64 bits: anything else
        // could spell a known OID in a form that other readers see as a different one.
        if (static_cast<std::uint8_t>(bytes[i]) == 0x80) return fail("asn1: malformed OBJECT IDENTIFIER");
        std::uint64_t v = 0;
        for (;;) {
            const auto b = static_cast<std::uint8_t>(bytes[i++]);
            // The nine bytes 82 80 ... 80 give v = 2^57, one above the limit, so a tenth is
            // refused before the shift could drop a bit.
            if (v > (std::numeric_limits<std::uint64_t>::max() >> 7)) return fail("asn1: malformed OBJECT IDENTIFIER");
            v = (v << 7) | (b & 0x7fu);
            if ((b & 0x80) == 0) break;
        }
        // The first subidentifier packs two arcs as first * 40 + second. Only a first arc of 2 may
        // have a second above 39, so everything from 80 up belongs to it: 0x55 is 85, hence 2.5,
        // and 88 37 is 1079, hence 2.999.
        if (first_arc) {
            first_arc = false;
            if (v < 40) {
                text = "0." + std::to_string(v);
            } else if (v < 80) {
                text = "1." + std::to_string(v - 40);
            } else {
                text = "2." + std::to_string(v - 80);
            }
        } else {
            text += '.';
            text += std::to_string(v);
        }
    }
    return text;
}

// The new reader covers only the contents, while this one already stands after the whole sequence;
// bytes left unread inside show only in the new reader's exhausted().
result<der_reader> der_reader::read_sequence() {
    auto contents = expect(universal_tag::sequence);
    if (!contents) return fail(contents.error());
    return der_reader(*contents);
}

result<bool> der_reader::read_boolean() {
    auto contents = expect(universal_tag::boolean);
    if (!contents) return fail(contents.error());
    if (contents->size() != 1) return fail("asn1: malformed BOOLEAN");
    return (*contents)[0] != std::byte{0};
}

// Writes unused_bits once the contents are known to be non-empty, even if the count is then
// rejected. Unused bits in the last byte are returned as they are, not masked.
result<std::span<const std::byte>> der_reader::read_bit_string(unsigned int& unused_bits) {
    auto contents = expect(universal_tag::bit_string);
    if (!contents) return contents;
    if (contents->empty()) return fail("asn1: empty BIT STRING");
    unused_bits = static_cast<std::uint8_t>((*contents)[0]);
    if (unused_bits > 7) return fail("asn1: invalid BIT STRING unused-bit count");
    return contents->subspan(1);
}

result<utc_time> der_reader::read_time() {
    auto element = read_tlv();
    if (!element) return fail(element.error());
    if (element->cls != 0) return fail("asn1: expected a time type");
    const bool utc = element->tag == static_cast<std::uint32_t>(universal_tag::utc_time);
    if (!utc && element->tag != static_cast<std::uint32_t>(universal_tag::generalized_time)) {
        return fail("asn1: expected UTCTime or GeneralizedTime");
    }
    const auto s = element->value;
    // The exact length, YYMMDDHHMMSSZ or YYYYMMDDHHMMSSZ, also keeps every two_digits call below
    // inside s.
    const std::size_t want = utc ? 13 : 15;
    if (s.size() != want || s[want - 1] != std::byte{'Z'}) {
        return fail("asn1: unsupported time format (need seconds + 'Z')");
    }
    utc_time t;
    std::size_t at = 0;
    if (utc) {
        const int yy = two_digits(s, 0);
        if (yy < 0) return fail("asn1: non-digit in time field");
        // Two-digit years cover 1950 to 2049: 49 gives 2049 and 50 gives 1950.
        t.year = yy < 50 ? 2000 + yy : 1900 + yy;
        at = 2;
    } else {
        const int hundreds = two_digits(s, 0);
        const int units = two_digits(s, 2);
        if (hundreds < 0 || units < 0) return fail("asn1: bad GeneralizedTime year");
        t.year = hundreds * 100 + units;
        at = 4;
    }
    int* fields[] = {&t.month, &t.day, &t.hour, &t.minute, &t.second};
    for (int* field : fields) {
        *field = two_digits(s, at);
        if (*field < 0) return fail("asn1: bad time field");
        at += 2;
    }
    if (t.minute > 59 || t.hour > 23 || t.second > 60 || t.day < 1 || t.day > 31 || t.month < 1 || t.month > 12) {
        return fail("asn1: time field out of range");
    }
    return t;
}

result<std::string> der_reader::read_any_string() {
    auto element = read_tlv();
    if (!element) return fail(element.error());
    const bool is_string = element->cls == 0 && std::any_of(std::begin(string_tags), std::end(string_tags), [&](auto t) {
                               return static_cast<std::uint32_t>(t) == element->tag;
                           });
    if (!is_string) return fail("asn1: expected a string type");
    return as_text(element->value);
}

}  // namespace ze::networking::crypto::asn1

namespace ze::networking::crypto::keys::der {

std::vector<std::byte> tlv(std::uint8_t tag, std::span<const std::byte> contents) {
    std::vector<std::byte> out;
    out.reserve(contents.size() + 10);
    out.push_back(std::byte{tag});
    const std::size_t length = contents.size();
    if (length < 0x80) {
        out.push_back(static_cast<std::byte>(length));
    } else {
        unsigned count = 0;
        // One pass per significant byte, so no leading zero is written: 256 takes two and becomes
        // 82 01 00.
        for (std::size_t rest = length; rest != 0; rest >>= 8) ++count;
        out.push_back(static_cast<std::byte>(0x80 | count));
        for (unsigned i = count; i-- > 0;) out.push_back(static_cast<std::byte>(length >> (8 * i)));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

std::vector<std::byte> bit_string(std::span<const std::byte> bytes) {
    std::vector<std::byte> contents;
    contents.reserve(bytes.size() + 1);
    contents.push_back(std::byte{0});
    contents.insert(contents.end(), bytes.begin(), bytes.end());
    return tlv(0x03, contents);
}

std::vector<std::byte> sequence(std::initializer_list<std::vector<std::byte>> elements) {
    std::vector<std::byte> contents;
    for (const auto& e : elements) contents.insert(contents.end(), e.begin(), e.end());
    return tlv(0x30, contents);
}

std::vector<std::byte> oid(std::string_view dotted) {
    std::vector<std::uint64_t> arcs;
    while (true) {
        const auto dot = dotted.find('.');
        const auto part = dotted.substr(0, dot);
        std::uint64_t arc = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), arc);
        // A number must fill its whole part, so an empty part, a sign, a letter or a value above
        // 64 bits throws.
        if (ec != std::errc() || end != part.data() + part.size() || part.empty()) {
            throw std::invalid_argument("keys::der::oid: not a dotted object identifier");
        }
        arcs.push_back(arc);
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
    }
    if (arcs.size() < 2) throw std::invalid_argument("keys::der::oid: fewer than two arcs");
    std::vector<std::byte> contents;
    // Groups of seven bits are collected lowest first, at most ten for 64 bits, and written in
    // reverse with the top bit set on all but the last. The do-while gives an arc of zero its one
    // byte.
    auto put = [&](std::uint64_t v) {
        std::byte groups[10];
        int count = 0;
        do {
            groups[count++] = static_cast<std::byte>(v & 0x7f);
            v >>= 7;
        } while (v != 0);
        while (count-- > 0) contents.push_back(groups[count] | (count > 0 ? std::byte{0x80} : std::byte{0}));
    };
    put(arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
    return tlv(0x06, contents);
}

}  // namespace ze::networking::crypto::keys::der
