/*
 * Carries a TLS client over a TCP connection. Once TCP connects, a ClientHello is built and sent;
 * from then on arriving bytes are cut into records, opened once read keys exist, and either
 * emitted as data or handed to dispatch_record, which reassembles handshake messages for their
 * handler. The state field gates each step, and failed and closed are final for incoming data and
 * for writes. Application writes made early wait in a queue that connected() flushes before it
 * announces the connection.
 */
#include "networking/protocol/tls/client.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "networking/crypto/constant_time.hpp"
#include "networking/crypto/random.hpp"
#include "networking/crypto/x25519.hpp"
#include "networking/protocol/tcp/client.hpp"

namespace ze::networking::protocol::tls {

namespace {

// Content type (1 byte), protocol version (2) and body length (2); the version bytes are not
// checked on receipt.
constexpr std::size_t record_header = 5;
// RFC 8446 section 5.2: 2^14 + 256, the largest protected record body.
constexpr std::size_t max_record_body = 16640;
// Application data a revocation check may hold back before the client gives up.
constexpr std::size_t max_held_application_data = std::size_t{1} << 20;

// The address of a numeric IPv4 or IPv6 literal, in the text inet_ntop writes; nothing for
// a name.
std::optional<networking::core::socket_address> numeric_address(const std::string& text, std::uint16_t port) {
    // inet_pton returns 1 only for a valid literal of that family, so a host name or an empty
    // string fails both rounds and yields nothing. Converting back with inet_ntop gives one
    // spelling per address: "0:0:0:0:0:0:0:1" becomes "::1".
    for (const int family : {AF_INET, AF_INET6}) {
        unsigned char binary[sizeof(in6_addr)];
        if (::inet_pton(family, text.c_str(), binary) != 1) continue;
        char canonical[INET6_ADDRSTRLEN];
        if (!::inet_ntop(family, binary, canonical, sizeof canonical)) return std::nullopt;
        return networking::core::socket_address{canonical, port, family};
    }
    return std::nullopt;
}

}  // namespace

client::client(std::string host_, client_config config_, std::shared_ptr<ze::core::io::event_loop> loop_)
    : host(std::move(host_)), config(std::move(config_)), loop(std::move(loop_)) {}

client::~client() = default;

// Before connect() has made the TCP client there is no address to refer to, so a static empty one
// keeps the returned reference valid.
const networking::core::socket_address& client::remote_address() const {
    static const networking::core::socket_address none{};
    return inner ? inner->remote_address() : none;
}

void client::connect(std::uint16_t port, std::string address) {
    // Built from the constructor's host, the name being authenticated, and not from the address
    // dialled: "example.org" on 443 gives "example.org:443" whichever address is used.
    session_key = host + ":" + std::to_string(port);
    inner = tcp::client::create(loop);
    // Records leave whole; a small one written behind another (the request after the
    // Finished of a resumed TLS 1.2 handshake) would otherwise wait for a delayed
    // acknowledgement.
    inner->set_no_delay();
    // This client owns inner, and inner holds these handlers; a shared_ptr captured in them would
    // form a cycle that keeps both alive. It also means the client must itself be owned by a
    // shared_ptr: otherwise the weak pointer is empty and every handler does nothing.
    std::weak_ptr<client> weak = weak_from_this();
    inner->on_connect() += [weak] {
        if (auto self = weak.lock()) self->on_inner_connect();
    };
    inner->on_data() += [weak](const std::vector<std::byte>& bytes) {
        if (auto self = weak.lock()) self->on_inner_data(bytes);
    };
    inner->on_error() += [weak](const std::string& text) {
        if (auto self = weak.lock()) self->fail("tcp: " + text);
    };
    inner->on_close() += [weak] {
        if (auto self = weak.lock()) self->on_inner_close();
    };
    // The writer waits for this after a write that was only queued: the records it
    // sealed have left once the connection underneath has drained.
    inner->on_drain() += [weak] {
        // Drains during the handshake concern handshake records, not the caller's data, so they
        // are not passed on; connected() emits the one that early writers wait for.
        if (auto self = weak.lock(); self && self->state == client_state::connected) self->on_drain_.emit();
    };
    // A numeric address needs no lookup: it connects at once, without the hand-over to the
    // resolver's threads and back that a name takes.
    if (auto numeric = numeric_address(address, port))
        inner->connect_to({std::move(*numeric)});
    else
        inner->connect(port, std::move(address));
}

// Builds the TLS 1.2 part of the offer, in order of preference. Suites that need two permissions
// are added only when both flags are set. With the default flags (CBC allowed, DHE and RSA key
// exchange not) the result is 6 + 8 = 14 suites.
std::vector<cipher_suite> client::tls12_offer() const {
    std::vector<cipher_suite> suites = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8};
    auto add = [&suites](std::initializer_list<cipher_suite> more) { suites.insert(suites.end(), more); };
    if (config.allow_cbc) add({0xc023, 0xc027, 0xc024, 0xc028, 0xc009, 0xc013, 0xc00a, 0xc014});
    if (config.allow_dhe) add({0x009e, 0x009f, 0xccaa});
    if (config.allow_dhe && config.allow_cbc) add({0x0067, 0x006b, 0x0033, 0x0039});
    if (config.allow_rsa_key_exchange) add({0x009c, 0x009d});
    if (config.allow_rsa_key_exchange && config.allow_cbc) add({0x003c, 0x003d, 0x002f, 0x0035});
    return suites;
}

