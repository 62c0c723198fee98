/*
 * Handles certificates and signatures for TLS 1.2 and 1.3: it builds the messages, signs with the
 * client's key, and decides whether the server's certificates are acceptable. Scheme numbers drive
 * both signing and verifying, and each must fit the kind of key in use. On the client,
 * accept_certificates sets leaf and decides by pin, configuration or verify_chain, which stores
 * the verified path in peer_chain. handshake_done later reads that path for the revocation
 * decision, and still_accepted rechecks a stored chain. Refusals during the handshake go through
 * fail and return false.
 */
#include "networking/protocol/tls/authentication.hpp"

#include <algorithm>
#include <ctime>

#include "core/compiler/inlining_warnings.hpp"
#include "core/serialization/base64.hpp"
#include "networking/crypto/ecdsa.hpp"
#include "networking/crypto/ed25519.hpp"
#include "networking/crypto/elliptic_curve.hpp"
#include "networking/crypto/rsa.hpp"
#include "networking/crypto/x509/signature.hpp"
#include "networking/crypto/x509/trust_store.hpp"

// GCC 12 takes the byte-vector appends below for accesses past their ends.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Warray-bounds")
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wstringop-overread")

namespace ze::networking::protocol::tls {

using crypto::hash_id;
namespace x509 = crypto::x509;

// Lays out the bytes a TLS 1.3 signature covers: 64 spaces, the context text, a zero byte and the
// transcript hash. With a 32-byte hash that is 64 + 33 + 1 + 32 = 130 bytes. The text differs by
// side, so a server's signature cannot pass as a client's.
std::vector<std::byte> certificate_verify_content(bool server, std::span<const std::byte> transcript_hash) {
    std::vector<std::byte> content(64, std::byte{0x20});
    const std::string_view context = server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
    const auto bytes = detail::as_bytes(context);
    content.insert(content.end(), bytes.begin(), bytes.end());
    content.push_back(std::byte{0});
    content.insert(content.end(), transcript_hash.begin(), transcript_hash.end());
    return content;
}

// The body is the two-byte scheme followed by the signature behind a two-byte length, so a 64-byte
// signature makes a 68-byte body.
std::vector<std::byte> build_certificate_verify(signature_scheme scheme, std::span<const std::byte> signature) {
    codec::writer body;
    body.u16(scheme);
    body.vec16(signature, "a signature");
    // Signatures of these keys are at most 512 bytes: nothing can overflow.
    return *wrap_handshake(handshake_type::certificate_verify, *std::move(body).build());
}

// Nests two levels of three-byte lengths, one for the list and one for each certificate. A single
// 500-byte certificate gives a list of 503 bytes and a body of 506. No certificates still gives a
// message, with an empty list. A build failure is returned to the caller.
result<std::vector<std::byte>> build_certificate12(const std::vector<std::vector<std::byte>>& certificates) {
    codec::writer body;
    const auto list = body.open24();
    for (const auto& der : certificates) body.vec24(der, "a client certificate");
    body.close24(list, "the client certificate list");
    auto built = std::move(body).build();
    if (!built) return built;
    return wrap_handshake(handshake_type::certificate, *built);
}

namespace detail {

namespace {

// Ed25519 (0x0807) has no entry, since it signs the message itself. Callers dereference the result
// without a test, so they may pass only schemes listed here.
std::optional<hash_id> hash_of(signature_scheme scheme) {
    switch (scheme) {
        case 0x0401: case 0x0403: case 0x0804: return hash_id::sha256;
        case 0x0501: case 0x0503: case 0x0805: return hash_id::sha384;
        case 0x0601: case 0x0603: case 0x0806: return hash_id::sha512;
        default: return std::nullopt;
    }
}

// The curve comes from the leaf's key and the hash from the caller, because TLS 1.2 allows them to
// be mixed. Callers must already have checked that the key is P-256 or P-384: anything but P-256
// is treated as P-384.
bool ecdsa_verify(const x509::certificate& leaf, hash_id hash, std::span<const std::byte> content,
                  std::span<const std::byte> signature) {
    const bool p256 = leaf.key_kind == x509::public_key_kind::p256;
    auto rs = x509::detail::decode_ecdsa_der_signature(signature, p256 ? 32 : 48);
    if (!rs) return false;
    const auto digest = crypto::any_hash::digest(hash, content);
    if (p256) return crypto::detail::ecdsa_verify_impl<256>(crypto::detail::p256_consts(), leaf.ec_public_point, digest, *rs);
    return crypto::detail::ecdsa_verify_impl<384>(crypto::detail::p384_consts(), leaf.ec_public_point, digest, *rs);
}

}  // namespace

// Takes the full content, not a digest, and returns false when the scheme does not fit the leaf's
// key. tls13 narrows the choice: PKCS#1 signatures are refused and each ECDSA scheme is tied to
// one curve.
bool verify_with_leaf(const x509::certificate& leaf, signature_scheme scheme, std::span<const std::byte> content,
                      std::span<const std::byte> signature, bool tls13) {
    using kind = x509::public_key_kind;
    switch (scheme) {
        case 0x0401: case 0x0501: case 0x0601:
            if (tls13 || leaf.key_kind != kind::rsa) return false;
            return crypto::rsa_pkcs1_verify(leaf.rsa_public_key, *hash_of(scheme),
                                            crypto::any_hash::digest(*hash_of(scheme), content), signature);
        case 0x0804: case 0x0805: case 0x0806: {
            if (leaf.key_kind != kind::rsa) return false;
            const auto hash = *hash_of(scheme);
            // The salt length passed is the digest size, 32 bytes for SHA-256, and sign_with uses
            // the same rule.
            return crypto::rsa_pss_verify(leaf.rsa_public_key, hash, crypto::digest_size(hash),
                                          crypto::any_hash::digest(hash, content), signature);
        }
        case 0x0807:
            // The size test has to come first, because first<64>() is undefined on a shorter span.
            if (leaf.key_kind != kind::ed25519 || signature.size() != 64) return false;
            return crypto::ed25519::verify(leaf.ed25519_public_key, content, signature.first<64>());
        case 0x0403:
            // In TLS 1.2 this scheme fixes only the hash, so a P-384 key may sign with SHA-256. In
            // TLS 1.3 it names the curve as well, and only P-256 passes.
            if (leaf.key_kind != kind::p256 && (tls13 || leaf.key_kind != kind::p384)) return false;
            return ecdsa_verify(leaf, hash_id::sha256, content, signature);
        case 0x0503:
            if (leaf.key_kind != kind::p384 && (tls13 || leaf.key_kind != kind::p256)) return false;
            return ecdsa_verify(leaf, hash_id::sha384, content, signature);
        case 0x0603:
            // TLS 1.3 reserves this scheme for P-521, which is not handled here. In TLS 1.2 it
            // means SHA-512 with either curve.
            if (tls13 || (leaf.key_kind != kind::p256 && leaf.key_kind != kind::p384)) return false;
            return ecdsa_verify(leaf, hash_id::sha512, content, signature);
        default: return false;
    }
}

// Returns the reason for a refusal, or nullopt when the key may be used. key_transport selects
// which bit is needed: encryption if the key carries a secret, signing otherwise. A certificate
// without the extension is not restricted.
std::optional<std::string> key_usage_refusal(const x509::certificate& leaf, bool key_transport) {
    // KeyUsage bits (RFC 5280 section 4.2.1.3).
    constexpr unsigned digital_signature = 0;
    constexpr unsigned key_encipherment = 2;
    if (!leaf.has_key_usage) return std::nullopt;
    // Bit 0 is the lowest bit of key_usage. A value of 5 allows bits 0 and 2: 5 >> 2 & 1 is 1.
    const auto allows = [&leaf](unsigned bit) { return (leaf.key_usage >> bit & 1) != 0; };
    if (!key_transport && !allows(digital_signature))
        return "tls: the certificate may not sign (keyUsage lacks digitalSignature)";
    if (key_transport && !allows(key_encipherment))
        return "tls: the certificate's key may not encrypt (keyUsage lacks keyEncipherment)";
    return std::nullopt;
}

// Candidates stand in order of preference and the first one the peer accepts wins; the peer's own
// order plays no part. An RSA key in TLS 1.2 facing {rsa_pkcs1_sha256, rsa_pss_rsae_sha384} gets
// rsa_pss_rsae_sha384.
std::optional<signature_scheme> scheme_for(const client_key& key, const std::vector<signature_scheme>& accepted,
                                           bool tls13) {
    std::vector<signature_scheme> candidates;
    if (std::holds_alternative<keys::ed25519_key>(key)) {
        candidates = {schemes::ed25519};
    } else if (auto* ec = std::get_if<keys::ecdsa_key>(&key)) {
        candidates = {ec->curve == crypto::ec_curve::p256 ? schemes::ecdsa_secp256r1_sha256 : schemes::ecdsa_secp384r1_sha384};
    } else if (tls13) {
        candidates = {schemes::rsa_pss_rsae_sha256, schemes::rsa_pss_rsae_sha384};
    } else {
        candidates = {schemes::rsa_pss_rsae_sha256, schemes::rsa_pss_rsae_sha384, schemes::rsa_pkcs1_sha256,
                      schemes::rsa_pkcs1_sha384, schemes::rsa_pkcs1_sha512};
    }
    // An empty list is taken as no restriction, so the preferred scheme is used. No candidate list
    // is empty, so front() is valid.
    if (accepted.empty()) return candidates.front();
    for (auto scheme : candidates)
        if (std::find(accepted.begin(), accepted.end(), scheme) != accepted.end()) return scheme;
    return std::nullopt;
}

// Signs the message with the scheme that scheme_for picks and returns both, so the caller can
// announce the scheme. The result is nullopt when no scheme is shared, an ECDSA scalar has the
// wrong length or the signature comes back empty.
std::optional<signed_message> sign_with(const client_key& key, std::span<const std::byte> message,
                                        const std::vector<signature_scheme>& accepted, bool tls13) {
    const auto scheme = scheme_for(key, accepted, tls13);
    if (!scheme) return std::nullopt;
    signed_message out{*scheme, {}};
    if (auto* ed = std::get_if<keys::ed25519_key>(&key)) {
        const auto signature = crypto::ed25519::sign(ed->seed, message);
        out.signature.assign(signature.begin(), signature.end());
    } else if (auto* rsa = std::get_if<keys::rsa_key>(&key)) {
        const auto hash = *hash_of(*scheme);
        const auto digest = crypto::any_hash::digest(hash, message);
        // The high byte tells the RSA paddings apart: 0x0804 >> 8 is 0x08 and means PSS, while
        // 0x0401 >> 8 is 0x04 and means PKCS#1.
        out.signature = (*scheme >> 8) == 0x08 ? crypto::rsa_pss_sign(rsa->key, hash, crypto::digest_size(hash), digest)
                                               : crypto::rsa_pkcs1_sign(rsa->key, hash, digest);
    } else {
        const auto& ec = std::get<keys::ecdsa_key>(key);
        const bool p256 = ec.curve == crypto::ec_curve::p256;
        if (ec.scalar.size() != (p256 ? 32u : 48u)) return std::nullopt;
        // The hash is chosen by curve, which matches the pairing in scheme_for. Changing one
        // without the other would announce a scheme the signature does not follow.
        const auto digest = crypto::any_hash::digest(p256 ? hash_id::sha256 : hash_id::sha384, message);
        if (p256) {
            const auto rs = crypto::detail::ecdsa_sign_impl<256>(crypto::detail::p256_consts(), ec.scalar, digest);
            out.signature = ecdsa_der(rs);
        } else {
            const auto rs = crypto::detail::ecdsa_sign_impl<384>(crypto::detail::p384_consts(), ec.scalar, digest);
            out.signature = ecdsa_der(rs);
        }
    }
    if (out.signature.empty()) return std::nullopt;
    return out;
}

// Turns r and s, joined as two halves of equal width, into the DER SEQUENCE of two INTEGERs that
// TLS carries. One length byte is enough: with P-384 each integer takes at most 2 + 49 bytes, so
// the content is at most 102, below the 128 where DER needs a longer form.
std::vector<std::byte> ecdsa_der(std::span<const std::byte> rs) {
    auto integer = [](std::span<const std::byte> value) {
        // DER wants the shortest form, so leading zeros go. The last byte is kept, so a value of
        // zero is still encoded as one zero byte.
        std::size_t skip = 0;
        while (skip + 1 < value.size() && value[skip] == std::byte{0}) ++skip;
        value = value.subspan(skip);
        std::vector<std::byte> out{std::byte{0x02}, std::byte{0}};
        // INTEGER is signed, so a set top bit would read as negative. The value 0x80 becomes 02 02
        // 00 80.
        if (!value.empty() && std::to_integer<unsigned>(value[0]) >= 0x80) out.push_back(std::byte{0});
        out.insert(out.end(), value.begin(), value.end());
        // The length is filled in last, once any padding is known, and leaves out the tag and
        // length bytes themselves.
        out[1] = std::byte(out.size() - 2);
        return out;
    };
    const auto r = integer(rs.first(rs.size() / 2));
    const auto s = integer(rs.subspan(rs.size() / 2));
    std::vector<std::byte> out{std::byte{0x30}, std::byte(r.size() + s.size())};
    out.insert(out.end(), r.begin(), r.end());
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

}  // namespace detail

// Every certificate must parse, even if a pin on the first one then decides the matter. The first
// is the server's own and becomes leaf; the others serve only as material for the path.
bool client::accept_certificates(const std::vector<std::vector<std::byte>>& certificates) {
    if (certificates.empty()) {
        fail("tls: the server sent no certificate");
        return false;
    }
    std::vector<x509::certificate> parsed;
    parsed.reserve(certificates.size());
    for (const auto& der : certificates) {
        auto certificate = x509::parse_certificate(der);
        if (!certificate) {
            fail("tls: certificate parse failed: " + certificate.error());
            return false;
        }
        parsed.push_back(std::move(*certificate));
    }
    leaf = parsed.front();
    // Pins come before the other settings: a match accepts the key without building a path, and a
    // mismatch fails even when insecure is set. The error shows the key's id, if it has one, for
    // comparison with the configured pins.
    if (!config.pins.empty()) {
        const auto id = crypto::keys::id_of(*leaf);
        if (id && std::find(config.pins.begin(), config.pins.end(), *id) != config.pins.end()) return true;
        std::string text = "tls: the server's key is not the pinned one";
        if (id) text += " (sha256//" + ze::core::serialization::base64_encode(*id) + ")";
        fail(text);
        return false;
    }
    if (config.insecure) return true;
    if (!config.trust) {
        fail("tls: no trust store configured");
        return false;
    }
    // verify_chain reads the leaf from its own copy in the member, so only the intermediates
    // remain in the list.
    parsed.erase(parsed.begin());
    return verify_chain(parsed);
}

bool client::verify_chain(const std::vector<x509::certificate>& intermediates) {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    auto path = config.trust->verify_path(*leaf, intermediates, host, now);
    if (!path) {
        fail("tls: certificate verify failed: " + std::string(x509::to_string(path.error())));
        return false;
    }
    // Stores the path that was verified, not the list the server sent. The chain pins and the
    // revocation checks both work on this path.
    peer_chain = std::move(*path);
    if (chain_pinned(peer_chain)) return true;
    fail("tls: certificate verify failed: " + std::string(x509::to_string(x509::verify_error::no_pinned_key)));
    return false;
}

// One matching key anywhere in the path is enough, whether leaf, intermediate or root. A
// certificate without an id cannot match, and no configured pins means no restriction.
bool client::chain_pinned(const std::vector<x509::certificate>& path) const {
    if (config.chain_pins.empty()) return true;
    for (const auto& certificate : path) {
        const auto id = crypto::keys::id_of(certificate);
        if (id && std::find(config.chain_pins.begin(), config.chain_pins.end(), *id) != config.chain_pins.end())
            return true;
    }
    return false;
}

// Applies the current configuration to a stored chain in the same order as accept_certificates:
// pins, then insecure, then the trust store. An empty chain offers nothing to check, so it passes
// only if insecure is set and there are no pins.
bool client::still_accepted(const std::vector<x509::certificate>& chain) const {
    if (chain.empty()) return config.insecure && config.pins.empty();
    if (!config.pins.empty()) {
        const auto id = crypto::keys::id_of(chain.front());
        return id && std::find(config.pins.begin(), config.pins.end(), *id) != config.pins.end();
    }
    if (config.insecure) return true;
    if (!config.trust) return false;
    // The chain is a path verified when the session was made, signatures included. What a
    // configuration or the time since can change is the anchors, the host's name, the
    // validity of each certificate and the pins: those are checked again, the signatures
    // (most of a full check's cost) not.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const auto& root = chain.back();
    const auto& anchors = config.trust->anchors;
    // The root is matched by subject and public key rather than by its bytes, so an anchor
    // reissued with the same name and key still counts.
    const bool anchored = std::any_of(anchors.begin(), anchors.end(), [&root](const x509::certificate& anchor) {
        return x509::detail::dn_equal(anchor.subject, root.subject) && x509::detail::same_public_key(anchor, root);
    });
    // The length counts leaf and root: with a maximum of 4, a chain of 4 passes and one of 5 does
    // not.
    if (!anchored || chain.size() > static_cast<std::size_t>(config.trust->policy.max_chain_length)) return false;
    if (x509::detail::leaf_problem(chain.front(), host, now)) return false;
    // Both ends are inclusive: a certificate valid from 100 to 200 passes at 200 and fails at 201.
    for (const auto& certificate : chain)
        if (now < certificate.not_before.to_unix_seconds() || now > certificate.not_after.to_unix_seconds()) return false;
    return chain_pinned(chain);
}

// Decides whether the connection may open, in a fixed order: the stapled response, the must-staple
// demand, then the configured revocation mode. It returns false once the connection has failed.
bool client::handshake_done() {
    // The client's last flight may have failed the connection as it was written.
    if (state == client_state::failed || state == client_state::closed) return false;
    // A resumed session goes straight to connected, and so does a path of fewer than two
    // certificates, which has no separate issuer.
    if (resumed || peer_chain.size() < 2) {
        connected();
        // The state is read again because connected can itself end in failure.
        return state != client_state::failed;
    }
    const std::string failed = "tls: certificate verify failed: ";
    std::string status = "none was sent";
    // judge_staple sets this through its reference parameter. Without a staple it stays false, and
    // status keeps its initial text for the message below.
    bool leaf_settled = false;
    if (staple) status = judge_staple(leaf_settled);
    if (state == client_state::failed) return false;
    // Tested before the revocation mode, so a must-staple certificate needs a usable staple even
    // when revocation is 0.
    if (peer_chain.front().must_staple && !leaf_settled) {
        fail(failed + "the certificate requires a stapled OCSP response (must-staple), and " +
             (staple ? "the staple is not usable: " + status : status));
        return false;
    }
    if (config.revocation == 0) {
        connected();
        return state != client_state::failed;
    }
    if (!config.fetch_crl && !config.fetch_ocsp) {
        // Hard fail means unknown is refused: with nothing to ask, every status is unknown.
        if (config.revocation == 2) {
            fail(failed + std::string(x509::to_string(x509::verify_error::revocation_unknown)) +
                 " (no OCSP or CRL fetch is configured)");
            return false;
        }
        // In a mode other than hard fail, an unknown status does not stop the connection.
        connected();
        return state != client_state::failed;
    }
    // Passes on whether the staple has already settled the leaf's status.
    return check_revocations(leaf_settled);
}

}  // namespace ze::networking::protocol::tls
