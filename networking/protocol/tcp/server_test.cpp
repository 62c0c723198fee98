/*
 * Exercises the listener over real loopback sockets: a close from inside on_accept, a process that
 * has run out of descriptors, and closes from another thread while connections pour in. The loop
 * runs apart from the test thread, so events reach the test through a log made of atomics and a
 * mutex-guarded list. Handlers capture the log and other locals by reference, which is why each
 * test stops the loop before those locals are destroyed.
 */
#include "networking/protocol/tcp/server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "networking/core/socket_ops.hpp"

namespace {

using namespace std::chrono_literals;
using ze::core::io::event_loop;
using tcp_server = ze::networking::protocol::tcp::server;

// Errors a listener reported, and its accepted streams, collected from the loop thread.
struct listener_log {
    // Guards errors only; the counters are atomic and are read without it.
    std::mutex mutex;
    std::vector<std::string> errors;
    std::atomic<int> accepted{0};
    // Counts accepts that arrive once closes is above zero. The tests expect it to stay at 0.
    std::atomic<int> accepted_after_close{0};
    std::atomic<int> closes{0};

    // The handlers keep a pointer to this log, so it must outlive the last event of each listener
    // it is attached to.
    void attach(tcp_server& listener) {
        listener.on_error() += [this](const std::string& text) {
            std::lock_guard lock(mutex);
            errors.push_back(text);
        };
        listener.on_accept() += [this](const std::shared_ptr<ze::networking::core::byte_stream>&) {
            ++accepted;
            if (closes > 0) ++accepted_after_close;
        };
        listener.on_close() += [this] { ++closes; };
    }
    // Returns a copy taken under the lock, so a test can walk it while the loop thread may still
    // append.
    std::vector<std::string> error_texts() {
        std::lock_guard lock(mutex);
        return errors;
    }
};

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

bool connect_socket(int fd, std::uint16_t port) {
    const auto address = loopback_address(port);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Polls every 5 ms. The condition is tested before the deadline, so one that already holds
// succeeds whatever the limit.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A listener on a free port of 127.0.0.1 whose events go to the log.
std::shared_ptr<tcp_server> listening(const std::shared_ptr<event_loop>& loop, listener_log& log) {
    // The log is attached before listen because listen reports a failure before it returns. Port 0
    // lets the kernel pick a free port, which tests read back from address().
    auto listener = tcp_server::create(loop);
    log.attach(*listener);
    listener->listen(0, "127.0.0.1");
    return listener;
}

// User plus system time of the whole process, all threads included. For example, 1 s and 250000 us
// add up to 1.25.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(TcpServer, AcceptsEveryWaitingConnectionAndStopsAtACloseInsideOnAccept) {
    auto loop = std::make_shared<event_loop>();
    listener_log log;
    auto listener = listening(loop, log);
    const auto port = listener->address().port;
    ASSERT_NE(port, 0);
    EXPECT_EQ(listener->address().address, "127.0.0.1");
    std::vector<int> clients;
    // These connects succeed although nothing accepts yet, because the kernel completes the
    // handshakes and queues the connections.
    for (int i = 0; i < 5; ++i) {
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(connect_socket(clients.back(), port));
    }
    // Before the loop runs: all five wait in the backlog and one pass takes them.
    std::vector<std::uint16_t> peers;
    // peers has no lock: the loop thread fills it and the test reads it only after the loop has
    // stopped. Closing on the third stream leaves two of the five connections queued, and neither
    // may be delivered.
    listener->on_accept() += [&](const std::shared_ptr<ze::networking::core::byte_stream>& stream) {
        peers.push_back(stream->remote_address().port);
        if (peers.size() == 3) listener->close();
    };
    loop->start();
    EXPECT_TRUE(wait_until([&] { return log.closes == 1; }, 5s));
    loop->stop();
    EXPECT_EQ(peers.size(), 3u);
    EXPECT_EQ(log.accepted_after_close, 0);
    // The sockets connected one after another and are expected in that order, so the remote port
    // of accepted stream i must equal the local port of client i.
    for (int i = 0; i < 3; ++i) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(clients[static_cast<std::size_t>(i)], reinterpret_cast<sockaddr*>(&local), &length);
        EXPECT_EQ(peers[static_cast<std::size_t>(i)], ntohs(local.sin_port));
    }
    // A second close must not emit on_close again, so the count stays at 1.
    listener->close();
    EXPECT_EQ(log.closes, 1);
    for (int fd : clients) ::close(fd);
}

