// Incremental builds that agree with a build from nothing: after each change to a built
// workspace, what the next build leaves (compile and link commands, the sysroot, the
// program's output) is what a build of the same tree in an empty .pelk leaves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/directory_tree.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/project_manager.hpp"
#include "ze/pm/session/build_workspace.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::build_options;
using ze::test::run_shell;
using ze::pm::project_manager;
using session = ze::pm::project_manager::session;

class incremental_build : public ze::pm::testing::build_workspace {
protected:
    // A static library with its header in include/, using the libraries named.
    void library(const std::string& name, const std::vector<std::string>& dependencies, const std::string& header,
                 const std::string& source) {
        write(name + "/package.json", R"({"schema": 6, "target": {"name": ")" + name +
                                          R"(", "type": "static-library", "version": "1.0.0", "sources": ["src/)" +
                                          name + R"(.cpp"], "include_directories": ["include"], "dependencies": [)" +
                                          listed(dependencies) + "]}}");
        write(name + "/include/" + name + ".hpp", header);
        write(name + "/src/" + name + ".cpp", source);
    }

    void program(const std::string& name, const std::vector<std::string>& dependencies, const std::string& source) {
        write(name + "/package.json", R"({"schema": 6, "target": {"name": ")" + name +
                                          R"(", "type": "executable", "sources": ["src/main.cpp"], "dependencies": [)" +
                                          listed(dependencies) + "]}}");
        write(name + "/src/main.cpp", source);
    }

    static std::string listed(const std::vector<std::string>& names) {
        std::string list;
        for (const auto& each : names) list += (list.empty() ? "\"" : ", \"") + each + "\"";
        return list;
    }

    // The messages of work done since the last `forget`, sorted: projects built side by
    // side say theirs in either order.
    std::vector<std::string> work_done() const {
        std::vector<std::string> seen;
        for (const char* start : {"Configuring", "Compiling", "Linking", "Installing", "Removing"}) {
            for (auto& message : infos_starting(start)) seen.push_back(std::move(message));
        }
        std::sort(seen.begin(), seen.end());
        return seen;
    }

    int build(const build_options& options) {
        session s(root, options);
        return project_manager::build_project(s);
    }

    // What a build leaves that a later one works from or a user sees: the compile
    // commands, the command of every artifact, every file of the sysroot, and what the
    // programs print.
    std::map<std::string, std::string> outcome(const std::vector<std::string>& programs) const {
        std::map<std::string, std::string> seen;
        seen["compile_commands.json"] = read(root / "compile_commands.json");
        for (fs::recursive_directory_iterator it(root / ".pelk/build"), end; it != end; ++it) {
            const fs::path& path = it->path();
            if (path.extension() == ".cmd" && path.parent_path().filename() != "objects" &&
                path.string().find("/objects/") == std::string::npos) {
                seen[path.lexically_relative(root).string()] = read(path);
            }
        }
        // A workspace that installs nothing has no sysroot.
        std::error_code none;
        for (fs::recursive_directory_iterator it(root / ".pelk/sysroot", none), end; it != end; ++it) {
            if (!it->is_regular_file()) continue;
            std::string text = read(it->path());
            // Which package an install record names as owner of the shared directories
            // depends on which was installed first.
            if (it->path().parent_path().filename() == "packages") {
                auto record = ze::pm::parse_json(text);
                record.erase("directories");
                text = record.dump(2);
            }
            seen[it->path().lexically_relative(root).string()] = text;
        }
        for (const auto& name : programs) {
            const auto [status, output] = run_shell("LD_LIBRARY_PATH='" + (root / ".pelk/sysroot/usr/lib").string() + "' '" +
                                                (root / ".pelk/build" / name / name).string() + "'");
            seen["running " + name] = std::to_string(status) + ": " + output;
        }
        return seen;
    }

    // Builds the tree as it stands on top of the last build, then from nothing, and
    // compares the two.
    void expect_as_clean(const build_options& options, const std::vector<std::string>& programs) {
        ASSERT_EQ(build(options), 0);
        const auto incremental = outcome(programs);
        fs::remove_all(root / ".pelk");
        fs::remove(root / "compile_commands.json");
        ASSERT_EQ(build(options), 0);
        const auto clean = outcome(programs);
        for (const auto& [what, text] : clean) {
            const auto found = incremental.find(what);
            EXPECT_TRUE(found != incremental.end() && found->second == text)
                << what << " after the incremental build:\n"
                << (found == incremental.end() ? std::string("(missing)") : found->second) << "\nafter a clean one:\n"
                << text;
        }
        for (const auto& [what, text] : incremental) {
            EXPECT_TRUE(clean.contains(what)) << what << " is left by the incremental build alone";
        }
    }
};

