/*
 * Checks the reader and the writers against fixed encodings given as hex, mostly in tables that
 * pair an input with its value or its exact error text. Many rows sit just inside or just outside
 * a limit, so a shifted bound or a reworded message fails here. Bytes stay in named variables
 * where a reader's spans are used later, because the reader does not own them. The last test also
 * feeds encoded identifiers back to the reader.
 */
#include "networking/crypto/der.hpp"

#include <gtest/gtest.h>

#include "networking/crypto/test_vectors.hpp"

namespace {

using namespace ze::networking::crypto;
using namespace ze::networking::crypto::asn1;
using ze::networking::crypto::testing::from_hex;
using ze::networking::crypto::testing::to_hex;

struct tlv_case {
    const char* hex;
    const char* error;  // empty: accepted, and value is `value_hex`
    const char* value_hex = "";
};

TEST(der_reader, read_tlv_lengths_and_tags) {
    const std::string body128 = std::string(256, '0');
    // Eight ff length bytes make 2^64 - 1, which the length field may hold, so only the comparison
    // with the remaining bytes can stop it. The row with 81 and four 80 bytes fails on the count:
    // its fifth byte still asks for another.
    const tlv_case cases[] = {
        {"", "asn1: unexpected end of input reading tag"},
        {"30", "asn1: unexpected end of input reading length"},
        {"3080", "asn1: indefinite length is not valid DER"},
        {"0481050102030405", "asn1: non-canonical (long-form) length encoding"},
        {"0489010203040506070809", "asn1: length too large"},
        {"048801", "asn1: truncated length"},
        {"0488ffffffffffffffff", "asn1: value overruns buffer"},
        {"0403aabb", "asn1: value overruns buffer"},
        {"1f", "asn1: malformed high-tag-number"},
        {"1f81", "asn1: malformed high-tag-number"},
        {"1f81808080800100", "asn1: malformed high-tag-number"},
        // Five bytes that would wrap a 32-bit tag number.
        {"1f908080800000", "asn1: malformed high-tag-number"},
        {"1f8f8080807f00", ""},
        {"0402aabb", "", "aabb"},
    };
    for (const auto& c : cases) {
        const auto bytes = from_hex(c.hex);
        der_reader r(bytes);
        auto t = r.read_tlv();
        if (*c.error) {
            ASSERT_FALSE(t) << c.hex;
            EXPECT_EQ(t.error(), c.error) << c.hex;
        } else {
            ASSERT_TRUE(t) << c.hex << ": " << t.error();
            EXPECT_EQ(to_hex(t->value), c.value_hex) << c.hex;
            EXPECT_TRUE(r.exhausted());
        }
    }
    // 128 is the smallest length accepted in long form. The header is 04 82 00 80, so raw has 4 +
    // 128 = 132 bytes.
    auto long_form = from_hex("048200" + std::string("80") + body128);
    der_reader r(long_form);
    auto t = r.read_tlv();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->value.size(), 128u);
    EXPECT_EQ(t->raw.size(), 132u);
}

// 0xbf is binary 10 1 11111: class 2, constructed, number to follow. Then 8f supplies 15 * 2^28
// and 7f the low seven bits, which reaches the top of 32 bits without wrapping.
TEST(der_reader, high_tag_number_and_class) {
    const auto bytes = from_hex("bf8f8080807f00");
    der_reader r(bytes);
    auto t = r.read_tlv();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->cls, 2);
    EXPECT_TRUE(t->constructed);
    EXPECT_EQ(t->tag, 0xf000007fu);
}

TEST(der_reader, expect_checks_class_and_number_only) {
    for (const char* hex : {"1000", "3000"}) {
        const auto bytes = from_hex(hex);
        der_reader r(bytes);
        EXPECT_TRUE(r.expect(universal_tag::sequence)) << hex;
    }
    const auto bytes = from_hex("a000");
    der_reader r(bytes);
    auto e = r.expect(universal_tag::sequence);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "asn1: unexpected tag (wanted universal 16, got class 2 number 0)");
}

TEST(der_reader, integers) {
    // Only the first row loses its zero: in 020100 it is the whole number, and in 0202007f the
    // next byte is below 0x80. ff80 comes back untouched, with no sign applied.
    const std::pair<const char*, const char*> spans[] = {
        {"02020080", "80"}, {"020100", "00"}, {"0202007f", "007f"}, {"0202ff80", "ff80"}};
    for (const auto& [hex, want] : spans) {
        const auto bytes = from_hex(hex);
        der_reader r(bytes);
        auto v = r.read_integer_bytes();
        ASSERT_TRUE(v) << hex;
        EXPECT_EQ(to_hex(*v), want) << hex;
    }
    const auto empty = from_hex("0200");
    der_reader r(empty);
    EXPECT_EQ(r.read_integer_bytes().error(), "asn1: empty INTEGER");

    const auto ff = from_hex("0201ff");
    EXPECT_EQ(*der_reader(ff).read_small_integer(), 255u);
    const auto eight = from_hex("020900ffffffffffffffff");
    EXPECT_EQ(*der_reader(eight).read_small_integer(), UINT64_MAX);
    // The first of these nine bytes is 01, not a sign byte, so nothing is dropped and 2^64 does
    // not fit.
    const auto nine = from_hex("0209010000000000000000");
    EXPECT_EQ(der_reader(nine).read_small_integer().error(), "asn1: INTEGER too large for read_small_integer");
}

