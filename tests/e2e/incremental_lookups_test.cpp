// An incremental `pelk build` gives the program a build from nothing gives when what a
// compile looked up changes, not only what it read: a header appearing where the compiler
// would find it first, a __has_include coming true or false, a header swapped for one of
// the same time and size, a system or -isystem header, the variables the compiler searches
// by, and a header edited while the target still compiles. After each such build a no-op
// build starts no process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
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

// The target built with the toolchain "wrapped", which the project brings: the system's
// c++ behind the script tools/cc, which gives it a stand-in system directory, system/,
// searched after the system's own (as -idirafter does: the compiler takes what it finds
// there for system headers, and nothing on pelk's command line names it). While the FIFOs
// "gate" and "main.done" exist, the compile of src/slow.cpp first reads a line from gate,
// and that of src/main.cpp writes one to main.done once it has ended.
void wrapped_manifest(const fs::path& root, const std::string& include_directories,
                      const std::vector<std::string>& sources = {"src/main.cpp"},
                      const std::string& compiler_options = R"("-pthread")") {
    const fs::path script = root / "tools/cc";
    const std::string at = root.string();
    write_file(script, "#!/bin/sh\n"
                       "case \" $* \" in\n"
                       "  *\" -E \"*) ;;\n"
                       "  *\"/src/slow.cpp \"*) if [ -p '" + at + "/gate' ]; then read line < '" + at + "/gate'; fi ;;\n"
                       "esac\n"
                       "/usr/bin/c++ -idirafter '" + at + "/system' \"$@\" || exit\n"
                       "case \" $* \" in\n"
                       "  *\" -E \"*) ;;\n"
                       "  *\"/src/main.cpp \"*) if [ -p '" + at + "/main.done' ]; then echo done > '" + at + "/main.done'; fi ;;\n"
                       "esac\n");
    fs::permissions(script, fs::perms(0755));
    fs::create_directories(root / "system");
    std::string listed;
    for (const std::string& source : sources) listed += (listed.empty() ? "\"" : ", \"") + source + "\"";
    write_file(root / "package.json",
               R"({"schema": 6, "target": {"name": "app", "type": "executable", "toolchain": "wrapped", "sources": [)" +
                   listed + R"(], "include_directories": [)" + include_directories + "]}, " +
                   R"("toolchains": [{"schema": 6, "name": "wrapped", "language": "c++", "compiler_executable": ")" +
                   script.string() + R"(", "compiler_options": [)" + compiler_options +
                   R"(], "linker_executable": "/usr/bin/c++", "archiver_executable": "/usr/bin/ar", )"
                   R"("archiver_options": ["rcs"], "linker_options": ["-fPIC", "-shared"], "object_build_options": ["-fPIC"]}]})"
                   "\n");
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
        {"a header in an -isystem directory of the toolchain edited",
         [](const fs::path& root, auto&) {
             wrapped_manifest(root, "", {"src/main.cpp"}, R"("-pthread", "-isystem", ")" + (root / "sys").string() + "\"");
             write_file(root / "sys/v.hpp", "#define V 1\n");
             write_file(root / "src/main.cpp", printing_main);
         },
         [](const fs::path& root, auto&) { write_file(root / "sys/v.hpp", "#define V 2\n"); }},
        // A package upgrade puts each file in place by a rename, with the time it has in
        // the package, older than the objects.
        {"a system header replaced as a package upgrade does",
         [](const fs::path& root, auto&) {
             wrapped_manifest(root, R"("inc")");
             write_file(root / "inc/v.hpp", "#include <system_v.hpp>\n");
             write_file(root / "system/system_v.hpp", "#define V 1\n");
             write_file(root / "src/main.cpp", printing_main);
         },
         [](const fs::path& root, auto&) {
             write_file(root / "system/system_v.hpp.new", "#define V 2\n");
             fs::last_write_time(root / "system/system_v.hpp.new",
                                 fs::last_write_time(root / "system/system_v.hpp") - std::chrono::hours(1));
             fs::rename(root / "system/system_v.hpp.new", root / "system/system_v.hpp");
         }},
        {"__has_include(\"flag.hpp\") going false for a file never included",
         [](const fs::path& root, auto&) {
             manifest(root, R"("inc")");
             write_file(root / "inc/v.hpp", "#if __has_include(\"flag.hpp\")\n#define V 2\n#else\n#define V 1\n#endif\n");
             write_file(root / "inc/flag.hpp", "");
             write_file(root / "src/main.cpp", printing_main);
         },
         [](const fs::path& root, auto&) { fs::remove(root / "inc/flag.hpp"); }},
        {"a project stdio.h appearing in an include directory, reached only through <cstdio>",
         [](const fs::path& root, auto&) {
             manifest(root, R"("inc1")");
             fs::create_directories(root / "inc1");
             write_file(root / "src/main.cpp",
                        "#include <cstdio>\n#ifndef V\n#define V 1\n#endif\nint main() { std::printf(\"%d\\n\", V); }\n");
         },
         [](const fs::path& root, auto&) { write_file(root / "inc1/stdio.h", "#include_next <stdio.h>\n#define V 2\n"); }},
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

