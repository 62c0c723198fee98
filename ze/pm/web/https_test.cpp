// https against nginx-light and openssl s_server, with an authority made by openssl for
// the test: whose certificates count, names that don't match, the insecure switch, and
// redirects that would leave https.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log/journal.hpp"
#include "core/process/child_process.hpp"
#include "networking/crypto/x509/trust_store.hpp"
#include "networking/protocol/tls/client.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/message_of.hpp"
#include "tests/support/nginx_peer.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scoped_environment.hpp"
#include "ze/pm/web/client.hpp"
#include "ze/pm/web/web_peer_fixture.hpp"

namespace {

using ze::pm::web::client;
using ze::pm::web::fetch_options;
using ze::pm::web::request;
using ze::test::message_of;

// Runs one openssl command through the shell, which splits the arguments at blanks. It returns
// void because ASSERT_EQ needs that; a failed command ends only this call, and the caller goes on.
// Since stderr is dropped, the failure shows the arguments instead.
void openssl(const std::string& arguments) {
    ASSERT_EQ(std::system(("openssl " + arguments + " 2>/dev/null").c_str()), 0) << arguments;
}

// An authority, and certificates it signs for 127.0.0.1 and for another name.
struct test_pki {
    // Inside the constructor dir is the parameter, while the member of the same name keeps only
    // the path for later calls of path().
    explicit test_pki(const ze::test::scratch_directory& dir) : dir(dir.path()) {
        const std::string d = dir.path().string() + "/";
        // With -nodes the keys are written unencrypted, so the servers can load them without
        // asking for a passphrase.
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        // The authority signs itself and must exist before the loop, whose certificates are signed
        // with ca.key.
        openssl("req -x509 " + ec + " -days 2 -subj /CN=pelk-test-authority -keyout " + d + "ca.key -out " + d +
                "ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
        for (const auto& [name, alt] : std::vector<std::pair<std::string, std::string>>{
                 {"local", "IP:127.0.0.1,DNS:localhost"}, {"other", "DNS:other.example"}}) {
            // The names go in through an extension file at signing: the request made next carries
            // only a subject, and the client is to check the alternative names.
            ze::test::write_file(dir / (name + ".ext"), "subjectAltName=" + alt + "\nextendedKeyUsage=serverAuth\n");
            openssl("req " + ec + " -subj /CN=" + name + " -keyout " + d + name + ".key -out " + d + name + ".csr");
            openssl("x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d + "ca.key -CAcreateserial -days 2 -out " +
                    d + name + ".pem -extfile " + d + name + ".ext");
        }
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    std::filesystem::path dir;
};

// The servers, keys and scratch directory are static and made once for the suite, since starting
// them is slow; environment and options are ordinary members, so each test starts with fresh ones
// and can change them freely.
struct web_https : ::testing::Test {
    static void SetUpTestSuite() {
        // The order matters: the keys are written into dir, and the nginx configuration below
        // needs the key paths, the port and the address of peer.
        dir = std::make_unique<ze::test::scratch_directory>("pelk-web-https");
        pki = std::make_unique<test_pki>(*dir);
        peer = std::make_unique<ze::test::web_peer>();
        ze::test::write_file(*dir / "www/page.txt", "secure page\n");
        port = ze::test::free_tcp_port();
        // Without nginx the pointer stays null, which SetUp hands to PELK_REQUIRE_PEER before a
        // test body uses it.
        if (!ze::test::nginx_peer::available()) return;
        // Two redirects are served beside the files: /down leads to the other peer's address,
        // which leaves https, and /up to a path on this same server.
        nginx = std::make_unique<ze::test::nginx_peer>(
            dir->path(), "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " +
                             pki->path("local.pem") + ";\n    ssl_certificate_key " + pki->path("local.key") +
                             ";\n    root " + (*dir / "www").string() + ";\n    location = /down { return 302 " +
                             peer->url("/ok") + "; }\n    location = /up { return 302 /page.txt; }\n  }\n");
        // Without this wait the first fetch could come before nginx listens and fail for a reason
        // no test is about.
        ze::test::wait_for_tcp_listener(port);
    }
    static void TearDownTestSuite() {
        // nginx goes first because it serves files and reads keys from dir, which is released
        // last.
        nginx.reset();
        peer.reset();
        pki.reset();
        dir.reset();
    }

    void SetUp() override {
        PELK_REQUIRE_PEER(nginx, "nginx-light");
        // Proxy settings or the insecure switch inherited from the calling shell would change the
        // route or the certificate checks that the tests measure.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "PELK_TLS_INSECURE"})
            environment.set(name, nullptr);
        options.idle_timeout = 5000;
    }

    static std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port) + path; }
    static request get(const std::string& url) {
        request r;
        r.url = url;
        return r;
    }

