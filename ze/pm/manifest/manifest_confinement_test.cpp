/*
 * Checks what a manifest's compile and evaluation may see: which files, which environment
 * variables, and what happens when bubblewrap is absent. The rule tests call manifest_confinement
 * directly with paths, variables or compiler messages, while the fixture tests write real
 * manifests into a scratch tree and read them through manifest_loader. Manifest code reports back
 * through its target's name or description, so each descriptor shows what the code or its compile
 * saw. The process environment is shared state: tests set variables in it and later ones depend on
 * their being taken away again. The last two tests form a pair, the first running the second in a
 * child process.
 */
#include "ze/pm/manifest/manifest_confinement.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "core/log/journal.hpp"
#include "core/process/child_process.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/process_runner.hpp"

// POSIX leaves this declaration to the program. The test that starts a child process copies its
// variables from here.
extern char** environ;

namespace {

using ze::test::scratch_directory;

namespace fs = std::filesystem;
using ze::pm::manifest_loader;
using ze::pm::detail::manifest_confinement;

// Carries the token's value out through the target's description: "(unset)" means that getenv
// returned null inside the evaluated code. The call also keeps the text from being a chain of
// literals, so that reading it takes a real compile and a sandbox run.
const char* const token_reading_manifest = R"manifest(#include <cstdlib>
#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
static const char* token() { const char* t = std::getenv("PELK_TOKEN"); return t != nullptr ? t : "(unset)"; }
auto project = ze::pm::project().target_set(ze::pm::target().name_set("dep").description_set(token()).create()).create();
)manifest";

// Gives each test a scratch tree and the settings that point the loader at this build's headers
// and sandbox helper. Tests that need bubblewrap ask for it themselves, since others here run
// without it.
class confined_manifest : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument overwrites a value already set, so the developer's own environment
        // can't send the test to other headers or another helper.
        setenv("PELK_HEADERS_PATH", PELK_SOURCE_DIR, 1);
        setenv("PELK_SANDBOX_HELPER", PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox", 1);
    }
    void TearDown() override {
        // Tests set these in the process itself, where they would carry over into the next test.
        // The two set by SetUp may stay, as each SetUp writes them again.
        unsetenv("PELK_TOKEN");
        unsetenv("PELK_HOST_CXX");
        unsetenv("PELK_CONFINEMENT");
    }

    // Writes a package.cpp below the scratch directory, making the directories on the way, and
    // returns its directory. The stream is a temporary that closes at the end of its statement, so
    // the text is on disk before a caller reads the manifest.
    fs::path project(const std::string& relative, const std::string& text) {
        const fs::path directory = base / relative;
        fs::create_directories(directory);
        std::ofstream(directory / "package.cpp") << text;
        return directory;
    }

    // Returns the message of a failed read, or an empty string when the read succeeds. The empty
    // descriptor directory leaves the choice to the loader, which takes that of the workspace at
    // the directory. An exception of another type passes through and fails the test.
    static std::string failure_of(const fs::path& directory) {
        try {
            manifest_loader::read(directory, {});
        } catch (const ze::pm::runtime_exception& error) {
            return error.what();
        }
        return "";
    }

    // Must stay above base, which is initialised from it: members are built in the order they are
    // declared.
    scratch_directory scratch{"pelk-confinement"};
    const fs::path base = scratch.path();
};

// The rows with ".." show that the path is judged after normalising: /w/.pelk/x/../sources/fmt
// becomes /w/.pelk/sources/fmt and counts as fetched, while /w/.pelk/sources/../app becomes
// /w/.pelk/app and doesn't. The test creates none of these paths.
TEST(manifest_confinement_rules, fetched_manifests_are_the_ones_below_a_workspaces_sources) {
    const std::vector<std::pair<std::string, bool>> rows{
        {"/w/.pelk/sources/fmt/package.cpp", true},
        {"/w/.pelk/sources/fmt/libs/core/package.cpp", true},
        {"/w/.pelk/x/../sources/fmt/package.cpp", true},
        {"relative/.pelk/sources/fmt/package.cpp", true},
        {"/w/app/package.cpp", false},
        {"/w/sources/fmt/package.cpp", false},
        {"/w/.pelk/descriptors/package.cpp", false},
        {"/w/.pelk/sources/../app/package.cpp", false},
        {"/w/pelk/sources/fmt/package.cpp", false},
    };
    for (const auto& [path, fetched] : rows) {
        SCOPED_TRACE(path);
        EXPECT_EQ(manifest_confinement::fetched(path), fetched);
    }
}

