#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ze/pm/fetcher.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace {

using ze::test::scratch_directory;

namespace fs = std::filesystem;
using ze::pm::fetcher;
using locked = fetcher::locked;

class lock_file_on_disk : public ::testing::Test {
protected:
    void SetUp() override {
        path = root / ".pelk/lock.json";
    }

    void put(const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    std::string text() const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Reads what is in the file and writes it back.
    std::string round_trip(const std::string& content) {
        put(content);
        fetcher::lock_write(path, fetcher::lock_read(path));
        return text();
    }

    scratch_directory scratch{"pelk-lock-file"};
    const fs::path root = scratch.path();
    fs::path path;
};

TEST_F(lock_file_on_disk, no_file_reads_empty_and_an_empty_list_writes_schema_two) {
    EXPECT_TRUE(fetcher::lock_read(path).entries.empty());
    EXPECT_FALSE(fs::exists(root / ".pelk"));
    fetcher::lock_write(path, {});
    EXPECT_EQ(text(), "{\n  \"schema\": 2,\n  \"dependencies\": []\n}\n");
}

TEST_F(lock_file_on_disk, entries_are_written_sorted_by_name_in_the_exact_layout) {
    fetcher::lock_file list;
    for (const char* name : {"zlib", "Zstd", "abseil", "fmt", "fmt-extra"}) {
        list.entries.push_back({name, std::string("https://example.org/") + name, "", "c-" + std::string(name), "", ""});
    }
    list.entries[3].version = "10.2.1";
    list.entries[3].index = "https://index.example.org";
    fetcher::lock_write(path, list);

    std::vector<std::string> names;
    for (const locked& entry : fetcher::lock_read(path).entries) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Zstd", "abseil", "fmt", "fmt-extra", "zlib"}));

    const std::string fmt_entry =
        "    {\n"
        "      \"name\": \"fmt\",\n"
        "      \"repository\": \"https://example.org/fmt\",\n"
        "      \"revision\": \"\",\n"
        "      \"commit\": \"c-fmt\",\n"
        "      \"version\": \"10.2.1\",\n"
        "      \"index\": \"https://index.example.org\"\n"
        "    },\n";
    EXPECT_NE(text().find(fmt_entry), std::string::npos) << text();
    const std::string start = "{\n  \"schema\": 2,\n  \"dependencies\": [\n    {\n      \"name\": \"Zstd\",\n";
    EXPECT_EQ(text().substr(0, start.size()), start);
    const std::string end = "    }\n  ]\n}\n";
    EXPECT_EQ(text().substr(text().size() - end.size()), end);
}

TEST_F(lock_file_on_disk, content_of_another_shape_reads_as_the_rules_say) {
    struct row {
        const char* what;
        std::string content;
        std::string written;  // after a read-write cycle
    };
    const std::string empty = "{\n  \"schema\": 2,\n  \"dependencies\": []\n}\n";
    const auto one = [](const std::string& members) {
        return "{\n  \"schema\": 2,\n  \"dependencies\": [\n    {\n" + members + "\n    }\n  ]\n}\n";
    };
    const std::string plain = one(
        "      \"name\": \"a\",\n      \"repository\": \"r\",\n      \"revision\": \"v\",\n      \"commit\": \"c\"");
    const std::string a = R"({"name": "a", "repository": "r", "revision": "v", "commit": "c")";
    const std::vector<row> rows = {
        {"schema 1", R"({"schema": 1, "dependencies": [)" + a + "}]}", plain},
        {"schema 99", R"({"schema": 99, "dependencies": [)" + a + "}]}", plain},
        {"a string schema", R"({"schema": "two", "dependencies": [)" + a + "}]}", plain},
        {"no schema", R"({"dependencies": [)" + a + "}]}", plain},
        {"an array document", R"([{"name": "a"}])", empty},
        {"dependencies as an object", R"({"dependencies": {"name": "a"}})", empty},
        {"dependencies as a string", R"({"dependencies": "a"})", empty},
        {"a number version drops version and index", R"({"dependencies": [)" + a + R"(, "version": 3, "index": "i"}]})",
         plain},
        {"an index without a version is dropped", R"({"dependencies": [)" + a + R"(, "index": "i"}]})", plain},
        {"unknown members are not kept", R"({"x": 1, "dependencies": [)" + a + R"(, "extra": [1]}], "y": 2})", plain},
        {"an element that is no object becomes an empty entry, sorted first",
         R"({"dependencies": [)" + a + R"(}, 7]})",
         "{\n  \"schema\": 2,\n  \"dependencies\": [\n    {\n      \"name\": \"\",\n      \"repository\": \"\",\n"
         "      \"revision\": \"\",\n      \"commit\": \"\"\n    },\n    {\n      \"name\": \"a\",\n"
         "      \"repository\": \"r\",\n      \"revision\": \"v\",\n      \"commit\": \"c\"\n    }\n  ]\n}\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(round_trip(r.content), r.written);
    }
}

TEST_F(lock_file_on_disk, duplicates_are_read_and_insert_or_assign_replaces_the_first_only) {
    put(R"({"dependencies": [{"name": "fmt", "commit": "1"}, {"name": "zlib", "commit": "2"},
                              {"name": "fmt", "commit": "3"}]})");
    fetcher::lock_file list = fetcher::lock_read(path);
    ASSERT_EQ(list.entries.size(), 3u);