void client::on_inner_connect() {
    // Only the first connect event starts a handshake; a repeat would replace the key share and
    // random already in use.
    if (state != client_state::idle) return;
    // The key share's private key, the client random and the session id, from one call.
    std::array<std::byte, 96> fresh;
    // Bytes 0-31 become the X25519 private key, 32-63 the client random and 64-95 the session id.
    crypto::random_bytes(fresh);
    key_share_group = groups::x25519;
    std::copy(fresh.begin(), fresh.begin() + 32, x25519_private.begin());
    // The X25519 base point, u = 9 as 32 little-endian bytes; multiplying it by the private key
    // gives the public share.
    std::array<std::byte, 32> base{};
    base[0] = std::byte{9};
    const auto share = crypto::x25519(x25519_private, base);
    key_share_public.assign(share.begin(), share.end());

    std::copy(fresh.begin() + 32, fresh.begin() + 64, hello.random.begin());
    client_random = hello.random;
    hello.session_id.assign(fresh.begin() + 64, fresh.end());
    offered_session_id = hello.session_id;
    // The private key now lives in x25519_private, so the stack copy is wiped.
    crypto::detail::secure_zero(fresh);

    hello.cipher_suites = {0x1301, 0x1302, 0x1303};
    hello.supported_versions = {0x0304};
    // TLS 1.3 stays first in both lists, and TLS 1.2 is appended as the fallback. With the default
    // configuration that makes 3 + 14 = 17 suites.
    if (config.min_version <= 0x0303) {
        hello.supported_versions.push_back(0x0303);
        const auto more = tls12_offer();
        hello.cipher_suites.insert(hello.cipher_suites.end(), more.begin(), more.end());
        hello.encrypt_then_mac = config.allow_cbc;
    }
    hello.server_name = host;
    hello.alpn_protocols = config.alpn;
    hello.key_share_group = key_share_group;
    hello.key_share = key_share_public;
    hello.supported_groups = {groups::x25519, groups::secp256r1, groups::secp384r1};
    hello.signature_schemes = {0x0403, 0x0503, 0x0603, 0x0807, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601};
    hello.status_request = true;
    offered_suites = hello.cipher_suites;
    offer_ticket13();
    offer_session12();

    auto message = build_client_hello(hello);
    // Retried only when a TLS 1.3 ticket was part of the offer; dropping both the ticket and its
    // PSK lets a full handshake go ahead instead of failing the connection. An error from the
    // second build is final.
    if (!message && offered13) {
        // A ticket stored under another configuration may not fit this one's offer.
        offered13.reset();
        hello.psk.reset();
        message = build_client_hello(hello);
    }
    if (!message) return fail(message.error());
    // The binder is written into the finished message, so this has to come after the build and
    // before the transcript copy: the transcript must hold exactly the bytes that are sent.
    if (offered13) bind_psk(*message);
    transcript.insert(transcript.end(), message->begin(), message->end());
    state = client_state::wait_server_hello;
    write_inner(build_plaintext_record(content_type::handshake, *message));
}

