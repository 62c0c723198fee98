/*
 * Runs real shell commands, lays out throwaway directory trees and compares what the packaging
 * helpers return, throw or log with exact text, so a change of wording in a helper shows up here.
 * Commands go through one runner, which turns a failure into an exception and a success with
 * something to say into a journal entry; options made for a database change alter what it passes
 * on. Tests that read the journal share its dispatcher: they clear it, connect a listener that
 * fills a local vector, and clear it again before that vector goes away. The dependency tests need
 * no package database, since lambdas stand in for the owner lookup and the fallback name.
 */
#include "ze/pm/packages/native_package_support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "core/log/journal.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/message_of.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using support = native_package_support;
using strings = std::vector<std::string>;
using test::message_of;
using test::scratch_directory;
using test::write_file;

// The command in a message is quoted so that it can be pasted into a shell. A single quote inside
// an argument closes the quoting, adds an escaped quote and opens it again, which is the '\'' in
// the expected texts.
TEST(native_package_support, run_reports_the_command_and_what_it_said) {
    EXPECT_EQ(support::run({"sh", "-c", "echo out"}, "greet").out, "out\n");
    struct row {
        strings argv;
        std::string message;
    };
    // The detail under the status line is the error output without its trailing blanks, so "err  "
    // ends as "err". Standard output takes its place only when the error output is wholly empty,
    // as in the second row. A program that can't be found gives status 127, as a shell would, with
    // a line of pelk's own as the detail.
    const row rows[] = {
        {{"sh", "-c", "echo out; echo 'err  ' >&2; exit 3"},
         "Couldn't greet: `sh -c 'echo out; echo '\\''err  '\\'' >&2; exit 3'` exited with status 3\nerr"},
        {{"sh", "-c", "echo only out; exit 1"}, "Couldn't greet: `sh -c 'echo only out; exit 1'` exited with status 1\nonly out"},
        // Error output of blanks only gives no detail, even with standard output.
        {{"sh", "-c", "echo out; echo ' ' >&2; exit 2"}, "Couldn't greet: `sh -c 'echo out; echo '\\'' '\\'' >&2; exit 2'` exited with status 2"},
        {{"sh", "-c", "exit 4"}, "Couldn't greet: `sh -c 'exit 4'` exited with status 4"},
        {{"pelk-no-such-tool"}, "Couldn't greet: `pelk-no-such-tool` exited with status 127\npelk: 'pelk-no-such-tool' was not found"},
    };
    for (const auto& r : rows) EXPECT_EQ(message_of([&] { support::run(r.argv, "greet"); }), r.message);
}