TEST(der_reader, object_identifiers) {
    // The second string is either the dotted text or the error. 8837 is 1079, and 1079 - 80 = 999.
    // In the longest accepted row, 81 gives one bit and the nine bytes after it 63, so the arc is
    // exactly 2^64 - 1.
    const std::pair<const char*, const char*> cases[] = {
        {"0603551d11", "2.5.29.17"},
        {"0603883703", "2.999.3"},
        {"06062a864886f70d", "1.2.840.113549"},
        {"06052a864886f7", "asn1: truncated OBJECT IDENTIFIER"},
        {"06022a86", "asn1: truncated OBJECT IDENTIFIER"},
        {"0600", "asn1: empty OBJECT IDENTIFIER"},
        {"0601 00", "0.0"},
        {"06012a", "1.2"},
        {"060b 2b 81ffffffffffffffff7f", "1.3.18446744073709551615"},
        // A leading 0x80 would make this 2.5.29.19 (basicConstraints) to a lenient reader.
        {"0604551d8013", "asn1: malformed OBJECT IDENTIFIER"},
        {"0602 8001", "asn1: malformed OBJECT IDENTIFIER"},
        // 2^64 + 19 wraps to 19 in 64 bits.
        {"060c 551d 82808080808080808013", "asn1: malformed OBJECT IDENTIFIER"},
        {"0500", "asn1: unexpected tag (wanted universal 6, got class 0 number 5)"},
    };
    for (const auto& [hex, want] : cases) {
        std::string compact;
        for (char c : std::string(hex)) if (c != ' ') compact += c;
        const auto bytes = from_hex(compact);
        der_reader r(bytes);
        auto oid = r.read_object_identifier();
        EXPECT_EQ(oid ? *oid : oid.error(), want) << hex;
    }
}

TEST(der_reader, booleans_bit_strings_and_strings) {
    EXPECT_TRUE(*der_reader(from_hex("010101")).read_boolean());
    EXPECT_FALSE(*der_reader(from_hex("010100")).read_boolean());
    EXPECT_EQ(der_reader(from_hex("0102ffff")).read_boolean().error(), "asn1: malformed BOOLEAN");

    // Starts at a value no valid count can have, so the later check proves that the reader wrote
    // it.
    unsigned unused = 99;
    // The returned span points into these bytes, so a temporary would not do here as it does for
    // the booleans above.
    const auto bits = from_hex("030306a0c0");
    auto b = der_reader(bits).read_bit_string(unused);
    ASSERT_TRUE(b);
    EXPECT_EQ(unused, 6u);
    EXPECT_EQ(to_hex(*b), "a0c0");
    EXPECT_EQ(der_reader(from_hex("0300")).read_bit_string(unused).error(), "asn1: empty BIT STRING");
    EXPECT_EQ(der_reader(from_hex("030108")).read_bit_string(unused).error(),
              "asn1: invalid BIT STRING unused-bit count");

    // One input for each entry of string_tags: 12, 19, 20 and 22.
    for (const char* hex : {"0c026869", "13026869", "14026869", "16026869"}) {
        EXPECT_EQ(*der_reader(from_hex(hex)).read_any_string(), "hi") << hex;
    }
    // 0x1e is universal 30, absent from string_tags; 0x8c has the number of utf8_string, 12, but
    // class 2; 0x04 is an octet string.
    for (const char* hex : {"1e0400680069", "8c026869", "04026869"}) {
        EXPECT_EQ(der_reader(from_hex(hex)).read_any_string().error(), "asn1: expected a string type") << hex;
    }
}

// For a universal primitive type a number below 31 is the identifier octet itself, so 23 and 24
// can be passed as they are.
std::vector<std::byte> time_element(std::uint8_t tag, std::string_view text) {
    return keys::der::tlv(tag, std::as_bytes(std::span(text)));
}