// app uses b, b uses a. a comes to use a new member x whose header its own public
// header includes, and later stops: app's pkg-config answer changes with a.pc although
// b.pc, all app names, stays the same.
TEST_F(incremental_build, a_change_two_levels_down_reaches_the_pkg_config_answer) {
    write("package.json", R"({"schema": 6, "members": ["x", "a", "b", "app"]})");
    library("x", {}, "#pragma once\nint x();\n", "#include \"x.hpp\"\nint x() { return 5; }\n");
    library("a", {}, "#pragma once\nint a();\n", "#include \"a.hpp\"\nint a() { return 1; }\n");
    library("b", {"a"}, "#pragma once\n#include \"a.hpp\"\nint b();\n", "#include \"b.hpp\"\nint b() { return a() + 1; }\n");
    program("app", {"b"}, "#include <cstdio>\n#include \"b.hpp\"\nint main() { std::printf(\"%d\\n\", b()); }\n");
    for (const std::uint32_t jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        build_options options;
        options.jobs = jobs;
        library("a", {}, "#pragma once\nint a();\n", "#include \"a.hpp\"\nint a() { return 1; }\n");
        program("app", {"b"}, "#include <cstdio>\n#include \"b.hpp\"\nint main() { std::printf(\"%d\\n\", b()); }\n");
        ASSERT_EQ(build(options), 0);

        library("a", {"x"}, "#pragma once\n#include \"x.hpp\"\ninline int a_and_x() { return x() * 10; }\nint a();\n",
                "#include \"a.hpp\"\nint a() { return 1; }\n");
        program("app", {"b"},
                "#include <cstdio>\n#include \"b.hpp\"\nint main() { std::printf(\"%d\\n\", b() + a_and_x()); }\n");
        expect_as_clean(options, {"app"});

        library("a", {}, "#pragma once\nint a();\n", "#include \"a.hpp\"\nint a() { return 1; }\n");
        program("app", {"b"}, "#include <cstdio>\n#include \"b.hpp\"\nint main() { std::printf(\"%d\\n\", b() + 1); }\n");
        expect_as_clean(options, {"app"});
    }
}

