// The sandbox program run as pelk runs it, on plug-ins that the build compiles from
// test_plugins/ with the real compiler and the real manifest headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/process/child_process.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/project.hpp"
#include "ze/pm/target.hpp"
#include "ze/pm/toolchain.hpp"

// Starts the real sandbox program as a process of its own and judges it by exit status, standard
// output and standard error. The fixture's run builds a controlled environment, passes the
// arguments on and collects both streams; SANDBOX_TEST_MODE in that environment tells the project
// plug-in how to behave. Expected descriptors are built in this process with the manifest API and
// turned to JSON by the same to_json the program uses. The tests share one temporary directory,
// made before the first and removed after the last.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ze::core::process::captured_result;

const std::string sandbox = PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox";

// What test_plugins/project_plugin.cpp declares.
ze::pm::project_descriptor expected_project() {
    // The comparison is on the whole JSON text, so a change to the plug-in's manifest has to be
    // repeated here.
    return ze::pm::project()
        .target_set(ze::pm::target()
                        .name_set("app")
                        .version_set("1.2.3")
                        .sources_append({"src/*.cpp"})
                        .dependencies_append({"fmt >= 10.2"})
                        .create())
        .members_append("libs/core")
        .create();
}

// Everything in the fixture is static: the tests share the directory and the plug-in paths, and
// keep no state of their own in it.
class sandbox_program : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps test programs running at the same time out of each
        // other's directory.
        directory = new fs::path(fs::temp_directory_path() / ("pelk-sandbox-test-" + std::to_string(getpid())));
        fs::create_directories(*directory);
    }

    static void TearDownTestSuite() {
        // The overload with an error code doesn't throw on a file system error, so a failed
        // clean-up doesn't fail the suite.
        std::error_code ignored;
        fs::remove_all(*directory, ignored);
        delete directory;
    }

    // Runs the sandbox program with the environment changed by `changes` (an empty value
    // removes the variable).
    static captured_result run(std::vector<std::string> arguments, const std::map<std::string, std::string>& changes = {}) {
        // Settings inherited from the shell that runs the tests are left out even when `changes`
        // doesn't name them; otherwise a limit or a test mode set there would alter the results.
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            // An entry without "=" gives npos, and substr then takes the whole text as the name.
            const std::string name = text.substr(0, text.find('='));
            if (changes.count(name) == 0 && name.rfind("PELK_SANDBOX_", 0) != 0 && name != "SANDBOX_TEST_MODE") {
                environment.push_back(text);
            }
        }
        for (const auto& [name, value] : changes) {
            // A PELK_SANDBOX_ variable given as empty is passed on set but empty, which is a case
            // of its own for the program. Any other variable with an empty value is left out.
            if (!value.empty() || name.rfind("PELK_SANDBOX_", 0) == 0) environment.push_back(name + "=" + value);
        }
        // The program's path goes first as argv[0], so two arguments from a test make the argc of
        // 3 that the program asks for.
        arguments.insert(arguments.begin(), sandbox);
        ze::core::process::options how;
        how.environment = environment;
        captured_result result;
        // Output may come in several pieces, so each is appended. The inner function holds a
        // reference to the string, which lives in `result` until after run_io has returned.
        auto sink = [](std::string& into) {
            return [&into](std::span<const std::byte> bytes) {
                into.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            };
        };
        result.status = ze::core::process::run_io(sandbox, arguments, {}, sink(result.out), sink(result.err), how);
        return result;
    }

    static std::string read_file(const fs::path& path) {
        // A file that can't be opened reads as empty text, which then fails the comparison of the
        // limits.
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The soft and hard values of one line of /proc/PID/limits.
    static std::pair<std::string, std::string> limit(const std::string& limits, const std::string& name) {
        std::istringstream lines(limits);
        for (std::string line; std::getline(lines, line);) {
            // The name has to start the line. It contains spaces itself, so it is cut off by
            // length before the fields are read: "Max cpu time  3  4  seconds" gives "3" and "4".
            if (line.rfind(name, 0) != 0) continue;
            std::istringstream fields(line.substr(name.size()));
            std::pair<std::string, std::string> values;
            fields >> values.first >> values.second;
            return values;
        }
        // Without such a line both values are empty strings, which match no expected limit.
        return {};
    }

    // A pointer, so that the path exists only between set-up and tear-down of the suite.
    static inline fs::path* directory = nullptr;
    // Built by the build, with the real compiler and the real manifest headers.
    static inline const std::string project_plugin = PELK_BINARY_DIR "/sandbox/libsandbox_test_project.so";
    // Answers the schema question with 5, where the program reads 6.
    static inline const std::string old_schema_plugin = PELK_BINARY_DIR "/sandbox/libsandbox_test_old_schema.so";
    // Has no pelk_descriptor_schema symbol at all, which the program reports differently from a
    // wrong number.
    static inline const std::string schemaless_plugin = PELK_BINARY_DIR "/sandbox/libsandbox_test_schemaless.so";
    static inline const std::string toolchain_plugin = PELK_BINARY_DIR "/sandbox/libsandbox_test_toolchain.so";
    static inline const std::string globals_plugin = PELK_BINARY_DIR "/sandbox/libsandbox_test_globals.so";
};

