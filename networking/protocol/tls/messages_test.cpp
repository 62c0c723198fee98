/*
 * Feeds hand-written hex messages to the TLS parsers and reads back what the ClientHello builder
 * writes. The parser tables pair a body with the exact error text expected, where an empty text
 * means the body must parse, and the cases after a table check decoded fields. Builder output is
 * walked with the codec's own reader, so the order of extensions is tested as well as their
 * presence. The last test covers suite lookup, alert names and the size limit of a handshake
 * message.
 */
#include "networking/protocol/tls/messages.hpp"

#include <gtest/gtest.h>

#include "networking/crypto/test_vectors.hpp"

namespace {

namespace tls = ze::networking::protocol::tls;
using ze::networking::crypto::testing::from_hex;
using ze::networking::crypto::testing::to_hex;

// In the random field these 32 bytes turn a ServerHello into a HelloRetryRequest, which changes
// how its key_share extension is read.
const std::string marker = "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c";
const std::string random32 = std::string(64, 'a');

// A ServerHello body: version, random, empty session id, suite, compression, then `tail`.
std::vector<std::byte> server_hello(const std::string& suite, const std::string& tail, const std::string& random = random32) {
    // The tail brings its own two-byte extensions length. Nothing here computes it, so a row can
    // state a wrong one on purpose.
    return from_hex("0303" + random + "00" + suite + "00" + tail);
}

TEST(ServerHelloParser, ReadsWhatTheWireFormatDecides) {
    struct row {
        std::vector<std::byte> body;
        std::string error;  // empty: parses
    };
    // A body may stop after the compression byte, but a lone 00 there is only half of a block
    // length. In the truncated ALPN row the block claims 0x000d = 13 bytes while 10 follow. Type
    // 0x1234 parses because the parser accepts extensions it doesn't know.
    const row rows[] = {
        {server_hello("1301", ""), ""},
        {server_hello("1301", "00"), "tls handshake: truncated (u16)"},
        {server_hello("00ff", ""), "tls: server selected a cipher suite this client did not offer (0x00FF)"},
        {server_hello("c02b", "0000"), ""},
        {server_hello("1301", "0008" "00000000" "00000000"), "tls: ServerHello repeats an extension"},
        {server_hello("1301", "0004" "12340000"), ""},
        {server_hello("c02b", "0005" "0016000100"), "tls: malformed encrypt_then_mac"},
        {server_hello("1301", "0006" "002c00020000"), "tls: malformed cookie"},
        {server_hello("c02b", "0005" "ff01000100"), ""},
        {server_hello("1301", "000d" "0010000900070178" "0179"), "tls handshake: truncated (bytes)"},
        {server_hello("1301", "000c" "00100008" "0006" "026832" "026833"),
         "tls: the server answered ALPN with more than one protocol"},
        {server_hello("1301", "0006" "001000020000"), "tls: an empty application_layer_protocol_negotiation list"},
        {server_hello("1301", "0007" "00100003000100"), "tls: malformed application_layer_protocol_negotiation"},
        {server_hello("1301", "0007" "002b0003030400"), "tls: malformed supported_versions"},
        {server_hello("1301", "0005" "002900010000"), "tls: malformed pre_shared_key"},
        {from_hex("0303" + random32), "tls handshake: truncated (u8)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(to_hex(r.body));
        auto parsed = tls::parse_server_hello(r.body);
        // The whole text is compared, so rewording a parser error means changing its row too.
        EXPECT_EQ(parsed ? "" : parsed.error(), r.error);
    }

    // Two extensions of six bytes fill the 0x000c block. Under the marker random, key_share holds
    // a bare group, 0x0017, so selected_group is set and there is no key to return.
    auto hrr = tls::parse_server_hello(server_hello("1301", "000c" "002b00020304" "003300020017", marker));
    ASSERT_TRUE(hrr);
    EXPECT_TRUE(hrr->is_hello_retry_request);
    EXPECT_EQ(hrr->selected_group, 0x0017);
    EXPECT_FALSE(hrr->key_share);
    EXPECT_EQ(hrr->selected_version, 0x0304);

    // The block is 0x12 = 18 bytes: 4 + 10 for key_share, 4 for an empty unknown extension. Here
    // key_share carries a group, a length of 6 and the key. The unknown type still lands in
    // extensions, in wire order.
    auto hello = tls::parse_server_hello(server_hello("1301", "0012" "0033000a001d0006010203040506" "12340000"));
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ(hello->key_share_group, 0x001d);
    EXPECT_EQ(to_hex(*hello->key_share), "010203040506");
    EXPECT_EQ(hello->extensions, (std::vector<std::uint16_t>{51, 0x1234}));
}

TEST(HandshakeParsers, RefuseMalformedMessages) {
    struct row {
        std::string name;
        std::string body;
        std::string error;
    };
    auto run = [](const std::string& name, std::span<const std::byte> body) -> std::string {
        if (name == "ee") {
            auto r = tls::parse_encrypted_extensions(body);
            return r ? "" : r.error();
        }
        if (name == "cert") {
            auto r = tls::parse_certificate_entries(body, false);
            return r ? "" : r.error();
        }
        if (name == "status") {
            auto r = tls::parse_certificate_status(body);
            return r ? "" : r.error();
        }
        if (name == "cv") {
            auto r = tls::parse_certificate_verify(body);
            return r ? "" : r.error();
        }
        if (name == "cert12") {
            auto r = tls::parse_certificate_message12(body);
            return r ? "" : r.error();
        }
        if (name == "request12") {
            auto r = tls::parse_certificate_request12(body);
            return r ? "" : r.error();
        }
        if (name == "ske") {
            auto r = tls::parse_server_key_exchange(body);
            return r ? "" : r.error();
        }
        // Names not matched above end up here, so a misspelt name in a row would be parsed as a
        // DHE message.
        auto r = tls::parse_server_key_exchange_dhe(body);
        return r ? "" : r.error();
    };
    // An empty list is refused for "cert" but accepted for "cert12". In the truncated "cert" row
    // the list length is 0x0d = 13 but the entry needs 3 + 2 + 2 + 7 = 14, so its extensions come
    // up one byte short. The odd length 3 in "request12" can't hold two-byte schemes. An empty
    // signature parses in "cv", as only the format is judged.
    const row rows[] = {
        {"ee", "0000", ""},
        {"ee", "000000", "tls: malformed EncryptedExtensions"},
        {"ee", "0001" "00", "tls handshake: truncated (u16)"},
        {"ee", "0008" "00000000" "00000000", "tls: EncryptedExtensions repeats an extension"},
        {"ee", "0009" "0010000500030268" "32", ""},
        {"cert", "00" "000000", "tls: empty Certificate message"},
        {"cert", "00" "000008" "000002" "3000" "0001" "00", "tls: malformed certificate extensions"},
        {"cert", "00" "00000d" "000002" "3000" "0006" "0005000201ff", "tls: malformed CertificateStatus"},
        {"cert", "00" "00000d" "000002" "3000" "0007" "000500030100ff", "tls handshake: truncated (bytes)"},
        {"status", "", "tls: a CertificateStatus that isn't OCSP"},
        {"status", "02000001ff", "tls: a CertificateStatus that isn't OCSP"},
        {"status", "01000000", "tls: malformed CertificateStatus"},
        {"status", "01000001ff", ""},
        {"cv", "04", "tls handshake: truncated (u16)"},
        {"cv", "04030000", ""},
        {"cert12", "000000", ""},
        {"cert12", "00000100", "tls handshake: truncated (u24)"},
        {"cert12", "00000000", "tls: malformed Certificate"},
        {"request12", "0101" "0003040300" "0000", "tls: malformed CertificateRequest"},
        {"request12", "0101" "00020403" "0000", ""},
        {"ske", "", "tls handshake: truncated (u8)"},
        {"ske", "01", "tls: ServerKeyExchange is not for a named curve"},
        {"ske", "03001d0101" "0403" "0001", "tls: malformed ServerKeyExchange signature"},
        {"ske", "03001d0101" "0403" "000100", ""},
        {"dhe", "0001ff0001", "tls: malformed DHE ServerKeyExchange"},
        {"dhe", "0001ff000102000103" "0401" "000100" "00", "tls: malformed ServerKeyExchange signature"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name + " " + r.body);
        EXPECT_EQ(run(r.name, from_hex(r.body)), r.error);
    }
    // The kept params are curve type 03, group 001d, key length 01 and key 01. They stop before
    // the scheme and signature, because the server's signature covers exactly these bytes as
    // received.
    auto ske = tls::parse_server_key_exchange(from_hex("03001d0101" "0403" "000100"));
    EXPECT_EQ(to_hex(ske->params), "03001d0101");
}

// The result holds a span into share, so share must outlive it; passing a temporary would leave
// key_share dangling.
tls::client_hello_params tls13_hello(const std::vector<std::byte>& share) {
    tls::client_hello_params hello;
    hello.session_id.assign(32, std::byte{1});
    hello.cipher_suites = {0x1301};
    hello.server_name = "localhost";
    hello.key_share = share;
    hello.signature_schemes = {0x0403};
    hello.supported_versions = {0x0304};
    hello.supported_groups = {0x001d};
    hello.status_request = true;
    // This and the ticket below belong to TLS 1.2. They are set so that a hello offering only TLS
    // 1.3 can be seen to leave them out.
    hello.encrypt_then_mac = true;
    hello.session_ticket = std::vector<std::byte>{};
    return hello;
}

// The extension types of a ClientHello, in order.
std::vector<std::uint16_t> extension_types(const std::vector<std::byte>& message) {
    // Skips the handshake header (one type byte, three length bytes), the version and the random.
    // The next three reads step over session id, suites and compression methods, and must stay in
    // wire order to reach the extensions.
    tls::codec::reader r(std::span<const std::byte>(message).subspan(4 + 2 + 32));
    (void)r.vec8();
    (void)r.vec16();
    (void)r.vec8();
    auto block = r.vec16();
    std::vector<std::uint16_t> types;
    tls::codec::reader e(*block);
    while (!e.empty()) {
        // The data has to be skipped after each type, or its bytes would be taken for the next
        // type. Results are dereferenced unchecked, so the message must be well formed.
        types.push_back(*e.u16());
        (void)e.vec16();
    }
    return types;
}

TEST(ClientHelloBuilder, WritesOnlyTheExtensionsOfTheOfferedVersions) {
    const std::vector<std::byte> share(32, std::byte{9});
    auto hello = tls13_hello(share);
    auto message = tls::build_client_hello(hello);
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)[0], std::byte{1});
    // Types 22 (encrypt_then_mac) and 35 (session_ticket) are absent although the parameters ask
    // for them, while status_request (5) is still written.
    EXPECT_EQ(extension_types(*message), (std::vector<std::uint16_t>{0, 10, 13, 51, 43, 5}));

