// Package files through the real web client, against python3's http.server: a package
// file is larger than any JSON answer may be, and comes back whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/peer_process.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/index/client_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::index::client;
using index_transfer = ze::test::index_client_fixture;

TEST_F(index_transfer, a_package_file_of_100_mib_downloads_whole) {
    const fs::path root = home_ / "served";
    const fs::path file = root / "zlib" / "1.0" / "-" / "zlib_1.0_amd64.deb";
    fs::create_directories(file.parent_path());
    std::string bytes(100u << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 11);
    std::ofstream(file, std::ios::binary) << bytes;
    fs::create_symlink(file, root / "big");

    const std::uint16_t port = ze::test::free_tcp_port();
    ze::test::peer_process server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root.string(),
                                   std::to_string(port)},
                                  true);
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = ze::test::run_shell("curl -s -o /dev/null " + address + "/").status == 0;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up);

    const client index(address);
    EXPECT_TRUE(index.download("zlib", "1.0", "zlib_1.0_amd64.deb") == bytes) << "not the same bytes";
    // A JSON answer of that size is refused.
    const std::string message = ze::test::runtime_message_of([&] { index.record("big", ""); });
    EXPECT_NE(message.find(address + "/big"), std::string::npos) << message;
}

}  // namespace
