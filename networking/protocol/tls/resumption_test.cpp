// TLS 1.3 resumption against openssl s_server and a scripted server: tickets offered as
// pre-shared keys, with the binder recomputed after a HelloRetryRequest, offered only where
// their certificates are accepted, and nothing kept from a server that is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "networking/crypto/pem.hpp"
#include "networking/crypto/x509/certificate.hpp"
#include "networking/crypto/x509/trust_store.hpp"
#include "networking/protocol/tls/client.hpp"
#include "networking/protocol/tls/session_cache.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "tests/support/tls_exchange.hpp"

namespace {

using namespace std::chrono_literals;
namespace tls = ze::networking::protocol::tls;
using ze::test::tls_lab;
using namespace ze::test::tls_peers;

// A ticket no server issued, for a leaf of the lab: offered, since its certificates are
// accepted, and refused by the server, which does not know it.
tls::resumable13 forged_ticket(const std::string& leaf) {
    tls::resumable13 forged;
    for (const auto& name : {leaf + ".pem", std::string("inter.pem"), std::string("root.pem")}) {
        const auto blocks = ze::networking::crypto::pem_decode_all(ze::test::read_file(tls_lab::get().file(name)));
        EXPECT_TRUE(blocks && blocks->size() == 1);
        auto certificate = ze::networking::crypto::x509::parse_certificate(blocks->front().der);
        EXPECT_TRUE(certificate);
        if (certificate) forged.peer_chain.push_back(std::move(*certificate));
    }
    forged.ticket.assign(100, std::byte{0x5a});
    forged.psk.assign(32, std::byte{1});
    forged.suite = 0x1301;
    forged.issued_ms = tls::unix_milliseconds();
    forged.lifetime = 3600;
    return forged;
}

using TlsResumption = with_openssl;

TEST_F(TlsResumption, TheSecondConnectionResumesWithATicket) {
    struct row {
        std::vector<std::string> options;
        std::string leaf;
    };
    const row rows[] = {
        {{}, "good-p256"},
        // A HelloRetryRequest: the second ClientHello binds the PSK over the new transcript.
        {{"-groups", "P-256"}, "good-p256"},
        // A SHA-384 suite: binders and the resumption PSK of another length.
        {{"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "good-rsa"},
        // Stateful tickets: the server keeps the session, the ticket names it.
        {{"-no_ticket"}, "good-p256"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.options));
        s_server server(r.options, r.leaf);
        auto config = lab_config();
        config.session_cache = std::make_shared<tls::session_cache>(256, 4);
        const auto key = "localhost:" + std::to_string(server.port());
        const auto first = exchange(server.port(), config);
        EXPECT_EQ(first.error(), "");
        EXPECT_NE(first.received.find("New, TLSv1.3"), std::string::npos) << first.received;
        const auto tickets = config.session_cache->tickets_of(key);
        EXPECT_GE(tickets, 1u);
        for (int i = 0; i < 2; ++i) {
            const auto again = exchange(server.port(), config);
            EXPECT_EQ(again.error(), "");
            EXPECT_NE(again.received.find("Reused, TLSv1.3"), std::string::npos) << again.received;
        }
    }
}

TEST_F(TlsResumption, ATicketTheServerDoesNotKnowGivesAFullHandshakeAndIsGone) {
    s_server server({});
    auto config = lab_config();
    config.session_cache = std::make_shared<tls::session_cache>(256, 4);
    const auto key = "localhost:" + std::to_string(server.port());
    config.session_cache->put(key, forged_ticket("good-p256"));
    const auto result = exchange(server.port(), config);
    EXPECT_EQ(result.error(), "");
    EXPECT_NE(result.received.find("New, TLSv1.3"), std::string::npos);
    EXPECT_GE(config.session_cache->tickets_of(key), 1u);
    EXPECT_NE(exchange(server.port(), config).received.find("Reused, TLSv1.3"), std::string::npos);
}

// A resumed handshake checks no certificate: a ticket is offered only to a configuration
// that accepts the certificates it was issued with.
TEST_F(TlsResumption, ATicketIsOfferedOnlyWhereItsCertificatesAreAccepted) {
    s_server server({});
    const auto cache = std::make_shared<tls::session_cache>(256, 4);
    const auto key = "localhost:" + std::to_string(server.port());
    auto trusting = lab_config();
    trusting.session_cache = cache;
    auto other_anchors = trusting;
    other_anchors.trust = std::make_shared<ze::networking::crypto::x509::trust_store>();
    ASSERT_TRUE(other_anchors.trust->add_pem_file(tls_lab::get().file("other-root.pem")));
    auto pinned_elsewhere = trusting;
    pinned_elsewhere.chain_pins = {std::array<std::byte, 32>{}};

    for (const auto* refusing : {&other_anchors, &pinned_elsewhere}) {
        EXPECT_EQ(exchange(server.port(), trusting).error(), "");
        ASSERT_GE(cache->tickets_of(key), 1u);
        const auto refused = exchange(server.port(), *refusing);
        EXPECT_EQ(refused.error().rfind("tls: certificate verify failed: ", 0), 0u) << refused.error();
    }
}

// The leaf's responder says "revoked" only after the server's tickets have arrived: they
// must not outlive the refusal, or the next connection would resume past every check.
TEST_F(TlsResumption, ARefusedServerLeavesNoTicketBehind) {
    const auto revoked = ze::test::read_file(tls_lab::get().file("revoked.ocsp.der"));
    s_server server({}, "revoked");
    auto config = lab_config();
    config.session_cache = std::make_shared<tls::session_cache>(256, 4);
    config.revocation = 1;
    config.fetch_ocsp = [revoked](const std::string&, std::vector<std::byte>, tls::fetch_completion done) {
        const auto bytes = std::as_bytes(std::span(revoked));
        shared_loop()->set_timeout(200ms, [done, body = std::vector<std::byte>(bytes.begin(), bytes.end())] { done(body); });
    };
    const auto key = "localhost:" + std::to_string(server.port());
    // Tickets from earlier go too: a failed resumption forgets the host.
    config.session_cache->put(key, forged_ticket("revoked"));
    config.session_cache->put(key, forged_ticket("revoked"));

    const std::string refused = "tls: certificate verify failed: certificate revoked (revoked, ";
    const auto first = exchange(server.port(), config);
    EXPECT_EQ(first.error().substr(0, refused.size()), refused) << first.error();
    EXPECT_EQ(config.session_cache->tickets_of(key), 0u);
    const auto second = exchange(server.port(), config);
    EXPECT_EQ(second.error(), first.error());
    EXPECT_EQ(config.session_cache->tickets_of(key), 0u);
}

// The server logs each resumption it accepts.
TEST_F(TlsClientGnutls, ResumesWithATicket) {
    gnutls_server server(dir);
    auto config = lab_config();
    config.session_cache = std::make_shared<tls::session_cache>(256, 4);
    EXPECT_EQ(exchange(server.port(), config).error(), "");
    EXPECT_EQ(server.log().find("*** This is a resumed session"), std::string::npos);
    const auto again = exchange(server.port(), config);
    EXPECT_EQ(again.error(), "");
    EXPECT_NE(again.received.find("TLS1.3"), std::string::npos);
    EXPECT_NE(server.log().find("*** This is a resumed session"), std::string::npos) << server.log();
}

// A TLS 1.3 server of the test's own: tickets no real server sends.
TEST(TlsResumptionFixture, TicketsThatCannotBeOfferedAreNotKeptAndTheConnectionGoesOn) {
    ASSERT_EQ(tls_lab::get().error(), "");
    struct row {
        std::string size;
        std::size_t kept;
        std::string offered;  // the identity length the next ClientHello offers
    };
    // The ClientHello's extensions hold at most 65,535 bytes, the other extensions included.
    const row rows[] = {{"60000", 1, "60000"}, {"65400", 0, "-"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        ze::test::scratch_directory dir("pelk-tls-resumption");
        fixture_server server(dir, "tls13:" + tls_lab::get().dir().string() + ":" + r.size);
        auto config = lab_config();
        config.session_cache = std::make_shared<tls::session_cache>(256, 4);
        const auto first = exchange(server.port(), config);
        EXPECT_EQ(first.error(), "");
        EXPECT_EQ(first.received, "HTTP/1.0 200 OK\r\n\r\nfixture page\n");
        EXPECT_EQ(config.session_cache->tickets_of("localhost:" + std::to_string(server.port())), r.kept);
        const auto second = exchange(server.port(), config);
        EXPECT_EQ(second.error(), "");
        EXPECT_EQ(server.report(), "-\n" + r.offered + "\n");
    }
}

TEST(TlsResumptionFixture, AMalformedNewSessionTicketFailsOnceAndLeavesTheCacheAsItWas) {
    ASSERT_EQ(tls_lab::get().error(), "");
    // lifetime 3600, age_add, a nonce, an empty ticket (which TLS 1.3 forbids), no extensions.
    const std::string malformed = "x:00000e10" "00000001" "0100" "0000" "0000";
    ze::test::scratch_directory dir("pelk-tls-resumption");
    fixture_server server(dir, "tls13:" + tls_lab::get().dir().string() + ":" + malformed + ",100");
    auto config = lab_config();
    config.session_cache = std::make_shared<tls::session_cache>(256, 4);
    tls::resumable13 other;
    other.ticket.assign(10, std::byte{1});
    other.suite = 0x1301;
    other.issued_ms = tls::unix_milliseconds();
    other.lifetime = 3600;
    config.session_cache->put("other.example:443", other);
    const auto result = exchange(server.port(), config);
    EXPECT_EQ(result.error(), "tls: malformed NewSessionTicket");
    EXPECT_EQ(std::count_if(result.events.begin(), result.events.end(),
                            [](const std::string& e) { return e.rfind("error: ", 0) == 0; }),
              1);
    EXPECT_EQ(config.session_cache->hosts13(), 1u);
    EXPECT_EQ(config.session_cache->tickets_of("other.example:443"), 1u);
}

}  // namespace
