// `pelk serve` driven by curl and python3's http.client: a package's whole life, who may
// change what, hostile requests, unix sockets, kill -9 in the middle of publishing and two
// indexes on one database, as the first process of its own PID namespace, and files of
// the database that are links or were changed by others. Each
// scenario is a function of serve_peers.py.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/require_peer.hpp"

namespace {

using namespace pelk::e2e;

void scenario(const std::string& name) {
    temp_dir dir;
    const auto result = run({"python3", std::string(PELK_SOURCE_DIR) + "/tests/e2e/serve_peers.py", name,
                             (prefix() / "bin" / "pelk").string(), dir.path().string()});
    if (result.status == 77) GTEST_SKIP() << result.out;
    EXPECT_EQ(result.status, 0) << result.out << result.err;
}

TEST(serve, a_packages_life_with_curl_rights_and_hostile_requests) { scenario("life"); }
TEST(serve, on_a_unix_socket) { scenario("unix"); }
TEST(serve, killed_while_publishing) { scenario("crash"); }
TEST(serve, two_indexes_on_one_database) { scenario("two"); }
TEST(serve, on_ipv6) { scenario("ipv6"); }
TEST(serve, serves_and_keeps_only_its_own_files) { scenario("own_files"); }

TEST(serve, as_the_first_process_of_its_pid_namespace) {
    std::vector<std::string> probe{"unshare", "--pid", "--fork", "true"};
    if (::geteuid() != 0) probe.insert(probe.begin() + 1, {"--user", "--map-root-user"});
    PELK_REQUIRE(run(probe).status == 0, "a PID namespace of its own (unshare --pid --fork, as root or in a user namespace)");
    scenario("pid1");
}

// A listen address with a password is refused before anything is opened, and the password
// shows nowhere, in either log format.
TEST(serve, refuses_a_listen_address_with_user_information) {
    temp_dir dir;
    for (const std::string format : {"plain", "json"}) {
        for (const std::string listen : {"http://alice:S3cretPW@127.0.0.1:1", "https://alice:S3cretPW@127.0.0.1:1",
                                         "alice:S3cretPW@127.0.0.1:"}) {
            const run_result result = run_pelk({"--log-format", format, "serve", "--listen", listen,
                                                "--database-path", (dir.path() / "index").string()});
            EXPECT_EQ(result.status, 1) << listen;
            EXPECT_NE(result.err.find("--listen: the address holds user information"), std::string::npos)
                << listen << "\n" << result.err;
            EXPECT_EQ((result.out + result.err).find("S3cretPW"), std::string::npos) << listen << "\n" << result.err;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "index"));
}

}  // namespace