TEST_F(sandbox_program, prints_the_descriptor_as_compact_json_without_a_newline) {
    const captured_result project = run({"project", project_plugin});
    EXPECT_EQ(project.status, 0) << project.err;
    // The indent of -1 asks for the compact form, the same one the program writes. The text must
    // match to the last byte, so a trailing newline would fail.
    EXPECT_EQ(project.out, ze::pm::to_json(expected_project()).dump(-1));
    EXPECT_EQ(project.err, "");

    const captured_result toolchain = run({"toolchain", toolchain_plugin});
    EXPECT_EQ(toolchain.status, 0) << toolchain.err;
    const ze::pm::toolchain_descriptor expected = ze::pm::toolchain()
                                                      .name_set("gcc-test")
                                                      .compiler_executable_set("/usr/bin/g++")
                                                      .option_mappings_set(ze::pm::compiler_options::gnu)
                                                      .create();
    EXPECT_EQ(toolchain.out, ze::pm::to_json(expected).dump(-1));
    // Stops the test on empty output, since back() needs at least one character.
    ASSERT_FALSE(toolchain.out.empty());
    EXPECT_EQ(toolchain.out.back(), '}');
}

TEST_F(sandbox_program, a_manifests_globals_are_its_own_whatever_their_names) {
    // The program's own on_timeout handler has C linkage, so its symbol is the plain name a
    // manifest could use too. Were the plug-in's names bound to the program's symbols, its
    // descriptor could not be relied on to come out as declared.
    const captured_result result = run({"project", globals_plugin});
    ASSERT_EQ(result.status, 0) << result.err;
    const ze::pm::project_descriptor expected =
        ze::pm::project()
            .targets_append(ze::pm::target().name_set("on-timeout").create())
            .targets_append(ze::pm::target().name_set("data-start").sources_append({"src/*.cpp"}).create())
            .create();
    EXPECT_EQ(result.out, ze::pm::to_json(expected).dump(-1));
}

TEST_F(sandbox_program, exports_no_name_a_manifests_global_can_take) {
    // The plug-ins bind to the program's dynamic symbols before their own: only mangled
    // C++ names (the manifest API's members, and what the C++ runtime shares with the
    // program) and the implementation's reserved names may be there.
    const std::optional<fs::path> nm = ze::core::process::which("nm");
    ASSERT_TRUE(nm.has_value());
    // The dynamic table is the one the loader searches for the plug-ins, hence -D. Symbols the
    // program merely imports are left out by --defined-only.
    const captured_result symbols = ze::core::process::run_captured(nm->string(), {"nm", "-D", "--defined-only", sandbox});
    ASSERT_EQ(symbols.status, 0) << symbols.err;
    std::istringstream lines(symbols.out);
    int exported = 0;
    for (std::string line; std::getline(lines, line);) {
        // nm prints address, type and name, so the name is what follows the last space.
        const std::string name = line.substr(line.rfind(' ') + 1);
        // _Z begins a mangled C++ name, and names with two leading underscores are reserved to the
        // implementation. A plain name such as on_timeout in the table would fail here.
        EXPECT_TRUE(name.starts_with("_Z") || name.starts_with("__")) << line;
        // Adds 1 for a name inside ze::pm; the form with K is that of const member functions. The
        // count guards against passing simply because nothing is exported any more.
        exported += name.starts_with("_ZN2ze2pm") || name.starts_with("_ZNK2ze2pm");
    }
    // The members the plug-ins link against are still there.
    EXPECT_GT(exported, 0) << symbols.out;
}