// The workspace follows from where the plug-ins are kept: /w/.pelk/descriptors stands for /w. A
// fetched manifest gets the directory directly below sources, however deep it lies itself, so
// contrib/minigzip still reads all of zlib.
TEST(manifest_confinement_rules, a_compile_reads_its_checkout_or_its_workspace) {
    struct row {
        std::string manifest, descriptors, readable;
    };
    const std::vector<row> rows{
        {"/w/lib/package.cpp", "/w/.pelk/descriptors", "/w"},
        {"/w/package.cpp", "/w/.pelk/descriptors", "/w"},
        {"/w/libs/core/package.cpp", "/w/.pelk/descriptors", "/w"},
        // Fetched: its own checkout, never the consumer's workspace around it.
        {"/w/.pelk/sources/zlib/package.cpp", "/w/.pelk/descriptors", "/w/.pelk/sources/zlib"},
        {"/w/.pelk/sources/zlib/contrib/minigzip/package.cpp", "/w/.pelk/descriptors", "/w/.pelk/sources/zlib"},
        // Plug-ins kept elsewhere, or a manifest outside the workspace: its own directory.
        {"/w/lib/package.cpp", "/tmp/descriptors", "/w/lib"},
        {"/elsewhere/package.cpp", "/w/.pelk/descriptors", "/elsewhere"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.manifest);
        EXPECT_EQ(manifest_confinement::readable_root(r.manifest, r.descriptors), fs::path(r.readable));
    }
}

