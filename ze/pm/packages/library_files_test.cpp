// Library discovery of native_package_support, against fixture roots and the link editor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/file_text.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/packages/native_package_support.hpp"
#include "ze/pm/packages/package_config_manager.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using support = native_package_support;
using strings = std::vector<std::string>;
using optional_strings = std::optional<strings>;
using test::scratch_directory;
using test::write_file;

constexpr char multiarch[] = "/usr/lib/x86_64-linux-gnu";

// A real shared object of this machine, so the link editor accepts the fixture.
fs::path some_shared_object() { return fs::canonical("/lib64/ld-linux-x86-64.so.2"); }

void elf(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(some_shared_object(), path, fs::copy_options::overwrite_existing);
}

// A Debian-like root: lib links to usr/lib, libraries reached through absolute links,
// a linker script with a comment, GROUP, AS_NEEDED and an archive, and a static-only
// library.
struct fixture_root {
    scratch_directory root{"pelk-libroot"};

    fixture_root() {
        const fs::path r = root.path();
        fs::create_directories(r / "usr/lib/x86_64-linux-gnu");
        fs::create_symlink("usr/lib", r / "lib");
        elf(r / "usr/lib/x86_64-linux-gnu/libz.so.1.2.13");
        fs::create_symlink("libz.so.1.2.13", r / "usr/lib/x86_64-linux-gnu/libz.so.1");
        // Absolute, and through /lib: must be followed inside the root.
        fs::create_symlink("/lib/x86_64-linux-gnu/libz.so.1", r / "usr/lib/x86_64-linux-gnu/libz.so");
        elf(r / "usr/lib/x86_64-linux-gnu/libfoo.so.1");
        elf(r / "usr/lib/x86_64-linux-gnu/libbar.so.1");
        // An archive header with nothing behind it is an empty archive, which is enough for ld in
        // the comparison below.
        write_file(r / "usr/lib/x86_64-linux-gnu/libfoo_nonshared.a", "!<arch>\n");
        // The comment names a file that doesn't exist, so discovery succeeds only if comments are
        // removed. OUTPUT_FORMAT and its argument must fall away as words without a leading slash.
        // The shared objects are named through /lib, so the link to usr/lib has to be followed for
        // them too.
        write_file(r / "usr/lib/x86_64-linux-gnu/libfoo.so",
                   "/* GNU ld script\n   GROUP ( /lib/missing.so ) */\n"
                   "OUTPUT_FORMAT(elf64-x86-64)\n"
                   "GROUP ( /lib/x86_64-linux-gnu/libfoo.so.1 /usr/lib/x86_64-linux-gnu/libfoo_nonshared.a  "
                   "AS_NEEDED ( /lib/x86_64-linux-gnu/libbar.so.1 ) )\n");
        write_file(r / "usr/lib/libst.a", "!<arch>\n");
    }
    const fs::path& path() const { return root.path(); }
};

TEST(library_files, directories_given_then_multiarch_then_standard) {
    fixture_root f;
    const std::string r = f.path().string();
    // Sorts before x86_64-linux-gnu, and is expected twice: under /usr/lib, and under /lib through
    // the link. The riscv64 name matches the pattern as well but is a plain file, so it is left
    // out.
    fs::create_directories(f.path() / "usr/lib/aarch64-linux-gnu");
    write_file(f.path() / "usr/lib/riscv64-linux-gnu", "not a directory");
    // In turn: cut to its inside form, kept, dropped as relative, and kept because it is the root
    // with nothing below it. The given directories need not exist.
    EXPECT_EQ(support::library_directories(f.path(), {r + "/usr/lib/extra", "/opt/lib", "relative/lib", r + "/"}),
              (strings{"/usr/lib/extra", "/opt/lib", r + "/", "/usr/lib/aarch64-linux-gnu", multiarch,
                       "/lib/aarch64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/lib64", "/usr/lib", "/lib"}));
    // On the running system, -L directories stay as given.
    const strings system = support::library_directories("/", {"/usr/lib/extra"});
    // One given directory and the standard four; what lies between them depends on the machine.
    // This has to be an ASSERT, since end() - 4 below needs that many elements.
    ASSERT_GE(system.size(), 5u);
    EXPECT_EQ(system.front(), "/usr/lib/extra");
    EXPECT_EQ(strings(system.end() - 4, system.end()), (strings{"/usr/lib64", "/lib64", "/usr/lib", "/lib"}));
}

