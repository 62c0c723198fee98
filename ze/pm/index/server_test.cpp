// The index service: listen texts, listening failures, and starting and stopping on the
// loop's thread over and over.
#include "ze/pm/index/server.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/log/journal.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace {

using ze::pm::index::server;

TEST(index_server, listen_texts) {
    struct row {
        std::string text;
        bool local;
        std::string host;  // or the socket path
        int port;
    };
    const row accepted[] = {
        {"127.0.0.1:7878", false, "127.0.0.1", 7878},
        {"http://127.0.0.1:7878/", false, "127.0.0.1", 7878},
        {":7878", false, "0.0.0.0", 7878},
        {"[::1]:0", false, "::1", 0},
        {"localhost: +80", false, "localhost", 80},
        {"unix:///run/pelk/index.sock", true, "/run/pelk/index.sock", 0},
    };
    for (const row& r : accepted) {
        const server::listen_address address = server::parse_listen(r.text);
        EXPECT_EQ(address.local, r.local) << r.text;
        EXPECT_EQ(r.local ? address.socket_path : address.host, r.host) << r.text;
        EXPECT_EQ(address.port, r.port) << r.text;
    }
    const std::pair<std::string, std::string> refused[] = {
        {"unix://", "--listen unix:// names no socket file"},
        {"https://host:443", "--listen https://host:443: pelk serves http:// or unix://; put a proxy in front of it "
                             "for https"},
        {"host7878", "--listen host7878 needs a port, as in 127.0.0.1:7878"},
        {"127.0.0.1:", "--listen 127.0.0.1: needs a port, as in 127.0.0.1:7878"},
        {"127.0.0.1:http", "--listen 127.0.0.1:http: 'http' is not a port"},
        {"127.0.0.1:70000", "--listen 127.0.0.1:70000: '70000' is not a port"},
        {"127.0.0.1:80x", "--listen 127.0.0.1:80x: '80x' is not a port"},
        {"127.0.0.1:-1", "--listen 127.0.0.1:-1: '-1' is not a port"},
    };
    const std::string with_userinfo =
        "--listen: the address holds user information (a name or password and \"@\"), which a listener has no use "
        "for; it is not shown here. Give the host and port alone, as in 127.0.0.1:7878";
    for (const auto& [text, message] : refused) {
        try {
            server::parse_listen(text);
            ADD_FAILURE() << text;
        } catch (const ze::pm::runtime_exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // The password is in no message, whatever else is wrong with the text.
    for (const std::string text : {"http://alice:S3cretPW@127.0.0.1:1", "alice:S3cretPW@127.0.0.1:1",
                                   "https://alice:S3cretPW@127.0.0.1:1", "http://alice:S3cretPW@127.0.0.1:",
                                   "http://alice:S3cretPW@host"}) {
        try {
            server::parse_listen(text);
            ADD_FAILURE() << text;
        } catch (const ze::pm::runtime_exception& e) {
            EXPECT_EQ(std::string(e.what()), with_userinfo) << text;
        }
    }
    EXPECT_EQ(server::parse_listen("unix:///run/a@b.sock").socket_path, "/run/a@b.sock");
}

class index_service : public testing::Test {
protected:
    void SetUp() override { level_ = ze::core::log::journal::min_level().exchange(-1); }
    void TearDown() override { ze::core::log::journal::min_level() = level_; }

    // Runs the index on its own thread, born with SIGTERM blocked, and sends it SIGTERM at
    // once: the signal waits for its sigwait.
    void start_and_stop(const std::string& listen) {
        std::atomic<bool> failed{false};
        sigset_t stop, previous;
        ::sigemptyset(&stop);
        ::sigaddset(&stop, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &stop, &previous);
        std::thread serving([&] {
            try {
                server::run({listen, "", database_});
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                failed = true;
            }
        });
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::pthread_kill(serving.native_handle(), SIGTERM);
        serving.join();
        ASSERT_FALSE(failed);
    }

    ze::test::scratch_directory scratch_{"pelk-index-service"};
    std::filesystem::path database_ = scratch_ / "db";
    int level_ = 0;
};

TEST_F(index_service, starts_and_stops_on_the_loop_thread) {
    for (int i = 0; i < 100; ++i) start_and_stop("127.0.0.1:0");
    start_and_stop("unix://" + (scratch_ / "run" / "i.sock").string());
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "run" / "i.sock"));
    EXPECT_TRUE(std::filesystem::is_directory(database_ / "packages"));
}

TEST_F(index_service, a_port_in_use_is_a_listening_failure) {
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    try {
        server::run({listen, "", database_});
        ADD_FAILURE() << "listened on a port in use";
    } catch (const ze::pm::runtime_exception& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Couldn't listen on " + listen + ": bind")) << e.what();
    }
    ::close(taken);
}

}  // namespace
