// Revocation of the server's certificates: the stapled OCSP response and, when
// configured, fetched OCSP responses and CRLs.
#include <algorithm>
#include <ctime>

#include "networking/crypto/x509/certificate.hpp"
#include "networking/crypto/x509/crl.hpp"
#include "networking/crypto/x509/ocsp_response.hpp"
#include "networking/crypto/x509/signature.hpp"
#include "networking/protocol/tls/client.hpp"

namespace ze::networking::protocol::tls {

namespace x509 = crypto::x509;

namespace {

// Made when a check fails, not as every pelk starts.
constexpr std::string_view verify_failed = "tls: certificate verify failed: ";
std::string revoked_failure() { return std::string(verify_failed).append(x509::to_string(x509::verify_error::revoked)); }

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// With no note the message holds the CRL's part alone; with the note "timeout" it becomes "OCSP:
// timeout; no CRL".
std::string ocsp_prefix(const std::string& note) { return note.empty() ? "" : "OCSP: " + note + "; "; }

// Why the CRL can't tell about the certificate, or nothing when it can.
std::optional<std::string> crl_problem(const x509::crl& list, const x509::certificate& cert,
                                       const x509::certificate& issuer, const std::string& url,
                                       const x509::verify_policy& policy, std::int64_t now) {
    if (!x509::detail::dn_equal(list.issuer, issuer.subject)) return "the CRL is not the issuer's";
    // Bit 6 of the key usage is cRLSign. An issuer without the extension is not restricted.
    if (issuer.has_key_usage && ((issuer.key_usage >> 6) & 1) == 0) return "the issuer may not sign CRLs";
    if (list.signature_alg == x509::signature_algorithm::rsa_pkcs1_sha1 && !policy.allow_sha1)
        return "the CRL is signed with SHA-1";
    // The dates and extensions below are looked at only once the signature over them has verified.
    if (auto checked = x509::detail::verify_signature(list.signature_alg, list.tbs_der, list.signature, issuer); !checked)
        return "the CRL's signature: " + std::string(x509::to_string(checked.error()));
    // Five minutes are allowed for a local clock that runs slow: with this_update at 1000, a clock
    // at 700 passes and one at 699 does not.
    if (list.this_update > now + 300) return "the CRL is not valid yet";
    // Without this date the list's age can't be judged; the next line also relies on it being
    // there.
    if (!list.next_update) return "the CRL has no nextUpdate";
    if (*list.next_update < now) return "the CRL is out of date";
    // A delta lists only changes since a base CRL, so a serial missing from it proves nothing.
    if (list.is_delta) return "a delta CRL";
    if (!list.unhandled_critical.empty()) return "the CRL has a critical extension " + list.unhandled_critical.front();
    // The issuing distribution point narrows what the list covers. A certificate outside that
    // scope would be missing from the list even if revoked.
    if (list.has_idp) {
        if (list.indirect_crl) return "an indirect CRL";
        if (list.only_some_reasons) return "a CRL covering only some reasons";
        if (list.only_attribute_certs) return "a CRL of attribute certificates";
        if (list.only_ca_certs && !cert.is_ca) return "a CRL of CA certificates only";
        if (list.only_user_certs && cert.is_ca) return "a CRL of end-entity certificates only";
        // The URL must equal, byte for byte, the one the CRL was fetched from. A distribution
        // point that names no URL is accepted.
        if (!list.idp_urls.empty() && std::find(list.idp_urls.begin(), list.idp_urls.end(), url) == list.idp_urls.end())
            return "the CRL's distribution point is not " + url;
    }
    return std::nullopt;
}

}  // namespace

// Takes the first match in the certificate's order and skips other schemes such as ldap. The
// comparison is case-sensitive.
std::string client::first_http_url(const std::vector<std::string>& urls) {
    for (const auto& url : urls)
        if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return url;
    return "";
}

const x509::verify_policy& client::revocation_policy() const {
    static const x509::verify_policy defaults;
    return config.trust ? config.trust->policy : defaults;
}

// Needs a staple and a chain of at least two certificates. There are three outcomes: settled is
// true and the leaf is good; the returned text says why the staple is of no use; or the leaf is
// revoked, fail() has been called here, and settled stays false with no text returned.
std::string client::judge_staple(bool& settled) {
    settled = false;
    auto response = x509::parse_ocsp_response(*staple);
    if (!response) return "unreadable: " + response.error();
    auto verdict = x509::ocsp_status(*response, peer_chain[0], peer_chain[1], now_seconds(), revocation_policy());
    if (!verdict) return verdict.error();
    if (verdict->revoked) {
        fail(revoked_failure() + " (" + x509::detail::common_name_of(peer_chain[0].subject) +
             ", its stapled OCSP response)");
        return "";
    }
    settled = true;
    return "";
}

// Checks each certificate that has its issuer next to it in the chain, so the last one is left
// out. In a chain of three, indexes 0 and 1 are checked, or only 1 when the staple has settled the
// leaf.
bool client::check_revocations(bool leaf_settled) {
    state = client_state::revocation_pending;
    // The full count is set before the first check starts: a check can settle at once, and
    // counting up in the loop could reach zero with others still to come.
    revocation_outstanding = peer_chain.size() - 1 - (leaf_settled ? 1 : 0);
    for (std::size_t i = leaf_settled ? 1 : 0; i + 1 < peer_chain.size() && state == client_state::revocation_pending; ++i)
        check_revocation(i, true, "");
    // This is for a chain with nothing to check, such as two certificates with the leaf settled.
    // If the last check settled inside the loop the count is zero too, but the decision has been
    // made and the state keeps it from being made twice.
    if (revocation_outstanding == 0 && state == client_state::revocation_pending) revocation_decide();
    return state != client_state::failed;
}

// Tries OCSP, then the CRL, and settles with a problem when neither can be fetched. ocsp_result()
// calls it again with try_ocsp false, and ocsp_note then carries why OCSP gave no answer.
void client::check_revocation(std::size_t index, bool try_ocsp, const std::string& ocsp_note) {
    const auto& cert = peer_chain[index];
    const auto& issuer = peer_chain[index + 1];
    // A fetch may finish after the connection is gone. The callbacks hold only a weak pointer, so
    // they neither keep the client alive nor touch a dead one.
    std::weak_ptr<client> weak = weak_from_this();
    const auto ocsp_url = first_http_url(cert.ocsp_urls);
    if (try_ocsp && !ocsp_url.empty() && config.fetch_ocsp) {
        config.fetch_ocsp(ocsp_url, x509::build_ocsp_request(cert, issuer), [weak, index](fetch_result answer) {
            if (auto self = weak.lock()) self->ocsp_result(index, answer);
        });
        return;
    }
    const auto crl_url = first_http_url(cert.crl_urls);
    if (!crl_url.empty() && config.fetch_crl) {
        config.fetch_crl(crl_url, [weak, index, crl_url, ocsp_note](fetch_result answer) {
            if (auto self = weak.lock()) self->revocation_result(index, crl_url, answer, ocsp_note);
        });
        return;
    }
    revocation_settle(index, ocsp_prefix(ocsp_note) + "no CRL");
}

// Only a good or revoked verdict ends the check here. Anything else moves on to the CRL and leaves
// the count alone, as the certificate is still open.
void client::ocsp_result(std::size_t index, const fetch_result& answer) {
    // An answer can arrive after another certificate has failed the connection; it is dropped.
    if (state != client_state::revocation_pending) return;
    std::string note;
    if (!answer) {
        note = answer.error();
    } else if (auto response = x509::parse_ocsp_response(*answer); !response) {
        note = "unreadable response: " + response.error();
    } else {
        auto verdict = x509::ocsp_status(*response, peer_chain[index], peer_chain[index + 1], now_seconds(),
                                         revocation_policy());
        if (!verdict) {
            note = verdict.error();
        } else if (verdict->revoked) {
            return fail(revoked_failure() + " (" + x509::detail::common_name_of(peer_chain[index].subject) +
                        ", " + verdict->reason + ")");
        } else {
            if (--revocation_outstanding == 0) revocation_decide();
            return;
        }
    }
    // Passing false keeps the responder from being asked again, which would loop.
    check_revocation(index, false, note);
}

void client::revocation_result(std::size_t index, const std::string& url, const fetch_result& answer,
                               const std::string& ocsp_note) {
    if (state != client_state::revocation_pending) return;
    std::string reason;
    if (!answer) {
        reason = answer.error();
    } else if (auto list = x509::parse_crl(*answer); !list) {
        reason = "unreadable CRL: " + list.error();
    } else {
        const auto& cert = peer_chain[index];
        if (auto problem = crl_problem(*list, cert, peer_chain[index + 1], url, revocation_policy(), now_seconds())) {
            reason = *problem;
        } else {
            // The binary search needs the revoked list sorted and its serials in the same form as
            // this one.
            const auto serial = x509::detail::minimal_serial(cert.serial);
            if (std::binary_search(list->revoked.begin(), list->revoked.end(), serial)) {
                return fail(revoked_failure() + " (" + x509::detail::common_name_of(cert.subject) +
                            ", listed in " + url + ")");
            }
            // A usable CRL that does not list the certificate settles it, and the earlier OCSP
            // trouble is not reported.
            return revocation_settle(index, "");
        }
    }
    revocation_settle(index, ocsp_prefix(ocsp_note) + reason);
}

// Records the problem, if there is one, without failing yet. Each certificate must be counted off
// exactly once, here or in ocsp_result(): a missed one leaves the handshake pending, and a second
// would decide too early.
void client::revocation_settle(std::size_t index, const std::string& reason) {
    if (!reason.empty()) {
        if (!revocation_problems.empty()) revocation_problems += "; ";
        revocation_problems += x509::detail::common_name_of(peer_chain[index].subject) + ": " + reason;
    }
    if (--revocation_outstanding == 0) revocation_decide();
}

// Reached when no certificate was found revoked, since that fails at once. Unanswered checks are
// fatal only when config.revocation is 2; with other values the connection goes on despite them.
void client::revocation_decide() {
    if (revocation_problems.empty() || config.revocation != 2) {
        connected();
        return;
    }
    fail(std::string(verify_failed) + std::string(x509::to_string(x509::verify_error::revocation_unknown)) + " (" +
         revocation_problems + ")");
}

}  // namespace ze::networking::protocol::tls
