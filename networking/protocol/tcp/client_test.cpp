#include "networking/protocol/tcp/client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "networking/core/socket_ops.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/shell_command.hpp"
#include "tests/support/stream_recorder.hpp"

namespace {

using namespace std::chrono_literals;
using ze::core::io::event_loop;
using ze::networking::core::socket_address;
using ze::networking::core::socket_ops::impl::posix::describe;
using tcp_client = ze::networking::protocol::tcp::client;
using ze::test::stream_recorder;
using ze::test::wait_for_loop_pass;

std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

socket_address loopback(std::uint16_t port) { return {"127.0.0.1", port, AF_INET}; }

// A peer in the program: a listening socket on 127.0.0.1 whose connections the test
// accepts and drives itself.
class plain_listener {
public:
    // A receive buffer, when given, is fixed (no autotuning) for the accepted connections.
    explicit plain_listener(int backlog = 512, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, backlog), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~plain_listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    int accept_one() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    // A connection of the test's own, left in the accept queue.
    int connect_blocking() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto address = ze::networking::core::impl::posix::to_sockaddr(loopback(port_));
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length), 0);
        return fd;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// One loop and one socat echo peer (cat behind each connection) for the whole suite.
class TcpClient : public testing::Test {
protected:
    static void SetUpTestSuite() {
        loop = std::make_shared<event_loop>();
        loop->start();
        if (!ze::test::have_program("socat")) return;
        echo_port = ze::test::free_tcp_port();
        echo = std::make_unique<ze::test::peer_process>(std::vector<std::string>{
            "socat", "TCP4-LISTEN:" + std::to_string(echo_port) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"});
        if (!ze::test::wait_for_tcp_listener(echo_port)) echo.reset();
    }
    static void TearDownTestSuite() {
        echo.reset();
        loop->stop();
        loop.reset();
    }
    void SetUp() override {
        PELK_REQUIRE_PEER(echo, "socat");
    }

    static inline std::shared_ptr<event_loop> loop;
    static inline std::unique_ptr<ze::test::peer_process> echo;
    static inline std::uint16_t echo_port = 0;
};

TEST_F(TcpClient, EchoesLargeTransferWithBackPressureAndEnd) {
    constexpr std::size_t chunk = 1 << 20;
    constexpr std::size_t chunks = 64;
    std::string data(chunk * chunks, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);

    auto stream = tcp_client::create(loop);
    stream_recorder recorder(*stream);
    std::size_t next = 0;
    bool refused_once = false;
    bool ended = false;
    // Writes until the kernel pushes back, then waits for on_drain; ends after the last.
    auto pump = [&] {
        while (next < chunks) {
            const bool all_sent = stream->write(bytes_of(data).subspan(next++ * chunk, chunk));
            if (!all_sent) {
                refused_once = true;
                return;
            }
        }
        if (!ended) stream->end();
        ended = true;
    };
    stream->on_connect() += pump;
    stream->on_drain() += pump;
    stream->connect(echo_port, "127.0.0.1");

    ASSERT_TRUE(recorder.wait_for("close", 120s));
    EXPECT_TRUE(refused_once);
    const auto received = recorder.received();
    ASSERT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data) << "the echo differs from what was sent";
    const auto events = recorder.events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), "connect");
    EXPECT_EQ(events[events.size() - 2], "end");
    EXPECT_EQ(events.back(), "close");
    EXPECT_NE(std::find(events.begin(), events.end(), "drain"), events.end());
    for (const auto& event : events) EXPECT_EQ(event.find("error"), std::string::npos) << event;
    EXPECT_EQ(stream->remote_address(), loopback(echo_port));
    EXPECT_FALSE(stream->peer_credentials());
}

