// `pelk serve --add-account`: the token on standard output, only its digest on disk in
// an owner-only file, and accounts made beside other processes of the same database.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/e2e/e2e.hpp"

namespace {

using namespace pelk::e2e;

TEST(serve_add_account, prints_the_token_and_keeps_its_digest) {
    temp_dir dir;
    const auto database = dir.path() / "index";
    const auto first = run_pelk({"serve", "--add-account", "alice", "--database-path", database.string()});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(std::regex_match(first.out, std::regex("pelk_[0-9a-f]{64}\n"))) << first.out;
    EXPECT_EQ(first.err, "Account alice in " + database.string() + ". Its token is shown this once:\n");

    const std::string accounts = (database / "accounts.json").string();
    const std::string check =
        "import hashlib, json, sys\n"
        "accounts = json.load(open(sys.argv[1]))['accounts']\n"
        "digest = hashlib.sha256(sys.argv[2].encode()).hexdigest()\n"
        "print([a['name'] for a in accounts if a['token'] == digest])\n";
    const std::string token = first.out.substr(0, first.out.size() - 1);
    auto found = run({"python3", "-c", check, accounts, token});
    EXPECT_EQ(found.out, "['alice']\n") << found.err;
    EXPECT_EQ(run({"stat", "-c", "%a", accounts}).out, "600\n");

    const auto second = run_pelk({"serve", "--add-account", "alice", "--database-path", database.string()});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out, first.out);
    found = run({"python3", "-c", check, accounts, token});
    EXPECT_EQ(found.out, "[]\n") << "the first token is unknown now";
    EXPECT_EQ(run({"stat", "-c", "%a", accounts}).out, "600\n");
}

TEST(serve_add_account, refusals_write_nothing) {
    temp_dir dir;
    const auto database = dir.path() / "index";
    const auto refused = run_pelk({"serve", "--add-account", "Alice", "--database-path", database.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("'Alice' can't be an account name: use lower-case letters, digits and + . _ -"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(database));

    const auto serving = run_pelk({"serve", "--listen", "https://127.0.0.1:7878", "--database-path", database.string()});
    EXPECT_EQ(serving.status, 1);
    EXPECT_NE(serving.err.find("--listen https://127.0.0.1:7878: pelk serves http:// or unix://; put a proxy in front "
                               "of it for https"),
              std::string::npos)
        << serving.err;
    EXPECT_FALSE(std::filesystem::exists(database));
}

// Two processes adding 50 accounts each into one database keep all 100; an account added
// while another process holds the database's lock waits for it.
TEST(serve_add_account, beside_other_processes) {
    temp_dir dir;
    const std::string database = (dir.path() / "index").string();
    const std::string adder = "for i in $(seq 1 50); do \"$0\" serve --add-account \"$1$i\" --database-path \"$2\" "
                              ">/dev/null 2>&1 || exit 1; done";
    const std::string both = "sh -c '" + adder + "' \"$0\" a \"$1\" & sh -c '" + adder +
                             "' \"$0\" b \"$1\"; second=$?; wait $! && exit $second";
    const auto added = run({"sh", "-c", both, pelk_path(), database});
    ASSERT_EQ(added.status, 0) << added.err;
    const auto counted = run({"python3", "-c",
                              "import json, sys\n"
                              "names = [a['name'] for a in json.load(open(sys.argv[1]))['accounts']]\n"
                              "print(len(names), len(set(names)))\n",
                              database + "/accounts.json"});
    EXPECT_EQ(counted.out, "100 100\n") << counted.err;

    // The holder marks the moment it lets go; the account must come after it.
    const std::string waiting =
        "flock \"$1/.lock\" sh -c 'sleep 2; touch \"$0/released\"' \"$1\" &"
        " while flock -n \"$1/.lock\" true; do sleep 0.05; done;"
        " \"$0\" serve --add-account late --database-path \"$1\" >/dev/null || exit 1;"
        " test -e \"$1/released\" || { echo 'did not wait'; exit 1; }; wait";
    const auto waited = run({"sh", "-c", waiting, pelk_path(), database});
    EXPECT_EQ(waited.status, 0) << waited.out << waited.err;
}

}  // namespace
