// package.cpp files that pelk could read without a compiler, built by the installed pelk:
// where a reader that skips what a comment holds would see other calls than the compiler,
// the program built is the compiler's; a target variable named like a symbol of the
// sandbox program is read; target variables named like symbols of the C and math
// libraries are the manifest's own, read or compiled; and PELK_VERBOSE says which road was
// taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

TEST(literal_manifests, build_the_program_their_compile_builds_and_say_which_road_they_took) {
    const std::string head = "#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\n";
    const std::string target = "ze::pm::target().name_set(\"app\").sources_append({\"src/*.cpp\"})";
    struct row {
        std::string label;
        std::string manifest;
        bool read;  // without a compiler
        std::string main;
    };
    const std::string plain_main = "int main() { return 0; }\n";
    // Links only where the compiler's road added the source outside src/*.cpp.
    const std::string extra_main = "int extra();\nint main() { return extra() - 2; }\n";
    // Symbols the C and math libraries keep only in an old version, and the C library's
    // writable data, which the loaded libraries would otherwise lend a compiled manifest.
    std::string library_names;
    std::string project = "auto project = ze::pm::project()";
    for (const std::string name : {"step", "sys_errlist", "pow10", "matherr", "loc1"}) {
        library_names += "auto " + name + " = " + target + ".create();\n";
        project += ".target_set(" + name + ")";
    }
    library_names += project + ".create();\n";
    const std::vector<row> rows{
        // The backslash continues the first comment: the dependency is no call for the
        // compiler. A lone carriage return ends the second: the call after it is one.
        {"spliced comment and lone carriage return",
         head + "auto app = " + target + " // built on C:\\\n.dependencies_append(\"evil >= 1\")\n" +
             " // note\r.sources_append({\"extra/extra.cpp\"})\n.create();\n" +
             "auto project = ze::pm::project().target_set(app).create();\n",
         false, extra_main},
        // Named like the sandbox program's alarm handler and the C runtime's data_start
        // (compiled, such a manifest is one of the sandbox program's tests).
        {"sandbox symbol names",
         head + "auto on_timeout = " + target + ".create();\nauto data_start = " + target +
             ".create();\nauto project = ze::pm::project().target_set(on_timeout).target_set(data_start).create();\n",
         true, plain_main},
        {"C library names", head + library_names, true, plain_main},
        // A declaration the reader does not take: the same text is compiled.
        {"C library names, compiled", head + library_names + "static_assert(true);\n", false, plain_main},
    };
    temp_dir work;
    int number = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        const fs::path app = work.path() / std::to_string(number++);
        write_file(app / "package.cpp", r.manifest);
        write_file(app / "src/main.cpp", r.main);
        write_file(app / "extra/extra.cpp", "int extra() { return 2; }\n");
        fs::create_directories(app / ".git");
        run_options options = project_run(app);
        options.set["PELK_VERBOSE"] = "1";
        const run_result built = run_pelk({"build"}, options);
        EXPECT_EQ(built.status, 0) << built.err;
        const std::string read_line = "Read " + (app / "package.cpp").string() + " without compiling it";
        EXPECT_EQ(built.err.find(read_line) != std::string::npos, r.read) << built.err;
    }
}

// A global named like a library function the compiler calls on its own: the reader
// leaves it to the compiler, and the plug-in, bound to its own globals, would call it.
// GCC's compile refuses it by name; clang's plug-in is refused before it is loaded.
TEST(literal_manifests, a_global_named_like_a_function_the_compiler_calls_is_refused_before_it_runs) {
    temp_dir work;
    std::vector<std::string> compilers{"g++"};
    if (fs::exists("/usr/bin/clang++")) compilers.push_back("/usr/bin/clang++");
    for (const std::string& compiler : compilers) {
        for (const std::string name : {"strlen", "memcpy"}) {
            SCOPED_TRACE(compiler + ", " + name);
            const fs::path app = work.path() / fs::path(compiler).filename() / name;
            write_file(app / "package.cpp",
                       "#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\nauto " + name +
                           " = ze::pm::target().name_set(\"app\").sources_append({\"src/*.cpp\"}).create();\n"
                           "auto project = ze::pm::project().target_set(" + name + ").create();\n");
            write_file(app / "src/main.cpp", "int main() { return 0; }\n");
            fs::create_directories(app / ".git");
            run_options options = project_run(app);
            options.set["PELK_HOST_CXX"] = compiler;
            const run_result built = run_pelk({"build"}, options);
            EXPECT_NE(built.status, 0);
            EXPECT_EQ(built.err.find("signal"), std::string::npos) << built.err;
            if (compiler == "g++") {
                EXPECT_NE(built.err.find("Failed to compile " + (app / "package.cpp").string()), std::string::npos)
                    << built.err;
                EXPECT_NE(built.err.find(name + "' declared as non-function"), std::string::npos) << built.err;
            } else {
                EXPECT_NE(built.err.find((app / "package.cpp").string() + " defines a global named '" + name + "'"),
                          std::string::npos)
                    << built.err;
            }
        }
    }
}

}  // namespace
