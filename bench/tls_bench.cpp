// The TLS client against openssl's own client, both talking to one openssl s_server on
// 127.0.0.1: sequential handshakes (P-256 chain) per wall second and CPU time per
// handshake, TLS 1.3 and TLS 1.2, full and resumed, then a 256 MiB download per cipher
// suite (throughput and CPU per MiB).
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "networking/protocol/tls/client.hpp"
#include "networking/protocol/tls/session_cache.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "tests/support/tls_lab.hpp"

namespace tls = ze::networking::protocol::tls;
using clock_type = std::chrono::steady_clock;

namespace {

// User plus system time, or the system time alone.
double cpu_seconds(int who, bool system_only = false) {
    rusage usage{};
    ::getrusage(who, &usage);
    const double system = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
    if (system_only) return system;
    return system + static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

tls::client_config lab_config() {
    auto trust = std::make_shared<ze::networking::crypto::x509::trust_store>();
    (void)trust->add_pem_file(ze::test::tls_lab::get().file("root.pem"));
    tls::client_config config;
    config.trust = trust;
    return config;
}

struct run {
    double wall = 0;
    double cpu = 0;
    std::size_t count = 0;  // handshakes, or bytes
};

// What one connection did: whether it ended well, the bytes it received, and whether the
// server's page said the session was reused.
struct outcome {
    bool ok = false;
    std::size_t received = 0;
    bool reused = false;
};

// Starts one connection; on the loop thread. `done` runs there too, once, when the stream
// closes (or, with `handshake_only`, once the handshake is over) or fails; the client is
// destroyed after it.
void start_connection(const std::shared_ptr<ze::core::io::event_loop>& loop, std::uint16_t port,
                      const tls::client_config& config, const std::string& request, bool handshake_only,
                      std::function<void(const outcome&)> done) {
    auto client = std::make_shared<tls::client>("localhost", config, loop);
    auto result = std::make_shared<outcome>();
    auto settled = std::make_shared<bool>(false);
    // The connection holds itself until it settles; it is then destroyed from the loop's
    // queue, outside the client's own event.
    auto holder = std::make_shared<std::shared_ptr<tls::client>>(client);
    auto settle = [loop, holder, result, settled, done = std::move(done)](bool ok) {
        if (*settled) return;
        *settled = true;
        result->ok = ok;
        loop->defer([c = std::move(*holder)] { c->destroy(); });
        done(*result);
    };
    client->on_connect() += [settle, handshake_only] {
        if (handshake_only) settle(true);
    };
    client->on_data() += [result](const std::vector<std::byte>& data) {
        // The page of s_server -www says how the session was made.
        static const std::string mark = "Reused, TLSv1.";
        if (!result->reused && result->received == 0)
            result->reused =
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()).find(mark) != std::string_view::npos;
        result->received += data.size();
    };
    client->on_close() += [settle] { settle(true); };
    client->on_error() += [settle](const std::string& text) {
        std::fprintf(stderr, "tls_bench: %s\n", text.c_str());
        settle(false);
    };
    client->connect(port, "127.0.0.1");
    if (!handshake_only) client->write(std::as_bytes(std::span(request)));
}

// One connection from this thread: true when it ended well.
bool one_connection(const std::shared_ptr<ze::core::io::event_loop>& loop, std::uint16_t port,
                    const tls::client_config& config, const std::string& request, std::size_t& received) {
    auto done = std::make_shared<std::promise<outcome>>();
    auto finished = done->get_future();
    loop->defer([=] { start_connection(loop, port, config, request, false, [done](const outcome& o) { done->set_value(o); }); });
    const outcome result = finished.get();
    received = result.received;
    return result.ok;
}

// Connections one after another for `seconds`, each started on the loop thread as the one
// before it ends, as s_time runs them in one thread: no hand-over between threads of the
// benchmark itself is counted against the client.
struct series {
    std::size_t count = 0;
    std::size_t resumed = 0;
};

series connections_for(const std::shared_ptr<ze::core::io::event_loop>& loop, std::uint16_t port,
                       const tls::client_config& config, const std::string& request, bool handshake_only,
                       double seconds) {
    struct state {
        std::promise<series> done;
        series tally;
        clock_type::time_point start = clock_type::now();
        std::function<void()> next;
    };
    auto run = std::make_shared<state>();
    auto finished = run->done.get_future();
    run->next = [loop, port, config, request, handshake_only, seconds, weak = std::weak_ptr<state>(run)] {
        start_connection(loop, port, config, request, handshake_only, [loop, seconds, weak](const outcome& o) {
            auto run = weak.lock();
            if (!run) return;
            if (o.ok) ++run->tally.count;
            if (o.reused) ++run->tally.resumed;
            if (o.ok && seconds_since(run->start) < seconds)
                loop->defer([run] { run->next(); });
            else
                run->done.set_value(run->tally);
        });
    };
    loop->defer([run] { run->next(); });
    return finished.get();
}

// The number at the start of the line holding `label` ("1220 connections in 1.30s; ...").
double number_before(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    if (at == std::string::npos) return 0;
    const auto line = text.rfind('\n', at);
    return std::atof(text.c_str() + (line == std::string::npos ? 0 : line + 1));
}

}  // namespace

