/*
 * Compares the paths, command lines, run paths and error texts that toolchain_driver makes with
 * texts written out in full. The helpers below build a toolchain, a driver and a target by hand,
 * and each test changes its own copies of them. Since the driver gets a fixed layout, no workspace
 * has to exist, and the paths under "/R" are only text. Just the tests that look for library files
 * touch the disk; they create empty files in a temporary directory and remove them at the end. No
 * compiler, linker or archiver is run.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/toolchain_driver.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::build_layout;
using ze::pm::target_descriptor;
using ze::pm::toolchain_descriptor;
using ze::pm::toolchain_driver;

// Sets only what differs from the descriptor's defaults. The "-I", "-o", "lib" and ".so" in the
// expected texts come from those defaults, so a change to one of them shows up here.
toolchain_descriptor generic_toolchain() {
    toolchain_descriptor t;
    t.name = "g++";
    t.compiler_executable = "/usr/bin/c++";
    t.compiler_options = {"-pthread"};
    t.object_build_options = {"-fPIC"};
    t.archiver_executable = "/usr/bin/ar";
    t.archiver_options = {"rcs"};
    // link_command doesn't read this field; the shared library case passes it in as the extra
    // words.
    t.linker_options = {"-fPIC", "-shared"};
    // One option maps to the compile only and the other to different words for compile and link,
    // so a mix-up of the two lists would show.
    t.option_mappings = {{"warnings-all", {"-Wall"}, {}}, {"threads", {"-pthread"}, {"-lpthread"}}};
    return t;
}

// Setting the layout keeps layout_for from looking for a workspace. The build directory is three
// levels below the root, which is the number of ".." that a run path needs to get back to it.
toolchain_driver driver_in(const fs::path& root, const std::string& name, toolchain_descriptor t = generic_toolchain()) {
    toolchain_driver driver;
    driver.toolchain = std::move(t);
    build_layout layout;
    layout.project_directory = root / "app";
    layout.build_directory = root / ".pelk" / "build" / name;
    layout.objects_directory = layout.build_directory / "objects";
    layout.workspace_directory = root;
    driver.layout = layout;
    return driver;
}

// Mixes relative with absolute directories and neutral names with a raw flag, so that one target
// goes through both branches of the path and the option handling.
target_descriptor app_target(std::string type = "executable") {
    target_descriptor target;
    target.name = "app";
    target.type = std::move(type);
    target.sources = {"src/main.cpp"};
    target.include_directories = {"include", "/opt/inc"};
    target.link_directories = {"lib"};
    target.link_libraries = {"m"};
    target.options = {"warnings-all", "-O2", "threads"};
    return target;
}

// Joins with single spaces to make the expected lines readable. A stray empty word inside the
// command would show as a double space and fail the comparison.
std::string words(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& word : argv) text += (text.empty() ? "" : " ") + word;
    return text;
}

TEST(toolchain_driver_commands, paths_in_the_build_tree) {
    auto driver = driver_in("/R", "app");
    auto target = app_target();
    EXPECT_EQ(driver.object_path("src/main.cpp", target), "/R/.pelk/build/app/objects/src/main.cpp.o");
    // Sources reached through ".." keep their objects inside this target's objects directory.
    EXPECT_EQ(driver.object_path("../common/x.cpp", target), "/R/.pelk/build/app/objects/__/common/x.cpp.o");
    // Four steps up would leave even the root "/R", yet each becomes a "__" and the object stays
    // below objects.
    EXPECT_EQ(driver.object_path("../../../../x.cpp", target), "/R/.pelk/build/app/objects/__/__/__/__/x.cpp.o");
    // The source is normalised first, so "src/.." cancels and one ".." is left, which gives one
    // "__".
    EXPECT_EQ(driver.object_path("src/../../x.cpp", target), "/R/.pelk/build/app/objects/__/x.cpp.o");
    // The same kind of source under another target name lands in that target's own tree, so two
    // targets don't overwrite each other's objects.
    EXPECT_EQ(driver_in("/R", "app_static").object_path("../lib.cpp", target),
              "/R/.pelk/build/app_static/objects/__/lib.cpp.o");
    // An absolute source keeps its directories below objects, without the root.
    EXPECT_EQ(driver.object_path("/opt/lib/x.cpp", target), "/R/.pelk/build/app/objects/opt/lib/x.cpp.o");
    EXPECT_EQ(driver.artifact_path(target), "/R/.pelk/build/app/app");
    EXPECT_EQ(driver.artifact_path(app_target("shared-library")), "/R/.pelk/build/app/libapp.so");
    EXPECT_EQ(driver.artifact_path(app_target("static-library")), "/R/.pelk/build/app/libapp.a");
    // Types that produce no file give an empty path.
    EXPECT_EQ(driver.artifact_path(app_target("header-library")), "");
    EXPECT_EQ(driver.artifact_path(app_target("data")), "");

    // Objects beside their sources when the object tree is the project itself.
    auto beside = driver;
    // The copy's layout is changed, not the driver's, so the objects directory now equals the
    // project directory and the branch for absolute sources is taken.
    beside.layout->objects_directory = beside.layout->project_directory;
    EXPECT_EQ(beside.object_path("/opt/lib/x.cpp", target), "/opt/lib/x.cpp.o");

    EXPECT_EQ(toolchain_driver::resolve("/src/app", "include"), "/src/app/include");
    // An absolute path ignores the base but is still normalised.
    EXPECT_EQ(toolchain_driver::resolve("/src/app", "/usr/include/../lib"), "/usr/lib");
    EXPECT_EQ(toolchain_driver::joined({}), "none");
    EXPECT_EQ(toolchain_driver::joined({"a", "b"}), "a, b");
}

TEST(toolchain_driver_commands, the_three_command_lines) {
    auto driver = driver_in("/R", "app");
    auto target = app_target();
    // "-pthread" appears twice because the toolchain's own options and the mapped "threads" each
    // bring it, and nothing removes repeats. The dependency file is the object's name with ".d",
    // directly after "-MF".
    EXPECT_EQ(words(driver.object_build_command("src/main.cpp", target)),
              "/usr/bin/c++ -pthread -fPIC -Wall -O2 -pthread -I/R/app/include -I/opt/inc -MD -MF "
              "/R/.pelk/build/app/objects/src/main.cpp.o.d -c /R/app/src/main.cpp -o "
              "/R/.pelk/build/app/objects/src/main.cpp.o");
    // "-Wall" is missing as "warnings-all" maps to no link words, and "threads" turns into
    // "-lpthread". There is no run path, as /R/app/lib holds no libm.so. With no linker set, the
    // compiler's path stands first.
    EXPECT_EQ(words(driver.link_command(target, {})),
              "/usr/bin/c++ -pthread -O2 -lpthread -L/R/app/lib -o /R/.pelk/build/app/app "
              "/R/.pelk/build/app/objects/src/main.cpp.o -lm");
    auto shared = app_target("shared-library");
    // The extra words come right after the program, then the soname, and then the toolchain's and
    // the target's flags.
    EXPECT_EQ(words(driver.link_command(shared, driver.toolchain.linker_options)),
              "/usr/bin/c++ -fPIC -shared -Wl,-soname,libapp.so -pthread -O2 -lpthread -L/R/app/lib -o "
              "/R/.pelk/build/app/libapp.so "
              "/R/.pelk/build/app/objects/src/main.cpp.o -lm");
    // The archiver gets no option, directory or library of the target.
    EXPECT_EQ(words(driver.archive_link_command(app_target("static-library"))),
              "/usr/bin/ar rcs /R/.pelk/build/app/libapp.a /R/.pelk/build/app/objects/src/main.cpp.o");
}

// Empty settings must drop their words altogether, and a sysroot must reach the compile and the
// link alike.
TEST(toolchain_driver_commands, toolchain_variations) {
    auto t = generic_toolchain();
    t.sysroot = "/opt/cross";
    // With both specifiers and the dependency options empty, the source and the object follow the
    // flags directly and there is no ".d" word.
    t.source_specifier_prefix = "";
    t.object_specifier_prefix = "";
    t.dependency_file_options = {};
    // A linker of its own takes the compiler's place in the link, while the compile keeps the
    // compiler.
    t.linker_executable = "/usr/bin/ld.gold";
    auto driver = driver_in("/R", "app", t);
    auto target = app_target();
    target.options = {};
    target.include_directories = {};
    EXPECT_EQ(words(driver.object_build_command("src/main.cpp", target)),
              "/usr/bin/c++ --sysroot=/opt/cross -pthread -fPIC /R/app/src/main.cpp "
              "/R/.pelk/build/app/objects/src/main.cpp.o");
    EXPECT_EQ(words(driver.link_command(target, {})),
              "/usr/bin/ld.gold --sysroot=/opt/cross -pthread -L/R/app/lib /R/.pelk/build/app/app "
              "/R/.pelk/build/app/objects/src/main.cpp.o -lm");
    // The sysroot word would be the second one, right after the compiler, so finding "-pthread"
    // there shows that it was left out.
    for (std::string sysroot : {"/", ""}) {
        driver.toolchain.sysroot = sysroot;
        EXPECT_EQ(driver.object_build_command("src/main.cpp", target)[1], "-pthread") << sysroot;
    }
    driver.toolchain.sysroot = "/opt/cross";
    // A sysroot is set again, but without an option to pass it in there is no word for it.
    driver.toolchain.sysroot_option_prefix = "";
    EXPECT_EQ(driver.object_build_command("src/main.cpp", target)[1], "-pthread");
}

TEST(toolchain_driver_commands, unmapped_options) {
    auto driver = driver_in("/R", "app");
    auto target = app_target();
    // Swaps in the given options and returns the error's text. When nothing is thrown it returns a
    // text of its own, so the comparison fails with something readable.
    auto message = [&](std::vector<std::string> options) -> std::string {
        target.options = std::move(options);
        try {
            driver.options_resolve(target);
        } catch (const ze::pm::runtime_exception& error) {
            return error.what();
        }
        return "no error";
    };
    // A neutral name that pelk knows but this toolchain doesn't map.
    EXPECT_EQ(message({"optimize-speed"}),
              "Target 'app' uses the compiler option 'optimize-speed', which toolchain 'g++' does not map. Options "
              "toolchain 'g++' maps: warnings-all, threads. A flag that has no neutral name is written as is, "
              "starting with '-'");
    // A name that isn't among the neutral ones at all, which changes only the reason in the
    // message.
    EXPECT_EQ(message({"fast"}),
              "Target 'app' uses the compiler option 'fast', which is not a compiler option pelk knows. Options "
              "toolchain 'g++' maps: warnings-all, threads. A flag that has no neutral name is written as is, "
              "starting with '-'");
    driver.toolchain.option_mappings.clear();
    // An empty option doesn't pass for a flag but fails the lookup like any other name. With the
    // mappings cleared, the list in the message reads "none".
    EXPECT_NE(message({""}).find("is not a compiler option pelk knows. Options toolchain 'g++' maps: none."),
              std::string::npos);
}

TEST(toolchain_driver_commands, dependency_files) {
    using list = std::vector<std::string>;
    // A backslash before the line's end continues the rule, and one before a space makes the space
    // part of the name.
    EXPECT_EQ(toolchain_driver::dependency_file_parse("main.o: src/main.cpp include/a.h \\\n include/b\\ c.h\n"),
              (list{"src/main.cpp", "include/a.h", "include/b c.h"}));
    // In a make rule "$$" stands for '$', "\#" for '#' and a doubled backslash for one. A
    // backslash before another letter stays as it is, and the second rule adds nothing.
    EXPECT_EQ(toolchain_driver::dependency_file_parse("o: a$$b c\\#d e\\\\f g\\x\nsecond: rule\n"),
              (list{"a$b", "c#d", "e\\f", "g\\x"}));
    // A line's end without a backslash ends the rule, so the name on the next line doesn't belong
    // to it. A text without a rule, or a rule without names, gives an empty list too.
    EXPECT_EQ(toolchain_driver::dependency_file_parse("o:\n a.h\n"), (list{}));
    EXPECT_EQ(toolchain_driver::dependency_file_parse("no rule here"), (list{}));
    EXPECT_EQ(toolchain_driver::dependency_file_parse("o: "), (list{}));
    // The colon after a drive letter doesn't end the target's name, and the carriage return isn't
    // taken as part of the last name.
    EXPECT_EQ(toolchain_driver::dependency_file_parse("C:/x.o: C:/x.cpp\r\n"), (list{"C:/x.cpp"}));
}

TEST(toolchain_driver_commands, library_files_found_for_the_up_to_date_test) {
    // The process id in the name keeps runs at the same time out of each other's files.
    fs::path root = fs::temp_directory_path() / ("pelk-libs-" + std::to_string(::getpid()));
    fs::create_directories(root / "app" / "lib");
    fs::create_directories(root / "app" / "more");
    // Empty files will do, since only their existence is looked at. The libm.so is there but isn't
    // linked below, so it must not be listed.
    for (auto name : {"lib/libz.so", "lib/libz.a", "more/libz.a", "more/libm.so"}) std::ofstream(root / "app" / name);
    auto driver = driver_in(root, "app");
    auto target = app_target();
    target.link_directories = {"lib", "more"};
    // "z" is found in three of its four possible places and "q" in none, so the eight candidates
    // shrink to three.
    target.link_libraries = {"z", "q"};
    auto files = driver.linked_library_files(target);
    // The order is part of what is checked: directory by directory, with the shared object before
    // the archive.
    EXPECT_EQ(files, (std::vector<fs::path>{root / "app/lib/libz.so", root / "app/lib/libz.a", root / "app/more/libz.a"}));
    fs::remove_all(root);
}

// A target that links a shared library the workspace built finds it at run time by a
// path relative to its own place, one of a directory outside the workspace that the
// loader doesn't search by the directory's own path; one of the loader's directories, or
// only an archive, adds no run path.
TEST(toolchain_driver_commands, run_paths_to_the_shared_libraries_of_the_workspace) {
    const fs::path root = fs::temp_directory_path() / ("pelk-run-paths-" + std::to_string(::getpid()));
    // A sibling of the root and not a child, so that its path relative to the workspace begins
    // with "..".
    const fs::path outside = root.string() + "-outside";
    const fs::path workspace = root / "w";
    // "z", "v" and "o" exist as shared libraries and "a" only as an archive, in one workspace
    // sysroot, one project directory and one place outside.
    for (const fs::path& file : {workspace / ".pelk/sysroot/usr/lib/libz.so", workspace / ".pelk/sysroot/usr/lib/liba.a",
                                 workspace / "app/lib/libv.so", outside / "libo.so"}) {
        fs::create_directories(file.parent_path());
        std::ofstream{file};
    }
    auto driver = driver_in(workspace, "app");
    auto target = app_target();
    target.options = {};
    // As pkg-config gives the sysroot's directory: through its pkgconfig directory.
    target.link_directories = {(workspace / ".pelk/sysroot/usr/lib/pkgconfig/../../lib").string(), "lib",
                               outside.string(), (workspace / ".pelk/sysroot/usr/lib").string()};
    // Keeps the run path and soname words of the link command in their order. The driver is
    // captured by reference, so changes made to it further down count here as well.
    const auto run_paths = [&](const target_descriptor& t) {
        std::vector<std::string> words;
        for (const std::string& word : driver.link_command(t, {})) {
            if (word.starts_with("-Wl,-rpath,") || word.starts_with("-Wl,-soname,")) words.push_back(word);
        }
        return words;
    };
    using list = std::vector<std::string>;
    target.link_libraries = {"z", "a", "v", "o"};
    // From .pelk/build/app two steps up reach .pelk and three reach the workspace. The first and
    // the last link directory are the same once normalised, so they give one entry, and the
    // directory outside is given by its full path.
    EXPECT_EQ(run_paths(target), (list{"-Wl,-rpath,$ORIGIN/../../sysroot/usr/lib/", "-Wl,-rpath,$ORIGIN/../../../app/lib/",
                                       "-Wl,-rpath," + outside.string()}));
    // Only the absolute entry is left; the two that begin with "$ORIGIN" are dropped.
    EXPECT_EQ(driver.outside_run_path(target), list{outside.string()});
    // The sysroot's directory holds libz.so too, but "z" is no longer linked, and an archive alone
    // doesn't earn a run path.
    target.link_libraries = {"a", "o", "m"};
    EXPECT_EQ(run_paths(target), list{"-Wl,-rpath," + outside.string()});
    target.link_libraries = {"a", "m"};
    EXPECT_EQ(run_paths(target), list{});
    // A directory that the loader searches by itself needs none; one whose path the link
    // editor or the loader would read otherwise (a comma, a colon) gets none.
    for (const char* system : {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
        // The place of libm.so differs between systems, so the first directory that has it is
        // tested and the others are passed over. Where none has it, nothing is checked.
        if (!fs::exists(fs::path(system) / "libm.so")) continue;
        auto with_system = target;
        with_system.link_directories = {system};
        EXPECT_EQ(run_paths(with_system), list{}) << system;
        break;
    }
    // The library does exist in both directories, so the odd character in the path is the only
    // reason to leave the entry out.
    for (const std::string odd : {"-a,b", "-a:b"}) {
        const fs::path directory = outside.string() + odd;
        fs::create_directories(directory);
        std::ofstream{directory / "libo.so"};
        auto with_odd = target;
        with_odd.link_directories = {directory.string()};
        with_odd.link_libraries = {"o"};
        EXPECT_EQ(run_paths(with_odd), list{}) << directory;
        fs::remove_all(directory);
    }
    // Nor does a toolchain whose programs run in another root.
    target.link_libraries = {"o"};
    // The library outside is still there and linked, so only the sysroot, which makes this a
    // toolchain for another root, can empty the list.
    auto other_root = driver;
    other_root.toolchain.sysroot = root.string();
    EXPECT_EQ(other_root.outside_run_path(target), list{});
    target.link_libraries = {"z"};
    target.type = "shared-library";
    // The soname comes before the run paths, and it is the file name alone, without the build
    // directory.
    EXPECT_EQ(run_paths(target), (list{"-Wl,-soname,libapp.so", "-Wl,-rpath,$ORIGIN/../../sysroot/usr/lib/"}));
    // The words come before the target's own flags, which may set them otherwise.
    target.options = {"-Wl,-soname,libapp.so.1"};
    const auto argv = driver.link_command(target, {});
    EXPECT_LT(std::find(argv.begin(), argv.end(), "-Wl,-soname,libapp.so"), std::find(argv.begin(), argv.end(), "-Wl,-soname,libapp.so.1"));
    // Other objects than ELF's shared objects know neither.
    driver.toolchain.shared_object_suffix = ".dll";
    // The library is also there under the new suffix, so the directory would still qualify. Only
    // the check for ".so" in link_command keeps both kinds of word out.
    for (const fs::path& file : {workspace / ".pelk/sysroot/usr/lib/libz.dll"}) std::ofstream{file};
    target.options = {};
    EXPECT_EQ(run_paths(target), list{});
    fs::remove_all(root);
    // This directory lies beside the root, so removing the root doesn't take it along.
    fs::remove_all(outside);
}

}  // namespace

namespace {

// Joining by plain concatenation where normalising would change nothing must give what
// the general path arithmetic gives.
TEST(toolchain_driver_commands, fast_joins_agree_with_path_arithmetic) {
    auto driver = driver_in("/R", "app");
    auto target = app_target();
    // The first three are normal and take the quick path. The others each have a reason to fall
    // back: ".", a doubled slash, "..", a leading or a trailing '/'. None climbs above the
    // project, as the expected path below knows nothing of "__".
    for (std::string source : {"main.cpp", "src/main.cpp", "a/b/c.cc", "./x.cpp", "src//y.cpp", "src/../z.cpp",
                               "src/./w.cpp", "/abs/v.cpp", "src/dir/"}) {
        // The same answer worked out with std::filesystem alone. For "src/dir/" the file name is
        // empty, so both sides give "src/dir/.o".
        fs::path expected = (fs::path("/R/.pelk/build/app/objects") / fs::path(source).parent_path() /
                             (fs::path(source).filename().string() + ".o"))
                                .lexically_normal();
        if (fs::path(source).is_absolute()) {
            // Joining the absolute source as it is would discard the objects directory, so its
            // root is removed first.
            expected = (fs::path("/R/.pelk/build/app/objects") / fs::path(source).relative_path().parent_path() /
                        (fs::path(source).filename().string() + ".o"))
                           .lexically_normal();
        }
        EXPECT_EQ(driver.object_path(source, target), expected) << source;
        EXPECT_EQ(toolchain_driver::resolve("/R/app", source),
                  fs::path(source).is_absolute() ? fs::path(source).lexically_normal()
                                                 : (fs::path("/R/app") / source).lexically_normal())
            << source;
    }
    // The base can also miss the quick path or need care in it: "/" must not get a second slash,
    // while a trailing '/' or a "." sends the base through the general arithmetic.
    EXPECT_EQ(toolchain_driver::resolve("/", "x"), "/x");
    EXPECT_EQ(toolchain_driver::resolve("/R/app/", "x"), "/R/app/x");
    EXPECT_EQ(toolchain_driver::resolve("/R/./app", "x"), "/R/app/x");
}

}  // namespace