// A manifest's compile and evaluation get the passed variables that are set and nothing
// else; the key of its meaning follows exactly those the evaluation gets. PATH is the
// compile's alone: what it changes is which compiler is found, keyed by itself.
TEST(manifest_confinement_rules, the_evaluation_gets_the_passed_variables_alone_and_is_keyed_by_them) {
    // One row for each variable: whether the compile gets it, and whether the evaluation does. The
    // second flag also says whether the key must change with the value, so a variable the
    // evaluation sees can't change without changing the key.
    const struct {
        const char* name;
        bool compiled_with;
        bool evaluated_with;  // and keyed by
    } cases[] = {
        {"PATH", true, false},
        {"LD_LIBRARY_PATH", true, true},
        {"PELK_SANDBOX_CPU_LIMIT_SECONDS", true, true},
        {"PELK_SANDBOX_MEMORY_LIMIT_MB", true, true},
        {"HOME", false, false},
        {"CPLUS_INCLUDE_PATH", false, false},
        {"SOURCE_DATE_EPOCH", false, false},
        {"PELK_TOKEN", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied into a string at once, because the setenv calls below may invalidate the pointer
        // that getenv returned. The pointer itself is used afterwards just to tell whether the
        // variable was set.
        const char* was = std::getenv(c.name);
        const std::string kept = was ? was : "";
        // The key is taken three times: with "/one", with "/two" and with the variable unset. For
        // PATH all three must be equal although the compile gets it; for LD_LIBRARY_PATH the first
        // must differ from both others.
        setenv(c.name, "/one", 1);
        const std::string before = manifest_confinement::environment_key();
        const auto entries = manifest_confinement::environment();
        const auto evaluation = manifest_confinement::evaluation_environment();
        const std::pair<std::string, std::string> entry{c.name, "/one"};
        const bool given = std::find(entries.begin(), entries.end(), entry) != entries.end();
        const bool evaluated = std::find(evaluation.begin(), evaluation.end(), entry) != evaluation.end();
        setenv(c.name, "/two", 1);
        const std::string after = manifest_confinement::environment_key();
        unsetenv(c.name);
        const std::string unset = manifest_confinement::environment_key();
        // Put back before the expectations, so the next row and later tests find PATH and the rest
        // as they were. A variable that was not set at the start stays unset.
        if (was) setenv(c.name, kept.c_str(), 1);
        EXPECT_EQ(given, c.compiled_with);
        EXPECT_EQ(evaluated, c.evaluated_with);
        EXPECT_EQ(before != after, c.evaluated_with);
        EXPECT_EQ(before != unset, c.evaluated_with);
        // The reverse direction: whatever the compile is given must be on the list of passed
        // variables, including entries that no row names. The entries were collected while the
        // row's variable was "/one".
        for (const auto& [name, value] : entries) {
            EXPECT_NE(std::find(manifest_confinement::passed_variables().begin(),
                                manifest_confinement::passed_variables().end(), name),
                      manifest_confinement::passed_variables().end())
                << name;
        }
    }
}

// The real compiler (through a wrapper that records what it was given) and the real
// sandbox program: neither sees the account's token.
TEST_F(confined_manifest, manifest_code_never_sees_the_token) {
    const fs::path directory = project("app", token_reading_manifest);
    const fs::path wrapper = directory / "cxx.sh";
    // The loop leaves the last argument in $last, and the environment is written beside that path.
    // This relies on the compile command ending with a path in the descriptor directory, where the
    // test later looks for compiler.env. With exec, g++ takes the script's place and its exit
    // status reaches the loader.
    std::ofstream(wrapper) << "#!/bin/sh\nfor last; do :; done\nenv > \"$(dirname \"$last\")/compiler.env\"\n"
                              "exec g++ \"$@\"\n";
    // A new file has no execute permission, and the wrapper is started as a program.
    fs::permissions(wrapper, fs::perms::owner_all);
    setenv("PELK_HOST_CXX", wrapper.c_str(), 1);
    // Set in this very process, so that "(unset)" below proves the variable was withheld and not
    // merely missing.
    setenv("PELK_TOKEN", "pelk_s3cret", 1);

    const ze::pm::project_descriptor descriptor = manifest_loader::read(directory, base / "descriptors");
    ASSERT_EQ(descriptor.targets.size(), 1u);
    EXPECT_EQ(descriptor.targets[0].description, "(unset)");
    std::ifstream in(base / "descriptors/compiler.env");
    const std::string compiler_environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The compiler gets PATH and none of pelk's own variables.
    EXPECT_NE(compiler_environment.find("PATH="), std::string::npos) << compiler_environment;
    // SetUp put this variable into the test's own environment, so its absence here shows that the
    // compiler did not simply inherit everything.
    EXPECT_EQ(compiler_environment.find("PELK_HEADERS_PATH="), std::string::npos) << compiler_environment;
    EXPECT_EQ(compiler_environment.find("PELK_TOKEN"), std::string::npos);
    // Looks for the value as well as the name, which would also catch a token handed over under
    // another variable.
    EXPECT_EQ(compiler_environment.find("pelk_s3cret"), std::string::npos);
}

// An empty reason means that confinement works on this machine; otherwise the reason becomes part
// of the requirement's message. The directory w/.pelk/sources/dep is what makes this manifest a
// fetched one.
TEST_F(confined_manifest, a_fetched_manifest_runs_confined_when_bubblewrap_works) {
    PELK_REQUIRE(ze::pm::process_runner::confinement_unavailable_reason().empty(),
                 "bubblewrap confinement: " + ze::pm::process_runner::confinement_unavailable_reason());
    const fs::path directory = project("w/.pelk/sources/dep", token_reading_manifest);
    const ze::pm::project_descriptor descriptor = manifest_loader::read(directory, base / "w/.pelk/descriptors");
    ASSERT_EQ(descriptor.targets.size(), 1u);
    EXPECT_EQ(descriptor.targets[0].name, "dep");
}

// A member's manifest includes a header its workspace shares; a header outside the
// workspace is not read, and the failure says where it is and what to do.
TEST_F(confined_manifest, a_member_reads_its_workspace_and_is_told_what_it_cannot_read) {
    PELK_REQUIRE(ze::pm::process_runner::confinement_unavailable_reason().empty(),
                 "bubblewrap confinement: " + ze::pm::process_runner::confinement_unavailable_reason());
    // Two headers of the same name define different values, so the target's name tells which one
    // was read. From w/lib, ../common.hpp is w/common.hpp and gives "shared"; the outer one lies
    // beside the workspace.
    std::ofstream(base / "common.hpp") << "#define SHARED_NAME \"outside\"\n";
    fs::create_directories(base / "w");
    std::ofstream(base / "w/common.hpp") << "#define SHARED_NAME \"shared\"\n";
    const char* const text = R"manifest(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
#include "../common.hpp"
auto project = ze::pm::project().target_set(ze::pm::target().name_set(SHARED_NAME).create()).create();
)manifest";
    const fs::path member = project("w/lib", text);
    const ze::pm::project_descriptor descriptor = manifest_loader::read(member, base / "w/.pelk/descriptors");
    ASSERT_EQ(descriptor.targets.size(), 1u);
    EXPECT_EQ(descriptor.targets[0].name, "shared");

    // Alone, with its plug-ins in a workspace of its own, ../common.hpp lies outside it.
    const fs::path alone = project("alone", R"manifest(#include <ze/pm/project.hpp>
#include "../common.hpp"
auto project = ze::pm::project().create();
)manifest");
    // From alone, ../common.hpp is the header written at the start of this test. It does exist,
    // which is why the message has to say "is there" instead of leaving the compiler's "No such
    // file" to stand.
    const std::string failure = failure_of(alone);
    EXPECT_NE(failure.find((base / "common.hpp").string() + " is there, but a manifest's compile reads only " +
                           alone.string()),
              std::string::npos)
        << failure;
    EXPECT_NE(failure.find("PELK_CONFINEMENT_READABLE"), std::string::npos) << failure;
}

