// The index service: listen texts, listening failures, and starting and stopping on the
// loop's thread over and over.
#include "ze/pm/index/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/log/journal.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/model/parse_json.hpp"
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
        // Schemes in any case, as every client reads them.
        {"HTTP://127.0.0.1:7878", false, "127.0.0.1", 7878},
        {"Http://[::1]:7878/", false, "::1", 7878},
        {"UNIX:///run/pelk/index.sock", true, "/run/pelk/index.sock", 0},
        {"v1.x:80", false, "v1.x", 80},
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
        {"HTTPS://host:443", "--listen HTTPS://host:443: pelk serves http:// or unix://; put a proxy in front of it "
                             "for https"},
        // Brackets hold an IPv6 address, never a name to look up: refused as every road refuses it.
        {"[v1.x]:80", "--listen [v1.x]:80: the brackets hold no IPv6 address (a name there is never looked up, nor a "
                      "zone ID taken)"},
        {"http://[127.0.0.1]:80", "--listen http://[127.0.0.1]:80: the brackets hold no IPv6 address (a name there "
                                  "is never looked up, nor a zone ID taken)"},
        {"[fe80::1%lo]:80", "--listen [fe80::1%lo]:80: the brackets hold no IPv6 address (a name there is never "
                            "looked up, nor a zone ID taken)"},
        {"[::1:80", "--listen [::1:80: '[::1' is not a host"},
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
        serve(listen);
        stop();
    }
    void serve(const std::string& listen) {
        sigset_t stop, previous;
        ::sigemptyset(&stop);
        ::sigaddset(&stop, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &stop, &previous);
        serving_ = std::thread([this, listen] {
            try {
                server::run({listen, "", database_});
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                failed_ = true;
            }
        });
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    void stop() {
        ::pthread_kill(serving_.native_handle(), SIGTERM);
        serving_.join();
        ASSERT_FALSE(failed_);
    }

    std::thread serving_;
    std::atomic<bool> failed_{false};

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

// The index answers as soon as it listens, and goes on answering while its sweep waits for
// the store: here for a lock that another process holds on it.
TEST_F(index_service, answers_while_its_sweep_waits_for_the_store) {
    const std::string file = "never-1.0-1-x86_64.pkg.tar.zst";
    const std::filesystem::path stored = database_ / "files" / "never" / "1.0" / file;
    {
        ze::pm::index::package_index store(database_, "");
        store.account_set("alice", "pelk_test_alice");
        ASSERT_EQ(store.handle("PUT", "/never/1.0/-/" + file, "Bearer pelk_test_alice", "\x28\xb5\x2f\xfd").status,
                  201);
        // Sent two days ago, for a publish that never came.
        const std::filesystem::path note = store.pending_upload_file("never", "1.0", file);
        auto document = ze::pm::parse_json(ze::test::read_file(note));
        document["sent"] = ze::pm::index::package_index::json(std::int64_t{0});
        ze::test::write_file(note, document.dump(2));
    }
    const int held = ::open((database_ / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    const std::uint16_t port = ze::test::free_tcp_port();
    serve("127.0.0.1:" + std::to_string(port));
    std::string answer;
    for (int i = 0; i < 400 && answer.find("\r\n\r\n{\"ok\":true}") == std::string::npos; ++i) {
        ze::test::raw_http_client client(port);
        if (client.connected() && client.send("GET /-/healthz HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")) {
            answer = client.read();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(std::filesystem::exists(stored));

    ::close(held);  // the sweep goes on
    for (int i = 0; i < 400 && std::filesystem::exists(stored); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(std::filesystem::exists(stored));
    stop();
}

}  // namespace
