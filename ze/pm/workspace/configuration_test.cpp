/*
 * Drives a configuration cache through real files in a scratch directory: sections are set, saved,
 * opened again by a second object and compared as values, as key order or as exact text. Tests put
 * text, directories, FIFOs or links at the cache's path before opening, because the constructor
 * alone loads the document and an open object does not see later changes on disk. A second fixture
 * collects journal warnings. Since the memory of what was already said lasts for the whole
 * process, those cases rely on each damage differing in path, message or file identity.
 */
#include "ze/pm/workspace/configuration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

#include "core/log/journal.hpp"

#include "tests/support/file_text.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/model/parse_json.hpp"

namespace fs = std::filesystem;
using ze::core::serialization::ordered_json;
using ze::pm::configuration;
using ze::pm::package_descriptor;

namespace {

using ze::test::read_file;
using ze::test::scratch_directory;
using ze::test::write_file;

// GoogleTest builds a new fixture for each test, so sections saved by one test do not reach
// another. Nothing here creates .pelk/configuration, so a test that opens a cache first starts
// without one.
class Configuration : public ::testing::Test {
protected:
    fs::path file() const { return root_ / ".pelk" / "configuration" / "app-0123456789abcdef.json"; }
    void write(const std::string& text) const { write_file(file(), text); }
    std::string read() const { return read_file(file()); }

    // Must stay declared before root_, which is initialised from it: members are initialised in
    // the order of their declaration.
    scratch_directory scratch_{"pelk-configuration"};
    const fs::path root_ = scratch_.path();
};

TEST_F(Configuration, NewCacheWritesSectionsThenFormat) {
    configuration cache(file());
    // With no directory yet the constructor returns early with an empty object, so lookups simply
    // miss.
    EXPECT_EQ(cache.section("project", "d1"), nullptr);
    cache.section_set("project", "d1", ordered_json(ordered_json::object_t{{"name", "app"}}));
    cache.section_set("toolchain", "d2", ordered_json(42));
    cache.section_set("project", "d3", ordered_json("replaced"));  // keeps its place
    cache.save();
    // "format" comes last because the document was opened empty and save() adds the key to its
    // copy after the sections. "project" still precedes "toolchain" although it was set again
    // later.
    EXPECT_EQ(read(),
              "{\n"
              "  \"project\": {\n"
              "    \"digest\": \"d3\",\n"
              "    \"value\": \"replaced\"\n"
              "  },\n"
              "  \"toolchain\": {\n"
              "    \"digest\": \"d2\",\n"
              "    \"value\": 42\n"
              "  },\n"
              "  \"format\": 1\n"
              "}\n");
    // Saving doesn't change the document in memory.
    EXPECT_EQ(cache.document().find("format"), nullptr);

    const configuration again(file());
    ASSERT_NE(again.section("project", "d3"), nullptr);
    EXPECT_EQ(*again.section("project", "d3"), ordered_json("replaced"));
    EXPECT_EQ(again.section("project", "d1"), nullptr);
    // A trailing blank and, below, a mere prefix must both miss: the digest is compared whole,
    // neither trimmed nor matched by its start.
    EXPECT_EQ(again.section("project", "d3 "), nullptr);
    EXPECT_EQ(again.section("project", "d"), nullptr);
    EXPECT_EQ(again.section("missing", "d3"), nullptr);
}

TEST_F(Configuration, ReadFileKeepsItsOrderAndUnknownKeys) {
    write(R"({"format": 1, "project": {"digest": "p", "value": [1]}, "extra": {"kept": true}, "zz": 3})");
    configuration cache(file());
    ASSERT_NE(cache.section("project", "p"), nullptr);
    cache.section_set("toolchain", "t", ordered_json(nullptr));
    cache.save();
    const ordered_json saved = ze::pm::parse_json(read());
    std::vector<std::string> keys;
    for (const auto& [key, value] : saved.as_object()) keys.push_back(key);
    // "format" stays first here because it was read from the file and save() assigns to the
    // existing key, while the new "toolchain" goes after the last key read.
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "project", "extra", "zz", "toolchain"}));
    EXPECT_EQ(saved["extra"], ze::pm::parse_json(R"({"kept": true})"));
    EXPECT_EQ(saved["zz"], ordered_json(3));
    // A section whose value is null still has a value.
    const configuration again(file());
    // A null pointer means a miss, and a pointer to a JSON null means a stored null, so the
    // pointer is checked before what it points to.
    ASSERT_NE(again.section("toolchain", "t"), nullptr);
    EXPECT_TRUE(again.section("toolchain", "t")->is_null());
}