// Files put back from a backup (cp -p, tar x, rsync -t) keep their older times: each is
// seen as changed all the same, and what was made from it is made again. A build with
// nothing to do after that runs no tool at all.
TEST_F(incremental_build, files_put_back_with_older_times_are_made_from_again) {
    write("package.json", R"({"schema": 6, "members": ["a", "app"]})");
    write("a/package.json", R"({"schema": 6, "target": {"name": "a", "type": "static-library", "version": "1.0.0",
        "sources": ["src/a.cpp"], "include_directories": ["include"]}})");
    program("app", {"a", "ext"}, "");
    // A library built elsewhere, found through its .pc file, in two versions.
    write("pc/ext.pc", "prefix=" + (root / "ext").string() + "\nName: ext\nDescription: ext\nVersion: 1\n"
                       "Libs: -L${prefix}/lib -lext\n");
    for (const int n : {1, 2}) {
        const fs::path version = root / "ext" / std::to_string(n);
        write("ext/" + std::to_string(n) + "/ext.cpp", "int ext() { return " + std::to_string(n) + "; }\n");
        ASSERT_EQ(run_shell("cd '" + version.string() + "' && c++ -c ext.cpp -o ext.o && ar rcs libext.a ext.o").status, 0);
    }
    const auto text = [](const std::string& form, int n) {
        std::string out = form;
        for (std::size_t at; (at = out.find('N')) != std::string::npos;) out.replace(at, 1, std::to_string(n));
        return out;
    };
    struct file {
        const char* what;
        std::string path;
        std::function<void(int)> put;  // puts version 1 or 2 in place
    };
    const std::vector<file> files = {
        {"a source of the program", "app/src/main.cpp",
         [&](int n) {
             write("app/src/main.cpp", text("#include <cstdio>\n#include \"a.hpp\"\nint ext();\n"
                                            "int main() { std::printf(\"N %d %d %d\\n\", A, a(), ext()); }\n",
                                            n));
         }},
        {"the public header of the library", "a/include/a.hpp",
         [&](int n) { write("a/include/a.hpp", text("#pragma once\nconstexpr int A = N;\nint a();\n", n)); }},
        {"a source of the library", "a/src/a.cpp",
         [&](int n) { write("a/src/a.cpp", text("#include \"a.hpp\"\nint a() { return A * 10 + N; }\n", n)); }},
        {"the prebuilt library the program links", "ext/lib/libext.a",
         [&](int n) {
             fs::create_directories(root / "ext/lib");
             fs::copy_file(root / "ext" / std::to_string(n) / "libext.a", root / "ext/lib/libext.a",
                           fs::copy_options::overwrite_existing);
         }},
    };
    for (const file& each : files) each.put(2);
    // Tools that note each run, to tell that a build with nothing to do runs none.
    for (const auto& [tool, real] : {std::pair{"c++", "/usr/bin/g++"}, std::pair{"ar", "/usr/bin/ar"}}) {
        const fs::path path = write(std::string("bin/noting-") + tool, "#!/bin/sh\necho \"$*\" >> '" +
                                                                        (root / "tools.log").string() + "'\nexec " +
                                                                        real + " \"$@\"\n");
        fs::permissions(path, fs::perms::owner_all);
    }
    toolchain_write("noting", (root / "bin/noting-c++").string(), (root / "bin/noting-ar").string());
    for (const std::uint32_t jobs : {1u, 4u}) {
        build_options options;
        options.jobs = jobs;
        options.toolchain = "noting";
        for (const file& each : files) {
            SCOPED_TRACE(std::string(each.what) + ", jobs " + std::to_string(jobs));
            each.put(2);
            ASSERT_EQ(build(options), 0);
            // Version 1 comes back as the backup kept it, with the time it had then.
            each.put(1);
            fs::last_write_time(root / each.path, fs::file_time_type::clock::now() - std::chrono::hours(1));
            expect_as_clean(options, {"app"});

            fs::remove(root / "tools.log");
            pkg_config_runs();
            forget();
            ASSERT_EQ(build(options), 0);
            EXPECT_FALSE(fs::exists(root / "tools.log")) << read(root / "tools.log");
            EXPECT_EQ(pkg_config_runs(), std::vector<std::string>{});
        }
    }
}

// Only what changed in content is installed, and only what reads a changed file is
// linked again: a header touched without a change reinstalls nothing and relinks
// nobody, and a header added to one library installs that library and relinks none of
// its users.
TEST_F(incremental_build, what_did_not_change_in_content_is_neither_installed_nor_linked_again) {
    write("package.json", R"({"schema": 6, "members": ["a", "s", "app"]})");
    library("a", {}, "#pragma once\nint a();\n", "#include \"a.hpp\"\nint a() { return 1; }\n");
    write("s/package.json", R"({"schema": 6, "target": {"name": "s", "type": "shared-library", "version": "1.0.0",
        "sources": ["src/s.cpp"], "include_directories": ["include"], "dependencies": ["a"]}})");
    write("s/include/s.hpp", "#pragma once\nint s();\n");
    write("s/src/s.cpp", "#include \"a.hpp\"\n#include \"s.hpp\"\nint s() { return a() + 10; }\n");
    program("app", {"a", "s"},
            "#include <cstdio>\n#include \"a.hpp\"\n#include \"s.hpp\"\n"
            "int main() { std::printf(\"%d\\n\", a() + s()); }\n");
    const std::string into = " into " + (root / ".pelk/sysroot").string();
    struct step {
        const char* change;
        std::function<void()> make;
        std::vector<std::string> work;  // sorted
    };
    const std::vector<step> steps = {
        {"a's public header touched",
         [&] { fs::last_write_time(root / "a/include/a.hpp", fs::file_time_type::clock::now()); },
         {"Compiling src/a.cpp"}},
        {"a header added to a", [&] { write("a/include/unused.hpp", "#pragma once\n"); }, {"Installing a" + into}},
        {"a header added to s", [&] { write("s/include/unused.hpp", "#pragma once\n"); }, {"Installing s" + into}},
        {"s's public header touched",
         [&] { fs::last_write_time(root / "s/include/s.hpp", fs::file_time_type::clock::now()); },
         {"Compiling src/s.cpp"}},
    };
    for (const std::uint32_t jobs : {1u, 4u}) {
        build_options options;
        options.jobs = jobs;
        ASSERT_EQ(build(options), 0);
        for (const step& each : steps) {
            SCOPED_TRACE(std::string(each.change) + ", jobs " + std::to_string(jobs));
            each.make();
            const auto sysroot_before = ze::test::stamped_tree_of(root / ".pelk/sysroot");
            forget();
            ASSERT_EQ(build(options), 0);
            EXPECT_EQ(work_done(), each.work);
            if (each.work.size() == 1 && each.work.front().starts_with("Compiling")) {
                EXPECT_EQ(ze::test::stamped_tree_of(root / ".pelk/sysroot"), sysroot_before);
            }
            const auto seen = outcome({"app"});
            expect_as_clean(options, {"app"});
            EXPECT_EQ(seen.at("running app"), "0: 12\n");
        }
        fs::remove(root / "a/include/unused.hpp");
        fs::remove(root / "s/include/unused.hpp");
    }
}

