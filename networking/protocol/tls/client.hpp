#pragma once
// tls::client: a byte stream that speaks TLS 1.3 or TLS 1.2 as a client over a TCP
// connection.
//
//   auto tls = std::make_shared<tls::client>("example.org", config, loop);
//   tls->on_connect() += [...] { ... };   // the server is authenticated
//   tls->on_data() += [...](const std::vector<std::byte>& bytes) { ... };
//   tls->on_error() += [...](const std::string& text) { ... };  // "tls: ..." or "tcp: ..."
//   tls->connect(443, "93.184.216.34");
//
// Writes made before on_connect are queued and sent first once the handshake is done.
// The server's close_notify ends the data with on_end; a connection closed without one is
// cut ("tls: the connection was cut"). After on_error nothing more is emitted but the
// on_close of a connection that closed. Everything runs on the loop's thread: call
// write, end and destroy there (from the client's callbacks or through loop->defer).
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/io/event_loop.hpp"
#include "networking/core/byte_stream.hpp"
#include "networking/crypto/elliptic_curve.hpp"
#include "networking/crypto/rsa.hpp"
#include "networking/crypto/x509/certificate.hpp"
#include "networking/crypto/x509/trust_store.hpp"
#include "networking/protocol/tls/codec.hpp"
#include "networking/protocol/tls/messages.hpp"
#include "networking/protocol/tls/record_protection.hpp"
#include "networking/protocol/tls/record_protection12.hpp"
#include "networking/protocol/tls/session_cache.hpp"

namespace ze::networking::protocol::tcp {
class client;
}

namespace ze::networking::protocol::tls {

namespace keys {

struct ed25519_key {
    std::array<std::byte, 32> seed{};  // RFC 8032 private key
};

struct rsa_key {
    crypto::rsa_private key;
};

struct ecdsa_key {
    crypto::ec_curve curve = crypto::ec_curve::p256;
    std::vector<std::byte> scalar;  // big-endian, 32 or 48 bytes
};

}  // namespace keys

// A client certificate for servers that ask for one.
struct client_identity {
    std::variant<keys::ed25519_key, keys::rsa_key, keys::ecdsa_key> key;
    std::vector<std::vector<std::byte>> chain;  // DER, leaf first
};

// The response body of a fetch, or why there is none.
using fetch_result = crypto::expected<std::vector<std::byte>, std::string>;
using fetch_completion = std::function<void(fetch_result)>;

struct client_config {
    // Anchors and policy of chain verification.
    std::shared_ptr<crypto::x509::trust_store> trust;
    // Accepts any certificate; with no pins it also skips the CertificateVerify check.
    bool insecure = false;
    // SHA-256 digests of SubjectPublicKeyInfo: the leaf must be one of `pins`; some
    // certificate of the verified chain must be one of `chain_pins`.
    std::vector<std::array<std::byte, 32>> pins;
    std::vector<std::array<std::byte, 32>> chain_pins;
    std::optional<client_identity> identity;
    // 0x0303 also offers TLS 1.2; above it, TLS 1.3 only.
    std::uint16_t min_version = 0x0303;
    bool require_extended_master_secret = false;
    bool allow_cbc = true;
    bool allow_dhe = false;
    std::uint64_t min_dh_bits = 2048;
    bool allow_rsa_key_exchange = false;
    // 0 off (a stapled response is still checked), 1 best effort, 2 hard fail.
    std::uint32_t revocation = 0;
    // Called on the client's loop thread; each completion must be called exactly once,
    // on that thread.
    std::function<void(const std::string& url, fetch_completion)> fetch_crl;
    std::function<void(const std::string& url, std::vector<std::byte> request, fetch_completion)> fetch_ocsp;
    std::shared_ptr<tls::session_cache> session_cache;
    // ALPN names offered, in preference order.
    std::vector<std::string> alpn;
};

enum class client_state : int {
    idle = 0,
    wait_server_hello = 1,
    wait_encrypted_extensions = 2,
    wait_certificate_or_request = 3,
    wait_certificate_verify = 4,
    wait_finished = 5,
    wait_certificate12 = 6,
    wait_server_key_exchange12 = 7,
    wait_server_hello_done12 = 8,
    wait_change_cipher_spec12 = 9,
    wait_finished12 = 10,
    revocation_pending = 11,
    connected = 12,
    failed = 13,
    closed = 14,
};

// The handshake message being handled: its type and body inside the client's buffer.
struct handshake_header {
    handshake_type type = handshake_type::hello_request;
    std::span<const std::byte> body;
    std::size_t wire_length = 0;
};

class client final : public networking::core::byte_stream, public std::enable_shared_from_this<client> {
public:
    // `host` is the name the server must prove (and the SNI); nothing is sent yet.
    client(std::string host, client_config config, std::shared_ptr<ze::core::io::event_loop> loop);
    ~client() override;

