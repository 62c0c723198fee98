#include "ze/pm/authoring/dependency_editor.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "tests/support/file_size_limit.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/message_of.hpp"
#include "tests/support/repository_address_cases.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/index/client.hpp"

namespace {

using ze::test::message_of;
using ze::test::read_file;
using ze::test::scoped_environment;
using ze::test::scratch_directory;
using ze::test::write_file;

using ze::pm::dependency_descriptor;
using ze::pm::dependency_edit_options;
using ze::pm::dependency_editor;
using ze::pm::index::client;
using ze::pm::index::index_response;
using ze::pm::index::index_version;

TEST(dependency_editor_parse, repositories_and_packages) {
    struct row {
        std::string text;
        dependency_edit_options options;
        dependency_descriptor expected;
    };
    const row rows[] = {
        {"../org/MyLib.git#stable", {}, dependency_descriptor("mylib", "", "../org/MyLib.git", "stable")},
        {"../org/MyLib.git#stable", {"", "", "main"}, dependency_descriptor("mylib", "", "../org/MyLib.git", "main")},
        {"../org/MyLib.git#stable", {"", "core", ""}, dependency_descriptor("core", "", "../org/MyLib.git", "stable")},
        {"git@host.example:org/tool.git", {}, dependency_descriptor("tool", "", "git@host.example:org/tool.git", "")},
        {"../libs/Util/", {}, dependency_descriptor("util", "", "../libs/Util/", "")},
        {"./x.git", {}, dependency_descriptor("x", "", "./x.git", "")},
        {"https://host/a/b#v1#v2", {}, dependency_descriptor("b#v1", "", "https://host/a/b#v1", "v2")},
        {"/abs/Path", {"", "", "r"}, dependency_descriptor("path", "", "/abs/Path", "r")},
        {"fmt >= 10.2", {}, dependency_descriptor("fmt", ">= 10.2", "", "")},
        {"fmt>=10.2", {}, dependency_descriptor("fmt", ">= 10.2", "", "")},
        {"@acme/json", {}, dependency_descriptor("@acme/json", "", "", "")},
        {"fmt@10.2", {}, dependency_descriptor("fmt", "= 10.2", "", "")},
        {"fmt@>=10", {}, dependency_descriptor("fmt", ">= 10", "", "")},
        {"@acme/json@<2", {}, dependency_descriptor("@acme/json", "< 2", "", "")},
        {"fmt@", {}, dependency_descriptor("fmt", "", "", "")},
    };
    for (const auto& r : rows) {
        const dependency_descriptor got = dependency_editor::parse(r.text, r.options);
        EXPECT_EQ(got, r.expected) << r.text << " gave " << got.specification() << " / " << got.repository << " / "
                                   << got.revision;
    }
}

TEST(dependency_editor_parse, refusals) {
    const auto names_none = [](const std::string& text) {
        return "'" + text +
               "' names no dependency: give a name, name@constraint or the address of a repository (with --name when "
               "its last part is not the name)";
    };
    const auto no_constraint = [](const std::string& c) {
        return "'" + c + "' is not a constraint: use =, !=, <, <=, > or >= and a version";
    };
    struct row {
        std::string text;
        std::string message;
    };
    const row rows[] = {
        {"fmt 10", names_none("fmt 10")},
        {".git", names_none(".git")},
        {"", names_none("")},
        {">= 1.0", names_none(">= 1.0")},
        {"a\\b", names_none("a\\b")},
        {"a\"b", names_none("a\"b")},
        {"a\tb", names_none("a?b")},  // shown, as every control character of a name
        {"fmt@=>1", no_constraint("=> 1")},
        {"fmt@>=", no_constraint(">=")},
        {"fmt !1", no_constraint("! 1")},
        // A range is two constraints: never read as one odd version.
        {"gtest_main >= 1.0, < 1.5", "Dependency 'gtest_main' has the constraint '>= 1.0, < 1.5': one dependency "
                                     "takes one operator and one version"},
        {"@acme/json@>=1,<2", "Dependency '@acme/json' has the constraint '>= 1,<2': one dependency takes one "
                              "operator and one version"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(message_of([&] { dependency_editor::parse(r.text, {}); }), r.message) << r.text;
    }
}

TEST(dependency_editor_versions, newest_and_listed) {
    std::vector<index_version> versions(5);
    const char* texts[] = {"1.0", "1.10", "1.2", "2.0~rc1", "1.010"};
    for (std::size_t i = 0; i < versions.size(); ++i) versions[i].version = texts[i];

    struct row {
        std::string constraint;
        std::string newest;
    };
    const row rows[] = {
        // "1.10" and "1.010" compare equal: the earlier one is kept.
        {"", "2.0~rc1"}, {"< 2", "1.10"}, {">= 3", ""}, {"= 1.2", "1.2"}, {"!= 1.10", "2.0~rc1"}, {"=> 1", ""},
    };
    for (const auto& r : rows) {
        dependency_descriptor d("x", "", "", "");
        d.constraint = r.constraint;
        EXPECT_EQ(dependency_editor::newest(versions, d), r.newest) << r.constraint;
    }
    EXPECT_EQ(dependency_editor::listed(versions), "1.0, 1.10, 1.2, 2.0~rc1, 1.010");
    EXPECT_EQ(dependency_editor::listed({}), "");
}

// A project directory in a scratch workspace, and a package index that answers from a
// table of package records.
class editor : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root_ / ".git");  // the workspace ends here
        std::filesystem::create_directories(project_);
        env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
        env_.set("PELK_TOKEN", std::nullopt);
        env_.set("PELK_INDEX", "http://idx");
        client::replaced() = [this](const client::request& r) {
            requests_.push_back(r.target);
            const auto found = index_.find(r.target);
            if (found == index_.end()) return index_response{404, R"({"error": "no such package"})", "", {}};
            return index_response{200, found->second, "", {}};
        };
    }
    void TearDown() override { client::replaced() = nullptr; }

    void write(const std::string& name, const std::string& content) { write_file(project_ / name, content); }
    std::string read(const std::string& name) { return read_file(project_ / name); }
    static std::string json_manifest(const std::string& dependencies) {
        return "{\n"
               "    \"schema\": 5,\n"
               "    \"comment\": \"kept\",\n"
               "    \"target\": {\"name\": \"app\", \"x-extra\": [1, 2.5, null],\n"
               "               \"dependencies\": " +
               dependencies +
               "},\n"
               "    \"members\": []\n"
               "}\n";
    }
    // What a manifest of json_manifest() turns into when only the dependencies change.
    static std::string json_rewritten(const std::string& dependencies) {
        return "{\n"
               "  \"schema\": 5,\n"
               "  \"comment\": \"kept\",\n"
               "  \"target\": {\n"
               "    \"name\": \"app\",\n"
               "    \"x-extra\": [\n"
               "      1,\n"
               "      2.5,\n"
               "      null\n"
               "    ],\n"
               "    \"dependencies\": " +
               dependencies +
               "\n"
               "  },\n"
               "  \"members\": []\n"
               "}\n";
    }

    scratch_directory scratch_{"pelk-editor"};
    const std::filesystem::path root_ = scratch_.path();
    const std::filesystem::path project_ = root_ / "app";
    scoped_environment env_;
    std::map<std::string, std::string> index_;
    std::vector<std::string> requests_;
};