// What a tool writes on its error output reaches the user also when it succeeds, in
// printable form; a maintainer script that failed while the tool went on is named.
TEST(native_package_support, a_tool_that_succeeds_is_heard_and_a_failed_script_named) {
    // The listener holds this vector by reference, so the dispatcher has to be cleared before the
    // test returns. Only warnings are kept; entries of other levels would not show up in the
    // checks below.
    std::vector<std::string> said;
    core::log::journal::dispatcher().clear();
    core::log::journal::dispatcher().connect([&said](const core::log::journal_entry& entry) {
        if (entry.level == core::log::journal_level::warn) said.push_back(entry.message);
    });
    // The doubled percent sign is for the shell's printf, which writes one. The second line is an
    // escape sequence that would set a terminal's title; its ESC and BEL bytes each come out as a
    // question mark, giving "?]0;title?".
    const strings rpm_like{"sh", "-c",
                           "echo progress; printf 'warning: %%post(demo-1-1.x86_64) scriptlet failed, exit status "
                           "3\\n\\033]0;title\\007\\n' >&2"};
    const process_result result = support::run(rpm_like, "install demo");
    EXPECT_EQ(result.out, "progress\n");
    ASSERT_EQ(said.size(), 1u);
    // In the logged text the line that begins with "warning:" is indented by two blanks and the
    // other one is not. The final line feed of the tool's output is dropped.
    EXPECT_EQ(said[0], "`" + process_runner::join(rpm_like) +
                           "` said:\n  warning: %post(demo-1-1.x86_64) scriptlet failed, exit status 3\n?]0;title?");
    said.clear();
    // For rpm the script, the package and the status are read from the tool's own line: %post
    // becomes "post-install", and the name is the one in brackets, without the ".rpm" of the
    // argument. Pacman's line names no package, so there the argument is used, and no status is
    // given.
    support::script_failures_warn("rpm", "demo-1-1.x86_64.rpm", result.err);
    EXPECT_EQ(said, strings{"The post-install script of demo-1-1.x86_64 failed, exit status 3: rpm went on"});
    said.clear();
    support::script_failures_warn("pacman", "demo", "error: command failed to execute correctly\n");
    EXPECT_EQ(said, strings{"The install script of demo failed: pacman went on"});

    // Standard output alone, and error output of blanks, say nothing.
    said.clear();
    // Two blanks on the error output count as silence, so a successful run logs nothing. An empty
    // error text likewise gives no script warning.
    support::run({"sh", "-c", "echo fine; echo '  ' >&2"}, "greet");
    support::script_failures_warn("rpm", "demo", "");
    EXPECT_EQ(said, strings{});
    // A failure's detail is printable too.
    EXPECT_EQ(message_of([] { support::run({"sh", "-c", "printf 'bad\\033[2J\\n' >&2; exit 1"}, "greet"); }),
              "Couldn't greet: `sh -c 'printf '\\''bad\\033[2J\\n'\\'' >&2; exit 1'` exited with status 1\nbad?[2J");
    core::log::journal::dispatcher().clear();
}

// A database change's maintainer scripts speak on the tool's standard output as well as on
// its error output (pacman gives them only the first): both reach the user, the standard
// output first, whether the tool fails or goes on, as a warning when the tool wrote to its
// error output.
TEST(native_package_support, a_database_changes_scripts_are_heard_whatever_the_status) {
    scratch_directory root;
    // These options are what marks a run as a database change. The same commands run below with
    // and without them, so a difference in the result comes from the options alone.
    const process_options change = support::database_change("dpkg", root.path());
    const strings failing{"sh", "-c", "echo 'Setting up demo (1) ...'; echo POSTINST-BROKE-HERE; "
                                      "echo 'dpkg: error processing package demo' >&2; exit 1"};
    // With the options, the detail is standard output followed by error output, which keeps the
    // script's "POSTINST-BROKE-HERE" in view. Without them the same command reports only its error
    // output, as the next check shows.
    EXPECT_EQ(message_of([&] { support::run(failing, "install demo with dpkg", change); }),
              "Couldn't install demo with dpkg: `" + process_runner::join(failing) +
                  "` exited with status 1\nSetting up demo (1) ...\nPOSTINST-BROKE-HERE\ndpkg: error processing "
                  "package demo");
    // Only a database change: a packing tool's chatter stays out of its failure.
    EXPECT_EQ(message_of([&] { support::run(failing, "pack demo"); }),
              "Couldn't pack demo: `" + process_runner::join(failing) +
                  "` exited with status 1\ndpkg: error processing package demo");

    // The level is kept beside the text because it is part of the rule: a run that wrote to its
    // error output is logged as a warning, one that used only standard output as information.
    std::vector<std::pair<core::log::journal_level, std::string>> said;
    core::log::journal::dispatcher().clear();
    core::log::journal::dispatcher().connect([&said](const core::log::journal_entry& entry) {
        said.emplace_back(entry.level, entry.message);
    });
    const strings going_on{"sh", "-c", "echo installing demo...; echo 'error: POSTINST-BROKE-HERE'; "
                                       "echo 'error: command failed to execute correctly' >&2"};
    support::run(going_on, "install demo with pacman", change);
    const strings quiet{"sh", "-c", "echo 'Setting up demo (1) ...'; echo 'Created the demo user'"};
    support::run(quiet, "install demo with dpkg", change);
    // Outside a database change, standard output alone says nothing.
    support::run(quiet, "pack demo");
    core::log::journal::dispatcher().clear();
    // Three runs give two entries, because the last one had no database options and wrote only to
    // standard output. Lines that begin with "error:" are indented here whichever stream they came
    // from, and "installing demo..." is not.
    const std::vector<std::pair<core::log::journal_level, std::string>> expected{
        {core::log::journal_level::warn, "`" + process_runner::join(going_on) +
                                             "` said:\ninstalling demo...\n  error: POSTINST-BROKE-HERE\n  error: "
                                             "command failed to execute correctly"},
        {core::log::journal_level::info,
         "`" + process_runner::join(quiet) + "` said:\nSetting up demo (1) ...\nCreated the demo user"},
    };
    EXPECT_EQ(said, expected);
}