// Each row is one way to fail, in roughly the order the program checks: arguments, loading,
// schema, entry point, then the manifest's own code.
TEST_F(sandbox_program, answers_every_failure_with_its_exit_code_and_one_line) {
    const std::string usage =
        "usage: pelk-descriptor-sandbox <project|toolchain> <shared-object-path>\n"
        "exit codes: 0 descriptor printed, 1 failure, 2 usage, 3 plugin built for another descriptor schema, 124 "
        "timeout\n";
    struct row {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        int status;
        std::string err;  // exact, or a prefix when it ends in "*"
    };
    // The schema numbers are written out, so raising the version means changing these texts. The
    // allocation row ends in std::bad_alloc and not in a kill, because the address space limit
    // makes the allocation itself fail. The init-throw row says "loading" where the throw row says
    // "extracting": an initialiser runs inside dlopen, and its exception is reported by the
    // terminate handler.
    const std::vector<row> rows{
        {{}, {}, 2, usage},
        {{"project"}, {}, 2, usage},
        {{"project", project_plugin, "extra"}, {}, 2, usage},
        {{"Project", project_plugin}, {}, 2, "unknown descriptor kind 'Project' (expected 'project' or 'toolchain')\n"},
        {{"project", directory->string() + "/missing.so"}, {}, 1,
         "couldn't dlopen " + directory->string() + "/missing.so: *"},
        {{"project", schemaless_plugin}, {}, 3,
         "plugin carries no descriptor schema version (it was built by a pelk older than schema 6)\n"},
        {{"project", old_schema_plugin}, {}, 3, "plugin was built for descriptor schema 5, this pelk reads schema 6\n"},
        {{"toolchain", project_plugin}, {}, 1, "missing get_toolchain symbol in " + project_plugin + "\n"},
        {{"project", toolchain_plugin}, {}, 1, "missing get_project symbol in " + toolchain_plugin + "\n"},
        {{"project", project_plugin}, {{"SANDBOX_TEST_MODE", "throw"}}, 1,
         "error extracting descriptor from " + project_plugin + ": manifest exploded\n"},
        {{"project", project_plugin}, {{"SANDBOX_TEST_MODE", "null"}}, 1,
         "error extracting descriptor from " + project_plugin + ": get_project returned no descriptor\n"},
        {{"project", project_plugin}, {{"SANDBOX_TEST_MODE", "allocate"}, {"PELK_SANDBOX_MEMORY_LIMIT_MB", "64"}}, 1,
         "error extracting descriptor from " + project_plugin + ": std::bad_alloc\n"},
        {{"project", project_plugin}, {{"SANDBOX_TEST_MODE", "init-throw"}}, 1,
         "error loading descriptor plugin " + project_plugin + ": initialiser exploded\n"},
    };
    for (const row& r : rows) {
        std::string label;
        for (const std::string& argument : r.arguments) label += "'" + argument + "' ";
        SCOPED_TRACE(label);
        const captured_result result = run(r.arguments, r.environment);
        EXPECT_EQ(result.status, r.status);
        // A caller that reads standard output must find nothing there after a failure.
        EXPECT_EQ(result.out, "");
        // The star stands for the loader's own wording, which differs between systems. Only the
        // text before it and the closing newline are compared.
        if (!r.err.empty() && r.err.back() == '*') {
            EXPECT_EQ(result.err.substr(0, r.err.size() - 1), r.err.substr(0, r.err.size() - 1)) << result.err;
            EXPECT_EQ(result.err.back(), '\n');
        } else {
            EXPECT_EQ(result.err, r.err);
        }
    }
}

TEST_F(sandbox_program, evaluates_under_the_cpu_address_space_and_core_limits) {
    // The expected values are strings because they are compared with the text of the limits file
    // as it stands.
    struct row {
        std::string cpu;     // PELK_SANDBOX_CPU_LIMIT_SECONDS
        std::string memory;  // PELK_SANDBOX_MEMORY_LIMIT_MB
        std::string cpu_soft, cpu_hard, address_space;
    };
    // Numbers are read as strtol reads them: "7x" gives 7 and " +2" gives 2. Zero, negative, empty
    // and non-numeric values fall back to 10 seconds and 512 MB. The memory limit is in bytes, so
    // 64 becomes 64 * 1048576 = 67108864, and the hard CPU limit is one second above the soft one.
    const std::vector<row> rows{
        {"3", "64", "3", "4", "67108864"},
        {"7x", "", "7", "8", "536870912"},
        {" +2", "1024", "2", "3", "1073741824"},
        {"0", "0", "10", "11", "536870912"},
        {"-5", "-1", "10", "11", "536870912"},
        {"letters", "lots", "10", "11", "536870912"},
        {"", "", "10", "11", "536870912"},
    };
    const fs::path out = *directory / "limits";
    for (const row& r : rows) {
        SCOPED_TRACE("cpu '" + r.cpu + "', memory '" + r.memory + "'");
        // The limits are read from inside: in this mode the plug-in leaves those of its own
        // process in the file named by SANDBOX_TEST_OUT.
        const captured_result result = run({"project", project_plugin},
                                           {{"SANDBOX_TEST_MODE", "limits"},
                                            {"SANDBOX_TEST_OUT", out.string()},
                                            {"PELK_SANDBOX_CPU_LIMIT_SECONDS", r.cpu},
                                            {"PELK_SANDBOX_MEMORY_LIMIT_MB", r.memory}});
        // All rows use the same file, so after a failed run it could still hold the limits of the
        // row before.
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string limits = read_file(out);
        EXPECT_EQ(limit(limits, "Max cpu time"), std::make_pair(r.cpu_soft, r.cpu_hard));
        // Soft and hard are equal here, so the manifest can't raise its soft limit again.
        EXPECT_EQ(limit(limits, "Max address space"), std::make_pair(r.address_space, r.address_space));
        EXPECT_EQ(limit(limits, "Max core file size"), std::make_pair(std::string("0"), std::string("0")));
    }
}