TEST_F(editor, add_completes_the_constraint_from_the_index) {
    index_["http://idx/fmt"] =
        R"({"versions": [{"version": "8.0"}, {"version": "9.1"}], "yanked": [{"version": "10.2", "yanked": true}]})";
    write("package.json", json_manifest("[\"zlib\"]"));

    const auto added = dependency_editor::add(project_, "fmt", {});
    EXPECT_TRUE(added.changed);
    EXPECT_EQ(added.dependency, dependency_descriptor("fmt", ">= 9.1", "", ""));
    EXPECT_EQ(added.version, "9.1");
    EXPECT_EQ(added.index, "http://idx");
    EXPECT_EQ(added.manifest, project_ / "package.json");
    // Only the target's dependencies changed; the members the reader does not know stay.
    EXPECT_EQ(read("package.json"), json_rewritten("[\n      \"zlib\",\n      \"fmt >= 9.1\"\n    ]"));
    EXPECT_EQ(requests_, (std::vector<std::string>{"http://idx/fmt"}));
}

TEST_F(editor, add_refusals_leave_the_manifest_untouched) {
    index_["http://idx/fmt"] =
        R"({"versions": [{"version": "9.1"}], "yanked": [{"version": "10.2"}]})";
    index_["http://idx/empty"] = R"({"versions": []})";
    const std::string before = json_manifest("[\"zlib\"]");
    write("package.json", before);

    struct row {
        std::string text;
        std::string message;
    };
    const row rows[] = {
        {"fmt > 10", "http://idx publishes no version of fmt that is > 10: it has 9.1"},
        {"empty", "http://idx publishes no version of empty that is : it has none"},
        {"fmt 10", "'fmt 10' names no dependency: give a name, name@constraint or the address of a repository (with "
                   "--name when its last part is not the name)"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(message_of([&] { dependency_editor::add(project_, r.text, {}); }), r.message);
        EXPECT_EQ(read("package.json"), before) << r.text;
    }

    // An index that can't be reached fails the add before the manifest is touched.
    client::replaced() = nullptr;
    EXPECT_NE(message_of([&] { dependency_editor::add(project_, "fmt", {}); }), "(no exception)");
    EXPECT_EQ(read("package.json"), before);
}

TEST_F(editor, add_without_index_or_package) {
    write("package.json", json_manifest("[\"fmt >= 10\", \"zlib\"]"));

    // No index in use: the declaration of the same name is replaced, the count stays.
    auto added = dependency_editor::add(project_, "fmt >= 11", {"off", "", ""});
    EXPECT_TRUE(added.changed);
    EXPECT_EQ(added.index, "");
    EXPECT_EQ(added.version, "");
    EXPECT_EQ(read("package.json"), json_rewritten("[\n      \"zlib\",\n      \"fmt >= 11\"\n    ]"));

    // A package the index does not know is still added, without a version.
    added = dependency_editor::add(project_, "@acme/json", {});
    EXPECT_EQ(added.dependency.constraint, "");
    EXPECT_EQ(requests_.back(), "http://idx/@acme/json");

    // A name no index can hold is not looked up at all.
    requests_.clear();
    added = dependency_editor::add(project_, "Local_Lib", {});
    EXPECT_TRUE(requests_.empty());
    EXPECT_TRUE(added.changed);

    // A repository is never looked up, and is written in the long form.
    added = dependency_editor::add(project_, "../tools/Gen.git#v2", {});
    EXPECT_TRUE(requests_.empty());
    EXPECT_EQ(added.index, "");
    EXPECT_EQ(added.dependency, dependency_descriptor("gen", "", "../tools/Gen.git", "v2"));
    EXPECT_EQ(read("package.json"),
              json_rewritten("[\n      \"zlib\",\n      \"fmt >= 11\",\n      \"@acme/json\",\n      \"Local_Lib\",\n"
                             "      {\n        \"name\": \"gen\",\n        \"constraint\": \"\",\n"
                             "        \"repository\": \"../tools/Gen.git\",\n        \"revision\": \"v2\"\n      }\n"
                             "    ]"));
}

TEST_F(editor, add_of_a_declared_dependency_changes_nothing) {
    write("package.json", json_manifest("[\"fmt >= 10\"]"));
    struct stat before {};
    ::stat((project_ / "package.json").c_str(), &before);

    const auto added = dependency_editor::add(project_, "fmt@>=10", {"off", "", ""});
    EXPECT_FALSE(added.changed);
    struct stat after {};
    ::stat((project_ / "package.json").c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A manifest is shared: the user information typed in an address is left out of it and
// of every message. Of an address pelk fetches over HTTP nothing of it stays, since a
// user name there is as often a token; of another, the password goes and the user name,
// the account ssh logs in to, stays. An address without any is written as it was typed.
TEST_F(editor, an_address_is_written_without_its_credentials) {
    write("package.json", json_manifest("[]"));
    const struct {
        std::string typed;
        std::string written;
        std::string left_out;
    } rows[] = {
        {"http://alice:S3cr3t@host:81/org/Greet.git#v1.0", "http://host:81/org/Greet.git", "user name and password"},
        {"https://ghp_S3cr3tTOKEN@github.com/o/r8.git", "https://github.com/o/r8.git", "user name"},
        {"https://S3cr3tTOKEN:x-oauth-basic@host/o/r9.git", "https://host/o/r9.git", "user name and password"},
        {"HTTPS://:S3cr3t@host/o/r10.git#v1.0", "HTTPS://host/o/r10.git", "password"},
        {"ssh://git:S3cr3t@host/o/r11.git", "ssh://git@host/o/r11.git", "password"},
        {"git@host:o/r12.git", "git@host:o/r12.git", ""},
        {"https://host/o/r13.git", "https://host/o/r13.git", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.typed);
        const auto added = dependency_editor::add(project_, row.typed, {});
        EXPECT_EQ(added.left_out, row.left_out);
        EXPECT_EQ(added.dependency.repository, row.written);
        EXPECT_EQ(added.dependency.revision, row.typed.ends_with("#v1.0") ? "v1.0" : "");
        const std::string manifest = read("package.json");
        EXPECT_NE(manifest.find("\"" + row.written + "\""), std::string::npos) << manifest;
        EXPECT_EQ(manifest.find("S3cr3t"), std::string::npos) << manifest;
    }
    EXPECT_EQ(message_of([&] { dependency_editor::add(project_, "http://alice:S3cr3t@host/.git", {}); }),
              "'http://host/.git' names no dependency: give a name, name@constraint or the address of a "
              "repository (with --name when its last part is not the name)");

    // An address the parser refuses is refused with its reason, never cut into one it
    // takes; the message shows nothing of it past the scheme.
    const std::pair<std::string, std::string> refused[] = {
        {"http://alice:S3cr3t/x@host/h1.git", "its port is not a number from 1 to 65535"},
        {"http://alice:S3cr3t#@host/h2.git", "its port is not a number from 1 to 65535"},
        {"http://alice:S3cr3t?x@host/h3.git", "its port is not a number from 1 to 65535"},
        {"http://github.example @127.0.0.1/org/lib.git", "it holds a space or a control character"},
    };
    const std::string before = read("package.json");
    for (const auto& [typed, reason] : refused) {
        EXPECT_EQ(message_of([&] { dependency_editor::add(project_, typed, {}); }),
                  "The repository address http://\u2026 can't be used: " + reason)
            << typed;
    }
    EXPECT_EQ(message_of([&] { dependency_editor::add(project_, "ht/tp://alice:S3cr3t@host/h5.git", {}); }),
              "The repository address \u2026 can't be used: what comes before \"://\" is no scheme");
    // Typed wrong with no "//", git would read it as ssh to a host named "http".
    EXPECT_EQ(message_of([&] { dependency_editor::add(project_, "http:/alice@/bob:S3cr3t@host/h4.git", {}); }),
              "The repository address \u2026 can't be used: it reads as an address with one \"/\" after its scheme, "
              "which git takes for a host named \"http\": write \"http://\"");
    EXPECT_EQ(read("package.json"), before);
}

// `dependency add` takes what every road takes, and writes it as kept; what it refuses
// leaves the manifest as it was.
TEST_F(editor, the_repository_address_table) {
    write("package.json", json_manifest("[]"));
    dependency_edit_options named;
    named.name = "dep";
    for (const auto& row : ze::test::repository_address_cases()) {
        // Typed to `dependency add`, "#" ends the address and gives the revision.
        if (row.text.find('#') != std::string::npos) continue;
        SCOPED_TRACE(row.text);
        const std::string before = read("package.json");
        if (row.taken) {
            EXPECT_EQ(dependency_editor::add(project_, row.text, named).dependency.repository, row.kept);
            EXPECT_EQ(dependency_editor::target_of(project_).dependencies,
                      std::vector<dependency_descriptor>{dependency_descriptor("dep", "", row.kept, "")});
        } else {
            const std::string message = message_of([&] { dependency_editor::add(project_, row.text, named); });
            EXPECT_NE(message, "(no exception)");
            if (!row.why.empty()) {
                EXPECT_TRUE(message.ends_with(row.why)) << message;
            }
            EXPECT_EQ(read("package.json"), before);
        }
        EXPECT_EQ(read("package.json").find("S3cret"), std::string::npos);
    }
}

// A revision is judged on its own, before anything is written: a blank or a carriage
// return after it never lets the address around it pass whole, token and all.
TEST_F(editor, a_revision_that_cant_be_used_writes_nothing) {
    const std::string before = json_manifest("[]");
    write("package.json", before);
    for (const std::string typed : {"https://ghp_S3cretTOKEN@github.com/o/r.git#v1.0 ",
                                    "https://ghp_S3cretTOKEN@github.com/o/r.git#main\r",
                                    "https://S3cretTOKEN:x-oauth-basic@github.com/o/r.git#v1.0 ",
                                    "https://alice:S3cret@github.com/o/r.git#v1.0 ",
                                    "https://github.com/o/r.git#-x"}) {
        SCOPED_TRACE(typed);
        const std::string message = message_of([&] { dependency_editor::add(project_, typed, {}); });
        EXPECT_TRUE(message.starts_with("The revision '")) << message;
        EXPECT_EQ(message.find("S3cret"), std::string::npos) << message;
        EXPECT_EQ(read("package.json"), before);
    }
    dependency_edit_options revision;
    revision.revision = "v1.0 ";
    EXPECT_TRUE(message_of([&] { dependency_editor::add(project_, "https://github.com/o/r.git", revision); })
                    .starts_with("The revision 'v1.0 ' can't be used: "));
    // Without the blank, the same text loses its user information and keeps its revision.
    const auto added = dependency_editor::add(project_, "https://S3cretTOKEN:x-oauth-basic@github.com/o/r.git#v1.0", {});
    EXPECT_EQ(added.dependency, dependency_descriptor("r", "", "https://github.com/o/r.git", "v1.0"));
    EXPECT_EQ(read("package.json").find("S3cret"), std::string::npos);
}

TEST_F(editor, edits_keep_the_mode_of_the_manifest) {
    write("package.json", json_manifest("[]"));
    ::chmod((project_ / "package.json").c_str(), 0640);
    dependency_editor::add(project_, "fmt", {"off", "", ""});
    struct stat after {};
    ::stat((project_ / "package.json").c_str(), &after);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(read("package.json"), json_rewritten("[\n      \"fmt\"\n    ]"));
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(project_)) ++entries;
    EXPECT_EQ(entries, 1u);
}

// A disk that fills up while the new text is written fails the edit and leaves the old
// manifest whole. The child process stands for the full disk with a file size limit.
TEST_F(editor, a_failed_write_leaves_the_manifest_whole) {
    const std::string before = json_manifest("[\"zlib\"]");
    write("package.json", before);
    const std::string expected = "Couldn't write " + (project_ / "package.json").string() + ": File too large";
    const auto refused = [&] {
        const std::string message = message_of([&] { dependency_editor::add(project_, "fmt", {"off", "", ""}); });
        return message == expected ? 0 : 1;
    };
    EXPECT_EQ(ze::test::with_file_size_limit(64, refused), 0)
        << "the edit did not fail with: " << expected;
    EXPECT_EQ(read("package.json"), before);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(project_)) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

// A manifest that is a symbolic link stays one; the file it points to gets the edit.
TEST_F(editor, a_linked_manifest_is_edited_where_it_points) {
    std::filesystem::create_directories(root_ / "shared");
    std::ofstream(root_ / "shared" / "app.json") << json_manifest("[]");
    std::filesystem::create_symlink(root_ / "shared" / "app.json", project_ / "package.json");
    dependency_editor::add(project_, "fmt", {"off", "", ""});
    EXPECT_TRUE(std::filesystem::is_symlink(project_ / "package.json"));
    EXPECT_EQ(read("package.json"), json_rewritten("[\n      \"fmt\"\n    ]"));
}

// Whatever stands at the temporary file's name is not written through.
TEST_F(editor, a_planted_link_at_the_temporary_name_is_not_followed) {
    write("package.json", json_manifest("[]"));
    std::ofstream(root_ / "victim") << "precious";
    const auto planted = project_ / ("package.json.tmp." + std::to_string(::getpid()));
    std::filesystem::create_symlink(root_ / "victim", planted);
    dependency_editor::add(project_, "fmt", {"off", "", ""});
    EXPECT_EQ(read("package.json"), json_rewritten("[\n      \"fmt\"\n    ]"));
    std::ifstream victim(root_ / "victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "precious");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(planted)));
}

TEST_F(editor, remove_from_package_json) {
    write("package.json", json_manifest("[\"zlib\", \"@acme/json >= 2\"]"));
    EXPECT_FALSE(dependency_editor::remove(project_, "fmt"));
    EXPECT_EQ(read("package.json"), json_manifest("[\"zlib\", \"@acme/json >= 2\"]"));

    EXPECT_TRUE(dependency_editor::remove(project_, "json"));
    EXPECT_EQ(read("package.json"), json_rewritten("[\n      \"zlib\"\n    ]"));
}

TEST_F(editor, a_check_that_fails_restores_the_old_bytes) {
    // The same dependency twice: both go, which is one more than asked.
    const std::string before = json_manifest("[\"fmt\", \"zlib\", \"fmt\"]");
    write("package.json", before);
    ::chmod((project_ / "package.json").c_str(), 0604);
    EXPECT_EQ(message_of([&] { dependency_editor::remove(project_, "fmt"); }),
              "Couldn't remove fmt in " + (project_ / "package.json").string() +
                  " (the manifest does not say it afterwards). The file is as it was: edit it by hand");
    EXPECT_EQ(read("package.json"), before);
    struct stat after {};
    ::stat((project_ / "package.json").c_str(), &after);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
}

TEST_F(editor, manifests_that_can_not_be_edited) {
    const auto p = project_.string();
    EXPECT_EQ(message_of([&] { dependency_editor::remove(project_, "fmt"); }),
              "Couldn't find package.cpp or package.json in " + p);

    write("package.json", "{\"schema\": 6, \"members\": [\"a\"]}\n");
    const std::string no_target = p +
                                  " has no target to depend on anything: it groups other projects. Run the command in "
                                  "the directory of one of them";
    EXPECT_EQ(message_of([&] { dependency_editor::target_of(project_); }), no_target);
    EXPECT_EQ(message_of([&] { dependency_editor::add(project_, "fmt", {"off", "", ""}); }), no_target);

    write("package.json", "{\"schema\": 6, \"target\": {\"name\": \"app\", \"dependencies\": 5}}");
    EXPECT_EQ(message_of([&] { dependency_editor::add(project_, "fmt", {"off", "", ""}); }),
              (project_ / "package.json").string() + ": field 'dependencies' must be a JSON array");
}

// The report against the index, from a member of a workspace whose lock file sits at
// the workspace root.
TEST_F(editor, outdated_rows) {
    std::ofstream(root_ / "package.json") << R"({"schema": 6, "members": ["app"]})";
    std::filesystem::create_directories(root_ / ".pelk");
    std::ofstream(root_ / ".pelk" / "lock.json") << R"({"schema": 2, "dependencies": [
        {"name": "fmt", "version": "1.0", "index": "http://idx"},
        {"name": "json", "version": "2.0", "index": "http://idx"},
        {"name": "gone", "version": "0.1", "index": "http://idx"},
        {"name": "elsewhere", "version": "0.1", "index": "http://other"},
        {"name": "old", "version": "3.0", "index": "http://idx"},
        {"name": "current", "version": "1.1", "index": "http://idx"},
        {"name": "tool", "repository": "../tool", "commit": "abc"}]})";
    write("package.json", R"({"schema": 6, "target": {"name": "app", "dependencies": [
        "fmt < 1.1", "@acme/json", "gone", "elsewhere", "old", "current", "fresh", "Not_Indexed",
        {"name": "tool", "repository": "../tool"}]}})");
    index_["http://idx/fmt"] = R"({"versions": [{"version": "1.0"}, {"version": "1.1"}]})";
    index_["http://idx/@acme/json"] =
        R"({"versions": [{"version": "2.1"}], "yanked": [{"version": "2.0"}], "deprecated": "use json2"})";
    index_["http://idx/old"] = R"({"versions": [{"version": "3.0", "deprecated": "3.0 leaks"}, {"version": "2.0"}]})";
    index_["http://idx/current"] = R"({"versions": [{"version": "1.0"}, {"version": "1.1"}]})";
    index_["http://idx/fresh"] = R"({"versions": [{"version": "5.0"}]})";

    const auto rows = dependency_editor::outdated(project_, "");
    ASSERT_EQ(rows.size(), 5u);
    const auto row = [&](std::size_t i) {
        const auto& r = rows[i];
        return r.package + "|" + r.constraint + "|" + r.locked + "|" + (r.yanked ? "yanked" : "") + "|" +
               (r.gone ? "gone" : "") + "|" + r.wanted + "|" + r.latest + "|" + r.deprecated;
    };
    EXPECT_EQ(row(0), "fmt|< 1.1|1.0|||1.0|1.1|");
    EXPECT_EQ(row(1), "@acme/json||2.0|yanked||2.1|2.1|use json2");
    EXPECT_EQ(row(2), "gone||0.1||gone|||");
    EXPECT_EQ(row(3), "old||3.0|||3.0|3.0|3.0 leaks");
    EXPECT_EQ(row(4), "fresh|||||5.0|5.0|");
    // Neither the repository nor the name no index can hold was asked for.
    for (const auto& target : requests_) {
        EXPECT_EQ(target.find("tool"), std::string::npos);
        EXPECT_EQ(target.find("Not_Indexed"), std::string::npos);
    }
    // Nothing in use to compare with.
    EXPECT_EQ(message_of([&] { dependency_editor::outdated(project_, "none"); }),
              "No index to compare with: pass --index");
    // Against an index that knows none of them, only the pins taken from that very
    // index count as gone.
    index_.clear();
    EXPECT_TRUE(dependency_editor::outdated(project_, "http://third/").empty());
    const auto other = dependency_editor::outdated(project_, "http://other/");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].package, "elsewhere");
    EXPECT_TRUE(other[0].gone);
}