    // Adding TLS 1.2 brings in 11, 23, 0xff01, 22 and 35, and the TLS 1.3 extensions stay.
    hello.supported_versions.push_back(0x0303);
    hello.alpn_protocols = {"http/1.1"};
    std::vector<std::byte> cookie(100, std::byte{'c'});
    hello.cookie = std::span<const std::byte>(cookie);
    // Setting psk is enough to get psk_key_exchange_modes (45), though psk_modes is still false.
    // pre_shared_key (41) comes last, as TLS 1.3 requires.
    hello.psk = tls::psk_offer{std::vector<std::byte>(10), 7, 32};
    message = tls::build_client_hello(hello);
    ASSERT_TRUE(message);
    EXPECT_EQ(extension_types(*message), (std::vector<std::uint16_t>{0, 10, 13, 51, 43, 11, 23, 0xff01, 22, 35, 16, 5, 44, 45, 41}));
    // The message ends with the binder: length byte 0x20 = 32, then 32 zero bytes. A real binder
    // is a MAC over the hello before it, so it can't be known while the hello is being built.
    EXPECT_EQ(to_hex(std::span(*message).last(33)), "20" + std::string(64, '0'));

    // A cookie that fits its own extension leaves no room in the extensions block.
    std::vector<std::byte> big(65533, std::byte{'c'});
    // With its own two-byte length the cookie makes 65535 bytes of extension data, the largest a
    // 16-bit length can state. The four-byte extension header alone then pushes the block over
    // that limit.
    hello.cookie = std::span<const std::byte>(big);
    message = tls::build_client_hello(hello);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error(), "tls: too long for its length field: the ClientHello extensions");
}

