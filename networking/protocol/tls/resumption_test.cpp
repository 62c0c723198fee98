// TLS 1.3 resumption against openssl s_server: tickets offered as pre-shared keys, with
// the binder recomputed after a HelloRetryRequest, and nothing kept from a server that is
// refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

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

class TlsResumption : public testing::Test {
protected:
    void SetUp() override {
        if (!ze::test::have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
        ASSERT_EQ(tls_lab::get().error(), "");
    }
};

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
    tls::resumable13 unknown;
    unknown.ticket.assign(100, std::byte{0x5a});
    unknown.psk.assign(32, std::byte{1});
    unknown.suite = 0x1301;
    unknown.issued_ms = tls::unix_milliseconds();
    unknown.lifetime = 3600;
    config.session_cache->put(key, unknown);
    const auto result = exchange(server.port(), config);
    EXPECT_EQ(result.error(), "");
    EXPECT_NE(result.received.find("New, TLSv1.3"), std::string::npos);
    EXPECT_GE(config.session_cache->tickets_of(key), 1u);
    EXPECT_NE(exchange(server.port(), config).received.find("Reused, TLSv1.3"), std::string::npos);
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
    // A ticket from earlier goes too: a failed resumption forgets the host.
    tls::resumable13 earlier;
    earlier.ticket.assign(100, std::byte{0x5a});
    earlier.psk.assign(32, std::byte{1});
    earlier.suite = 0x1301;
    earlier.issued_ms = tls::unix_milliseconds();
    earlier.lifetime = 3600;
    config.session_cache->put(key, earlier);
    config.session_cache->put(key, earlier);

    const std::string refused = "tls: certificate verify failed: certificate revoked (revoked, ";
    const auto first = exchange(server.port(), config);
    EXPECT_EQ(first.error().substr(0, refused.size()), refused) << first.error();
    EXPECT_EQ(config.session_cache->tickets_of(key), 0u);
    const auto second = exchange(server.port(), config);
    EXPECT_EQ(second.error(), first.error());
    EXPECT_EQ(config.session_cache->tickets_of(key), 0u);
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