TEST_F(TcpClient, ReportsOnlyTheLastFailedAddress) {
    const auto refused = ze::test::free_tcp_port();
    const std::string refused_text = "error: " + describe(std::errc::connection_refused, "connect");

    auto second_accepts = tcp_client::create(loop);
    stream_recorder accepted(*second_accepts);
    second_accepts->connect_to({loopback(refused), loopback(echo_port)});

    auto all_refuse = tcp_client::create(loop);
    stream_recorder refusing(*all_refuse);
    all_refuse->connect(refused, "127.0.0.1");

    auto unknown = tcp_client::create(loop);
    stream_recorder unresolved(*unknown);
    unknown->connect(80, "nonexistent.invalid");

    auto nothing = tcp_client::create(loop);
    stream_recorder empty(*nothing);
    nothing->connect_to({});

    ASSERT_TRUE(accepted.wait_for("connect"));
    ASSERT_TRUE(refusing.wait_for(refused_text));
    ASSERT_TRUE(unresolved.wait_for("error: ENOTFOUND: getaddrinfo returned no results", 60s));
    ASSERT_TRUE(empty.wait_for("error: connect: no address to try"));
    second_accepts->destroy();
    ASSERT_TRUE(wait_for_loop_pass(*loop));

    EXPECT_EQ(accepted.events(), (std::vector<std::string>{"connect", "close"}));
    EXPECT_EQ(refusing.events(), (std::vector<std::string>{refused_text}));
    EXPECT_EQ(unresolved.events(), (std::vector<std::string>{"error: ENOTFOUND: getaddrinfo returned no results"}));
    EXPECT_EQ(empty.events(), (std::vector<std::string>{"error: connect: no address to try"}));
    EXPECT_EQ(all_refuse->remote_address(), loopback(refused));
}

TEST_F(TcpClient, WriteOnAStreamThatIsNotOpenFails) {
    const std::string not_open = "error: ERR_STREAM_WRITE_AFTER_END: socket is not open";
    // A listener whose accept queue is full leaves the next connection attempt pending.
    plain_listener full(0);
    const int filler = full.connect_blocking();
    auto pending = tcp_client::create(loop);
    stream_recorder pending_events(*pending);
    pending->connect_to({loopback(full.port())});
    ASSERT_TRUE(wait_for_loop_pass(*loop));  // the attempt has started
    EXPECT_FALSE(pending->write(bytes_of("too soon")));

    // Idle: nothing to close. The connection it was asked for never happens.
    auto idle = tcp_client::create(loop);
    stream_recorder idle_events(*idle);
    EXPECT_FALSE(idle->write(bytes_of("too soon")));
    idle->connect(echo_port, "127.0.0.1");

    // After close: each write fails, nothing else is emitted.
    auto late = tcp_client::create(loop);
    stream_recorder late_events(*late);
    late->on_connect() += [&] { late->destroy(); };
    late->connect(echo_port, "127.0.0.1");
    ASSERT_TRUE(late_events.wait_for("close"));
    EXPECT_FALSE(late->write(bytes_of("one")));
    EXPECT_FALSE(late->write(bytes_of("two")));
    late->end();
    late->destroy();

    std::this_thread::sleep_for(100ms);  // room for a resolution that must not connect
    ASSERT_TRUE(wait_for_loop_pass(*loop));
    EXPECT_EQ(pending_events.events(), (std::vector<std::string>{not_open, "close"}));
    EXPECT_EQ(idle_events.events(), (std::vector<std::string>{not_open}));
    EXPECT_EQ(late_events.events(), (std::vector<std::string>{"connect", "close", not_open, not_open}));
    ::close(filler);
}