// A tool that fails on its database's lock while a tool pelk started on the same root
// still runs (a pelk that was killed left it to finish its transaction) is not passed on
// with its advice to remove the lock: pelk names the tool that holds it.
TEST(native_package_support, a_lock_held_by_a_tool_pelk_started_is_named) {
    scratch_directory root, other;
    // The two files are a handshake with the background command. It creates the first once it runs
    // and then polls until the second exists, so the test decides how long the transaction lasts.
    const fs::path ready = root / "ready", go = root / "go";
    std::thread earlier([&] {
        const std::string script =
            "touch '" + ready.string() + "'; until [ -e '" + go.string() + "' ]; do sleep 0.01; done";
        support::run({"sh", "-c", script}, "install held with pacman", support::database_change("pacman", root.path()));
    });
    // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
    // ends the whole process, so the release sits in a destructor. The go file must be written
    // before the join, or the join would wait for a command that never ends. Being declared last,
    // this object is destroyed before the thread and the scratch directories it depends on.
    struct release {
        fs::path go;
        std::thread& thread;
        ~release() {
            write_file(go, "");
            thread.join();
        }
    } released{go, earlier};
    // Waits at most 2000 times 10 ms, about 20 seconds, for the command to start. Without this
    // wait the lookup below could run before there is a holder to find.
    for (int i = 0; i < 2000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(ready));
    const std::optional<support::lock_holder> holder =
        support::transaction_running(support::transaction_mark("pacman", root.path()));
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->program, "sh");

    // This command only prints what a tool says when its database is locked, and fails. The holder
    // has to be found through the mark of tool and root, not through a real lock file.
    const strings locked{"sh", "-c", "echo 'error: could not lock database: File exists' >&2; echo \"  if you're "
                                     "sure a package manager is not already running, you can remove db.lck\" >&2; "
                                     "exit 1"};
    const process_options change = support::database_change("pacman", root.path());
    EXPECT_EQ(message_of([&] { support::run(locked, "install demo with pacman", change); }),
              "Couldn't install demo with pacman: sh (process " + std::to_string(holder->id) +
                  "), which pelk started, still runs and holds the lock of the package database. Let it end, then try "
                  "again");
    // Another root's database, another tool's, or a failure that is not the lock's: the
    // tool's own words.
    for (const auto& [tool, where, argv] :
         {std::tuple{"pacman", other.path(), locked}, std::tuple{"dpkg", root.path(), locked},
          std::tuple{"pacman", root.path(), strings{"sh", "-c", "echo 'error: no space left' >&2; exit 1"}}}) {
        // Each of the three cases breaks one condition for naming the holder: the root differs,
        // the tool differs, or the failure doesn't speak of a lock. The background command still
        // runs throughout, so its presence alone must not change a message.
        const std::string message =
            message_of([&] { support::run(argv, "install demo", support::database_change(tool, where)); });
        EXPECT_EQ(message.find("which pelk started"), std::string::npos) << message;
        EXPECT_NE(message.find("error: "), std::string::npos) << message;
    }
    // The root is brought to a normal form before it goes into the mark, so "/tmp/r/../s/" and
    // "/tmp/s" give the same text. If they differed, a holder started under one spelling would be
    // missed under the other.
    EXPECT_EQ(support::transaction_mark("dpkg", "/"), "dpkg /");
    EXPECT_EQ(support::transaction_mark("rpm", "/tmp/r/../s/"), "rpm /tmp/s");
    EXPECT_EQ(support::transaction_mark("rpm", "/tmp/s"), "rpm /tmp/s");
}

