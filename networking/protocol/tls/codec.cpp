/*
 * Turns TLS wire bytes into values and back, and looks up what a cipher suite or alert number
 * stands for. Reading walks a borrowed span with one cursor, and every read checks what is left
 * before it touches the data. Writing appends to one buffer and keeps the first oversized field as
 * an error, so callers can chain many writes and check once, at build(). Handshake framing is that
 * same writer applied to a type byte and a three-byte length.
 */
#include "networking/protocol/tls/codec.hpp"

#include "core/compiler/inlining_warnings.hpp"

// GCC 12 takes the byte-vector appends below for accesses past their ends.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wstringop-overread")

namespace ze::networking::protocol::tls {

using crypto::hash_id;

// Unknown numbers give nullopt, so a caller can't mistake an unsupported suite for the default
// suite_params.
std::optional<suite_params> params_of(cipher_suite suite) {
    constexpr auto tls13 = key_exchange::tls13, ecdsa = key_exchange::ecdhe_ecdsa, ecrsa = key_exchange::ecdhe_rsa,
                   dhe = key_exchange::dhe_rsa, rsa = key_exchange::rsa;
    constexpr auto g128 = cipher_id::aes_128_gcm, g256 = cipher_id::aes_256_gcm, chacha = cipher_id::chacha20_poly1305,
                   c128 = cipher_id::aes_128_cbc, c256 = cipher_id::aes_256_cbc;
    constexpr auto s1 = hash_id::sha1, s256 = hash_id::sha256, s384 = hash_id::sha384;
    struct row {
        cipher_suite suite;
        suite_params params;
    };
    // The columns are key exchange, cipher, PRF hash, record MAC hash and the CBC flag. The two
    // hashes can differ: 0xc014 uses SHA-1 for its record MAC but SHA-256 for the PRF, the TLS 1.2
    // default for older suites.
    static constexpr row table[] = {
        {0x1301, {tls13, g128, s256, s1, false}},   {0x1302, {tls13, g256, s384, s1, false}},
        {0x1303, {tls13, chacha, s256, s1, false}}, {0xc02b, {ecdsa, g128, s256, s1, false}},
        {0xc02f, {ecrsa, g128, s256, s1, false}},   {0xc02c, {ecdsa, g256, s384, s1, false}},
        {0xc030, {ecrsa, g256, s384, s1, false}},   {0xcca9, {ecdsa, chacha, s256, s1, false}},
        {0xcca8, {ecrsa, chacha, s256, s1, false}}, {0xc023, {ecdsa, c128, s256, s256, true}},
        {0xc027, {ecrsa, c128, s256, s256, true}},  {0xc024, {ecdsa, c256, s384, s384, true}},
        {0xc028, {ecrsa, c256, s384, s384, true}},  {0xc009, {ecdsa, c128, s256, s1, true}},
        {0xc013, {ecrsa, c128, s256, s1, true}},    {0xc00a, {ecdsa, c256, s256, s1, true}},
        {0xc014, {ecrsa, c256, s256, s1, true}},    {0x009e, {dhe, g128, s256, s1, false}},
        {0x009f, {dhe, g256, s384, s1, false}},     {0xccaa, {dhe, chacha, s256, s1, false}},
        {0x0067, {dhe, c128, s256, s256, true}},    {0x006b, {dhe, c256, s256, s256, true}},
        {0x0033, {dhe, c128, s256, s1, true}},      {0x0039, {dhe, c256, s256, s1, true}},
        {0x009c, {rsa, g128, s256, s1, false}},     {0x009d, {rsa, g256, s384, s1, false}},
        {0x003c, {rsa, c128, s256, s256, true}},    {0x003d, {rsa, c256, s256, s256, true}},
        {0x002f, {rsa, c128, s256, s1, true}},      {0x0035, {rsa, c256, s256, s1, true}},
    };
    for (const auto& r : table)
        if (r.suite == suite) return r.params;
    return std::nullopt;
}

std::string describe(alert_description description) {
    switch (description) {
        case 0: return "close_notify";
        case 10: return "unexpected_message";
        case 20: return "bad_record_mac";
        case 22: return "record_overflow";
        case 40: return "handshake_failure";
        case 42: return "bad_certificate";
        case 43: return "unsupported_certificate";
        case 44: return "certificate_revoked";
        case 45: return "certificate_expired";
        case 46: return "certificate_unknown";
        case 47: return "illegal_parameter";
        case 48: return "unknown_ca";
        case 49: return "access_denied";
        case 50: return "decode_error";
        case 51: return "decrypt_error";
        case 70: return "protocol_version";
        case 71: return "insufficient_security";
        case 80: return "internal_error";
        case 86: return "inappropriate_fallback";
        case 90: return "user_canceled";
        case 109: return "missing_extension";
        case 110: return "unsupported_extension";
        case 112: return "unrecognized_name";
        case 113: return "bad_certificate_status_response";
        case 116: return "certificate_required";
        case 120: return "no_application_protocol";
        // An alert description is a plain byte, so a value with no case still needs a name.
        default: return "unknown_alert";
    }
}

namespace codec {

result<std::uint8_t> reader::u8() {
    if (remaining() < 1) return unexpected(std::string("tls handshake: truncated (u8)"));
    return std::to_integer<std::uint8_t>(data_[position_++]);
}

result<std::uint16_t> reader::u16() {
    if (remaining() < 2) return unexpected(std::string("tls handshake: truncated (u16)"));
    // Most significant byte first: 0x01 0x2c reads as 0x012c, or 300.
    const auto value = static_cast<std::uint16_t>(std::to_integer<unsigned>(data_[position_]) << 8 |
                                                  std::to_integer<unsigned>(data_[position_ + 1]));
    position_ += 2;
    return value;
}

result<std::uint32_t> reader::u24() {
    if (remaining() < 3) return unexpected(std::string("tls handshake: truncated (u24)"));
    const std::uint32_t value = std::to_integer<std::uint32_t>(data_[position_]) << 16 |
                                std::to_integer<std::uint32_t>(data_[position_ + 1]) << 8 |
                                std::to_integer<std::uint32_t>(data_[position_ + 2]);
    position_ += 3;
    return value;
}

// The span returned points into the reader's input and copies nothing, so that buffer must outlive
// it. Zero bytes is a valid request and gives an empty span.
result<std::span<const std::byte>> reader::bytes(std::size_t n) {
    // Comparing n with what is left, rather than position_ + n with the size, can't wrap around
    // for a huge n.
    if (remaining() < n) return unexpected(std::string("tls handshake: truncated (bytes)"));
    auto out = data_.subspan(position_, n);
    position_ += n;
    return out;
}

// If the length reads but the body is short, the cursor stays behind the length byte. After an
// error the reader is no longer at a field boundary.
result<std::span<const std::byte>> reader::vec8() {
    auto n = u8();
    if (!n) return unexpected(n.error());
    return bytes(*n);
}

result<std::span<const std::byte>> reader::vec16() {
    auto n = u16();
    if (!n) return unexpected(n.error());
    return bytes(*n);
}

result<std::span<const std::byte>> reader::vec24() {
    auto n = u24();
    if (!n) return unexpected(n.error());
    return bytes(*n);
}

void writer::u16(std::uint16_t value) {
    out_.push_back(std::byte(value >> 8));
    out_.push_back(std::byte(value & 0xff));
}

// Bits above the low 24 are dropped silently: 0x01000000 would be written as three zero bytes.
// vec24 checks its size before it gets here.
void writer::u24(std::uint32_t value) {
    out_.push_back(std::byte((value >> 16) & 0xff));
    out_.push_back(std::byte((value >> 8) & 0xff));
    out_.push_back(std::byte(value & 0xff));
}

void writer::u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value >> 16));
    u16(static_cast<std::uint16_t>(value & 0xffff));
}

