/*
 * Derives both directions' TLS 1.2 record keys and uses them to seal and open records, either with
 * an AEAD or with AES-CBC and HMAC. Whether `cbc` is set picks the path: seal cuts the data into
 * fragments and hands each to seal_one, which builds an AEAD record or passes on to seal_cbc, and
 * open branches to open_cbc in the same way. Each record is bound to the protector's running
 * `seq`, which is never sent as such in the CBC and ChaCha20-Poly1305 forms. The reader must
 * therefore open records in the order the writer sealed them, with one protector per direction.
 */
#include "networking/protocol/tls/record_protection12.hpp"

#include <algorithm>
#include <cstring>

#include "networking/crypto/constant_time.hpp"
#include "networking/crypto/hmac.hpp"
#include "networking/crypto/random.hpp"
#include "networking/crypto/tls12_prf.hpp"
#include "networking/protocol/tls/record_protection.hpp"

namespace ze::networking::protocol::tls {

using crypto::aead::tag_size;
using crypto::hash_id;

namespace {

constexpr std::size_t explicit_nonce_size = 8;  // AES-GCM only
// The AES block size, which is also the length of the CBC IV and the unit that padding fills.
constexpr std::size_t block = 16;

// Writes the value big-endian into 8 bytes that the caller provides: 0x0102 becomes six zero
// bytes, then 01 02.
void put_u64(std::byte* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = std::byte((value >> (8 * (7 - i))) & 0xff);
}

// Sequence number, type, version and length: what the AEAD authenticates besides the data.
std::array<std::byte, 13> additional_data(std::uint64_t seq, content_type type, std::size_t length) {
    std::array<std::byte, 13> ad{};
    put_u64(ad.data(), seq);
    ad[8] = std::byte{static_cast<std::uint8_t>(type)};
    ad[9] = std::byte{0x03};
    ad[10] = std::byte{0x03};
    // Two bytes, high one first: a length of 300 (0x012c) gives 01 2c. Higher bits would be
    // dropped, so the length has to stay below 65536.
    ad[11] = std::byte(length >> 8);
    ad[12] = std::byte(length & 0xff);
    return ad;
}

std::string bad_record_mac() { return "bad_record_mac"; }

// All ones when a < b, else zero; for values far below 2^63.
constexpr std::size_t less_mask(std::size_t a, std::size_t b) {
    // When a < b the unsigned subtraction wraps and sets the top bit, which the shift brings down
    // to 1, and 0 - 1 is all ones. Otherwise the shift leaves 0. No branch depends on the
    // operands.
    return std::size_t{0} - ((a - b) >> (sizeof(std::size_t) * 8 - 1));
}

}  // namespace

// Reads the member `seq`, so callers must ask for the nonce before they advance it. `fixed_iv` has
// to hold 12 bytes for ChaCha20-Poly1305 and 4 otherwise; `explicit_part` is read only in the
// second case, where it supplies the last 8 bytes.
std::array<std::byte, 12> record_protector12::nonce(std::span<const std::byte> explicit_part) const {
    std::array<std::byte, 12> n{};
    if (aead == crypto::aead_id::chacha20_poly1305) {
        std::copy_n(fixed_iv.begin(), 12, n.begin());
        // The big-endian sequence number is XORed into bytes 4 to 11 of the IV, so each record
        // gets its own nonce without sending any of it.
        for (int i = 0; i < 8; ++i) n[static_cast<std::size_t>(4 + i)] ^= std::byte((seq >> (8 * (7 - i))) & 0xff);
    } else {
        std::copy_n(fixed_iv.begin(), 4, n.begin());
        std::copy_n(explicit_part.begin(), 8, n.begin() + 4);
    }
    return n;
}

// Needs `cbc` to be set. The sequence number is a parameter because seal_cbc and open_cbc have
// already advanced `seq` when they call this. The data is the plaintext for MAC-then-encrypt, and
// the IV with the ciphertext for encrypt-then-MAC.
std::vector<std::byte> record_protector12::mac_of(std::uint64_t sequence, content_type type,
                                                  std::span<const std::byte> data) const {
    crypto::hmac mac(cbc->mac_hash, cbc->mac_key);
    mac.update(additional_data(sequence, type, data.size()));
    mac.update(data);
    return mac.finish();
}

void record_protector12::seal_one(content_type type, std::span<const std::byte> plaintext, std::vector<std::byte>& out) {
    if (cbc) return seal_cbc(type, plaintext, out);
    const bool gcm = aead != crypto::aead_id::chacha20_poly1305;
    const std::size_t prefix = gcm ? explicit_nonce_size : 0;
    // `out` may already hold earlier records of the same seal call, so offsets count from here.
    const std::size_t start = out.size();
    detail::put_record_header(out, type, prefix + plaintext.size() + tag_size);
    out.resize(start + 5 + prefix + plaintext.size() + tag_size);
    // Taken only after the resize, which may move the buffer.
    std::byte* body = out.data() + start + 5;
    // The sequence number serves as the explicit nonce, which keeps it unique under one key. It
    // must be written before nonce() reads it back from the body.
    if (gcm) put_u64(body, seq);
    const auto n = nonce(std::span<const std::byte>(body, prefix));
    // The authenticated length is that of the plaintext, not the larger one in the record header.
    const auto ad = additional_data(seq, type, plaintext.size());
    ++seq;
    std::byte* text = body + prefix;
    // The plaintext is encrypted in place, with the tag right behind it. The guard keeps a null
    // pointer of an empty span away from memcpy.
    if (!plaintext.empty()) std::memcpy(text, plaintext.data(), plaintext.size());
    (void)crypto::aead::seal(aead, key, n, ad, std::span<const std::byte>(text, plaintext.size()),
                             std::span(text, plaintext.size()), std::span(text + plaintext.size(), tag_size));
}

void record_protector12::seal_cbc(content_type type, std::span<const std::byte> plaintext, std::vector<std::byte>& out) {
    const std::uint64_t sequence = seq++;
    std::vector<std::byte> buffer(plaintext.begin(), plaintext.end());
    if (!cbc->encrypt_then_mac) {
        const auto mac = mac_of(sequence, type, plaintext);
        buffer.insert(buffer.end(), mac.begin(), mac.end());
    }
    // The last byte of the padding tells how many others precede it, so padding + 1 bytes are
    // added, each holding `padding`. With 31 bytes in the buffer that is a single 0; with 32 it is
    // sixteen bytes of 15.
    const std::size_t padding = 15 - buffer.size() % block;
    buffer.insert(buffer.end(), padding + 1, std::byte(padding));

    std::vector<std::byte> sealed(block + buffer.size());
    crypto::random_bytes(std::span(sealed).first(block));
    for (std::size_t at = 0; at < buffer.size(); at += block) {
        std::array<std::byte, block> chained;
        // `sealed` is one block ahead of `buffer`, so sealed[at + i] is the IV for the first block
        // and the previous ciphertext block after that.
        for (std::size_t i = 0; i < block; ++i) chained[i] = buffer[at + i] ^ sealed[at + i];
        aes_schedule->encrypt_block(chained, std::span<std::byte, block>(sealed.data() + block + at, block));
    }
    if (cbc->encrypt_then_mac) {
        // Covers the IV as well as the ciphertext, and the length it authenticates is theirs,
        // without the MAC.
        const auto mac = mac_of(sequence, type, sealed);
        sealed.insert(sealed.end(), mac.begin(), mac.end());
    }
    detail::put_record_header(out, type, sealed.size());
    out.insert(out.end(), sealed.begin(), sealed.end());
}

// The records stand back to back in the result, and each takes its own sequence number.
std::vector<std::byte> record_protector12::seal(content_type type, std::span<const std::byte> plaintext) {
    // At most an IV, a block of padding and a SHA-384 MAC per record.
    return detail::in_fragments(plaintext, 5 + 2 * block + 48,
                                [this, type](std::span<const std::byte> fragment, std::vector<std::byte>& out) {
                                    seal_one(type, fragment, out);
                                });
}

result<std::vector<std::byte>> record_protector12::open(content_type type, std::span<const std::byte> fragment) {
    if (cbc) return open_cbc(type, fragment);
    const bool gcm = aead != crypto::aead_id::chacha20_poly1305;
    const std::size_t prefix = gcm ? explicit_nonce_size : 0;
    if (fragment.size() < prefix + tag_size)
        return unexpected(std::string("tls record: shorter than its nonce and tag"));
    const auto n = nonce(fragment.first(prefix));
    const std::size_t length = fragment.size() - prefix - tag_size;
    const auto ad = additional_data(seq, type, length);
    // Advanced before the tag is checked, so a record that fails authentication uses up its
    // number, while one that is too short has returned before this.
    ++seq;
    std::vector<std::byte> plaintext(length);
    if (!crypto::aead::open(aead, key, n, ad, fragment.subspan(prefix, length), fragment.last(tag_size), plaintext))
        return unexpected(bad_record_mac());
    return plaintext;
}

result<std::vector<std::byte>> record_protector12::open_cbc(content_type type, std::span<const std::byte> fragment) {
    const std::uint64_t sequence = seq++;
    const std::size_t m = crypto::digest_size(cbc->mac_hash);
    // Expects the IV in front of the ciphertext. The subtraction would wrap below 16 bytes, so
    // both callers check the size first.
    auto decrypt = [this](std::span<const std::byte> iv_and_ciphertext) {
        std::vector<std::byte> plain(iv_and_ciphertext.size() - block);
        crypto::aes_cbc_decrypt(*aes_schedule, iv_and_ciphertext.first<block>(), iv_and_ciphertext.subspan(block), plain);
        return plain;
    };

    if (cbc->encrypt_then_mac) {
        // At least an IV, one ciphertext block and the MAC: 52 bytes with a 20-byte MAC. What
        // precedes the MAC must be whole blocks.
        if (fragment.size() < m + 2 * block || (fragment.size() - m) % block != 0) return unexpected(bad_record_mac());
        const auto sealed = fragment.first(fragment.size() - m);
        const auto mac = mac_of(sequence, type, sealed);
        if (!crypto::detail::declassify(crypto::constant_time_equal(mac, fragment.last(m)))) return unexpected(bad_record_mac());
        auto plain = decrypt(sealed);
        // Authenticated already: the padding is no secret any more.
        const std::size_t p = std::to_integer<std::size_t>(plain.back());
        // Keeps the loop and the resize below inside the buffer, as p can be up to 255.
        if (p + 1 > plain.size()) return unexpected(bad_record_mac());
        for (std::size_t i = 0; i <= p; ++i)
            if (plain[plain.size() - 1 - i] != std::byte(p)) return unexpected(bad_record_mac());
        plain.resize(plain.size() - p - 1);
        return plain;
    }

    // MAC-then-encrypt: padding and MAC are checked together, with the same work whatever
    // the padding says, so that neither failure can be told from the other (RFC 5246
    // section 6.2.3.2, and the timing attacks on it).
    if (fragment.size() % block != 0 || fragment.size() < block + (m + block) / block * block)
        return unexpected(bad_record_mac());
    auto plain = decrypt(fragment);
    const std::size_t length = plain.size();
    const std::size_t p = std::to_integer<std::size_t>(plain.back());
    // `good` is all ones while the record looks right and zero once it doesn't. It starts at zero
    // if the MAC, p padding bytes and the length byte don't fit into the record.
    std::size_t good = ~less_mask(length, m + p + 1);
    // Padding takes at most 256 bytes, 255 and the length byte, so that many are looked at
    // whatever p says.
    const std::size_t examined = std::min<std::size_t>(length, 256);
    for (std::size_t i = 0; i < examined; ++i) {
        const std::size_t in_padding = ~less_mask(p, i);  // i <= p
        const std::size_t differs = less_mask(0, std::to_integer<std::size_t>(plain[length - 1 - i] ^ std::byte(p)));
        good &= ~(in_padding & differs);
    }
    // Bad padding counts as none, so a MAC is still computed. The size check guarantees length >=
    // m + 1, and `good` guarantees room for p, so the next subtraction can't wrap.
    const std::size_t padding = p & good;
    const std::size_t text_length = length - m - padding - 1;
    const auto text = std::span<const std::byte>(plain).first(text_length);
    const auto expected = mac_of(sequence, type, text);
    if (padding > 0) {
        crypto::hmac extra(cbc->mac_hash, cbc->mac_key);
        extra.update(std::span<const std::byte>(plain).subspan(text_length, padding));
        (void)extra.finish();
    }
    const bool mac_ok = crypto::constant_time_equal(expected, std::span<const std::byte>(plain).subspan(text_length, m));
    // `good` must be tested too: with bad padding the MAC was checked at a substitute position,
    // and its result alone doesn't decide.
    if (!crypto::detail::declassify(mac_ok && good != 0)) return unexpected(bad_record_mac());
    plain.resize(text_length);
    return plain;
}

keys12 derive_tls12_keys(cipher_suite suite, std::span<const std::byte> master_secret,
                         std::span<const std::byte, 32> client_random, std::span<const std::byte, 32> server_random,
                         bool encrypt_then_mac) {
    keys12 keys;
    const auto params = params_of(suite);
    if (!params) return keys;
    // Key expansion puts the server random first, the reverse of the order used for the master
    // secret; swapping them gives keys the peer doesn't have.
    std::vector<std::byte> seed(server_random.begin(), server_random.end());
    seed.insert(seed.end(), client_random.begin(), client_random.end());
    const std::size_t key_length =
        params->cipher == cipher_id::aes_128_gcm || params->cipher == cipher_id::aes_128_cbc ? 16 : 32;
    // Copies the next n bytes and moves `at` past them, so the order of the calls below is the
    // order of the key block. The block must be long enough for every cut.
    auto cut = [](const std::vector<std::byte>& block_bytes, std::size_t& at, std::size_t n) {
        std::vector<std::byte> part(block_bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    block_bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return part;
    };
    std::size_t at = 0;
    if (params->cbc) {
        const std::size_t mac_length = crypto::digest_size(params->mac_hash);
        // AES-128 with SHA-1 needs 2 * (20 + 16) = 72 bytes: MAC keys at 0 and 20, cipher keys at
        // 40 and 56.
        auto key_block = crypto::tls12_prf(params->hash, master_secret, "key expansion", seed,
                                           2 * (mac_length + key_length));
        auto client_mac = cut(key_block, at, mac_length);
        auto server_mac = cut(key_block, at, mac_length);
        auto client_key = cut(key_block, at, key_length);
        auto server_key = cut(key_block, at, key_length);
        // The cuts are copies, so they survive the wiping of the block.
        crypto::detail::secure_zero(key_block);
        auto make = [&](std::vector<std::byte> mac_key, std::vector<std::byte> enc_key) {
            record_protector12 p;
            // Must come before enc_key is moved away in the next statement. Copies of the
            // protector share this const schedule but count their own `seq`.
            p.aes_schedule = std::make_shared<const crypto::aes>(enc_key);
            p.cbc = cbc_keys{std::move(enc_key), params->mac_hash, std::move(mac_key), encrypt_then_mac};
            return p;
        };
        keys.client_write = make(std::move(client_mac), std::move(client_key));
        keys.server_write = make(std::move(server_mac), std::move(server_key));
        return keys;
    }
    // The cast keeps the number, so the AEAD ciphers must have the same values in both enums.
    const auto aead = static_cast<crypto::aead_id>(params->cipher);
    const std::size_t iv_length = aead == crypto::aead_id::chacha20_poly1305 ? 12 : 4;
    // AES-128-GCM needs 2 * (16 + 4) = 40 bytes: keys at 0 and 16, IVs at 32 and 36.
    auto key_block = crypto::tls12_prf(params->hash, master_secret, "key expansion", seed, 2 * (key_length + iv_length));
    keys.client_write.aead = keys.server_write.aead = aead;
    keys.client_write.key = cut(key_block, at, key_length);
    keys.server_write.key = cut(key_block, at, key_length);
    keys.client_write.fixed_iv = cut(key_block, at, iv_length);
    keys.server_write.fixed_iv = cut(key_block, at, iv_length);
    crypto::detail::secure_zero(key_block);
    return keys;
}

}  // namespace ze::networking::protocol::tls
