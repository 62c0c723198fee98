#include "networking/crypto/rsa.hpp"

#include <algorithm>
#include <array>

#include "networking/crypto/constant_time.hpp"
#include "networking/crypto/random.hpp"

namespace ze::networking::crypto {

namespace {

using u4096 = bigint<4096>;

std::size_t byte_length(std::size_t bits) {
    return (bits + 7) / 8;
}

template <std::size_t W>
u4096 public_op_at(const rsa_public& key, const u4096& m) {
    typename bigint<W>::mod_context ctx(key.n.resized<W>());
    return ctx.pow_vartime(m.resized<W>(), bigint<W>::from_u64(key.e)).template resized<4096>();
}

// One CRT half-width W holds p and q: c mod p and c mod q over the `c_bits` bits of c,
// both exponentiations in constant time, Garner's recombination m2 + q·(qinv·(m1 − m2)
// mod p).
template <std::size_t W>
u4096 crt_at(const rsa_private& key, const u4096& c, std::size_t c_bits) {
    using half = bigint<W>;
    using secret = typename half::montgomery_ctx::secret_modulus;
    const half p = key.p.resized<W>(), q = key.q.resized<W>();
    typename half::mod_context ctx_p(p, secret{});
    typename half::mod_context ctx_q(q, secret{});
    half m1 = ctx_p.pow(detail::reduce_bits(c, p, c_bits), key.dp.resized<W>());
    half m2 = ctx_q.pow(detail::reduce_bits(c, q, c_bits), key.dq.resized<W>());
    half h = m1.sub_mod(detail::reduce_bits(m2, p), p);
    h = ctx_p.mul(key.qinv.resized<W>(), h);
    auto product = detail::multiply(h, q);
    using wide = decltype(product);
    wide sum;
    wide::add(product, m2.template resized<2 * W>(), sum);
    return sum.template resized<4096>();
}

// The encoded message as a number, then as the k-byte result of the private operation.
std::vector<std::byte> private_op_bytes(const rsa_private& key, std::span<const std::byte> em, std::size_t k) {
    u4096 s = detail::rsa_private_op(key, u4096::from_be_bytes(em));
    std::vector<std::byte> out(k);
    s.to_be_bytes(out);
    return out;
}

// s^e mod n as k bytes, or nothing when the signature has the wrong length or s ≥ n.
bool public_op_bytes(const rsa_public& key, std::span<const std::byte> signature, std::size_t k,
                     std::vector<std::byte>& em) {
    if (signature.size() != k || k > u4096::byte_count) return false;
    u4096 s = u4096::from_be_bytes(signature);
    if (u4096::compare_vartime(s, key.n) >= 0) return false;
    em.resize(k);
    detail::rsa_public_op(key, s).to_be_bytes(em);
    return true;
}

// EMSA-PKCS1-v1_5: 00 01 FF… 00 DigestInfo; empty when k is below |T| + 11.
std::vector<std::byte> pkcs1_encoding(hash_id hash, std::span<const std::byte> digest, std::size_t k) {
    auto prefix = detail::digest_info_prefix(hash);
    std::size_t t = prefix.size() + digest.size();
    if (k < t + 11) return {};
    std::vector<std::byte> em(k, std::byte{0xff});
    em[0] = std::byte{0x00};
    em[1] = std::byte{0x01};
    em[k - t - 1] = std::byte{0x00};
    std::copy(prefix.begin(), prefix.end(), em.end() - static_cast<std::ptrdiff_t>(t));
    std::copy(digest.begin(), digest.end(), em.end() - static_cast<std::ptrdiff_t>(digest.size()));
    return em;
}

// H = hash(00 × 8 || digest || salt).
std::vector<std::byte> pss_hash(hash_id hash, std::span<const std::byte> digest, std::span<const std::byte> salt) {
    any_hash h(hash);
    const std::array<std::byte, 8> zeros{};
    h.update(zeros);
    h.update(digest);
    h.update(salt);
    std::vector<std::byte> out(digest_size(hash));
    h.finish(out);
    return out;
}

}  // namespace

namespace detail {

bool rsa_public_key_usable(const rsa_public& key) {
    return key.e >= 3 && (key.e & 1) == 1 && (key.n.limbs[0] & 1) == 1;
}

u4096 rsa_public_op(const rsa_public& key, const u4096& m) {
    std::size_t bits = key.n.bit_length_vartime();
    if (bits <= 2048) return public_op_at<2048>(key, m);
    if (bits <= 3072) return public_op_at<3072>(key, m);
    return public_op_at<4096>(key, m);
}

u4096 rsa_private_op(const rsa_private& key, const u4096& c) {
    // The sizes of the primes are public (half the modulus in every ordinary key) even
    // though the primes are not: they choose the width of the arithmetic.
    const std::size_t half_bits = declassify(std::max(key.p.bit_length(), key.q.bit_length()));
    std::size_t c_bits = key.n.bit_length_vartime();
    if (half_bits <= 1024) return crt_at<1024>(key, c, c_bits);
    if (half_bits <= 1536) return crt_at<1536>(key, c, c_bits);
    if (half_bits <= 2048) return crt_at<2048>(key, c, c_bits);
    if (half_bits <= 3072) return crt_at<3072>(key, c, c_bits);
    return crt_at<4096>(key, c, c_bits);
}

std::span<const std::byte> digest_info_prefix(hash_id hash) {
    static constexpr auto bytes = [](auto... v) { return std::array<std::byte, sizeof...(v)>{std::byte(v)...}; };
    static constexpr auto sha1 = bytes(0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04,
                                       0x14);
    static constexpr auto sha256 = bytes(0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
                                         0x02, 0x01, 0x05, 0x00, 0x04, 0x20);
    static constexpr auto sha384 = bytes(0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
                                         0x02, 0x02, 0x05, 0x00, 0x04, 0x30);
    static constexpr auto sha512 = bytes(0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
                                         0x02, 0x03, 0x05, 0x00, 0x04, 0x40);
    static constexpr auto sha512_256 = bytes(0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                                             0x04, 0x02, 0x06, 0x05, 0x00, 0x04, 0x20);
    switch (hash) {
        case hash_id::sha1: return sha1;
        case hash_id::sha256: return sha256;
        case hash_id::sha384: return sha384;
        case hash_id::sha512: return sha512;
        case hash_id::sha512_256: return sha512_256;
    }
    return {};
}

std::vector<std::byte> mgf1(hash_id hash, std::span<const std::byte> seed, std::size_t length) {
    std::vector<std::byte> mask;
    mask.reserve(length + digest_size(hash));
    std::vector<std::byte> block(digest_size(hash));
    if (block.empty()) return mask;
    for (std::uint32_t counter = 0; mask.size() < length; ++counter) {
        const std::array<std::byte, 4> c{std::byte(counter >> 24), std::byte(counter >> 16), std::byte(counter >> 8),
                                         std::byte(counter)};
        any_hash h(hash);
        h.update(seed);
        h.update(c);
        h.finish(block);
        mask.insert(mask.end(), block.begin(), block.end());
    }
    mask.resize(length);
    return mask;
}

}  // namespace detail

std::vector<std::byte> rsa_pkcs1_sign(const rsa_private& key, hash_id hash, std::span<const std::byte> digest) {
    std::size_t k = byte_length(key.n.bit_length_vartime());
    if (detail::digest_info_prefix(hash).empty()) return {};
    std::vector<std::byte> em = pkcs1_encoding(hash, digest, k);
    if (em.empty()) return {};
    return private_op_bytes(key, em, k);
}

bool rsa_pkcs1_verify(const rsa_public& key, hash_id hash, std::span<const std::byte> digest,
                      std::span<const std::byte> signature) {
    if (!detail::rsa_public_key_usable(key)) return false;
    std::size_t k = byte_length(key.n.bit_length_vartime());
    if (digest_size(hash) == 0 || digest.size() != digest_size(hash)) return false;
    std::vector<std::byte> em;
    if (!public_op_bytes(key, signature, k, em)) return false;
    std::vector<std::byte> expected = pkcs1_encoding(hash, digest, k);
    if (expected.empty()) return false;
    return constant_time_equal(em, expected);
}

std::vector<std::byte> rsa_pss_sign(const rsa_private& key, hash_id hash, std::size_t salt_length,
                                    std::span<const std::byte> digest) {
    const std::size_t mod_bits = key.n.bit_length_vartime();
    const std::size_t h_len = digest_size(hash);
    if (mod_bits < 2 || h_len == 0) return {};
    const std::size_t k = byte_length(mod_bits), em_bits = mod_bits - 1, em_len = byte_length(em_bits);
    if (em_len < h_len + salt_length + 2) return {};

    std::vector<std::byte> salt(salt_length);
    random_bytes(salt);
    std::vector<std::byte> h = pss_hash(hash, digest, salt);

    const std::size_t db_len = em_len - h_len - 1;
    std::vector<std::byte> em(k);
    std::span<std::byte> db = std::span(em).subspan(k - em_len, db_len);
    db[db_len - salt_length - 1] = std::byte{0x01};
    std::copy(salt.begin(), salt.end(), db.end() - static_cast<std::ptrdiff_t>(salt_length));
    std::vector<std::byte> mask = detail::mgf1(hash, h, db_len);
    for (std::size_t i = 0; i < db_len; ++i) db[i] ^= mask[i];
    db[0] &= std::byte(0xff >> (8 * em_len - em_bits));
    std::copy(h.begin(), h.end(), em.end() - static_cast<std::ptrdiff_t>(h_len) - 1);
    em[k - 1] = std::byte{0xbc};
    return private_op_bytes(key, em, k);
}

bool rsa_pss_verify(const rsa_public& key, hash_id hash, std::size_t salt_length, std::span<const std::byte> digest,
                    std::span<const std::byte> signature) {
    if (!detail::rsa_public_key_usable(key)) return false;
    const std::size_t mod_bits = key.n.bit_length_vartime();
    const std::size_t h_len = digest_size(hash);
    if (mod_bits < 2 || h_len == 0) return false;
    const std::size_t k = byte_length(mod_bits), em_bits = mod_bits - 1, em_len = byte_length(em_bits);
    std::vector<std::byte> m;
    if (!public_op_bytes(key, signature, k, m)) return false;
    if (k > em_len && m[0] != std::byte{0}) return false;
    std::span<const std::byte> em = std::span(m).last(em_len);
    if (em_len < h_len + salt_length + 2) return false;
    if (em.back() != std::byte{0xbc}) return false;
    const std::size_t db_len = em_len - h_len - 1;
    std::span<const std::byte> masked_db = em.first(db_len), h = em.subspan(db_len, h_len);
    const std::size_t unused_bits = 8 * em_len - em_bits;
    if (unused_bits > 0 && (static_cast<unsigned>(masked_db[0]) >> (8 - unused_bits)) != 0) return false;
    std::vector<std::byte> db = detail::mgf1(hash, h, db_len);
    for (std::size_t i = 0; i < db_len; ++i) db[i] ^= masked_db[i];
    db[0] &= std::byte(0xff >> unused_bits);
    const std::size_t zeros = db_len - salt_length - 1;
    for (std::size_t i = 0; i < zeros; ++i)
        if (db[i] != std::byte{0}) return false;
    if (db[zeros] != std::byte{0x01}) return false;
    std::vector<std::byte> expected = pss_hash(hash, digest, std::span(db).last(salt_length));
    return constant_time_equal(expected, h);
}

expected<std::vector<std::byte>, crypto_error> rsa_pkcs1_encrypt(const rsa_public& key,
                                                                 std::span<const std::byte> message) {
    const std::size_t k = byte_length(key.n.bit_length_vartime());
    if (k < 11 || message.size() > k - 11) return unexpected(crypto_error::message_too_long);
    if (!detail::rsa_public_key_usable(key)) return unexpected(crypto_error::bad_key);
    std::vector<std::byte> em(k);
    em[1] = std::byte{0x02};
    std::span<std::byte> ps = std::span(em).subspan(2, k - message.size() - 3);
    random_bytes(ps);
    for (std::byte& b : ps)
        while (b == std::byte{0}) random_bytes(std::span(&b, 1));
    std::copy(message.begin(), message.end(), em.end() - static_cast<std::ptrdiff_t>(message.size()));
    u4096 c = detail::rsa_public_op(key, u4096::from_be_bytes(em));
    detail::secure_zero(em);
    std::vector<std::byte> out(k);
    c.to_be_bytes(out);
    return out;
}

}  // namespace ze::networking::crypto
