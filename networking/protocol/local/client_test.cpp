#include "networking/protocol/local/client.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/peer_process.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "tests/support/stream_recorder.hpp"

namespace {

using namespace std::chrono_literals;
using ze::core::io::event_loop;
using ze::networking::core::peer_identity;
using ze::networking::core::socket_address;
using ze::networking::protocol::local::client;
using ze::test::peer_process;
using ze::test::stream_recorder;
using ze::test::wait_for_loop_pass;

class LocalClient : public testing::Test {
protected:
    void SetUp() override {
        PELK_REQUIRE_PEER(ze::test::have_program("socat"), "socat");
        loop->start();
    }
    void TearDown() override { loop->stop(); }

    // Connects to the echo peer, writes and reads back; returns the peer's credentials.
    std::optional<peer_identity> echo_through(const socket_address& address) {
        auto stream = std::make_shared<client>(loop);
        stream_recorder recorder(*stream);
        const std::string text = "ping through " + ze::networking::core::to_string(address);
        stream->on_connect() += [&] { stream->write(std::as_bytes(std::span(text))); };
        stream->connect(address);
        EXPECT_TRUE(recorder.wait_for_bytes(text.size()));
        EXPECT_EQ(recorder.received(), text);
        const auto credentials = stream->peer_credentials();
        stream->destroy();
        EXPECT_EQ(recorder.events(), (std::vector<std::string>{"connect", "data", "close"}));
        EXPECT_EQ(stream->remote_address(), address);
        return credentials;
    }

    std::shared_ptr<event_loop> loop = std::make_shared<event_loop>();
    ze::test::scratch_directory dir{"pelk-local"};
};

TEST_F(LocalClient, EchoesThroughPathAndAbstractNameWithPeerCredentials) {
    const std::string path = (dir / "echo.sock").string();
    const std::string abstract = "pelk-test-" + std::to_string(::getpid()) + "-" + dir.path().filename().string();
    peer_process on_path({"socat", "UNIX-LISTEN:" + path + ",fork", "EXEC:cat"});
    peer_process on_name({"socat", "ABSTRACT-LISTEN:" + abstract + ",fork", "EXEC:cat"});
    ASSERT_TRUE(ze::test::wait_for_unix_listener(path));
    ASSERT_TRUE(ze::test::wait_for_unix_listener(std::string(1, '\0') + abstract));

    const peer_identity own{0, ::getuid(), ::getgid()};
    auto with_pid = [own](pid_t pid) { return peer_identity{pid, own.uid, own.gid}; };
    EXPECT_EQ(echo_through({path, 0, AF_UNIX}), with_pid(on_path.pid()));
    EXPECT_EQ(echo_through({std::string(1, '\0') + abstract, 0, AF_UNIX}), with_pid(on_name.pid()));

    // Port and host are ignored: the target is what counts.
    auto stream = std::make_shared<client>(loop);
    stream_recorder recorder(*stream);
    stream->target = socket_address{path, 0, AF_UNIX};
    stream->connect(80, "ignored.example");
    ASSERT_TRUE(recorder.wait_for("connect"));
    stream->destroy();
}

TEST_F(LocalClient, FailuresAreOneErrorAndNoClose) {
    const std::string missing = (dir / "missing.sock").string();
    const std::string stale = (dir / "stale.sock").string();
    {
        // A connection would be socat's one: it would end by itself and take its file with it.
        peer_process killed({"socat", "UNIX-LISTEN:" + stale, "EXEC:cat"});
        ASSERT_TRUE(ze::test::wait_for_unix_listener_state(stale, true));
        killed.stop(SIGKILL);  // the socket file stays
        ASSERT_TRUE(ze::test::wait_for_unix_listener_state(stale, false));
        ASSERT_TRUE(std::filesystem::is_socket(stale));
    }
    const std::string too_long = "/" + std::string(107, 'l');
    const std::string with_nul("/tmp/a\0b", 8);
    const struct {
        socket_address address;
        std::string error;
    } cases[] = {
        {{"127.0.0.1", 80, AF_INET}, "connect: 127.0.0.1:80 is not a local address"},
        {{"::1", 443, AF_INET6}, "connect: [::1]:443 is not a local address"},
        {{missing, 0, AF_UNIX}, "connect: " + missing + ": No such file or directory"},
        {{stale, 0, AF_UNIX}, "connect: " + stale + ": Connection refused"},
        {{too_long, 0, AF_UNIX}, "connect: " + too_long + ": File name too long"},
        {{with_nul, 0, AF_UNIX}, "connect: " + with_nul + ": Invalid argument"},
    };
    std::vector<std::pair<std::shared_ptr<client>, std::unique_ptr<stream_recorder>>> streams;
    for (const auto& c : cases) {
        auto stream = std::make_shared<client>(loop);
        auto recorder = std::make_unique<stream_recorder>(*stream);
        stream->connect(c.address);
        streams.emplace_back(stream, std::move(recorder));
    }
    auto no_target = std::make_shared<client>(loop);
    stream_recorder no_target_events(*no_target);
    no_target->connect(443, "example.org");

    ASSERT_TRUE(no_target_events.wait_for("error: local::client: no address"));
    for (std::size_t i = 0; i < streams.size(); ++i) {
        ASSERT_TRUE(streams[i].second->wait_for("error: " + cases[i].error)) << cases[i].error;
    }
    ASSERT_TRUE(wait_for_loop_pass(*loop));
    for (std::size_t i = 0; i < streams.size(); ++i) {
        EXPECT_EQ(streams[i].second->events(), (std::vector<std::string>{"error: " + cases[i].error}));
    }
    EXPECT_EQ(no_target_events.events(), (std::vector<std::string>{"error: local::client: no address"}));
}

}  // namespace
