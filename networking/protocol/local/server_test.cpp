#include "networking/protocol/local/server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/bound_local_server.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace {

using namespace std::chrono_literals;
using ze::core::io::event_loop;
using ze::networking::core::socket_address;
using ze::networking::protocol::local::server;

class LocalServer : public testing::Test {
protected:
    void SetUp() override { loop->start(); }
    void TearDown() override { loop->stop(); }

    std::shared_ptr<server> bound(std::int64_t owner = ::getpid()) {
        auto listener = server::create(loop);
        EXPECT_TRUE(ze::test::bind_and_start(*listener, path, owner));
        return listener;
    }

    std::shared_ptr<event_loop> loop = std::make_shared<event_loop>();
    ze::test::scratch_directory dir{"pelk-local-server"};
    std::string path = (dir / "s.sock").string();
};

TEST_F(LocalServer, AcceptedClientsCarryThePeersCredentials) {
    PELK_REQUIRE_PEER(ze::test::have_program("socat"), "socat");
    auto listener = bound();
    std::atomic<bool> accepted{false};
    std::optional<ze::networking::core::peer_identity> credentials;
    listener->on_accept() += [&](const std::shared_ptr<ze::networking::core::byte_stream>& stream) {
        credentials = stream->peer_credentials();
        accepted = true;
    };
    EXPECT_EQ(listener->address().family, AF_UNIX);
    EXPECT_EQ(listener->address().address, path);
    ze::test::peer_process socat({"socat", "-u", "OPEN:/dev/null", "UNIX-CONNECT:" + path});
    for (int i = 0; i < 1000 && !accepted; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->pid, socat.pid());
    EXPECT_EQ(credentials->uid, ::getuid());
    EXPECT_EQ(credentials->gid, ::getgid());
    socat.wait();
}

TEST_F(LocalServer, RemovesItsOwnSocketFileOnceOnCloseOrDestruction) {
    auto listener = bound();
    std::atomic<int> closes{0};
    listener->on_close() += [&] { ++closes; };
    // Closed from this thread while clients (a child process) connect and the loop accepts.
    // The flood is paced and bounded: a process out of descriptors leaves the sanitizers
    // without the pipe their type checks probe memory with, and they report false errors.
    const socket_address address{path, 0, AF_UNIX};
    const auto native = ze::networking::core::impl::posix::to_sockaddr(address);
    const pid_t clients = ::fork();
    ASSERT_NE(clients, -1);
    if (clients == 0) {
        for (int i = 0; i < 2000; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&native.storage), native.length);
            ::close(fd);
            ::usleep(100);
        }
        ::_exit(0);
    }
    std::this_thread::sleep_for(50ms);
    listener->close();
    ::kill(clients, SIGKILL);
    ::waitpid(clients, nullptr, 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    listener->close();
    EXPECT_EQ(closes, 1);

    bound().reset();
    EXPECT_FALSE(std::filesystem::exists(path));

    // Another process's socket is left alone, and so is a file put in place after the bind.
    bound(::getpid() + 100000).reset();
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove(path);
    listener = bound();
    std::filesystem::remove(path);
    ze::test::write_file(path, "not the server's");
    listener.reset();
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
