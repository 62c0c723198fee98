/*
 * Loads trust anchors from PEM text and searches for a chain from a server certificate to one of
 * them. verify_path first checks the leaf's names, dates and usage; build then extends the chain
 * one issuer at a time, trying anchors before the presented intermediates and backing out of links
 * that fail. link_problem judges a single link, while names_ok judges the whole chain once an
 * anchor ends it. A search object carries the host, the error to report and the link budget
 * through the recursion. The chain holds pointers into the caller's certificates and the store's
 * anchors, so neither may change until verify_path has copied the result.
 */
#include "networking/crypto/x509/trust_store.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "networking/crypto/pem.hpp"
#include "networking/crypto/x509/oid.hpp"
#include "networking/crypto/x509/signature.hpp"

namespace ze::networking::crypto::x509 {

namespace {

// 64 << 20 is 67,108,864 bytes, or 64 MiB.
constexpr std::size_t max_pem_file_size = std::size_t{64} << 20;

// A hostile chain of certificates that all share one name and key links every one to every
// other; the search stops after this many tried links rather than walk all the paths.
constexpr int max_links_tried = 100;

// Folds ASCII letters alone and ignores the locale; other bytes pass through unchanged.
std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test must come first: with a longer suffix the subtraction would wrap around.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Both ends are inclusive: a certificate is still valid in the very second of not_after.
std::optional<verify_error> validity_problem(const certificate& c, std::int64_t now) {
    if (now < c.not_before.to_unix_seconds()) return verify_error::not_yet_valid;
    if (now > c.not_after.to_unix_seconds()) return verify_error::expired;
    return std::nullopt;
}

// A key of kind none counts as weak, so such a certificate can neither be accepted by this test
// nor act as issuer. The minimum size applies to RSA alone, as the other kinds have a fixed size.
bool weak_key(const certificate& c, const verify_policy& policy) {
    if (c.key_kind == public_key_kind::none) return true;
    return c.key_kind == public_key_kind::rsa && c.rsa_public_key.n.bit_length_vartime() < policy.min_rsa_bits;
}

// An address of length L within an entry of 2L bytes (address, then mask).
bool ip_within(const std::vector<std::byte>& address, const std::vector<std::byte>& entry) {
    const std::size_t n = address.size();
    if (entry.size() != 2 * n) return false;
    for (std::size_t b = 0; b < n; ++b) {
        if (((address[b] ^ entry[b]) & entry[n + b]) != std::byte{0}) return false;
    }
    return true;
}

// Whether `prefix` names the first components of `name`.
bool dn_prefix(const std::vector<name_component>& prefix, const std::vector<name_component>& name) {
    // An empty prefix fits every name. Order counts: the same components in another order do not
    // match.
    if (prefix.size() > name.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (prefix[i].oid != name[i].oid || prefix[i].value != name[i].value) return false;
    }
    return true;
}

// Reads a regular file of bounded size; a FIFO is opened without blocking and then refused.
std::optional<std::string> read_bounded_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    std::optional<std::string> text;
    // The type and size are asked of the open descriptor, not the path, so they describe the very
    // file that is read even if the path is replaced meanwhile.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 0 &&
        static_cast<std::uint64_t>(status.st_size) <= max_pem_file_size) {
        std::string data;
        data.resize(static_cast<std::size_t>(status.st_size));
        std::size_t got = 0;
        bool failed = false;
        while (true) {
            // The file may have grown since fstat: read one byte past the end to notice.
            if (got == data.size()) {
                if (data.size() > max_pem_file_size) {
                    failed = true;
                    break;
                }
                // A 100-byte file fills the buffer, which then grows to 4196 so that the next read
                // has room. That read returns 0, which is the end of the file, and the buffer is
                // cut back to 100.
                data.resize(data.size() + 4096);
            }
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failed = true;
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        // A file that grew can end inside the last 4096-byte extension, past the limit without
        // filling the buffer. The loop does not notice that, so the size is tested again.
        if (!failed && got <= max_pem_file_size) {
            data.resize(got);
            text = std::move(data);
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

// The state of one verify_path search, kept on the caller's stack.
struct trust_store::search {
    std::string_view host;
    std::optional<verify_error> error;
    // Links are pairs of addresses, so the same certificate presented twice counts as two. The
    // addresses hold because nothing is added to the anchors or intermediates during a search.
    std::vector<std::pair<const certificate*, const certificate*>> links_tried;
    // Tells the callers up the recursion to unwind at once instead of trying their next candidate.
    bool gave_up = false;

    // Keeps the first specific error. no_trusted_issuer is a placeholder that a later error
    // replaces: after no_trusted_issuer, expired, weak_key the search reports expired.
    void record(verify_error e) {
        if (!error || *error == verify_error::no_trusted_issuer) error = e;
    }

    // False once the link was tried before or the budget is spent; otherwise counts it.
    bool may_try(const certificate* subject, const certificate* issuer) {
        const auto link = std::make_pair(subject, issuer);
        if (std::find(links_tried.begin(), links_tried.end(), link) != links_tried.end()) return false;
        if (links_tried.size() >= static_cast<std::size_t>(max_links_tried)) {
            gave_up = true;
            return false;
        }
        links_tried.push_back(link);
        return true;
    }
};

const std::vector<std::filesystem::path>& trust_store::system_bundles() {
    static const std::vector<std::filesystem::path> bundles{
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/ssl/cert.pem",
        "/etc/ssl/ca-bundle.pem",
        "/etc/ssl/certs/ca-bundle.crt",
    };
    return bundles;
}

expected<trust_store, std::string> trust_store::system() {
    trust_store store;
    for (const auto& bundle : system_bundles()) {
        std::error_code ec;
        // The error_code form keeps an unreadable path from throwing; it is skipped like a missing
        // one.
        if (!std::filesystem::exists(bundle, ec) || ec) continue;
        auto added = store.add_pem_file(bundle);
        // The first bundle that yields a certificate ends the search, so two bundles are not
        // mixed. One that opens but holds no usable certificate lets the next be tried.
        if (added && *added > 0) return store;
    }
    std::error_code ec;
    const std::filesystem::path directory = "/etc/ssl/certs";
    if (std::filesystem::is_directory(directory, ec)) {
        // Stepping with increment(ec) reports a directory error through ec, where ++ would throw.
        // The loop then ends, and anchors gathered so far are kept.
        for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".pem") (void)store.add_pem_file(it->path());
        }
        if (!store.anchors.empty()) return store;
    }
    return unexpected(
        std::string("trust_store: no CA certificates found (tried the distribution bundles and /etc/ssl/certs/*.pem)"));
}

expected<std::size_t, std::string> trust_store::add_pem_file(const std::filesystem::path& path) {
    auto text = read_bounded_file(path);
    // One message stands for several causes: the file did not open, is not a regular file, is too
    // large or failed while being read.
    if (!text) return unexpected("trust_store: cannot open " + path.string());
    return add_pem_bundle(*text);
}

expected<std::size_t, std::string> trust_store::add_pem_bundle(std::string_view pem) {
    auto blocks = pem_decode_all(pem);
    if (!blocks) return unexpected(std::string(blocks.error()));
    std::size_t added = 0;
    for (const auto& block : *blocks) {
        // Blocks with other labels and certificates that do not parse are passed over, so one odd
        // entry does not cost the whole bundle. The count can thus be 0 on success, and a caller
        // that needs anchors must look at it, as system() does.
        if (block.label != "CERTIFICATE") continue;
        auto cert = parse_certificate(block.der);
        if (!cert) continue;
        anchors.push_back(std::move(*cert));
        ++added;
    }
    return added;
}

expected<std::vector<certificate>, verify_error> trust_store::verify_path(
    const certificate& leaf, const std::vector<certificate>& intermediates, std::string_view host,
    std::int64_t now) const noexcept {
    try {
        // Runs before any chain work, so a wrong host is reported as such even when no issuer
        // could be found either.
        if (auto problem = detail::leaf_problem(leaf, host, now)) return unexpected(*problem);
        search state;
        state.host = host;
        std::vector<const certificate*> chain{&leaf};
        if (!build(chain, intermediates, now, state)) {
            return unexpected(state.error.value_or(verify_error::no_trusted_issuer));
        }
        std::vector<certificate> copies;
        copies.reserve(chain.size());
        // The result runs from leaf to anchor, anchor included. Copies free it from the lifetime
        // of the arguments and the store.
        for (const certificate* c : chain) copies.push_back(*c);
        return copies;
    } catch (...) {
        // Only allocation can fail here; nothing is trusted then.
        return unexpected(verify_error::no_trusted_issuer);
    }
}

// Compares name and key rather than whole certificates, so a reissued or cross-signed certificate
// with an anchor's name and key is taken for that anchor.
const certificate* trust_store::anchor_matching(const certificate& c) const {
    for (const auto& anchor : anchors) {
        if (detail::dn_equal(anchor.subject, c.subject) && detail::same_public_key(anchor, c)) return &anchor;
    }
    return nullptr;
}

// Expects a non-empty chain whose last certificate is already linked to the one before it. On true
// the chain ends in an anchor; on false it is back as it was on entry, which the loops here rely
// on when they go on to the next candidate.
bool trust_store::build(std::vector<const certificate*>& chain, const std::vector<certificate>& intermediates,
                        std::int64_t now, search& state) const {
    const certificate* c = chain.back();
    const int count = static_cast<int>(chain.size());

    // A presented copy of an anchor speaks only for its name and key: the anchor's own
    // fields (its name constraints, and for a leaf its names and dates) are what count.
    if (const certificate* anchor = anchor_matching(*c)) {
        // A count of 1 means c is the leaf. If it is the very object in the store, verify_path has
        // already checked it; otherwise the anchor's own names and dates have yet to be looked at.
        if (count == 1 && anchor != c) {
            if (auto problem = detail::leaf_problem(*anchor, state.host, now)) {
                state.record(*problem);
                return false;
            }
        }
        chain.back() = anchor;
        if (names_ok(chain)) return true;
        chain.back() = c;
        state.record(verify_error::name_constraint_violation);
        return false;
    }
    // Neither leaf_problem nor link_problem looks at critical extensions, so an intermediate is
    // tested for them here, once the recursion reaches it.
    if (!c->unhandled_critical.empty()) {
        state.record(verify_error::unhandled_critical_extension);
        return false;
    }
    if (weak_key(*c, policy)) {
        state.record(verify_error::weak_key);
        return false;
    }
    if (auto problem = validity_problem(*c, now)) {
        state.record(*problem);
        return false;
    }
    // c is not an anchor, so at least one more certificate is needed. With a limit of 4, a chain
    // that already holds 4 stops here.
    if (count >= policy.max_chain_length) {
        state.record(verify_error::chain_too_long);
        return false;
    }

    // Trying anchors first ends the chain as early as possible from this point.
    for (const auto& anchor : anchors) {
        if (!detail::dn_equal(anchor.subject, c->issuer)) continue;
        if (!state.may_try(c, &anchor)) {
            // may_try refuses for two reasons: a link tried before just moves on to the next
            // anchor, while a spent budget ends the search.
            if (state.gave_up) return false;
            continue;
        }
        if (auto problem = link_problem(*c, anchor, count - 1, now, true)) {
            state.record(*problem);
            continue;
        }
        chain.push_back(&anchor);
        if (names_ok(chain)) return true;
        chain.pop_back();
        state.record(verify_error::name_constraint_violation);
    }

    for (const auto& candidate : intermediates) {
        if (!detail::dn_equal(candidate.subject, c->issuer)) continue;
        // Keeps two certificates that name each other as issuer from forming an endless chain.
        if (std::find(chain.begin(), chain.end(), &candidate) != chain.end()) continue;
        if (!state.may_try(c, &candidate)) {
            if (state.gave_up) return false;
            continue;
        }
        if (auto problem = link_problem(*c, candidate, count - 1, now, false)) {
            state.record(*problem);
            continue;
        }
        chain.push_back(&candidate);
        if (build(chain, intermediates, now, state)) return true;
        chain.pop_back();
        // Tested after pop_back, so that the chain is restored on this way out too.
        if (state.gave_up) return false;
    }

    state.record(verify_error::no_trusted_issuer);
    return false;
}

// The first failing check names the error. The signature comes last, so the costly arithmetic is
// spent only on issuers that pass the field checks.
std::optional<verify_error> trust_store::link_problem(const certificate& subject, const certificate& issuer, int depth,
                                                      std::int64_t now, bool is_anchor) const {
    // Judges the signature on the subject. An anchor's own signature is not looked at, since build
    // looks for no issuer above an anchor.
    if (!policy.allow_sha1 && subject.signature_alg == signature_algorithm::rsa_pkcs1_sha1) {
        return verify_error::weak_signature;
    }
    // An intermediate must declare itself a CA. An anchor may lack basic constraints altogether,
    // as old version 1 roots do, but one that has them and is not a CA is refused.
    if (!issuer.is_ca && !(is_anchor && !issuer.has_basic_constraints)) return verify_error::issuer_not_ca;
    if (issuer.has_key_usage && (issuer.key_usage & 0x20) == 0) return verify_error::issuer_key_usage;
    // depth is the number of certificates between the leaf and this issuer. For a chain of leaf
    // and one intermediate, build passes 2 - 1 = 1, so an issuer with path length 0 is refused.
    if (issuer.path_length && *issuer.path_length < depth) return verify_error::path_length_exceeded;
    if (weak_key(issuer, policy)) return verify_error::weak_key;
    if (auto problem = validity_problem(issuer, now)) return problem;
    auto signed_ok = detail::verify_signature(subject.signature_alg, subject.tbs_der, subject.signature, issuer);
    if (!signed_ok) return signed_ok.error();
    return std::nullopt;
}

// The constraints of an issuer bind everything below it. In the chain leaf, A, B, root, those of B
// are checked against the leaf and A, but not against B itself or the root.
bool trust_store::names_ok(const std::vector<const certificate*>& chain) {
    for (std::size_t k = 1; k < chain.size(); ++k) {
        const auto& nc = chain[k]->constraints;
        if (!nc) continue;
        if (!detail::satisfies(*chain[0], *nc, true)) return false;
        for (std::size_t j = 1; j < k; ++j) {
            // An intermediate whose subject equals its issuer is exempt, as RFC 5280 allows. The
            // leaf gets no such exemption; it was tested above.
            if (detail::dn_equal(chain[j]->subject, chain[j]->issuer)) continue;
            if (!detail::satisfies(*chain[j], *nc, false)) return false;
        }
    }
    return true;
}

namespace detail {

std::optional<verify_error> leaf_problem(const certificate& leaf, std::string_view host, std::int64_t now) {
    // The kind of host picks the field to compare: an address must equal one of the IP entries
    // byte for byte, and DNS names do not count for it.
    if (auto address = ip_literal(host)) {
        if (std::find(leaf.ip_addresses.begin(), leaf.ip_addresses.end(), *address) == leaf.ip_addresses.end()) {
            return verify_error::hostname_mismatch;
        }
    } else if (!leaf.dns_names.empty()) {
        const bool any = std::any_of(leaf.dns_names.begin(), leaf.dns_names.end(),
                                     [&](const std::string& name) { return hostname_matches_pattern(name, host); });
        if (!any) return verify_error::hostname_mismatch;
    } else if (!leaf.ip_addresses.empty()) {
        return verify_error::hostname_mismatch;
    } else if (!hostname_matches_pattern(common_name_of(leaf.subject), host)) {
        // The common name is a last resort, used when the certificate lists neither DNS names nor
        // addresses.
        return verify_error::hostname_mismatch;
    }
    if (auto problem = validity_problem(leaf, now)) return problem;
    // A certificate without the extension is not restricted to any use.
    if (leaf.has_ext_key_usage) {
        const auto& ekus = leaf.ext_key_usage;
        const bool server = std::any_of(ekus.begin(), ekus.end(), [](const std::string& id) {
            return id == oid::eku_server_auth || id == oid::eku_any;
        });
        if (!server) return verify_error::not_server_auth;
    }
    return std::nullopt;
}

std::vector<std::byte> public_key_bits(const certificate& cert) {
    asn1::der_reader outer(cert.spki_der);
    auto spki = outer.read_sequence();
    if (!spki) return {};
    // The key info is a sequence of the algorithm and then the key as a bit string; this read
    // steps over the algorithm. An empty result means that the parsing failed.
    if (!spki->read_tlv()) return {};
    unsigned unused = 0;
    auto bits = spki->read_bit_string(unused);
    if (!bits) return {};
    return {bits->begin(), bits->end()};
}

bool same_public_key(const certificate& a, const certificate& b) {
    if (a.key_kind != b.key_kind) return false;
    switch (a.key_kind) {
        case public_key_kind::rsa:
            return a.rsa_public_key.e == b.rsa_public_key.e && a.rsa_public_key.n == b.rsa_public_key.n;
        case public_key_kind::p256:
        case public_key_kind::p384: return a.ec_public_point == b.ec_public_point;
        case public_key_kind::ed25519: return a.ed25519_public_key == b.ed25519_public_key;
        // Two keys of kind none are not equal, so anchor_matching cannot match certificates on
        // names alone.
        case public_key_kind::none: return false;
    }
    return false;
}

bool hostname_matches_pattern(std::string_view pattern_text, std::string_view host_text) {
    const std::string pattern = lowercase(pattern_text);
    const std::string host = lowercase(host_text);
    if (pattern == host) return true;
    if (pattern.size() > 2 && pattern.compare(0, 2, "*.") == 0) {
        // For "*.example.com" the suffix is ".example.com". "a.example.com" leaves "a" and
        // matches; "a.b.example.com" leaves "a.b", whose dot refuses it, since the wildcard stands
        // for one label. "example.com" is shorter than the suffix and fails.
        const std::string_view suffix = std::string_view(pattern).substr(1);
        // "*.com" would stand for every name under a top-level domain: never a match.
        if (suffix.find('.', 1) == std::string_view::npos) return false;
        if (host.size() <= suffix.size() || !ends_with(host, suffix)) return false;
        return std::string_view(host).substr(0, host.size() - suffix.size()).find('.') == std::string_view::npos;
    }
    return false;
}

bool dns_within(std::string_view name_text, std::string_view constraint_text) {
    std::string name = lowercase(name_text);
    const std::string constraint = lowercase(constraint_text);
    if (constraint.empty()) return true;
    if (name.compare(0, 2, "*.") == 0) name.erase(0, 1);
    if (constraint.front() == '.') return constraint.size() < name.size() && ends_with(name, constraint);
    // "example.com" takes itself and "a.example.com". "badexample.com" has the same ending but no
    // dot before it, and is refused.
    if (name == constraint) return true;
    return name.size() > constraint.size() && ends_with(name, constraint) &&
           name[name.size() - constraint.size() - 1] == '.';
}

// Asks whether a name could overlap a constraint, where dns_within asks whether it lies wholly
// inside. Exclusions need the wider question: "*.example.com" also stands for an excluded
// "a.example.com".
bool dns_may_fall_within(std::string_view name_text, std::string_view constraint_text) {
    const std::string name = lowercase(name_text);
    const std::string constraint = lowercase(constraint_text);
    if (name.compare(0, 2, "*.") != 0) return dns_within(name, constraint);
    if (constraint.empty()) return true;
    // The wildcard stands for every L.D with L one non-empty label.
    const std::string_view dot_domain = std::string_view(name).substr(1);
    if (constraint.front() == '.') return ends_with(dot_domain, constraint);
    if (ends_with(dot_domain, "." + constraint)) return true;  // the constraint is D or a parent of it
    // With ".example.com" as dot_domain, the constraint "a.example.com" leaves "a" and overlaps.
    // "a.b.example.com" leaves "a.b", two labels that the wildcard cannot stand for.
    if (!ends_with(constraint, dot_domain) || constraint.size() == dot_domain.size()) return false;
    // The constraint is itself one name L.D.
    return std::string_view(constraint).substr(0, constraint.size() - dot_domain.size()).find('.') ==
           std::string_view::npos;
}

std::optional<std::vector<std::byte>> ip_literal(std::string_view text) {
    // Takes the bracketed form of IPv6 addresses used in URLs, such as "[::1]".
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // inet_pton reads up to a NUL: "1.2.3.4\0evil.example" would pass for 1.2.3.4 and its
    // name skip the checks that names get.
    if (text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) return std::nullopt;
    const std::string inside(text);
    unsigned char buffer[16];
    if (::inet_pton(AF_INET, inside.c_str(), buffer) == 1) {
        return std::vector<std::byte>(reinterpret_cast<std::byte*>(buffer), reinterpret_cast<std::byte*>(buffer) + 4);
    }
    if (::inet_pton(AF_INET6, inside.c_str(), buffer) == 1) {
        return std::vector<std::byte>(reinterpret_cast<std::byte*>(buffer), reinterpret_cast<std::byte*>(buffer) + 16);
    }
    return std::nullopt;
}

// An empty permitted list sets no limit; otherwise one entry must match. Exclusions are tested
// afterwards, so they win over a permitted match.
bool satisfies(const certificate& cert, const certificate::name_constraints& nc, bool is_leaf) {
    if (!cert.subject.empty()) {
        if (!nc.permitted_dn.empty() &&
            std::none_of(nc.permitted_dn.begin(), nc.permitted_dn.end(),
                         [&](const auto& prefix) { return dn_prefix(prefix, cert.subject); })) {
            return false;
        }
        if (std::any_of(nc.excluded_dn.begin(), nc.excluded_dn.end(),
                        [&](const auto& prefix) { return dn_prefix(prefix, cert.subject); })) {
            return false;
        }
    }
    if (!is_leaf) return true;

    std::vector<std::string> names = cert.dns_names;
    // Mirrors the fallback in leaf_problem: a common name that can match the host must face the
    // constraints too, or it would escape them. One that reads as an address is left out, because
    // leaf_problem compares addresses with the IP entries alone.
    if (names.empty() && cert.ip_addresses.empty()) {
        std::string cn = common_name_of(cert.subject);
        if (!cn.empty() && !ip_literal(cn)) names.push_back(std::move(cn));
    }
    for (const auto& name : names) {
        if (!nc.permitted_dns.empty() &&
            std::none_of(nc.permitted_dns.begin(), nc.permitted_dns.end(),
                         [&](const std::string& entry) { return dns_within(name, entry); })) {
            return false;
        }
        if (std::any_of(nc.excluded_dns.begin(), nc.excluded_dns.end(),
                        [&](const std::string& entry) { return dns_may_fall_within(name, entry); })) {
            return false;
        }
    }
    for (const auto& address : cert.ip_addresses) {
        // An entry of the other family does not match, so an IPv4 address is refused when the
        // permitted entries are all IPv6.
        if (!nc.permitted_ip.empty() &&
            std::none_of(nc.permitted_ip.begin(), nc.permitted_ip.end(),
                         [&](const auto& entry) { return ip_within(address, entry); })) {
            return false;
        }
        if (std::any_of(nc.excluded_ip.begin(), nc.excluded_ip.end(),
                        [&](const auto& entry) { return ip_within(address, entry); })) {
            return false;
        }
    }
    return true;
}

}  // namespace detail
}  // namespace ze::networking::crypto::x509