    client(const client&) = delete;
    client& operator=(const client&) = delete;

    ze::core::events::event<>& on_connect() override { return on_connect_; }
    ze::core::events::event<const std::vector<std::byte>&>& on_data() override { return on_data_; }
    // Never emitted.
    ze::core::events::event<>& on_drain() override { return on_drain_; }
    ze::core::events::event<>& on_end() override { return on_end_; }
    ze::core::events::event<const std::string&>& on_error() override { return on_error_; }
    ze::core::events::event<>& on_close() override { return on_close_; }

    // Connects TCP to (port, host); `host` here is only where to connect (a numeric
    // address or a name), the constructor's host is the one authenticated.
    void connect(std::uint16_t port, std::string host) override;
    // Before the handshake is done the bytes are queued and false is returned.
    bool write(std::span<const std::byte> bytes) override;
    // Sends close_notify when connected, then ends the TCP stream.
    void end() override;
    void destroy() override;
    const networking::core::socket_address& remote_address() const override;

    // The ALPN protocol the server selected, empty when none.
    const std::string& negotiated_protocol() const { return negotiated_alpn; }
    client_state current_state() const { return state; }

private:
    // The stream (client.cpp).
    void on_inner_connect();
    void on_inner_data(const std::vector<std::byte>& bytes);
    void on_inner_close();
    bool dispatch_record(content_type type, std::span<const std::byte> data);
    void fail(const std::string& text);
    void connected();
    bool write_inner(std::span<const std::byte> bytes);
    // Records of the type under the client's write keys of its version.
    std::vector<std::byte> seal(content_type type, std::span<const std::byte> data);
    std::vector<cipher_suite> tls12_offer() const;

    // The handshake (handshake13.cpp).
    bool handle_handshake_message(const handshake_header& header);
    bool handle_server_hello(const handshake_header& header);
    bool handle_server_hello13(const handshake_header& header, const parsed_server_hello& parsed);
    bool handle_server_hello12(const handshake_header& header, const parsed_server_hello& parsed);
    bool handle_hello_retry_request(const handshake_header& header, const parsed_server_hello& parsed);
    bool handle_encrypted_extensions(const handshake_header& header);
    bool accept_alpn(const std::string& name);
    bool handle_certificate(const handshake_header& header);
    bool handle_certificate_verify(const handshake_header& header);
    bool handle_finished(const handshake_header& header);
    bool handle_key_update(const handshake_header& header);
    void append_transcript(const handshake_header& header);
    std::vector<std::byte> transcript_hash() const;
    // False (after failing) when bytes of a later handshake message share the record of
    // this one, which ends a key epoch (RFC 8446 section 5.1).
    bool nothing_after_key_change(const handshake_header& header);
    bool send_handshake13(handshake_type type, std::span<const std::byte> body);

    // The TLS 1.2 handshake (handshake12.cpp).
    bool handle_handshake_message12(const handshake_header& header);
    bool handle_certificate12(const handshake_header& header);
    bool handle_server_key_exchange(const handshake_header& header);
    bool handle_server_key_exchange_dhe(const handshake_header& header);
    // The scheme was offered and the leaf's key signed the randoms and the parameters.
    bool key_exchange_signed(signature_scheme scheme, std::span<const std::byte> params,
                             std::span<const std::byte> signature);
    bool ecdhe_client_share(std::vector<std::byte>& public_value, std::vector<std::byte>& premaster);
    bool client_key_exchange(std::vector<std::byte>& message, std::vector<std::byte>& premaster);
    bool send_client_flight12();
    // Appends the message to the transcript and its unprotected records to the flight.
    void add_plaintext12(const std::vector<std::byte>& message, std::vector<std::byte>& flight);
    // The client's ChangeCipherSpec and Finished, added to the flight.
    void add_finished12(std::vector<std::byte>& flight);
    bool handle_finished12(const handshake_header& header);
    // TLS 1.2 resumption: a session of the host from the cache put into the offer; the
    // abbreviated handshake once the server takes it up; the session stored once connected.
    void offer_session12();
    bool resume12();
    void remember_session12();

    // Resumption (resumption.cpp).
    // Takes a ticket of the host from the cache and puts it into the offer.
    void offer_ticket13();
    // Writes the PSK binder into the last bytes of the ClientHello.
    void bind_psk(std::vector<std::byte>& client_hello) const;
    bool handle_new_session_ticket13(const handshake_header& header);
    // Stores what the connection left for resumption, once it is connected.
    void remember_sessions();
    // A failed connection that offered a session drops every one of its host.
    void forget_sessions();

