/*
 * Verifies a signature over given bytes with the public key of an issuer's certificate, and
 * supplies the texts for verification errors. The algorithm is first split into a family and a
 * hash, then the family is matched against the issuer's key kind before any key field is used. RSA
 * and ECDSA work on a digest, Ed25519 on the message itself, and ECDSA signatures are first turned
 * from DER into fixed-width form. The result separates an algorithm that doesn't fit, a signature
 * that can't be decoded and one that is simply wrong.
 */
#include "networking/crypto/x509/signature.hpp"

#include <algorithm>

#include "networking/crypto/ecdsa.hpp"
#include "networking/crypto/ed25519.hpp"
#include "networking/crypto/elliptic_curve.hpp"
#include "networking/crypto/hash.hpp"
#include "networking/crypto/rsa.hpp"

namespace ze::networking::crypto::x509 {

// These texts also end up inside the sentences that ocsp_status returns, so changing one changes
// those messages.
std::string_view to_string(verify_error e) noexcept {
    switch (e) {
        case verify_error::expired: return "certificate expired";
        case verify_error::not_yet_valid: return "certificate not yet valid";
        case verify_error::no_trusted_issuer: return "no trusted issuer";
        case verify_error::chain_too_long: return "chain too long";
        case verify_error::bad_signature: return "invalid signature in the chain";
        case verify_error::issuer_not_ca: return "an issuer is not a CA";
        case verify_error::path_length_exceeded: return "path length constraint exceeded";
        case verify_error::issuer_key_usage: return "an issuer may not sign certificates (keyUsage)";
        case verify_error::not_server_auth: return "not a TLS server certificate (extKeyUsage)";
        case verify_error::hostname_mismatch: return "hostname mismatch";
        case verify_error::unsupported_algorithm: return "unsupported signature algorithm";
        case verify_error::malformed_signature: return "malformed signature";
        case verify_error::weak_signature: return "weak signature algorithm (SHA-1)";
        case verify_error::weak_key: return "weak key";
        case verify_error::unhandled_critical_extension: return "unhandled critical extension";
        case verify_error::name_constraint_violation: return "name constraint violation";
        case verify_error::revoked: return "certificate revoked";
        case verify_error::revocation_unknown: return "revocation status unknown";
        case verify_error::no_pinned_key: return "no pinned key in the chain";
    }
    // Reached only by a value outside the cases above.
    return "verification failed";
}

namespace detail {

namespace {

// The minimal DER INTEGER of a non-negative number given as big-endian magnitude.
std::vector<std::byte> der_unsigned_integer(std::span<const std::byte> magnitude) {
    while (!magnitude.empty() && magnitude[0] == std::byte{0}) magnitude = magnitude.subspan(1);
    std::vector<std::byte> contents;
    // Zero has no bytes left at this point and needs one, and a leading byte of 80 or more needs a
    // zero before it to stay positive: 8f 01 becomes 00 8f 01.
    if (magnitude.empty() || (static_cast<std::uint8_t>(magnitude[0]) & 0x80) != 0) contents.push_back(std::byte{0});
    contents.insert(contents.end(), magnitude.begin(), magnitude.end());
    return keys::der::tlv(0x02, contents);
}

// The default family, none, fits no key, so a default scheme is refused by verify_signature.
struct scheme {
    enum class family { none, rsa_pkcs1, rsa_pss, ecdsa, ed25519 } kind = family::none;
    hash_id hash = hash_id::sha256;
};

scheme scheme_of(signature_algorithm algorithm) {
    using sa = signature_algorithm;
    using f = scheme::family;
    switch (algorithm) {
        case sa::rsa_pkcs1_sha1: return {f::rsa_pkcs1, hash_id::sha1};
        case sa::rsa_pkcs1_sha256: return {f::rsa_pkcs1, hash_id::sha256};
        case sa::rsa_pkcs1_sha384: return {f::rsa_pkcs1, hash_id::sha384};
        case sa::rsa_pkcs1_sha512: return {f::rsa_pkcs1, hash_id::sha512};
        case sa::rsa_pss_sha256: return {f::rsa_pss, hash_id::sha256};
        case sa::rsa_pss_sha384: return {f::rsa_pss, hash_id::sha384};
        case sa::rsa_pss_sha512: return {f::rsa_pss, hash_id::sha512};
        case sa::ecdsa_sha256: return {f::ecdsa, hash_id::sha256};
        case sa::ecdsa_sha384: return {f::ecdsa, hash_id::sha384};
        case sa::ecdsa_sha512: return {f::ecdsa, hash_id::sha512};
        // The hash is not used for Ed25519, which takes the whole message.
        case sa::ed25519: return {f::ed25519, hash_id::sha256};
        // An unknown algorithm gets the family none and so ends as unsupported_algorithm.
        default: return {};
    }
}

}  // namespace

// Turns a DER pair of integers into r followed by s, each padded to coordinate_size bytes, the
// form that the curve code is given.
expected<std::vector<std::byte>, std::string> decode_ecdsa_der_signature(std::span<const std::byte> der,
                                                                         std::size_t coordinate_size) {
    asn1::der_reader reader(der);
    auto pair = reader.read_sequence();
    if (!pair) return unexpected(pair.error());
    auto r = pair->read_integer_bytes();
    if (!r) return unexpected(r.error());
    auto s = pair->read_integer_bytes();
    if (!s) return unexpected(s.error());
    // Encoding the two numbers again and comparing with the input leaves one accepted encoding per
    // signature. Padded integers, long-form lengths and bytes after the sequence all make the two
    // differ.
    const auto canonical =
        keys::der::sequence({der_unsigned_integer(*r), der_unsigned_integer(*s)});
    if (!std::equal(canonical.begin(), canonical.end(), der.begin(), der.end())) {
        return unexpected(std::string("ecdsa signature is not in canonical DER"));
    }
    // Must come before the copies: a wider number would make the subtraction below wrap around and
    // write outside the buffer.
    if (r->size() > coordinate_size || s->size() > coordinate_size) {
        return unexpected(std::string("ecdsa signature component wider than the curve's coordinate"));
    }
    // The buffer starts zeroed and each number is aligned to the right of its half. With 32-byte
    // coordinates, a 31-byte r fills bytes 1 to 31, and s ends at byte 63.
    std::vector<std::byte> out(2 * coordinate_size);
    std::copy(r->begin(), r->end(), out.begin() + static_cast<std::ptrdiff_t>(coordinate_size - r->size()));
    std::copy(s->begin(), s->end(), out.end() - static_cast<std::ptrdiff_t>(s->size()));
    return out;
}

expected<void, verify_error> verify_signature(signature_algorithm algorithm, std::span<const std::byte> signed_bytes,
                                              std::span<const std::byte> signature, const certificate& issuer) {
    using f = scheme::family;
    const scheme how = scheme_of(algorithm);
    const auto key = issuer.key_kind;
    // The algorithm comes with the signed data and the key from the issuer, so they can disagree.
    // For ECDSA either curve is accepted with any of the three hashes, because the key decides the
    // curve.
    const bool key_fits = (how.kind == f::rsa_pkcs1 || how.kind == f::rsa_pss)
                              ? key == public_key_kind::rsa
                          : how.kind == f::ecdsa ? (key == public_key_kind::p256 || key == public_key_kind::p384)
                          : how.kind == f::ed25519 ? key == public_key_kind::ed25519
                                                   : false;
    if (!key_fits) return unexpected(verify_error::unsupported_algorithm);

    bool valid = false;
    if (how.kind == f::ed25519) {
        // The fixed-size view taken on the next line requires at least 64 bytes, and a longer
        // signature is refused as well.
        if (signature.size() != 64) return unexpected(verify_error::malformed_signature);
        valid = crypto::ed25519::verify(issuer.ed25519_public_key, signed_bytes, signature.first<64>());
    } else {
        const auto digest = any_hash::digest(how.hash, signed_bytes);
        if (how.kind == f::rsa_pkcs1) {
            valid = rsa_pkcs1_verify(issuer.rsa_public_key, how.hash, digest, signature);
        } else if (how.kind == f::rsa_pss) {
            valid = rsa_pss_verify(issuer.rsa_public_key, how.hash, digest_size(how.hash), digest, signature);
        } else {
            // The coordinate size in bytes. Only P-256 and P-384 keys get this far, so the other
            // case is 48.
            const std::size_t size = key == public_key_kind::p256 ? 32 : 48;
            auto rs = decode_ecdsa_der_signature(signature, size);
            // The decoder's own message is dropped here; callers see only that the signature was
            // malformed.
            if (!rs) return unexpected(verify_error::malformed_signature);
            valid = key == public_key_kind::p256
                        ? crypto::detail::ecdsa_verify_impl<256>(crypto::detail::p256_consts(), issuer.ec_public_point,
                                                                 digest, *rs)
                        : crypto::detail::ecdsa_verify_impl<384>(crypto::detail::p384_consts(), issuer.ec_public_point,
                                                                 digest, *rs);
        }
    }
    // The signature could be processed but doesn't match these bytes and this key.
    if (!valid) return unexpected(verify_error::bad_signature);
    return {};
}

}  // namespace detail
}  // namespace ze::networking::crypto::x509
