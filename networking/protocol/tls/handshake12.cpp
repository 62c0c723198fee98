// The TLS 1.2 handshake of the client (RFC 5246), after the ServerHello: ECDHE (RFC 8422),
// finite-field DHE and RSA key transport, the extended master secret (RFC 7627), the
// stapled status (RFC 6066) and a client certificate.
#include <algorithm>

#include "core/compiler/inlining_warnings.hpp"
#include "networking/crypto/constant_time.hpp"
#include "networking/crypto/dh.hpp"
#include "networking/crypto/ecdh.hpp"
#include "networking/crypto/random.hpp"
#include "networking/crypto/rsa.hpp"
#include "networking/crypto/tls12_prf.hpp"
#include "networking/crypto/x25519.hpp"
#include "networking/protocol/tls/authentication.hpp"
#include "networking/protocol/tls/client.hpp"

// GCC 12 takes the byte-vector appends below for accesses past their ends.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Warray-bounds")
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wstringop-overread")

namespace ze::networking::protocol::tls {

namespace x509 = crypto::x509;

namespace {

// A complete record: type 20, version 3.3, length 1 and the single body byte 1. It is not a
// handshake message, so it never enters the transcript.
constexpr std::array<std::byte, 6> change_cipher_spec_record = {std::byte{0x14}, std::byte{0x03}, std::byte{0x03},
                                                                std::byte{0x00}, std::byte{0x01}, std::byte{0x01}};

}  // namespace

// Checks each message against the current state before parsing it, so a message that is out of
// order, repeated or skipped ends the handshake. An accepted message joins the transcript exactly
// as received, because the Finished values and the extended master secret are computed over it.
bool client::handle_handshake_message12(const handshake_header& header) {
    const auto refuse = [this](const std::string& text) {
        fail(text);
        return false;
    };
    const auto misplaced = [&] {
        return refuse("tls: unexpected handshake message (type " + std::to_string(static_cast<unsigned>(header.type)) +
                      ") in a TLS 1.2 handshake");
    };
    switch (header.type) {
        case handshake_type::certificate:
            if (state != client_state::wait_certificate12) return misplaced();
            return handle_certificate12(header);
        case handshake_type::server_key_exchange:
            if (state != client_state::wait_server_key_exchange12) return misplaced();
            // RSA key transport never gets here: handle_certificate12 moves it straight to
            // wait_server_hello_done12.
            return kx == key_exchange::dhe_rsa ? handle_server_key_exchange_dhe(header)
                                               : handle_server_key_exchange(header);
        case handshake_type::certificate_status: {
            // Between the Certificate and the ServerKeyExchange, or the ServerHelloDone when
            // RSA key transport has no ServerKeyExchange.
            const bool in_place = state == client_state::wait_server_key_exchange12 ||
                                  (kx == key_exchange::rsa && state == client_state::wait_server_hello_done12 &&
                                   !certificate_requested);
            // A staple already held means a second CertificateStatus. With a ServerKeyExchange the
            // state alone enforces the order. RSA key transport is already waiting for the
            // ServerHelloDone, so certificate_requested has to show that the status came too late.
            if (!status_expected12 || staple || !in_place) return misplaced();
            auto response = parse_certificate_status(header.body);
            if (!response) return refuse("tls: " + response.error());
            staple = std::move(*response);
            append_transcript(header);
            return true;
        }
        case handshake_type::certificate_request: {
            // The state doesn't change here, since the ServerHelloDone is still to come. The flag
            // is what rejects a second request.
            if (state != client_state::wait_server_hello_done12 || certificate_requested) return misplaced();
            auto request = parse_certificate_request12(header.body);
            if (!request) return refuse("tls: " + request.error());
            certificate_requested = true;
            requested_schemes = std::move(request->signature_schemes);
            append_transcript(header);
            return true;
        }
        case handshake_type::server_hello_done:
            if (state != client_state::wait_server_hello_done12) return misplaced();
            if (!header.body.empty()) return refuse("tls: malformed ServerHelloDone");
            // Must precede the flight, whose session hash and client signature both cover the
            // ServerHelloDone.
            append_transcript(header);
            return send_client_flight12();
        case handshake_type::new_session_ticket: {
            // The ticket comes just before the server's ChangeCipherSpec, and only if the
            // ServerHello announced one. The state stays as it is, so ticket12 is what stops a
            // second ticket.
            if (state != client_state::wait_change_cipher_spec12 || !ticket_expected12 || ticket12) return misplaced();
            auto ticket = parse_new_session_ticket(header.body, false);
            if (!ticket) return refuse("tls: " + ticket.error());
            ticket12 = std::move(*ticket);
            append_transcript(header);
            return true;
        }
        case handshake_type::finished:
            if (state != client_state::wait_finished12) return misplaced();
            return handle_finished12(header);
        default: return misplaced();
    }
}

// Accepts the chain, then checks that the leaf's key can do what the cipher suite asks of it. The
// order matters: the checks on the leaf rely on accept_certificates having set it.
bool client::handle_certificate12(const handshake_header& header) {
    auto certificates = parse_certificate_message12(header.body);
    if (!certificates) {
        fail("tls: " + certificates.error());
        return false;
    }
    if (!accept_certificates(*certificates)) return false;
    using kind = x509::public_key_kind;
    // Ed25519 certificates go with the ECDHE_ECDSA suites (RFC 8422). The other key exchanges
    // here, DHE and plain RSA included, need an RSA key.
    const bool fits = kx == key_exchange::ecdhe_ecdsa
                          ? leaf->key_kind == kind::p256 || leaf->key_kind == kind::p384 || leaf->key_kind == kind::ed25519
                          : leaf->key_kind == kind::rsa;
    if (!fits) {
        fail("tls: the certificate's key doesn't match the cipher suite");
        return false;
    }
    // RSA key transport encrypts to the certificate's key, while the other exchanges have that key
    // sign, so the permitted key usage differs.
    if (const auto refused = detail::key_usage_refusal(*leaf, kx == key_exchange::rsa)) {
        fail(*refused);
        return false;
    }
    append_transcript(header);
    state = kx == key_exchange::rsa ? client_state::wait_server_hello_done12 : client_state::wait_server_key_exchange12;
    return true;
}

namespace {

// The client and server randoms followed by the bytes: what a ServerKeyExchange signature
// covers (RFC 5246 section 7.4.3), and the seed of a master secret.
std::vector<std::byte> randoms_then(std::span<const std::byte, 32> client_random,
                                     std::span<const std::byte, 32> server_random, std::span<const std::byte> params) {
    // The client's random comes first. TLS 1.2 key expansion takes the two in the opposite order,
    // so this result can't serve as its seed. With empty params it is the 64-byte seed of the
    // master secret.
    std::vector<std::byte> content(client_random.begin(), client_random.end());
    content.insert(content.end(), server_random.begin(), server_random.end());
    content.insert(content.end(), params.begin(), params.end());
    return content;
}

}  // namespace

// Shared by the ECDHE and DHE handlers. The signature covers both randoms as well as the
// parameters, so one recorded from another handshake doesn't verify here.
bool client::key_exchange_signed(signature_scheme scheme, std::span<const std::byte> params,
                                 std::span<const std::byte> signature) {
    const auto& offered = hello.signature_schemes;
    if (std::find(offered.begin(), offered.end(), scheme) == offered.end()) {
        fail("tls: the server signed with a scheme this client did not offer");
        return false;
    }
    // The check is skipped only when the configuration is insecure and has no pins. A pinned
    // certificate is public, so in these exchanges it is the signature that shows the server holds
    // its key.
    if (!(config.insecure && config.pins.empty()) &&
        !detail::verify_with_leaf(*leaf, scheme, randoms_then(client_random, server_random, params), signature, false)) {
        fail("tls: the ServerKeyExchange signature did not verify");
        return false;
    }
    return true;
}

bool client::handle_server_key_exchange(const handshake_header& header) {
    auto parsed = parse_server_key_exchange(header.body);
    if (!parsed) {
        fail("tls: " + parsed.error());
        return false;
    }
    // These three are the groups ecdhe_client_share can handle. It takes whatever is neither
    // x25519 nor secp256r1 for P-384, so a new group has to be added in both places.
    if (parsed->group != groups::x25519 && parsed->group != groups::secp256r1 && parsed->group != groups::secp384r1) {
        fail("tls: the server chose a group this client did not offer");
        return false;
    }
    if (!key_exchange_signed(parsed->scheme, parsed->params, parsed->signature)) return false;
    // Kept for ecdhe_client_share, which runs once the ServerHelloDone has arrived.
    server_key_exchange = std::move(*parsed);
    append_transcript(header);
    state = client_state::wait_server_hello_done12;
    return true;
}

bool client::handle_server_key_exchange_dhe(const handshake_header& header) {
    auto parsed = parse_server_key_exchange_dhe(header.body);
    if (!parsed) {
        fail("tls: " + parsed.error());
        return false;
    }
    if (!key_exchange_signed(parsed->scheme, parsed->params, parsed->signature)) return false;
    // An ECDHE group is picked from a fixed list, but here the server sends its own p and g, so
    // the group itself has to be vetted, including against the configured minimum size.
    if (auto vetted = crypto::dh::check_group(parsed->p, parsed->g, config.min_dh_bits); !vetted) {
        fail("tls: " + vetted.error() + " (insufficient_security)");
        return false;
    }
    server_key_exchange_dhe = std::move(*parsed);
    append_transcript(header);
    state = client_state::wait_server_hello_done12;
    return true;
}

// Fills in the client's public value and the premaster secret from the server's stored share. The
// private key is wiped on both the success and the failure path once it has been used.
bool client::ecdhe_client_share(std::vector<std::byte>& public_value, std::vector<std::byte>& premaster) {
    const auto& server = *server_key_exchange;
    if (server.group == groups::x25519) {
        // The fixed-size span built from this pointer below doesn't check the length, so a shorter
        // share would be read past its end.
        if (server.public_key.size() != 32) {
            fail("tls: the server's X25519 share is not 32 bytes");
            return false;
        }
        // The key of the ClientHello's key share, used once more.
        std::array<std::byte, 32> base{};
        // The curve's base point is 9 in little-endian form, so multiplying it by the private key
        // gives the public value.
        base[0] = std::byte{9};
        const auto mine = crypto::x25519(x25519_private, base);
        const auto shared = crypto::x25519(x25519_private, std::span<const std::byte, 32>(server.public_key.data(), 32));
        // Both multiplications need the key, so it is wiped after the second and before the zero
        // check, which can return early.
        crypto::detail::secure_zero(x25519_private);
        std::byte any{0};
        // ORing all the bytes together gives zero only if each one is zero, and takes the same
        // time wherever a nonzero byte sits.
        for (auto b : shared) any |= b;
        if (any == std::byte{0}) {
            fail("tls: x25519 produced an all-zero shared secret (RFC 7748 §6.1 low-order point)");
            return false;
        }
        public_value.assign(mine.begin(), mine.end());
        premaster.assign(shared.begin(), shared.end());
        return true;
    }
    const bool p256 = server.group == groups::secp256r1;
    const auto curve = p256 ? crypto::ec_curve::p256 : crypto::ec_curve::p384;
    // The buffer gets the size of the curve's scalar, 32 bytes for P-256 and 48 for P-384, before
    // keygen receives it.
    ec_private.assign(p256 ? 32 : 48, std::byte{0});
    public_value = crypto::ecdh::keygen(curve, ec_private);
    auto shared = crypto::ecdh::shared_x(curve, ec_private, server.public_key);
    crypto::detail::secure_zero(ec_private);
    if (!shared) {
        fail("tls: the server's ECDHE share is not a point on the curve");
        return false;
    }
    premaster = std::move(*shared);
    return true;
}

// Builds the ClientKeyExchange and the premaster secret for the suite's key exchange. The message
// is only returned, not added to the transcript, because a client Certificate has to go in ahead
// of it.
bool client::client_key_exchange(std::vector<std::byte>& message, std::vector<std::byte>& premaster) {
    codec::writer body;
    switch (kx) {
        case key_exchange::rsa: {
            // The version offered, then 46 random bytes (RFC 5246 section 7.4.7.1).
            premaster.assign(48, std::byte{0});
            // The server can compare this version, 3.3, with the one in the ClientHello to detect
            // a rollback.
            premaster[0] = std::byte{0x03};
            premaster[1] = std::byte{0x03};
            crypto::random_bytes(std::span(premaster).subspan(2));
            auto encrypted = crypto::rsa_pkcs1_encrypt(leaf->rsa_public_key, premaster);
            if (!encrypted) {
                fail("tls: the server's RSA key can't encrypt the premaster secret");
                return false;
            }
            body.vec16(*encrypted, "the encrypted premaster secret");
            break;
        }
        case key_exchange::dhe_rsa: {
            const auto& group = *server_key_exchange_dhe;
            auto pair = crypto::dh::generate(group.p, group.g);
            auto shared = crypto::dh::shared_secret(group.p, pair.private_key, group.ys);
            // The private key has done its work once the shared secret is computed, and wiping it
            // before the check covers the failure path too.
            crypto::detail::secure_zero(pair.private_key);
            if (!shared) {
                fail("tls: " + shared.error() + " (illegal_parameter)");
                return false;
            }
            premaster = std::move(*shared);
            body.vec16(pair.public_key, "the DH public value");
            break;
        }
        default: {
            std::vector<std::byte> public_value;
            if (!ecdhe_client_share(public_value, premaster)) return false;
            body.vec8(public_value, "the ECDH public value");
            break;
        }
    }
    // Public values of these groups and keys are at most 512 bytes: nothing overflows.
    message = *wrap_handshake(handshake_type::client_key_exchange, *std::move(body).build());
    return true;
}

void client::add_plaintext12(const std::vector<std::byte>& message, std::vector<std::byte>& flight) {
    // The transcript takes the message once, without record headers, however many records carry
    // it. A 20000-byte message adds 20000 bytes here but goes out as records of 16384 and 3616
    // bytes.
    transcript.insert(transcript.end(), message.begin(), message.end());
    // Cut into records of at most 16384 bytes: a long client certificate chain spans several.
    const auto records = build_plaintext_record(content_type::handshake, message);
    flight.insert(flight.end(), records.begin(), records.end());
}

bool client::send_client_flight12() {
    // The whole flight goes out in one write: a second small one would wait for the
    // server's delayed acknowledgement of the first.
    std::vector<std::byte> flight;
    std::vector<std::byte> key_exchange_message;
    std::vector<std::byte> premaster;
    // Computed first so that a failure returns before anything enters the transcript or the
    // flight, though a client Certificate precedes it on the wire.
    if (!client_key_exchange(key_exchange_message, premaster)) return false;

    if (certificate_requested) {
        // A requested Certificate must be sent even without an identity. It then carries an empty
        // chain, and no CertificateVerify follows.
        auto certificate = build_certificate12(config.identity ? config.identity->chain : std::vector<std::vector<std::byte>>{});
        if (!certificate) {
            fail(certificate.error());
            return false;
        }
        add_plaintext12(*certificate, flight);
    }
    add_plaintext12(key_exchange_message, flight);

    // RFC 7627 section 4: the session hash runs through the ClientKeyExchange.
    if (extended_master_secret)
        master_secret = crypto::tls12_prf(hash, premaster, "extended master secret", transcript_hash(), 48);
    else
        master_secret = crypto::tls12_prf(hash, premaster, "master secret",
                                          randoms_then(client_random, server_random, {}), 48);
    // From here on everything is derived from the master secret, so the premaster is wiped as soon
    // as that exists.
    crypto::detail::secure_zero(premaster);

    if (certificate_requested && config.identity) {
        // Signs the raw transcript rather than transcript_hash(), because the signature scheme has
        // its own hash: an rsa_pss_rsae_sha512 signature can occur under a SHA-256 suite. It
        // covers everything up to the ClientKeyExchange, so it must be made before the
        // CertificateVerify is added.
        auto signed_transcript = detail::sign_with(config.identity->key, transcript, requested_schemes, false);
        if (!signed_transcript) {
            fail("tls: the client key can't sign with any scheme the server accepts");
            return false;
        }
        add_plaintext12(build_certificate_verify(signed_transcript->scheme, signed_transcript->signature), flight);
    }

    auto keys = derive_tls12_keys(suite, master_secret, client_random, server_random, encrypt_then_mac);
    write12 = std::move(keys.client_write);
    // The write keys are needed at once for the Finished, but the server's records stay in the
    // clear until its ChangeCipherSpec, so the read keys wait.
    pending_read12 = std::move(keys.server_write);
    add_finished12(flight);
    write_inner(flight);
    // A write the connection refused has failed it already.
    if (state == client_state::failed) return false;
    // Set only after the write is known to have succeeded, since this would otherwise overwrite
    // the failed state.
    state = client_state::wait_change_cipher_spec12;
    return true;
}

// Appends the ChangeCipherSpec in the clear and then the encrypted Finished. Both the full and the
// resumed handshake use it, and write12 and master_secret must be set beforehand.
void client::add_finished12(std::vector<std::byte>& flight) {
    // The hash has to be taken before this Finished joins the transcript, as a Finished covers
    // only the messages before it.
    const auto verify_data = crypto::tls12_prf(hash, master_secret, "client finished", transcript_hash(), 12);
    const auto message = *wrap_handshake(handshake_type::finished, verify_data);
    transcript.insert(transcript.end(), message.begin(), message.end());
    flight.insert(flight.end(), change_cipher_spec_record.begin(), change_cipher_spec_record.end());
    const auto sealed = write12->seal(content_type::handshake, message);
    flight.insert(flight.end(), sealed.begin(), sealed.end());
}

bool client::handle_finished12(const handshake_header& header) {
    // In a full handshake the transcript already holds the client's Finished. In a resumed one it
    // doesn't, because the server finishes first.
    const auto expected = crypto::tls12_prf(hash, master_secret, "server finished", transcript_hash(), 12);
    // A constant-time comparison doesn't reveal through its timing how many leading bytes matched.
    if (!crypto::constant_time_equal(header.body, expected)) {
        fail("tls: server Finished did not verify");
        return false;
    }
    append_transcript(header);
    // The abbreviated handshake: the client's Finished follows the server's.
    if (resumed) {
        std::vector<std::byte> flight;
        // The server's Finished was appended to the transcript just above, and the client's verify
        // data must cover it.
        add_finished12(flight);
        write_inner(flight);
    }
    return handshake_done();
}

// Fills in the session fields of the ClientHello being built. offered_suites must be complete by
// now, because the cached session's suite is looked up in it.
void client::offer_session12() {
    // A minimum version above 0x0303 rules out TLS 1.2, so there is nothing to resume and no
    // ticket to ask for.
    if (!config.session_cache || config.min_version > 0x0303) return;
    offered12 = config.session_cache->find12(session_key);
    // A session of a suite this offer lacks could only be refused; one whose certificates
    // this configuration would not accept (other anchors or pins, expired since) is not
    // offered, since resuming it skips every check.
    if (offered12 && (std::find(offered_suites.begin(), offered_suites.end(), offered12->suite) == offered_suites.end() ||
                      !still_accepted(offered12->peer_chain)))
        offered12.reset();
    // A session with a ticket is offered through the ticket extension alone. Only one without a
    // ticket is offered by its ID, and offered_session_id is then kept equal to the one in the
    // hello.
    if (offered12 && offered12->ticket.empty()) {
        hello.session_id = offered12->session_id;
        offered_session_id = hello.session_id;
    }
    // An empty ticket asks the server for one.
    hello.session_ticket = offered12 ? offered12->ticket : std::vector<std::byte>{};
}

// Takes up the session the server agreed to resume, in place of the certificate and key exchange
// steps. offered12 must hold that session.
bool client::resume12() {
    // The master secret belongs to the suite it was made with, whose hash also drives the PRF, so
    // a different suite can't continue the session.
    if (suite != offered12->suite) {
        fail("tls: the resumed session's cipher suite changed (illegal_parameter)");
        return false;
    }
    // remember_session12 stores only sessions that used the extended master secret, so a
    // ServerHello without it contradicts whichever session was offered.
    if (!extended_master_secret) {
        fail("tls: the resumed session used the extended master secret and this ServerHello doesn't (RFC 7627 §5.3)");
        return false;
    }
    resumed = true;
    master_secret = offered12->master_secret;
    // Taken over: remember_session12 stores the session again with this chain.
    peer_chain = std::move(offered12->peer_chain);
    if (!peer_chain.empty()) leaf = peer_chain.front();
    // The master secret is reused, but both randoms are new, so the record keys differ from those
    // of the earlier connection.
    auto keys = derive_tls12_keys(suite, master_secret, client_random, server_random, encrypt_then_mac);
    write12 = std::move(keys.client_write);
    pending_read12 = std::move(keys.server_write);
    // The server goes first in a resumed handshake. The client's own Finished is sent later, from
    // handle_finished12.
    state = client_state::wait_change_cipher_spec12;
    return true;
}

// Stores at most one session, preferring a new ticket, then the session just resumed, then the
// server's session ID. Nothing is kept from an insecure connection, as a later resumption would
// skip the certificate checks.
void client::remember_session12() {
    // Only sessions bound to their handshake by the extended master secret are resumed
    // (RFC 7627 section 5.3).
    if (!config.session_cache || config.insecure || !extended_master_secret) return;
    const auto now = unix_milliseconds();
    std::optional<resumable12> session;
    if (ticket12 && !ticket12->ticket.empty()) {
        // A lifetime of zero means the server gave no hint, and one day is assumed. The 64-bit
        // type leaves room for the conversion to milliseconds: 7200 seconds adds 7200000.
        const std::int64_t lifetime =
            ticket12->lifetime == 0 ? 86400 : std::min<std::int64_t>(ticket12->lifetime, max_ticket_lifetime);
        session = resumable12{{}, ticket12->ticket, master_secret, suite, now + lifetime * 1000, peer_chain};
    } else if (resumed) {
        // Its expiry stays that of the first handshake.
        session = resumable12{offered12->session_id, offered12->ticket, offered12->master_secret, offered12->suite,
                              offered12->expires_ms, peer_chain};
    } else if (!server_session_id.empty()) {
        // A session known only by its ID has no lifetime from the server, so it is kept for one
        // hour, 3600000 milliseconds.
        session = resumable12{server_session_id, {}, master_secret, suite, now + 3600 * 1000, peer_chain};
    }
    // With no ticket, no resumption and no session ID, there is nothing the server could recognise
    // later, and the cache is left alone.
    if (session) config.session_cache->put12(session_key, std::move(*session));
}

}  // namespace ze::networking::protocol::tls
