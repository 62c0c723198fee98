// An incremental `pelk build` gives the program a build from nothing gives when what a
// compile looked up changes, not only what it read: a header appearing where the compiler
// would find it first, a __has_include coming true, a header swapped for one of the same
// time and size, the variables the compiler searches by. After each such build a no-op
// build starts no process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/require_peer.hpp"

namespace incremental_lookups {

namespace fs = std::filesystem;
using namespace pelk::e2e;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives the file the last-write time of another (its change time moves, as it does for
// every write).
void stamp_like(const fs::path& path, const fs::path& like) {
    struct ::stat status {};
    ASSERT_EQ(::stat(like.c_str(), &status), 0) << like;
    const struct ::timespec times[2] = {status.st_atim, status.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void manifest(const fs::path& root, const std::string& include_directories, const std::string& tasks = "") {
    write_file(root / "package.json",
               R"({"schema": 6, "target": {"name": "app", "type": "executable", "sources": ["src/main.cpp"], )"
               R"("include_directories": [)" +
                   include_directories + "]}" + (tasks.empty() ? "" : R"(, "tasks": {)" + tasks + "}") + "}\n");
}

const char* const printing_main = "#include <cstdio>\n#include \"v.hpp\"\nint main() { std::printf(\"%d\\n\", V); }\n";

struct lookup_change {
    const char* what;
    std::function<void(const fs::path&, std::map<std::string, std::string>&)> before;
    std::function<void(const fs::path&, std::map<std::string, std::string>&)> make;
    bool output_changes = true;  // false: the program prints the same, but the build must follow
    bool hooks = false;          // a hook runs at every build, so a no-op starts it
};

TEST(incremental_lookups, a_build_after_a_change_to_what_a_compile_looked_up_is_a_clean_build) {
    const std::vector<lookup_change> changes = {
        {"a header appearing in the include directory searched first",
         [](const fs::path& root, auto&) {
             manifest(root, R"("inc1", "inc2")");
             fs::create_directories(root / "inc1");
             write_file(root / "inc2/v.hpp", "#define V 1\n");
             write_file(root / "src/main.cpp", printing_main);
         },
         [](const fs::path& root, auto&) { write_file(root / "inc1/v.hpp", "#define V 2\n"); }},
        {"__has_include(<extra.hpp>) coming true",
         [](const fs::path& root, auto&) {
             manifest(root, R"("inc1", "inc2")");
             write_file(root / "inc2/v.hpp",
                        "#if __has_include(<extra.hpp>)\n#include <extra.hpp>\n#else\n#define V 1\n#endif\n");
             write_file(root / "src/main.cpp", printing_main);
         },
         [](const fs::path& root, auto&) { write_file(root / "inc1/extra.hpp", "#define V 2\n"); }},
        {"a quoted header appearing beside the source, ahead of the one found through -I",
         [](const fs::path& root, auto&) {
             manifest(root, R"("inc")");
             write_file(root / "inc/v.hpp", "#define V 1\n");
             write_file(root / "src/main.cpp", printing_main);
         },
         [](const fs::path& root, auto&) { write_file(root / "src/v.hpp", "#define V 2\n"); }},
        // The hook writes the header only when its text changes, as a generator must for
        // any build tool that goes by times.
        {"a pre_build hook writing gen/v.hpp, searched ahead of inc/v.hpp",
         [](const fs::path& root, auto&) {
             manifest(root, R"("gen", "inc")",
                      R"("pre_build": "if [ -f next/v.hpp ] && ! cmp -s next/v.hpp gen/v.hpp; then mkdir -p gen && cp next/v.hpp gen/v.hpp; fi")");
             write_file(root / "inc/v.hpp", "#define V 1\n");
             write_file(root / "src/main.cpp", printing_main);
         },
         [](const fs::path& root, auto&) { write_file(root / "next/v.hpp", "#define V 2\n"); }, true, true},
        {"a header replaced by another file with its old time and size",
         [](const fs::path& root, auto&) {
             manifest(root, R"("inc")");
             write_file(root / "inc/v.hpp", "#define V 1\n");
             write_file(root / "src/main.cpp", printing_main);
         },
         [](const fs::path& root, auto&) {
             write_file(root / "inc/v.hpp.new", "#define V 2\n");
             stamp_like(root / "inc/v.hpp.new", root / "inc/v.hpp");
             fs::rename(root / "inc/v.hpp.new", root / "inc/v.hpp");
         }},
        {"a header rewritten in place, its old time put back",
         [](const fs::path& root, auto&) {
             manifest(root, R"("inc")");
             write_file(root / "inc/v.hpp", "#define V 1\n");
             write_file(root / "src/main.cpp", printing_main);
         },
         [](const fs::path& root, auto&) {
             write_file(root / "inc/old", "");
             stamp_like(root / "inc/old", root / "inc/v.hpp");
             write_file(root / "inc/v.hpp", "#define V 2\n");
             stamp_like(root / "inc/v.hpp", root / "inc/old");
         }},
        {"an include link switched to a directory whose header has the same time and size",
         [](const fs::path& root, auto&) {
             manifest(root, R"("inc")");
             write_file(root / "one/v.hpp", "#define V 1\n");
             write_file(root / "two/v.hpp", "#define V 2\n");
             stamp_like(root / "two/v.hpp", root / "one/v.hpp");
             fs::create_directory_symlink("one", root / "inc");
             write_file(root / "src/main.cpp", printing_main);
         },
         [](const fs::path& root, auto&) {
             fs::remove(root / "inc");
             fs::create_directory_symlink("two", root / "inc");
         }},
        {"CPATH naming another directory",
         [](const fs::path& root, auto& environment) {
             manifest(root, "");
             write_file(root / "one/v.hpp", "#define V 1\n");
             write_file(root / "two/v.hpp", "#define V 2\n");
             write_file(root / "src/main.cpp", printing_main);
             environment["CPATH"] = (root / "one").string();
         },
         [](const fs::path& root, auto& environment) { environment["CPATH"] = (root / "two").string(); }},
        {"CPLUS_INCLUDE_PATH naming a directory searched first",
         [](const fs::path& root, auto& environment) {
             manifest(root, "");
             write_file(root / "one/v.hpp", "#define V 1\n");
             write_file(root / "two/v.hpp", "#define V 2\n");
             write_file(root / "src/main.cpp", printing_main);
             environment["CPLUS_INCLUDE_PATH"] = (root / "two").string();
         },
         [](const fs::path& root, auto& environment) {
             environment["CPLUS_INCLUDE_PATH"] = (root / "one").string() + ":" + (root / "two").string();
         }},
        {"COMPILER_PATH set",
         [](const fs::path& root, auto&) {
             manifest(root, R"("inc")");
             write_file(root / "inc/v.hpp", "#define V 1\n");
             write_file(root / "src/main.cpp", printing_main);
         },
         [](const fs::path& root, auto& environment) { environment["COMPILER_PATH"] = (root / "nothing").string(); },
         false},
    };
    const bool traced = std::system("command -v strace >/dev/null 2>&1") == 0;
    for (const lookup_change& change : changes) {
        SCOPED_TRACE(change.what);
        temp_dir work;
        const fs::path& root = work.path();
        std::map<std::string, std::string> environment;
        change.before(root, environment);
        const auto pelk_build = [&](const std::vector<std::string>& words = {}) {
            run_options options = project_run(root);
            for (const auto& [name, value] : environment) options.set[name] = value;
            for (const char* name : {"CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "COMPILER_PATH"}) {
                if (!environment.contains(name)) options.unset.push_back(name);
            }
            std::vector<std::string> argv = words;
            if (argv.empty()) argv = {pelk_path(), "build"};
            return run(argv, options);
        };
        const auto program = [&] { return run({(root / ".pelk/build/app/app").string()}); };

        const run_result first = pelk_build();
        ASSERT_EQ(first.status, 0) << first.err;
        const std::string printed_first = program().out;
        change.make(root, environment);

        const run_result incremental = pelk_build();
        ASSERT_EQ(incremental.status, 0) << incremental.err;
        EXPECT_TRUE(has(incremental.err, "Compiling")) << incremental.err;
        const std::string printed_incremental = program().out;

        if (traced && !change.hooks) {
            // The leak checker can't run under ptrace.
            environment["ASAN_OPTIONS"] = "detect_leaks=0";
            const fs::path trace = root / "no-op.trace";
            const run_result no_op =
                pelk_build({"strace", "-f", "-e", "trace=execve", "-o", trace.string(), pelk_path(), "build"});
            environment.erase("ASAN_OPTIONS");
            ASSERT_EQ(no_op.status, 0) << no_op.err;
            const std::string calls = read_file(trace);
            std::size_t started = 0;
            for (std::size_t at = calls.find("execve("); at != std::string::npos; at = calls.find("execve(", at + 1)) {
                ++started;
            }
            EXPECT_EQ(started, 1u) << calls;  // pelk's own
        }
        const run_result no_op = pelk_build();
        ASSERT_EQ(no_op.status, 0) << no_op.err;
        for (const char* word : {"Compiling", "Linking"}) EXPECT_FALSE(has(no_op.err, word)) << no_op.err;

        fs::remove_all(root / ".pelk");
        const run_result clean = pelk_build();
        ASSERT_EQ(clean.status, 0) << clean.err;
        const std::string printed_clean = program().out;
        EXPECT_EQ(printed_incremental, printed_clean);
        if (change.output_changes) {
            EXPECT_NE(printed_incremental, printed_first);
        }
    }
}

}  // namespace incremental_lookups