TEST_F(Configuration, ForeignOrBrokenFilesOpenEmpty) {
    // The format is truncated toward zero before it is compared with 1: 1.0 and 1.9 give 1 and are
    // kept, 0.99 gives 0, and 1e300 is outside the accepted range and counts as 0. Strings,
    // booleans, null and a missing key count as 0 too. The unclosed object and the empty text fail
    // in the parser instead.
    struct Case {
        const char* text;
        bool kept;
    } cases[] = {
        {"null", false},
        {"[1, 2]", false},
        {"\"text\"", false},
        {R"({"format": 2, "project": {"digest": "p", "value": 1}})", false},
        {R"({"format": "1", "project": {"digest": "p", "value": 1}})", false},
        {R"({"format": true, "project": {"digest": "p", "value": 1}})", false},
        {R"({"format": null, "project": {"digest": "p", "value": 1}})", false},
        {R"({"project": {"digest": "p", "value": 1}})", false},
        {R"({"format": 0.99, "project": {"digest": "p", "value": 1}})", false},
        {R"({"format": 1e300, "project": {"digest": "p", "value": 1}})", false},
        {R"({"format": 1, "project": {"digest": "p", "value": 1})", false},
        {"", false},
        {R"({"format": 1.0, "project": {"digest": "p", "value": 1}})", true},
        {R"({"format": 1.9, "project": {"digest": "p", "value": 1}})", true},
        {R"({"project": {"digest": "p", "value": 1}, "format": 1})", true},
    };
    for (const auto& c : cases) {
        write(c.text);
        configuration cache(file());
        EXPECT_EQ(cache.section("project", "p") != nullptr, c.kept) << c.text;
        if (c.kept) continue;
        cache.section_set("toolchain", "t", ordered_json(1));
        cache.save();
        // "project" must be gone: a rejected document is reset to an empty object, so none of its
        // sections is carried into the file that replaces it.
        EXPECT_EQ(ze::pm::parse_json(read()),
                  ze::pm::parse_json(R"({"toolchain": {"digest": "t", "value": 1}, "format": 1})"))
            << c.text;
    }
    // A directory where the file should be, and no file at all.
    fs::remove(file());
    EXPECT_EQ(configuration(file()).section("project", "p"), nullptr);
    // Makes a directory under the cache file's own name. Opening it gives an empty cache and
    // leaves the directory there, since only save() clears the way.
    fs::create_directories(file());
    EXPECT_EQ(configuration(file()).section("project", "p"), nullptr);
}

