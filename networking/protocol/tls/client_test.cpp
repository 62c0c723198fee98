// The client against real servers (openssl s_server, gnutls-serv) and a scripted one.
#include "networking/protocol/tls/client.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "networking/crypto/openssl_peer.hpp"
#include "networking/crypto/x509/certificate.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "tests/support/stream_recorder.hpp"
#include "tests/support/tls_exchange.hpp"
#include "tests/support/tls_lab.hpp"

namespace {

using namespace std::chrono_literals;
namespace tls = ze::networking::protocol::tls;
using ze::test::peer_process;
using ze::test::stream_recorder;
using ze::test::tls_lab;
using namespace ze::test::tls_peers;

// Converts a PEM certificate to DER by having openssl write cert.der and reading it back through
// the same openssl object, so the command and the read must share that object. The path goes into
// the command in single quotes and so must not hold one itself.
std::vector<std::byte> der_of(const std::string& pem) {
    ze::networking::crypto::testing::openssl_peer openssl;
    openssl.run("openssl x509 -in '" + pem + "' -outform DER -out cert.der");
    return openssl.read("cert.der");
}

// The lab client identity: its P-256 key and certificate.
tls::client_identity lab_identity() {
    // The key is not parsed here: the private scalar is cut out of openssl's text dump, after its
    // "priv:" label, and brought to a fixed width before it becomes a key.
    const auto& lab = tls_lab::get();
    ze::networking::crypto::testing::openssl_peer openssl;
    // A dumped scalar need not be 32 bytes long. With a leading zero it can be 33, and the loop
    // below strips that; a small one can be 31, and the insert after it pads the front.
    auto scalar = ze::networking::crypto::testing::text_dump_field(
        openssl.run("openssl pkey -in '" + lab.file("client.key") + "' -text -noout"), "priv:");
    while (scalar.size() > 32 && scalar.front() == std::byte{0}) scalar.erase(scalar.begin());
    // Padding goes in front because the scalar is big-endian: 31 bytes gain one zero, 32 gain
    // none. A P-256 scalar is below 2^256, so once the zeros are stripped it fits.
    scalar.insert(scalar.begin(), 32 - scalar.size(), std::byte{0});
    // The chain holds the client's certificate alone, as its first entry. The tests that need a
    // long Certificate message append to it and leave that entry in front.
    return {tls::keys::ecdsa_key{ze::networking::crypto::ec_curve::p256, scalar}, {der_of(lab.file("client.pem"))}};
}

using TlsClient = with_openssl;

// Starts one server per row, limited to one suite and one leaf, and looks for the suite's name in
// the page that the server itself writes about the connection. The proof thus comes from the
// peer's view and not from the client's own state.
TEST_F(TlsClient, ServesThePageForEachSuiteAndKeyKind) {
    struct row {
        std::string suite;
        std::string leaf;
    };
    // A TLS 1.3 suite says nothing about the signature, so suites and keys can be paired freely:
    // three rows cover the suites on a P-256 leaf, and the other three cover P-384, RSA and
    // Ed25519 keys.
    const row rows[] = {
        {"TLS_AES_128_GCM_SHA256", "good-p256"},  {"TLS_AES_256_GCM_SHA384", "good-p256"},
        {"TLS_CHACHA20_POLY1305_SHA256", "good-p256"}, {"TLS_AES_128_GCM_SHA256", "good-p384"},
        {"TLS_AES_256_GCM_SHA384", "good-rsa"},  {"TLS_CHACHA20_POLY1305_SHA256", "good-ed25519"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.suite + " with " + r.leaf);
        s_server server({"-ciphersuites", r.suite}, r.leaf);
        const auto result = exchange(server.port(), lab_config());
        // An empty error() stands for an exchange that reported none, so it is checked before the
        // page is searched.
        EXPECT_EQ(result.error(), "");
        EXPECT_NE(result.received.find("New, TLSv1.3, Cipher is " + r.suite), std::string::npos) << result.received;
        EXPECT_EQ(result.events.front(), "connect");
    }
}

// The rows vary the leaf and the chain the server sends, and the expected text names the reason
// for the refusal. Two further cases then change the client's configuration against a server with
// default arguments.
TEST_F(TlsClient, RefusesCertificatesThatDoNotProveTheHost) {
    struct row {
        std::string leaf;
        std::string chain;
        std::string host;
        std::string error;
    };
    // Rows append their reason to this common prefix. The loop-leaf row adds nothing, so any
    // reason for failed verification satisfies it.
    const std::string failed = "tls: certificate verify failed: ";
    const row rows[] = {
        {"expired", "inter.pem", "localhost", failed + "certificate expired"},
        {"other-name", "inter.pem", "localhost", failed + "hostname mismatch"},
        {"self-signed", "inter.pem", "localhost", failed + "no trusted issuer"},
        {"other-ca", "other-root.pem", "localhost", failed + "no trusted issuer"},
        // 30 self-issued CAs of one name and key: the path search must stay bounded.
        {"loop-leaf", "selfissued-chain.pem", "localhost", failed},
        {"must-staple", "inter.pem", "localhost",
         failed + "the certificate requires a stapled OCSP response (must-staple), and none was sent"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.leaf);
        s_server server({}, r.leaf, r.chain);
        // The time limit is there for the loop-leaf row: with many interchangeable issuers, a
        // search that tried each ordering would run far beyond five seconds.
        const auto start = std::chrono::steady_clock::now();
        const auto result = exchange(server.port(), lab_config(), "GET / HTTP/1.0\r\n\r\n", r.host);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        // A single event means the error came with no "connect" and no data before it. This has to
        // be an ASSERT, since the next line indexes the list.
        ASSERT_EQ(result.events.size(), 1u);
        // Compares a prefix: "error: " is 7 characters, so 7 + r.error.size() covers the label and
        // the expected text, and whatever follows is left open.
        EXPECT_EQ(result.events[0].substr(0, 7 + r.error.size()), "error: " + r.error);
    }
    s_server server({});
    auto config = lab_config();
    // Drops the trust store from this copy of the configuration. The next case calls lab_config()
    // again to get one back.
    config.trust.reset();
    EXPECT_EQ(exchange(server.port(), config).error(), "tls: no trust store configured");
    // Hard fail with nothing to ask: unknown, so refused.
    config = lab_config();
    // With 2, a status that stays unknown is a refusal; FetchesOcspResponsesWhenAsked shows 1
    // letting the same kind of gap pass.
    config.revocation = 2;
    EXPECT_EQ(exchange(server.port(), config).error(),
              failed + "revocation status unknown (no OCSP or CRL fetch is configured)");
}

// Covers three staples: one that says revoked, one that meets the must-staple demand, and one that
// is about a different certificate.
TEST_F(TlsClient, JudgesTheStapledOcspResponse) {
    const std::string failed = "tls: certificate verify failed: ";
    {
        // s_server sends the -status_file response to a client that asked for one in its
        // ClientHello, so this result also depends on the client asking.
        s_server server({"-status_file", tls_lab::get().file("revoked.ocsp.der")}, "revoked");
        EXPECT_EQ(exchange(server.port(), lab_config()).error(),
                  failed + "certificate revoked (revoked, its stapled OCSP response)");
    }
    {
        // The same leaf is refused in RefusesCertificatesThatDoNotProveTheHost, where the server
        // has no staple to send. The staple is what changes the outcome here.
        s_server server({"-status_file", tls_lab::get().file("must-staple.ocsp.der")}, "must-staple");
        const auto result = exchange(server.port(), lab_config());
        EXPECT_EQ(result.error(), "");
        EXPECT_NE(result.received.find("New, TLSv1.3"), std::string::npos);
    }
    {
        // A response about another certificate settles nothing.
        s_server server({"-status_file", tls_lab::get().file("good-p256.ocsp.der")}, "must-staple");
        EXPECT_EQ(exchange(server.port(), lab_config()).error(),
                  failed + "the certificate requires a stapled OCSP response (must-staple), and the staple is not "
                           "usable: the response is about another certificate");
    }
}

// The leaf names an OCSP responder; the intermediate names nothing.
TEST_F(TlsClient, FetchesOcspResponsesWhenAsked) {
    const std::string failed = "tls: certificate verify failed: ";
    const auto good = ze::test::read_file(tls_lab::get().file("good-p256.ocsp.der"));
    // The response text is captured by value, so the function owns what it answers with. The URL
    // check shows that the address was taken from the leaf.
    auto answer_good = [good](const std::string& url, std::vector<std::byte>, tls::fetch_completion done) {
        EXPECT_EQ(url, "http://127.0.0.1:1/ocsp");
        const auto bytes = std::as_bytes(std::span(good));
        // The answer is put off to a later pass of the loop, as a real fetch would do, so the
        // client has to wait for it in mid-handshake. The body is a copy, because the deferred
        // call can run after this function has returned.
        shared_loop()->defer([done, body = std::vector<std::byte>(bytes.begin(), bytes.end())] { done(body); });
    };
    s_server server({});
    auto config = lab_config();
    // The leaf gets a good answer, but the intermediate has no source of status. Level 1 accepts
    // that gap, so the exchange below succeeds.
    config.revocation = 1;
    config.fetch_ocsp = answer_good;
    EXPECT_EQ(exchange(server.port(), config).error(), "");
    // Same fetcher, stricter level: the leaf is settled by its response, so the message names the
    // intermediate alone.
    config.revocation = 2;
    EXPECT_EQ(exchange(server.port(), config).error(), failed + "revocation status unknown (lab-intermediate: no CRL)");
    // A fetch that fails hands its reason to the completion as an error value. The reason then
    // appears in the message under the leaf's name, after the intermediate's entry.
    config.fetch_ocsp = [](const std::string&, std::vector<std::byte>, tls::fetch_completion done) {
        shared_loop()->defer([done] { done(ze::networking::crypto::unexpected(std::string("timed out"))); });
    };
    config.revocation = 2;
    EXPECT_EQ(exchange(server.port(), config).error(),
              failed + "revocation status unknown (lab-intermediate: no CRL; localhost: OCSP: timed out; no CRL)");
}

// The server's key signs the handshake in both versions, unless TLS 1.2 has the client
// encrypt to it (RSA key transport): the leaf's keyUsage must allow what the key does,
// whatever the leaf's path proves.
TEST_F(TlsClient, RefusesALeafWhoseKeyUsageForbidsWhatItsKeyDoes) {
    // The two RSA leaves are used in both roles. The signing-only one passes where the key signs
    // and fails under key transport, and the encipherment-only one does the reverse, which ties
    // the refusal to the role and not to the leaf.
    struct row {
        const char* what;
        std::vector<std::string> options;
        std::string leaf;
        bool key_transport;
        std::string error;
    };
    const std::string may_not_sign = "tls: the certificate may not sign (keyUsage lacks digitalSignature)";
    const std::string may_not_encrypt = "tls: the certificate's key may not encrypt (keyUsage lacks keyEncipherment)";
    // In an ECDHE-RSA suite the server signs its ephemeral share with the certificate's key, so
    // this is a signing use although the suite also names RSA.
    const std::vector<std::string> ecdhe = {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"};
    // A suite without ECDHE or DHE in its name has the client encrypt the premaster secret to the
    // certificate's key, with no signature from the server.
    const std::vector<std::string> key_transport = {"-tls1_2", "-cipher", "AES128-GCM-SHA256"};
    // s_server itself serves no ECDSA suite of TLS 1.2 with a key that may not sign.
    const row rows[] = {
        {"TLS 1.3, P-256", {}, "key-agreement-only", false, may_not_sign},
        {"TLS 1.3, RSA", {}, "encipherment-only-rsa", false, may_not_sign},
        {"TLS 1.3, RSA that may sign", {}, "signing-only-rsa", false, ""},
        {"TLS 1.2, ECDHE-RSA", ecdhe, "encipherment-only-rsa", false, may_not_sign},
        {"TLS 1.2, ECDHE-RSA that may sign", ecdhe, "signing-only-rsa", false, ""},
        {"TLS 1.2, RSA key transport", key_transport, "signing-only-rsa", true, may_not_encrypt},
        {"TLS 1.2, RSA key transport that may encrypt", key_transport, "encipherment-only-rsa", true, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        s_server server(r.options, r.leaf);
        auto config = lab_config();
        // RSA key transport has to be switched on for the rows that use it. Otherwise the suite is
        // not offered and the handshake fails before keyUsage is looked at.
        config.allow_rsa_key_exchange = r.key_transport;
        const auto result = exchange(server.port(), config);
        EXPECT_EQ(result.error(), r.error);
        if (r.error.empty()) {
            // Rows without options negotiate TLS 1.3, and those with options begin with -tls1_2,
            // so whether the list is empty decides which version the page must name.
            EXPECT_NE(result.received.find(r.options.empty() ? "New, TLSv1.3" : "New, TLSv1.2"), std::string::npos)
                << result.received;
        } else {
            // Refused before the key is used: nothing reached the application.
            EXPECT_EQ(result.events, (std::vector<std::string>{"error: " + r.error}));
        }
    }
}

// A wildcard over a single label (a top-level domain) proves nothing; this waits for path
// validation to refuse it.
TEST_F(TlsClient, RefusesAWildcardOverATopLevelDomain) {
    s_server server({}, "wildcard-test");
    // The name a.test has one label in front of "test", so a plain label-by-label comparison with
    // the wildcard would accept it. The refusal must come from the rule about what the wildcard
    // stands over.
    EXPECT_EQ(exchange(server.port(), lab_config(), "GET / HTTP/1.0\r\n\r\n", "a.test").error(),
              "tls: certificate verify failed: hostname mismatch");
}

// Limits the server to one group at a time. For P-256 and P-384 the server can name its group in a
// HelloRetryRequest and the client answers with a matching share; for ffdhe2048 there is nothing
// in common to retry with.
TEST_F(TlsClient, HelloRetryRequestForTheNistGroupsAndFailureForFiniteField) {
    for (const std::string group : {"P-256", "P-384"}) {
        SCOPED_TRACE(group);
        s_server server({"-groups", group});
        const auto result = exchange(server.port(), lab_config());
        EXPECT_EQ(result.error(), "");
        EXPECT_NE(result.received.find("New, TLSv1.3"), std::string::npos);
    }
    // The failure is the server's: it finds no group it shares with the client and sends an alert,
    // which the client reports as coming from the peer.
    s_server server({"-groups", "ffdhe2048"});
    EXPECT_EQ(exchange(server.port(), lab_config()).error(), "tls: alert from peer: handshake_failure");
}

// Covers a client certificate that fits in one record, one whose chain does not, and a client with
// no certificate at all.
TEST_F(TlsClient, AnswersACertificateRequest) {
    const auto& lab = tls_lab::get();
    {
        // The capital -Verify makes the client certificate mandatory, where -verify would merely
        // request it. The last case depends on this.
        s_server server({"-Verify", "1", "-CAfile", lab.file("root.pem")});
        auto config = lab_config();
        config.identity = lab_identity();
        const auto result = exchange(server.port(), config);
        EXPECT_EQ(result.error(), "");
        EXPECT_NE(result.received.find("New, TLSv1.3"), std::string::npos);
    }
    {
        // A chain of about 40 KB: the Certificate message spans three records.
        s_server server({"-Verify", "1", "-CAfile", lab.file("root.pem")});
        auto config = lab_config();
        config.identity = lab_identity();
        // The filler is there for bulk and has no part in proving the client. The loop counts the
        // client's own certificate as if it were filler-sized, so the total is an estimate: at 900
        // bytes it would stop at 45 entries, 40,500 bytes. A record holds at most 16,384 bytes,
        // hence three.
        const auto filler = der_of(lab.file("good-rsa.pem"));
        while (config.identity->chain.size() * filler.size() < 40000) config.identity->chain.push_back(filler);
        const auto result = exchange(server.port(), config);
        EXPECT_EQ(result.error(), "");
        EXPECT_NE(result.received.find("New, TLSv1.3"), std::string::npos);
    }
    {
        s_server server({"-Verify", "1", "-CAfile", lab.file("root.pem")});
        // No identity is set. In TLS 1.3 the client finishes its side before the server has judged
        // the missing certificate, so "connect" comes first and the alert arrives on a connection
        // that is already open.
        const auto result = exchange(server.port(), lab_config());
        ASSERT_FALSE(result.events.empty());
        EXPECT_EQ(result.events.front(), "connect");
        EXPECT_EQ(result.error(), "tls: alert from peer: certificate_required");
    }
}

// s_server reading commands from a FIFO: "K" makes it send a KeyUpdate that asks for one
// back; data flows both ways before and after.
TEST_F(TlsClient, AnswersAKeyUpdateAndKeepsTheDataFlowing) {
    const auto& lab = tls_lab::get();
    ze::test::scratch_directory dir("pelk-tls-keyupdate");
    const auto fifo = (dir / "commands").string();
    const auto output = (dir / "output").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening the FIFO for both reading and writing does not wait for a reader on the platforms
    // used here. It also keeps a writer in place, so s_server's own open of the FIFO does not
    // block and its input does not end between commands.
    const int commands = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(commands, 0);
    const auto port = ze::test::free_tcp_port();
    // Without a page option, s_server treats its input as commands or as text to send, and prints
    // received text to its output. -msg adds a trace of the protocol messages to that same output.
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", lab.file("good-p256.pem"), "-key", lab.file("good-p256.key"),
                                     "-cert_chain", lab.file("inter.pem"), "-tls1_3", "-msg"};
    // These pointers refer into the strings of args, so args must stay unchanged until the spawn.
    // The argument list has to end in a null pointer.
    std::vector<char*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    // The child's input becomes the FIFO and its output the file that server_saw reads.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, fifo.c_str(), O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawnp(&pid, "openssl", &actions, nullptr, pointers.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    // Declared right after the spawn succeeded, so a failing ASSERT further down, which returns
    // from the test, still stops the server and collects it.
    struct reaper {
        pid_t pid;
        int fd;
        // The wait follows the signal so that no zombie process is left behind.
        ~reaper() {
            ::close(fd);
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid, commands};
    ASSERT_TRUE(ze::test::wait_for_tcp_listener(port));

    auto client = std::make_shared<tls::client>("localhost", lab_config(), shared_loop());
    // Attached before connect is scheduled, so the recorder sees the events from the first one on.
    stream_recorder recorder(*client);
    // The client's calls run on the loop's thread, not on the test's. The text is copied into the
    // task, since the argument is gone by the time the task runs.
    auto send = [&](const std::string& text) {
        shared_loop()->defer([client, text] { client->write(std::as_bytes(std::span(text))); });
    };
    // Polls the server's output 500 times at 10 ms, about five seconds in total. It searches the
    // file from its beginning, so each text waited for has to differ from what was printed
    // earlier.
    auto server_saw = [&](const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (ze::test::read_file(output).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    shared_loop()->defer([client, port] { client->connect(port, "127.0.0.1"); });
    // Scheduled right after connect and before the handshake can have ended, so this write has to
    // be held by the client and sent once the keys exist.
    send("before-update\n");
    ASSERT_TRUE(recorder.wait_for("connect"));
    EXPECT_TRUE(server_saw("before-update"));
    // s_server looks for a command letter at the start of what it reads, so K must arrive in a
    // read of its own.
    ASSERT_EQ(::write(commands, "K\n", 2), 2);
    // One command per read of s_server: wait until it has sent its KeyUpdate.
    EXPECT_TRUE(server_saw("Handshake [length 0005], KeyUpdate"));
    // "from-server" and its newline make 12 bytes. The server sends them under its new key, so
    // their arrival shows that the client changed its reading key at the right record.
    ASSERT_EQ(::write(commands, "from-server\n", 12), 12);
    EXPECT_TRUE(recorder.wait_for_bytes(12));
    EXPECT_EQ(recorder.received(), "from-server\n");
    // The client's reply to the KeyUpdate goes out ahead of its next data. Once this text has been
    // seen, the trace therefore already holds the reply that is looked for below.
    send("after-update\n");
    EXPECT_TRUE(server_saw("after-update"));
    // -msg traces what s_server receives: the client's own KeyUpdate (update_not_requested).
    EXPECT_NE(ze::test::read_file(output).find("<<< TLS 1.3, Handshake [length 0005], KeyUpdate\n    18 00 00 01 00"),
              std::string::npos) << ze::test::read_file(output);
    // The write made before the handshake was queued, so its drain follows the connect.
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"connect", "drain", "data"}));
    // The client is torn down on the loop's thread, where it has been used. The weak pointer keeps
    // this task from extending the client's life.
    shared_loop()->defer([weak = std::weak_ptr(client)] {
        if (const auto alive = weak.lock()) alive->destroy();
    });
    // Waits until the loop has run the teardown, because the recorder refers to the client and
    // both go out of scope here.
    ze::test::wait_for_loop_pass(*shared_loop());
}

// The TLS 1.2 counterpart of the suite test. Here the suite also fixes the kind of signature, so
// suites and leaves must match.
TEST_F(TlsClient, Tls12ServesThePageForEachSuiteGroupAndKeyKind) {
    struct row {
        std::vector<std::string> options;
        std::string leaf;
        std::string page;
    };
    // The page names the oldest version a suite exists in ("TLSv1.0" for the SHA-1 CBC
    // ones); its session says which one ran.
    const std::string cipher = "Cipher is ";
    // The rows that set -groups leave the suite to negotiation, so they look for "Cipher is "
    // without a name. Their point is the key exchange group and, in the first of them, an Ed25519
    // leaf.
    const row rows[] = {
        {{"-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, "good-p256", cipher + "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {{"-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, "good-p256", cipher + "ECDHE-ECDSA-CHACHA20-POLY1305"},
        // CBC with encrypt-then-MAC, which s_server grants.
        {{"-cipher", "ECDHE-ECDSA-AES128-SHA"}, "good-p384", cipher + "ECDHE-ECDSA-AES128-SHA"},
        {{"-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, "good-rsa", cipher + "ECDHE-RSA-AES256-GCM-SHA384"},
        // MAC-then-encrypt.
        {{"-cipher", "ECDHE-RSA-AES256-SHA384", "-no_etm"}, "good-rsa", cipher + "ECDHE-RSA-AES256-SHA384"},
        {{"-groups", "X25519"}, "good-ed25519", cipher},
        {{"-groups", "P-256"}, "good-p256", cipher},
        {{"-groups", "P-384"}, "good-rsa", cipher},
    };
    for (const auto& r : rows) {
        // The rows are const, so the version flag is added to a copy. With it in front, options[2]
        // is the value of the row's first option, such as the suite or "P-384"; a row therefore
        // needs at least two options.
        auto options = r.options;
        options.insert(options.begin(), "-tls1_2");
        SCOPED_TRACE(options[2] + " with " + r.leaf);
        s_server server(options, r.leaf);
        const auto result = exchange(server.port(), lab_config());
        EXPECT_EQ(result.error(), "");
        EXPECT_NE(result.received.find(r.page), std::string::npos) << result.received;
        EXPECT_NE(result.received.find("Protocol  : TLSv1.2"), std::string::npos);
        ASSERT_FALSE(result.events.empty());
        EXPECT_EQ(result.events.front(), "connect");
    }
}

// Both key exchanges are off by default. Each is tried with its switch on and off, against a
// server that offers no other suite.
TEST_F(TlsClient, Tls12FiniteFieldDiffieHellmanAndRsaKeyTransportOnlyWhenAllowed) {
    ze::test::scratch_directory dir("pelk-tls-dh");
    const auto ffdhe = (dir / "ffdhe2048.pem").string();
    const auto small = (dir / "dh1024.pem").string();
    // The two commands are joined with &&, so a status of 0 means that both parameter files were
    // written.
    ASSERT_EQ(ze::test::run_shell("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out '" + ffdhe +
                                  "' && openssl genpkey -genparam -algorithm DH -pkeyopt group:dh_1024_160 -out '" +
                                  small + "'").status, 0);
    auto dhe = lab_config();
    dhe.allow_dhe = true;
    {
        s_server server({"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256", "-dhparam", ffdhe}, "good-rsa");
        const auto result = exchange(server.port(), dhe);
        EXPECT_EQ(result.error(), "");
        EXPECT_NE(result.received.find("New, TLSv1.2, Cipher is DHE-RSA-AES128-GCM-SHA256"), std::string::npos);
    }
    {
        // OpenSSL's higher security levels would keep the server from using a 1024-bit group, so
        // the level is lowered for the weak group to reach the client, which must then refuse it.
        s_server server({"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0", "-dhparam", small}, "good-rsa");
        const auto error = exchange(server.port(), dhe).error();
        const std::string ending = " (insufficient_security)";
        // Guards the subtraction below: with a shorter message it would wrap around, and substr
        // would throw instead of reporting a failed check.
        ASSERT_GT(error.size(), ending.size());
        EXPECT_EQ(error.substr(error.size() - ending.size()), ending) << error;
        // Not offered at all by default.
        EXPECT_EQ(exchange(server.port(), lab_config()).error(), "tls: alert from peer: handshake_failure");
    }
    {
        // The same server faces two clients. The first shares no suite with it and gets an alert;
        // the second has the switch on and completes.
        s_server server({"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, "good-rsa");
        EXPECT_EQ(exchange(server.port(), lab_config()).error(), "tls: alert from peer: handshake_failure");
        auto rsa = lab_config();
        rsa.allow_rsa_key_exchange = true;
        const auto result = exchange(server.port(), rsa);
        EXPECT_EQ(result.error(), "");
        EXPECT_NE(result.received.find("New, TLSv1.2, Cipher is AES128-GCM-SHA256"), std::string::npos);
    }
}

// Repeats the staple cases in TLS 1.2, where the response travels in a CertificateStatus message
// of its own and not inside the Certificate message, so it takes another way through the client.
TEST_F(TlsClient, Tls12JudgesTheStapledOcspResponse) {
    const auto& lab = tls_lab::get();
    const std::string failed = "tls: certificate verify failed: ";
    {
        s_server server({"-tls1_2", "-status_file", lab.file("revoked.ocsp.der")}, "revoked");
        EXPECT_EQ(exchange(server.port(), lab_config()).error(),
                  failed + "certificate revoked (revoked, its stapled OCSP response)");
    }
    {
        s_server server({"-tls1_2", "-status_file", lab.file("must-staple.ocsp.der")}, "must-staple");
        const auto result = exchange(server.port(), lab_config());
        EXPECT_EQ(result.error(), "");
        EXPECT_NE(result.received.find("New, TLSv1.2"), std::string::npos);
    }
    {
        s_server server({"-tls1_2"}, "must-staple");
        EXPECT_EQ(exchange(server.port(), lab_config()).error(),
                  failed + "the certificate requires a stapled OCSP response (must-staple), and none was sent");
    }
}

TEST_F(TlsClient, Tls12ResumesThroughTheCacheByTicketOrBySessionId) {
    // The first pass resumes by ticket. With -no_ticket the server keeps the session itself, and
    // the client has to name it by its id.
    for (const std::vector<std::string>& options : {std::vector<std::string>{"-tls1_2"}, {"-tls1_2", "-no_ticket"}}) {
        SCOPED_TRACE(options.back());
        // One server lasts for the whole pass, since the ticket key or the stored session lives in
        // its process and a restart would lose it.
        s_server server(options);
        auto config = lab_config();
        // The cache is held by shared pointer, so copies of config, including other_anchors below,
        // use the same cache.
        config.session_cache = std::make_shared<tls::session_cache>(256, 4);
        const auto first = exchange(server.port(), config);
        EXPECT_EQ(first.error(), "");
        EXPECT_NE(first.received.find("New, TLSv1.2"), std::string::npos);
        // Two rounds show that a resumed connection leaves a usable session for the one after it.
        for (int again = 0; again < 2; ++again) {
            const auto next = exchange(server.port(), config);
            EXPECT_EQ(next.error(), "");
            EXPECT_NE(next.received.find("Reused, TLSv1.2"), std::string::npos) << next.received;
        }
        // A resumed handshake checks no certificate: a configuration that would refuse the
        // session's certificates is not offered it, and its full handshake is refused.
        auto other_anchors = config;
        // Replaces the store in the copy alone. Getting "no trusted issuer" shows that
        // certificates were checked, which a resumed handshake would have skipped.
        other_anchors.trust = std::make_shared<ze::networking::crypto::x509::trust_store>();
        ASSERT_TRUE(other_anchors.trust->add_pem_file(tls_lab::get().file("other-root.pem")));
        EXPECT_EQ(exchange(server.port(), other_anchors).error(), "tls: certificate verify failed: no trusted issuer");
    }
}

// A server refused after its Finished (for its staple) leaves no session behind: the next
// connection does the whole handshake again and is refused again.
TEST_F(TlsClient, Tls12ARefusedServerIsRefusedAgain) {
    const auto& lab = tls_lab::get();
    const std::string failed = "tls: certificate verify failed: ";
    struct row {
        std::vector<std::string> options;
        std::string leaf;
        std::string error;
    };
    const row rows[] = {
        {{"-tls1_2", "-status_file", lab.file("revoked.ocsp.der")}, "revoked",
         failed + "certificate revoked (revoked, its stapled OCSP response)"},
        {{"-tls1_2"}, "must-staple",
         failed + "the certificate requires a stapled OCSP response (must-staple), and none was sent"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.leaf);
        s_server server(r.options, r.leaf);
        auto config = lab_config();
        // A fresh cache for each row makes the count at the end reflect this server alone.
        config.session_cache = std::make_shared<tls::session_cache>(256, 4);
        EXPECT_EQ(exchange(server.port(), config).error(), r.error);
        // Had the first attempt stored its session, this one could resume without looking at the
        // certificate or its staple, and would succeed.
        EXPECT_EQ(exchange(server.port(), config).error(), r.error);
        EXPECT_EQ(config.session_cache->hosts12(), 0u);
    }
}

TEST_F(TlsClient, Tls12AnswersACertificateRequest) {
    const auto& lab = tls_lab::get();
    // One server takes both connections, first with the short chain and then with the long one.
    s_server server({"-tls1_2", "-Verify", "1", "-CAfile", lab.file("root.pem")});
    auto config = lab_config();
    config.identity = lab_identity();
    auto result = exchange(server.port(), config);
    EXPECT_EQ(result.error(), "");
    EXPECT_NE(result.received.find("New, TLSv1.2"), std::string::npos);
    // A chain of about 40 KB: its Certificate message is cut into three records.
    const auto filler = der_of(lab.file("good-rsa.pem"));
    while (config.identity->chain.size() * filler.size() < 40000) config.identity->chain.push_back(filler);
    result = exchange(server.port(), config);
    EXPECT_EQ(result.error(), "");
    // "New" matters here: a resumed handshake would carry no client certificate, and the long
    // message would not have been sent.
    EXPECT_NE(result.received.find("New, TLSv1.2"), std::string::npos);
}

// Tries a second TLS implementation, so that agreement with OpenSSL's habits alone is not enough.
// Its page names versions in another form, "TLS1.3".
TEST_F(TlsClientGnutls, ServesThePage) {
    gnutls_server server(dir);
    const auto result = exchange(server.port(), lab_config());
    EXPECT_EQ(result.error(), "");
    EXPECT_NE(result.received.find("TLS1.3"), std::string::npos) << result.received;
}

// TLS 1.2 with CBC and a SHA-1 MAC, MAC-then-encrypt.
TEST_F(TlsClientGnutls, ServesThePageInTls12WithCbc) {
    // The priority string starts from the defaults and takes away TLS 1.3, encrypt-then-MAC and
    // the AEAD ciphers, which leaves CBC suites with a separate MAC.
    gnutls_server server(dir, {"--priority", "NORMAL:-VERS-TLS1.3:%NO_ETM:-AEAD"});
    const auto result = exchange(server.port(), lab_config());
    EXPECT_EQ(result.error(), "");
    EXPECT_NE(result.received.find("TLS1.2"), std::string::npos) << result.received;
    EXPECT_NE(result.received.find("SHA1"), std::string::npos) << result.received;
}

// Resumption by ticket; none without the extended master secret.
TEST_F(TlsClientGnutls, Tls12ResumesOnlyWithTheExtendedMasterSecret) {
    // %NO_SESSION_HASH turns the extended master secret off in the server. Both passes must
    // complete their connections; they differ in whether the second one resumes.
    for (const std::string priority : {"NORMAL:-VERS-TLS1.3", "NORMAL:-VERS-TLS1.3:%NO_SESSION_HASH"}) {
        SCOPED_TRACE(priority);
        gnutls_server server(dir, {"--priority", priority});
        auto config = lab_config();
        config.session_cache = std::make_shared<tls::session_cache>(256, 4);
        for (int i = 0; i < 2; ++i) {
            const auto result = exchange(server.port(), config);
            EXPECT_EQ(result.error(), "");
            EXPECT_NE(result.received.find("TLS1.2"), std::string::npos) << result.received;
        }
        // Read after both connections, from the server's log, since the checks on the page cover
        // the version alone.
        const bool resumed = server.log().find("*** This is a resumed session") != std::string::npos;
        // The two sides must agree: resumption is expected exactly when the priority lacks
        // NO_SESSION_HASH, so an unwanted resumption fails as well as a missing one.
        EXPECT_EQ(resumed, priority.find("NO_SESSION_HASH") == std::string::npos) << server.log();
    }
}

TEST(TlsClientFixture, APlaintextCloseNotifyDuringTheHandshakeIsAFailure) {
    ze::test::scratch_directory dir("pelk-tls-fixture");
    fixture_server server(dir, "close_notify");
    const auto result = exchange(server.port(), lab_config());
    // The list is compared whole, so neither "connect" nor "close" may appear beside the error.
    EXPECT_EQ(result.events, (std::vector<std::string>{"error: tls: the server closed the connection during the handshake"}));
}

// Each row is hex that the scripted server sends as it stands: one byte of record type, two of
// version, two of length, then the body. The rows go from broken record headers to messages in the
// wrong place.
TEST(TlsClientFixture, RefusesMalformedAndMisplacedRecords) {
    ze::test::scratch_directory dir("pelk-tls-fixture");
    // A TLS 1.3 ServerHello with an X25519 share, and a second message in its record.
    const std::string server_hello = "020000560303" + std::string(64, 'a') + "00130100002e002b00020304" +
                                     "00330024001d0020" + "09" + std::string(62, '0');
    struct row {
        std::string bytes;
        std::string error;
        bool closed = false;  // the server's close ended the handshake: on_close follows
    };
    // Worked lengths: 0x4101 is 16,641, one over the 16,640 a protected record may have. The
    // ServerHello takes 4 + 86 = 90 bytes, 0x5a; with the 6-byte message behind it in one record
    // that is 96, 0x60. The row that ends in a close promises 4 bytes and sends 3.
    const row rows[] = {
        {"1603034101", "tls: tls record: length exceeds RFC 8446 §5.2 ceiling"},
        {"180303000100", "tls: tls record: invalid content type 24"},
        {"170303000100", "tls: unexpected plaintext record type before keys are installed"},
        {"150303000102", "tls: truncated alert"},
        {"15030300020228", "tls: alert from peer: handshake_failure"},
        {"1603030004021000010000", "tls: tls handshake: message length implausibly large"},
        {"1603030004020000", "tls: the server closed the connection during the handshake", true},
        // Once the handshake keys are in, a plaintext record is taken as protected.
        {"160303005a" + server_hello + "1603030006080000020000",
         "tls: tls record: ciphertext shorter than the AEAD tag"},
        {"1603030060" + server_hello + "080000020000",
         "tls: handshake data after a key change in the same record (RFC 8446 §5.1) (unexpected_message)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bytes);
        // One scripted server per row, because each script serves a single malformed answer.
        fixture_server server(dir, "raw:" + r.bytes);
        const auto result = exchange(server.port(), lab_config());
        std::vector<std::string> expected{"error: " + r.error};
        // Where the connection itself ended, "close" follows the error. In the other rows the
        // error stands alone.
        if (r.closed) expected.push_back("close");
        EXPECT_EQ(result.events, expected);
    }
}

// TLS 1.2 messages the client must refuse, after a ServerHello for
// ECDHE-ECDSA-AES128-GCM-SHA256 (or ECDHE-RSA for the key check). The client is insecure,
// so any certificate and ServerKeyExchange signature get through to the checks that follow.
TEST(TlsClientFixture, RefusesMalformedAndMisplacedTls12Messages) {
    ze::test::scratch_directory dir("pelk-tls-fixture");
    using ze::networking::crypto::testing::to_hex;
    // Builds a handshake message from hex: type, 3-byte length, body. Two digits make one byte,
    // hence the halving: type "0e" with body "00" gives "0e00000100".
    auto message = [](const std::string& type, const std::string& body) {
        char length[17];  // room for any size_t, so that a long fixture can't be cut short
        std::snprintf(length, sizeof length, "%06zx", body.size() / 2);
        return type + length + body;
    };
    // Wraps one or more messages in a single handshake record with a 2-byte length. An empty
    // ServerHelloDone is 4 bytes, so its record begins "1603030004".
    auto record = [](const std::string& messages) {
        char length[17];
        std::snprintf(length, sizeof length, "%04zx", messages.size() / 2);
        return "160303" + std::string(length) + messages;
    };
    // The "00" after the random is an empty session id, and the one after the suite is null
    // compression. Extensions must bring their own 2-byte length; when empty, the block is left
    // out, which TLS 1.2 allows.
    auto server_hello = [&](const std::string& suite, const std::string& random = std::string(64, 'a'),
                            const std::string& extensions = "") {
        return message("02", "0303" + random + "00" + suite + "00" + extensions);
    };
    const auto der = to_hex(der_of(tls_lab::get().file("good-p256.pem")));
    char lengths[33];
    // The outer length covers the certificate and its own 3-byte length field. A certificate of
    // 500 bytes gives 0001f7 (503) and then 0001f4 (500).
    std::snprintf(lengths, sizeof lengths, "%06zx%06zx", der.size() / 2 + 3, der.size() / 2);
    const auto certificate = message("0b", lengths + der);
    // A ServerKeyExchange for a named curve: group, 1-byte point length, point, scheme, then a
    // signature of one byte, 30. That is no real signature, and it gets through because the client
    // does not verify it.
    auto key_exchange = [&](const std::string& group, const std::string& point, const std::string& scheme = "0403") {
        char length[17];
        std::snprintf(length, sizeof length, "%02zx", point.size() / 2);
        return message("0c", "03" + group + length + point + scheme + "000130");
    };
    // A well-formed share of 32 bytes, 09 followed by 31 zeros, for the rows whose fault lies
    // further on.
    const auto x25519 = key_exchange("001d", "09" + std::string(62, '0'));
    // A valid beginning, so that a row built on it fails at the message after the certificate.
    const auto head = server_hello("c02b") + certificate;
    struct row {
        std::string bytes;
        std::string error;
    };
    // Each row breaks one thing: 62 digits make a share of 31 bytes, group 0019 and scheme 0201
    // were not offered, and c02f wants an RSA key where the certificate has an ECDSA one. In the
    // last row 24 filler bytes and the 8-byte sentinel make up the 32-byte random.
    const row rows[] = {
        {record(head + x25519 + message("0e", "00")), "tls: malformed ServerHelloDone"},
        {record(head + key_exchange("0019", "04")), "tls: the server chose a group this client did not offer"},
        {record(head + key_exchange("001d", std::string(62, '1')) + message("0e", "")),
         "tls: the server's X25519 share is not 32 bytes"},
        {record(head + key_exchange("001d", std::string(64, '1'), "0201")),
         "tls: the server signed with a scheme this client did not offer"},
        {record(server_hello("c02b") + message("0b", "00")), "tls: tls: malformed Certificate"},
        {record(server_hello("c02f") + certificate), "tls: the certificate's key doesn't match the cipher suite"},
        {record(server_hello("c02b") + message("0e", "")),
         "tls: unexpected handshake message (type 14) in a TLS 1.2 handshake"},
        {record(head + x25519 + message("0d", "00")), "tls: tls: malformed CertificateRequest"},
        // No status_request in the ServerHello: no CertificateStatus may follow.
        {record(head + message("16", "01000003aabbcc")),
         "tls: unexpected handshake message (type 22) in a TLS 1.2 handshake"},
        {record(server_hello("c02b")) + "140303000101", "tls: unexpected ChangeCipherSpec"},
        // NewSessionTicket comes after the client's flight, and only when the ServerHello
        // announced it.
        {record(server_hello("c02b", std::string(64, 'a'), "000400230000") + certificate + x25519 +
                message("0e", "") + message("04", "0000")),
         "tls: tls: malformed NewSessionTicket"},
        {record(head + x25519 + message("0e", "") + message("04", "000000010000")),
         "tls: unexpected handshake message (type 4) in a TLS 1.2 handshake"},
        {record(server_hello("c02b", std::string(48, 'a') + "444f574e47524401")),
         "tls: the ServerHello carries the TLS 1.3 downgrade sentinel: a downgrade attack (illegal_parameter)"},
    };
    auto config = lab_config();
    config.insecure = true;
    config.session_cache = std::make_shared<tls::session_cache>(256, 4);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.error);
        // The server reads on: the client's flight finds the connection open.
        fixture_server server(dir, "hold:" + r.bytes);
        // The whole list is compared, so the handshake must stop at the expected check, with no
        // "connect" and no second error.
        EXPECT_EQ(exchange(server.port(), config).events, std::vector<std::string>{"error: " + r.error});
    }
}

// A server's cookie has to be returned in the second ClientHello, which makes that message as long
// as the server likes. One size must be split over records, and the other cannot be encoded.
TEST(TlsClientFixture, AHelloRetryRequestCookieIsCarriedInRecordsOfAtMost16384Bytes) {
    ze::test::scratch_directory dir("pelk-tls-fixture");
    {
        fixture_server server(dir, "cookie:30000");
        // The script ends the handshake with this alert after the second ClientHello, so the alert
        // is the expected outcome and the report tells what was received.
        EXPECT_EQ(exchange(server.port(), lab_config()).error(), "tls: alert from peer: handshake_failure");
        const auto report = server.report();
        // The report begins with a record length of 16,384, the most a plaintext record may carry:
        // the 30,000-byte cookie filled the first record and the rest went into another.
        EXPECT_EQ(report.substr(0, 6), "16384 ") << report;
        EXPECT_NE(report.find(" cookie"), std::string::npos) << report;
    }
    {
        // The largest cookie a HelloRetryRequest can carry beside supported_versions: the
        // second ClientHello can't hold it in its extensions.
        fixture_server server(dir, "cookie:65523");
        // Extensions have a 2-byte length, at most 65,535. In the HelloRetryRequest,
        // supported_versions takes 6 bytes and the cookie's headers 6, which leaves 65,523. The
        // ClientHello carries more beside the cookie, so the client must report an error and not
        // send a truncated length.
        EXPECT_EQ(exchange(server.port(), lab_config()).error(),
                  "tls: too long for its length field: the ClientHello extensions");
    }
}

}  // namespace
