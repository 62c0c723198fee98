/*
 * Checks how a C++ package manifest is compiled together with a generated loader into a shared
 * object, when that plug-in is reused or compiled again, and how the sandbox program turns it into
 * a JSON descriptor. The tests share a fixture that puts manifest, descriptor directory and cache
 * under one scratch directory. Most of them replace the commands that would be run through the
 * global process_runner::handler(), so that compiles can be counted and answers dictated, while a
 * few run the real compiler and sandbox program. Reuse is judged from the outside, by the number
 * of compile commands and by the text of the journal entries. Handler and journal listeners are
 * process-wide state pointing into a running test, so they are removed when it ends.
 */
#include "ze/pm/descriptor_plugin.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log/journal.hpp"
#include "core/process/child_process.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/descriptor_sandbox.hpp"
#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/process_runner.hpp"
#include "ze/pm/workspace/workspace.hpp"

namespace {

using ze::test::read_file;
using ze::test::scoped_environment;
using ze::test::scratch_directory;

namespace fs = std::filesystem;
using ze::pm::descriptor_plugin;
using ze::pm::descriptor_sandbox;
using ze::pm::process_options;
using ze::pm::process_result;
using ze::pm::process_runner;

// Lays out a workspace in which `app/package.cpp` is the manifest and `.pelk/descriptors` takes
// what is compiled from it. The helpers record what the code under test runs and logs; tests that
// want journal entries must call capture_journal() first, and tests that want recorded commands
// must call fake_commands().
class plugin_directory : public ::testing::Test {
protected:
    // The three cleared variables would otherwise leak from the developer's shell into the compile
    // command or the evaluation. With PELK_HOST_CXX and CXX both unset the compiler is plain
    // `c++`. The descriptor directory is named here but not created.
    void SetUp() override {
        fs::create_directories(base / "app");
        manifest = base / "app/package.cpp";
        std::ofstream(manifest) << "// manifest\n";
        descriptors = base / ".pelk/descriptors";
        stem = ze::pm::workspace::plugin_stem("project", manifest);
        environment.set("PELK_HEADERS_PATH", PELK_SOURCE_DIR);
        environment.set("PELK_SANDBOX_HELPER", PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox");
        environment.set("PELK_HOST_CXX", nullptr);
        environment.set("CXX", nullptr);
        environment.set("PELK_TOKEN", nullptr);
        // A cache of the test's own: an entry of the precompiled API left by another run can't
        // change which commands this one sees.
        environment.set("XDG_CACHE_HOME", (base / "cache").string());
    }
    // The handlers installed by the tests capture the fixture or locals of the test body, and the
    // journal listener captures the fixture. Both live in process-wide objects, so they have to go
    // before the next test runs.
    void TearDown() override {
        process_runner::handler() = nullptr;
        ze::core::log::journal::dispatcher().clear();
    }

    // Stands in for the compiler and the sandbox program: the compiler "compiles" by
    // creating its output, and the sandbox answers from the table of answers in turn.
    void fake_commands(std::vector<process_result> sandbox_answers = {}) {
        // Answers left over from an earlier call are replaced, not appended to, so a test can call
        // this again to start a new sequence. The recorded commands stay; a test that counts from
        // zero clears them itself.
        answers = std::move(sandbox_answers);
        process_runner::handler() = [this](const std::vector<std::string>& argv, const process_options& options) {
            // No precompiled API headers: the manifest's compile is the plain command.
            if (std::find(argv.begin(), argv.end(), "c++-header") != argv.end()) return process_result{1, "", ""};
            // Recorded after the refusal above, so the attempt to precompile the API headers
            // doesn't show up in `commands` or in the count of compilations. Command and
            // confinement are pushed together, so the last of one belongs to the last of the
            // other.
            commands.push_back(argv);
            confinements.push_back(options.confinement);
            // A plug-in compile is told by its fourth word: compiler, `-std=...`, `-fPIC`,
            // `-shared`. The sandbox command has three words, so the size is tested before argv[3]
            // is read.
            if (argv.size() > 3 && argv[3] == "-shared") {
                // The number makes the content differ from one compile to the next: the first
                // recorded command writes `plug-in 1`, the second `plug-in 2`. The output path is
                // the command's last word.
                std::ofstream(argv.back()) << "plug-in " << commands.size();
                // The files it read, as a compiler lists them: the sources it was given.
                if (const auto list = std::find(argv.begin(), argv.end(), "-MF"); list != argv.end()) {
                    // Writes a make rule into the file named after `-MF`, for example
                    // `libproject-x.so: package.cpp project-x.loader.cpp`. Words starting with `-`
                    // are options, among them the `-I` directories, which are joined to their
                    // option as one word.
                    std::ofstream out(*(list + 1));
                    out << argv.back() << ":";
                    for (auto word = argv.begin() + 4; word != list - 1; ++word) {
                        if (!word->starts_with("-")) out << " " << *word;
                    }
                    out << "\n";
                }
                return process_result{0, "", ""};
            }
            // A sandbox run the test didn't foresee gets status 99 and a text that says so, which
            // makes an extra extraction visible as a failure instead of repeating the last answer.
            if (answers.empty()) return process_result{99, "", "no answer left"};
            process_result next = answers.front();
            answers.erase(answers.begin());
            return next;
        };
    }

    // An executable `name` in base/bin, put first on PATH: it accepts the option of the
    // C++23 standard only when `knows_cxx23`, the draft's always, and lists /usr/include
    // as its own search directory; each run is noted in base/bin/<name>.runs.
    void fake_compiler(const std::string& name, bool knows_cxx23) {
        // The script notes its arguments before it decides whether to refuse them, so a refused
        // question appears in the runs file as well. `-std=c++2b` doesn't match the refused
        // pattern `-std=c++23`, which is how a compiler that knows the draft's name alone is
        // imitated.
        fs::create_directories(base / "bin");
        const fs::path program = base / "bin" / name;
        std::ofstream(program) << "#!/bin/sh\necho \"$@\" >> '" << program.string() << ".runs'\n"
                               << (knows_cxx23 ? ""
                                               : "case \"$*\" in *-std=c++23*) echo \"error: invalid value 'c++23' in "
                                                 "'-std=c++23'\" >&2; exit 1;; esac\n")
                               << "printf '#include <...> search starts here:\\n /usr/include\\nEnd of search "
                                  "list.\\n' >&2\n";
        fs::permissions(program, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // Several fake compilers share the one directory; the test of the prefix keeps a second
        // call from putting it on PATH twice.
        if (!path || !std::string(path).starts_with((base / "bin").string() + ":")) {
            environment.set("PATH", (base / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        }
    }

    // Adds 1 for a recorded command whose fourth word is `-shared` and 0 for the rest. It counts
    // since `commands` was last cleared, not since the last call.
    std::size_t compilations() const {
        std::size_t count = 0;
        for (const auto& argv : commands) count += argv.size() > 3 && argv[3] == "-shared";
        return count;
    }

    // Hands over the captured entries and empties the store, so a call also serves to drop what
    // earlier steps logged. Calling it twice in a row gives an empty second result.
    std::vector<std::string> debug_entries() {
        std::vector<std::string> entries = captured;
        captured.clear();
        return entries;
    }

    void capture_journal() {
        // Earlier listeners go first; otherwise a second call would capture each message twice.
        ze::core::log::journal::dispatcher().clear();
        ze::core::log::journal::dispatcher().connect(
            [this](const ze::core::log::journal_entry& entry) { captured.push_back(entry.message); });
    }

    scoped_environment environment;
    // Must stay declared before `base`, which is initialised from it: members are initialised in
    // the order of their declaration.
    scratch_directory scratch{"pelk-plugin"};
    const fs::path base = scratch.path();
    fs::path manifest;
    fs::path descriptors;
    std::string stem;
    // Compile and sandbox commands in the order they were run, as seen by the handler of
    // fake_commands(). The number of entries also numbers the fake plug-ins.
    std::vector<std::vector<std::string>> commands;
    std::vector<std::optional<ze::pm::confinement>> confinements;
    // Taken from the front, one for each sandbox run; what remains after a test step shows how
    // many extractions were not made.
    std::vector<process_result> answers;
    std::vector<std::string> captured;
};

TEST_F(plugin_directory, names_its_files_and_writes_the_loader) {
    // Names are derived from directory and stem alone: these paths need not exist. The stem is
    // used as it stands, with `lib` before and `.so` after it for the shared object.
    const auto files = descriptor_plugin::files("/w/.pelk/descriptors", "project-bb895aed39596733");
    EXPECT_EQ(files.loader, fs::path("/w/.pelk/descriptors/project-bb895aed39596733.loader.cpp"));
    EXPECT_EQ(files.shared_object, fs::path("/w/.pelk/descriptors/libproject-bb895aed39596733.so"));

    // The loader includes nothing but the schema version: the descriptor's type is declared.
    EXPECT_EQ(descriptor_plugin::loader_source(descriptor_plugin::kind::project),
              "#include <ze/pm/schema_version.hpp>\n"
              "namespace ze::pm { struct project_descriptor; }\n"
              "extern \"C\" int pelk_descriptor_schema() {\n"
              "  return ze::pm::descriptor_schema_version;\n"
              "}\n"
              "extern ze::pm::project_descriptor project;\n"
              "extern \"C\" const ze::pm::project_descriptor *get_project() {\n"
              "  return &::project;\n"
              "}\n");
    // The kind changes three things in the text: the descriptor's type, the variable the manifest
    // must define, and the getter's name. The schema function is the same for both, so it can be
    // asked without knowing the kind, and `extern "C"` keeps the names unmangled for lookup in the
    // loaded object.
    EXPECT_EQ(descriptor_plugin::loader_source(descriptor_plugin::kind::toolchain),
              "#include <ze/pm/schema_version.hpp>\n"
              "namespace ze::pm { struct toolchain_descriptor; }\n"
              "extern \"C\" int pelk_descriptor_schema() {\n"
              "  return ze::pm::descriptor_schema_version;\n"
              "}\n"
              "extern ze::pm::toolchain_descriptor toolchain;\n"
              "extern \"C\" const ze::pm::toolchain_descriptor *get_toolchain() {\n"
              "  return &::toolchain;\n"
              "}\n");
}

TEST_F(plugin_directory, the_compile_command_takes_the_host_compiler_and_the_header_directories) {
    // A second header directory: anything holding ze/pm/project.hpp.
    fs::create_directories(base / "headers/ze/pm");
    std::ofstream(base / "headers/ze/pm/project.hpp") << "\n";
    // Compilers first on PATH: a clang++ that predates the name c++23 and knows c++2b, as
    // Debian 12's does, and a g++-12 that knows both.
    fake_compiler("clang++", false);
    fake_compiler("g++-12", true);
    // A null pointer leaves the variable unset and "" sets it to nothing; the rows expect both to
    // be passed over. `expected_start` ends where the manifest's path begins, since the rest of
    // the command is the same for each row.
    struct row {
        const char* host_cxx;
        const char* cxx;
        std::string headers;
        std::vector<std::string> expected_start;
    };
    const std::string source = PELK_SOURCE_DIR;
    // PELK_HOST_CXX goes before CXX, and CXX before plain `c++`. The standard's spelling follows
    // the compiler chosen: the fake `clang++` gets `-std=c++2b`, the fake `g++-12` gets
    // `-std=c++23`. A path with a blank that names no program stays one word. Each directory of
    // the colon-separated header list becomes its own `-I`, without a trailing slash, and a
    // directory holding no manifest headers adds none.
    const std::vector<row> rows{
        {nullptr, nullptr, source, {"c++", "-std=c++23", "-fPIC", "-shared", "-I" + source}},
        {"", "", source, {"c++", "-std=c++23", "-fPIC", "-shared", "-I" + source}},
        {"", "clang++", source, {"clang++", "-std=c++2b", "-fPIC", "-shared", "-I" + source}},
        {"g++-12", "clang++", source, {"g++-12", "-std=c++23", "-fPIC", "-shared", "-I" + source}},
        {nullptr, "/opt/my compilers/c++", source,
         {"/opt/my compilers/c++", "-std=c++23", "-fPIC", "-shared", "-I" + source}},
        {nullptr, nullptr, source + ":" + (base / "headers/").string(),
         {"c++", "-std=c++23", "-fPIC", "-shared", "-I" + source, "-I" + (base / "headers").string()}},
        {nullptr, nullptr, (base / "nothing").string(), {"c++", "-std=c++23", "-fPIC", "-shared"}},
    };
    // Keep the prefix lookups from finding installed headers on this machine.
    if (fs::exists("/usr/local/include/ze/pm/project.hpp") || fs::exists("/usr/local/include/pelk-interface/ze/pm/project.hpp")) {
        // With headers installed there, the last row would get an `-I` it doesn't expect, so the
        // machine can't give a meaningful answer.
        GTEST_SKIP() << "manifest headers are installed under /usr/local";
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.headers);
        // Declared inside the loop so that one row's settings don't outlast it.
        scoped_environment scope;
        scope.set("PELK_HOST_CXX", r.host_cxx);
        scope.set("CXX", r.cxx);
        scope.set("PELK_HEADERS_PATH", r.headers.c_str());
        const auto files = descriptor_plugin::files(descriptors, stem);
        std::vector<std::string> expected = r.expected_start;
        // The manifest comes before the loader and the output comes last; fake_commands() and
        // other handlers in these tests rely on that last word. The plain command lists no
        // dependency file.
        expected.insert(expected.end(), {manifest.string(), files.loader.string(), "-o", files.shared_object.string()});
        EXPECT_EQ(descriptor_plugin::command(manifest, files), expected);
    }

    // A command of several words is refused, saying what to write; a path with a blank that
    // names no program stays one word, for the compile to say it is not found.
    fake_compiler("launcher", true);
    // What decides is whether the first word names a program. `launcher` and `g++-12` are found on
    // PATH, so the rest must be arguments; `/opt/no` is not, so `/opt/no such/c++` is taken as a
    // single path.
    const struct {
        const char* host_cxx;
        const char* cxx;
        std::string said;  // empty: not refused
    } commands[] = {
        {nullptr, "launcher g++-12", "CXX holds 'launcher g++-12', a command of several words"},
        {"g++-12 -O2", "c++", "PELK_HOST_CXX holds 'g++-12 -O2', a command of several words"},
        {nullptr, "/opt/no such/c++", ""},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.cxx);
        scoped_environment scope;
        scope.set("PELK_HOST_CXX", c.host_cxx);
        scope.set("CXX", c.cxx);
        try {
            descriptor_plugin::command(manifest, descriptor_plugin::files(descriptors, stem));
            // Reached when nothing was thrown, which is right for the row with an empty text
            // alone. The handler below checks the opposite, so neither a missing nor a surplus
            // refusal passes.
            EXPECT_EQ(c.said, "");
        } catch (const ze::pm::runtime_exception& refused) {
            const std::string message = refused.what();
            EXPECT_NE(c.said, "");
            EXPECT_TRUE(message.starts_with(c.said)) << message;
            EXPECT_NE(message.find("Set PELK_HOST_CXX to the compiler alone, as in PELK_HOST_CXX=g++-12"),
                      std::string::npos)
                << message;
        }
    }

    // The entry has the fields of a compilation database, as editors and clang tools read it. It
    // is made without compiling, so `out` and `err` stay empty, and `command` must be the joined
    // form of `arguments` so that readers of either field see the same compile.
    const auto entry = descriptor_plugin::compile_command("/w/app/package.cpp", "/w/.pelk/descriptors",
                                                          "project-bb895aed39596733");
    EXPECT_EQ(entry.directory, "/w/app");
    EXPECT_EQ(entry.file, "/w/app/package.cpp");
    EXPECT_EQ(entry.output, "/w/.pelk/descriptors/libproject-bb895aed39596733.so");
    EXPECT_EQ(entry.command, process_runner::join(entry.arguments));
    EXPECT_EQ(entry.arguments.back(), entry.output);
    EXPECT_EQ(entry.out, "");
    EXPECT_EQ(entry.err, "");
}

// The spelling a compiler knows is asked once for its file and kept beside the plug-ins;
// another file at the compiler's path (an upgrade) is asked again.
TEST_F(plugin_directory, the_standard_is_asked_once_for_each_compiler_file) {
    fake_compiler("old-c++", false);
    environment.set("CXX", "old-c++");
    // The compiler's answer is kept in this directory, in the file `host-compilers` read further
    // down.
    fs::create_directories(descriptors);
    const fs::path runs = base / "bin/old-c++.runs";
    // The second word of the command is the `-std=` option; asking for the whole command is what
    // triggers the question to the compiler.
    const auto standard = [&] { return descriptor_plugin::command(manifest, descriptor_plugin::files(descriptors, stem)).at(1); };
    EXPECT_EQ(standard(), "-std=c++2b");
    // Two runs: the standard's name is tried first and refused, then the draft's is accepted. The
    // same run prints the search directories, so `-E -v` on an empty input answers both questions.
    EXPECT_EQ(read_file(runs), "-std=c++23 -x c++ -E -v /dev/null\n-std=c++2b -x c++ -E -v /dev/null\n");
    EXPECT_EQ(standard(), "-std=c++2b");
    EXPECT_EQ(descriptor_plugin::compile_command(manifest, descriptors, stem).arguments.at(1), "-std=c++2b");
    // `c++23` and `c++2b` have the same length, so two lines of that size mean that neither the
    // second command() nor compile_command() ran the compiler again.
    EXPECT_EQ(read_file(runs).size(), 2 * std::string("-std=c++2b -x c++ -E -v /dev/null\n").size());
    EXPECT_NE(read_file(descriptors / "host-compilers").find(" -std=c++2b " + (base / "bin/old-c++").string() + "\n"),
              std::string::npos);

    // Removed before it is written again, so that a new file takes the path instead of new text in
    // the old one. The runs file is deleted too, which leaves just the questions put to the new
    // compiler: one, as it knows `c++23`.
    fs::remove(base / "bin/old-c++");
    fake_compiler("old-c++", true);
    fs::remove(runs);
    EXPECT_EQ(standard(), "-std=c++23");
    EXPECT_EQ(read_file(runs), "-std=c++23 -x c++ -E -v /dev/null\n");
}

// Walks one plug-in through a long sequence of changes, checking after each whether the next build
// compiles. The steps build on one another: files, links and variables left by one step are there
// for the following ones, so their order matters and a new step can shift what later ones mean.
TEST_F(plugin_directory, a_plugin_newer_than_its_manifest_is_reused) {
    // A directory first on PATH, where a c++ appears later.
    fs::create_directories(base / "bin");
    // The directory is still empty, so `c++` is found further along PATH until a step below puts
    // one here.
    const char* path = std::getenv("PATH");
    environment.set("PATH", (base / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    // Both start unset, so that setting them later is a change. The steps expect a compile for the
    // first, which the evaluation is given, and none for the second.
    environment.set("PELK_SANDBOX_MEMORY_LIMIT_MB", nullptr);
    environment.set("PELK_PLUGIN_TEST_OTHER", nullptr);
    fake_commands();
    capture_journal();
    // A manifest that asks whether a header beside it is there.
    const std::string asking = "#if __has_include(\"local.hpp\") || __has_include(\"linked.hpp\")\n#endif\n// manifest\n";
    std::ofstream(manifest, std::ios::trunc) << asking;
    const auto files = descriptor_plugin::files(descriptors, stem);
    // Each call goes through the whole decision, reuse or compile, and returns the path of the
    // shared object in either case.
    auto build = [&](bool force) { return descriptor_plugin::build(descriptor_plugin::kind::project, manifest, descriptors, stem, force); };

    EXPECT_EQ(build(false), files.shared_object);
    EXPECT_EQ(compilations(), 1u);
    // A compile is said at the info level, as a build says each compile; a reuse is not.
    const std::vector<std::string> first = debug_entries();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), "Evaluating " + manifest.string());
    EXPECT_EQ(read_file(files.loader), descriptor_plugin::loader_source(descriptor_plugin::kind::project));
    // The compiler is confined to writing the descriptor directory, reading the headers and
    // the workspace the manifest belongs to (the one whose .pelk/descriptors it writes).
    ASSERT_TRUE(confinements.back().has_value());
    // The descriptor directory is the sole place the compiler may write to. The readable list
    // follows PELK_HEADERS_PATH and the workspace root, here `base`, as the parent of `.pelk`.
    EXPECT_EQ(confinements.back()->writable, std::vector<fs::path>{descriptors});
    EXPECT_EQ(confinements.back()->readable, (std::vector<fs::path>{PELK_SOURCE_DIR, base}));

    // Touched without a change, even to a time after the plug-in's: the same text.
    fs::last_write_time(manifest, fs::last_write_time(files.shared_object) + std::chrono::seconds(5));
    // Dropped so that the comparison below sees the entries of the next build and no others: a
    // reuse must log that single line.
    debug_entries();
    EXPECT_EQ(build(false), files.shared_object);
    EXPECT_EQ(compilations(), 1u);
    EXPECT_EQ(debug_entries(),
              std::vector<std::string>{"Reusing " + files.shared_object.string() + " for " + manifest.string()});

    // Returns the time the manifest had before this write, which lets a step date the file
    // relative to its previous version.
    const auto write_manifest = [&](const std::string& text) {
        const auto before = fs::last_write_time(manifest);
        std::ofstream(manifest, std::ios::trunc) << text;
        return before;
    };
    // `compiled` says whether the build after `change` must run the compiler. `warning` is filled
    // where the plug-in or its record was damaged; a deleted file or an ordinary edit leads to a
    // compile without one.
    struct step {
        std::string what;
        std::function<void()> change;
        bool force;
        bool compiled;
        std::string warning;  // the start of the warning the step gives, if any
    };
    // Two warnings, because two things are checked: the shared object against what its compile
    // left, and the record against what was written. Either way the remedy is a fresh compile, not
    // a failure.
    const std::string damaged = "The plug-in " + files.shared_object.string() + " of " + manifest.string() +
                                " is not what its compile left (damaged); compiling it again";
    const std::string record_damaged = "The plug-in " + files.shared_object.string() + " of " + manifest.string() +
                                       " has a record that is not as pelk wrote it (damaged); compiling it again";
    // The changes are closures over the locals above and run later, one at a time, in the loop.
    // Nothing happens when the table is built.
    const std::vector<step> steps{
        {"forced", [] {}, true, true, ""},
        {"unchanged since", [] {}, false, false, ""},
        {"manifest edited", [&] { write_manifest(asking + "// edited\n"); }, false, true, ""},
        // cp -p, git stash pop, tar x: the earlier text with its earlier time, older than the plug-in.
        {"manifest put back with an older time",
         [&] {
             // The time is taken from the edited version and set back one hour, so the manifest is
             // now older than a plug-in compiled from different text. Comparing times would reuse
             // that plug-in wrongly.
             const auto edited_at = write_manifest(asking);
             fs::last_write_time(manifest, edited_at - std::chrono::hours(1));
         },
         false, true, ""},
        {"plug-in cut short", [&] { fs::resize_file(files.shared_object, 3); }, false, true, damaged},
        {"plug-in overwritten, same size",
         [&] {
             // The length is kept on purpose: a check of the size can't notice this damage, so the
             // content has to be compared.
             const std::string text = read_file(files.shared_object);
             std::ofstream(files.shared_object, std::ios::trunc) << std::string(text.size(), 'x');
         },
         false, true, damaged},
        {"plug-in deleted", [&] { fs::remove(files.shared_object); }, false, true, ""},
        {"record deleted", [&] { fs::remove(fs::path(files.shared_object).concat(".record")); }, false, true, ""},
        // Cut at a line boundary, or a line taken out: still lines of a record, but not
        // the record written.
        {"record cut to its first three lines",
         [&] {
             const fs::path record = fs::path(files.shared_object).concat(".record");
             const std::string text = read_file(record);
             // `end` moves to just past a newline on each of three rounds, so the text kept ends
             // with a complete third line. What is left is well formed line by line, and must be
             // refused as incomplete.
             std::size_t end = 0;
             for (int line = 0; line < 3; ++line) end = text.find('\n', end) + 1;
             std::ofstream(record, std::ios::trunc) << text.substr(0, end);
         },
         false, true, record_damaged},
        {"a read line taken out of the record",
         [&] {
             const fs::path record = fs::path(files.shared_object).concat(".record");
             const std::string text = read_file(record);
             // The match starts at the newline before `read`. The text up to it is kept without
             // that newline, and the second part starts with the newline ending the line: `a\nread
             // b\nc` becomes `a\nc`. Searching from read + 1 avoids finding the same newline
             // again.
             const std::size_t read = text.find("\nread ");
             std::ofstream(record, std::ios::trunc) << text.substr(0, read) << text.substr(text.find('\n', read + 1));
         },
         false, true, record_damaged},
        // Names no lookup asks for: notes, an editor's swap file, a directory.
        {"files nothing asks for, created beside the manifest",
         [&] {
             std::ofstream(base / "app/notes.txt") << "notes\n";
             std::ofstream(base / "app/.package.cpp.swp") << "swap\n";
             fs::create_directories(base / "app/docs");
         },
         false, false, ""},
        {"and removed again",
         [&] {
             fs::remove(base / "app/.package.cpp.swp");
             fs::remove(base / "app/docs");
         },
         false, false, ""},
        // A directory is no header: the lookup of its name still finds nothing.
        {"a directory at a name __has_include asks for", [&] { fs::create_directories(base / "app/local.hpp"); },
         false, false, ""},
        {"the header __has_include asks for, created beside the manifest",
         [&] {
             // The directory from the step before has to go first, since a file can't be opened
             // for writing at a directory's path.
             fs::remove(base / "app/local.hpp");
             std::ofstream(base / "app/local.hpp") << "#define LOCAL 1\n";
         },
         false, true, ""},
        {"a link at a name it asks for, leading nowhere",
         [&] { fs::create_symlink("../elsewhere/target.hpp", base / "app/linked.hpp"); }, false, false, ""},
        {"the link's target, created in another directory",
         [&] {
             // The link is relative to its own directory, so `app/linked.hpp` leads to
             // `elsewhere/target.hpp` under `base`. Nothing changes beside the manifest in this
             // step; the lookup must be followed through the link to notice that it now succeeds.
             fs::create_directories(base / "elsewhere");
             std::ofstream(base / "elsewhere/target.hpp") << "\n";
         },
         false, true, ""},
        {"a c++ put first on PATH",
         [&] {
             // The script hands over to the same compiler as far as its work goes, but the name
             // `c++` now leads to another file. That counts as another compiler, and so costs a
             // compile.
             std::ofstream(base / "bin/c++") << "#!/bin/sh\nexec /usr/bin/c++ \"$@\"\n";
             fs::permissions(base / "bin/c++", fs::perms::owner_all);
         },
         false, true, ""},
        // As a virtual environment's activation leaves it: the same compiler is found.
        {"an empty entry added to PATH",
         [&] { environment.set("PATH", std::string(std::getenv("PATH")) + ":"); }, false, false, ""},
        {"a variable the evaluation is given, set", [&] { environment.set("PELK_SANDBOX_MEMORY_LIMIT_MB", "600"); },
         false, true, ""},
        {"a variable it is not given, set", [&] { environment.set("PELK_PLUGIN_TEST_OTHER", "1"); }, false, false, ""},
        {"another compiler", [&] { environment.set("CXX", "/usr/bin/g++"); }, false, true, ""},
        {"nothing changed", [] {}, false, false, ""},
    };
    // Starts at 1 for the first build above. It is a running total, so a missing or surplus
    // compile in one step also makes the following checks fail; the first failing trace is the one
    // to read.
    std::size_t expected = 1;
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        // Drops what the change or an earlier build logged, so the warnings looked for below come
        // from this build.
        debug_entries();
        EXPECT_EQ(build(s.force), files.shared_object);
        if (s.compiled) ++expected;
        EXPECT_EQ(compilations(), expected);
        const std::vector<std::string> said = debug_entries();
        // An entry must equal the warning as a whole, which also pins the plug-in's and the
        // manifest's paths in it.
        const bool warned = std::any_of(said.begin(), said.end(), [&](const std::string& e) { return e == s.warning; });
        EXPECT_EQ(warned, !s.warning.empty()) << ::testing::PrintToString(said);
    }
}

// What a manifest gives is what its text gives: a text put back with its older time is
// evaluated from its own plug-in, also after the newer text's was compiled.
TEST_F(plugin_directory, a_manifest_put_back_with_its_older_time_gives_its_own_descriptor) {
    // Real compiles run here, since no handler is installed. The cache lies in the build
    // directory, outside the scratch directory, so a precompiled API made there can serve later
    // tests too.
    environment.set("PELK_CONFINEMENT", "off");
    environment.set("XDG_CACHE_HOME", PELK_BINARY_DIR "/test-cache");
    const auto manifest_of = [](const std::string& name) {
        return "#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\n"
               "auto project = ze::pm::project().target_set(ze::pm::target().name_set(\"" + name + "\").create()).create();\n";
    };
    // Goes the whole way from the directory to the parsed descriptor: find the manifest, build or
    // reuse its plug-in, evaluate it, read the JSON.
    const auto name_read = [&] {
        return ze::pm::manifest_loader::read(base / "app", descriptors).targets.at(0).name;
    };
    std::ofstream(manifest, std::ios::trunc) << manifest_of("older");
    // One hour earlier than the file's own time. Keeping the value lets the last step restore text
    // and time exactly as they were at the first read.
    const auto older_at = fs::last_write_time(manifest) - std::chrono::hours(1);
    fs::last_write_time(manifest, older_at);
    EXPECT_EQ(name_read(), "older");
    std::ofstream(manifest, std::ios::trunc) << manifest_of("newer");
    EXPECT_EQ(name_read(), "newer");
    // At this point the plug-in in the directory was last compiled from the `newer` text and is
    // younger than the manifest. Answering `older` needs more than a comparison of times.
    std::ofstream(manifest, std::ios::trunc) << manifest_of("older");
    fs::last_write_time(manifest, older_at);
    EXPECT_EQ(name_read(), "older");
}

// A package.cpp is an ordinary C++ file: a header it includes from beside it is part of
// what it gives. The plug-in follows every file its compile read, with the precompiled
// API and without it; a header touched without a change costs no compile.
TEST_F(plugin_directory, a_header_beside_the_manifest_is_followed) {
    environment.set("PELK_CONFINEMENT", "off");
    capture_journal();
    std::ofstream(manifest, std::ios::trunc)
        << "#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\n#include \"settings.hpp\"\n"
           "auto project = ze::pm::project().target_set(ze::pm::target().name_set(name).create()).create();\n";
    // Written before the compile starts, a clock tick (at most 4 ms) earlier: a header
    // that changes while a compile reads it is another case.
    const auto settings = [&](const std::string& name) {
        std::ofstream(base / "app/settings.hpp", std::ios::trunc) << "inline const char* name = \"" << name << "\";\n";
        // Ten milliseconds exceed the tick of four, so the header's time is clearly before the
        // start of the compile that reads it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    const auto name_read = [&] { return ze::pm::manifest_loader::read(base / "app", descriptors).targets.at(0).name; };
    // Counts the compiles announced since the last call, because debug_entries() empties the
    // store. 1 stands for a compile, 0 for a reuse.
    const auto evaluated = [&] {
        const std::vector<std::string> said = debug_entries();
        return std::count(said.begin(), said.end(), "Evaluating " + manifest.string());
    };
    const auto plugin = descriptor_plugin::files(descriptors, stem).shared_object;
    // Both ways of getting the API headers must record the same kind of dependencies. With a
    // precompiled header the compiler doesn't open the API headers one by one, so that case needs
    // its own round.
    const struct {
        const char* what;
        std::string cache;  // XDG_CACHE_HOME; empty with HOME empty: no precompiled API
    } setups[] = {
        {"with the precompiled API", PELK_BINARY_DIR "/test-cache"},
        {"parsing the API headers", ""},
    };
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.what);
        scoped_environment scope;
        scope.set("XDG_CACHE_HOME", setup.cache.c_str());
        // Without XDG_CACHE_HOME the cache would be looked for under HOME, so both are emptied to
        // leave no place for an entry.
        if (setup.cache.empty()) scope.set("HOME", "");
        // Neither plug-in nor record of the first round may remain, or the second could reuse
        // something made the other way.
        fs::remove_all(descriptors);
        settings("one");
        EXPECT_EQ(name_read(), "one");
        EXPECT_EQ(evaluated(), 1);
        // The record names the header beside it and the API's headers, whichever way they were read.
        const std::string record = read_file(fs::path(plugin).concat(".record"));
        EXPECT_NE(record.find((base / "app/settings.hpp").string()), std::string::npos) << record;
        EXPECT_NE(record.find("/ze/pm/project.hpp\n"), std::string::npos) << record;
        // Taken after a build, when a record exists that says which files were read. The value
        // must be present before it is compared, as two empty optionals would be equal.
        const std::optional<std::string> before = descriptor_plugin::reads_digest(descriptors, stem);
        ASSERT_TRUE(before.has_value());

        settings("two");
        // No build has happened since the edit: the digest is worked out from the files as they
        // are now, not copied from the record.
        EXPECT_NE(descriptor_plugin::reads_digest(descriptors, stem), before);
        EXPECT_EQ(name_read(), "two");
        EXPECT_EQ(evaluated(), 1);

        // Rewritten with the same text, a later time and another inode: hashed again once, not compiled.
        const std::optional<std::string> now = descriptor_plugin::reads_digest(descriptors, stem);
        // Deleting first makes a new file instead of rewriting the old one, and the later time
        // rules out a match by time stamp. The digest stays the same because the text does.
        fs::remove(base / "app/settings.hpp");
        settings("two");
        fs::last_write_time(base / "app/settings.hpp", fs::file_time_type::clock::now() + std::chrono::seconds(5));
        EXPECT_EQ(descriptor_plugin::reads_digest(descriptors, stem), now);
        EXPECT_EQ(name_read(), "two");
        EXPECT_EQ(evaluated(), 0);

        // Gone: the compile fails, as it would from scratch.
        fs::remove(base / "app/settings.hpp");
        EXPECT_THROW(name_read(), ze::pm::runtime_exception);
        // The failed compile was announced as well; dropping its entry keeps it out of the count
        // in the next round.
        debug_entries();
    }
}

// A failed compile and a loader that can't be written both end in a runtime_exception whose text
// is checked in full.
TEST_F(plugin_directory, build_failures_name_the_manifest) {
    process_runner::handler() = [](const std::vector<std::string>&, const process_options&) {
        // The compiler quotes the line: what a downloaded manifest holds there is shown, not obeyed.
        return process_result{1, "out line\n", "package.cpp:3: error: expected ';'\n    3 | x /* \x1b]0;owned\x07 */\n"};
    };
    try {
        descriptor_plugin::build(descriptor_plugin::kind::project, manifest, descriptors, stem, false);
        ADD_FAILURE() << "no failure";
    } catch (const ze::pm::runtime_exception& error) {
        // Standard output comes before standard error, each as the compiler gave it, with line
        // breaks kept so that the quoted source stays readable. Escape (0x1b) and bell (0x07) are
        // control characters and come out as `?`.
        EXPECT_EQ(std::string(error.what()), "Failed to compile " + manifest.string() +
                                                 ":\nout line\npackage.cpp:3: error: expected ';'\n    3 | x /* ?]0;owned? */\n");
    }

    const fs::path loader = descriptor_plugin::files(descriptors, stem).loader;
    // The failed build above had already written the loader, so the file must go before a
    // directory can take its name.
    fs::remove(loader);
    fs::create_directories(loader);  // a directory where the file goes
    try {
        descriptor_plugin::build(descriptor_plugin::kind::project, manifest, descriptors, stem, false);
        ADD_FAILURE() << "no failure";
    } catch (const ze::pm::runtime_exception& error) {
        // The handler still fails compiles, yet the message is about the loader: it is written
        // before the compiler is started. `Is a directory` is the system's text for the error.
        EXPECT_EQ(std::string(error.what()),
                  "Couldn't write " + descriptor_plugin::files(descriptors, stem).loader.string() + ": Is a directory");
    }
}

// The cache entry of the precompiled API is made by a compiler that pretends; manifest
// compiles given the entry fail as `with_entry` says, and succeed without it.
TEST_F(plugin_directory, a_compile_that_fails_for_the_cache_entrys_sake_is_done_without_it) {
    capture_journal();
    // The handler holds a reference to this and reads it at each call, so assigning a new value
    // between builds changes how the next compile with the entry ends.
    process_result with_entry;
    std::size_t with = 0;
    std::size_t without = 0;
    process_runner::handler() = [&](const std::vector<std::string>& argv, const process_options& options) {
        const auto has = [&argv](std::string_view word) { return std::find(argv.begin(), argv.end(), word) != argv.end(); };
        const auto output = std::find(argv.begin(), argv.end(), "-o");
        // The branches are tried in order and the first that fits answers: making the precompiled
        // header, compiling objects, the trial of the gold linker, the probe for a linker, and
        // last the manifest compiles. `-include` tells a manifest compile that uses the entry from
        // one that doesn't, so `with` and `without` count nothing but manifest compiles.
        if (has("c++-header")) {
            std::ofstream(*(output + 1)) << "gpch";
        } else if (has("-c")) {
            for (const std::string& word : argv) {
                // An object is left for each source named, `a.cpp` giving `a.o` in the command's
                // working directory, because later steps of making the entry expect the files
                // there.
                if (word.ends_with(".cpp")) std::ofstream(options.working_directory / fs::path(word).replace_extension(".o")) << "ELF";
            }
        } else if (has("-fuse-ld=gold")) {
            return process_result{1, "", "no gold here\n"};
        } else if (argv.back().ends_with("linker-probe.so")) {
            std::ofstream(argv.back()) << "ELF";
        } else if (has("-include")) {
            ++with;
            return with_entry;
        } else {
            ++without;
            std::ofstream(argv.back()) << "plug-in";
        }
        return process_result{0, "", ""};
    };
    const fs::path entry_root = base / "cache/pelk/manifest-api";
    // The compiler names files by the path it was given, so the made-up error uses the absolute
    // one to be recognised as lying in the manifest.
    const std::string abs_manifest = fs::absolute(manifest).string();

    // An error the compiler places in the manifest is the manifest's: no second compile.
    with_entry = {1, "", abs_manifest + ":3:1: error: expected ';'\n"};
    EXPECT_THROW(descriptor_plugin::build(descriptor_plugin::kind::project, manifest, descriptors, stem, true),
                 ze::pm::runtime_exception);
    EXPECT_EQ(with, 1u);
    EXPECT_EQ(without, 0u);
    // Stops the test unless there is exactly one entry, as the next line dereferences the iterator
    // without looking. The entry survives the first failure, which was the manifest's own fault.
    ASSERT_EQ(std::distance(fs::directory_iterator(entry_root), fs::directory_iterator()), 1);
    const fs::path entry = fs::directory_iterator(entry_root)->path();

    // A precompiled header the compiler can't read: said in one line, the entry discarded,
    // the plug-in compiled without it, and so are the next ones of this process.
    debug_entries();
    // This text places no error in the manifest, so the entry itself is suspected and a second
    // compile without it decides: it succeeds, which puts the blame on the entry.
    with_entry = {1, "", "cc1plus: error: while reading precompiled header: No such file or directory\n"};
    EXPECT_EQ(descriptor_plugin::build(descriptor_plugin::kind::project, manifest, descriptors, stem, true),
              descriptor_plugin::files(descriptors, stem).shared_object);
    EXPECT_EQ(with, 2u);
    EXPECT_EQ(without, 1u);
    std::vector<std::string> said;
    for (const std::string& line : debug_entries()) {
        // Other lines, such as the announcement of the compile, are left out; what remains must be
        // the one line about the discarded entry.
        if (line.find("cache entry") != std::string::npos) said.push_back(line);
    }
    EXPECT_EQ(said, std::vector<std::string>{"Discarded the manifest API cache entry " + entry.string() +
                                             ": the compile of " + manifest.string() +
                                             " failed with it and succeeded without it"});
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(descriptor_plugin::build(descriptor_plugin::kind::project, manifest, descriptors, stem, true),
              descriptor_plugin::files(descriptors, stem).shared_object);
    // `with` stays at 2 while `without` rises from 1 to 2: the entry is neither used nor tried
    // again after it was discarded. The builds are forced, so reuse can't hide a compile.
    EXPECT_EQ(with, 2u);
    EXPECT_EQ(without, 2u);
}

TEST_F(plugin_directory, extraction_maps_the_sandbox_status) {
    const std::string plugin = (descriptors / "libproject-x.so").string();
    const std::string killed = plugin + ": the evaluation was killed by signal ";
    const std::string failed = plugin + ": the evaluation failed ";
    const std::string late = plugin + ": the evaluation ran past the wall-clock limit of 12 seconds "
                                      "(PELK_SANDBOX_CPU_LIMIT_SECONDS plus 5)";
    // An odd value, so the limits in the messages are seen to come from the variable: 7 seconds of
    // CPU time, and 7 + 5 = 12 seconds of wall-clock time.
    environment.set("PELK_SANDBOX_CPU_LIMIT_SECONDS", "7");
    // `message` is the whole text of the exception. The program's standard error goes into it on
    // one line: trailing line breaks are cut off, and control characters inside become `?`, line
    // breaks included. The two bytes 0xc2 0x9b form one character in UTF-8 and give one `?`.
    struct row {
        process_result answer;
        std::string message;
    };
    // A status above 128 stands for 128 plus a signal: 152 - 128 = 24, SIGXCPU, and 139 - 128 =
    // 11, SIGSEGV; 128 itself is an ordinary failure. 124 means the wall-clock limit and 3 a
    // plug-in of another schema. Where the program said nothing, the message explains the signal
    // itself. Status 0 with bad output fails in the JSON parser: `{"schema":6}` takes offsets 0 to
    // 11, so the stray `x` is at 13.
    const std::vector<row> rows{
        {{152, "", "cpu\n"}, killed + "24, SIGXCPU: cpu"},
        {{152, "", ""},
         killed + "24, SIGXCPU: the manifest ran past the CPU time limit of 7 seconds (PELK_SANDBOX_CPU_LIMIT_SECONDS)"},
        {{137, "", ""},
         killed + "9, SIGKILL: the manifest ran past the CPU time limit of 7 seconds and the second of grace after it "
                  "(PELK_SANDBOX_CPU_LIMIT_SECONDS)"},
        {{137, "", "not by the CPU time limit: 0 of its 7 seconds were used\n"},
         killed + "9, SIGKILL: not by the CPU time limit: 0 of its 7 seconds were used"},
        {{132, "", ""}, killed + "4, SIGILL: Illegal instruction"},
        {{139, "", ""}, killed + "11, SIGSEGV: Segmentation fault"},
        {{128, "", "x"}, failed + "(exit code 128): x"},
        {{124, "", ""}, late},
        {{124, "", "started\n"}, late + "\nstarted"},
        {{2, "", "usage: pelk-descriptor-sandbox\n"}, failed + "(exit code 2): usage: pelk-descriptor-sandbox"},
        {{1, "{}", "couldn't dlopen\n"}, failed + "(exit code 1): couldn't dlopen"},
        {{1, "", "the manifest ended its evaluation itself, calling exit(124) or the like, before a descriptor was given\n"},
         failed + "(exit code 1): the manifest ended its evaluation itself, calling exit(124) or the like, before a "
                  "descriptor was given"},
        // The manifest's own text (what it threw) is shown, never obeyed.
        {{1, "", "error loading descriptor plugin p: A\x1b]0;pwned\x07" "B\x1b[2J\r\nerror: fake\x7f\xc2\x9b\n"},
         failed + "(exit code 1): error loading descriptor plugin p: A?]0;pwned?B?[2J??error: fake??"},
        {{3, "", "plugin was built for descriptor schema 5, this pelk reads schema 6\r\n\n"},
         plugin + ": plugin was built for descriptor schema 5, this pelk reads schema 6"},
        {{0, "", ""}, "unexpected end of input (at offset 0)"},
        {{0, "{\"schema\":6} x", ""}, "trailing characters (at offset 13)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        fake_commands({r.answer});
        try {
            descriptor_sandbox::extract("project", plugin);
            ADD_FAILURE() << "no failure";
        } catch (const ze::pm::stale_descriptor_plugin& error) {
            // The type matters as much as the text: from_source() rebuilds after a stale plug-in
            // and not after other failures, so this exception may come from status 3 alone. In the
            // same way a parse error may come from status 0 alone.
            EXPECT_EQ(r.answer.status, 3);
            EXPECT_EQ(std::string(error.what()), r.message);
        } catch (const ze::pm::json_parse_exception& error) {
            EXPECT_EQ(r.answer.status, 0);
            EXPECT_EQ(std::string(error.what()), r.message);
        } catch (const ze::pm::runtime_exception& error) {
            EXPECT_EQ(std::string(error.what()), r.message);
        }
    }

    fake_commands({{0, "{\"schema\":6,\"members\":[\"a\"]}", ""}});
    // Dumped without indentation, the parsed value gives back the very text the program printed.
    EXPECT_EQ(descriptor_sandbox::extract("toolchain", plugin).dump(-1), "{\"schema\":6,\"members\":[\"a\"]}");
    const std::string helper = PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox";
    EXPECT_EQ(commands.back(), (std::vector<std::string>{helper, "toolchain", plugin}));
    ASSERT_TRUE(confinements.back().has_value());
    // The evaluation may write nowhere, unlike the compile, and may read just the directories of
    // the plug-in and of the helper program. The workspace is not among them.
    EXPECT_TRUE(confinements.back()->writable.empty());
    EXPECT_EQ(confinements.back()->readable, (std::vector<fs::path>{descriptors, fs::path(helper).parent_path()}));
}

TEST_F(plugin_directory, a_stale_plugin_is_rebuilt_once) {
    capture_journal();
    const std::string stale = "plugin was built for descriptor schema 5, this pelk reads schema 6\n";
    // from_source() builds the plug-in and passes its path to the function given here. That
    // function extracts and converts, and its exceptions decide whether there is a second round.
    auto load = [&] {
        return descriptor_sandbox::from_source(descriptor_plugin::kind::project, manifest, descriptors, stem,
                                               [](const fs::path& plugin) {
                                                   return ze::pm::project_descriptor_from_json(
                                                       descriptor_sandbox::extract("project", plugin));
                                               });
    };

    // The first extraction reports the old schema, the second succeeds. That makes two compiles:
    // one as there was no plug-in yet, and one forced, since by its inputs the fresh plug-in would
    // count as current.
    fake_commands({{3, "", stale}, {0, "{\"schema\":6,\"target\":{\"name\":\"app\"}}", ""}});
    const ze::pm::project_descriptor project = load();
    ASSERT_EQ(project.targets.size(), 1u);
    EXPECT_EQ(project.targets[0].name, "app");
    EXPECT_EQ(compilations(), 2u);
    const std::string plugin = descriptor_plugin::files(descriptors, stem).shared_object.string();
    const auto entries = debug_entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        plugin + ": plugin was built for descriptor schema 5, this pelk reads schema 6; rebuilding it"),
              entries.end());

