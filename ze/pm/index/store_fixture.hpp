#pragma once
// A store in a fresh database with three accounts, for the store's tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/directory_tree.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/model/parse_json.hpp"

namespace ze::pm::index::test {

using json = package_index::json;

// A body that publishes a version from a repository.
inline const std::string from_repository =
    R"({"repository": "https://git.example/zlib", "commit": "0123456789abcdef0123456789abcdef01234567"})";

class store_fixture : public ::testing::Test {
protected:
    // The token of a new account of that name.
    std::string account(const std::string& name) {
        const std::string token = "pelk_test_" + name;
        store_.account_set(name, token);
        return token;
    }

    // Writes a record as the other operations of the index would have left it.
    void record_write(const std::string& name, const std::string& text) {
        store_.record_write(store_.changing(), name, ze::pm::parse_json(text));
    }

    json record_of(const std::string& name) {
        const auto record = package_index::read(store_.package_file(name));
        return record ? *record : json();
    }

    // Every path below the database but its lock file and accounts.
    std::vector<std::string> records_and_files() {
        std::vector<std::string> tree = ze::test::tree_of(database_);
        std::erase(tree, ".lock");
        std::erase(tree, "accounts.json");
        return tree;
    }

    ze::test::scratch_directory scratch_{"pelk-index"};
    std::filesystem::path database_ = scratch_ / "db";
    package_index store_{database_, ""};
    std::string alice_ = account("alice");
    std::string bob_ = account("bob");
    std::string carol_ = account("carol");
};

}  // namespace ze::pm::index::test