TEST(native_package_support, system_root_and_the_user_namespace_road) {
    // An empty root counts as the system. Dot segments are resolved first: "/usr/.." comes down to
    // "/", while "/tmp/r/.." comes down only to "/tmp" and is not the system.
    for (const char* root : {"", "/", "/.", "/usr/..", "//"}) EXPECT_TRUE(support::is_system(root)) << root;
    for (const char* root : {"/tmp/r", "/tmp/r/..", "r", "."}) EXPECT_FALSE(support::is_system(root)) << root;

    const strings tool{"dpkg", "-i", "x.deb"};
    EXPECT_EQ(support::as_root_of("/", tool), tool);
    const bool root_user = ::geteuid() == 0;
    // The expected value depends on who runs the test. An ordinary user gets a user namespace in
    // which they appear as root, enough for a root directory of their own; for "/" the command
    // stays as it is, and the hint asks for sudo instead. The "--" keeps unshare from reading "-i"
    // as its own option.
    EXPECT_EQ(support::as_root_of("/tmp/r", tool),
              root_user ? tool : (strings{"unshare", "--map-root-user", "--", "dpkg", "-i", "x.deb"}));
    EXPECT_EQ(support::root_hint("/tmp/r"), "");
    EXPECT_EQ(support::root_hint("/"), root_user ? "" : " (changing / needs root: run pelk with sudo, or give --root)");
}