// A member that is a link within its workspace, including "../common/defs.hpp": the
// compiler finds it from where the link leads, and so does the record: an edit of that
// header gives the new meaning, and a read with nothing changed compiles nothing.
TEST_F(confined_manifest, a_member_through_a_link_follows_the_header_its_compile_read) {
    PELK_REQUIRE(ze::pm::process_runner::confinement_unavailable_reason().empty(),
                 "bubblewrap confinement: " + ze::pm::process_runner::confinement_unavailable_reason());
    // Two candidates for ../common/defs.hpp. Taken from the text of w/member it would be
    // w/common/defs.hpp, which says "wrong"; taken from w/apps/x, where the link leads, it is
    // w/apps/common/defs.hpp, which says "one".
    fs::create_directories(base / "w/apps/common");
    fs::create_directories(base / "w/common");
    std::ofstream(base / "w/apps/common/defs.hpp") << "#define SHARED_NAME \"one\"\n";
    std::ofstream(base / "w/common/defs.hpp") << "#define SHARED_NAME \"wrong\"\n";
    project("w/apps/x", R"manifest(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
#include "../common/defs.hpp"
auto project = ze::pm::project().target_set(ze::pm::target().name_set(SHARED_NAME).create()).create();
)manifest");
    // The target is relative to the directory holding the link, so apps/x means w/apps/x.
    fs::create_directory_symlink("apps/x", base / "w/member");
    const fs::path descriptors = base / "w/.pelk/descriptors";
    // Reads the manifest anew at each call, through the link. A descriptor without exactly one
    // target gives a text that matches no expected name, instead of an index into an empty list.
    const auto name = [&] {
        const ze::pm::project_descriptor descriptor = manifest_loader::read(base / "w/member", descriptors);
        return descriptor.targets.size() == 1 ? descriptor.targets[0].name : std::string("(no target)");
    };
    EXPECT_EQ(name(), "one");
    // Lists the plug-ins with their write times, so a plug-in written again under the same name
    // would show up as well as an added one.
    const auto plugins = [&] {
        std::vector<std::pair<std::string, fs::file_time_type>> seen;
        for (fs::recursive_directory_iterator it(descriptors), end; it != end; ++it) {
            if (it->path().extension() == ".so") seen.emplace_back(it->path().string(), it->last_write_time());
        }
        return seen;
    };
    const auto before = plugins();
    // Without this, two empty lists would compare equal below and prove nothing about a second
    // compile.
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(name(), "one");
    EXPECT_EQ(plugins(), before);
    // The manifest's own text stays the same. The new name can come out only if the header is
    // known as something the earlier result depended on.
    std::ofstream(base / "w/apps/common/defs.hpp") << "#define SHARED_NAME \"two\"\n";
    EXPECT_EQ(name(), "two");
}