    // Certificate authentication (authentication.cpp).
    bool accept_certificates(const std::vector<std::vector<std::byte>>& certificates);
    bool verify_chain(const std::vector<crypto::x509::certificate>& intermediates);
    // Whether a verified path holds one of `chain_pins` (true when there are none).
    bool chain_pinned(const std::vector<crypto::x509::certificate>& path) const;
    // Whether this configuration accepts, for this host and now, the certificates that
    // authenticated a stored session: resumption skips every check, so a session is only
    // offered where a full handshake would be accepted.
    bool still_accepted(const std::vector<crypto::x509::certificate>& chain) const;
    bool handshake_done();

    // Revocation (revocation.cpp).
    // The verdict of the stapled OCSP response on the leaf: settled when it says good; the
    // status text otherwise. Fails the connection when it says revoked.
    std::string judge_staple(bool& settled);
    // Fetches the status of every unsettled certificate of the path but the anchor.
    bool check_revocations(bool leaf_settled);
    void check_revocation(std::size_t index, bool try_ocsp, const std::string& ocsp_note);
    void ocsp_result(std::size_t index, const fetch_result& answer);
    void revocation_result(std::size_t index, const std::string& url, const fetch_result& answer,
                           const std::string& ocsp_note);
    void revocation_settle(std::size_t index, const std::string& reason);
    void revocation_decide();
    static std::string first_http_url(const std::vector<std::string>& urls);
    // The trust store's policy, or the defaults without a store.
    const crypto::x509::verify_policy& revocation_policy() const;

    std::string host;
    std::string negotiated_alpn;
    client_config config;
    std::shared_ptr<ze::core::io::event_loop> loop;
    std::shared_ptr<tcp::client> inner;
    client_state state = client_state::idle;
    std::uint16_t version = 0x0304;
    std::vector<std::byte> record_buffer;
    std::vector<std::byte> handshake_buffer;
    std::vector<std::byte> transcript;
    std::array<std::byte, 32> x25519_private{};
    std::vector<std::byte> ec_private;
    named_group key_share_group = groups::x25519;
    std::vector<std::byte> key_share_public;
    client_hello_params hello;
    bool hrr_seen = false;
    cipher_suite hrr_suite = 0;
    std::vector<std::byte> cookie;
    std::string session_key;
    std::optional<resumable13> offered13;
    std::optional<resumable12> offered12;
    bool resumed = false;
    std::vector<std::byte> offered_session_id;
    std::vector<std::byte> server_session_id;
    std::vector<std::byte> resumption_master_secret;
    bool ticket_expected12 = false;
    std::optional<new_session_ticket> ticket12;
    std::array<std::byte, 32> client_random{};
    std::array<std::byte, 32> server_random{};
    std::vector<cipher_suite> offered_suites;
    cipher_suite suite = 0;
    crypto::hash_id hash = crypto::hash_id::sha256;
    crypto::aead_id aead = crypto::aead_id::aes_128_gcm;
    std::optional<key_schedule> schedule;
    std::optional<record_protector> read13;
    std::optional<record_protector> handshake_write13;
    std::optional<record_protector> write13;
    bool extended_master_secret = false;
    bool encrypt_then_mac = false;
    key_exchange kx = key_exchange::tls13;
    std::optional<tls::server_key_exchange> server_key_exchange;
    std::optional<tls::server_key_exchange_dhe> server_key_exchange_dhe;
    std::vector<signature_scheme> requested_schemes;
    std::vector<std::byte> master_secret;
    std::optional<record_protector12> write12;
    std::optional<record_protector12> read12;
    std::optional<record_protector12> pending_read12;
    std::optional<crypto::x509::certificate> leaf;
    std::vector<crypto::x509::certificate> peer_chain;
    bool certificate_requested = false;
    bool status_expected12 = false;
    std::optional<std::vector<std::byte>> staple;
    std::size_t revocation_outstanding = 0;
    std::string revocation_problems;
    std::vector<std::byte> held_application_data;
    // Tickets received before the revocation check settled: stored only once connected.
    std::vector<resumable13> held_tickets13;
    std::deque<std::vector<std::byte>> pending_writes;
    // destroy() was called: the connection's end is the owner's, not a cut.
    bool destroying = false;

    ze::core::events::event<> on_connect_;
    ze::core::events::event<const std::vector<std::byte>&> on_data_;
    ze::core::events::event<> on_drain_;
    ze::core::events::event<> on_end_;
    ze::core::events::event<const std::string&> on_error_;
    ze::core::events::event<> on_close_;
};

}  // namespace ze::networking::protocol::tls