// What a compile looked up, not only what it found: a header appearing where the compiler
// would find it first, a __has_include coming true, a header replaced with its old time
// and size, an include directory's link switched, and the variables the compiler searches
// by. After each change the next build leaves what a build from nothing leaves, and a
// build after it compiles and links nothing.
TEST_F(incremental_build, a_change_to_what_a_compile_looked_up_is_compiled_again) {
    write("package.json", R"({"schema": 6, "members": ["app"]})");
    const auto app = [&](const std::string& include_directories, const std::string& tasks = "") {
        write("app/package.json", R"({"schema": 6, "target": {"name": "app", "type": "executable", "sources": ["src/main.cpp"],
            "include_directories": [)" + include_directories + "]}" + (tasks.empty() ? "" : R"(, "tasks": {)" + tasks + "}") + "}");
    };
    const std::string main_printing = "#include <cstdio>\n#include \"v.hpp\"\nint main() { std::printf(\"%d\\n\", V); }\n";
    // A file given the time and change of another: its bytes differ, its size and time don't.
    const auto same_stamp = [&](const std::string& path, const std::string& like) {
        struct ::stat status {};
        ASSERT_EQ(::stat((root / like).c_str(), &status), 0);
        const struct ::timespec times[2] = {status.st_atim, status.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (root / path).c_str(), times, 0), 0);
    };
    struct variable_guard {
        ~variable_guard() {
            for (const char* name : {"CPATH", "CPLUS_INCLUDE_PATH", "COMPILER_PATH"}) ::unsetenv(name);
        }
    } variables;
    struct change {
        const char* what;
        std::function<void()> before;  // the tree of the first build
        std::function<void()> make;    // the change
        bool hooks = false;            // a hook runs at every build
    };
    const std::vector<change> changes = {
        {"a header appearing in the include directory searched first",
         [&] {
             app(R"("inc1", "inc2")");
             write("app/inc1/.keep", "");
             write("app/inc2/v.hpp", "#define V 1\n");
             write("app/src/main.cpp", main_printing);
         },
         [&] { write("app/inc1/v.hpp", "#define V 2\n"); }},
        {"a header appearing beside the source, ahead of the one found through -I",
         [&] {
             app(R"("inc")");
             write("app/inc/v.hpp", "#define V 1\n");
             write("app/src/main.cpp", main_printing);
         },
         [&] { write("app/src/v.hpp", "#define V 2\n"); }},
        {"__has_include coming true",
         [&] {
             app(R"("inc1", "inc2")");
             write("app/inc2/v.hpp", "#if __has_include(<extra.hpp>)\n#include <extra.hpp>\n#else\n#define V 1\n#endif\n");
             write("app/src/main.cpp", main_printing);
         },
         [&] { write("app/inc2/extra.hpp", "#define V 2\n"); }},
        {"a header written by a pre_build hook into a directory searched first",
         [&] {
             app(R"("gen", "inc")", R"("pre_build": "if [ -f next/v.hpp ] && ! cmp -s next/v.hpp gen/v.hpp; then mkdir -p gen && cp next/v.hpp gen/v.hpp; fi")");
             write("app/inc/v.hpp", "#define V 1\n");
             write("app/src/main.cpp", main_printing);
         },
         [&] { write("app/next/v.hpp", "#define V 2\n"); },
         true},
        {"a header rewritten in place with its old time and size",
         [&] {
             app(R"("inc")");
             write("app/inc/v.hpp", "#define V 1\n");
             write("app/inc/old.hpp", "");
             write("app/src/main.cpp", main_printing);
         },
         [&] {
             same_stamp("app/inc/old.hpp", "app/inc/v.hpp");
             std::ofstream(root / "app/inc/v.hpp", std::ios::in | std::ios::out) << "#define V 2\n";
             same_stamp("app/inc/v.hpp", "app/inc/old.hpp");
         }},
        {"a header replaced by another file with its old time and size",
         [&] {
             app(R"("inc")");
             write("app/inc/v.hpp", "#define V 1\n");
             write("app/src/main.cpp", main_printing);
         },
         [&] {
             write("app/inc/v.hpp.new", "#define V 2\n");
             same_stamp("app/inc/v.hpp.new", "app/inc/v.hpp");
             fs::rename(root / "app/inc/v.hpp.new", root / "app/inc/v.hpp");
         }},
        {"an include directory's link switched to one whose header has the same time and size",
         [&] {
             app(R"("inc")");
             write("app/one/v.hpp", "#define V 1\n");
             write("app/two/v.hpp", "#define V 2\n");
             same_stamp("app/two/v.hpp", "app/one/v.hpp");
             fs::create_directory_symlink("one", root / "app/inc");
             write("app/src/main.cpp", main_printing);
         },
         [&] {
             fs::remove(root / "app/inc");
             fs::create_directory_symlink("two", root / "app/inc");
         }},
        {"CPATH naming another directory",
         [&] {
             app("");
             write("app/one/v.hpp", "#define V 1\n");
             write("app/two/v.hpp", "#define V 2\n");
             ::setenv("CPATH", (root / "app/one").c_str(), 1);
             write("app/src/main.cpp", main_printing);
         },
         [&] { ::setenv("CPATH", (root / "app/two").c_str(), 1); }},
        {"CPLUS_INCLUDE_PATH naming a directory searched first",
         [&] {
             app("");
             write("app/one/v.hpp", "#define V 1\n");
             write("app/two/v.hpp", "#define V 2\n");
             ::setenv("CPLUS_INCLUDE_PATH", (root / "app/two").c_str(), 1);
             write("app/src/main.cpp", main_printing);
         },
         [&] { ::setenv("CPLUS_INCLUDE_PATH", ((root / "app/one").string() + ":" + (root / "app/two").string()).c_str(), 1); }},
        {"COMPILER_PATH set", [&] {
             app(R"("inc")");
             write("app/inc/v.hpp", "#define V 1\n");
             write("app/src/main.cpp", main_printing);
         },
         [&] { ::setenv("COMPILER_PATH", (root / "app/nothing").c_str(), 1); }},
    };
    for (const change& each : changes) {
        SCOPED_TRACE(each.what);
        for (const char* name : {"CPATH", "CPLUS_INCLUDE_PATH", "COMPILER_PATH"}) ::unsetenv(name);
        fs::remove_all(root / "app");
        fs::remove_all(root / ".pelk");
        each.before();
        build_options options;
        ASSERT_EQ(build(options), 0);
        const std::string first = outcome({"app"}).at("running app");
        each.make();
        expect_as_clean(options, {"app"});
        if (std::string_view(each.what).starts_with("COMPILER_PATH")) {
            EXPECT_EQ(outcome({"app"}).at("running app"), first);
        } else {
            EXPECT_NE(outcome({"app"}).at("running app"), first);
        }
        forget();
        ASSERT_EQ(build(options), 0);
        EXPECT_EQ(infos_starting("Compiling"), std::vector<std::string>{});
        EXPECT_EQ(infos_starting("Linking"), std::vector<std::string>{});
        if (!each.hooks) {
            EXPECT_EQ(work_done(), std::vector<std::string>{});
        }
    }
}

}  // namespace
