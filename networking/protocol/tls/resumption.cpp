// TLS 1.3 resumption on the client: tickets offered as pre-shared keys with their binders
// (RFC 8446 sections 4.2.11 and 4.6.1), and the tickets the server sends kept in the
// session cache.
#include <algorithm>

#include "networking/crypto/hkdf.hpp"
#include "networking/protocol/tls/client.hpp"

namespace ze::networking::protocol::tls {

namespace {

// The largest key share a ClientHello of this client carries: an uncompressed P-384 point,
// sent after a HelloRetryRequest asks for it.
constexpr std::size_t largest_key_share = 97;

}  // namespace

void client::offer_ticket13() {
    if (!config.session_cache) return;
    // Tickets are asked for whether or not one is offered now.
    hello.psk_modes = true;
    offered13 = config.session_cache->take13(session_key);
    // A ticket another configuration stored (other anchors, pins, or a certificate that
    // has expired since) is dropped.
    if (offered13 && !still_accepted(offered13->peer_chain)) offered13.reset();
    if (!offered13) return;
    const auto age = unix_milliseconds() - offered13->issued_ms + offered13->age_add;
    hello.psk = psk_offer{offered13->ticket, static_cast<std::uint32_t>(age),
                          crypto::digest_size(params_of(offered13->suite)->hash)};
}

void client::bind_psk(std::vector<std::byte>& client_hello) const {
    const auto h = params_of(offered13->suite)->hash;
    const std::size_t length = crypto::digest_size(h);
    // The binders list closes the message: two bytes of list length, one of binder length
    // and the binder; everything before it is bound.
    const std::size_t bound = client_hello.size() - (length + 3);
    auto partial = transcript;
    partial.insert(partial.end(), client_hello.begin(), client_hello.begin() + static_cast<std::ptrdiff_t>(bound));
    const auto early = key_schedule::begin(h, offered13->psk);
    const auto binder_key = crypto::hkdf_expand_label(h, early.early_secret, "res binder",
                                                      crypto::any_hash::digest(h, {}), length);
    const auto binder = finished_verify_data(h, binder_key, crypto::any_hash::digest(h, partial));
    std::copy(binder.begin(), binder.end(), client_hello.end() - static_cast<std::ptrdiff_t>(length));
}

bool client::handle_new_session_ticket13(const handshake_header& header) {
    auto parsed = parse_new_session_ticket(header.body, true);
    if (!parsed) {
        fail(parsed.error());
        return false;
    }
    if (!config.session_cache || config.insecure || parsed->lifetime == 0 || resumption_master_secret.empty())
        return true;
    // A ticket no ClientHello can carry is of no use: the next connection could not
    // offer it. The offer is built as the next connection would build it, with the
    // largest key share and without a cookie.
    auto next = hello;
    const std::vector<std::byte> share(largest_key_share);
    next.key_share = share;
    next.cookie.reset();
    next.psk = psk_offer{parsed->ticket, 0, crypto::digest_size(hash)};
    if (!build_client_hello(next)) return true;

    resumable13 ticket{std::move(parsed->ticket),
                       crypto::hkdf_expand_label(hash, resumption_master_secret, "resumption", parsed->nonce,
                                                 crypto::digest_size(hash)),
                       suite,
                       parsed->age_add,
                       unix_milliseconds(),
                       std::min(parsed->lifetime, max_ticket_lifetime),
                       // A pinned leaf is accepted without a verified path: the leaf is
                       // what a later connection checks the pins on.
                       peer_chain.empty() && leaf ? std::vector<crypto::x509::certificate>{*leaf} : peer_chain};
    // A server still under revocation check may yet be refused: its tickets wait.
    if (state == client_state::connected)
        config.session_cache->put(session_key, std::move(ticket));
    else
        held_tickets13.push_back(std::move(ticket));
    return true;
}

void client::remember_sessions() {
    auto held = std::move(held_tickets13);
    held_tickets13.clear();
    if (!config.session_cache) return;
    for (auto& ticket : held) config.session_cache->put(session_key, std::move(ticket));
    if (version == 0x0303) remember_session12();
}

void client::forget_sessions() {
    held_tickets13.clear();
    if (state != client_state::connected && config.session_cache && (offered13 || offered12)) config.session_cache->erase(session_key);
}

}  // namespace ze::networking::protocol::tls