TEST(library_files, resolved_never_leaves_the_root) {
    fixture_root f;
    const fs::path r = f.path();
    // Three links: libz.so starts over at the root with /lib/..., lib leads to usr/lib, and
    // libz.so.1 to the file with the full version.
    EXPECT_EQ(support::resolved(r, "/usr/lib/x86_64-linux-gnu/libz.so"), "/usr/lib/x86_64-linux-gnu/libz.so.1.2.13");
    // lib becomes usr/lib, so three of the four ".." reach the top and the fourth stays there. The
    // fixture has no etc/passwd; missing names are kept.
    EXPECT_EQ(support::resolved(r, "/lib/x86_64-linux-gnu/../../../../etc/./passwd"), "/etc/passwd");
    // Two ".." would reach the top from /usr/lib, and the other three change nothing. The
    // remaining lib is then walked from there and leads to usr/lib.
    fs::create_symlink("../../../../..", r / "usr/lib/up");
    EXPECT_EQ(support::resolved(r, "/usr/lib/up/lib"), "/usr/lib");
    fs::create_symlink("loop-b", r / "loop-a");
    fs::create_symlink("loop-a", r / "loop-b");
    // The limit is even, so once it is used up the name at hand is loop-a again.
    EXPECT_EQ(support::resolved(r, "/loop-a"), "/loop-a");  // after 40 links, names are taken as they are
}

