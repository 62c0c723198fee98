#pragma once
// The TLS client's test peers: a loop, a configuration trusting the lab root, one
// connection that sends a request and records what comes back, and openssl s_server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/io/event_loop.hpp"
#include "networking/crypto/x509/trust_store.hpp"
#include "networking/protocol/tls/client.hpp"
#include "tests/support/peer_process.hpp"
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
    loop->defer([client] { client->destroy(); });
    wait_for_loop_pass(*loop);
    return {recorder.events(), recorder.received()};
}

// openssl s_server on a free port of 127.0.0.1, TLS 1.3 in -www mode unless the options
// say otherwise.
class s_server {
public:
    explicit s_server(std::vector<std::string> options, const std::string& leaf = "good-p256",
                      const std::string& chain = "inter.pem")
        : port_(free_tcp_port()), process_(argv(options, leaf, chain, port_), true) {
        EXPECT_TRUE(wait_for_tcp_listener(port_)) << "s_server did not start";
    }
    std::uint16_t port() const { return port_; }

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

    std::uint16_t port_;
    peer_process process_;
};

}  // namespace ze::test::tls_peers