// With arguments, only the named parts run: "1.3 full", "1.3 resumed", "1.2 full",
// "1.2 resumed", "download".
int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<std::string> only(argv + 1, argv + argc);
    auto wanted = [&](const std::string& part) {
        return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
    };
    if (!std::getenv("PELK_BINARY_DIR")) ::setenv("PELK_BINARY_DIR", PELK_BINARY_DIR, 1);
    const auto& lab = ze::test::tls_lab::get();
    if (!lab.error().empty()) {
        std::fprintf(stderr, "lab PKI: %s\n", lab.error().c_str());
        return 1;
    }
    auto loop = std::make_shared<ze::core::io::event_loop>();
    loop->start();
    const auto config = lab_config();
    ze::test::scratch_directory dir("pelk-tls-bench");
    if (wanted("download")) ze::test::run_shell("head -c 268435456 /dev/zero > '" + (dir / "big.bin").string() + "'");

    // Handshakes, full and resumed, of each version against one server of that version. A
    // resumed connection offers a ticket or session of an earlier one and fetches the page,
    // by which time the server's next tickets have arrived.
    struct handshake_kind {
        const char* name;
        const char* version;
        const char* s_time_options;
        bool resume;
    };
    const handshake_kind kinds[] = {
        {"1.3 full", "-tls1_3", "-new", false}, {"1.3 resumed", "-tls1_3", "-reuse -www /", true},
        {"1.2 full", "-tls1_2", "-new", false}, {"1.2 resumed", "-tls1_2", "-reuse -www /", true},
    };
    std::string running;
    std::uint16_t port = 0;
    std::unique_ptr<ze::test::peer_process> handshake_server;
    for (const auto& kind : kinds) {
        if (!wanted(kind.name)) continue;
        if (running != kind.version) {
            handshake_server.reset();
            running = kind.version;
            port = ze::test::free_tcp_port();
            handshake_server = std::make_unique<ze::test::peer_process>(
                std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                         lab.file("good-p256.pem"), "-key", lab.file("good-p256.key"), "-cert_chain",
                                         lab.file("inter.pem"), kind.version, "-www", "-quiet"},
                true);
            ze::test::wait_for_tcp_listener(port);
        }
        const double before = cpu_seconds(RUSAGE_CHILDREN), system_before = cpu_seconds(RUSAGE_CHILDREN, true);
        const auto start = clock_type::now();
        const auto s_time = ze::test::run_shell("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " " +
                                                kind.s_time_options + " " + kind.version + " -time 10 -CAfile '" +
                                                lab.file("root.pem") + "'");
        const double wall = seconds_since(start);
        const double cpu = cpu_seconds(RUSAGE_CHILDREN) - before;
        const double system = cpu_seconds(RUSAGE_CHILDREN, true) - system_before;
        const double theirs = number_before(s_time.output, "connections in");

        auto ours_config = config;
        if (kind.resume) ours_config.session_cache = std::make_shared<tls::session_cache>(256, 4);
        const std::string request = kind.resume ? "GET / HTTP/1.0\r\n\r\n" : "";
        run ours;
        const double cpu_before = cpu_seconds(RUSAGE_SELF), system_before_ours = cpu_seconds(RUSAGE_SELF, true);
        const auto ours_start = clock_type::now();
        const series done = connections_for(loop, port, ours_config, request, !kind.resume, 10);
        ours.count = done.count;
        const std::size_t resumed = done.resumed;
        ours.wall = seconds_since(ours_start);
        ours.cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
        const double our_system = cpu_seconds(RUSAGE_SELF, true) - system_before_ours;
        std::printf("%-11s handshakes  openssl s_time %s: %.0f in %.1f s = %.1f/s, %.3f ms CPU each (%.3f system)\n",
                    kind.name, kind.s_time_options, theirs, wall, theirs / wall, 1000 * cpu / theirs,
                    1000 * system / theirs);
        std::printf("%-11s handshakes  tls::client: %zu in %.1f s = %.1f/s, %.3f ms CPU each (%.3f system), %zu "
                    "resumed  (ratio %.2fx rate, %.2fx CPU)\n",
                    kind.name, ours.count, ours.wall, ours.count / ours.wall, 1000 * ours.cpu / ours.count,
                    1000 * our_system / ours.count, resumed, (ours.count / ours.wall) / (theirs / wall),
                    (ours.cpu / ours.count) / (cpu / theirs));
    }
    handshake_server.reset();

    // Downloads.
    for (const std::string suite : {"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"}) {
        if (!wanted("download")) break;
        const auto port = ze::test::free_tcp_port();
        const std::string root = dir.path().string();
        ze::test::peer_process server({"sh", "-c",
                                       "cd '" + root + "' && exec openssl s_server -accept 127.0.0.1:" +
                                           std::to_string(port) + " -cert " + lab.file("good-p256.pem") + " -key " +
                                           lab.file("good-p256.key") + " -cert_chain " + lab.file("inter.pem") +
                                           " -tls1_3 -ciphersuites " + suite + " -WWW -quiet"},
                                      true);
        ze::test::wait_for_tcp_listener(port);
        const double before = cpu_seconds(RUSAGE_CHILDREN);
        auto start = clock_type::now();
        const auto s_client = ze::test::run_shell("printf 'GET /big.bin HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet "
                                                  "-connect 127.0.0.1:" + std::to_string(port) + " -CAfile '" +
                                                  lab.file("root.pem") + "' 2>/dev/null | wc -c");
        const double their_wall = seconds_since(start);
        const double their_cpu = cpu_seconds(RUSAGE_CHILDREN) - before;
        const double mib = 256;

        std::size_t received = 0;
        const double cpu_before = cpu_seconds(RUSAGE_SELF);
        start = clock_type::now();
        one_connection(loop, port, config, "GET /big.bin HTTP/1.0\r\n\r\n", received);
        const double our_wall = seconds_since(start);
        const double our_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
        std::printf("download %s  openssl s_client: %.0f MiB/s, %.2f ms CPU per MiB (%s bytes)\n", suite.c_str(),
                    mib / their_wall, 1000 * their_cpu / mib, s_client.output.substr(0, s_client.output.find('\n')).c_str());
        std::printf("download %s  tls::client:      %.0f MiB/s, %.2f ms CPU per MiB (%zu bytes)  (ratio %.2fx rate, %.2fx CPU)\n",
                    suite.c_str(), mib / our_wall, 1000 * our_cpu / mib, received, their_wall / our_wall,
                    (our_cpu / our_wall) > 0 ? our_cpu / their_cpu : 0);
    }
    loop->stop();
    return 0;
}
