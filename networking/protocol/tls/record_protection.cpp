/*
 * Derives TLS 1.3 secrets and uses them to seal and open records. A key_schedule runs in a fixed
 * order, begin, derive_handshake_secrets, derive_application_secrets, as each step reads the
 * secret the one before it stored. A traffic secret then goes to make_record_protector, which
 * expands it into a key and an IV. The protector counts records in seq and builds the nonce from
 * it, so one protector serves one direction under one secret and must see records in order.
 */
#include "networking/protocol/tls/record_protection.hpp"

#include <algorithm>

#include "networking/crypto/hkdf.hpp"
#include "networking/crypto/hmac.hpp"

namespace ze::networking::protocol::tls {

using crypto::aead::tag_size;
using crypto::hash_id;

namespace {


// Anything but AES-128-GCM gets 32 bytes, so an AEAD with another key size needs its own case
// here.
std::size_t key_length(crypto::aead_id aead) { return aead == crypto::aead_id::aes_128_gcm ? 16 : 32; }

}  // namespace

// The version bytes stay 03 03, as TLS 1.3 negotiates its version elsewhere. The length is
// big-endian and must fit 16 bits: 300 is written as 01 2c.
void detail::put_record_header(std::vector<std::byte>& out, content_type type, std::size_t length) {
    out.push_back(std::byte{static_cast<std::uint8_t>(type)});
    out.push_back(std::byte{0x03});
    out.push_back(std::byte{0x03});
    out.push_back(std::byte(length >> 8));
    out.push_back(std::byte(length & 0xff));
}

std::vector<std::byte> build_plaintext_record(content_type type, std::span<const std::byte> data) {
    return detail::in_fragments(data, 5, [type](std::span<const std::byte> fragment, std::vector<std::byte>& out) {
        detail::put_record_header(out, type, fragment.size());
        out.insert(out.end(), fragment.begin(), fragment.end());
    });
}

// XORs the big-endian seq into the last 8 of the 12 IV bytes; the first 4 stay as they are. A seq
// of 1 changes only n[11], and 256 only n[10]. iv must hold at least 12 bytes.
std::array<std::byte, 12> record_protector::nonce() const {
    std::array<std::byte, 12> n;
    std::copy_n(iv.begin(), 12, n.begin());
    for (int i = 0; i < 8; ++i) n[static_cast<std::size_t>(4 + i)] ^= std::byte((seq >> (8 * (7 - i))) & 0xff);
    return n;
}

// Appends one record to out. The header says application_data and the real type follows the
// plaintext inside the encryption. With a 16-byte tag, 300 bytes of plaintext give an inner length
// of 301 and a header length of 317.
void record_protector::seal_one(content_type type, std::span<const std::byte> plaintext, std::vector<std::byte>& out) {
    const std::size_t inner = plaintext.size() + 1;
    const std::size_t start = out.size();
    detail::put_record_header(out, content_type::application_data, inner + tag_size);
    out.resize(start + 5 + inner + tag_size);
    // Taken after the resize, which may move the buffer. For the same reason plaintext must not
    // point into out.
    std::byte* body = out.data() + start + 5;
    // An empty span may have a null pointer, which memcpy doesn't allow even for zero bytes.
    if (!plaintext.empty()) std::memcpy(body, plaintext.data(), plaintext.size());
    body[plaintext.size()] = std::byte{static_cast<std::uint8_t>(type)};
    // The nonce is taken before seq moves on, so no two records share one; a repeat under the same
    // key would break the AEAD.
    const auto n = nonce();
    ++seq;
    // The header is authenticated as associated data, so it must already hold its final length,
    // tag included.
    const std::array<std::byte, 5> header{out[start], out[start + 1], out[start + 2], out[start + 3], out[start + 4]};
    // In place: the AEADs read each block before they write it.
    (void)crypto::aead::seal(aead, key, n, header, std::span<const std::byte>(body, inner), std::span(body, inner),
                             std::span(body + inner, tag_size));
}

std::vector<std::byte> record_protector::seal(content_type type, std::span<const std::byte> plaintext) {
    // Each fragment costs a header, a type byte and a tag, and uses up one sequence number.
    return detail::in_fragments(plaintext, 5 + 1 + tag_size,
                                [this, type](std::span<const std::byte> fragment, std::vector<std::byte>& out) {
                                    seal_one(type, fragment, out);
                                });
}

result<opened_record> record_protector::open(std::span<const std::byte> header, std::span<const std::byte> body) {
    // Keeps the subtraction below from wrapping around. It returns before seq advances.
    if (body.size() < tag_size) return unexpected(std::string("tls record: ciphertext shorter than the AEAD tag"));
    const auto n = nonce();
    // Advances even if the tag then fails, so the same record can't be tried again on this
    // protector.
    ++seq;
    const std::size_t length = body.size() - tag_size;
    opened_record record;
    record.data.resize(length);
    if (!crypto::aead::open(aead, key, n, header, body.first(length), body.subspan(length), record.data))
        return unexpected(std::string("bad_record_mac"));
    while (!record.data.empty() && record.data.back() == std::byte{0}) record.data.pop_back();
    // The type is the last nonzero byte: 68 69 17 00 00 loses two zeros, 17 becomes the type and
    // 68 69 the data. Zeros that end the content survive, since the type byte stops the strip. An
    // inner text of only zeros has no type and is refused.
    if (record.data.empty()) return unexpected(std::string("tls record: no content type after stripping zero padding"));
    // The byte is cast unchecked, so callers must expect values that content_type doesn't name.
    record.type = static_cast<content_type>(std::to_integer<std::uint8_t>(record.data.back()));
    record.data.pop_back();
    return record;
}

record_protector make_record_protector(hash_id hash, crypto::aead_id aead, std::span<const std::byte> secret) {
    record_protector p;
    p.aead = aead;
    p.key = crypto::hkdf_expand_label(hash, secret, "key", {}, key_length(aead));
    p.iv = crypto::hkdf_expand_label(hash, secret, "iv", {}, 12);
    return p;
}

key_schedule key_schedule::begin(hash_id hash, std::span<const std::byte> psk) {
    key_schedule s;
    s.hash = hash;
    const std::vector<std::byte> zeros(crypto::digest_size(hash));
    // HKDF-Extract with a zero salt. An empty psk means none, and a digest's length of zeros takes
    // its place.
    s.early_secret = crypto::hmac::mac(hash, zeros, psk.empty() ? std::span<const std::byte>(zeros) : psk);
    return s;
}

namespace {

std::vector<std::byte> derived(hash_id hash, std::span<const std::byte> secret) {
    // The context is the hash of no input, not an empty context; the two give different secrets.
    const auto empty_hash = crypto::any_hash::digest(hash, {});
    return crypto::hkdf_expand_label(hash, secret, "derived", empty_hash, crypto::digest_size(hash));
}

}  // namespace

void key_schedule::derive_handshake_secrets(std::span<const std::byte> shared_secret,
                                            std::span<const std::byte> transcript_hash) {
    const std::size_t h = crypto::digest_size(hash);
    // The salt comes from early_secret, so begin must have run. transcript_hash has to reach
    // through the ServerHello for both sides to agree.
    handshake_secret = crypto::hmac::mac(hash, derived(hash, early_secret), shared_secret);
    client_handshake_traffic_secret = crypto::hkdf_expand_label(hash, handshake_secret, "c hs traffic", transcript_hash, h);
    server_handshake_traffic_secret = crypto::hkdf_expand_label(hash, handshake_secret, "s hs traffic", transcript_hash, h);
}

void key_schedule::derive_application_secrets(std::span<const std::byte> transcript_hash) {
    const std::size_t h = crypto::digest_size(hash);
    const std::vector<std::byte> zeros(h);
    // No new secret enters at this stage, so zeros stand in as input. The transcript here runs
    // through the server's Finished.
    master_secret = crypto::hmac::mac(hash, derived(hash, handshake_secret), zeros);
    client_application_traffic_secret = crypto::hkdf_expand_label(hash, master_secret, "c ap traffic", transcript_hash, h);
    server_application_traffic_secret = crypto::hkdf_expand_label(hash, master_secret, "s ap traffic", transcript_hash, h);
}

std::vector<std::byte> finished_verify_data(hash_id hash, std::span<const std::byte> traffic_secret,
                                            std::span<const std::byte> transcript_hash) {
    // The traffic secret must be that of the side sending the Finished, and the transcript must
    // end just before that message.
    const auto key = crypto::hkdf_expand_label(hash, traffic_secret, "finished", {}, crypto::digest_size(hash));
    return crypto::hmac::mac(hash, key, transcript_hash);
}

std::vector<std::byte> next_traffic_secret(hash_id hash, std::span<const std::byte> secret) {
    // Only returns the new secret; the caller needs a new protector made from it before the keys
    // change.
    return crypto::hkdf_expand_label(hash, secret, "traffic upd", {}, crypto::digest_size(hash));
}

}  // namespace ze::networking::protocol::tls