// A FIFO the test holds open for reading and writing, so that neither side's open waits
// for the other: a line written waits in it for the compile that reads it.
class fifo {
public:
    explicit fifo(const fs::path& path) : path_(path) {
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("open " + path.string());
    }
    ~fifo() {
        ::close(fd_);
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    fifo(const fifo&) = delete;
    fifo& operator=(const fifo&) = delete;

    void line_write() const { ASSERT_EQ(::write(fd_, "go\n", 3), 3); }
    // Whether a line came before the build ended (the build is looked at between waits).
    bool line_read(const std::future<run_result>& build) const {
        for (;;) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 200) > 0) {
                char bytes[64];
                return ::read(fd_, bytes, sizeof bytes) > 0;
            }
            if (build.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
        }
    }

private:
    fs::path path_;
    int fd_ = -1;
};

struct edit_while_compiling {
    const char* what;
    std::function<void(const fs::path&)> before;
    std::function<void(const fs::path&)> first_build_made;  // none: the build with the edit is the first
    std::function<void(const fs::path&)> edit;
};

// What a compile read is recorded as the compiler read it: a header edited after its
// compile ended, while another source of the target still compiles, makes the next build
// compile it again, on a first build and for a header the object's record did not name.
// src/slow.cpp's compile waits for the test, which edits once src/main.cpp's has ended.
TEST(incremental_lookups, an_edit_while_the_target_still_compiles_is_compiled_by_the_next_build) {
    const char* const main_w = "#include <cstdio>\n#include \"h2.hpp\"\nint main() { std::printf(\"%d\\n\", W); }\n";
    const std::vector<edit_while_compiling> cases = {
        {"a source newly including h2.hpp, h2.hpp edited",
         [](const fs::path& root) {
             wrapped_manifest(root, R"("inc")", {"src/main.cpp", "src/slow.cpp"});
             write_file(root / "inc/v.hpp", "#define V 1\n");
             write_file(root / "inc/h2.hpp", "#define W 1\n");
             write_file(root / "src/main.cpp", printing_main);
         },
         [main_w](const fs::path& root) { write_file(root / "src/main.cpp", main_w); },
         [](const fs::path& root) { write_file(root / "inc/h2.hpp", "#define W 2\n"); }},
        {"a first build, inc1/v.hpp edited",
         [](const fs::path& root) {
             wrapped_manifest(root, R"("inc1", "inc2")", {"src/main.cpp", "src/slow.cpp"});
             write_file(root / "inc1/v.hpp", "#define V 1\n");
             write_file(root / "src/main.cpp", printing_main);
         },
         nullptr, [](const fs::path& root) { write_file(root / "inc1/v.hpp", "#define V 2\n"); }},
        {"a first build, inc1/v.hpp appearing ahead of inc2/v.hpp",
         [](const fs::path& root) {
             wrapped_manifest(root, R"("inc1", "inc2")", {"src/main.cpp", "src/slow.cpp"});
             fs::create_directories(root / "inc1");
             write_file(root / "inc2/v.hpp", "#define V 1\n");
             write_file(root / "src/main.cpp", printing_main);
         },
         nullptr, [](const fs::path& root) { write_file(root / "inc1/v.hpp", "#define V 2\n"); }},
    };
    for (const edit_while_compiling& each : cases) {
        SCOPED_TRACE(each.what);
        temp_dir work;
        const fs::path& root = work.path();
        each.before(root);
        write_file(root / "src/slow.cpp", "int slow() { return 0; }\n");
        const auto pelk_build = [&] { return run({pelk_path(), "build", "--jobs", "2"}, project_run(root)); };
        const auto program = [&] { return run({(root / ".pelk/build/app/app").string()}).out; };
        if (each.first_build_made) {
            const run_result first = pelk_build();
            ASSERT_EQ(first.status, 0) << first.err;
            each.first_build_made(root);
        }
        {
            const fifo gate(root / "gate");
            const fifo main_done(root / "main.done");
            std::future<run_result> building = std::async(std::launch::async, pelk_build);
            const bool main_compiled = main_done.line_read(building);
            if (main_compiled) each.edit(root);
            gate.line_write();
            const run_result built = building.get();
            ASSERT_TRUE(main_compiled) << built.err;
            ASSERT_EQ(built.status, 0) << built.err;
        }
        const run_result next = pelk_build();
        ASSERT_EQ(next.status, 0) << next.err;
        const std::string printed_next = program();
        const run_result no_op = pelk_build();
        ASSERT_EQ(no_op.status, 0) << no_op.err;
        EXPECT_FALSE(has(no_op.err, "Compiling")) << no_op.err;

        fs::remove_all(root / ".pelk");
        const run_result clean = pelk_build();
        ASSERT_EQ(clean.status, 0) << clean.err;
        EXPECT_EQ(printed_next, program());
        EXPECT_EQ(printed_next, "2\n");
    }
}

}  // namespace incremental_lookups
