#pragma once
// Signatures of the TLS handshake: checking the server's with its certificate's key and
// making the client's own for a client certificate.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "networking/crypto/x509/certificate.hpp"
#include "networking/protocol/tls/client.hpp"
#include "networking/protocol/tls/codec.hpp"

namespace ze::networking::protocol::tls {

// RFC 8446 section 4.4.3: 64 spaces, the context string, a zero byte, the transcript hash.
std::vector<std::byte> certificate_verify_content(bool server, std::span<const std::byte> transcript_hash);

// The whole CertificateVerify handshake message.
std::vector<std::byte> build_certificate_verify(signature_scheme scheme, std::span<const std::byte> signature);
// The whole TLS 1.2 Certificate handshake message.
result<std::vector<std::byte>> build_certificate12(const std::vector<std::vector<std::byte>>& certificates);

struct signed_message {
    signature_scheme scheme = 0;
    std::vector<std::byte> signature;
};

namespace detail {

using client_key = std::variant<keys::ed25519_key, keys::rsa_key, keys::ecdsa_key>;

// Whether the signature over `content` verifies under the leaf's key with the scheme, and
// the scheme is allowed for that key in this protocol version.
bool verify_with_leaf(const crypto::x509::certificate& leaf, signature_scheme scheme, std::span<const std::byte> content,
                      std::span<const std::byte> signature, bool tls13);

// Why the leaf's keyUsage forbids what the handshake has its key do, or nothing when it
// allows it or has none: a key that signs the handshake needs digitalSignature (RFC 8446
// section 4.4.2.2, RFC 5246 section 7.4.2), one that RSA key transport encrypts to needs
// keyEncipherment.
std::optional<std::string> key_usage_refusal(const crypto::x509::certificate& leaf, bool key_transport);

// The first scheme of the key that the server accepts (any, for an empty list).
std::optional<signature_scheme> scheme_for(const client_key& key, const std::vector<signature_scheme>& accepted,
                                           bool tls13);
std::optional<signed_message> sign_with(const client_key& key, std::span<const std::byte> message,
                                        const std::vector<signature_scheme>& accepted, bool tls13);

// A DER ECDSA-Sig-Value from r || s.
std::vector<std::byte> ecdsa_der(std::span<const std::byte> rs);

}  // namespace detail

}  // namespace ze::networking::protocol::tls