TEST(Codec, NamesSuitesAlertsAndNumbers) {
    auto p = tls::params_of(0x1301);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kx, tls::key_exchange::tls13);
    EXPECT_EQ(p->cipher, tls::cipher_id::aes_128_gcm);
    EXPECT_EQ(p->hash, ze::networking::crypto::hash_id::sha256);
    EXPECT_FALSE(p->cbc);
    // For this CBC suite hash and mac_hash are separate fields that happen to agree, so both are
    // checked.
    p = tls::params_of(0xc028);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kx, tls::key_exchange::ecdhe_rsa);
    EXPECT_EQ(p->cipher, tls::cipher_id::aes_256_cbc);
    EXPECT_EQ(p->hash, ze::networking::crypto::hash_id::sha384);
    EXPECT_EQ(p->mac_hash, ze::networking::crypto::hash_id::sha384);
    EXPECT_TRUE(p->cbc);
    EXPECT_FALSE(tls::params_of(0x00ff));
    // A code without a name gets a fallback text instead of an error.
    EXPECT_EQ(tls::describe(3), "unknown_alert");
    EXPECT_EQ(tls::describe(116), "certificate_required");
    EXPECT_EQ(tls::detail::hex16(0x1d), "0x001d");

    // 0x1000000 is one more than 0xffffff, the largest value of the three-byte handshake length.
    auto wrapped = tls::wrap_handshake(tls::handshake_type::finished, std::vector<std::byte>(0x1000000));
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error(), "tls: too long for its length field: a handshake message");
}

}  // namespace