// The clock is the program's, out of the manifest's reach: switching off the alarm of the
// process it runs in, and ignoring SIGALRM, changes nothing.
TEST_F(sandbox_program, a_sleeping_manifest_ends_by_the_wall_clock_with_124) {
    // The steady clock isn't moved by changes to the system time, so the measured wait is real.
    const auto started = std::chrono::steady_clock::now();
    const captured_result result = run({"project", project_plugin},
                                       {{"SANDBOX_TEST_MODE", "alarm-off-sleep"}, {"PELK_SANDBOX_CPU_LIMIT_SECONDS", "1"}});
    const auto waited = std::chrono::steady_clock::now() - started;
    // The code comes from the parent's alarm handler, which kills the child, collects it and exits
    // with 124.
    EXPECT_EQ(result.status, 124);
    EXPECT_EQ(result.out, "");
    // The alarm strikes at the CPU limit plus five seconds, well before the manifest wakes.
    EXPECT_GE(waited, std::chrono::seconds(5));
    // With a CPU limit of 1 the alarm is due after 6 seconds. The bounds leave a second below and
    // plenty above for a slow machine.
    EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST_F(sandbox_program, a_spinning_manifest_is_killed_at_the_cpu_limit) {
    const captured_result result =
        run({"project", project_plugin}, {{"SANDBOX_TEST_MODE", "spin"}, {"PELK_SANDBOX_CPU_LIMIT_SECONDS", "1"}});
    // The program ends itself by the signal that ended its child, so the caller sees SIGXCPU and
    // not an ordinary exit code.
    EXPECT_EQ(result.status, 128 + SIGXCPU);
    EXPECT_EQ(result.out, "");
    // The note about other causes is held back: about 1 second used plus the 0.5 of tolerance is
    // not below the limit of 1.
    EXPECT_EQ(result.err, "");  // the limit's, as the caller says
}

// A manifest that ends the program itself, with any status (those of the program's own
// verdicts included), gets no verdict of the program's: a failure that says so.
TEST_F(sandbox_program, a_status_the_manifest_gives_itself_is_never_taken_for_a_verdict) {
    // `mode` says how the manifest ends the process, and `status` is the code it gives.
    struct row {
        const char* mode;
        int status;
    };
    // Zero is among them because even a successful exit counts for nothing without the verdict
    // byte, which is written after evaluation has returned. The init-exit rows end the process
    // inside dlopen, before the schema is looked at.
    const std::vector<row> rows{{"exit", 124}, {"exit", 3}, {"exit", 2}, {"exit", 1}, {"exit", 0},
                                {"_exit", 124}, {"_exit", 3}, {"_exit", 0}, {"init-exit", 3}, {"init-exit", 124}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.mode) + "(" + std::to_string(r.status) + ")");
        const captured_result result = run(
            {"project", project_plugin}, {{"SANDBOX_TEST_MODE", r.mode}, {"SANDBOX_TEST_STATUS", std::to_string(r.status)}});
        // The status is 1 whatever the manifest chose; its own number appears only in the message.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "the manifest ended its evaluation itself, calling exit(" + std::to_string(r.status) +
                                  ") or the like, before a descriptor was given\n");
    }
}

// SIGKILL is the CPU limit's second signal: sent by the manifest itself long before the
// limit, it is said to be none.
TEST_F(sandbox_program, a_manifest_that_kills_itself_is_not_said_to_reach_the_limit) {
    // No limit is set here, and run removes an inherited one, so the default of 10 seconds
    // applies.
    const captured_result result = run({"project", project_plugin}, {{"SANDBOX_TEST_MODE", "kill"}});
    EXPECT_EQ(result.status, 128 + SIGKILL);
    EXPECT_EQ(result.out, "");
    // The CPU time is cut to whole seconds, so a few milliseconds print as 0. Adding the 0.5 of
    // tolerance still stays far below 10, which is why the note appears.
    EXPECT_EQ(result.err, "not by the CPU time limit: 0 of its 10 seconds were used\n");
}

}  // namespace
