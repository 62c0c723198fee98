#pragma once
// A strict DER reader (definite lengths only) for the few ASN.1 types that certificates,
// CRLs, OCSP responses and signatures use, the UTC calendar time they carry, and the
// handful of DER writers that build SubjectPublicKeyInfo structures and OCSP requests.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "networking/crypto/expected.hpp"

namespace ze::networking::crypto::asn1 {

enum class universal_tag : std::uint32_t {
    boolean = 1,
    integer = 2,
    bit_string = 3,
    octet_string = 4,
    null = 5,
    object_identifier = 6,
    enumerated = 10,
    utf8_string = 12,
    sequence = 16,
    set = 17,
    printable_string = 19,
    t61_string = 20,
    ia5_string = 22,
    utc_time = 23,
    generalized_time = 24,
};

// The string types a Name value or a text field may have, in this order.
inline constexpr universal_tag string_tags[] = {universal_tag::utf8_string, universal_tag::printable_string,
                                                universal_tag::t61_string, universal_tag::ia5_string};

// The classes of a tag that X.509 uses.
inline constexpr std::uint8_t universal = 0;
inline constexpr std::uint8_t context_specific = 2;

struct tlv {
    std::uint8_t cls = 0;  // 0 universal, 1 application, 2 context-specific, 3 private
    bool constructed = false;
    std::uint32_t tag = 0;
    std::span<const std::byte> value;  // the contents octets
    std::span<const std::byte> raw;    // the whole element, identifier through contents
};

// Always UTC.
struct utc_time {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;

    // Seconds since 1970-01-01T00:00:00Z; negative before it; second 60 is the next minute's 0.
    std::int64_t to_unix_seconds() const noexcept;
};

template <class T>
using result = expected<T, std::string>;

// A cursor over constant bytes. Every read advances past one whole element or returns
// an error text; after an error the reader is not used again. Results point into `data`.
class der_reader {
public:
    der_reader() = default;
    explicit der_reader(std::span<const std::byte> bytes) noexcept : data(bytes) {}

    bool exhausted() const noexcept { return pos == data.size(); }

    result<tlv> read_tlv();
    // Universal class and tag t required; the constructed bit is not examined.
    result<std::span<const std::byte>> expect(universal_tag t);
    // One 0x00 sign byte before a byte with its top bit set is dropped.
    result<std::span<const std::byte>> read_integer_bytes();
    // At most 8 bytes after the sign byte, read unsigned big-endian.
    result<std::uint64_t> read_small_integer();
    // Dotted decimal text.
    result<std::string> read_object_identifier();
    result<der_reader> read_sequence();
    result<bool> read_boolean();
    result<std::span<const std::byte>> read_bit_string(unsigned int& unused_bits);
    result<utc_time> read_time();
    result<std::string> read_any_string();

    std::span<const std::byte> data;
    std::size_t pos = 0;
};

}  // namespace ze::networking::crypto::asn1

namespace ze::networking::crypto::keys::der {

// Identifier octet, minimal definite length, contents.
std::vector<std::byte> tlv(std::uint8_t tag, std::span<const std::byte> contents);
// BIT STRING with no unused bits.
std::vector<std::byte> bit_string(std::span<const std::byte> bytes);
// SEQUENCE over the elements' concatenation, in list order.
std::vector<std::byte> sequence(std::initializer_list<std::vector<std::byte>> elements);
// OBJECT IDENTIFIER from dotted decimal text of at least two arcs; callers pass constants.
std::vector<std::byte> oid(std::string_view dotted);

}  // namespace ze::networking::crypto::keys::der