    list.insert_or_assign({"fmt", "r", "", "9", "1.0", "https://index.example.org"});
    list.insert_or_assign({"json", "", "", "4", "", ""});
    list.insert_or_assign({"FMT", "", "", "5", "", ""});  // names compare byte for byte
    const std::vector<locked> expected = {
        {"fmt", "r", "", "9", "1.0", "https://index.example.org"},
        {"zlib", "", "", "2", "", ""},
        {"fmt", "", "", "3", "", ""},
        {"json", "", "", "4", "", ""},
        {"FMT", "", "", "5", "", ""},
    };
    EXPECT_EQ(list.entries, expected);

    fetcher::lock_write(path, list);
    std::vector<std::string> commits;
    for (const locked& entry : fetcher::lock_read(path).entries) commits.push_back(entry.name + ":" + entry.commit);
    EXPECT_EQ(commits.size(), 5u);
    EXPECT_EQ(commits.front(), "FMT:5");
    EXPECT_EQ(commits.back(), "zlib:2");
}

// A lock of an earlier pelk may hold a password, in a repository's address or an index's:
// it reads as it is, and is written back without any user information (a user name may
// be a token), however the address is typed.
TEST_F(lock_file_on_disk, addresses_are_written_without_their_passwords) {
    const struct {
        const char* repository;
        const char* written;
    } cases[] = {
        {"http://alice:s3cret@host/x.git", "http://host/x.git"},
        {"https://alice:p%40ss@host:8443/x.git", "https://host:8443/x.git"},
        {"http://alice:s3cret@we@host/x.git", "http://host/x.git"},
        {"http://alice@host/x.git", "http://host/x.git"},
        {"https://TOKEN@host/x.git", "https://host/x.git"},
        {"http://host/a:b@c", "http://host/a:b@c"},
        {"../x", "../x"},
        {"git@host:o/x.git", "host:o/x.git"},
        {"/srv/r@x.git", "/srv/r@x.git"},
        // Mistyped addresses keep their passwords out as well, and name no host that a
        // looser reading finds in them.
        {"http:/alice:s3cret@host/x.git", "\u2026"},
        {"alice:s3cret@host:1", "\u2026"},
        {"http://alice:s3cret/x@host/x.git", "http://\u2026"},
        {"http://alice:s3cret#@host/x.git", "http://\u2026"},
        {"http://127.0.0.1:/@host/x.git", "http://\u2026"},
        {"ht/tp://alice:s3cret@host/x.git", "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repository);
        put(std::string(R"({"schema": 2, "dependencies": [{"name": "x", "repository": ")") + c.repository +
            R"(", "revision": "", "commit": "abc", "version": "1.0.0", "index": ")" + c.repository + R"("}]})");
        const fetcher::lock_file read = fetcher::lock_read(path);
        ASSERT_EQ(read.entries.size(), 1u);
        EXPECT_EQ(read.entries[0].repository, c.repository);
        EXPECT_EQ(read.entries[0].index, c.repository);
        fetcher::lock_write(path, read);
        EXPECT_EQ(fetcher::lock_read(path).entries[0].repository, c.written);
        EXPECT_EQ(fetcher::lock_read(path).entries[0].index, c.written);
    }
}

TEST_F(lock_file_on_disk, a_file_that_is_not_json_fails_with_its_path) {
    for (const std::string content : {"{", "", "{\"dependencies\": [}"}) {
        SCOPED_TRACE(content);
        put(content);
        try {
            fetcher::lock_read(path);
            ADD_FAILURE() << "read without failing";
        } catch (const ze::pm::runtime_exception& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.substr(0, path.string().size() + 2), path.string() + ": ");
            EXPECT_GT(message.size(), path.string().size() + 2);
        }
    }
    // Something that exists but can't be read as a file reads as empty text.
    fs::remove(path);
    fs::create_directories(path);
    EXPECT_THROW(fetcher::lock_read(path), ze::pm::runtime_exception);
}

TEST_F(lock_file_on_disk, writing_replaces_the_file_whole_and_leaves_nothing_beside_it) {
    put(R"({"dependencies": [{"name": "old", "commit": "1"}]})");
    fetcher::lock_write(path, fetcher::lock_file{{{"new", "", "", "2", "", ""}}});
    ASSERT_EQ(fetcher::lock_read(path).entries, (std::vector<locked>{{"new", "", "", "2", "", ""}}));
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) files.push_back(entry.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"lock.json"});

    // A failed write keeps the previous file.
    fs::path blocked = root / "file";
    std::ofstream(blocked) << "x";
    EXPECT_ANY_THROW(fetcher::lock_write(blocked / "lock.json", {}));
    EXPECT_EQ(fetcher::lock_read(path).entries.size(), 1u);
}

}  // namespace
