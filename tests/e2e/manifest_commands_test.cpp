// Commands that write or read manifests, on real temporary projects.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/terminal_controls.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

// Runs generate, project, dependency and build commands in temporary directories and compares exit
// statuses, exact output and the files left behind. Each test has its own temp_dir, so nothing
// passes between tests, but within a test the order matters: later commands see what earlier ones
// wrote. This helper sets the working directory and unsets the log format and index variables, so
// that the caller's environment can't alter the compared text; a test that needs either gives it
// on the command line.
run_options in(const fs::path& directory) {
    run_options options;
    options.directory = directory;
    options.unset = {"PELK_LOG_FORMAT", "PELK_INDEX"};
    return options;
}

TEST(manifest_commands, generate_writes_the_manifest_and_a_starter_source) {
    temp_dir work;
    fs::path app = work.path() / "hello";
    fs::create_directories(app);
    auto result = run_pelk({"generate", "package-cpp"}, in(app));
    ASSERT_EQ(result.status, 0) << result.err;
    // The paths are printed in full although the command was given none, and the manifest comes
    // before the source.
    EXPECT_EQ(result.out, "wrote " + (app / "package.cpp").string() + "\nwrote " + (app / "src/main.cpp").string() + "\n");
    std::string manifest = read_file(app / "package.cpp");
    // With no name given, the directory's last component becomes the target's name, and the
    // greeting in the starter source uses it too.
    EXPECT_NE(manifest.find(".name_set(\"hello\")"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find(".sources_append({\"src/main.cpp\"})"), std::string::npos) << manifest;
    EXPECT_EQ(read_file(app / "src/main.cpp"),
              "#include <iostream>\n\nint main() {\n  std::cout << \"Hello from hello\\n\";\n  return 0;\n}\n");

    // An existing manifest is kept unless forced; the source is never overwritten.
    write_file(app / "src/main.cpp", "int main() {}\n");
    auto again = run_pelk({"generate", "package-cpp"}, in(app));
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "Error: Refusing to overwrite existing file " + (app / "package.cpp").string() +
                             " (pass --force to overwrite)\n");
    // Only package.json is reported: `-f` doesn't extend to src/main.cpp, which already exists and
    // is therefore neither rewritten nor listed.
    auto forced = run_pelk({"generate", "package-json", ".", "-f"}, in(app));
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, "wrote " + (app / "package.json").string() + "\n");
    EXPECT_EQ(read_file(app / "src/main.cpp"), "int main() {}\n");

    // A project's name is its package's: a directory name that can't be one is made one.
    fs::create_directories(work.path() / "My App");
    // The name is lower-cased and its space becomes a hyphen: `My App` gives `my-app`. The
    // directory keeps its own name, so the manifest is still read from `My App`.
    ASSERT_EQ(run_pelk({"generate", "package-json", "My App"}, in(work.path())).status, 0);
    EXPECT_NE(read_file(work.path() / "My App/package.json").find("\"my-app\""), std::string::npos);

    // Nothing creates tc beforehand, so the command has to make the directory itself. A toolchain
    // gets no starter source, hence no tc/src.
    auto toolchain = run_pelk({"generate", "toolchain-cpp", "tc"}, in(work.path()));
    EXPECT_EQ(toolchain.status, 0) << toolchain.err;
    EXPECT_FALSE(fs::exists(work.path() / "tc/src"));
    EXPECT_NE(read_file(work.path() / "tc/toolchain.cpp").find(".name_set(\"tc\")"), std::string::npos);
}

// The starter source goes where no file can be created, even by root: the command
// must fail and name the file, not report it as written.
TEST(manifest_commands, a_source_that_cannot_be_written_fails) {
    temp_dir work;
    // The link resolves to a proc directory, where the kernel answers an attempt to create a file
    // with "No such file or directory" whatever the user's rights. Removing write permission
    // instead would not stop root.
    fs::create_directory_symlink("/proc/self/fdinfo", work.path() / "src");
    auto result = run_pelk({"generate", "package-json"}, in(work.path()));
    EXPECT_EQ(result.status, 1);
    // The manifest is written before the source is tried, so it is reported, and stays, even
    // though the command then fails.
    EXPECT_EQ(result.out, "wrote " + (work.path() / "package.json").string() + "\n");
    EXPECT_EQ(result.err,
              "Error: Couldn't open " + (work.path() / "src/main.cpp").string() + " for writing: No such file or directory\n");
}

