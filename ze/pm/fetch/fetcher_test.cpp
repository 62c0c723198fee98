#include "ze/pm/fetcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/scratch_directory.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace {

using ze::test::scratch_directory;

namespace fs = std::filesystem;
using ze::pm::fetcher;

class lock_directory : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / ".pelk");
    }

    fs::path lock(const std::string& text) {
        const fs::path path = root / ".pelk/lock.json";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }

    scratch_directory scratch{"pelk-fetcher"};
    const fs::path root = scratch.path();
};

TEST_F(lock_directory, lock_read_takes_the_entries_in_file_order) {
    struct row {
        std::string text;
        std::vector<fetcher::locked> entries;
    };
    const std::vector<row> rows{
        {R"({"schema": 2, "dependencies": [
            {"name": "zlib", "repository": "https://example.org/zlib.git", "revision": "v1.3", "commit": "abc123"},
            {"name": "fmt", "repository": "https://example.org/fmt.git", "revision": "", "commit": "def",
             "version": "10.2.1", "index": "https://index.example.org"}]})",
         {{"zlib", "https://example.org/zlib.git", "v1.3", "abc123", "", ""},
          {"fmt", "https://example.org/fmt.git", "", "def", "10.2.1", "https://index.example.org"}}},
        // Missing or non-text values read as empty; an element that is no object as an empty entry.
        {R"({"dependencies": [{"name": 5, "commit": null, "extra": true}, "text", {"name": "b"}]})",
         {{}, {}, {"b", "", "", "", "", ""}}},
        {R"({"schema": 2})", {}},
        {R"({"dependencies": {"name": "a"}})", {}},
        {R"([1, 2])", {}},
        {"null", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(fetcher::lock_read(lock(r.text)).entries, r.entries);
    }
    EXPECT_TRUE(fetcher::lock_read(root / "missing/lock.json").entries.empty());
}

TEST_F(lock_directory, a_lock_file_that_is_not_json_names_itself) {
    const std::vector<std::pair<std::string, std::string>> rows{
        {"", "unexpected end of input (at offset 0)"},
        {R"({"dependencies": []} x)", "trailing characters (at offset 21)"},
    };
    for (const auto& [text, reason] : rows) {
        const fs::path path = lock(text);
        try {
            fetcher::lock_read(path);
            ADD_FAILURE() << "no failure for '" << text << "'";
        } catch (const ze::pm::runtime_exception& error) {
            EXPECT_EQ(std::string(error.what()), path.string() + ": " + reason);
        }
    }
}

}  // namespace
