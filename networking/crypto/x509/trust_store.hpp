#pragma once
// The trust anchors and the validation of a TLS server's certificate chain for a host
// at a given time. A loaded store is only read: any number of threads may verify
// against one store at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "networking/crypto/expected.hpp"
#include "networking/crypto/x509/certificate.hpp"
#include "networking/crypto/x509/verify_error.hpp"

namespace ze::networking::crypto::x509 {

struct verify_policy {
    bool allow_sha1 = false;  // accept RSA PKCS#1 v1.5 with SHA-1 signatures on certificates
    std::uint64_t min_rsa_bits = 2048;
    int max_chain_length = 8;  // the leaf and the anchor included
};

class trust_store {
public:
    // An anchor is any certificate held here; its own signature is never checked.
    std::vector<certificate> anchors;
    verify_policy policy;

    // The first distribution bundle that yields a certificate, else /etc/ssl/certs/*.pem.
    static expected<trust_store, std::string> system();
    static const std::vector<std::filesystem::path>& system_bundles();

    // The number of anchors added. Only regular files up to 64 MiB are read, so that a
    // FIFO or a device named by mistake cannot hang or exhaust the process.
    expected<std::size_t, std::string> add_pem_file(const std::filesystem::path& path);
    // Blocks labelled CERTIFICATE that parse are added; others are skipped silently.
    expected<std::size_t, std::string> add_pem_bundle(std::string_view pem);

    // The chain found, leaf first, ending in a copy of the store's anchor. Never throws.
    expected<std::vector<certificate>, verify_error> verify_path(const certificate& leaf,
                                                                 const std::vector<certificate>& intermediates,
                                                                 std::string_view host,
                                                                 std::int64_t now) const noexcept;

private:
    struct search;

    bool build(std::vector<const certificate*>& chain, const std::vector<certificate>& intermediates,
               std::int64_t now, search& state) const;
    std::optional<verify_error> link_problem(const certificate& subject, const certificate& issuer, int depth,
                                             std::int64_t now, bool is_anchor) const;
    const certificate* anchor_matching(const certificate& c) const;
    static bool names_ok(const std::vector<const certificate*>& chain);
};

namespace detail {

// Checks of the certificate a server presents for `host` at `now`: name, validity, extKeyUsage.
std::optional<verify_error> leaf_problem(const certificate& leaf, std::string_view host, std::int64_t now);

// The subjectPublicKey BIT STRING contents of spki_der; empty when it does not parse.
std::vector<std::byte> public_key_bits(const certificate& cert);
// Same kind and the same key.
bool same_public_key(const certificate& a, const certificate& b);

// A certificate's name (the pattern; "*.D" stands for one leftmost label) against a host.
bool hostname_matches_pattern(std::string_view pattern, std::string_view host);
// A DNS name within a dNSName constraint ("D" covers D and its subdomains, ".D" only subdomains).
bool dns_within(std::string_view name, std::string_view constraint);
// Whether any name the (possibly wildcard) name stands for lies within the constraint: the
// test for excluded subtrees, where one covered name inside is enough to refuse.
bool dns_may_fall_within(std::string_view name, std::string_view constraint);
// 4 or 16 bytes for an IPv4 or IPv6 literal, brackets allowed.
std::optional<std::vector<std::byte>> ip_literal(std::string_view text);
// Whether the certificate meets the constraints; DNS and IP ones apply to the leaf only.
bool satisfies(const certificate& cert, const certificate::name_constraints& nc, bool is_leaf);

}  // namespace detail
}  // namespace ze::networking::crypto::x509
