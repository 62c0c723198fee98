/*
 * Parses NewSessionTicket messages and keeps what a later connection needs to resume: several TLS
 * 1.3 tickets or one TLS 1.2 session under each key. The client puts a ticket in after a handshake
 * and takes it out when it builds its next ClientHello. One mutex guards both maps, so connections
 * can share a cache. Expiry is looked at only on lookup; until then the size limits alone remove
 * entries.
 */
#include "networking/protocol/tls/session_cache.hpp"

#include <chrono>

namespace ze::networking::protocol::tls {

namespace {

// Beyond `cap` keys, the first in byte order goes, whatever its age.
template <class Map>
void trim_hosts(Map& map, std::uint64_t cap) {
    while (map.size() > cap) map.erase(map.begin());
}

}  // namespace

std::int64_t unix_milliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// TLS 1.2 sends only the lifetime and the ticket, so age_add, the nonce and the extensions are
// read for TLS 1.3 alone.
result<new_session_ticket> parse_new_session_ticket(std::span<const std::byte> body, bool tls13) {
    const auto malformed = [] { return result<new_session_ticket>(unexpected(std::string("tls: malformed NewSessionTicket"))); };
    // Big-endian: 00 00 0e 10 gives 3600.
    auto u32 = [](std::span<const std::byte> four) {
        std::uint32_t value = 0;
        for (auto b : four) value = value << 8 | std::to_integer<std::uint32_t>(b);
        return value;
    };
    codec::reader r(body);
    new_session_ticket out;
    const auto lifetime = r.bytes(4);
    if (!lifetime) return malformed();
    out.lifetime = u32(*lifetime);
    if (tls13) {
        const auto age_add = r.bytes(4);
        if (!age_add) return malformed();
        out.age_add = u32(*age_add);
        const auto nonce = r.vec8();
        if (!nonce) return malformed();
        out.nonce.assign(nonce->begin(), nonce->end());
    }
    const auto ticket = r.vec16();
    if (!ticket || (tls13 && ticket->empty())) return malformed();
    out.ticket.assign(ticket->begin(), ticket->end());
    // Extensions (early_data among them) ask nothing of a client that sends no early data.
    if (tls13 && !r.vec16()) return malformed();
    // Bytes left over make the message malformed.
    if (!r.empty()) return malformed();
    return out;
}

session_cache::session_cache(std::uint64_t max_hosts_, std::uint64_t max_tickets_per_host_)
    : max_hosts(max_hosts_), max_tickets_per_host(max_tickets_per_host_) {}

void session_cache::put(const std::string& key, resumable13 ticket) {
    std::lock_guard lock(mutex);
    auto& host = tickets13[key];
    host.push_back(std::move(ticket));
    while (host.size() > max_tickets_per_host) host.pop_front();
    // The key that goes may be the one just stored, if it sorts first.
    trim_hosts(tickets13, max_hosts);
}

// Hands out the newest live ticket and removes it, so no ticket is offered twice. Expired ones met
// on the way are discarded.
std::optional<resumable13> session_cache::take13(const std::string& key) {
    const auto now = unix_milliseconds();
    std::lock_guard lock(mutex);
    const auto found = tickets13.find(key);
    if (found == tickets13.end()) return std::nullopt;
    auto& host = found->second;
    while (!host.empty()) {
        auto newest = std::move(host.back());
        host.pop_back();
        // The lifetime is in seconds and is widened before the multiplication, which could
        // overflow 32 bits. A ticket issued at 1,000,000 ms for 3600 s is good until just before
        // 4,600,000.
        if (now < newest.issued_ms + std::int64_t{newest.lifetime} * 1000) {
            // Keys without tickets are removed, so they don't count towards max_hosts.
            if (host.empty()) tickets13.erase(found);
            return newest;
        }
    }
    tickets13.erase(found);
    return std::nullopt;
}

void session_cache::put12(const std::string& key, resumable12 session) {
    std::lock_guard lock(mutex);
    sessions12.insert_or_assign(key, std::move(session));
    trim_hosts(sessions12, max_hosts);
}

// Returns a copy and keeps the session, unlike take13(), so it can be resumed repeatedly until it
// expires.
std::optional<resumable12> session_cache::find12(const std::string& key) {
    const auto now = unix_milliseconds();
    std::lock_guard lock(mutex);
    const auto found = sessions12.find(key);
    if (found == sessions12.end()) return std::nullopt;
    if (found->second.expires_ms > now) return found->second;
    sessions12.erase(found);
    return std::nullopt;
}

// Drops both kinds, so nothing is left to resume under this key.
void session_cache::erase(const std::string& key) {
    std::lock_guard lock(mutex);
    tickets13.erase(key);
    sessions12.erase(key);
}

std::size_t session_cache::tickets_of(const std::string& key) const {
    std::lock_guard lock(mutex);
    const auto found = tickets13.find(key);
    return found == tickets13.end() ? 0 : found->second.size();
}

// Keys whose tickets have expired still count until a lookup clears them.
std::size_t session_cache::hosts13() const {
    std::lock_guard lock(mutex);
    return tickets13.size();
}

std::size_t session_cache::hosts12() const {
    std::lock_guard lock(mutex);
    return sessions12.size();
}

}  // namespace ze::networking::protocol::tls