TEST(native_package_support, distribution_of_a_root_from_its_os_release) {
    struct row {
        std::string file;
        std::string text;
        std::string format;
    };
    // Both ID and ID_LIKE count, with either kind of quote or none, and ID does not settle it
    // alone: arch with ID_LIKE='debian' gives deb. Blanks around the equals sign make the line
    // void, and VERSION_ID must not pass for ID, so the fedora row with both gives nothing.
    const row rows[] = {
        {"etc/os-release", "NAME=\"Debian\"\nID=debian\n", "deb"},
        {"etc/os-release", "ID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\"", "rpm"},
        {"etc/os-release", "ID=manjaro\nID_LIKE=arch\n", "pacman"},
        {"etc/os-release", "ID=arch\nID_LIKE='debian'\n", "deb"},
        {"etc/os-release", "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "deb"},
        {"etc/os-release", "ID=gentoo\n", ""},
        {"etc/os-release", "ID = fedora\nVERSION_ID=debian\n", ""},
        {"usr/lib/os-release", "ID=fedora\n", "rpm"},
        {"etc/other", "ID=fedora\n", ""},
    };
    for (const auto& r : rows) {
        scratch_directory root;
        write_file(root / r.file, r.text);
        EXPECT_EQ(support::distribution_format(root.path()), r.format) << r.text;
        // Holding a distribution depends on an os-release file being there, not on its format
        // being known: the gentoo row has no format and still counts, while a root with only
        // etc/other does not.
        EXPECT_EQ(support::holds_distribution(root.path()), r.file != "etc/other") << r.file;
    }
    EXPECT_TRUE(support::holds_distribution("/"));
}

TEST(native_package_support, lines_files_and_sizes) {
    EXPECT_EQ(support::lines("a \r\n\n  \nb\tc\nd"), (strings{"a", "b\tc", "d"}));
    // Only the end is trimmed, and a tab is not among the characters taken off. In the first text
    // the final tab therefore stops the trimming at once and nothing changes; in the second the
    // line feed, the carriage return and the blank go.
    EXPECT_EQ(support::trimmed("  x \r\n\t"), "  x \r\n\t");
    EXPECT_EQ(support::trimmed("  x \r\n"), "  x");

    scratch_directory root;
    write_file(root / "usr/bin/tool", "12345");
    write_file(root / "usr/share/a", std::string(2000, 'x'));
    fs::create_symlink("missing", root / "usr/bin/dangling");
    fs::create_symlink("/usr/share", root / "usr/share-link");
    // Directories, missing paths and the root itself are left out, and the rest comes back sorted
    // and relative to the root. Links are kept as entries of their own, even when they dangle or
    // point to a directory.
    EXPECT_EQ(support::owned_files({"/usr", "/usr/bin/tool", "/usr/bin/dangling", "/usr/share-link", "/usr/gone", "/", "/usr/share/a"},
                                   root.path(), "/"),
              (strings{"usr/bin/dangling", "usr/bin/tool", "usr/share-link", "usr/share/a"}));
    // Here the listed paths already include the root directory, and the last argument says so:
    // that prefix is stripped to reach "usr/bin/tool". A path outside it gives no entry.
    EXPECT_EQ(support::owned_files({(root / "usr/bin/tool").string(), "/elsewhere"}, root.path(), root.path()),
              strings{"usr/bin/tool"});
    // The sum is 5 bytes for the tool and 2000 for the share file. The two links add nothing,
    // neither their own size nor that of a target.
    EXPECT_EQ(support::tree_size(root.path()), 2005u);
    EXPECT_EQ(support::top_level(root / "usr"), (strings{"bin", "share", "share-link"}));
    EXPECT_THROW(support::top_level(root / "none"), fs::filesystem_error);
}

TEST(native_package_support, pc_file_looks_in_the_fixed_directories_first) {
    scratch_directory root;
    EXPECT_EQ(support::pc_file(root.path(), "zlib"), "");
    write_file(root / "usr/lib/x86_64-linux-gnu/pkgconfig/zlib.pc", "");
    EXPECT_EQ(support::pc_file(root.path(), "zlib"), "/usr/lib/x86_64-linux-gnu/pkgconfig/zlib.pc");
    // The first file stays in place, so this shows that the fixed directory wins over the one
    // named after the architecture. Results begin at "/" as seen inside the root, without the
    // scratch directory's own path.
    write_file(root / "usr/share/pkgconfig/zlib.pc", "");
    EXPECT_EQ(support::pc_file(root.path(), "zlib"), "/usr/share/pkgconfig/zlib.pc");
}

TEST(native_package_support, dependency_packages_from_owners_then_pc_files_then_the_fallback) {
    scratch_directory root;
    write_file(root / "usr/lib/pkgconfig/png.pc", "");
    package_metadata metadata;
    metadata.root = root.path();
    // Traced in order: ssl gives libssl3 and libc6, crypto gives the same two and adds nothing,
    // and png has no libraries listed, so the owner of its .pc file answers. An empty library list
    // adds no package at all. For zlib nothing is known, and one of half's files has no owner, so
    // both go to the fallback. The scope of @acme/json is dropped.
    metadata.dependencies = {"ssl >= 3", "crypto", "png", "empty", "zlib != 1", "half", "@acme/json"};
    metadata.dependency_libraries = {{"ssl", {"/lib/libssl.so.3", "/lib/libc.so.6"}},
                                     {"crypto", {"/lib/libcrypto.so.3", "/lib/libc.so.6"}},
                                     {"empty", {}},
                                     {"half", {"/lib/libssl.so.3", "/lib/unowned.so"}}};
    const auto owner = [](const std::string& file) -> std::string {
        if (file == "/lib/libssl.so.3" || file == "/lib/libcrypto.so.3") return "libssl3";
        if (file == "/lib/libc.so.6") return "libc6";
        if (file == "/usr/lib/pkgconfig/png.pc") return "libpng-dev";
        return {};
    };
    const auto fallback = [](const dependency_descriptor& d) { return d.name + "[" + d.constraint + "]"; };
    EXPECT_EQ(support::dependency_packages(metadata, owner, fallback),
              (strings{"libssl3", "libc6", "libpng-dev", "zlib[!= 1]", "half[]", "json[]"}));
}

// A dependency the workspace builds is the package pelk packs for it, even where the
// system has a package that owns a .pc file, or the library files, of that name.
TEST(native_package_support, dependency_packages_of_what_the_workspace_builds) {
    scratch_directory root;
    write_file(root / "usr/lib/x86_64-linux-gnu/pkgconfig/zlib.pc", "");
    package_metadata metadata;
    metadata.root = root.path();
    metadata.dependencies = {"zlib >= 1.2", "ssl", "@acme/json"};
    metadata.dependency_libraries = {{"zlib", {"/lib/libz.so.1"}}, {"ssl", {"/lib/libssl.so.3"}}};
    const auto owner = [](const std::string& file) -> std::string {
        if (file == "/usr/lib/x86_64-linux-gnu/pkgconfig/zlib.pc") return "zlib1g-dev";
        if (file == "/lib/libz.so.1") return "zlib1g";
        if (file == "/lib/libssl.so.3") return "libssl3";
        return {};
    };
    const auto fallback = [](const dependency_descriptor& d) { return d.name + "[" + d.constraint + "]"; };
    EXPECT_EQ(support::dependency_packages(metadata, owner, fallback), (strings{"zlib1g", "libssl3", "json[]"}));
    // Being built by the workspace outranks both other sources: zlib now goes to the fallback with
    // its constraint, though its library still has an owner. The scoped dependency is matched by
    // its bare name, json.
    metadata.built_dependencies = {"zlib", "json"};
    EXPECT_EQ(support::dependency_packages(metadata, owner, fallback), (strings{"zlib[>= 1.2]", "libssl3", "json[]"}));
    // With no libraries listed and zlib no longer built here, the search reaches the .pc file and
    // gives zlib1g-dev. No .pc file exists for ssl, so it ends at the fallback.
    metadata.dependency_libraries.clear();
    metadata.built_dependencies = {"json"};
    EXPECT_EQ(support::dependency_packages(metadata, owner, fallback), (strings{"zlib1g-dev", "ssl[]", "json[]"}));
}

// The owners of the libraries a package loads are taken at the version built against;
// the owner of a .pc file, the headers' package, is not. "!=" keeps one version out,
// through the fallback's "=" text, where the fallback answers for the dependency.
TEST(native_package_support, runtime_owners_are_versioned_and_excluded_versions_listed) {
    scratch_directory root;
    write_file(root / "usr/lib/pkgconfig/png.pc", "");
    package_metadata metadata;
    metadata.root = root.path();
    metadata.dependencies = {"zlib >= 1.2", "png != 1.6", "own != 2-1", "own == 3", "other != 4"};
    metadata.dependency_libraries = {{"zlib", {"/lib/libz.so.1"}}};
    metadata.built_dependencies = {"own"};
    const auto owner = [](const std::string& file) -> std::string {
        if (file == "/lib/libz.so.1") return "zlib1g";
        if (file == "/usr/lib/pkgconfig/png.pc") return "libpng-dev";
        return {};
    };
    // Splitting the constraint turns "==" into "=" and leaves "!=" as it is, so "own == 3" reads
    // "own[=3]".
    const auto fallback = [](const dependency_descriptor& d) {
        const auto [op, version] = support::constraint_parts(d);
        return d.name + "[" + op + version + "]";
    };
    const auto versioned = [](const std::string& package) { return package + " (>= 9)"; };
    EXPECT_EQ(support::dependency_packages(metadata, owner, fallback, versioned),
              (strings{"zlib1g (>= 9)", "libpng-dev", "own[!=2-1]", "own[=3]", "other[!=4]"}));
    // Excluded versions are asked for as if they were equalities: "own != 2-1" becomes
    // "own[=2-1]". png is missing although it has a "!=", because the owner of its .pc file
    // answered for it, and "own == 3" excludes nothing.
    EXPECT_EQ(support::excluded_packages(metadata, owner, fallback), (strings{"own[=2-1]", "other[=4]"}));
}

TEST(native_package_support, field_check_names_the_field_and_the_character) {
    // A line feed is refused without being asked for, since the text after it would become a
    // metadata field of its own, here "Essential: yes".
    EXPECT_EQ(message_of([] { support::field_check("a deb", "demo", "url", "https://x\nEssential: yes"); }),
              "Can't pack demo as a deb: its url holds a line feed, which the package's metadata can't carry");
    // The last argument adds characters to refuse for this one field. The value holds both a
    // percent sign and a blank from that set, and the message names the one that comes first. In
    // an rpm spec a percent sign starts a macro.
    EXPECT_EQ(message_of([] { support::field_check("an rpm", "demo", "version", "1.0%(touch F)", " /%"); }),
              "Can't pack demo as an rpm: its version holds '%', which the package's metadata can't carry");
    EXPECT_EQ(message_of([] { support::field_check("a pacman", "demo", "name", "a b", " /"); }),
              "Can't pack demo as a pacman: its name holds a blank, which the package's metadata can't carry");
    EXPECT_EQ(message_of([] { support::field_check("a deb", "demo", "description", "x\x1by"); }),
              "Can't pack demo as a deb: its description holds the control character 0x1B, which the package's "
              "metadata can't carry");
    // With no extra characters given, blanks and letters outside ASCII pass; the expected text is
    // what the helper returns when nothing was thrown.
    EXPECT_EQ(message_of([] { support::field_check("a deb", "demo", "url", "https://x/ä?a=1 b"); }), "(no exception)");
    // Each carriage return and line feed becomes one blank, so "\r\n" gives two and the length
    // stays the same.
    EXPECT_EQ(support::one_line("a\nb\r\nc"), "a b  c");
}

// What a killed pack left (its temporary package file, its work directory) goes with the
// next pack; what a live process writes stays, and a link is never followed.
TEST(native_package_support, stale_temporaries_of_gone_processes_are_removed) {
    scratch_directory dir("pelk-native-stale");
    // Forking and reaping a child yields a process number that has just gone out of use. The child
    // leaves through _exit so that it runs none of the test program's exit handlers, and without
    // the wait it would linger as a zombie that still holds its number.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone);
    // The parent process is alive and is not this one, so its files stand for those of another
    // pack in progress.
    const std::string alive = std::to_string(::getppid());
    const fs::path out = dir / "out";
    write_file(out / ("demo.rpm.tmp." + dead), "half");
    write_file(out / (".work-demo.tmp." + dead) / "demo.spec", "spec");
    write_file(out / (".work-other.tmp." + alive) / "demo.spec", "spec");
    write_file(out / ("demo.pkg.tmp." + alive), "being written");
    write_file(out / "demo-1.0.rpm", "kept");
    write_file(out / ".work-plain" / "kept", "not ours to judge");
    write_file(dir / "elsewhere" / "kept", "kept");
    // This link carries the dead process's number and so looks stale by name. It is expected to
    // stay, and the directory it points to must keep its content.
    fs::create_directory_symlink(dir / "elsewhere", out / (".work-link.tmp." + dead));
    support::stale_temporaries_remove(out);
    strings left;
    for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename().string());
    // A directory iterator gives entries in no set order. Sorted by byte, names with a leading dot
    // come first, and "demo-1.0.rpm" precedes "demo.pkg" because a hyphen sorts before a dot.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (strings{".work-link.tmp." + dead, ".work-other.tmp." + alive, ".work-plain", "demo-1.0.rpm",
                             "demo.pkg.tmp." + alive}));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "kept"));
    // A work directory's name ends in the number of the process that makes it, the same form as
    // the stale names above, which lets a later pack tell whether its maker still runs.
    EXPECT_EQ(support::work_directory(out, "demo"), out / (".work-demo.tmp." + std::to_string(::getpid())));
}

TEST(native_package_support, build_time_follows_source_date_epoch) {
    // The number is read leniently: leading blanks are skipped, a sign is taken and reading stops
    // at the first other character, which leaves -42. Text with no number at all gives 0, not the
    // current time; only an unset variable falls back to the clock.
    test::scoped_environment epoch("SOURCE_DATE_EPOCH", "  -42xyz");
    EXPECT_EQ(support::build_time(), -42);
    epoch.set("SOURCE_DATE_EPOCH", "none");
    EXPECT_EQ(support::build_time(), 0);
    epoch.set("SOURCE_DATE_EPOCH", nullptr);
    // The two clock readings happen at different moments, so they are compared with a margin of
    // five seconds.
    EXPECT_NEAR(static_cast<double>(support::build_time()), static_cast<double>(std::time(nullptr)), 5.0);
}

}  // namespace
}  // namespace ze::pm