TEST_F(Configuration, DigestsCompareExactly) {
    write(R"({"format": 1,
              "seven": {"digest": 7, "value": "v"},
              "none": {"value": "v"},
              "novalue": {"digest": "d"},
              "notobject": [1],
              "nul": {"digest": "a\u0000b", "value": "v"}})");
    const configuration cache(file());
    // A digest that is not a string, or is missing, reads as empty text, so "seven" and "none"
    // match "" and "seven" does not match "7". "novalue" matches its digest and "notobject"
    // matches "", but both have no value to return. The digest with a NUL is built with its length
    // of 3, because a plain C string would end at "a" and be the last case instead.
    struct Case {
        const char* name;
        std::string digest;
        bool found;
    } cases[] = {
        {"seven", "", true},     {"seven", "7", false},         {"none", "", true},
        {"novalue", "d", false}, {"notobject", "", false},     {"nul", std::string("a\0b", 3), true},
        {"nul", "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cache.section(c.name, c.digest) != nullptr, c.found) << c.name;
}

TEST_F(Configuration, PackagesRoundTripAndTolerateWrongTypes) {
    configuration cache(file());
    package_descriptor zlib{"zlib", "1.3", "/usr", {"/usr/include"}, {"/usr/lib"}, {"z"}, {"-pthread"}, "/w/app"};
    package_descriptor bare;
    bare.name = "bare";
    cache.packages_set("pk", {zlib, bare});
    cache.save();

    const configuration again(file());
    auto expected = zlib;
    // The stored records hold neither the install prefix nor the directory, so both come back
    // empty and are cleared in the expected package.
    expected.install_prefix.clear();
    expected.directory.clear();
    EXPECT_EQ(again.packages("pk"), (std::vector<package_descriptor>{expected, bare}));
    EXPECT_TRUE(again.packages("other").empty());
    // The reference points into the document owned by `again`, so it is valid only while that
    // object lives and the section is not replaced.
    const ordered_json& record = (*again.section("packages", "pk")).as_array().front();
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.as_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "include_directories", "link_directories",
                                              "link_libraries", "options"}));

    cache.packages_set("empty", {});
    EXPECT_EQ(*cache.section("packages", "empty"), ordered_json(ordered_json::array_t{}));
    EXPECT_TRUE(cache.packages("empty").empty());
    // There is one "packages" section with one digest, so storing under "empty" replaced what was
    // stored under "pk".
    EXPECT_TRUE(cache.packages("pk").empty());

    write(R"({"format": 1, "packages": {"digest": "w", "value": [
              {"name": 5, "version": "2", "link_libraries": ["z", 5], "options": "-O2", "include_directories": null},
              "not an object",
              {}
            ]}})");
    const configuration odd(file());
    // What the lenient reading leaves of the first record: the number 5 becomes an empty name, and
    // an empty library that keeps its place after "z". The options given as a string and the null
    // directories give empty lists. The other two records become default packages.
    package_descriptor first;
    first.version = "2";
    first.link_libraries = {"z", ""};
    EXPECT_EQ(odd.packages("w"), (std::vector<package_descriptor>{first, {}, {}}));

    // An object where the array belongs yields no records, so the result looks the same as a miss.
    write(R"({"format": 1, "packages": {"digest": "w", "value": {"name": "x"}}})");
    EXPECT_TRUE(configuration(file()).packages("w").empty());
}

// A section that holds anything but what packages_set writes is damaged, and counts as
// missing: read leniently, a null would become an option ''.
TEST_F(Configuration, DamagedPackagesCountAsMissing) {
    configuration cache(file());
    package_descriptor zlib{"zlib", "1.3", "/usr", {"/usr/include"}, {"/usr/lib"}, {"z"}, {"-pthread"}, "/w/app"};
    cache.packages_set("pk", {zlib});
    cache.save();
    // Starts as true so that the check below shows the call itself resets the flag.
    bool damaged = true;
    ASSERT_TRUE(configuration(file()).packages_found("pk", damaged).has_value());
    EXPECT_FALSE(damaged);
    // Another digest is an ordinary miss, not damage, so the flag must stay false.
    EXPECT_FALSE(configuration(file()).packages_found("other", damaged).has_value());
    EXPECT_FALSE(damaged);

    // The digest matches in each case, so only the comparison with the rewritten records can
    // reject them. A null option is read as "" and written back as "", which differs from null; a
    // null value is read as no packages and written back as [], which differs too.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"a null option", R"({"format": 1, "packages": {"digest": "pk", "value": [{"name": "zlib", "version": "1.3",
            "include_directories": [], "link_directories": [], "link_libraries": [], "options": [null]}]}})"},
        {"a null record", R"({"format": 1, "packages": {"digest": "pk", "value": [null]}})"},
        {"a null value", R"({"format": 1, "packages": {"digest": "pk", "value": null}})"},
        {"a key missing", R"({"format": 1, "packages": {"digest": "pk", "value": [{"name": "zlib", "version": "1.3",
            "include_directories": [], "link_directories": [], "link_libraries": []}]}})"},
        {"a number for a name", R"({"format": 1, "packages": {"digest": "pk", "value": [{"name": 5, "version": "1.3",
            "include_directories": [], "link_directories": [], "link_libraries": [], "options": []}]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.text);
        EXPECT_FALSE(configuration(file()).packages_found("pk", damaged).has_value());
        EXPECT_TRUE(damaged);
    }
    cache.packages_set("none", {});
    // A stored empty list is an answer: the optional holds an empty vector, which differs from the
    // nothing given for a miss.
    EXPECT_EQ(cache.packages_found("none", damaged), std::vector<package_descriptor>{});
    EXPECT_FALSE(damaged);
}