TEST(library_files, shared_library_files_of_fixture_names) {
    fixture_root f;
    const fs::path r = f.path();
    const std::string z = std::string(multiarch) + "/libz.so.1.2.13";
    const std::string foo = std::string(multiarch) + "/libfoo.so.1";
    const std::string bar = std::string(multiarch) + "/libbar.so.1";
    struct row {
        strings directories;
        strings names;
        optional_strings files;
    };
    // An empty list and nullopt are different answers: "st" is found but is an archive, while
    // "none" isn't found and voids the result even though z was. The second row shows that files
    // come sorted by path and without duplicates, not in the order of the names.
    const row rows[] = {
        {{}, {"z"}, strings{z}},
        {{}, {"foo", "z", "z"}, strings{bar, foo, z}},
        {{}, {":libz.so.1"}, strings{z}},
        {{}, {"st"}, strings{}},  // an archive alone contributes nothing
        {{}, {"z", "none"}, std::nullopt},
        {{"relative"}, {"z"}, strings{z}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(support::shared_library_files(r, row.directories, row.names), row.files) << row.names.front();

    // .so before .a in one directory; an earlier directory before both.
    write_file(r / "opt/a/libm.a", "!<arch>\n");
    elf(r / "opt/a/libm.so");
    write_file(r / "opt/b/libq.a", "!<arch>\n");
    elf(r / "usr/lib/libq.so");
    EXPECT_EQ(support::shared_library_files(r, {(r / "opt/a").string()}, {"m"}), strings{"/opt/a/libm.so"});
    // The archive lies in the directory searched first, so the shared object in /usr/lib isn't
    // reached: the list is there, but empty.
    EXPECT_EQ(support::shared_library_files(r, {"/opt/b"}, {"q"}), strings{});
}

TEST(library_files, scripts_that_lead_nowhere_make_no_list) {
    fixture_root f;
    const fs::path r = f.path();
    const auto script = [&](const std::string& text) {
        write_file(r / "usr/lib/libs.so", text);
        return support::shared_library_files(r, {}, {"s"});
    };
    // The archive is dropped from the inputs, and a script left without inputs fails, unlike an
    // archive asked for by name.
    EXPECT_EQ(script("GROUP ( /usr/lib/libst.a )"), std::nullopt);
    EXPECT_EQ(script("GROUP ( libz.so.1 -lz )"), std::nullopt);
    EXPECT_EQ(script("INPUT ( /usr/lib/gone.so )"), std::nullopt);
    EXPECT_EQ(script("INPUT ( /usr/lib/x86_64-linux-gnu/libfoo.so )"), std::nullopt);  // a script behind a script
    EXPECT_EQ(script("/* never closed INPUT(/usr/lib/x86_64-linux-gnu/libz.so.1)"), std::nullopt);
    EXPECT_EQ(support::script_inputs("INPUT(/a.so,/b.a,/c.so.2)/* x */ / /"), (strings{"/a.so", "/c.so.2", "/", "/"}));

    // Not a regular file: a FIFO is no library and must not block the search.
    ASSERT_EQ(::mkfifo((r / "usr/lib/libfifo.so").c_str(), 0644), 0);
    // The search accepts a file of whatever kind, so the FIFO is found by name and refused only
    // once it is opened and seen to be no regular file.
    EXPECT_EQ(support::shared_library_files(r, {}, {"fifo"}), std::nullopt);
    // A big file that is no shared object is no script either.
    write_file(r / "usr/lib/libbig.so", "INPUT(/usr/lib/x86_64-linux-gnu/libz.so.1)" + std::string(1 << 20, ' '));
    EXPECT_EQ(support::shared_library_files(r, {}, {"big"}), std::nullopt);
}

// The shared objects the link editor opens for the names, each resolved inside the root.
strings opened_by_link_editor(const fs::path& root, const std::string& names) {
    const std::string r = root.string();
    // -t makes ld print the files it opens. The = at the start of a -L directory stands for the
    // sysroot, which keeps the search inside the fixture.
    const auto result = test::run_shell("ld --sysroot=" + r + " -nostdlib -shared -t -o " + r + "/out.so -L=" +
                                        multiarch + " -L=/usr/lib " + names);
    EXPECT_EQ(result.status, 0) << result.output;
    strings files;
    for (const auto& line : support::lines(result.output)) {
        if (line.rfind(r + "/", 0) != 0 || line.size() < 2 || line.compare(line.size() - 2, 2, ".a") == 0) continue;
        // ld prints a path as it found it, links included; cut and resolved, it has the form that
        // discovery returns.
        const std::string file = support::resolved(root, line.substr(r.size()));
        // The linker script libfoo.so is printed as well; looking at the first bytes leaves just
        // the shared objects.
        if (test::read_file(root / fs::path(file).relative_path()).rfind("\x7F" "ELF", 0) == 0) files.push_back(file);
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

TEST(library_files, agrees_with_the_link_editor) {
    PELK_REQUIRE_PEER(test::have_program("ld"), "binutils");
    fixture_root f;
    // Same directories in the same order as the -L options above. If discovery gives up, "none"
    // takes the place of the list, so the comparison fails instead of throwing.
    EXPECT_EQ(opened_by_link_editor(f.path(), "-lz -lfoo -lst"),
              support::shared_library_files(f.path(), {multiarch, "/usr/lib"}, {"z", "foo", "st"}).value_or(strings{"none"}));
}

// Run alone under strace by the next test: discovery between two marker look-ups.
TEST(library_files, strace_subject) {
    const char* root = std::getenv("PELK_LIBRARY_FILES_ROOT");
    if (root == nullptr) GTEST_SKIP() << "run by library_files.opens_nothing_outside_the_root";
    ::access("/pelk-discovery-begin", F_OK);
    // The directory has the root in front, so the cut in library_directories is traced as well.
    // The access calls around this one matter for the lines they leave in the log, not for their
    // results.
    const auto files = support::shared_library_files(root, {std::string(root) + multiarch}, {"z", "foo", "st"});
    ::access("/pelk-discovery-end", F_OK);
    EXPECT_TRUE(files.has_value());
}

TEST(library_files, opens_nothing_outside_the_root) {
    PELK_REQUIRE_PEER(test::have_program("strace"), "strace");
    fixture_root f;
    scratch_directory log_directory;
    const fs::path log = log_directory / "trace";
    // The test binary runs itself again with strace_subject alone selected. Its path uses this
    // process's id because /proc/self would mean whichever process looks it up. Leak detection is
    // off because LeakSanitizer doesn't work under ptrace.
    const auto result = test::run_shell("ASAN_OPTIONS=detect_leaks=0 PELK_LIBRARY_FILES_ROOT=" + f.path().string() + " strace -f -qq -o " +
                                        log.string() + " -e trace=%file /proc/" + std::to_string(::getpid()) +
                                        "/exe --gtest_filter=library_files.strace_subject");
    ASSERT_EQ(result.status, 0) << result.output;
    bool inside = false;
    int seen = 0;
    for (const auto& line : support::lines(test::read_file(log))) {
        if (line.find("/pelk-discovery-begin") != std::string::npos) inside = true;
        if (line.find("/pelk-discovery-end") != std::string::npos) inside = false;
        const std::size_t quote = line.find('"');
        // The opening marker lies outside the root itself, so its own line must be passed over
        // along with lines that hold no path.
        if (!inside || quote == std::string::npos || line.find("/pelk-discovery-begin") != std::string::npos) continue;
        const std::string path = line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
        if (path.empty()) continue;  // fstat of an open descriptor
        ++seen;
        EXPECT_EQ(path.rfind(f.path().string(), 0), 0u) << line;
    }
    // With no markers or an empty log the loop would check nothing and pass; this makes that a
    // failure.
    EXPECT_GT(seen, 5);
}

TEST(library_files, zlib_on_this_system) {
    const auto flags = package_config_manager::linked_libraries("zlib", {});
    PELK_REQUIRE_PEER(flags && fs::exists("/usr/lib/x86_64-linux-gnu/libz.so"), "zlib1g-dev");
    const auto files = support::shared_library_files("/", flags->link_directories, flags->link_libraries);
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->front(), fs::canonical("/usr/lib/x86_64-linux-gnu/libz.so").string());
}

}  // namespace
}  // namespace ze::pm
