// tcp::client over 127.0.0.1: 4 GiB sent in 1 MiB writes (each batch waiting for
// on_drain) and 4 GiB received, each against a plain blocking socket in this program,
// beside iperf3's single-stream loopback figure taken in the same run; and the echo
// delay of a second stream on a loop that a sender without pause keeps busy.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/io/event_loop.hpp"
#include "core/process/child_process.hpp"
#include "networking/protocol/tcp/client.hpp"
#include "tests/support/peer_process.hpp"

namespace {

using ze::core::io::event_loop;
using ze::networking::core::socket_address;
using ze::networking::protocol::tcp::client;
using clock_type = std::chrono::steady_clock;

// 4 GiB is 4,096 writes of write_size with nothing left over, so a sender that counts whole blocks
// lands exactly on the total.
constexpr std::size_t total_bytes = std::size_t{4} << 30;
constexpr std::size_t write_size = 1 << 20;

// A blocking listener on 127.0.0.1 and its one accepted connection.
class plain_peer {
public:
    // The port stays 0 in the address, so the kernel picks a free one and getsockname reads it
    // back. Listening already here lets a client connect before the peer's thread reaches accept.
    plain_peer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // Closes both descriptors, so the threads that use the connection must be joined before the
    // peer goes out of scope. The connection is still -1 if accept was never called or failed.
    ~plain_peer() {
        if (connection_ != -1) ::close(connection_);
        ::close(listener_);
    }
    socket_address address() const { return {"127.0.0.1", port_, AF_INET}; }
    // Blocks until a client connects. The peer keeps the descriptor and closes it, so callers must
    // not close it themselves.
    int accept() { return connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int listener_ = -1;
    int connection_ = -1;
    std::uint16_t port_ = 0;
};

void report_rate(benchmark::State& state, std::size_t bytes, double seconds) {
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["Gbit/s"] = static_cast<double>(bytes) * 8 / seconds / 1e9;
}

void BM_TcpClientSend(benchmark::State& state) {
    auto loop = std::make_shared<event_loop>();
    loop->start();
    const std::vector<std::byte> block(write_size, std::byte{0x5a});
    for (auto _ : state) {
        plain_peer peer;
        // Atomic because the reader thread adds to it; the total is compared only after that
        // thread is joined.
        std::atomic<std::size_t> received{0};
        std::thread reader([&] {
            const int fd = peer.accept();
            std::vector<char> buffer(256 << 10);
            ssize_t got;
            while ((got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) received += static_cast<std::size_t>(got);
        });
        auto stream = client::create(loop);
        std::size_t written = 0;
        bool ended = false;
        // Writes until the stream asks for a pause, then returns and continues from the same count
        // at the next on_drain. A block counts as written even when write returns false, so it is
        // not sent again. If the last block returns false, the next call skips the loop and goes
        // straight to end.
        auto pump = [&] {
            while (written < total_bytes) {
                written += block.size();
                if (!stream->write(block)) return;  // on_drain calls again
            }
            // on_drain may call pump again after the last block; the flag keeps end to a single
            // call.
            if (!ended) stream->end();
            ended = true;
        };
        // Both handlers are attached before connect_to, so the first connect event cannot be
        // missed.
        stream->on_connect() += pump;
        stream->on_drain() += pump;
        std::promise<void> closed;
        stream->on_close() += [&] { closed.set_value(); };
        const auto start = clock_type::now();
        stream->connect_to({peer.address()});
        reader.join();  // the reader ends at the end of file that follows the last byte
        // The time runs from the connect call until the peer has read everything, so bytes still
        // waiting in socket buffers are not taken for delivered ones.
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        state.SetIterationTime(seconds);
        stream->destroy();
        if (received != total_bytes) state.SkipWithError("bytes lost");
        report_rate(state, total_bytes, seconds);
    }
    loop->stop();
}
// One iteration already moves the full 4 GiB. Manual time takes the figure set in the loop and
// leaves out creating the peer, the thread and the stream.
BENCHMARK(BM_TcpClientSend)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TcpClientReceive(benchmark::State& state) {
    auto loop = std::make_shared<event_loop>();
    loop->start();
    for (auto _ : state) {
        plain_peer peer;
        std::thread writer([&] {
            const int fd = peer.accept();
            const std::vector<char> block(write_size, 'r');
            for (std::size_t sent = 0; sent < total_bytes;) {
                // A send may take fewer bytes than asked, so the loop adds what it returns.
                // MSG_NOSIGNAL turns a broken connection into an error that ends the loop, where
                // SIGPIPE would end the program.
                const ssize_t done = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
                if (done <= 0) break;
                sent += static_cast<std::size_t>(done);
            }
            ::shutdown(fd, SHUT_WR);
        });
        auto stream = client::create(loop);
        // A plain integer is enough: the handler adds to it, and this thread reads it only after
        // waiting for the promise that on_close sets.
        std::size_t received = 0;
        stream->on_data() += [&](const std::vector<std::byte>& bytes) { received += bytes.size(); };
        std::promise<void> closed;
        stream->on_close() += [&] { closed.set_value(); };
        const auto start = clock_type::now();
        stream->connect_to({peer.address()});
        // The peer shuts down its sending side after the last byte, and the clock stops once the
        // stream reports its close.
        closed.get_future().wait();
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        state.SetIterationTime(seconds);
        writer.join();
        if (received != total_bytes) state.SkipWithError("bytes lost");
        report_rate(state, total_bytes, seconds);
    }
    loop->stop();
}
BENCHMARK(BM_TcpClientReceive)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The number after "bits_per_second": in the "sum_received" object of iperf3's JSON.
double received_bits_per_second(const std::string& json) {
    // Searches from the end for the summary object and then forward for the key, because the key
    // also appears in other objects of the report. A result of 0 means no figure was found, which
    // the caller takes as a reason to try again.
    const auto sum = json.rfind("\"sum_received\"");
    if (sum == std::string::npos) return 0;
    const auto key = json.find("\"bits_per_second\":", sum);
    if (key == std::string::npos) return 0;
    // The quoted key with its colon is 18 characters long, so this points just past the colon;
    // strtod skips the blanks before the number.
    return std::strtod(json.c_str() + key + 18, nullptr);
}

void BM_Iperf3Reference(benchmark::State& state) {
    if (!ze::core::process::which("iperf3")) {
        state.SkipWithError("iperf3 is not installed");
        return;
    }
    for (auto _ : state) {
        const std::string port = std::to_string(ze::test::free_tcp_port());
        ze::test::peer_process server({"iperf3", "-s", "-B", "127.0.0.1", "-p", port, "-1"}, true);
        // Probing the port would use up the server's one test: retry the client instead.
        double rate = 0;
        // Covers the time the server needs to start listening: up to 50 attempts with 100 ms after
        // each failed one, ending at the first figure above 0.
        for (int attempt = 0; attempt < 50 && rate == 0; ++attempt) {
            const auto run = ze::core::process::run_captured(
                "/usr/bin/iperf3", {"iperf3", "-c", "127.0.0.1", "-p", port, "-t", "5", "-J"});
            rate = received_bits_per_second(run.out);
            if (rate == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        server.wait();
        if (rate == 0) {
            state.SkipWithError("iperf3 gave no figure");
            return;
        }
        // The client is told to send for 5 seconds, so that is the time reported; server start and
        // retries stay out of it.
        state.SetIterationTime(5);
        state.counters["Gbit/s"] = rate / 1e9;
    }
}
BENCHMARK(BM_Iperf3Reference)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One stream takes bytes from a peer that sends without pause; a second stream on the
// same loop bounces 64 bytes off an echo peer for two seconds. Reported: the slowest and
// the 99th-percentile round trip of the second stream.
void BM_EchoBesideFastSender(benchmark::State& state) {
    auto loop = std::make_shared<event_loop>();
    loop->start();
    for (auto _ : state) {
        plain_peer fast_peer;
        plain_peer echo_peer;
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            const int fd = fast_peer.accept();
            const std::vector<char> block(write_size, 'f');
            // The flag is looked at only between sends, and a send can block while the socket
            // buffer is full.
            while (!stop && ::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
            }
            ::shutdown(fd, SHUT_RDWR);
        });
        std::thread echo([&] {
            const int fd = echo_peer.accept();
            char buffer[4096];
            ssize_t got;
            while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) ::send(fd, buffer, got, MSG_NOSIGNAL);
        });

        auto fast = client::create(loop);
        // Added to by the data handler while this thread polls it below, hence atomic.
        std::atomic<std::size_t> flooded{0};
        fast->on_data() += [&](const std::vector<std::byte>& bytes) { flooded += bytes.size(); };
        fast->connect_to({fast_peer.address()});

        auto bouncing = client::create(loop);
        const std::vector<std::byte> ping(64, std::byte{'p'});
        std::vector<double> round_trips;
        // Bytes of the current ping still to come back. TCP may split the echo: pieces of 40 and
        // 24 bytes take it from 64 to 24 to 0, and only then is the round trip recorded.
        std::size_t pending = 0;
        clock_type::time_point sent_at;
        std::promise<void> finished;
        const auto until = clock_type::now() + std::chrono::seconds(2);
        bool done = false;
        // Called on connect and then only after a complete echo, so one ping at most is under way
        // and sent_at belongs to it.
        auto send_ping = [&] {
            pending = ping.size();
            sent_at = clock_type::now();
            bouncing->write(ping);
        };
        bouncing->on_connect() += send_ping;
        bouncing->on_data() += [&](const std::vector<std::byte>& bytes) {
            // The min keeps the unsigned count from wrapping below zero.
            pending -= std::min(pending, bytes.size());
            if (pending != 0 || done) return;
            round_trips.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - sent_at).count());
            // The deadline is checked after the round trip is stored, so at least one value exists
            // once finished is set.
            if (clock_type::now() < until) {
                send_ping();
            } else {
                // With done set, later data returns early and the promise is not set a second
                // time, which would throw.
                done = true;
                finished.set_value();
            }
        };
        // Start the echo once the flood is under way.
        while (flooded < (64u << 20)) std::this_thread::yield();
        // Taken after the first 64 MiB, so the flood rate covers only the time in which the echoes
        // run.
        const std::size_t flooded_before = flooded;
        const auto start = clock_type::now();
        bouncing->connect_to({echo_peer.address()});
        finished.get_future().wait();
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        const std::size_t flooded_during = flooded - flooded_before;
        stop = true;
        // Both streams are destroyed before the joins, because the echo thread leaves its loop
        // only when recv reports an end or an error, and the sender may be waiting inside send.
        bouncing->destroy();
        fast->destroy();
        sender.join();
        echo.join();

        // Sorting puts the slowest trip last and lets the percentile be read by index: with 1,000
        // trips, 1,000 * 99 / 100 is element 990. The index stays below the size for any non-empty
        // list.
        std::sort(round_trips.begin(), round_trips.end());
        state.SetIterationTime(seconds);
        state.counters["echoes"] = static_cast<double>(round_trips.size());
        state.counters["p99_ms"] = round_trips[round_trips.size() * 99 / 100];
        state.counters["max_ms"] = round_trips.back();
        state.counters["flood_Gbit/s"] = static_cast<double>(flooded_during) * 8 / seconds / 1e9;
    }
    loop->stop();
}
BENCHMARK(BM_EchoBesideFastSender)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