// Whatever stands in the way of the cache file, a directory under its name or a file
// under its directory's, is removed by the next save, which then succeeds.
TEST_F(Configuration, SaveRemovesWhatStandsInItsWay) {
    // The directory is not empty, so clearing the way needs a recursive removal; removing a single
    // entry would fail here.
    fs::create_directories(file() / "inside");
    configuration cache(file());
    EXPECT_EQ(cache.section("project", "d"), nullptr);
    cache.section_set("project", "d", ordered_json(1));
    cache.save();
    EXPECT_TRUE(fs::is_regular_file(file()));
    EXPECT_NE(configuration(file()).section("project", "d"), nullptr);

    fs::remove_all(file().parent_path());
    // Now the cache's direct parent is a regular file. The temporary stream is closed at the end
    // of the statement, so the file is complete before the cache is opened.
    std::ofstream(file().parent_path()) << "a file";
    configuration again(file());
    again.section_set("project", "d", ordered_json(2));
    again.save();
    EXPECT_TRUE(fs::is_regular_file(file()));
    EXPECT_EQ(*configuration(file()).section("project", "d"), ordered_json(2));
}

TEST_F(Configuration, SaveCreatesDirectoriesAndReplacesAtomically) {
    configuration cache(file());
    cache.section_set("project", "d", ordered_json(1));
    cache.save();
    EXPECT_TRUE(fs::is_regular_file(file()));
    fs::path temporary = file();
    // Appends to the file name without a separator, giving a sibling such as
    // app-0123456789abcdef.json.tmp.4711 for process 4711.
    temporary += ".tmp." + std::to_string(::getpid());
    EXPECT_FALSE(fs::exists(temporary));

    // A state directory that can't be created: the error passes through.
    fs::remove_all(root_ / ".pelk");
    // The obstacle is one level higher than in the test above. save() clears only the cache's
    // direct parent, and .pelk/configuration does not exist below a regular file, so nothing is
    // removed and creating the directories fails.
    std::ofstream(root_ / ".pelk") << "a file";
    EXPECT_THROW(cache.save(), fs::filesystem_error);
}



// Warnings said while a cache is opened and read.
class ConfigurationWarnings : public Configuration {
protected:
    // Listeners connected earlier are dropped first, so that this fixture's is the only one left
    // when a test begins.
    void SetUp() override {
        ze::core::log::journal::dispatcher().clear();
        ze::core::log::journal::dispatcher().connect([this](const ze::core::log::journal_entry& entry) {
            if (entry.level == ze::core::log::journal_level::warn) said.push_back(entry.message);
        });
    }
    // The listener captures `this`, so it must be disconnected before the fixture is destroyed; a
    // later warning would otherwise write into a dead object.
    void TearDown() override { ze::core::log::journal::dispatcher().clear(); }
    // Hands over the warnings and leaves the list empty, so each check sees only those said since
    // the previous one.
    std::vector<std::string> taken() { return std::exchange(said, {}); }

    std::vector<std::string> said;
};