// What a failed confined compile of a manifest is told, by what the compiler could not
// open: the manifest itself through a member that is a link out of the workspace, a header
// outside it, or nothing when what is missing lies inside.
TEST(unreadable_include_hint, says_why_a_file_the_compile_could_not_open_is_out_of_its_sight) {
    scratch_directory scratch("pelk-hint");
    // The hints name paths with their links followed. If the scratch directory itself were reached
    // through a link, the expected texts would not match without this.
    const fs::path base = fs::canonical(scratch.path());
    const fs::path workspace = base / "w";
    fs::create_directories(workspace / "inside");
    fs::create_directories(base / "outside/apps/x");
    fs::create_directories(base / "outside/apps/common");
    std::ofstream(base / "outside/apps/x/package.cpp") << "\n";
    std::ofstream(base / "outside/apps/common/defs.hpp") << "\n";
    std::ofstream(workspace / "inside/package.cpp") << "\n";
    // One relative and one absolute link lead out of the workspace to the same directory, and a
    // third stays within it. The relative one starts from w, so ../outside/apps/x is
    // outside/apps/x in the scratch directory.
    fs::create_directory_symlink("../outside/apps/x", workspace / "member");
    fs::create_directory_symlink(base / "outside/apps/x", workspace / "absolute");
    fs::create_directory_symlink("inside", workspace / "near");
    // The compiler messages are written by hand and no compiler runs; the files they name are
    // real, since the hint depends on what is on disk. In the header case the path counts from the
    // including file: w/inside with ../../outside/apps/common/defs.hpp gives
    // outside/apps/common/defs.hpp beside w.
    const struct {
        const char* what;
        std::string output;
        std::string hint;  // empty: none
    } cases[] = {
        {"a member that is a relative link out of the workspace",
         "cc1plus: fatal error: " + (workspace / "member/package.cpp").string() + ": No such file or directory\n",
         (workspace / "member/package.cpp").string() + " leads through a link to " +
             (base / "outside/apps/x/package.cpp").string() + ", outside " + workspace.string()},
        {"a member that is an absolute link out of the workspace",
         "cc1plus: fatal error: " + (workspace / "absolute/package.cpp").string() + ": No such file or directory\n",
         (workspace / "absolute/package.cpp").string() + " leads through a link to " +
             (base / "outside/apps/x/package.cpp").string() + ", outside " + workspace.string()},
        {"a header outside the workspace",
         (workspace / "inside/package.cpp").string() +
             ":3:10: fatal error: ../../outside/apps/common/defs.hpp: No such file or directory\n",
         (base / "outside/apps/common/defs.hpp").string() + " is there, but a manifest's compile reads only " +
             workspace.string()},
        {"a member that is a link within the workspace",
         "cc1plus: fatal error: " + (workspace / "near/package.cpp").string() + ": No such file or directory\n", ""},
        {"a file that is not there at all",
         "cc1plus: fatal error: " + (workspace / "gone/package.cpp").string() + ": No such file or directory\n", ""},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const std::string hint = manifest_confinement::unreadable_include_hint(each.output, workspace);
        if (each.hint.empty()) {
            EXPECT_EQ(hint, "");
        } else {
            // A search from position 0 that must match there is a test for a prefix. The hint may
            // go on after the expected part, and the next line wants the variable that widens the
            // readable directories to be named in it.
            EXPECT_EQ(hint.rfind(each.hint, 0), 0u) << hint;
            EXPECT_NE(hint.find("PELK_CONFINEMENT_READABLE"), std::string::npos) << hint;
        }
    }
}

