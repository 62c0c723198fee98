// The TLS 1.3 handshake of the client (RFC 8446), and the checks of a TLS 1.2 ServerHello.
#include <algorithm>

#include "networking/crypto/constant_time.hpp"
#include "networking/crypto/ecdh.hpp"
#include "networking/crypto/hkdf.hpp"
#include "networking/crypto/random.hpp"
#include "networking/crypto/x25519.hpp"
#include "networking/protocol/tls/authentication.hpp"
#include "networking/protocol/tls/client.hpp"

namespace ze::networking::protocol::tls {

// Takes the message from the front of handshake_buffer, header included, so it must still lie
// there when this runs. Where the call stands relative to transcript_hash decides what that hash
// covers, so moving either one changes keys, signatures or verify data.
void client::append_transcript(const handshake_header& header) {
    transcript.insert(transcript.end(), handshake_buffer.begin(),
                      handshake_buffer.begin() + static_cast<std::ptrdiff_t>(header.wire_length));
}

// Hashes the whole transcript afresh on each call, so calls before and after an append give
// different values. The member hash has to be set first, which the ServerHello and
// HelloRetryRequest handlers do from the chosen suite.
std::vector<std::byte> client::transcript_hash() const { return crypto::any_hash::digest(hash, transcript); }

// Guards the points where the keys change: bytes left behind the current message arrived under the
// old key, but what follows must be protected by the new one. If the buffer holds 130 bytes and
// wire_length is 122, the 8 extra bytes end the connection.
bool client::nothing_after_key_change(const handshake_header& header) {
    if (handshake_buffer.size() == header.wire_length) return true;
    fail("tls: handshake data after a key change in the same record (RFC 8446 §5.1) (unexpected_message)");
    return false;
}

// Frames, records and sends one message of the client's encrypted flight. It needs
// handshake_write13, which handle_server_hello13 creates.
bool client::send_handshake13(handshake_type type, std::span<const std::byte> body) {
    auto message = wrap_handshake(type, body);
    if (!message) {
        fail(message.error());
        return false;
    }
    // The transcript takes the plain message and not the sealed record, because both sides hash
    // handshake messages. It must go in here, since the next signature or Finished covers it.
    transcript.insert(transcript.end(), message->begin(), message->end());
    write_inner(handshake_write13->seal(content_type::handshake, *message));
    return true;
}

// Routes a complete message by state first, then by version and type. The handlers below report
// their own errors through fail and return false, so the result only tells the caller whether to
// go on.
bool client::handle_handshake_message(const handshake_header& header) {
    const auto type = static_cast<unsigned>(header.type);
    // Once the handshake messages are done, TLS 1.2 messages are ignored, while TLS 1.3 still
    // allows tickets and key updates. A pending revocation check counts as done here, so those two
    // are handled during the wait as well.
    if (state == client_state::revocation_pending || state == client_state::connected) {
        if (version == 0x0303) return true;
        if (header.type == handshake_type::new_session_ticket) return handle_new_session_ticket13(header);
        if (header.type == handshake_type::key_update) return handle_key_update(header);
        fail("tls: an unexpected message after the handshake (type " + std::to_string(type) + ")");
        return false;
    }
    // ServerHello is picked out before the version is looked at, because it is the message that
    // settles the version.
    switch (header.type) {
        case handshake_type::hello_request: return true;
        case handshake_type::server_hello: return handle_server_hello(header);
        default: break;
    }
    if (version == 0x0303) return handle_handshake_message12(header);
    switch (header.type) {
        case handshake_type::encrypted_extensions: return handle_encrypted_extensions(header);
        case handshake_type::certificate: return handle_certificate(header);
        case handshake_type::certificate_request:
            // The state stays the same after a request, so the server's Certificate is still
            // accepted next. The flag refuses a second request and later makes handle_finished
            // send a client Certificate.
            if (state != client_state::wait_certificate_or_request || certificate_requested) {
                fail("tls: unexpected CertificateRequest");
                return false;
            }
            certificate_requested = true;
            append_transcript(header);
            return true;
        case handshake_type::certificate_verify: return handle_certificate_verify(header);
        case handshake_type::finished: return handle_finished(header);
        default: fail("tls: unexpected handshake message type during the handshake"); return false;
    }
}

// Settles the protocol version and hands over to one of three handlers. It can run twice in one
// handshake: a HelloRetryRequest leaves the state at wait_server_hello, so the real ServerHello
// passes through the same checks.
bool client::handle_server_hello(const handshake_header& header) {
    if (state != client_state::wait_server_hello) {
        fail("tls: unexpected ServerHello");
        return false;
    }
    auto parsed = parse_server_hello(header.body);
    if (!parsed) {
        // Errors passed up from the byte reader may lack the prefix, so it is added only when the
        // text doesn't begin with it.
        fail(parsed.error().rfind("tls: ", 0) == 0 ? parsed.error() : "tls: " + parsed.error());
        return false;
    }
    if (std::find(offered_suites.begin(), offered_suites.end(), parsed->cipher_suite) == offered_suites.end()) {
        fail("tls: the server chose a cipher suite this client did not offer");
        return false;
    }
    // A TLS 1.3 server names its version in supported_versions, so a ServerHello without that
    // extension is treated as TLS 1.2 or older.
    if (!parsed->selected_version) return handle_server_hello12(header, *parsed);
    if (*parsed->selected_version != 0x0304) {
        fail("tls: the server selected version " + detail::hex16(*parsed->selected_version) + " in supported_versions");
        return false;
    }
    // TLS 1.3 suites have 0x13 as their high byte: 0x1301 passes, while 0xC02F gives 0xC0 and is
    // refused.
    if (parsed->cipher_suite >> 8 != 0x13) {
        fail("tls: a TLS 1.2 cipher suite in a TLS 1.3 ServerHello");
        return false;
    }
    version = 0x0304;
    if (parsed->is_hello_retry_request) return handle_hello_retry_request(header, *parsed);
    return handle_server_hello13(header, *parsed);
}

// Checks the server's choices against what was offered, then runs the key agreement and moves both
// directions to handshake keys. The transcript must hold this ServerHello before the secrets are
// derived, since they depend on it.
bool client::handle_server_hello13(const handshake_header& header, const parsed_server_hello& parsed) {
    if (parsed.selected_identity) {
        // One PSK is offered, and it only serves a suite of its own hash.
        if (!offered13 || *parsed.selected_identity != 0 || !params_of(parsed.cipher_suite) ||
            params_of(parsed.cipher_suite)->hash != params_of(offered13->suite)->hash) {
            fail("tls: the server selected a PSK this client did not offer, or with another hash (illegal_parameter)");
            return false;
        }
        // From here on the PSK feeds the key schedule, handle_encrypted_extensions skips the
        // certificate states, and handle_finished takes the peer's chain from the ticket.
        resumed = true;
    }
    // A key share is needed even when a PSK was accepted, because the ClientHello offers PSK only
    // together with a fresh key exchange.
    if (!parsed.key_share) {
        fail("tls: ServerHello missing key_share");
        return false;
    }
    if (!parsed.key_share_group || *parsed.key_share_group != key_share_group) {
        fail("tls: the server's key share is not on the group this client sent (illegal_parameter)");
        return false;
    }
    // The first ClientHello was already replaced by a hash made with the retry's suite, so the
    // suite has to stay the same.
    if (hrr_seen && parsed.cipher_suite != hrr_suite) {
        fail("tls: the ServerHello changed the cipher suite of its HelloRetryRequest (illegal_parameter)");
        return false;
    }
    if (parsed.alpn) {
        fail("tls: ALPN in a TLS 1.3 ServerHello: it belongs in EncryptedExtensions (illegal_parameter)");
        return false;
    }
    if (!nothing_after_key_change(header)) return false;
    append_transcript(header);
    suite = parsed.cipher_suite;
    // parse_server_hello refuses suites that params_of doesn't know, so this lookup has a value.
    const auto params = *params_of(suite);
    hash = params.hash;
    aead = static_cast<crypto::aead_id>(params.cipher);
    server_random = parsed.random;

    std::vector<std::byte> shared;
    if (key_share_group == groups::x25519) {
        if (parsed.key_share->size() != 32) {
            fail("tls: server key_share is not a 32-byte x25519 point");
            return false;
        }
        const auto secret = crypto::x25519(x25519_private, std::span<const std::byte, 32>(parsed.key_share->data(), 32));
        // The private key serves one agreement only and is erased as soon as the secret exists.
        crypto::detail::secure_zero(x25519_private);
        std::byte any{0};
        // Collects the bits of the 32 bytes without an early exit. The result is zero only if
        // every byte is zero, which happens when the peer sends a low-order point.
        for (auto b : secret) any |= b;
        if (any == std::byte{0}) {
            fail("tls: x25519 produced an all-zero shared secret (RFC 7748 §6.1 low-order point)");
            return false;
        }
        shared.assign(secret.begin(), secret.end());
    } else {
        const auto curve = key_share_group == groups::secp256r1 ? crypto::ec_curve::p256 : crypto::ec_curve::p384;
        auto secret = crypto::ecdh::shared_x(curve, ec_private, *parsed.key_share);
        // Erased before the result is tested, so the key is gone on the failure path too.
        crypto::detail::secure_zero(ec_private);
        if (!secret) {
            fail("tls: the server's key share is not a point on the curve (illegal_parameter)");
            return false;
        }
        shared = std::move(*secret);
    }
    // Without resumption the schedule starts from an empty PSK. offered13 is read only when
    // resumed is set, and the PSK check above sets that only if offered13 exists.
    schedule = key_schedule::begin(hash, resumed ? std::span<const std::byte>(offered13->psk) : std::span<const std::byte>());
    schedule->derive_handshake_secrets(shared, transcript_hash());
    crypto::detail::secure_zero(shared);
    // Reading switches to the server's handshake key at once. The client's key waits in
    // handshake_write13 until handle_finished sends the client's flight.
    read13 = make_record_protector(hash, aead, schedule->server_handshake_traffic_secret);
    handshake_write13 = make_record_protector(hash, aead, schedule->client_handshake_traffic_secret);
    state = client_state::wait_encrypted_extensions;
    return true;
}

// Answers the retry with a second ClientHello built from the saved hello, changing only the key
// share, the cookie and possibly the PSK. The state isn't touched, so the next message must again
// be a ServerHello.
bool client::handle_hello_retry_request(const handshake_header& header, const parsed_server_hello& parsed) {
    if (hrr_seen) {
        fail("tls: a second HelloRetryRequest (unexpected_message)");
        return false;
    }
    // A retry may carry only these three extensions; others are refused before any state changes.
    for (auto type : parsed.extensions) {
        if (type != extension_type::supported_versions && type != extension_type::cookie &&
            type != extension_type::key_share) {
            fail("tls: the HelloRetryRequest carries an extension this client did not ask for (" + detail::hex16(type) +
                 ")");
            return false;
        }
    }
    // The group must be one the client listed but sent no share for. If x25519 was sent and x25519
    // is asked for again, the second hello would gain nothing, so that ends the handshake. A retry
    // without a group must at least bring a cookie.
    if (parsed.selected_group) {
        const auto& offered = hello.supported_groups;
        if (std::find(offered.begin(), offered.end(), *parsed.selected_group) == offered.end() ||
            *parsed.selected_group == key_share_group) {
            fail("tls: the HelloRetryRequest asks for a group this client did not offer, or already sent "
                 "(illegal_parameter)");
            return false;
        }
    } else if (!parsed.cookie) {
        fail("tls: a HelloRetryRequest that would change nothing (illegal_parameter)");
        return false;
    }
    if (!nothing_after_key_change(header)) return false;
    hrr_seen = true;
    hrr_suite = parsed.cipher_suite;
    // The hash has to be known before the next step, because the first ClientHello was stored
    // without knowing which hash the server would choose.
    hash = params_of(hrr_suite)->hash;

    // RFC 8446 section 4.4.1: the first ClientHello is replaced by its hash.
    const auto first_hash = transcript_hash();
    // The transcript held only the first ClientHello until now. With SHA-256 it becomes a 4-byte
    // header and a 32-byte hash, 36 bytes in all, and the retry itself follows it.
    transcript = *wrap_handshake(handshake_type::message_hash, first_hash);
    append_transcript(header);

    if (parsed.selected_group) {
        key_share_group = *parsed.selected_group;
        if (key_share_group == groups::x25519) {
            crypto::random_bytes(x25519_private);
            std::array<std::byte, 32> base{};
            // The x25519 base point is the number 9 in little-endian order, so the first byte is 9
            // and the other 31 are zero. Multiplying it by the private key gives the public share.
            base[0] = std::byte{9};
            const auto share = crypto::x25519(x25519_private, base);
            key_share_public.assign(share.begin(), share.end());
        } else {
            const bool p256 = key_share_group == groups::secp256r1;
            // The private key is as long as the curve's scalar: 32 bytes for P-256 and 48 for
            // P-384. The buffer gets its size before keygen receives it.
            ec_private.assign(p256 ? 32 : 48, std::byte{0});
            key_share_public = crypto::ecdh::keygen(p256 ? crypto::ec_curve::p256 : crypto::ec_curve::p384, ec_private);
        }
    }
    if (parsed.cookie) {
        // hello.cookie is only a span, so the bytes are kept in a member that outlives this
        // handler's parsed message.
        cookie = *parsed.cookie;
        hello.cookie = std::span<const std::byte>(cookie);
    }
    hello.key_share_group = key_share_group;
    hello.key_share = key_share_public;
    // A PSK serves only suites of its own hash.
    if (offered13 && params_of(offered13->suite)->hash != hash) {
        // Both have to go: hello.psk would put the PSK into the message, while offered13 would
        // still let the server select it.
        offered13.reset();
        hello.psk.reset();
    }

    auto message = build_client_hello(hello);
    if (!message) {
        fail(message.error());
        return false;
    }
    // Must run on the finished message, since the binder depends on the bytes before it, and
    // before the transcript append, so that the transcript holds exactly what is sent.
    if (offered13) bind_psk(*message);
    transcript.insert(transcript.end(), message->begin(), message->end());
    write_inner(build_plaintext_record(content_type::handshake, *message));
    return true;
}

// Decides whether a TLS 1.2 answer is acceptable and stores what was negotiated. The refusals come
// before the negotiated parameters are stored, and the handshake then either resumes a session or
// waits for the server's certificate.
bool client::handle_server_hello12(const handshake_header& header, const parsed_server_hello& parsed) {
    auto refuse = [this](const std::string& text) {
        fail(text);
        return false;
    };
    // Only TLS 1.3 has a HelloRetryRequest, so a server that sent one can't fall back to 1.2.
    if (hrr_seen) return refuse("tls: TLS 1.2 after a HelloRetryRequest (illegal_parameter)");
    if (parsed.legacy_version != 0x0303) {
        const char* name = parsed.legacy_version == 0x0302   ? "TLS 1.1"
                           : parsed.legacy_version == 0x0301 ? "TLS 1.0"
                                                             : "an old protocol";
        return refuse(std::string("tls: the server only speaks ") + name + " (protocol_version)");
    }
    if (config.min_version > 0x0303)
        return refuse("tls: the server only speaks TLS 1.2 and this client requires TLS 1.3 (protocol_version)");
    static constexpr char sentinel[] = "DOWNGRD";
    // A server able to speak TLS 1.3 marks a downgrade in the last eight bytes of its random:
    // seven letters at positions 24 to 30, then 1 for TLS 1.2 or 0 for older versions. The
    // handshake is refused only when all eight match.
    bool downgrade = parsed.random[31] == std::byte{0} || parsed.random[31] == std::byte{1};
    for (int i = 0; i < 7; ++i)
        downgrade = downgrade && parsed.random[static_cast<std::size_t>(24 + i)] == std::byte(sentinel[i]);
    if (downgrade)
        return refuse("tls: the ServerHello carries the TLS 1.3 downgrade sentinel: a downgrade attack (illegal_parameter)");
    if (parsed.cipher_suite >> 8 == 0x13) return refuse("tls: a TLS 1.3 cipher suite in a TLS 1.2 ServerHello");
    for (auto type : parsed.extensions) {
        namespace ext = extension_type;
        // A server may answer only what the ClientHello asked for, so the conditional entries
        // follow the settings that made build_client_hello send them.
        const bool allowed = type == ext::server_name || type == ext::status_request || type == ext::ec_point_formats ||
                             type == ext::extended_master_secret || type == ext::renegotiation_info ||
                             (type == ext::encrypt_then_mac && config.allow_cbc) ||
                             (type == ext::application_layer_protocol_negotiation && !config.alpn.empty()) ||
                             (type == ext::session_ticket && hello.session_ticket.has_value());
        if (!allowed)
            return refuse("tls: the server sent an extension this client did not ask for (" + detail::hex16(type) + ")");
    }
    // accept_alpn reports its own failure, so refuse isn't used and the first error text is kept.
    if (parsed.alpn && !accept_alpn(*parsed.alpn)) return false;
    const auto params = *params_of(parsed.cipher_suite);
    if (parsed.encrypt_then_mac && !params.cbc)
        return refuse("tls: encrypt_then_mac with a suite that isn't CBC (RFC 7366 §3) (illegal_parameter)");
    if (parsed.renegotiation_info && !parsed.renegotiation_info->empty())
        return refuse("tls: a non-empty renegotiation_info on a first handshake (RFC 5746)");
    if (!parsed.extended_master_secret && config.require_extended_master_secret)
        return refuse("tls: the server doesn't support the extended master secret (RFC 7627)");

    version = 0x0303;
    suite = parsed.cipher_suite;
    hash = params.hash;
    // params.cipher is read as an AEAD id only for suites that aren't CBC. For CBC the field gets
    // a fixed value, so aead alone doesn't tell which cipher the suite uses.
    aead = params.cbc ? crypto::aead_id::aes_128_gcm : static_cast<crypto::aead_id>(params.cipher);
    kx = params.kx;
    extended_master_secret = parsed.extended_master_secret;
    encrypt_then_mac = parsed.encrypt_then_mac;
    server_random = parsed.random;
    const auto& seen = parsed.extensions;
    // These two flags note that the server announced a CertificateStatus or a NewSessionTicket,
    // both of which are optional in the flight that follows.
    status_expected12 = std::find(seen.begin(), seen.end(), extension_type::status_request) != seen.end();
    ticket_expected12 = std::find(seen.begin(), seen.end(), extension_type::session_ticket) != seen.end();
    server_session_id = parsed.session_id;
    // Both the resumed and the full handshake need ServerHello in the transcript, so it is added
    // before they part.
    append_transcript(header);
    // The server echoes the offered session id when it resumes the session (RFC 5246
    // section 7.3, RFC 5077 section 3.4).
    if (offered12 && !server_session_id.empty() && server_session_id == offered_session_id) return resume12();
    // The full handshake. An empty session id also ends up here, so two empty ids are not mistaken
    // for a resumption.
    state = client_state::wait_certificate12;
    return true;
}

// Shared by the TLS 1.2 ServerHello and the TLS 1.3 EncryptedExtensions. negotiated_alpn is set
// only when the name is in the configured list; a server that sends no ALPN doesn't reach this
// method.
bool client::accept_alpn(const std::string& name) {
    if (config.alpn.empty()) {
        fail("tls: the server sent an extension this client did not ask for (application_layer_protocol_negotiation)");
        return false;
    }
    if (std::find(config.alpn.begin(), config.alpn.end(), name) == config.alpn.end()) {
        fail("tls: the server chose an application protocol this client did not offer (" + name + ")");
        return false;
    }
    negotiated_alpn = name;
    return true;
}

bool client::handle_encrypted_extensions(const handshake_header& header) {
    if (state != client_state::wait_encrypted_extensions) {
        fail("tls: unexpected EncryptedExtensions");
        return false;
    }
    auto parsed = parse_encrypted_extensions(header.body);
    if (!parsed) {
        fail(parsed.error());
        return false;
    }
    if (parsed->alpn && !accept_alpn(*parsed->alpn)) return false;
    append_transcript(header);
    // With a PSK the server sends no certificate, so its Finished comes next. Otherwise a
    // CertificateRequest or the Certificate may follow.
    state = resumed ? client_state::wait_finished : client_state::wait_certificate_or_request;
    return true;
}

bool client::handle_certificate(const handshake_header& header) {
    if (state != client_state::wait_certificate_or_request) {
        fail("tls: unexpected Certificate");
        return false;
    }
    // The false argument refuses an empty list, which is what makes entries->front() valid below.
    auto entries = parse_certificate_entries(header.body, false);
    if (!entries) {
        fail(entries.error().rfind("tls: ", 0) == 0 ? entries.error() : "tls: " + entries.error());
        return false;
    }
    std::vector<std::vector<std::byte>> certificates;
    certificates.reserve(entries->size());
    for (auto& entry : *entries) certificates.push_back(std::move(entry.cert_data));
    // Only the first entry's OCSP response is kept, as that entry is the server's own certificate.
    // Moving cert_data out above left this field untouched.
    staple = std::move(entries->front().ocsp_response);
    // Must come before the key usage check, which dereferences leaf.
    if (!accept_certificates(certificates)) return false;
    // The key signs this handshake's CertificateVerify.
    if (const auto refused = detail::key_usage_refusal(*leaf, false)) {
        fail(*refused);
        return false;
    }
    append_transcript(header);
    state = client_state::wait_certificate_verify;
    return true;
}

bool client::handle_certificate_verify(const handshake_header& header) {
    if (state != client_state::wait_certificate_verify) {
        fail("tls: unexpected CertificateVerify");
        return false;
    }
    auto parsed = parse_certificate_verify(header.body);
    if (!parsed) {
        fail("tls: " + parsed.error());
        return false;
    }
    // Taken before this message is appended: the server signed the transcript up to and including
    // its Certificate, and a later hash would not match.
    const auto th = transcript_hash();
    // The signature proves that the server holds the certificate's private key. The check is
    // skipped only when insecure is set and there are no pins; with pins it runs even then.
    if (!(config.insecure && config.pins.empty())) {
        if (!leaf || !detail::verify_with_leaf(*leaf, parsed->scheme, certificate_verify_content(true, th),
                                               parsed->signature, true)) {
            fail("tls: CertificateVerify signature did not verify");
            return false;
        }
    }
    append_transcript(header);
    state = client_state::wait_finished;
    return true;
}

// Verifies the server's Finished, switches to application keys and sends the client's last flight.
// The order of hashes matters throughout, because each derived value covers the transcript up to a
// different message.
bool client::handle_finished(const handshake_header& header) {
    if (state != client_state::wait_finished) {
        fail("tls: unexpected Finished");
        return false;
    }
    // Covers the messages before this Finished, so it is computed before the append.
    const auto expected = finished_verify_data(hash, schedule->server_handshake_traffic_secret, transcript_hash());
    // Compared in constant time, so the timing doesn't show how many leading bytes agreed.
    if (!crypto::constant_time_equal(header.body, expected)) {
        fail("tls: server Finished did not verify");
        return false;
    }
    if (!nothing_after_key_change(header)) return false;
    append_transcript(header);
    // Application secrets cover the transcript through the server's Finished and no further, so
    // they are derived before the client's own messages are added.
    schedule->derive_application_secrets(transcript_hash());
    read13 = make_record_protector(hash, aead, schedule->server_application_traffic_secret);
    // write13 is ready now, but the messages below are still sealed with handshake_write13: the
    // server expects the client's flight under the handshake key.
    write13 = make_record_protector(hash, aead, schedule->client_application_traffic_secret);

    if (certificate_requested) {
        codec::writer w;
        // An empty request context, one length byte of zero.
        w.u8(0);
        const auto list = w.open24();
        // A server that asked gets a Certificate message even when there is no identity. Its body
        // is then four zero bytes: the empty context and a 24-bit list length of 0.
        if (config.identity) {
            for (const auto& der : config.identity->chain) {
                w.vec24(der, "a client certificate");
                // Every TLS 1.3 certificate entry ends with an extension block; this one is empty.
                w.u16(0);
            }
        }
        w.close24(list, "the client certificate list");
        auto body = std::move(w).build();
        if (!body) {
            fail(body.error());
            return false;
        }
        if (!send_handshake13(handshake_type::certificate, *body)) return false;
        // An empty Certificate has no key to prove, so CertificateVerify is sent only with an
        // identity. The signed hash already includes the Certificate, which send_handshake13 has
        // just appended.
        if (config.identity) {
            auto signed_content = detail::sign_with(config.identity->key, certificate_verify_content(false, transcript_hash()),
                                                    {}, true);
            if (!signed_content) {
                fail("tls: the client key can't sign a TLS 1.3 CertificateVerify");
                return false;
            }
            // The builder's result goes to the transcript and the record as it is, so
            // send_handshake13 isn't used here; it would frame the message a second time.
            const auto message = build_certificate_verify(signed_content->scheme, signed_content->signature);
            transcript.insert(transcript.end(), message.begin(), message.end());
            write_inner(handshake_write13->seal(content_type::handshake, message));
        }
    }
    // Covers whatever the client has sent above, so with client authentication it includes the
    // Certificate and CertificateVerify.
    const auto verify_data = finished_verify_data(hash, schedule->client_handshake_traffic_secret, transcript_hash());
    if (!send_handshake13(handshake_type::finished, verify_data)) return false;
    // Needs the transcript with the client's Finished in it, hence its place after the send.
    // Tickets that arrive later get their PSKs from this secret.
    resumption_master_secret = crypto::hkdf_expand_label(hash, schedule->master_secret, "res master", transcript_hash(),
                                                         crypto::digest_size(hash));
    if (resumed) {
        // The server proved itself with the PSK: the certificates are those of the ticket.
        peer_chain = offered13->peer_chain;
        if (!peer_chain.empty()) leaf = peer_chain.front();
    }
    return handshake_done();
}

// Moves the read key one step on and, if asked, the write key too. Each new secret comes from the
// one before it, so a skipped or doubled step would leave the two sides with different keys.
bool client::handle_key_update(const handshake_header& header) {
    if (header.body.size() != 1 || std::to_integer<std::uint8_t>(header.body[0]) > 1) {
        fail("tls: malformed KeyUpdate (decode_error)");
        return false;
    }
    if (!nothing_after_key_change(header)) return false;
    schedule->server_application_traffic_secret = next_traffic_secret(hash, schedule->server_application_traffic_secret);
    read13 = make_record_protector(hash, aead, schedule->server_application_traffic_secret);
    // A body of 1 asks for an update in return. The answer carries 0, so the two sides don't keep
    // asking each other.
    if (header.body[0] == std::byte{1}) {
        const std::array<std::byte, 1> not_requested{std::byte{0}};
        const auto message = *wrap_handshake(handshake_type::key_update, not_requested);
        // The answer goes out under the old write key, and only then does the key change; the
        // server switches its read key after reading this message.
        write_inner(write13->seal(content_type::handshake, message));
        schedule->client_application_traffic_secret = next_traffic_secret(hash, schedule->client_application_traffic_secret);
        write13 = make_record_protector(hash, aead, schedule->client_application_traffic_secret);
    }
    return true;
}

}  // namespace ze::networking::protocol::tls
