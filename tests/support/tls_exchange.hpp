#pragma once
// The TLS client's test peers: a loop, a configuration trusting the lab root, one
// connection that sends a request and records what comes back, openssl s_server,
// gnutls-serv, and a scripted server for answers no real server gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/io/event_loop.hpp"
#include "networking/crypto/x509/trust_store.hpp"
#include "networking/protocol/tls/client.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/listening_peer.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "tests/support/stream_recorder.hpp"
#include "tests/support/tls_lab.hpp"

namespace ze::test::tls_peers {

namespace tls = networking::protocol::tls;

// One loop for the connections of a test program.
inline std::shared_ptr<core::io::event_loop> shared_loop() {
    static auto loop = [] {
        auto l = std::make_shared<core::io::event_loop>();
        l->start();
        return l;
    }();
    return loop;
}

// Trusts the lab root alone.
inline tls::client_config lab_config() {
    static const auto store = [] {
        auto trust = std::make_shared<networking::crypto::x509::trust_store>();
        auto added = trust->add_pem_file(tls_lab::get().file("root.pem"));
        EXPECT_TRUE(added && *added == 1);
        return trust;
    }();
    tls::client_config config;
    config.trust = store;
    return config;
}

struct outcome {
    std::vector<std::string> events;
    std::string received;
    std::string error() const {
        for (const auto& e : events)
            if (e.rfind("error: ", 0) == 0) return e.substr(7);
        return "";
    }
};

// Tests that need openssl (s_server, and the lab PKI it makes).
class with_openssl : public testing::Test {
protected:
    void SetUp() override {
        PELK_REQUIRE_PEER(have_program("openssl"), "openssl");
        ASSERT_EQ(tls_lab::get().error(), "");
    }
};

// One connection to 127.0.0.1:port for "localhost": sends `request` (queued before the
// handshake ends), waits for the end of the stream or an error.
inline outcome exchange(std::uint16_t port, tls::client_config config,
                        const std::string& request = "GET / HTTP/1.0\r\n\r\n", const std::string& host = "localhost",
                        const std::shared_ptr<core::io::event_loop>& loop = shared_loop()) {
    using namespace std::chrono_literals;
    auto client = std::make_shared<tls::client>(host, std::move(config), loop);
    stream_recorder recorder(*client);
    loop->defer([client, port, request] {
        client->connect(port, "127.0.0.1");
        client->write(std::as_bytes(std::span(request)));
    });
    const bool done = recorder.wait_until_any({"close", "error"}, 20s);
    EXPECT_TRUE(done) << "no end of stream";
    wait_for_loop_pass(*loop);
    // The loop gets only a weak reference: the last one is dropped here, never on the loop's
    // thread, where the loop the client keeps alive would be destroyed by its own thread.
    loop->defer([weak = std::weak_ptr(client)] {
        if (const auto alive = weak.lock()) alive->destroy();
    });
    wait_for_loop_pass(*loop);
    return {recorder.events(), recorder.received()};
}

// openssl s_server on a free port of 127.0.0.1, TLS 1.3 in -www mode unless the options
// say otherwise.
class s_server {
public:
    explicit s_server(std::vector<std::string> options, const std::string& leaf = "good-p256",
                      const std::string& chain = "inter.pem")
        : peer_([&](std::uint16_t port) { return argv(options, leaf, chain, port); }, true) {
        EXPECT_TRUE(peer_.process) << "s_server did not start";
    }
    std::uint16_t port() const { return peer_.port; }

private:
    static std::vector<std::string> argv(std::vector<std::string> options, const std::string& leaf,
                                         const std::string& chain, std::uint16_t port) {
        const auto& lab = tls_lab::get();
        std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", lab.file(leaf + ".pem"), "-key", lab.file(leaf + ".key"),
                                         "-cert_chain", lab.file(chain), "-www"};
        if (std::find(options.begin(), options.end(), "-tls1_2") == options.end()) args.push_back("-tls1_3");
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    listening_peer peer_;
};

// gnutls-serv --http with the lab's good-p256 leaf and intermediate; what it logs goes to
// log(). It binds every interface: only tests in a network namespace of their own start it.
class gnutls_server {
public:
    explicit gnutls_server(const scratch_directory& dir, const std::vector<std::string>& options = {})
        : log_((dir / "gnutls.log").string()),
          peer_([&](std::uint16_t port) { return argv(dir, options, log_, port); }) {
        EXPECT_TRUE(peer_.process) << "gnutls-serv did not start";
    }
    std::uint16_t port() const { return peer_.port; }
    std::string log() const { return read_file(log_); }

private:
    static std::vector<std::string> argv(const scratch_directory& dir, const std::vector<std::string>& options,
                                         const std::string& log, std::uint16_t port) {
        const auto& lab = tls_lab::get();
        write_file(dir / "chain.pem", read_file(lab.file("good-p256.pem")) + read_file(lab.file("inter.pem")));
        // Line-buffered, so that the log shows each connection as it ends.
        std::string command = "exec stdbuf -oL gnutls-serv --http -p " + std::to_string(port) + " --x509certfile '" +
                              (dir / "chain.pem").string() + "' --x509keyfile '" + lab.file("good-p256.key") + "'";
        for (const auto& option : options) command += " '" + option + "'";
        return {"sh", "-c", command + " > '" + log + "'"};
    }

    std::string log_;
    listening_peer peer_;
};

// A scripted server (python3) for answers no real server gives.
class fixture_server {
public:
    fixture_server(const scratch_directory& dir, const std::string& mode)
        : report_((dir / "report").string()),
          peer_(
              [&](std::uint16_t port) {
                  return std::vector<std::string>{
                      "/usr/bin/python3", std::string(PELK_SOURCE_DIR) + "/networking/protocol/tls/testdata/fixture_server.py",
                      std::to_string(port), mode, report_};
              },
              true) {
        EXPECT_TRUE(peer_.process) << "the fixture server did not start";
    }
    std::uint16_t port() const { return peer_.port; }
    std::string report() const { return read_file(report_); }

private:
    std::string report_;
    listening_peer peer_;
};

// The tests against gnutls-serv, skipped outside their network namespace.
class TlsClientGnutls : public testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PELK_TLS_OWN_NETWORK")) GTEST_SKIP() << "runs in a network namespace of its own";
        PELK_REQUIRE_PEER(have_program("gnutls-serv"), "gnutls-bin");
        ASSERT_EQ(tls_lab::get().error(), "");
    }
    scratch_directory dir{"pelk-tls-gnutls"};
};

}  // namespace ze::test::tls_peers