TEST_F(TcpClient, DestroyInsideOnDataClosesWithinTheCallback) {
    auto stream = tcp_client::create(loop);
    stream_recorder recorder(*stream);
    std::atomic<bool> in_data{false};
    std::atomic<int> closes_inside_data{0};
    stream->on_connect() += [&] { stream->write(bytes_of("hello")); };
    stream->on_data() += [&](const std::vector<std::byte>&) {
        in_data = true;
        stream->destroy();
        stream->destroy();
        in_data = false;
    };
    stream->on_close() += [&] {
        if (in_data) ++closes_inside_data;
    };
    stream->connect(echo_port, "127.0.0.1");
    ASSERT_TRUE(recorder.wait_for("close"));
    ASSERT_TRUE(wait_for_loop_pass(*loop));
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"connect", "data", "close"}));
    EXPECT_EQ(closes_inside_data, 1);

    // A stream that never had a socket closes silently.
    auto unused = tcp_client::create(loop);
    stream_recorder silent(*unused);
    unused->destroy();
    EXPECT_TRUE(silent.events().empty());
}

TEST_F(TcpClient, PeerEndingItsSideDropsQueuedOutput) {
    plain_listener listener(16, 65536);
    auto stream = tcp_client::create(loop);
    const std::string big(16 << 20, 'q');
    std::atomic<bool> queued{false};
    stream->on_connect() += [&] { queued = !stream->write(bytes_of(big)); };
    stream_recorder recorder(*stream);  // after the write, which its "connect" then follows
    stream->connect(listener.port(), "127.0.0.1");
    const int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(recorder.wait_for("connect"));
    EXPECT_TRUE(queued);
    ::shutdown(peer, SHUT_WR);  // end of file for the client, which still has output queued
    ASSERT_TRUE(recorder.wait_for("close"));
    ASSERT_TRUE(wait_for_loop_pass(*loop));
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"connect", "end", "close"}));
    ::close(peer);
}

TEST_F(TcpClient, SendFailuresAreReportedNotSignalled) {
    plain_listener listener;
    auto stream = tcp_client::create(loop);
    stream_recorder recorder(*stream);
    std::atomic<bool> refused{false};
    // After end the write side is shut: the send fails with EPIPE, which must not raise
    // SIGPIPE (that would end this program).
    stream->on_connect() += [&] {
        stream->end();
        refused = !stream->write(bytes_of("after end"));
    };
    stream->connect_to({loopback(listener.port())});
    const int peer = listener.accept_one();
    ASSERT_TRUE(recorder.wait_for("close"));
    ASSERT_TRUE(wait_for_loop_pass(*loop));
    EXPECT_TRUE(refused);
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{
                                     "connect", "error: " + describe(std::errc::broken_pipe, "send"), "close"}));
    ::close(peer);
}

// A stream given up while its name is still being looked up, on a loop that nobody runs
// any more (an exchange that timed out), must not keep that loop and its descriptors.
TEST(TcpClientLookup, AStreamGivenUpDuringItsLookupFreesItsLoop) {
    auto loop = std::make_shared<event_loop>();
    const std::weak_ptr<event_loop> watched = loop;
    auto stream = tcp_client::create(loop);
    stream->connect(9, "localhost");
    stream.reset();
    loop.reset();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watched.expired());
}