// package.cpp manifests are compiled and evaluated when they are read again, so these
// run the host compiler and the sandbox program.
class cpp_editor : public editor {
protected:
    void SetUp() override {
        editor::SetUp();
        env_.set("PELK_HEADERS_PATH", PELK_SOURCE_DIR);
        env_.set("PELK_SANDBOX_HELPER", PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox");
        env_.set("PELK_INDEX", "off");
    }
    static std::string manifest(const std::string& chain) {
        return "#include <ze/pm/project.hpp>\n"
               "#include <ze/pm/target.hpp>\n"
               "\n"
               "using namespace ze::pm;\n"
               "\n"
               "// Not the target: ze::pm::target().dependencies_append({\"zlib\"}).create()\n"
               "static const char* note = \".dependencies_append({\\\"zlib\\\"})\";\n"
               "\n"
               "auto package = ze::pm::target()\n"
               "                  .name_set(\"app\")  // the program\n" +
               chain +
               "                  .create();\n"
               "\n"
               "auto project = ze::pm::project().target_set(package).create();\n";
    }
};

TEST_F(cpp_editor, add_and_remove_touch_only_the_dependency) {
    write("package.cpp", manifest("                  .dependencies_append({\"zlib\" /* compression */})\n"));

    const auto added = dependency_editor::add(project_, "fmt@>=10", {});
    EXPECT_TRUE(added.changed);
    EXPECT_EQ(added.manifest, project_ / "package.cpp");
    EXPECT_EQ(read("package.cpp"),
              manifest("                  .dependencies_append({\"zlib\", \"fmt >= 10\" /* compression */})\n"));

    // Replacing the constraint: the old literal goes, the new one is appended.
    dependency_editor::add(project_, "fmt >= 11", {});
    EXPECT_EQ(read("package.cpp"),
              manifest("                  .dependencies_append({\"zlib\", \"fmt >= 11\" /* compression */})\n"));

    dependency_editor::add(project_, "../libs/Gen.git#v1", {});
    EXPECT_EQ(read("package.cpp"),
              manifest("                  .dependencies_append({\"zlib\", \"fmt >= 11\" /* compression */})\n"
                       "                  .dependencies_append(dependency_descriptor(\"gen\", \"\", \"../libs/Gen.git\", "
                       "\"v1\"))\n"));
    const auto target = dependency_editor::target_of(project_);
    EXPECT_EQ(target.dependencies, (std::vector<dependency_descriptor>{
                                       dependency_descriptor("zlib", "", "", ""), dependency_descriptor("fmt", ">= 11", "", ""),
                                       dependency_descriptor("gen", "", "../libs/Gen.git", "v1")}));

    EXPECT_TRUE(dependency_editor::remove(project_, "gen"));
    EXPECT_TRUE(dependency_editor::remove(project_, "fmt"));
    EXPECT_EQ(read("package.cpp"), manifest("                  .dependencies_append({\"zlib\" /* compression */})\n"));
}

// In package.cpp as in package.json: a token typed as the user name stays out.
TEST_F(cpp_editor, an_address_is_written_without_its_token) {
    write("package.cpp", manifest(""));
    const auto added = dependency_editor::add(project_, "https://ghp_S3cr3tTOKEN:x-oauth-basic@github.com/o/r8.git", {});
    EXPECT_EQ(added.left_out, "user name and password");
    EXPECT_EQ(read("package.cpp"),
              manifest("                  .dependencies_append(dependency_descriptor(\"r8\", \"\", "
                       "\"https://github.com/o/r8.git\", \"\"))\n"));
}

TEST_F(cpp_editor, a_revision_that_cant_be_used_writes_nothing) {
    write("package.cpp", manifest(""));
    const std::string before = read("package.cpp");
    for (const std::string typed : {"https://ghp_S3cretTOKEN@github.com/o/r.git#v1.0 ",
                                    "https://ghp_S3cretTOKEN@github.com/o/r.git#main\r",
                                    "https://alice:S3cret@github.com/o/r.git#v1.0 "}) {
        SCOPED_TRACE(typed);
        EXPECT_TRUE(message_of([&] { dependency_editor::add(project_, typed, {}); }).starts_with("The revision '"));
        EXPECT_EQ(read("package.cpp"), before);
    }
    dependency_editor::add(project_, "https://alice:S3cret@github.com/o/r.git#v1.0", {});
    EXPECT_EQ(read("package.cpp"),
              manifest("                  .dependencies_append(dependency_descriptor(\"r\", \"\", "
                       "\"https://github.com/o/r.git\", \"v1.0\"))\n"));
}

TEST_F(cpp_editor, failed_edits_put_the_old_bytes_back) {
    const std::string manifest_path = (project_ / "package.cpp").string();
    const std::string tail = ". The file is as it was: edit it by hand";

    // The first .create() after the target belongs to a call inside the chain, so the
    // new call lands on a value that has no such member: the manifest stops compiling.
    const std::string broken =
        "#include <ze/pm/project.hpp>\n"
        "#include <ze/pm/target.hpp>\n"
        "#include <string>\n"
        "struct namer { std::string create() const { return \"app\"; } } names;\n"
        "auto package = ze::pm::target().name_set(names.create()).create();\n"
        "auto project = ze::pm::project().target_set(package).create();\n";
    write("package.cpp", broken);
    ::chmod((project_ / "package.cpp").c_str(), 0600);
    std::string message = message_of([&] { dependency_editor::add(project_, "fmt", {}); });
    EXPECT_TRUE(message.starts_with("Couldn't add fmt in " + manifest_path + " (")) << message;
    EXPECT_TRUE(message.ends_with(tail)) << message;
    EXPECT_NE(message.find("dependencies_append"), std::string::npos) << "the compiler's complaint: " << message;
    EXPECT_EQ(read("package.cpp"), broken);
    struct stat after {};
    ::stat((project_ / "package.cpp").c_str(), &after);
    EXPECT_EQ(after.st_mode & 07777, 0600u);

    // The edited chain is not the project's target: the check sees no change.
    const std::string decoy =
        "#include <ze/pm/project.hpp>\n"
        "#include <ze/pm/target.hpp>\n"
        "auto unused = ze::pm::target().name_set(\"other\").create();\n"
        "auto package = ze::pm::target().name_set(\"app\").create();\n"
        "auto project = ze::pm::project().target_set(package).create();\n";
    write("package.cpp", decoy);
    message = message_of([&] { dependency_editor::add(project_, "fmt", {}); });
    EXPECT_EQ(message, "Couldn't add fmt in " + manifest_path + " (the manifest does not say it afterwards)" + tail);
    EXPECT_EQ(read("package.cpp"), decoy);

    // A dependency built from a variable can't be removed as text; nothing is written.
    const std::string variable =
        "#include <ze/pm/project.hpp>\n"
        "#include <ze/pm/target.hpp>\n"
        "using namespace ze::pm;\n"
        "auto fmt = dependency_descriptor(\"fmt\", \"\", \"../fmt\", \"\");\n"
        "auto package = ze::pm::target().name_set(\"app\").dependencies_append(fmt).create();\n"
        "auto project = ze::pm::project().target_set(package).create();\n";
    write("package.cpp", variable);
    EXPECT_EQ(message_of([&] { dependency_editor::remove(project_, "fmt"); }),
              "package.cpp does not write the dependency fmt as a string of a dependencies_append call: remove it by "
              "hand");
    EXPECT_EQ(read("package.cpp"), variable);
}

TEST_F(cpp_editor, package_cpp_wins_over_package_json) {
    write("package.cpp", manifest(""));
    const std::string json = R"({"schema": 6, "target": {"name": "other"}})";
    write("package.json", json);
    dependency_editor::add(project_, "zlib", {});
    EXPECT_EQ(read("package.cpp"), manifest("                  .dependencies_append({\"zlib\"})\n"));
    EXPECT_EQ(read("package.json"), json);
}

TEST(dependency_editor_json, edit_keeps_the_document) {
    // The first target is that of "target", else the first of "targets".
    const std::string two = R"({"schema": 6, "targets": [{"name": "a"}, {"name": "b", "dependencies": ["x"]}]})";
    EXPECT_EQ(dependency_editor::json_edit(two, [](auto& list) { list.push_back(dependency_descriptor("fmt", "", "", "")); }),
              "{\n  \"schema\": 6,\n  \"targets\": [\n    {\n      \"name\": \"a\",\n      \"dependencies\": [\n"
              "        \"fmt\"\n      ]\n    },\n    {\n      \"name\": \"b\",\n      \"dependencies\": [\n"
              "        \"x\"\n      ]\n    }\n  ]\n}\n");
    EXPECT_EQ(message_of([] { dependency_editor::json_edit("{\"schema\": 6,}", [](auto&) {}); }),
              "expected object key (at offset 13)");
}

}  // namespace