void writer::vec8(std::span<const std::byte> data, std::string_view field) {
    // Neither the length nor the data is written on overflow. Later writes still append, but
    // build() will discard the lot.
    if (data.size() > 0xff) return overflow(field);
    u8(static_cast<std::uint8_t>(data.size()));
    bytes(data);
}

void writer::vec16(std::span<const std::byte> data, std::string_view field) {
    if (data.size() > 0xffff) return overflow(field);
    u16(static_cast<std::uint16_t>(data.size()));
    bytes(data);
}

void writer::vec24(std::span<const std::byte> data, std::string_view field) {
    if (data.size() > 0xffffff) return overflow(field);
    u24(static_cast<std::uint32_t>(data.size()));
    bytes(data);
}

// The mark is an offset, not a pointer, so it stays valid when later appends reallocate the
// buffer. Nested prefixes each keep their own mark.
std::size_t writer::open(int width) {
    const std::size_t mark = out_.size();
    out_.insert(out_.end(), static_cast<std::size_t>(width), std::byte{0});
    return mark;
}

// Needs the mark and the width of the matching open(), or the subtraction counts the wrong bytes.
// With mark 10, width 2 and 312 bytes in the buffer, the length is 300, and 0x01 0x2c go to
// offsets 10 and 11.
void writer::close(std::size_t mark, int width, std::string_view field) {
    const std::size_t length = out_.size() - mark - static_cast<std::size_t>(width);
    if (length >= (std::size_t{1} << (8 * width))) return overflow(field);
    for (int i = 0; i < width; ++i)
        out_[mark + static_cast<std::size_t>(i)] = std::byte((length >> (8 * (width - 1 - i))) & 0xff);
}

void writer::overflow(std::string_view field) {
    // An empty error_ means no failure so far, so a second overflow leaves the first field's name
    // in place.
    if (error_.empty()) error_ = "tls: too long for its length field: " + std::string(field);
}

// Callable only on an rvalue because it moves the buffer or the error out, which leaves the writer
// spent.
result<std::vector<std::byte>> writer::build() && {
    if (!error_.empty()) return unexpected(std::move(error_));
    return std::move(out_);
}

}  // namespace codec

// A Finished with 12 bytes of verify data becomes 14 00 00 0c and the data, 16 bytes in all.
result<std::vector<std::byte>> wrap_handshake(handshake_type type, std::span<const std::byte> body) {
    codec::writer w;
    w.u8(static_cast<std::uint8_t>(type));
    w.vec24(body, "a handshake message");
    return std::move(w).build();
}

namespace detail {

std::string hex16(std::uint16_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "0x";
    // Takes four bits at a time from the top, which keeps leading zeros: 0x002f gives "0x002f".
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(value >> shift) & 0xf]);
    return out;
}

}  // namespace detail

}  // namespace ze::networking::protocol::tls