    // Starts the count of compiles anew while the plug-in stays on disk, ready for the next load
    // to reuse.
    commands.clear();
    fake_commands({{3, "", stale}, {3, "", stale}, {0, "{}", ""}});
    try {
        load();
        ADD_FAILURE() << "no failure";
    } catch (const ze::pm::runtime_exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  manifest.string() + " was rebuilt and still does not match this pelk: " + plugin +
                      ": plugin was built for descriptor schema 5, this pelk reads schema 6. The PELK headers on "
                      "the include path belong to another version");
    }
    EXPECT_EQ(compilations(), 1u);  // the first build reuses the plug-in; the rebuild is forced
    EXPECT_EQ(answers.size(), 1u);  // no third extraction

    // Other failures are not retried, and name the manifest, not its plug-in.
    commands.clear();
    // The plug-in left by the rebuild above is current, so this load goes straight to the
    // extraction and no compile is expected.
    fake_commands({{1, "", "boom\n"}});
    try {
        load();
        ADD_FAILURE() << "no failure";
    } catch (const ze::pm::runtime_exception& error) {
        // The extraction's own message starts with the plug-in's path; here the manifest's path
        // has taken its place, as that is the file a user can act on.
        EXPECT_EQ(std::string(error.what()), manifest.string() + ": the evaluation failed (exit code 1): boom");
    }
    EXPECT_EQ(compilations(), 0u);
}