// The entry is a dangling link, for which fs::exists answers false because it follows links. Such
// an entry must still count as present, or the command would try to write through it to wherever
// it points.
TEST(manifest_commands, an_existing_source_entry_is_left_alone) {
    temp_dir work;
    fs::create_directories(work.path() / "src");
    fs::create_symlink(work.path() / "missing-dir" / "main.cpp", work.path() / "src" / "main.cpp");
    auto result = run_pelk({"generate", "package-json"}, in(work.path()));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "wrote " + (work.path() / "package.json").string() + "\n");
    // Had the command prepared the link's target for writing, missing-dir would now exist.
    EXPECT_FALSE(fs::exists(work.path() / "missing-dir"));
}

TEST(manifest_commands, project_create_checks_before_writing) {
    temp_dir work;
    struct row {
        std::vector<std::string> words;
        std::string err;
    };
    // The rows break different rules: a name that is no single directory component, one with
    // capitals, an unknown type, and an option that needs a library type when none is given.
    const row rows[] = {
        {{"project", "create", ".."}, "Error: '..' can't name a project: it is also the name of the directory it is created in\n"},
        {{"project", "create", "a/b"}, "Error: 'a/b' can't name a project: it is also the name of the directory it is created in\n"},
        {{"project", "create", "MyLib"},
         "Error: 'MyLib' can't name a project: it is also its package's name, 1 to 64 lower-case letters, digits, '+', "
         "'.', '_' or '-', beginning with a letter or a digit\n"},
        {{"project", "create", "x", "--type", "plugin"},
         "Error: Unknown project type 'plugin': use executable, shared-library, static-library or header-library\n"},
        {{"project", "create", "x", "--example"},
         "Error: --tests and --example create projects that depend on a library: give --type shared-library, "
         "static-library or header-library\n"},
    };
    for (const auto& r : rows) {
        auto result = run_pelk(r.words, in(work.path()));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, r.err);
    }
    // One check after the loop covers every row, since whatever a refused command left behind
    // would still be here.
    EXPECT_TRUE(fs::is_empty(work.path()));

    auto created = run_pelk({"project", "create", "geo", "--type", "static-library", "--tests"}, in(work.path()));
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "created static-library project geo in " + (work.path() / "geo").string() + "\n");
    EXPECT_TRUE(fs::exists(work.path() / "geo/package.cpp"));
    EXPECT_TRUE(fs::exists(work.path() / "geo/include/geo/geo.hpp"));
    EXPECT_TRUE(fs::exists(work.path() / "geo/src/geo.cpp"));
    // The first create filled geo, so the same name is now refused. The empty directory below is
    // accepted: what counts is whether it has contents, not whether it exists.
    auto again = run_pelk({"project", "create", "geo"}, in(work.path()));
    EXPECT_EQ(again.err, "Error: " + (work.path() / "geo").string() + " already exists and isn't empty\n");
    fs::create_directories(work.path() / "empty");
    EXPECT_EQ(run_pelk({"project", "create", "empty"}, in(work.path())).status, 0);
}