    static inline std::unique_ptr<ze::test::scratch_directory> dir;
    static inline std::unique_ptr<test_pki> pki;
    static inline std::unique_ptr<ze::test::web_peer> peer;
    static inline std::unique_ptr<ze::test::nginx_peer> nginx;
    static inline std::uint16_t port = 0;
    ze::test::scoped_environment environment;
    fetch_options options;
};

// The process-wide store: SSL_CERT_FILE is read until a load succeeds, and not after.
// Any https exchange made earlier in this program may have loaded the store already, so
// the checks run in a fresh copy of the program.
TEST_F(web_https, certificate_authorities_of_the_process) {
    // The child inherits this variable, and the disabled test runs its checks only when it finds
    // it.
    environment.set("PELK_TEST_FRESH_TRUST", "1");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The filter picks the one test, and the second flag is needed because gtest passes over names
    // that begin with DISABLED_.
    const auto child = ze::core::process::run_captured(
        self, {self, "--gtest_filter=web_https.DISABLED_certificate_authorities_of_a_fresh_process",
               "--gtest_also_run_disabled_tests"});
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    // A status of 0 is not enough: gtest also exits with 0 when the filter matches nothing or the
    // test is skipped. The count of one passed test proves that the checks ran.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
}

TEST_F(web_https, DISABLED_certificate_authorities_of_a_fresh_process) {
    if (!std::getenv("PELK_TEST_FRESH_TRUST")) GTEST_SKIP() << "run by certificate_authorities_of_the_process";
    environment.set("SSL_CERT_DIR", nullptr);
    // The failing load must come first. It shows that the error names the file, and the fetch
    // after it that a failure is not remembered.
    environment.set("SSL_CERT_FILE", pki->path("missing.pem").c_str());
    EXPECT_EQ(message_of([&] { client::fetch(get(url("/page.txt")), options); }),
              "Couldn't read the certificates in " + pki->path("missing.pem") + ": trust_store: cannot open " +
                  pki->path("missing.pem"));

    environment.set("SSL_CERT_FILE", pki->path("ca.pem").c_str());
    const auto answer = client::fetch(get(url("/up")), options);
    // The answer carries the address it finally came from, so a fetch of /up reports /page.txt.
    EXPECT_EQ(answer.url, url("/page.txt"));
    EXPECT_EQ(answer.body, "secure page\n");
    // The test authority is now named nowhere in the environment, so this fetch succeeds only
    // because the store loaded before is still in use.
    environment.set("SSL_CERT_FILE", nullptr);
    EXPECT_EQ(client::fetch(get(url("/page.txt")), options).body, "secure page\n");

    EXPECT_EQ(message_of([&] { client::fetch(get(url("/down")), options); }),
              url("/down") + " redirects to " + peer->url("/ok") + ", which is not https: not following it");

    // An upload larger than the socket buffers goes out piece by piece over TLS too.
    ze::test::web_peer slow(65536, pki->path("local.pem"), pki->path("local.key"));
    request post = get(slow.url("/slow-read?rate=16777216"));
    post.method = "POST";
    // The body is 8388608 bytes, and the expected answer is that number as text, so an upload cut
    // short would show.
    post.body.assign(8 << 20, 'p');
    EXPECT_EQ(client::fetch(post, options).body, std::to_string(8 << 20));
}

TEST_F(web_https, certificates_that_fail) {
    auto system = ze::networking::crypto::x509::trust_store::system();
    // On a machine whose system store can't be loaded this part is passed over, and the rest of
    // the test still runs.
    if (system) {
        // A copy of the client's own settings, with only the trust replaced: the system's
        // authorities don't include the one made for this test, so the handshake has to fail.
        auto config = std::make_shared<ze::networking::protocol::tls::client_config>(client::tls_config());
        config->trust = std::make_shared<ze::networking::crypto::x509::trust_store>(std::move(system).value());
        options.tls = config;
        const std::string message = message_of([&] { client::fetch(get(url("/page.txt")), options); });
        EXPECT_TRUE(message.starts_with("Couldn't reach " + url("/page.txt") + ": tls")) << message;
    }

    // A certificate of the right authority for another name.
    const auto other = ze::test::free_tcp_port();
    ze::test::peer_process server({"openssl", "s_server", "-www", "-accept", "127.0.0.1:" + std::to_string(other), "-cert",
                                   pki->path("other.pem"), "-key", pki->path("other.key")},
                                  true);
    ze::test::wait_for_tcp_listener(other);
    auto config = std::make_shared<ze::networking::protocol::tls::client_config>();
    // The signing authority is trusted here, which leaves the name as the reason for the refusal:
    // the certificate says other.example, the address 127.0.0.1.
    config->trust = client::trust_load(pki->path("ca.pem"), "");
    options.tls = config;
    const std::string target = "https://127.0.0.1:" + std::to_string(other) + "/";
    const std::string message = message_of([&] { client::fetch(get(target), options); });
    EXPECT_TRUE(message.starts_with("Couldn't reach " + target + ": tls")) << message;

    // Unchecked, it works, with one warning for the process.
    options.tls = nullptr;
    // SetUp cleared this variable, so the refusals above happened with the checks on. The same
    // server and address are used again, and only the switch differs.
    environment.set("PELK_TLS_INSECURE", "1");
    std::vector<std::string> warnings;
    auto& dispatcher = ze::core::log::journal::dispatcher();
    dispatcher.clear();
    // The handler holds a reference to the local warnings, so it must be gone before the test
    // returns; the clear after the loop sees to that.
    dispatcher.connect([&warnings](const ze::core::log::journal_entry& entry) {
        if (entry.level == ze::core::log::journal_level::warn) warnings.push_back(entry.message);
    });
    // Two fetches against one expected warning show that it isn't repeated for each connection. A
    // test run earlier in the same process with the switch on would use that warning up.
    for (int i = 0; i < 2; ++i) {
        const auto page = client::fetch(get(target), options);
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find("TLSv1.3"), std::string::npos) << page.body;
    }
    dispatcher.clear();
    EXPECT_EQ(warnings, std::vector<std::string>{"PELK_TLS_INSECURE=1: https certificates are not checked, so anyone on "
                                                 "the way can read and change what pelk sends and receives"});
}

