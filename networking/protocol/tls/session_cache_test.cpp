// The session cache on its own, the NewSessionTicket parser, and many connections on many
// threads sharing one cache (run under ThreadSanitizer by ze_tls_tsan_tests).
#include "networking/protocol/tls/session_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "networking/crypto/test_vectors.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/shell_command.hpp"
#include "tests/support/tls_exchange.hpp"

namespace {

namespace tls = ze::networking::protocol::tls;
using ze::networking::crypto::testing::from_hex;

// Checks the session cache by itself, the NewSessionTicket parser on literal bytes, and one cache
// shared by many threads. The tests make records under readable names, put them in through the
// public calls and judge the cache by what comes back and by its counters. Expiry is tested by
// backdating a record, so no test sleeps for it. The threaded tests collect their results per
// thread or under a lock and compare them only after joining.
std::vector<std::byte> owned_bytes(const std::string& text) {
    const auto span = std::as_bytes(std::span(text));
    return {span.begin(), span.end()};
}

// The default issue time is evaluated at each call, so a ticket made without one is fresh for an
// hour. The name becomes the ticket bytes, which is how a test recognises the ticket when it comes
// out again.
tls::resumable13 ticket(const std::string& name, std::int64_t issued_ms = tls::unix_milliseconds(),
                        std::uint32_t lifetime = 3600) {
    tls::resumable13 t;
    t.ticket = owned_bytes(name);
    t.psk = std::vector<std::byte>(32, std::byte{7});
    t.suite = 0x1301;
    t.issued_ms = issued_ms;
    t.lifetime = lifetime;
    return t;
}

// The tickets of a host in the order take13 gives them, emptying it.
std::vector<std::string> drain(tls::session_cache& cache, const std::string& key) {
    // Works because take13 removes what it returns: the loop ends at the first empty answer. The
    // names are built from pointer and length, since the stored bytes carry no terminator.
    std::vector<std::string> names;
    while (auto t = cache.take13(key)) names.emplace_back(reinterpret_cast<const char*>(t->ticket.data()), t->ticket.size());
    return names;
}

// Covers both caps. They choose differently: within a host the oldest ticket goes, while among
// hosts the key that sorts first goes, whatever its age.
TEST(SessionCache, KeepsTheNewestTicketsPerHostAndDropsTheFirstHostInByteOrder) {
    tls::session_cache cache(256, 4);
    for (const auto* name : {"t1", "t2", "t3", "t4", "t5"}) cache.put("example.org:443", ticket(name));
    // Five puts against a cap of four push out t1, the oldest.
    EXPECT_EQ(cache.tickets_of("example.org:443"), 4u);
    EXPECT_EQ(drain(cache, "example.org:443"), (std::vector<std::string>{"t5", "t4", "t3", "t2"}));
    // Taking a host's last ticket also removes its key, so emptied hosts don't count against the
    // host cap.
    EXPECT_EQ(cache.hosts13(), 0u);

    // b0 to b255 fill the cap exactly, so the next new key makes 257 and forces one out.
    for (int i = 0; i < 256; ++i) cache.put("b" + std::to_string(i) + ":443", ticket("old"));
    // The newest host goes when its key sorts first.
    cache.put("a:443", ticket("new"));
    EXPECT_EQ(cache.hosts13(), 256u);
    // A host that was evicted and one that was never stored look alike: the count is 0.
    EXPECT_EQ(cache.tickets_of("a:443"), 0u);
    // "c:443" sorts after the b keys, so this time the victim is "b0:443", the first of them in
    // byte order.
    cache.put("c:443", ticket("new"));
    EXPECT_EQ(cache.hosts13(), 256u);
    EXPECT_EQ(cache.tickets_of("c:443"), 1u);
    EXPECT_EQ(cache.tickets_of("b0:443"), 0u);
}

// Expiry is noticed when a ticket is taken. The expired ticket is put last, so it is the newest
// and take13 has to pass over it to reach the fresh one.
TEST(SessionCache, TakesTheNewestUnexpiredTicketAndForgetsAHostWithNone) {
    tls::session_cache cache(256, 4);
    const auto now = tls::unix_milliseconds();
    const std::string key = "example.org:443";
    cache.put(key, ticket("fresh", now));
    // Issued 10 seconds ago with a lifetime of 5, this ticket ran out 5 seconds before now.
    cache.put(key, ticket("expired", now - 10'000, 5));
    EXPECT_EQ(drain(cache, key), (std::vector<std::string>{"fresh"}));
    EXPECT_EQ(cache.hosts13(), 0u);

    // With nothing but an expired ticket the take comes back empty, and the key must go as well.
    cache.put(key, ticket("expired", now - 10'000, 5));
    EXPECT_FALSE(cache.take13(key));
    EXPECT_EQ(cache.hosts13(), 0u);
    // A forgotten host can be filled again like a new one.
    cache.put(key, ticket("again", now));
    EXPECT_EQ(cache.tickets_of(key), 1u);
    EXPECT_FALSE(cache.take13("other.org:443"));
}

// Unlike a ticket, a TLS 1.2 session may be used many times, so looking it up must leave it in
// place. The host cap is 2 here to make eviction easy to reach.
TEST(SessionCache, Tls12SessionsAreCopiedOutUntilTheyExpireOrTheHostIsErased) {
    tls::session_cache cache(2, 4);
    const auto now = tls::unix_milliseconds();
    tls::resumable12 session{owned_bytes("id"), {}, std::vector<std::byte>(48, std::byte{1}), 0xc02b, now + 60'000, {}};
    cache.put12("a:443", session);
    ASSERT_TRUE(cache.find12("a:443"));
    // The second lookup of the same key succeeds only because the first one handed out a copy.
    EXPECT_EQ(cache.find12("a:443")->session_id, owned_bytes("id"));
    // A later session of the host replaces the first.
    session.session_id.clear();
    // The record changes from an id session to a ticket session; one of the two fields is left
    // empty in either form.
    session.ticket = owned_bytes("ticket");
    cache.put12("a:443", session);
    EXPECT_EQ(cache.find12("a:443")->ticket, owned_bytes("ticket"));
    EXPECT_EQ(cache.hosts12(), 1u);

    // One millisecond in the past is enough. The put raises the count to two hosts, and the failed
    // lookup erases "b:443" and brings it back to one.
    session.expires_ms = now - 1;
    cache.put12("b:443", session);
    EXPECT_FALSE(cache.find12("b:443"));
    EXPECT_EQ(cache.hosts12(), 1u);

    // Two hosts at most: "a" sorts first and goes.
    session.expires_ms = now + 60'000;
    cache.put12("b:443", session);
    cache.put12("c:443", session);
    EXPECT_FALSE(cache.find12("a:443"));
    EXPECT_EQ(cache.hosts12(), 2u);

    // The host now has an entry in both maps, and one erase must clear the two of them without
    // touching "c:443".
    cache.put("b:443", ticket("t"));
    cache.erase("b:443");
    EXPECT_FALSE(cache.find12("b:443"));
    EXPECT_EQ(cache.tickets_of("b:443"), 0u);
    EXPECT_TRUE(cache.find12("c:443"));
}

// The hex strings are split at field borders. In the first, 00001c20 is 7200 seconds, 01 is the
// nonce length, 0002 the ticket length and 0008 the length of the extensions.
TEST(NewSessionTicket, ParsesBothFormsAndRefusesAnythingElseWithOneText) {
    // lifetime 7200, age_add 0x01020304, nonce "00", ticket "abcd", an early_data extension.
    const auto tls13 = from_hex("00001c20" "01020304" "0100" "0002abcd" "0008" "002a000400004000");
    auto parsed = tls::parse_new_session_ticket(tls13, true);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->lifetime, 7200u);
    EXPECT_EQ(parsed->age_add, 0x01020304u);
    EXPECT_EQ(parsed->nonce, from_hex("00"));
    EXPECT_EQ(parsed->ticket, from_hex("abcd"));

    // The TLS 1.2 form goes from the lifetime (0x12c is 300) straight to the ticket length, so
    // age_add and nonce keep their defaults.
    parsed = tls::parse_new_session_ticket(from_hex("0000012c" "0003abcdef"), false);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->lifetime, 300u);
    EXPECT_EQ(parsed->age_add, 0u);
    EXPECT_TRUE(parsed->nonce.empty());
    EXPECT_EQ(parsed->ticket, from_hex("abcdef"));
    // A TLS 1.2 server withdraws its ticket offer with an empty one.
    parsed = tls::parse_new_session_ticket(from_hex("00000000" "0000"), false);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->ticket.empty());

    struct row {
        std::string hex;
        bool tls13;
    };
    // Each row breaks one form of the message. A nonce length of 05 swallows aa0002abcd and leaves
    // only 0000 for the ticket length; 0003abcd promises three bytes and brings two.
    const row malformed[] = {
        {"", true},
        {"00001c20", true},
        {"00001c20" "01020304" "0100" "0000" "0000", true},    // empty ticket
        {"00001c20" "01020304" "0100" "0002abcd", true},       // no extensions
        {"00001c20" "01020304" "0100" "0002abcd" "000500", true},  // extensions cut short
        {"00001c20" "01020304" "0100" "0002abcd" "0000" "00", true},  // a byte too many
        {"00001c20" "01020304" "05aa" "0002abcd" "0000", true},  // nonce cut short
        {"0000012c" "0003abcd", false},
        {"0000012c" "0002abcd" "0000", false},  // TLS 1.2 tickets have no extensions
    };
    for (const auto& r : malformed) {
        SCOPED_TRACE(r.hex);
        const auto result = tls::parse_new_session_ticket(from_hex(r.hex), r.tls13);
        // Asserted rather than expected, because error() is read next and there has to be one.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "tls: malformed NewSessionTicket");
    }
}

// Threads take tickets of two hosts while others store and erase TLS 1.2 sessions: each
// ticket comes out exactly once.
TEST(SessionCache, EachTicketIsTakenOnceAcrossThreads) {
    // Each host gets 500 tickets, well under the cap of 1000, so a missing ticket can't be put
    // down to eviction.
    tls::session_cache cache(256, 1000);
    const std::string keys[] = {"one.example:443", "two.example:443"};
    for (int i = 0; i < 1000; ++i) cache.put(keys[i % 2], ticket(std::to_string(i)));
    // One list per thread: each thread appends to its own element alone, so no lock is needed.
    std::vector<std::vector<std::string>> taken(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The index is captured by value, because the loop variable changes while the threads run.
        threads.emplace_back([&, t] {
            for (int round = 0;; ++round) {
                const auto& key = keys[(t + round) % 2];
                cache.put12(key,
                            tls::resumable12{{}, owned_bytes("x"), {}, 0xc02b, tls::unix_milliseconds() + 1000, {}});
                (void)cache.find12(key);
                auto got = cache.take13(key);
                // Nothing puts tickets once the threads have started, so a host found empty stays
                // empty. Missing on both hosts therefore means the work is done.
                if (!got) got = cache.take13(keys[(t + round + 1) % 2]);
                if (!got) return;
                taken[static_cast<std::size_t>(t)].emplace_back(reinterpret_cast<const char*>(got->ticket.data()),
                                                                got->ticket.size());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The multiset keeps duplicates. Its size alone would miss one ticket lost and another taken
    // twice; the set of distinct names beside it rules that out.
    std::multiset<std::string> all;
    for (const auto& names : taken) all.insert(names.begin(), names.end());
    EXPECT_EQ(all.size(), 1000u);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 1000u);
}

// 8 threads, each with a loop of its own, make 50 connections each to two servers through
// one cache: every connection is served, and resumed ones are among them. Built with
// ThreadSanitizer, which watches the cache between the loops.
TEST(SessionCache, ManyConnectionsOnManyThreadsShareOneCache) {
#ifndef __SANITIZE_THREAD__
    GTEST_SKIP() << "runs in the ThreadSanitizer build (ze_tls_tsan_tests)";
#endif
    PELK_REQUIRE_PEER(ze::test::have_program("openssl"), "openssl");
    using namespace ze::test::tls_peers;
    ASSERT_EQ(ze::test::tls_lab::get().error(), "");
    s_server first({});
    // The second server is limited to P-256. The servers listen on different ports, so their
    // tickets are kept under different keys.
    s_server second({"-groups", "P-256"});
    auto config = lab_config();
    // Eight threads compete for at most four tickets per server, so how many connections resume
    // depends on timing.
    config.session_cache = std::make_shared<tls::session_cache>(256, 4);
    std::atomic<int> served{0}, reused{0};
    std::vector<std::string> errors;
    std::mutex errors_mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            auto loop = std::make_shared<ze::core::io::event_loop>();
            loop->start();
            for (int i = 0; i < 50; ++i) {
                // Thread and round together pick the server, so each thread alternates and the
                // threads start out split between the two.
                const auto port = (t + i) % 2 ? first.port() : second.port();
                const auto result = exchange(port, config, "GET / HTTP/1.0\r\n\r\n", "localhost", loop);
                if (!result.error().empty()) {
                    std::lock_guard lock(errors_mutex);
                    errors.push_back(result.error());
                    continue;
                }
                // The text of a resumed connection contains both strings, so it adds to served as
                // well as to reused.
                if (result.received.find("TLSv1.3") != std::string::npos) ++served;
                if (result.received.find("Reused, TLSv1.3") != std::string::npos) ++reused;
            }
            loop->stop();
        });
    }
    for (auto& thread : threads) thread.join();
    // The message is evaluated only when the check fails, and then there is a first error to show.
    EXPECT_TRUE(errors.empty()) << errors.front();
    // 8 threads times 50 connections. The reuse check below asks only for more than a quarter of
    // them, as the exact number varies from run to run.
    EXPECT_EQ(served.load(), 400);
    EXPECT_GT(reused.load(), 100);
}

}  // namespace