TEST(manifest_commands, dependencies_added_listed_and_removed) {
    temp_dir work;
    fs::path app = work.path() / "app";
    ASSERT_EQ(run_pelk({"generate", "package-json", "app"}, in(work.path())).status, 0);
    // The address supplies all three parts: `fmt` is its last segment without `.git`, and the text
    // after `#`, `v10`, is the revision.
    auto add = run_pelk({"dependency", "add", "https://example.com/fmt.git#v10", "app", "--no-sync"}, in(work.path()));
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.err, "Added fmt from https://example.com/fmt.git at v10 to package.json\n");
    // With the index off there is nowhere to look geo up, so it is added all the same and the
    // message says where it must come from.
    auto local = run_pelk({"dependency", "add", "geo", "app", "--no-sync", "--index", "off"}, in(work.path()));
    EXPECT_EQ(local.err,
              "Added geo to package.json: no index is in use, so it has to be a project of this workspace or a "
              "package of the sysroot\n");
    // A duplicate is reported rather than added again, which is why the list below shows geo once.
    auto same = run_pelk({"dependency", "add", "geo", "app", "--no-sync", "--index", "off"}, in(work.path()));
    EXPECT_EQ(same.err, "package.json already depends on geo\n");

    auto list = run_pelk({"dependency", "list"}, in(app));
    EXPECT_EQ(list.status, 0);
    // Entries keep the order they were added in. One with a repository shows it after two spaces,
    // joined to its revision by `#`; a bare name stands alone, without trailing spaces.
    EXPECT_EQ(list.out, "fmt  https://example.com/fmt.git#v10\ngeo\n");

    auto removed = run_pelk({"dependency", "remove", "fmt"}, in(app));
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(removed.err, "Removed fmt from package.json\n");
    auto missing = run_pelk({"dependency", "remove", "fmt"}, in(app));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "error: The project does not depend on fmt\n");
    // The failed second removal left the other dependency in place.
    EXPECT_EQ(run_pelk({"dependency", "list"}, in(app)).out, "geo\n");
}

// A range written as one constraint, and a source the build could not see: one line that
// names what is wrong, status 1, and the manifest as it was.
TEST(manifest_commands, manifests_that_say_what_a_build_can_not_do_are_refused) {
    temp_dir work;
    const fs::path app = work.path() / "app";
    fs::create_directories(app);
    write_file(app / "main.cpp", "int main() { return 0; }\n");
    const std::string manifest = R"({"schema": 6, "target": {"name": "app", "sources": ["main.cpp"]}})" "\n";
    write_file(app / "package.json", manifest);
    // Starts at the quote that closes a name, because the messages differ before it: `add` names
    // only the dependency, while `build` also names the target.
    const std::string one_constraint = "' has the constraint '>= 1.0, < 1.5': one dependency takes one operator and "
                                       "one version\n";
    // The spaced form and the `@` form must split into the same name and constraint, so both give
    // the same message.
    for (const std::string typed : {"gtest_main >= 1.0, < 1.5", "gtest_main@>=1.0, < 1.5"}) {
        const auto add = run_pelk({"dependency", "add", typed, "--index", "off"}, in(app));
        EXPECT_EQ(add.status, 1) << typed;
        EXPECT_EQ(add.err, "Error: Dependency 'gtest_main" + one_constraint) << typed;
        EXPECT_EQ(read_file(app / "package.json"), manifest);
    }

    // The file is written directly because `dependency add` refuses this constraint. It shows that
    // `build` checks manifests that never went through that command.
    write_file(app / "package.json", R"({"schema": 6, "target": {"name": "app", "sources": ["main.cpp"], )"
                                     R"("dependencies": ["gtest_main >= 1.0, < 1.5"]}})");
    auto built = run_pelk({"build"}, in(app));
    EXPECT_EQ(built.status, 1);
    EXPECT_EQ(built.err, "error: Dependency 'gtest_main' of target 'app" + one_constraint);

    // The file exists; a confined compiler would not see it, and would say it does not.
    fs::create_directories(work.path() / "outside");
    write_file(work.path() / "outside" / "o.cpp", "int o() { return 1; }\n");
    write_file(app / "package.json",
               R"({"schema": 6, "target": {"name": "app", "sources": ["main.cpp", "../outside/o.cpp"]}})");
    built = run_pelk({"build"}, in(app));
    EXPECT_EQ(built.status, 1);
    EXPECT_EQ(built.err, "error: Target 'app' lists the source '../outside/o.cpp', which lies outside its workspace (" +
                             app.string() +
                             "): sources must lie inside the workspace, or in a directory named in "
                             "PELK_CONFINEMENT_READABLE\n");
    // Neither refused build may leave a program directory behind.
    EXPECT_FALSE(fs::exists(app / ".pelk" / "build" / "app"));
}