// TCP delivers arbitrary slices, so bytes collect in record_buffer and only whole records are
// processed; a partial one stays for the next call. The loop tests the state again after each
// record because a handler may have failed or closed the connection.
void client::on_inner_data(const std::vector<std::byte>& bytes) {
    record_buffer.insert(record_buffer.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;  // records before it are done; removed once at the end
    while (state != client_state::failed && state != client_state::closed) {
        const std::size_t available = record_buffer.size() - at;
        if (available < record_header) break;
        const std::byte* header = record_buffer.data() + at;
        const auto type = std::to_integer<std::uint8_t>(header[0]);
        // Big-endian: header bytes 0x01 0x2c give a 300-byte body, so the record is complete once
        // 305 bytes are available.
        const std::size_t length = std::to_integer<std::size_t>(header[3]) << 8 | std::to_integer<std::size_t>(header[4]);
        if (type < 20 || type > 23) return fail("tls: tls record: invalid content type " + std::to_string(type));
        // Checked before waiting for the body, so an oversized length is refused without buffering
        // what it announces.
        if (length > max_record_body) return fail("tls: tls record: length exceeds RFC 8446 §5.2 ceiling");
        if (available < record_header + length) break;
        const std::span<const std::byte> head(header, record_header);
        const std::span<const std::byte> body(header + record_header, length);

        bool go_on = true;
        if (type == static_cast<std::uint8_t>(content_type::change_cipher_spec)) {
            // In TLS 1.2 this record switches the read keys. It is accepted only at the one point
            // where the handshake expects it and has already derived them; every record after it
            // must open under read12.
            if (version == 0x0303) {
                if (state != client_state::wait_change_cipher_spec12 || length != 1 || body[0] != std::byte{1} ||
                    !pending_read12)
                    return fail("tls: unexpected ChangeCipherSpec");
                read12 = std::move(pending_read12);
                pending_read12.reset();
                state = client_state::wait_finished12;
            }
            // In TLS 1.3 it is the middlebox compatibility record: dropped whatever it holds.
        } else if (version == 0x0303 && read12) {
            auto opened = read12->open(static_cast<content_type>(type), body);
            if (!opened) return fail("tls: " + opened.error());
            if (type == static_cast<std::uint8_t>(content_type::application_data) && state == client_state::connected)
                on_data_.emit(*opened);
            else
                go_on = dispatch_record(static_cast<content_type>(type), *opened);
        } else if (read13) {
            // The real content type of a TLS 1.3 record is inside the encryption, so the branches
            // below go by opened->type and not by the outer type.
            auto opened = read13->open(head, body);
            if (!opened) return fail("tls: " + opened.error());
            if (opened->type == content_type::application_data && state == client_state::connected)
                on_data_.emit(opened->data);  // the common case, without a copy
            else
                go_on = dispatch_record(opened->type, opened->data);
        } else if (type == static_cast<std::uint8_t>(content_type::alert) ||
                   type == static_cast<std::uint8_t>(content_type::handshake)) {
            // Reached only while no read keys are installed: the hellos, the TLS 1.2 handshake up
            // to ChangeCipherSpec, and early alerts.
            go_on = dispatch_record(static_cast<content_type>(type), body);
        } else {
            return fail("tls: unexpected plaintext record type before keys are installed");
        }
        if (!go_on) break;
        at += record_header + length;
    }
    if (state == client_state::failed || state == client_state::closed) {
        record_buffer.clear();
        return;
    }
    record_buffer.erase(record_buffer.begin(), record_buffer.begin() + static_cast<std::ptrdiff_t>(at));
}

// Handles the content of one record, already decrypted where keys apply. Returning false tells
// on_inner_data to stop processing records.
bool client::dispatch_record(content_type type, std::span<const std::byte> data) {
    switch (type) {
        case content_type::alert: {
            if (data.size() < 2) {
                fail("tls: truncated alert");
                return false;
            }
            const auto level = std::to_integer<std::uint8_t>(data[0]);
            const auto description = std::to_integer<std::uint8_t>(data[1]);
            // Description 0 is close_notify. The state becomes closed before the events go out, so
            // the TCP close that follows is ignored by on_inner_close and on_close is not emitted
            // twice.
            if (description == 0) {
                // Before the handshake is done a close_notify would make an unauthenticated
                // exchange look like a clean end.
                if (state != client_state::connected) {
                    fail("tls: the server closed the connection during the handshake");
                    return false;
                }
                state = client_state::closed;
                on_end_.emit();
                on_close_.emit();
                return false;
            }
            // This one warning is tolerated and the connection carries on; the same description at
            // another level, or under TLS 1.3, fails it like other alerts.
            if (version == 0x0303 && level == 1 && description == 100) return true;
            fail("tls: alert from peer: " + describe(description));
            return false;
        }
        case content_type::application_data:
            if (state == client_state::revocation_pending) {
                // The limit itself is allowed: with 1,048,000 bytes held, 576 more fit and 577
                // fail.
                if (held_application_data.size() + data.size() > max_held_application_data) {
                    fail("tls: more than 1 MiB of application data arrived while the revocation check ran");
                    return false;
                }
                held_application_data.insert(held_application_data.end(), data.begin(), data.end());
                return true;
            }
            if (state == client_state::connected) {
                const std::vector<std::byte> copy(data.begin(), data.end());
                on_data_.emit(copy);
                return true;
            }
            fail("tls: application_data before the handshake finished");
            return false;
        case content_type::handshake: {
            // A handshake message may span several records, and one record may hold several
            // messages, so bytes are collected here and taken out message by message.
            handshake_buffer.insert(handshake_buffer.end(), data.begin(), data.end());
            while (handshake_buffer.size() >= 4) {
                // The length is 24 bits, big-endian, after the type byte: 00 01 02 means 258
                // bytes, and the message is handled once 262 are buffered.
                const std::size_t length = std::to_integer<std::size_t>(handshake_buffer[1]) << 16 |
                                           std::to_integer<std::size_t>(handshake_buffer[2]) << 8 |
                                           std::to_integer<std::size_t>(handshake_buffer[3]);
                if (length > max_handshake_body) {
                    fail("tls: tls handshake: message length implausibly large");
                    return false;
                }
                if (handshake_buffer.size() < 4 + length) return true;
                const handshake_header header{
                    static_cast<handshake_type>(std::to_integer<std::uint8_t>(handshake_buffer[0])),
                    std::span<const std::byte>(handshake_buffer.data() + 4, length), 4 + length};
                // The header's body points into handshake_buffer, so the message is erased only
                // after its handler returns; a handler that needs the bytes later must copy them.
                if (!handle_handshake_message(header) || state == client_state::failed ||
                    state == client_state::closed)
                    return false;
                handshake_buffer.erase(handshake_buffer.begin(),
                                       handshake_buffer.begin() + static_cast<std::ptrdiff_t>(4 + length));
            }
            return true;
        }
        default:
            fail("tls: unexpected record content type");
            return false;
    }
}

// Ends the connection with an error, at most once: later calls return at the first line. The state
// is set before on_error_ is emitted, so a write made from that callback is refused, and the close
// that destroying TCP may raise is ignored.
void client::fail(const std::string& text) {
    if (state == client_state::failed || state == client_state::closed) return;
    forget_sessions();
    state = client_state::failed;
    on_error_.emit(text);
    if (inner) inner->destroy();
}

void client::on_inner_close() {
    if (state == client_state::failed || state == client_state::closed) return;
    const auto previous = state;
    state = client_state::closed;
    if (previous != client_state::connected) {
        on_error_.emit("tls: the server closed the connection during the handshake");
    } else if (!destroying) {
        // Only a close_notify ends the data: without one, whoever cut the connection may
        // have cut what the server sent, and data that ends where it was cut must not
        // pass for the whole (RFC 8446 6.1).
        on_error_.emit("tls: the connection was cut");
    }
    on_close_.emit();
}

// Finishes the handshake in a fixed order: queued writes leave first, then on_connect, the drain
// for early writers, and last the data held during the revocation check, so a listener sees the
// connection before its first bytes. The state is tested again between steps because a callback or
// a failed write may have ended the connection.
void client::connected() {
    state = client_state::connected;
    remember_sessions();
    // Writes made during the handshake were answered "queued": a drain tells their
    // writer to go on once they are out.
    const bool queued = !pending_writes.empty();
    bool sent = true;
    while (!pending_writes.empty() && state == client_state::connected) {
        auto data = std::move(pending_writes.front());
        pending_writes.pop_front();
        // The write stands left of && so it runs even after an earlier one returned false; sent
        // stays true only if every write was accepted at once. Empty writes were queued too and
        // are skipped here.
        if (!data.empty()) sent = write_inner(seal(content_type::application_data, data)) && sent;
    }
    if (state != client_state::connected) return;
    on_connect_.emit();
    // If some write was only queued by TCP, the drain is left to the inner on_drain handler, which
    // forwards it now that the state is connected.
    if (queued && sent && state == client_state::connected) on_drain_.emit();
    if (!held_application_data.empty() && state == client_state::connected) {
        auto held = std::move(held_application_data);
        held_application_data.clear();
        on_data_.emit(held);
    }
}

bool client::write_inner(std::span<const std::byte> bytes) { return inner && inner->write(bytes); }

// False has two meanings: the bytes are queued and a drain will follow, or the connection is over
// and they are dropped. Callers tell them apart by the state or by the error and close events.
bool client::write(std::span<const std::byte> bytes) {
    if (state == client_state::failed || state == client_state::closed) return false;
    if (state != client_state::connected) {
        pending_writes.emplace_back(bytes.begin(), bytes.end());
        return false;
    }
    if (bytes.empty()) return true;
    return write_inner(seal(content_type::application_data, bytes));
}

// The write protector of the negotiated version must already be set, since it is dereferenced
// unchecked; callers here seal only in the connected state.
std::vector<std::byte> client::seal(content_type type, std::span<const std::byte> data) {
    return version == 0x0303 ? write12->seal(type, data) : write13->seal(type, data);
}

void client::end() {
    if (state == client_state::connected && (version == 0x0303 ? write12.has_value() : write13.has_value())) {
        // Alert level 1 (warning), description 0 (close_notify). It is written before
        // inner->end(), since nothing can follow the end of the TCP stream. The state stays
        // connected, so data still arriving is delivered.
        const std::array<std::byte, 2> close_notify{std::byte{1}, std::byte{0}};
        write_inner(seal(content_type::alert, close_notify));
    }
    if (inner) inner->end();
}

void client::destroy() {
    // Set before TCP is torn down, because on_inner_close reads it to decide whether the end of an
    // established connection counts as a cut. No close_notify is sent on this path.
    destroying = true;
    if (inner) inner->destroy();
}

}  // namespace ze::networking::protocol::tls
