/*
 * Signs and verifies digests with ECDSA, at N = 256 or 384. Signing takes one nonce after another
 * from rfc6979_generator until r and s are both nonzero; the generator's k and v carry the state
 * from one nonce to the next. The same key and digest therefore lead to the same signature.
 * Verification needs no nonce: it checks the ranges, decodes the public point and compares a
 * recomputed point with r.
 */
#include "networking/crypto/ecdsa.hpp"

#include "networking/crypto/constant_time.hpp"
#include "networking/crypto/hmac.hpp"

namespace ze::networking::crypto::detail {

namespace {

template <std::size_t N>
hash_id nonce_hash(std::size_t digest_length) {
    switch (digest_length) {
        case 20: return hash_id::sha1;
        case 32: return hash_id::sha256;
        case 48: return hash_id::sha384;
        case 64: return hash_id::sha512;
        default: return N == 256 ? hash_id::sha256 : hash_id::sha384;
    }
}

// The digest's leftmost N bits (all of a shorter one) as a number, reduced once modulo n.
template <std::size_t N>
bigint<N> digest_number(std::span<const std::byte> digest, const bigint<N>& n) {
    // Reducing once is enough: n has its top bit set on both curves, so an N-bit number is below
    // 2n.
    return reduce_once(bigint<N>::from_be_bytes(digest.first(std::min(digest.size(), N / 8))), n);
}

}  // namespace

template <std::size_t N>
rfc6979_generator<N>::rfc6979_generator(const bigint<N>& x, const bigint<N>& q_, std::span<const std::byte> h1)
    : q(q_), hash(nonce_hash<N>(h1.size())) {
    const std::size_t hlen = digest_size(hash);
    v.assign(hlen, std::byte{0x01});
    k.assign(hlen, std::byte{0x00});
    std::array<std::byte, N / 8> x_octets, h_octets;
    x.to_be_bytes(x_octets);
    digest_number(h1, q).to_be_bytes(h_octets);
    const std::array<std::byte, 1> zero{std::byte{0x00}}, one{std::byte{0x01}};
    // Each mac is keyed with the k of that moment, so the order of these four steps determines the
    // nonces and must stay as RFC 6979 has it.
    k = mac({v, zero, x_octets, h_octets});
    v = mac({v});
    k = mac({v, one, x_octets, h_octets});
    v = mac({v});
    secure_zero(x_octets);
}

template <std::size_t N>
rfc6979_generator<N>::~rfc6979_generator() {
    // k and v determine the nonces, and a nonce together with its signature reveals the private
    // key.
    secure_zero(k);
    secure_zero(v);
}

template <std::size_t N>
std::vector<std::byte> rfc6979_generator<N>::mac(std::initializer_list<std::span<const std::byte>> parts) const {
    hmac h(hash, k);
    for (auto part : parts) h.update(part);
    return h.finish();
}

template <std::size_t N>
bigint<N> rfc6979_generator<N>::next() {
    const std::array<std::byte, 1> zero{std::byte{0x00}};
    // The first call starts from the constructor's state as it is; only a call after a returned
    // nonce steps on first.
    if (returned) {
        k = mac({v, zero});
        v = mac({v});
    }
    std::vector<std::byte> t;
    for (;;) {
        t.clear();
        // One block may be too short: with SHA-1 on P-256, two blocks of 20 bytes are joined and
        // the first 32 of the 40 are used.
        while (t.size() < N / 8) {
            v = mac({v});
            t.insert(t.end(), v.begin(), v.end());
        }
        bigint<N> candidate = bigint<N>::from_be_bytes(std::span(t).first(N / 8));
        std::uint64_t usable = ~candidate.zero_mask() & bigint<N>::less_mask(candidate, q);
        // Whether a candidate is out of range tells nothing of the nonce finally used.
        if (declassify(usable)) {
            returned = true;
            secure_zero(t);
            return candidate;
        }
        k = mac({v, zero});
        v = mac({v});
    }
}

template <std::size_t N>
std::array<std::byte, 2 * N / 8> ecdsa_sign_impl(const curve_consts<N>& c, std::span<const std::byte> private_key,
                                                  std::span<const std::byte> digest) {
    using num = bigint<N>;
    const num d = num::from_be_bytes(private_key);
    const num e = digest_number(digest, c.n);
    typename num::mod_context ctx_n(c.n);
    rfc6979_generator<N> nonces(d, c.n, digest);
    for (;;) {
        num k = nonces.next();
        ec_affine<N> point = ec_mult_affine(c, k, c.gx, c.gy);
        // x is below p, and p is below 2n on both curves, so reducing once suffices.
        num r = reduce_once(point.x, c.n);
        // r is part of the signature; with it, whether this nonce is refused.
        if (declassify(point.infinity | r.zero_mask())) continue;
        r = declassify(r);
        // s = (e + r · d) / k mod n. With the toy values n = 11, k = 3, e = 5, r = 2 and d = 4,
        // the sum 13 is 2, the inverse of 3 is 4, and s = 8.
        num s = ctx_n.mul(ctx_n.inv(k), e.add_mod(ctx_n.mul(r, d), c.n));
        s = declassify(s);
        // A zero s would have no inverse for the verifier, so the next nonce is tried.
        if (s.is_zero_vartime()) continue;
        std::array<std::byte, 2 * N / 8> signature;
        r.to_be_bytes(std::span(signature).first(N / 8));
        s.to_be_bytes(std::span(signature).last(N / 8));
        return signature;
    }
}

template <std::size_t N>
bool ecdsa_verify_impl(const curve_consts<N>& c, std::span<const std::byte> public_key,
                       std::span<const std::byte> digest, std::span<const std::byte> signature) {
    using num = bigint<N>;
    if (signature.size() != 2 * N / 8) return false;
    const num r = num::from_be_bytes(signature.first(N / 8));
    const num s = num::from_be_bytes(signature.last(N / 8));
    // Both numbers must lie in 1 to n − 1; in particular s has to be invertible below.
    if (r.is_zero_vartime() || num::compare_vartime(r, c.n) >= 0) return false;
    if (s.is_zero_vartime() || num::compare_vartime(s, c.n) >= 0) return false;
    typename num::mod_context fp(c.p);
    auto q = ec_decode_point(c, fp, public_key);
    if (!q) return false;
    const num e = digest_number(digest, c.n);
    typename num::mod_context ctx_n(c.n);
    const num w = ctx_n.inv(s);
    // The two factors rebuild the signer's k without knowing it. With the toy values from signing,
    // w = 7 and the factors are 2 and 3; as q is d times the base point, 2 + 3 · 4 = 14 is 3 mod
    // 11, which was k.
    return ec_joint_mult_matches_vartime(c, ctx_n.mul(e, w), ctx_n.mul(r, w), *q, r);
}

template class rfc6979_generator<256>;
template class rfc6979_generator<384>;
template std::array<std::byte, 64> ecdsa_sign_impl<256>(const curve_consts<256>&, std::span<const std::byte>,
                                                        std::span<const std::byte>);
template std::array<std::byte, 96> ecdsa_sign_impl<384>(const curve_consts<384>&, std::span<const std::byte>,
                                                        std::span<const std::byte>);
template bool ecdsa_verify_impl<256>(const curve_consts<256>&, std::span<const std::byte>, std::span<const std::byte>,
                                     std::span<const std::byte>);
template bool ecdsa_verify_impl<384>(const curve_consts<384>&, std::span<const std::byte>, std::span<const std::byte>,
                                     std::span<const std::byte>);

}  // namespace ze::networking::crypto::detail