// Whatever stands where the cache file belongs, it is read without waiting and without
// following a link; anything but a cache pelk wrote is said once and made again, and the
// save puts a regular file in its place without touching what a link pointed to.
TEST_F(ConfigurationWarnings, DamagedFilesAreSaidOnceAndReplaced) {
    const fs::path other = root_ / "other.json";
    // A valid cache with the very digest the test asks for: if the link to it were followed, the
    // lookup would succeed and the test would fail.
    const std::string others = R"({"format": 1, "project": {"digest": "p", "value": "other"}})";
    write_file(other, others);
    // Where the text is the parser's own message, `said` is empty and only the words around it are
    // checked. The two links give the same words, yet each is warned about, because the memory of
    // what was said also covers the entry's inode, time and size, taken from the link itself.
    const struct {
        const char* what;
        std::function<void()> damage;
        std::string said;  // what the warning gives in its parentheses
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "a FIFO"},
        {"a link to /dev/null", [&] { fs::create_symlink("/dev/null", file()); }, "a symbolic link"},
        {"a link to another project's cache", [&] { fs::create_symlink(other, file()); }, "a symbolic link"},
        {"empty", [&] { write(""); }, "it is empty"},
        {"cut short", [&] { write(R"({"format": 1, "project": {"digest": "p", "val)"); }, ""},
        {"random bytes", [&] { write(std::string("\x93\x07\xff{\x01garbage\x00\x42", 15)); }, ""},
        {"no object", [&] { write("[1, 2]"); }, "it holds no JSON object"},
        {"another format", [&] { write(R"({"format": 2, "project": {"digest": "p", "value": 1}})"); },
         "it holds no \"format\": 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file());
        // mkfifo and create_symlink do not create parent directories, so they must exist before
        // the damage is done.
        fs::create_directories(file().parent_path());
        c.damage();
        configuration cache(file());
        EXPECT_EQ(cache.section("project", "p"), nullptr);
        const std::vector<std::string> warnings = taken();
        ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
        const std::string start = "The configuration cache " + file().string() + " is damaged (" + c.said;
        EXPECT_EQ(warnings.front().substr(0, start.size()), start) << warnings.front();
        EXPECT_TRUE(warnings.front().ends_with("): it is made again")) << warnings.front();
        // Opened again, by the walk to the workspace root and then the session: said once.
        EXPECT_EQ(configuration(file()).section("project", "p"), nullptr);
        // The file was not touched between the two openings, so path, message, inode, time and
        // size are the same and the second warning is held back.
        EXPECT_TRUE(taken().empty());

        cache.section_set("toolchain", "t", ordered_json(1));
        cache.save();
        // symlink_status looks at the entry itself; following links would let a link to a regular
        // file pass for the replacement.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
        EXPECT_NE(configuration(file()).section("toolchain", "t"), nullptr);
        EXPECT_TRUE(taken().empty());
    }
    // Checked after all cases: neither the save through the link's name nor the removal between
    // cases may have changed the link's target.
    EXPECT_EQ(read_file(other), others);
}

// A sealed section's digest covers its value: a value edited in place is damage, said
// once and made again; a section of other inputs, or written before values were sealed,
// simply misses.
TEST_F(ConfigurationWarnings, SealedSectionsCoverTheirValue) {
    const std::string inputs = "3f1c";
    {
        configuration cache(file());
        cache.sealed_section_set("packages", inputs, ze::pm::parse_json(R"([{"options": ["-DV_app=100"]}])"));
        cache.save();
    }
    // The sealed text as saved. Its digest reads "3f1c", a blank and the hash of the section's
    // name and value, which the edits below leave as it was.
    const std::string pristine = read();
    // Replaces the first match only. The guard keeps a text that was not found from making
    // replace() throw, so the failed expectation is reported instead.
    const auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = pristine;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        write(text);
    };
    // A miss is quiet until the stored digest is seen to begin with the inputs and a blank. "3f"
    // fails because a "1" follows it in "3f1c", and the unsealed "3f1c" has nothing after the
    // inputs. "3f1c 00" passes that test, so its missing value counts as damage, as does a value
    // whose hash differs.
    const struct {
        const char* what;
        std::function<void()> change;
        std::string inputs;
        bool found;
        bool warned;
    } cases[] = {
        {"as written", [] {}, inputs, true, false},
        {"other inputs", [] {}, "3f1d", false, false},
        {"a prefix of the inputs", [] {}, "3f", false, false},
        {"a value edited in place", [&] { edited("V_app=100", "V_app=900"); }, inputs, false, true},
        {"a key added to the value", [&] { edited(R"("options")", R"("name": "x", "options")"); }, inputs, false, true},
        {"written before values were sealed",
         [&] { write(R"({"format": 1, "packages": {"digest": "3f1c", "value": [{"options": ["-DV_app=900"]}]}})"); },
         inputs, false, false},
        {"no value", [&] { write(R"({"format": 1, "packages": {"digest": ")" + inputs + R"( 00"}})"); }, inputs, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(pristine);
        c.change();
        const configuration cache(file());
        EXPECT_EQ(cache.sealed_section("packages", c.inputs) != nullptr, c.found);
        // Asked a second time on purpose: the answer must be the same, and the count below must
        // still be one warning at most.
        EXPECT_EQ(cache.sealed_section("packages", c.inputs) != nullptr, c.found);
        const std::vector<std::string> warnings = taken();
        EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u) << ::testing::PrintToString(warnings);
        if (c.warned && !warnings.empty()) {
            EXPECT_EQ(warnings.front(), "The configuration cache " + file().string() +
                                            " holds a damaged \"packages\" section: it is made again");
        }
    }
    // Made again, the answer is sealed anew and found.
    configuration cache(file());
    // The file left by the last case holds a damaged section; setting it replaces digest and value
    // together in memory, so it is found without a save.
    cache.sealed_section_set("packages", inputs, ordered_json(ordered_json::array_t{}));
    EXPECT_NE(cache.sealed_section("packages", inputs), nullptr);
}

}  // namespace