// Runs the child test below in a process whose PATH holds no bubblewrap, since the probe
// of bubblewrap is made once per process.
TEST_F(confined_manifest, without_bubblewrap_only_the_projects_own_manifests_run_unconfined) {
    std::vector<std::string> environment;
    // Copies the environment except PATH, which is replaced below, and PELK_CONFINEMENT, since an
    // inherited "off" or "required" would change what the child is meant to observe. The headers
    // and helper settings from SetUp go along, which the child needs because it doesn't use the
    // fixture.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("PATH=", 0) != 0 && text.rfind("PELK_CONFINEMENT=", 0) != 0) environment.push_back(text);
    }
    // The tools the compiler driver looks up, and no bwrap.
    fs::create_directories(base / "path");
    for (const char* tool : {"as", "ld"}) {
        // A tool that is not found gets no link here.
        if (auto found = ze::core::process::which(tool)) fs::create_symlink(*found, base / "path" / tool);
    }
    environment.push_back("PATH=" + (base / "path").string());
    // Both tells the child that it was started on purpose and hands it this test's scratch
    // directory to work in.
    environment.push_back("PELK_TEST_CONFINEMENT_CHILD=" + base.string());
    ze::core::process::options how;
    how.environment = environment;
    std::string out;
    auto sink = [&out](std::span<const std::byte> bytes) {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The child's name begins with DISABLED_, so the filter alone would not run it. Both sinks
    // append to one string, which is shown when an expectation fails.
    const int status = ze::core::process::run_io(
        self, {self, "--gtest_filter=confined_manifest_child.*", "--gtest_also_run_disabled_tests"}, {}, sink, sink,
        how);
    EXPECT_EQ(status, 0) << out;
    // The exit status alone is not enough, because a skipped test also ends with 0. This line
    // appears only when the child's one test ran and passed.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Disabled so that an ordinary run leaves it out, and skipped if someone runs disabled tests
// without the parent's variable. It needs a process of its own because the answer about bubblewrap
// is found once and then kept.
TEST(confined_manifest_child, DISABLED_checks_run_without_bubblewrap) {
    const char* where = getenv("PELK_TEST_CONFINEMENT_CHILD");
    if (where == nullptr) GTEST_SKIP() << "run by the test above";
    const fs::path base = where;
    // Stops here if bubblewrap was found after all, as the refusals and the warning below would
    // not occur.
    ASSERT_EQ(ze::pm::process_runner::confinement_unavailable_reason(), "bubblewrap (bwrap) is not installed");
    // A full path, because the child's PATH holds nothing but the links to as and ld.
    setenv("PELK_HOST_CXX", "/usr/bin/g++", 1);

    std::vector<std::string> warnings;
    ze::core::log::journal::dispatcher().clear();
    ze::core::log::journal::dispatcher().connect([&warnings](const ze::core::log::journal_entry& entry) {
        if (entry.level == ze::core::log::journal_level::warn) warnings.push_back(entry.message);
    });

    const fs::path fetched = base / "w/.pelk/sources/dep";
    fs::create_directories(fetched);
    std::ofstream(fetched / "package.cpp") << token_reading_manifest;
    try {
        manifest_loader::read(fetched, base / "w/.pelk/descriptors");
        // Reached only if the read did not throw. It records a failure and goes on, so the
        // remaining checks still run.
        ADD_FAILURE() << "a fetched manifest ran unconfined";
    } catch (const ze::pm::runtime_exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  (fetched / "package.cpp").string() +
                      " came with a fetched dependency and would run unconfined: bubblewrap (bwrap) is not installed. "
                      "Set PELK_CONFINEMENT=off to evaluate it anyway, accepting that its code runs with your rights");
    }
    EXPECT_FALSE(fs::exists(base / "w/.pelk/descriptors"));  // not even compiled
    EXPECT_TRUE(warnings.empty());

    // The project's own manifest runs unconfined after the one-time warning.
    const fs::path own = base / "w/app";
    fs::create_directories(own);
    std::ofstream(own / "package.cpp") << token_reading_manifest;
    EXPECT_EQ(manifest_loader::read(own, base / "w/.pelk/descriptors").targets.at(0).name, "dep");
    // Comparing the whole list also proves that there was no second warning, and none from the
    // refused manifest before.
    EXPECT_EQ(warnings,
              std::vector<std::string>{"Manifests and build steps run unconfined: bubblewrap (bwrap) is not installed"});

    // Switching confinement off accepts the risk for fetched manifests too.
    setenv("PELK_CONFINEMENT", "off", 1);
    EXPECT_EQ(manifest_loader::read(fetched, base / "w/.pelk/descriptors").targets.at(0).name, "dep");
    // Required mode refuses both.
    setenv("PELK_CONFINEMENT", "required", 1);
    // This manifest was already read successfully above. A write time five seconds ahead makes it
    // look edited since then, so that the read can't be answered from the earlier result.
    fs::last_write_time(own / "package.cpp", fs::file_time_type::clock::now() + std::chrono::seconds(5));
    EXPECT_THROW(manifest_loader::read(own, base / "w/.pelk/descriptors"), ze::pm::runtime_exception);
    unsetenv("PELK_CONFINEMENT");
}

}  // namespace