TEST(der_reader, times) {
    struct time_case {
        std::uint8_t tag;
        const char* text;
        const char* error;
        utc_time want{};
    };
    // The first two rows lie on either side of the two-digit year pivot. Each out-of-range row
    // breaks one limit: month 13, hour 24, day 0, minute 60, second 61. Tag 0x97 is number 23 in
    // class 2, so it fails on the class before the number is looked at.
    const time_case cases[] = {
        {23, "491231235959Z", "", {2049, 12, 31, 23, 59, 59}},
        {23, "500101000000Z", "", {1950, 1, 1, 0, 0, 0}},
        {24, "20311130235960Z", "", {2031, 11, 30, 23, 59, 60}},
        {23, "4912312359Z", "asn1: unsupported time format (need seconds + 'Z')"},
        {24, "20311130235959.5Z", "asn1: unsupported time format (need seconds + 'Z')"},
        {23, "491231235959+", "asn1: unsupported time format (need seconds + 'Z')"},
        {23, "4x1231235959Z", "asn1: non-digit in time field"},
        {24, "2x311130235959Z", "asn1: bad GeneralizedTime year"},
        {24, "20311x30235959Z", "asn1: bad time field"},
        {24, "20311330235959Z", "asn1: time field out of range"},
        {23, "491231245959Z", "asn1: time field out of range"},
        {23, "491200235959Z", "asn1: time field out of range"},
        {23, "491231236059Z", "asn1: time field out of range"},
        {23, "491231235961Z", "asn1: time field out of range"},
        {4, "491231235959Z", "asn1: expected UTCTime or GeneralizedTime"},
        {0x97, "491231235959Z", "asn1: expected a time type"},
    };
    for (const auto& c : cases) {
        const auto bytes = time_element(c.tag, c.text);
        auto t = der_reader(bytes).read_time();
        if (*c.error) {
            ASSERT_FALSE(t) << c.text;
            EXPECT_EQ(t.error(), c.error) << c.text;
        } else {
            ASSERT_TRUE(t) << c.text << ": " << t.error();
            EXPECT_EQ(t->year, c.want.year);
            EXPECT_EQ(t->month, c.want.month);
            EXPECT_EQ(t->day, c.want.day);
            EXPECT_EQ(t->hour, c.want.hour);
            EXPECT_EQ(t->minute, c.want.minute);
            EXPECT_EQ(t->second, c.want.second);
        }
    }
}

TEST(utc_time, unix_seconds) {
    EXPECT_EQ((utc_time{1970, 1, 1, 0, 0, 0}).to_unix_seconds(), 0);
    EXPECT_EQ((utc_time{1969, 12, 31, 23, 59, 59}).to_unix_seconds(), -1);
    // 2000 is divisible by 400 and has a 29 February, one day before 1 March.
    EXPECT_EQ((utc_time{2000, 3, 1, 0, 0, 0}).to_unix_seconds() - (utc_time{2000, 2, 29, 0, 0, 0}).to_unix_seconds(),
              86400);
    // 2100 is not a leap year, so 1 March follows 28 February directly.
    EXPECT_EQ((utc_time{2100, 3, 1, 0, 0, 0}).to_unix_seconds() - (utc_time{2100, 2, 28, 0, 0, 0}).to_unix_seconds(),
              86400);
    EXPECT_EQ((utc_time{2026, 12, 14, 13, 45, 0}).to_unix_seconds(), 1797255900);
    // 23:59:60 adds up to 86400 seconds, which is midnight of the next day.
    EXPECT_EQ((utc_time{2016, 12, 31, 23, 59, 60}).to_unix_seconds(),
              (utc_time{2017, 1, 1, 0, 0, 0}).to_unix_seconds());
    EXPECT_EQ((utc_time{1900, 1, 1, 0, 0, 0}).to_unix_seconds(), -2208988800);
}

TEST(der_writer, lengths_and_oids) {
    // 127 is the last length in short form; 128 needs one extra byte (81 80) and 256 needs two (82
    // 01 00).
    EXPECT_EQ(to_hex(keys::der::tlv(0x04, std::vector<std::byte>(127))).substr(0, 4), "047f");
    EXPECT_EQ(to_hex(keys::der::tlv(0x04, std::vector<std::byte>(128))).substr(0, 6), "048180");
    EXPECT_EQ(to_hex(keys::der::tlv(0x04, std::vector<std::byte>(256))).substr(0, 8), "04820100");
    EXPECT_EQ(to_hex(keys::der::sequence({})), "3000");
    EXPECT_EQ(to_hex(keys::der::sequence({from_hex("0500"), from_hex("020101")})), "30050500020101");
    EXPECT_EQ(to_hex(keys::der::bit_string(from_hex("aabb"))), "030300aabb");
    EXPECT_EQ(to_hex(keys::der::oid("2.999.3")), "0603883703");
    EXPECT_EQ(to_hex(keys::der::oid("1.2.840.10045.3.1.7")), "06082a8648ce3d030107");
    // 0.0 packs into a single zero subidentifier, which must still produce one byte.
    for (const char* dotted : {"2.5.29.17", "1.3.101.112", "1.3.6.1.5.5.7.48.1.1", "0.0"}) {
        const auto encoded = keys::der::oid(dotted);
        EXPECT_EQ(*der_reader(encoded).read_object_identifier(), dotted);
    }
}

}  // namespace