// Names, addresses and revisions in a manifest (a fetched one, too) are shown, never
// obeyed by the terminal, and none of them starts a line of its own.
TEST(manifest_commands, dependency_list_shows_control_characters) {
    temp_dir work;
    ASSERT_EQ(run_pelk({"generate", "package-json"}, in(work.path())).status, 0);
    std::string manifest = read_file(work.path() / "package.json");
    const std::string empty = "\"dependencies\": []";
    // Without a match, find would give npos and the replace below would throw instead of showing
    // the manifest.
    ASSERT_NE(manifest.find(empty), std::string::npos) << manifest;
    // The doubled backslashes put JSON escapes, not raw control characters, into the file, so the
    // controls appear only once pelk has parsed it.
    manifest.replace(manifest.find(empty), empty.size(),
                     "\"dependencies\": [{\"name\": \"A\\u001b]0;pwned\\u0007B\", "
                     "\"repository\": \"https://x/\\u001b[2J\\r\\nerror: fake\", \"revision\": \"v1\\u007f\\u009b\"}, "
                     "\"c1\\u009bname\"]");
    write_file(work.path() / "package.json", manifest);
    auto list = run_pelk({"dependency", "list"}, in(work.path()));
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(ze::test::terminal_controls(list.out), "") << list.out;
    EXPECT_EQ(list.out, "A?]0;pwned?B  https://x/?[2J??error: fake#v1??\nc1?name\n");
}

// A package.cpp the compiler refuses: with the JSON journal, the failure of the command is
// one JSON line like every other, the compiler's lines inside it; as text, they stay lines.
TEST(manifest_commands, a_failing_manifest_keeps_the_journal_format) {
    temp_dir work;
    write_file(work.path() / "package.cpp", "#include <ze/pm/project.hpp>\nauto project = ze::pm::projekt();\n");
    // Listing and adding both need the manifest evaluated first, so both meet the compile error.
    const std::vector<std::vector<std::string>> commands{{"dependency", "list"},
                                                         {"dependency", "add", "geo", "--no-sync", "--index", "off"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command[1]);
        std::vector<std::string> words{"--log-format", "json"};
        words.insert(words.end(), command.begin(), command.end());
        const auto json = run_pelk(words, in(work.path()));
        EXPECT_EQ(json.status, 1);
        EXPECT_EQ(json.out, "");
        // Every line a JSON object; the last the error, with the compiler's word on it.
        run_options check;
        check.input = json.err;
        // Splitting at line feeds leaves an empty last element only if the output ends with one. A
        // line that isn't JSON makes json.loads raise, which shows as a non-zero status. The
        // script then prints the last entry's level and whether the misspelt name occurs in it.
        const auto lines = run({"python3", "-c",
                                "import json, sys\n"
                                "lines = sys.stdin.read().split('\\n')\n"
                                "assert lines[-1] == '', 'no final line feed'\n"
                                "entries = [json.loads(line) for line in lines[:-1]]\n"
                                "print(entries[-1]['level'], 'projekt' in json.dumps(entries[-1]))"},
                               check);
        EXPECT_EQ(lines.status, 0) << json.err << lines.err;
        EXPECT_EQ(lines.out, "error True\n") << json.err;

        if (command[1] != "list") continue;  // the text form once: each run compiles the manifest
        const auto plain = run_pelk(command, in(work.path()));
        EXPECT_EQ(plain.status, 1);
        EXPECT_NE(plain.err.find("\nError: Failed to compile " + (work.path() / "package.cpp").string() + ":\n" +
                                 (work.path() / "package.cpp").string() + ":2:24: error: "),
                  std::string::npos)
            << plain.err;
    }
    // The failed `add` must not have touched the manifest it couldn't evaluate.
    EXPECT_EQ(read_file(work.path() / "package.cpp"),
              "#include <ze/pm/project.hpp>\nauto project = ze::pm::projekt();\n");
}

}  // namespace
