#pragma once
// Resumption state shared by every TLS connection of a process: TLS 1.3 tickets (RFC 8446
// section 4.6.1) and TLS 1.2 sessions (RFC 5246 session ids, RFC 5077 tickets), kept per
// "host:port".
//
//   auto cache = std::make_shared<tls::session_cache>(256, 4);
//   config.session_cache = cache;   // every client_config copy shares it
//
// Connections on different threads reach it at once: every operation holds one mutex for
// the map work alone, and records are copied or moved in and out, so nothing inside the
// maps is ever referenced from outside.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "networking/crypto/x509/certificate.hpp"
#include "networking/protocol/tls/codec.hpp"

namespace ze::networking::protocol::tls {

// A NewSessionTicket message. TLS 1.2 ones (RFC 5077) carry no age_add and no nonce.
struct new_session_ticket {
    std::uint32_t lifetime = 0;  // seconds, as received
    std::uint32_t age_add = 0;
    std::vector<std::byte> nonce;
    std::vector<std::byte> ticket;
};

// The body of a NewSessionTicket; any fault is "tls: malformed NewSessionTicket". A TLS 1.3
// ticket must not be empty; a TLS 1.2 server may send an empty one to withdraw its offer.
result<new_session_ticket> parse_new_session_ticket(std::span<const std::byte> body, bool tls13);

// A TLS 1.3 ticket, offered once as a pre-shared key.
struct resumable13 {
    std::vector<std::byte> ticket;  // the PSK identity
    std::vector<std::byte> psk;     // the resumption PSK derived for it
    cipher_suite suite = 0;         // of the connection that received it
    std::uint32_t age_add = 0;
    std::int64_t issued_ms = 0;     // system clock, milliseconds since the epoch
    std::uint32_t lifetime = 0;     // seconds, at most a week
    // The certificates that authenticated the server: a resumed handshake sends none.
    std::vector<crypto::x509::certificate> peer_chain;
};

// A TLS 1.2 session, resumed by its id or by its ticket.
struct resumable12 {
    std::vector<std::byte> session_id;  // empty for a ticket session
    std::vector<std::byte> ticket;      // empty for a session-id session
    std::vector<std::byte> master_secret;
    cipher_suite suite = 0;
    std::int64_t expires_ms = 0;  // system clock, milliseconds since the epoch
    std::vector<crypto::x509::certificate> peer_chain;
};

// Milliseconds since the epoch on the system clock: the time base of both records.
std::int64_t unix_milliseconds();

// The longest ticket lifetime a client honours (RFC 8446 section 4.6.1): a week.
inline constexpr std::uint32_t max_ticket_lifetime = 604800;

class session_cache {
public:
    // At most `max_hosts` keys in each of the two maps, and `max_tickets_per_host` TLS 1.3
    // tickets per key.
    session_cache(std::uint64_t max_hosts, std::uint64_t max_tickets_per_host);

    session_cache(const session_cache&) = delete;
    session_cache& operator=(const session_cache&) = delete;

    // Appends a ticket of `key`; the host's oldest go beyond the per-host cap, and beyond
    // the host cap the first key in byte order goes (which may be this one).
    void put(const std::string& key, resumable13 ticket);
    // Removes and returns the newest unexpired ticket of `key`, dropping expired ones on
    // the way: a ticket is offered at most once.
    std::optional<resumable13> take13(const std::string& key);

    // Stores the session of `key`, replacing an earlier one; beyond the host cap the first
    // key in byte order goes.
    void put12(const std::string& key, resumable12 session);
    // A copy of the unexpired session of `key` (it stays for later connections); an expired
    // one is erased.
    std::optional<resumable12> find12(const std::string& key);

    // Forgets every ticket and session of `key`: after a failed resumption.
    void erase(const std::string& key);

    // How many TLS 1.3 tickets `key` has, and how many keys each map holds.
    std::size_t tickets_of(const std::string& key) const;
    std::size_t hosts13() const;
    std::size_t hosts12() const;

private:
    const std::uint64_t max_hosts;
    const std::uint64_t max_tickets_per_host;
    mutable std::mutex mutex;
    std::map<std::string, std::deque<resumable13>> tickets13;  // oldest first
    std::map<std::string, resumable12> sessions12;
};

}  // namespace ze::networking::protocol::tls
