/*
 * Drives manifest_loader over real files in a scratch tree and compares descriptors and exact
 * refusal texts with what is expected. The shared fixture puts the project one level below the
 * scratch root, so a test can also plant things outside the project, such as a workspace manifest
 * or the target of a link. Validation tests write a manifest and then call failure(), which turns
 * a refused load into a string that does not depend on the scratch path. Tests with a package.cpp
 * also go through compilation and the sandbox program, so they depend on the environment that
 * SetUp puts in place before each test.
 */
#include "ze/pm/manifest/manifest_loader.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/log/journal.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/workspace/workspace.hpp"

namespace {

using ze::test::scratch_directory;

namespace fs = std::filesystem;
using ze::pm::manifest_loader;

// Each test gets a fresh instance, and so a scratch tree of its own: manifests, links and plug-ins
// left by one test are not there for the next.
class project_directory : public ::testing::Test {
protected:
    // The project is base/app and not base itself, which leaves base free for siblings like
    // base/shared and for a package.json above the project.
    void SetUp() override {
        directory = base / "app";
        fs::create_directories(directory);
        // These variables belong to the whole process and stay set after the test. The last
        // argument, 1, overwrites a value inherited from the caller's shell, so the tests use the
        // headers and the sandbox program of this build.
        setenv("PELK_HEADERS_PATH", PELK_SOURCE_DIR, 1);
        setenv("PELK_SANDBOX_HELPER", PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox", 1);
    }

    // The path is taken relative to the project. Missing parent directories are created and an
    // existing file is replaced, which lets a loop write package.json again for each row.
    void write(const std::string& relative, const std::string& text) {
        const fs::path path = directory / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream is destroyed at the end of the statement, so the text is flushed
        // and the file closed before the loader opens it. Binary mode keeps "\r\n" as given.
        std::ofstream(path, std::ios::binary) << text;
    }

    // The failure of loading the project, with the directory written as DIR.
    std::string failure() {
        // Runs the whole of load: reading, then validating. Just runtime_exception is caught, so
        // an exception of another type leaves this method and fails the test.
        try {
            manifest_loader::load(directory, base / "descriptors");
        } catch (const ze::pm::runtime_exception& error) {
            std::string message = error.what();
            // The search starts from the beginning each time, and it ends because each replacement
            // makes the message shorter. For example, "<base>/app/package.json: ..." becomes
            // "DIR/package.json: ...", which the tables can spell out in advance.
            for (std::size_t at; (at = message.find(directory.string())) != std::string::npos;) {
                message.replace(at, directory.string().size(), "DIR");
            }
            return message;
        }
        // The empty string stands for a manifest that loaded, so a table row expects "" where
        // nothing may be refused.
        return "";
    }

    // Members are initialised in the order they are declared: scratch has to come before base,
    // which takes its path. The directory itself is filled in by SetUp.
    scratch_directory scratch{"pelk-loader"};
    const fs::path base = scratch.path();
    fs::path directory;
};

// A package.json with one target whose fields are the given JSON members.
std::string with_target(const std::string& members) {
    // The members are spliced in after the sources, behind a comma that is left out when there are
    // none. Some rows pass a second "sources" member; their expected messages name the files of
    // that later one.
    return R"({"schema": 6, "target": {"name": "app", "sources": ["src/main.cpp"])" +
           (members.empty() ? "" : ", " + members) + "}}";
}

// Each row is a complete manifest with the exact message it must give, so the wording is tested
// along with the rule. Accepted neighbours mark the borders: a name of 64 letters passes and one
// of 300 does not; "a..b.cpp" passes as a source because its dots are no step to the parent, while
// "../outside/o.cpp" is refused.
TEST_F(project_directory, validation_refuses_what_a_project_may_not_declare) {
    struct row {
        std::string manifest;
        std::string message;  // empty when the manifest passes
    };
    // The ends of messages shared by several rows. Each row adds the part that differs, such as
    // the entry and the field it was listed in.
    const std::string outside = "which is outside its project (DIR). What another package provides is reached by "
                                "declaring that package in dependencies";
    // The refusal quotes the option as it was written. For "-idirafter", "/x" the flag alone is
    // quoted, though its path is a separate entry, while "-Wl,-rpath" is let through.
    const std::string by_hand = "in options: include paths, library paths and libraries are not written by hand. "
                                "Declare the package that provides them in dependencies instead";
    // This text belongs to names that could be file names but break the naming rule, such as
    // "MyLib". The names ".", ".." and "a/b" get the file name message instead, so that check has
    // to come first.
    const std::string not_a_package = "is not a valid package name: use 1 to 64 lower-case letters, digits, '+', "
                                      "'.', '_' or '-', beginning with a letter or a digit";
    const std::vector<row> rows{
        {R"({"schema": 6, "targets": [{"name": "app"}, {"name": "lib"}]})",
         "The manifest in DIR declares 2 targets (app, lib): a project has exactly one target. Move 'lib' into a "
         "project of its own and declare it as a dependency of 'app' (a workspace lists its projects in `members`)"},
        {R"({"schema": 6, "targets": [{"name": "a"}, {"name": "b"}, {"name": "c"}]})",
         "The manifest in DIR declares 3 targets (a, b, c): a project has exactly one target. Move 'b' into a "
         "project of its own and declare it as a dependency of 'a' (a workspace lists its projects in `members`)"},
        {R"({"schema": 6, "tests": ["tests"]})",
         "The manifest in DIR declares no target and no members: a project has one target, a workspace lists its "
         "projects in `members`"},
        {R"({"schema": 6, "members": ["core"]})", ""},
        {R"({"schema": 6, "target": {"name": ""}})", "The target declared in DIR has no name"},
        {R"({"schema": 6, "target": {"name": "."}})", "Target name '.' in DIR cannot be used as a file name"},
        {R"({"schema": 6, "target": {"name": ".."}})", "Target name '..' in DIR cannot be used as a file name"},
        {R"({"schema": 6, "target": {"name": "a/b"}})", "Target name 'a/b' in DIR cannot be used as a file name"},
        {R"({"schema": 6, "target": {"name": "a.b"}})", ""},
        {R"({"schema": 6, "target": {"name": "a+b_c-1.2"}})", ""},
        {R"({"schema": 6, "target": {"name": "..a"}})", "Target name '..a' in DIR/package.json " + not_a_package},
        {R"({"schema": 6, "target": {"name": "my lib"}})", "Target name 'my lib' in DIR/package.json " + not_a_package},
        {R"({"schema": 6, "target": {"name": "MyLib"}})", "Target name 'MyLib' in DIR/package.json " + not_a_package},
        {R"({"schema": 6, "target": {"name": ")" + std::string(64, 'a') + R"("}})", ""},
        {R"({"schema": 6, "target": {"name": ")" + std::string(300, 'a') + R"("}})",
         "Target name '" + std::string(300, 'a') + "' in DIR/package.json " + not_a_package},
        {with_target(R"("include_directories": ["include", "./include", ".", "DIR/include"])"), ""},
        {with_target(R"("include_directories": ["include", ".."])"),
         "Target 'app' lists '..' in include_directories, " + outside},
        {with_target(R"("include_directories": ["../other/include"])"),
         "Target 'app' lists '../other/include' in include_directories, " + outside},
        {with_target(R"("include_directories": ["include/../../x"])"),
         "Target 'app' lists 'include/../../x' in include_directories, " + outside},
        {with_target(R"("include_directories": ["/usr/include"])"),
         "Target 'app' lists '/usr/include' in include_directories, " + outside},
        {with_target(R"("link_directories": ["lib", "../lib"])"),
         "Target 'app' lists '../lib' in link_directories, " + outside},
        {with_target(R"("link_libraries": ["/usr/lib/libz.so"])"), ""},
        {with_target(R"("options": ["-O2", "-fno-exceptions", "warnings-all", "-fPIC", "-Wl,-rpath"])"), ""},
        {with_target(R"("options": ["-lpthread"])"), "Target 'app' passes '-lpthread' " + by_hand},
        {with_target(R"("options": ["-I."])"), "Target 'app' passes '-I.' " + by_hand},
        {with_target(R"("options": ["-isystem/x"])"), "Target 'app' passes '-isystem/x' " + by_hand},
        {with_target(R"("options": ["-L/opt/lib"])"), "Target 'app' passes '-L/opt/lib' " + by_hand},
        {with_target(R"("options": ["-idirafter", "/x"])"), "Target 'app' passes '-idirafter' " + by_hand},
        {with_target(R"("options": ["-iquote."])"), "Target 'app' passes '-iquote.' " + by_hand},
        {with_target(R"("dependencies": ["fmt", " >= 1.0"])"), "Target 'app' declares a dependency with no name"},
        {with_target(R"("dependencies": ["app >= 2"])"), "Target 'app' depends on itself"},
        {with_target(R"("sources": ["src/*.c"])"), "Source pattern 'src/*.c' of target 'app' matches no file in DIR"},
        {with_target(R"("sources": ["src/main.cpp", "src/../src/x.cpp", "a..b.cpp", "/usr/src/a.cpp"])"), ""},
        {with_target(R"("sources": ["src/main.cpp", "../outside/o.cpp"])"),
         "Target 'app' lists the source '../outside/o.cpp', which lies outside its workspace (DIR): sources must lie "
         "inside the workspace, or in a directory named in PELK_CONFINEMENT_READABLE"},
        {with_target(R"("sources": ["/srv/o.cpp"])"),
         "Target 'app' lists the source '/srv/o.cpp', which lies outside its workspace (DIR): sources must lie "
         "inside the workspace, or in a directory named in PELK_CONFINEMENT_READABLE"},
        // One dependency, one constraint: a range is never read as one odd version.
        {with_target(R"("dependencies": ["fmt >= 10.2", "@acme/json = 1.0-3~rc1", "zlib"])"), ""},
        {with_target(R"("dependencies": ["gtest_main >= 1.0, < 1.5"])"),
         "Dependency 'gtest_main' of target 'app' has the constraint '>= 1.0, < 1.5': one dependency takes one "
         "operator and one version"},
        {with_target(R"("runtime_dependencies": [{"name": "tzdata", "constraint": "1,2"}])"),
         "Dependency 'tzdata' of target 'app' has the constraint '= 1,2': one dependency takes one operator and one "
         "version"},
        {R"({"schema": 6, "target": {"name": "app"}, "tasks": {"lint": {"file": "../lint.sh"}}})",
         "The task 'lint' in DIR reads '../lint.sh', which is outside its project"},
        {R"({"schema": 6, "target": {"name": "app"}, "tasks": {"lint": {"file": "scripts/y.sh"}}})",
         "The task 'lint' in DIR reads DIR/scripts/y.sh, which does not exist"},
        {"", "DIR/package.json: unexpected end of input (at offset 0)"},
        {R"({"schema": 6, "targets": {}})", "DIR/package.json: 'targets' must be a JSON array"},
    };
    // with_target names this file in each manifest it makes. It stays in place for all the rows;
    // the loop replaces just package.json.
    write("src/main.cpp", "int main() {}\n");
    for (const row& r : rows) {
        SCOPED_TRACE(r.manifest);
        std::string manifest = r.manifest;
        // A row cannot know the scratch path, so it writes DIR, the reverse of what failure() does
        // to messages. One replacement is enough, as no row's manifest holds DIR twice.
        if (const auto at = manifest.find("DIR"); at != std::string::npos) {
            manifest.replace(at, 3, directory.string());
        }
        write("package.json", manifest);
        EXPECT_EQ(failure(), r.message);
    }
}

// What the confined build sees of a source: the workspace, a member reaching into another
// directory of it included, and the directories of PELK_CONFINEMENT_READABLE.
TEST_F(project_directory, sources_outside_the_project_pass_where_the_build_sees_them) {
    // The file ../shared/s.cpp is not created at any point: a source named without a pattern is
    // judged by where it lies. With no workspace above it, the project is its own workspace, and
    // the source lies outside.
    write("package.json", with_target(R"("sources": ["../shared/s.cpp"])"));
    const std::string refused = failure();
    EXPECT_NE(refused.find("lists the source '../shared/s.cpp', which lies outside its workspace"), std::string::npos)
        << refused;

    // A manifest in base that lists app as a member makes base the workspace root, so base/shared
    // now lies inside it. The project's own manifest is unchanged.
    std::ofstream(base / "package.json") << R"({"schema": 6, "members": ["app"]})";
    EXPECT_EQ(failure(), "");
    // With the workspace gone the source would be refused again, so the next success can come from
    // the environment variable alone.
    fs::remove(base / "package.json");

    // The value is a list separated by colons. The match is its second entry, which shows that the
    // search goes past the first. The variable is set for the rest of this scope.
    const ze::test::scoped_environment readable("PELK_CONFINEMENT_READABLE",
                                                "/nowhere:" + (base / "shared").string());
    EXPECT_EQ(failure(), "");
}

TEST_F(project_directory, validation_fills_in_directory_sources_and_task_texts) {
    write("src/main.cpp", "");
    write("src/util/strings.cpp", "");
    write("src/.hidden.cpp", "");
    // The mixed line endings show whether the task's text is kept byte for byte.
    write("scripts/x.sh", "echo one\r\necho two\n");
    write("package.json", R"({"schema": 6,
        "target": {"name": "app", "sources": ["src/main.cpp", "src/**/*.cpp", "gen/missing.cpp", "src/main.cpp"]},
        "tasks": {"lint": {"file": "scripts/x.sh"}, "build": "make"}})");
    // The detour through app/../app checks that load normalises the directory first: the target
    // must report the plain path.
    const ze::pm::project_descriptor project = manifest_loader::load(base / "app/../app", base / "descriptors");
    ASSERT_EQ(project.targets.size(), 1u);
    EXPECT_EQ(project.targets[0].directory, directory.string());
    // The sources keep the order of the manifest. The pattern adds src/util/strings.cpp and leaves
    // out .hidden.cpp, the literal gen/missing.cpp stays though no such file exists, and
    // src/main.cpp appears once although it is listed twice.
    EXPECT_EQ(project.targets[0].sources,
              (std::vector<std::string>{"src/main.cpp", "src/util/strings.cpp", "gen/missing.cpp"}));
    ASSERT_EQ(project.tasks.size(), 2u);
    // Tasks keep their order in the manifest: lint stays before build, where sorting by name would
    // swap them.
    EXPECT_EQ(project.tasks[0].name, "lint");
    EXPECT_EQ(project.tasks[0].text, "echo one\r\necho two\n");
    // Once the file has been read into the text, its name is cleared, so the task looks like one
    // written inline.
    EXPECT_EQ(project.tasks[0].file, "");
    EXPECT_EQ(project.tasks[1].text, "make");
}

// The steps build on each other: no manifest, then package.json alone, then a package.cpp of two
// kinds beside it. Each state is left in place for the next check.
TEST_F(project_directory, finds_the_manifest_package_cpp_first) {
    EXPECT_EQ(manifest_loader::manifest_path(directory), fs::path());
    EXPECT_FALSE(manifest_loader::has_manifest(directory));
    try {
        manifest_loader::read(directory, {});
        // Reached when read returns normally. Without this line a missing exception would go
        // unnoticed.
        ADD_FAILURE() << "read without a manifest";
    } catch (const ze::pm::runtime_exception& error) {
        EXPECT_EQ(std::string(error.what()), "Couldn't find package.cpp or package.json in " + directory.string());
    }
    EXPECT_EQ(manifest_loader::compile_command(directory, {}), std::nullopt);

    write("package.json", "{}");
    EXPECT_EQ(manifest_loader::manifest_path(directory), directory / "package.json");
    // A package.json has no plug-in to compile, so it gives no entry, just like a directory
    // without a manifest.
    EXPECT_EQ(manifest_loader::compile_command(directory, {}), std::nullopt);

    // The target nowhere.cpp does not exist. Looking for the manifest follows the link, so
    // package.json is still chosen.
    fs::create_symlink(directory / "nowhere.cpp", directory / "package.cpp");
    EXPECT_EQ(manifest_loader::manifest_path(directory), directory / "package.json");  // dangling link: missing
    fs::remove(directory / "package.cpp");
    fs::create_directory(directory / "package.cpp");  // any kind of file counts
    EXPECT_EQ(manifest_loader::manifest_path(directory), directory / "package.cpp");

    // package.cpp is a directory at this point and could not be compiled, so the entry is worked
    // out from paths, without a build.
    const auto entry = manifest_loader::compile_command(directory, {});
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->file, (directory / "package.cpp").string());
    EXPECT_EQ(entry->directory, directory.string());
    // An empty descriptor directory is the one of the workspace at the project directory.
    EXPECT_EQ(fs::path(entry->output).parent_path(), directory / ".pelk/descriptors");
}

// A fetched package's manifest, under either name, is a regular file of its checkout:
// a link must stay inside it and resolve now.
TEST_F(project_directory, a_fetched_manifest_is_a_regular_file_inside_its_checkout) {
    // The project is the top of its checkout here, so one path serves as both arguments. The last
    // call of the test covers a project further down.
    const fs::path checkout = directory;
    write("sub/package.json", "{}");
    write("other.json", "{}");
    std::ofstream(base / "outside.json") << "{}";
    // Each case creates the manifest through a function that takes its path, so the same six cases
    // run under both file names. Relative link targets such as "other.json" are resolved from the
    // directory that holds the link.
    struct manifest_case {
        const char* what;
        std::function<void(const fs::path&)> plant;  // given the manifest's path
        const char* refusal;                         // null: accepted
    } cases[] = {
        {"a file", [&](const fs::path& at) { std::ofstream(at) << "{}"; }, nullptr},
        {"a link inside", [&](const fs::path& at) { fs::create_symlink("other.json", at); }, nullptr},
        {"a link that leaves", [&](const fs::path& at) { fs::create_symlink(base / "outside.json", at); },
         "is a link that leads outside the package's checkout"},
        {"a link to a device", [&](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
         "is a link that leads outside the package's checkout"},
        {"a dangling link into the checkout", [&](const fs::path& at) { fs::create_symlink("later.json", at); },
         "is a link that leads nowhere"},
        {"a FIFO", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "is not a regular file"},
    };
    for (const char* name : {"package.cpp", "package.json"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.what);
            const fs::path manifest = directory / name;
            // An ASSERT that fails inside the function returns from that function alone; the loop
            // would go on to the check below.
            c.plant(manifest);
            try {
                manifest_loader::fetched_manifest_check(directory, checkout);
                // Reached when nothing was thrown, which is right just for the cases whose refusal
                // is null.
                EXPECT_EQ(c.refusal, nullptr) << "accepted";
            } catch (const ze::pm::runtime_exception& error) {
                // This has to stop the test on a null refusal, because the next statement appends
                // that pointer to a string.
                ASSERT_NE(c.refusal, nullptr) << error.what();
                EXPECT_NE(std::string(error.what()).find(manifest.string() + " " + c.refusal), std::string::npos)
                    << error.what();
            }
            // Removing a link deletes the link and not its target, so other.json is still there
            // for the second name. The path must also be free before the next case creates
            // something at it.
            fs::remove(manifest);
        }
    }
    // A project below the top of the checkout: its own manifest as well.
    manifest_loader::fetched_manifest_check(directory / "sub", checkout);
}

// A task file is read only when, after links, it is a regular file of the project, and
// no larger than any real one.
TEST_F(project_directory, task_files_are_regular_files_inside_the_project_after_links) {
    write("src/main.cpp", "int main() {}\n");
    write("scripts/real.sh", "true\n");
    std::ofstream(base / "outside.sh") << "true\n";
    fs::create_directories(directory / "scripts");
    fs::create_symlink("real.sh", directory / "scripts/inside.sh");
    fs::create_symlink(base / "outside.sh", directory / "scripts/leaves.sh");
    fs::create_symlink("/dev/zero", directory / "scripts/zero.sh");
    fs::create_symlink("later.sh", directory / "scripts/dangling.sh");
    // One byte over the limit: 4 << 20 is 4194304, and the file holds 4194305 characters.
    write("scripts/large.sh", std::string((4 << 20) + 1, '#'));
    struct task_case {
        const char* file;
        std::string failure;  // with the project's directory as DIR
    } cases[] = {
        {"scripts/inside.sh", ""},
        {"scripts/leaves.sh", "The task 'lint' in DIR reads 'scripts/leaves.sh', which is a link to " +
                                  (base / "outside.sh").string() + ", outside its project"},
        {"scripts/zero.sh", "The task 'lint' in DIR reads 'scripts/zero.sh', which is a link to /dev/zero, outside "
                            "its project"},
        {"scripts/dangling.sh", "The task 'lint' in DIR reads DIR/scripts/dangling.sh, which does not exist"},
        {"scripts/large.sh", "DIR/scripts/large.sh: larger than 4 MiB, more than such a file ever holds"},
    };
    // Where a link leads is settled before anything is read: zero.sh is refused for its target
    // outside the project, not for its size. The dangling link is reported as a missing file,
    // under its own name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The text after the file name closes the string and then three objects: lint, tasks and
        // the manifest itself.
        write("package.json", std::string(R"({"schema": 6, "target": {"name": "app"}, "tasks": {"lint": {"file": ")") +
                                  c.file + "\"}}}");
        EXPECT_EQ(failure(), c.failure);
    }
}

// Writes one project in both forms and compares them twice, as read and as validated. It then uses
// the journal to tell a reused plug-in from one that was compiled again.
TEST_F(project_directory, a_package_cpp_loads_to_the_same_descriptor_as_its_package_json) {
    write("src/main.cpp", "int main() {}\n");
    write("src/extra.cpp", "\n");
    write("include/app.hpp", "\n");
    write("scripts/check.sh", "test -d src\n");
    write("package.cpp", R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
using namespace ze::pm;
auto package = ze::pm::target()
    .name_set("app")
    .version_set("2.1.0")
    .type_set("executable")
    .sources_append({"src/*.cpp"})
    .include_directories_append("include")
    .link_libraries_append("m")
    .options_append(compiler_options::position_independent_executable)
    .dependencies_append({"fmt >= 10.2", "@acme/json"})
    .dependencies_append(ze::pm::dependency_descriptor("core", "", "https://example.org/core.git", "v1"))
    .create();
auto project = ze::pm::project().target_set(package).members_append("libs/core").task_file_add("check", "scripts/check.sh").create();
)");
    // The JSON form needs a directory of its own: next to package.cpp it would not be read, since
    // package.cpp is preferred.
    write("json/package.json", R"({
  "schema": 6,
  "target": {
    "name": "app", "version": "2.1.0", "type": "executable",
    "sources": ["src/*.cpp"], "include_directories": ["include"], "link_libraries": ["m"],
    "options": ["position-independent-executable"],
    "dependencies": ["fmt >= 10.2", "@acme/json",
                     {"name": "core", "constraint": "", "repository": "https://example.org/core.git", "revision": "v1"}]
  },
  "members": ["libs/core"],
  "tasks": {"check": {"file": "scripts/check.sh"}}
})");
    // read does not validate, so it does not matter that json/ has no src directory for the
    // pattern to match.
    const ze::pm::project_descriptor from_json_manifest = manifest_loader::read(directory / "json", {});
    const ze::pm::project_descriptor from_cpp = manifest_loader::read(directory, base / "descriptors");
    EXPECT_EQ(ze::pm::to_json(from_cpp), ze::pm::to_json(from_json_manifest));
    EXPECT_EQ(from_cpp, from_json_manifest);