TEST(TcpServer, OutOfDescriptorsItWaitsQuietlyAndServesOnceTheyAreFree) {
    auto loop = std::make_shared<event_loop>();
    listener_log log;
    auto listener = listening(loop, log);
    const auto port = listener->address().port;
    loop->start();
    std::vector<int> clients;
    // One connection first: the sanitizers' runtime checks the types on these paths once,
    // with a pipe, which it could not open once descriptors are short.
    clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    connect_socket(clients.back(), port);
    ASSERT_TRUE(wait_until([&] { return log.accepted == 1; }, 3s));
    // These sockets are opened while descriptors are still plentiful. Connecting them later needs
    // no new descriptor, whereas accepting each one does.
    for (int i = 0; i < 200; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));

    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // No descriptor number is free below the lowest free one: nothing more can be opened.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lowered = saved;
    // The limit is one above the highest number allowed. If the lowest free number is 210, the new
    // limit permits 0 to 209, all of them taken, so accept must fail.
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (std::size_t i = 1; i < clients.size(); ++i) connect_socket(clients[i], port);
    const double cpu_before = cpu_seconds();
    // Connections stay pending for the whole three seconds. A loop that retried accept without
    // pause would burn CPU time close to that and report an error on each attempt; the bounds
    // below rule out both.
    std::this_thread::sleep_for(3s);
    const double cpu_used = cpu_seconds() - cpu_before;
    ::setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_LT(cpu_used, 0.15);
    const auto errors = log.error_texts();
    ASSERT_FALSE(errors.empty());
    EXPECT_LE(errors.size(), 3u);
    EXPECT_EQ(errors.front(),
              ze::networking::core::socket_ops::impl::posix::describe(std::errc::too_many_files_open, "accept"));
    // Once descriptors are free again the waiting connections are taken, not left until
    // some later event: within a bound no loaded machine reaches.
    EXPECT_TRUE(wait_until([&] { return log.accepted == 201; }, 30s));
    loop->stop();
    for (int fd : clients) ::close(fd);
}

// Repeats listen and close 1000 times against a thread that keeps connecting, so that a close can
// land while the loop is in the middle of accepting.
TEST(TcpServer, ClosesFromAnotherThreadDuringAFloodAcceptNothingAfterOnClose) {
    auto loop = std::make_shared<event_loop>();
    loop->start();
    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding) {
            const auto target = port.load();
            // Spins until the first listener publishes its port. Later connects may hit a port
            // that has just closed; their failure is ignored.
            if (target == 0) continue;
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            connect_socket(fd, target);
            ::close(fd);
        }
    });
    listener_log log;
    int listened = 0;
    for (int i = 0; i < 1000; ++i) {
        // Without this reset, the close of an earlier round would make every accept of this round
        // count as one after a close.
        log.closes = 0;
        auto listener = listening(loop, log);
        if (listener->address().port == 0) continue;
        ++listened;
        port = listener->address().port;
        // Waits 0 to 199 microseconds, varying by round, so the close meets the accept path at
        // different points.
        std::this_thread::sleep_for(std::chrono::microseconds(i % 200));
        listener->close();
    }
    // The flood thread uses flooding and port by reference, so it has to be joined before they go
    // out of scope.
    flooding = false;
    flood.join();
    loop->stop();
    EXPECT_EQ(listened, 1000);
    EXPECT_GT(log.accepted, 0);
    EXPECT_EQ(log.accepted_after_close, 0);
    // This text would mean a system call was made on a descriptor that had already been closed.
    for (const auto& text : log.error_texts()) EXPECT_EQ(text.find("Bad file descriptor"), std::string::npos) << text;
}

}  // namespace
