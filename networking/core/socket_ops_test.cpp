#include "networking/core/socket_ops.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/peer_process.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"

namespace {

using ze::networking::core::socket_address;
using ze::networking::core::socket_ops::file_identity;
using ze::networking::core::socket_ops::transport;
using ze::networking::core::socket_ops::impl::posix::describe;
using ze::networking::core::socket_ops::impl::posix::reclaim;
using ze::networking::core::socket_ops::impl::posix::remove;
namespace fs = std::filesystem;

socket_address unix_address(const fs::path& path) { return {path.string(), 0, AF_UNIX}; }

file_identity identity_of(const fs::path& path) {
    struct stat found {};
    EXPECT_EQ(::lstat(path.c_str(), &found), 0);
    return {found.st_dev, found.st_ino};
}

TEST(SocketOps, Describe) {
    EXPECT_EQ(describe(std::errc::connection_refused, "connect"), "connect: Connection refused");
    EXPECT_EQ(describe(std::errc{}, "send"), "send: Success");
}

TEST(SocketOps, ReclaimOnlyEverRemovesAStaleSocket) {
    PELK_REQUIRE_PEER(ze::test::have_program("socat"), "socat");
    ze::test::scratch_directory dir("pelk-reclaim");
    const auto path = dir / "s.sock";

    EXPECT_EQ(reclaim(unix_address(path), transport::stream), std::errc{});  // nothing there

    {
        std::ofstream(dir / "regular") << "keep";
    }
    EXPECT_EQ(reclaim(unix_address(dir / "regular"), transport::stream), std::errc::file_exists);
    EXPECT_TRUE(fs::exists(dir / "regular"));
    fs::create_symlink(path, dir / "link");  // dangling, and no socket itself
    EXPECT_EQ(reclaim(unix_address(dir / "link"), transport::stream), std::errc::file_exists);
    EXPECT_TRUE(fs::is_symlink(dir / "link"));

    ze::test::peer_process socat({"socat", "UNIX-LISTEN:" + path.string() + ",fork", "EXEC:cat"});
    ASSERT_TRUE(ze::test::wait_for_unix_listener(path.string()));
    EXPECT_EQ(reclaim(unix_address(path), transport::stream), std::errc::address_in_use);
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));

    socat.stop(SIGKILL);  // leaves the socket file behind
    ASSERT_TRUE(fs::is_socket(path));
    // The child socat forked for the probe connection holds the listening socket until it
    // sees that connection end: the file is stale only once it is gone.
    ASSERT_TRUE(ze::test::wait_for_unix_listener_state(path.string(), false));
    EXPECT_EQ(reclaim(unix_address(path), transport::stream), std::errc{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

    // Abstract and unnamed addresses have no file.
    EXPECT_EQ(reclaim({std::string("\0x", 2), 0, AF_UNIX}, transport::stream), std::errc{});
    EXPECT_EQ(reclaim({"", 0, AF_UNIX}, transport::stream), std::errc{});
    EXPECT_EQ(reclaim({"/", 80, AF_INET}, transport::stream), std::errc{});
}

TEST(SocketOps, RemoveTakesOnlyTheFileThatWasBound) {
    ze::test::scratch_directory dir("pelk-remove");
    const auto path = dir / "s.sock";
    {
        std::ofstream(path) << "first";
    }
    const file_identity bound = identity_of(path);
    // Someone replaced the file since the bind: it stays.
    fs::rename(path, dir / "old");
    {
        std::ofstream(path) << "second";
    }
    remove(unix_address(path), bound);
    EXPECT_TRUE(fs::exists(path));

    remove(unix_address(path), identity_of(path));
    EXPECT_FALSE(fs::exists(path));
    remove(unix_address(dir / "missing"), bound);  // quietly nothing
    // An abstract name whose bytes spell a real path never touches that path.
    remove({std::string("\0", 1) + (dir / "old").string(), 0, AF_UNIX}, identity_of(dir / "old"));
    EXPECT_TRUE(fs::exists(dir / "old"));
}

}  // namespace