TEST_F(TcpClient, OnCloseMayDropTheLastOwner) {
    auto owner = tcp_client::create(loop);
    auto* stream = owner.get();
    std::atomic<int> closes{0};
    stream->on_connect() += [&] { stream->destroy(); };
    stream->on_close() += [&] {
        ++closes;
        owner.reset();
    };
    stream->connect(echo_port, "127.0.0.1");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (closes == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(wait_for_loop_pass(*loop));
    EXPECT_EQ(closes, 1);
}

// Streams destroyed from another thread while their peers keep sending and new
// connections take the freed descriptor numbers: each stream must see only its own
// peer's bytes, and nothing after its on_close.
TEST_F(TcpClient, DestroyFromAnotherThreadNeverMixesConnections) {
    plain_listener listener;
    std::atomic<bool> stop{false};
    // Connection k sends the byte (k % 250) + 1 without pause until its client goes.
    std::thread server([&] {
        std::vector<pollfd> watched{{listener.fd(), POLLIN, 0}};
        std::map<int, std::vector<char>> payload;
        int accepted = 0;
        while (!stop) {
            if (::poll(watched.data(), watched.size(), 10) <= 0) continue;
            for (std::size_t i = 1; i < watched.size();) {
                const auto& block = payload[watched[i].fd];
                if ((watched[i].revents & (POLLERR | POLLHUP)) ||
                    ((watched[i].revents & POLLOUT) &&
                     ::send(watched[i].fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                     errno != EAGAIN)) {
                    ::close(watched[i].fd);
                    payload.erase(watched[i].fd);
                    watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                ++i;
            }
            if (watched[0].revents & POLLIN) {
                const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    payload[fd].assign(16384, static_cast<char>(accepted++ % 250 + 1));
                    watched.push_back({fd, POLLOUT, 0});
                }
            }
        }
        for (std::size_t i = 1; i < watched.size(); ++i) ::close(watched[i].fd);
    });

    struct observed {
        std::shared_ptr<tcp_client> stream;
        std::atomic<int> first{0};
        std::atomic<std::size_t> bytes{0};
        std::atomic<int> closes{0};
        std::atomic<int> faults{0};
    };
    constexpr int total = 240;
    std::deque<observed> streams;  // stable addresses
    std::mutex queue_mutex;
    std::deque<observed*> to_destroy;
    std::atomic<bool> opening_done{false};

    std::thread destroyer([&] {
        for (;;) {
            observed* next = nullptr;
            {
                std::lock_guard lock(queue_mutex);
                if (!to_destroy.empty()) {
                    next = to_destroy.front();
                    to_destroy.pop_front();
                }
            }
            if (!next) {
                if (opening_done) break;
                std::this_thread::sleep_for(1ms);
                continue;
            }
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (next->bytes == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            next->stream->destroy();
        }
    });

    for (int i = 0; i < total; ++i) {
        auto& entry = streams.emplace_back();
        entry.stream = tcp_client::create(loop);
        observed* seen = &entry;
        entry.stream->on_data() += [seen](const std::vector<std::byte>& bytes) {
            if (seen->closes != 0) ++seen->faults;
            int expected = seen->first;
            if (expected == 0) seen->first = expected = static_cast<int>(bytes[0]);
            for (auto b : bytes)
                if (static_cast<int>(b) != expected) {
                    ++seen->faults;
                    break;
                }
            seen->bytes += bytes.size();
        };
        entry.stream->on_close() += [seen] { ++seen->closes; };
        entry.stream->on_error() += [seen](const std::string&) { ++seen->faults; };
        entry.stream->connect_to({loopback(listener.port())});
        std::lock_guard lock(queue_mutex);
        to_destroy.push_back(seen);
    }
    opening_done = true;
    destroyer.join();
    ASSERT_TRUE(wait_for_loop_pass(*loop));
    stop = true;
    server.join();

    for (auto& entry : streams) {
        EXPECT_EQ(entry.faults, 0);
        EXPECT_EQ(entry.closes, 1);
        EXPECT_GT(entry.bytes, 0u);
    }
}

}  // namespace

namespace {

// The tests' servers take their ports outside the range the kernel gives clients' own
// ports from, so that no connection another test makes meanwhile can take one first.
TEST(TestServerPorts, AreFreeAndBelowTheClientsRange) {
    unsigned low = 0, high = 0;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        ASSERT_EQ(std::fscanf(range, "%u %u", &low, &high), 2);
        std::fclose(range);
    }
    if (low <= 11000) GTEST_SKIP() << "no room below the clients' range " << low << "-" << high;
    for (int i = 0; i < 20; ++i) {
        const std::uint16_t port = ze::test::free_tcp_port();
        EXPECT_GE(port, 10000u);
        EXPECT_LT(port, low);
        EXPECT_EQ(ze::test::bindable_tcp_port(port), port);
    }
}

}  // namespace