// Over TLS only a close_notify ends the data: an answer that runs until the connection
// closes is cut when it closes without one, in TLS 1.2 as in 1.3. Answers framed by their
// length or by chunks are whole before the close, however it comes.
TEST_F(web_https, an_answer_cut_without_close_notify_fails) {
    auto config = std::make_shared<ze::networking::protocol::tls::client_config>();
    config->trust = client::trust_load(pki->path("ca.pem"), "");
    options.tls = config;
    for (const std::string version : {"1.2", "1.3"}) {
        ze::test::web_peer cutting(0, pki->path("local.pem"), pki->path("local.key"), version);
        // This answer gives no length, so the close is its only end. Without a close_notify the
        // client can't tell a whole body from a cut one, and must fail instead of returning what
        // it has.
        EXPECT_EQ(message_of([&] { client::fetch(get(cutting.url("/raw/until-close")), options); }),
                  "Couldn't reach " + cutting.url("/raw/until-close") + ": tls: the connection was cut")
            << version;
        // The same framing, but ended by a close_notify, so the body counts as whole.
        EXPECT_EQ(client::fetch(get(cutting.url("/notified/until-close")), options).body, "all of it") << version;
        EXPECT_EQ(client::fetch(get(cutting.url("/raw/chunked")), options).body, "hello world") << version;
        EXPECT_EQ(client::fetch(get(cutting.url("/bytes/3")), options).body, "xxx") << version;
        // Here the connection closes before the answer's own framing is complete, which is an
        // error even though a raw close after a complete answer is not.
        EXPECT_EQ(message_of([&] { client::fetch(get(cutting.url("/raw/cut-short")), options); }),
                  "Couldn't reach " + cutting.url("/raw/cut-short") + ": tls: the connection was cut")
            << version;
    }
}

// Exchanges share the process's session cache: the second one to a server resumes.
TEST_F(web_https, later_exchanges_resume_the_session) {
    const auto port = ze::test::free_tcp_port();
    ze::test::peer_process server({"openssl", "s_server", "-www", "-tls1_3", "-accept", "127.0.0.1:" + std::to_string(port),
                                   "-cert", pki->path("local.pem"), "-key", pki->path("local.key")},
                                  true);
    ze::test::wait_for_tcp_listener(port);
    // The copy shares the session cache through its pointer, so replacing the trust below leaves
    // the process's cache in use.
    auto config = std::make_shared<ze::networking::protocol::tls::client_config>(client::tls_config());
    ASSERT_TRUE(config->session_cache);
    // A second call gives the same cache object, not an equal one; with a cache for each call
    // nothing could be resumed.
    EXPECT_EQ(config->session_cache, client::tls_config().session_cache);
    config->trust = client::trust_load(pki->path("ca.pem"), "");
    options.tls = config;
    const std::string target = "https://127.0.0.1:" + std::to_string(port) + "/";
    // The status page of s_server says whether the session was new or reused. The order is fixed:
    // the first exchange has to store the session that the second one resumes.
    EXPECT_NE(client::fetch(get(target), options).body.find("New, TLSv1.3"), std::string::npos);
    EXPECT_NE(client::fetch(get(target), options).body.find("Reused, TLSv1.3"), std::string::npos);
}

}  // namespace