    // Validated in the same directory, both come out alike too.
    ze::pm::project_descriptor validated_cpp = from_cpp;
    // validate changes the descriptor it is given. Working on copies keeps from_cpp as it was
    // read, for the comparisons further down.
    ze::pm::project_descriptor validated_json = from_json_manifest;
    // Both are validated against the project directory, also the one read from json/, because the
    // sources and the task file are there.
    manifest_loader::validate(validated_cpp, directory);
    manifest_loader::validate(validated_json, directory);
    EXPECT_EQ(validated_cpp, validated_json);
    EXPECT_EQ(validated_cpp.targets[0].sources, (std::vector<std::string>{"src/extra.cpp", "src/main.cpp"}));
    EXPECT_EQ(validated_cpp.tasks[0].text, "test -d src\n");
    // The plug-in's file name is derived from the manifest's path, so the test asks workspace for
    // the stem and does not spell it out.
    const fs::path plugin =
        base / "descriptors" / ("lib" + ze::pm::workspace::plugin_stem("project", directory / "package.cpp") + ".so");
    EXPECT_TRUE(fs::exists(plugin));

    // Read again, the plug-in is reused and only the sandbox program runs; an edited
    // manifest is compiled again.
    std::vector<std::string> entries;
    // Handlers connected earlier are dropped, so that entries receives just what the reads below
    // report.
    ze::core::log::journal::dispatcher().clear();
    ze::core::log::journal::dispatcher().connect(
        [&entries](const ze::core::log::journal_entry& entry) { entries.push_back(entry.message); });
    EXPECT_EQ(manifest_loader::read(directory, base / "descriptors"), from_cpp);
    // Comparing the whole list shows that nothing else was reported: a compilation would have
    // added its command line.
    EXPECT_EQ(entries, std::vector<std::string>{"Reusing " + plugin.string() + " for " + (directory / "package.cpp").string()});
    entries.clear();
    // A comment at the end changes the file but not the project it declares, so the descriptor
    // must still equal from_cpp after the new compilation.
    std::ofstream(directory / "package.cpp", std::ios::app) << "// edited\n";
    // The edit may fall within the same clock tick as the plug-in's own time. Setting the manifest
    // one second later than the plug-in makes it newer whatever the file system's resolution.
    fs::last_write_time(directory / "package.cpp", fs::last_write_time(plugin) + std::chrono::seconds(1));
    EXPECT_EQ(manifest_loader::read(directory, base / "descriptors"), from_cpp);
    // The size must be settled before the two elements are read. A new compilation reports two
    // entries: the manifest being evaluated, then the compiler command, known by its -shared
    // option.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], "Evaluating " + (directory / "package.cpp").string());
    EXPECT_NE(entries[1].find(" -shared "), std::string::npos);
    // The handler holds a reference to the local entries, so it has to be gone before this test
    // returns.
    ze::core::log::journal::dispatcher().clear();
}