// The real compiler and sandbox program, with manifest headers whose schema differs.
TEST_F(plugin_directory, headers_of_another_schema_fail_after_one_rebuild) {
    const fs::path headers = base / "old-headers";
    fs::create_directories(headers / "ze/pm");
    // Copies the headers lying directly in the directory, not those in subdirectories, so that one
    // of them can be changed without touching the source tree.
    for (const auto& entry : fs::directory_iterator(fs::path(PELK_SOURCE_DIR) / "ze/pm")) {
        if (entry.path().extension() == ".hpp") fs::copy_file(entry.path(), headers / "ze/pm" / entry.path().filename());
    }
    // The generated loader includes this header and returns its constant, so the plug-in reports
    // schema 5 while this program reads 6. Compiling again with the same headers can't change
    // that.
    std::ofstream(headers / "ze/pm/schema_version.hpp", std::ios::trunc)
        << "#pragma once\nnamespace ze::pm { inline constexpr int descriptor_schema_version = 5; }\n";
    environment.set("PELK_HEADERS_PATH", headers.c_str());
    std::ofstream(manifest, std::ios::trunc) << "#include <ze/pm/project.hpp>\n"
                                                "auto project = ze::pm::project().members_append(\"a\").create();\n";
    capture_journal();
    try {
        ze::pm::manifest_loader::read(base / "app", descriptors);
        ADD_FAILURE() << "no failure";
    } catch (const ze::pm::runtime_exception& error) {
        const std::string plugin = descriptor_plugin::files(descriptors, stem).shared_object.string();
        // The same text as with the faked answers in a_stale_plugin_is_rebuilt_once, here produced
        // by a real compile and a real evaluation.
        EXPECT_EQ(std::string(error.what()),
                  manifest.string() + " was rebuilt and still does not match this pelk: " + plugin +
                      ": plugin was built for descriptor schema 5, this pelk reads schema 6. The PELK headers on "
                      "the include path belong to another version");
    }
    // The manifest's compiles; the making of the precompiled API's entry logs commands too.
    std::size_t compiles = 0;
    for (const std::string& entry : debug_entries()) {
        // The blanks around `-shared` make it a word of its own, and the manifest's path leaves
        // out commands that link something else. The condition adds 1 or 0.
        compiles += entry.find(" -shared ") != std::string::npos && entry.find(manifest.string()) != std::string::npos;
    }
    // The first compile and one rebuild; a third would mean that the retry doesn't end.
    EXPECT_EQ(compiles, 2u);
}

}  // namespace
