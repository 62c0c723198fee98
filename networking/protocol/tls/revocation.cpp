// Revocation of the server's certificates: the stapled OCSP response and, when
// configured, fetched OCSP responses and CRLs.
#include <algorithm>

#include "networking/crypto/x509/certificate.hpp"
#include "networking/protocol/tls/client.hpp"

namespace ze::networking::protocol::tls {

namespace x509 = crypto::x509;

namespace {

const std::string verify_failed = "tls: certificate verify failed: ";

}  // namespace

std::string client::first_http_url(const std::vector<std::string>& urls) {
    for (const auto& url : urls)
        if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return url;
    return "";
}

// This build reads no OCSP responses or CRLs yet: every status stays unknown.
std::string client::judge_staple(bool& settled) {
    settled = false;
    return "unreadable: OCSP responses are not read by this build";
}

bool client::check_revocations(bool leaf_settled) {
    state = client_state::revocation_pending;
    revocation_outstanding = peer_chain.size() - 1 - (leaf_settled ? 1 : 0);
    for (std::size_t i = leaf_settled ? 1 : 0; i + 1 < peer_chain.size() && state == client_state::revocation_pending; ++i)
        check_revocation(i, true, "");
    if (revocation_outstanding == 0 && state == client_state::revocation_pending) revocation_decide();
    return state != client_state::failed;
}

void client::check_revocation(std::size_t index, bool, const std::string& ocsp_note) {
    revocation_settle(index, (ocsp_note.empty() ? "" : "OCSP: " + ocsp_note + "; ") + "no CRL");
}

void client::ocsp_result(std::size_t, const fetch_result&) {}

void client::revocation_result(std::size_t, const std::string&, const fetch_result&, const std::string&) {}

void client::revocation_settle(std::size_t index, const std::string& reason) {
    if (!reason.empty()) {
        if (!revocation_problems.empty()) revocation_problems += "; ";
        revocation_problems += x509::detail::common_name_of(peer_chain[index].subject) + ": " + reason;
    }
    if (--revocation_outstanding == 0) revocation_decide();
}

void client::revocation_decide() {
    if (revocation_problems.empty() || config.revocation != 2) {
        connected();
        return;
    }
    fail(verify_failed + std::string(x509::to_string(x509::verify_error::revocation_unknown)) + " (" +
         revocation_problems + ")");
}

}  // namespace ze::networking::protocol::tls