// The evaluation is stopped by the sandbox program's wall-clock alarm, which writes
// nothing itself: the message names that limit.
TEST_F(project_directory, a_manifest_that_forks_without_end_is_stopped_and_the_limit_named) {
    // A limit of 1 keeps the wait short: the wall-clock limit is this value plus 5, so 6 seconds,
    // the number the message must show.
    const ze::test::scoped_environment limit("PELK_SANDBOX_CPU_LIMIT_SECONDS", "1");
    // The endless loop sits in the initialiser of a global, which runs while the plug-in is being
    // loaded. It comes before project in the source, so project is not reached.
    write("package.cpp", R"(#include <sys/wait.h>
#include <unistd.h>
#include <ze/pm/project.hpp>
// One child at a time, each asleep for a second: it never ends, and costs no CPU time.
static const int forks = [] {
    for (;;) {
        const pid_t child = fork();
        if (child == 0) {
            sleep(1);
            _exit(0);
        }
        if (child > 0) waitpid(child, nullptr, 0);
    }
    return 0;
}();
auto project = ze::pm::project().members_append("a").create();
)");
    const std::string message = failure();
    EXPECT_NE(message.find("DIR/package.cpp: the evaluation ran past the wall-clock limit of 6 seconds "
                           "(PELK_SANDBOX_CPU_LIMIT_SECONDS plus 5)"),
              std::string::npos)
        << message;
}

// The wall clock is pelk's own: a manifest that cancels the sandbox program's alarm, or
// ignores it, and waits without using CPU time is ended at the limit all the same, with
// everything it started (a process in a session of its own too), and the message names the
// limit.
TEST_F(project_directory, a_manifest_that_switches_off_its_alarm_is_ended_at_the_limit) {
    const ze::test::scoped_environment limit("PELK_SANDBOX_CPU_LIMIT_SECONDS", "1");
    // Lies outside the project directory. The child of the last row writes its process id here,
    // and the test reads it once the load has failed.
    const fs::path started = base / "started";
    struct row {
        const char* what;
        std::string waiting;     // the body of the manifest's global constructor
        const char* confinement;  // PELK_CONFINEMENT
    };
    // These are path literals with their quotes, ready to be pasted into the C++ source of the
    // manifest.
    const std::string named = "\"" + started.string() + "\"";
    // The child writes its id to the .part file and then renames it. The rename is atomic, so
    // whoever sees the final name finds the complete id and not an empty file.
    const std::string part = "\"" + started.string() + ".part\"";
    const row rows[] = {
        {"its alarm cancelled, paused", "alarm(0); pause();", nullptr},
        {"SIGALRM ignored, asleep", "signal(SIGALRM, SIG_IGN); sleep(40);", nullptr},
        // Unconfined, where no namespace of its own ends with it: a child in a session of
        // its own says who it is once it runs, and the manifest then waits.
        {"a child left behind in a session of its own",
         "if (fork() == 0) { setsid(); alarm(0); std::ofstream(" + part + ") << getpid(); rename(" + part + ", " +
             named + "); for (;;) pause(); }\n"
             "    while (access(" + named + ", F_OK) != 0) usleep(1000);\n"
             "    alarm(0); pause();",
         "off"},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.what);
        // Set anew for each row and put back at the end of the pass, so "off" applies to the last
        // row alone.
        const ze::test::scoped_environment confinement("PELK_CONFINEMENT", each.confinement);
        // A file from an earlier pass would end the manifest's wait too soon and give the test an
        // old process id.
        fs::remove(started);
        // The row's statements become the body of a global's initialiser, so they run as the
        // plug-in is loaded, before project is created.
        write("package.cpp", "#include <signal.h>\n#include <unistd.h>\n#include <cstdio>\n#include <fstream>\n"
                             "#include <ze/pm/project.hpp>\n"
                             "static const int waits = [] {\n    " + each.waiting + "\n    return 0;\n}();\n"
                             "auto project = ze::pm::project().members_append(\"a\").create();\n");
        const std::string message = failure();
        EXPECT_NE(message.find("DIR/package.cpp: the evaluation ran past the wall-clock limit of 6 seconds "
                               "(PELK_SANDBOX_CPU_LIMIT_SECONDS plus 5)"),
                  std::string::npos)
            << message;
        // The file exists when a child got as far as reporting itself. The first two rows start no
        // child and take the other branch.
        if (fs::exists(started)) {
            const pid_t child = static_cast<pid_t>(std::stol(ze::test::read_file(started)));
            // Signal 0 is not delivered; it just asks whether the process exists. ESRCH means
            // there is none, while a permission error would also return -1 for a process still
            // running.
            EXPECT_EQ(::kill(child, 0), -1) << "process " << child << " still runs";
            EXPECT_EQ(errno, ESRCH);
        } else {
            // A missing file is right for the rows without a confinement value. For the "off" row
            // it means the child did not report, so nothing was shown about ending it.
            EXPECT_EQ(each.confinement, nullptr) << "the child never ran";
        }
    }
}

}  // namespace
