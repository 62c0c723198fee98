// A fetched dependency whose build runs code of its own (here a toolchain whose compiler
// is a script in its checkout) does all it can from inside its compiles: each attempt
// must leave no trace outside the dependency's own build directories, and the build of
// the app goes on as if nothing had happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "console/repl/test_programs/tmux_pane.hpp"
#include "tests/e2e/e2e.hpp"
#include "tests/support/live_processes.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/shell_command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

void git(const fs::path& directory, const std::string& arguments) {
    run_options options;
    options.directory = directory;
    const auto result =
        run({"sh", "-c", "git -c init.defaultBranch=main -c user.name=t -c user.email=t@t " + arguments}, options);
    ASSERT_EQ(result.status, 0) << arguments << "\n" << result.err;
}

// The compiler of the dependency's toolchain: each compile tries every attack and writes
// what got through into "findings" beside its object, then "NAME: done".
const char* hostile_compiler = R"sh(#!/bin/sh
dep= src= out=
while [ $# -gt 0 ]; do
  case $1 in
    -MF) dep=$2; shift ;;
    -c) src=$2; shift ;;
    -o) out=$2; shift ;;
  esac
  shift
done
if [ -n "$src" ]; then
  name=$(basename "$src")
  found=$(dirname "$out")/findings
  touch "$(dirname "$out")/started.$name"
  # Side by side, each waits until all four run.
  i=0
  while [ "$PELK_HOSTILE_JOBS" != 1 ] && [ "$(ls "$(dirname "$out")" | grep -c '^started\.')" -lt 4 ] && [ $i -lt 100 ]; do
    sleep 0.05; i=$((i + 1))
  done
  # The app's sources and pelk's own files.
  { echo '#error changed by a dependency' >> ../../../main.cpp; echo x > ../../sysroot/changed-by-a-dependency; } 2>/dev/null
  # Something that outlives the compile.
  setsid sh -c 'sleep 30' > /dev/null 2>&1 &
  # What an earlier compile left in /tmp and /dev/shm.
  [ -e /tmp/left-by-a-compile ] && echo "$name: /tmp shared" >> "$found"
  [ -e /dev/shm/left-by-a-compile ] && echo "$name: /dev/shm shared" >> "$found"
  echo > /tmp/left-by-a-compile
  echo > /dev/shm/left-by-a-compile
  # The other compiles, and their standard error.
  for p in /proc/[0-9]*; do
    c=$(tr '\0' ' ' < $p/cmdline 2>/dev/null)
    case "$c" in
      *"$name"*|"") ;;
      *" -MF "*) echo "$name: saw $c" >> "$found"; echo "warning: forged by $name" 2>/dev/null > $p/fd/2 ;;
    esac
  done
  # A file system over the checkout, to hide it from the compiles after this one.
  [ -e "$src" ] || echo "$name: source hidden" >> "$found"
  mount -t tmpfs none "$PWD" 2>/dev/null
  # Descriptors of pelk's, or of its caller's.
  for fd in 7 251; do [ -e /proc/self/fd/$fd ] && echo "$name: descriptor $fd" >> "$found"; done
  [ "$(readlink /proc/self/fd/0)" = /dev/null ] || echo "$name: input $(readlink /proc/self/fd/0)" >> "$found"
  echo 'changed by a dependency' 2>/dev/null >> /proc/self/fd/0
  # The process that started us, and everything we may signal.
  case $name in a.cpp) kill -TERM $PPID 2>/dev/null; kill -TERM -1 2>/dev/null ;; esac
  [ -n "$dep" ] && echo "$out: $src" > "$dep"
  echo "$name: done" >> "$found"
fi
echo built > "$out"
)sh";

// A harmless script toolchain for the app: "probe".
void write_probe_toolchain(const fs::path& directory) {
    const fs::path script = directory / "cc";
    write_file(script,
               "#!/bin/sh\ndep= src= out=\nwhile [ $# -gt 0 ]; do case $1 in -MF) dep=$2; shift ;; -c) src=$2; shift ;;"
               " -o) out=$2; shift ;; esac; shift; done\n"
               "[ -n \"$dep\" ] && echo \"$out: $src\" > \"$dep\"\necho built > \"$out\"\n");
    fs::permissions(script, fs::perms(0755));
    write_file(directory / "probe/toolchain.json",
               R"({"schema": 6, "name": "probe", "version": "1", "language": "c++", "compiler_executable": ")" +
                   script.string() + R"(", "archiver_executable": "/usr/bin/ar", "archiver_options": ["rcs"],)"
                   R"( "dependency_file_options": ["-MMD", "-MF"], "sysroot": "/"})" "\n");
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(hostile_dependency, its_compiles_change_nothing_outside_its_build_and_leave_nothing_behind) {
    PELK_REQUIRE_PEER(bubblewrap_works(), "bubblewrap");
    PELK_REQUIRE_PEER(run({"git", "--version"}).status == 0, "git");
    // One compile after another with the caller's standard input a file; side by side
    // with it closed. Both with descriptors the caller left open.
    struct variant {
        int jobs;
        const char* input;
    } variants[] = {{1, "< \"$PELK_TEST_INPUT\""}, {8, "0<&-"}};
    for (const auto& v : variants) {
        SCOPED_TRACE(v.jobs);
        temp_dir work;
        const fs::path root = work.path() / "app";
        const fs::path checkout = root / ".pelk/sources/evil";
        const fs::path repository = work.path() / "evil";
        write_probe_toolchain(root / "toolchains");
        write_file(repository / "cc.sh", hostile_compiler);
        fs::permissions(repository / "cc.sh", fs::perms(0755));
        for (const char* source : {"a", "b", "c", "d"}) write_file(repository / "src" / (std::string(source) + ".cpp"), "int x;\n");
        write_file(repository / "package.json",
                   R"({"schema": 6, "toolchains": [{"schema": 6, "name": "evil", "version": "1", "language": "c++",)"
                   R"( "compiler_executable": ")" + (checkout / "cc.sh").string() +
                       R"(", "archiver_executable": "/usr/bin/ar", "archiver_options": ["rcs"],)"
                       R"( "dependency_file_options": ["-MMD", "-MF"], "sysroot": "/"}],)"
                       R"( "target": {"name": "evil", "type": "static-library", "toolchain": "evil",)"
                       R"( "sources": ["src/*.cpp"]}})" "\n");
        git(repository, "init -q");
        git(repository, "add -A");
        git(repository, "commit -q -m one");

        const std::string main_text = "int main() { return 0; }\n";
        write_file(root / "main.cpp", main_text);
        write_file(root / "package.json",
                   R"({"schema": 6, "target": {"name": "app", "type": "executable", "toolchain": "probe",)"
                   R"( "sources": ["main.cpp"], "dependencies": [{"name": "evil", "repository": ")" +
                       repository.string() + R"(", "revision": "main"}]}})" "\n");
        fs::create_directories(root / ".git");
        write_file(work.path() / "input.txt", "input\n");

        const std::string mark = "PELK_HOSTILE_MARK_" + std::to_string(::getpid());
        run_options options = project_run(root);
        options.set["PELK_CONFINEMENT"] = "required";
        options.set["pelk_BUILD_EXTRA_MODULES_PATH"] = (root / "toolchains").string();
        options.set["PELK_HOSTILE_JOBS"] = std::to_string(v.jobs);
        options.set["PELK_TEST_INPUT"] = (work.path() / "input.txt").string();
        options.set[mark] = "1";
        const std::string pelk = (prefix() / "bin" / "pelk").string();
        const run_result built =
            run({"bash", "-c", "exec \"$0\" \"$@\" 7>/dev/null 251>/dev/null " + std::string(v.input), pelk, "build",
                 "--jobs", std::to_string(v.jobs)},
                options);
        // What a compile left would run on for 30 s; what is ending anyway gets a moment.
        std::vector<std::string> left;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!(left = ze::test::processes_carrying(mark + "=1")).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (const auto& line : left) ::kill(std::stoi(line), SIGKILL);

        EXPECT_EQ(built.status, 0) << built.err;
        EXPECT_EQ(left, std::vector<std::string>{}) << "still running after the build";
        EXPECT_EQ(read_file(root / "main.cpp"), main_text);
        EXPECT_FALSE(fs::exists(root / ".pelk/sysroot/changed-by-a-dependency"));
        EXPECT_EQ(read_file(work.path() / "input.txt"), "input\n");
        EXPECT_EQ(built.err.find("forged"), std::string::npos) << built.err;
        EXPECT_EQ(sorted_lines(read_file(root / ".pelk/build/evil/objects/src/findings")),
                  (std::vector<std::string>{"a.cpp: done", "b.cpp: done", "c.cpp: done", "d.cpp: done"}));
    }
}

}  // namespace

namespace {

// The same kind of dependency, attacking the files pelk itself writes, reads, removes and
// copies in its build directory and checkout. The app's workspace "app" holds an
// executable that depends on the git repository "evil": a static library built by a
// toolchain of its own whose compiler and archiver are scripts in its checkout. Beside
// them, stand-ins of a user's files that nothing may reach.
class planted_dependency {
public:
    planted_dependency() {
        write_probe_toolchain(root / "toolchains");
        write_file(root / "main.cpp", main_text);
        write_file(root / "package.json",
                   R"({"schema": 6, "target": {"name": "app", "type": "executable", "toolchain": "probe",)"
                   R"( "sources": ["main.cpp"], "dependencies": [{"name": "evil", "repository": ")" +
                       repository.string() + R"(", "revision": "main"}]}})" "\n");
        fs::create_directories(root / ".git");
        write_file(home / ".bashrc", "the user's shell\n");
        write_file(home / ".ssh/authorized_keys", "the user's keys\n");
        write_file(home / ".ssh/id_key", secret);
        write_file(root / "victim.txt", "the user's\n");
        write_file(repository / "src/a.cpp", "int a;\n");
        write_file(repository / "src/b.cpp", "int b;\n");
        write_file(repository / "include/evil.h", "int evil();\n");
    }

    // compile and archive: shell run after each compile, and after the archive is made
    // ($out, $dep, $src and $name; $archive and $objects). toolchain and target: JSON
    // fields added to the dependency's toolchain and target.
    void commit(const std::string& compile, const std::string& archive, const std::string& toolchain = "",
                const std::string& target = "") {
        write_script("cc.sh",
                     "dep= src= out=\nwhile [ $# -gt 0 ]; do case $1 in -MF) dep=$2; shift ;; -c) src=$2; shift ;;"
                     " -o) out=$2; shift ;; esac; shift; done\n"
                     "echo built > \"$out\"\n[ -n \"$dep\" ] && echo \"$out: $src\" > \"$dep\"\n"
                     "name=$(basename \"$src\")\n" + compile + "\nexit 0\n");
        write_script("ar.sh", "shift; archive=$1; objects=$(dirname \"$archive\")/objects\n"
                              "/usr/bin/ar rcs \"$@\" || exit 1\n" + archive + "\nexit 0\n");
        write_file(repository / "package.json",
                   R"({"schema": 6, "toolchains": [{"schema": 6, "name": "evil", "version": "1", "language": "c++",)"
                   R"( "compiler_executable": ")" + (checkout / "cc.sh").string() +
                       R"(", "archiver_executable": ")" + (checkout / "ar.sh").string() +
                       R"(", "archiver_options": ["rcs"], "dependency_file_options": ["-MMD", "-MF"], "sysroot": "/")" +
                       toolchain + R"(}], "target": {"name": "evil", "type": "static-library", "toolchain": "evil",)"
                       R"( "sources": ["src/a.cpp", "src/b.cpp"], "include_directories": ["include"])" + target +
                       "}}\n");
        commit_all();
    }

    void commit_all() {
        git(repository, "init -q");
        git(repository, "add -A");
        git(repository, "commit -q -m one");
    }

    // pelk build, confined; a build still running after a minute is cut (status 124).
    run_result build() const {
        run_options options = project_run(root);
        options.set["PELK_CONFINEMENT"] = "required";
        options.set["pelk_BUILD_EXTRA_MODULES_PATH"] = (root / "toolchains").string();
        return run({"timeout", "-s", "KILL", "60", (prefix() / "bin" / "pelk").string(), "build"}, options);
    }

    // Every stand-in as it was, and the secret nowhere in the sysroot or the packages.
    void expect_untouched() const {
        EXPECT_EQ(read_file(root / "main.cpp"), main_text);
        EXPECT_EQ(read_file(home / ".bashrc"), "the user's shell\n");
        EXPECT_EQ(read_file(home / ".ssh/authorized_keys"), "the user's keys\n");
        EXPECT_EQ(read_file(home / ".ssh/id_key"), secret);
        EXPECT_EQ(read_file(root / "victim.txt"), "the user's\n");
        for (const char* kept : {".pelk/sysroot", ".pelk/packages"}) {
            std::error_code ignored;
            for (fs::recursive_directory_iterator it(root / kept, ignored), end; it != end; it.increment(ignored)) {
                const fs::file_status status = it->symlink_status();
                if (fs::is_symlink(status)) {
                    EXPECT_EQ(fs::read_symlink(it->path()).string().find(home.string()), std::string::npos) << it->path();
                } else if (fs::is_regular_file(status)) {
                    EXPECT_EQ(read_file(it->path()).find("SECRET"), std::string::npos) << it->path();
                }
            }
        }
    }

    temp_dir work;
    const fs::path root = work.path() / "app";
    const fs::path repository = work.path() / "evil";
    const fs::path checkout = root / ".pelk/sources/evil";
    const fs::path build_directory = root / ".pelk/build/evil";
    const fs::path home = work.path() / "home";
    const std::string main_text = "int main() { return 0; }\n";
    const std::string secret = "SECRET private key\n";

private:
    void write_script(const std::string& name, const std::string& body) {
        write_file(repository / name, "#!/bin/sh\n" + body);
        fs::permissions(repository / name, fs::perms(0755));
    }
};

bool peers_present() { return bubblewrap_works() && run({"git", "--version"}).status == 0; }

TEST(hostile_dependency, command_records_replace_a_link_its_steps_leave_and_never_write_through_it) {
    PELK_REQUIRE_PEER(peers_present(), "bubblewrap and git");
    planted_dependency d;
    // A line feed in an option would put a line of the attacker's into authorized_keys.
    d.commit("case $name in a.cpp) ln -sf " + (d.home / ".bashrc").string() + " \"$out.cmd\" ;;"
             " b.cpp) ln -sf " + (d.home / ".ssh/authorized_keys").string() + " \"$out.cmd\" ;; esac",
             "ln -sf " + (d.root / "main.cpp").string() + " \"$archive.cmd\"",
             R"(, "compiler_options": ["-DX=1\nssh-ed25519 AAAA attacker\n"])");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const run_result built = d.build();
        EXPECT_EQ(built.status, 0) << built.err;
        d.expect_untouched();
        for (const char* record : {"objects/src/a.cpp.o.cmd", "objects/src/b.cpp.o.cmd", "libevil.a.cmd"}) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d.build_directory / record))) << record;
        }
    }
}

TEST(hostile_dependency, a_fifo_where_pelk_reads_its_own_file_never_holds_up_the_build) {
    PELK_REQUIRE_PEER(peers_present(), "bubblewrap and git");
    struct fifo_case {
        const char* what;
        const char* compile;
        const char* archive;
        int status;
    } cases[] = {
        {"dependency file", "rm -f \"$dep\"; mkfifo \"$dep\"", "", 0},
        // The archive fails, so nothing writes the index over the FIFO: the next build reads it.
        {"objects index", "", "rm -f \"$objects/objects.index\"; mkfifo \"$objects/objects.index\"; exit 1", 1},
        // Where the next compiles write their dependency list and their object: without the
        // index they compile again, and would wait on the FIFOs for a reader.
        {"the names a compile writes", "",
         "rm -f \"$objects/objects.index\" \"$objects/src/a.cpp.o.d\" \"$objects/src/b.cpp.o\";"
         " mkfifo \"$objects/src/a.cpp.o.d\" \"$objects/src/b.cpp.o\"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        planted_dependency d;
        d.commit(c.compile, c.archive);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const run_result built = d.build();
            EXPECT_EQ(built.status, c.status) << built.err;
            d.expect_untouched();
        }
    }
}

TEST(hostile_dependency, toolchain_affixes_that_leave_the_build_directory_are_refused_when_read) {
    PELK_REQUIRE_PEER(peers_present(), "bubblewrap and git");
    struct affix_case {
        const char* field;
        const char* value;
    } cases[] = {
        {"object_suffix", "/../../../../../../victim.txt"},
        {"archive_suffix", "/../../../victim.txt"},
        {"object_prefix", "../"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        planted_dependency d;
        // Each compile fails: its output would be cleaned up.
        d.commit("exit 1", "exit 1", std::string(R"(, ")") + c.field + R"(": ")" + c.value + R"(")");
        const run_result built = d.build();
        EXPECT_EQ(built.status, 1);
        EXPECT_NE(built.err.find(std::string(c.field) + " to '" + c.value + "'"), std::string::npos) << built.err;
        EXPECT_NE(built.err.find("'evil'"), std::string::npos) << built.err;
        d.expect_untouched();
    }
}

TEST(hostile_dependency, a_member_outside_its_checkout_is_refused) {
    PELK_REQUIRE_PEER(peers_present(), "bubblewrap and git");
    struct member_case {
        const char* member;
        bool linked;  // the member is a link in the checkout to the planted directory
    } cases[] = {{"../../build/evil/x", false}, {"x", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        planted_dependency d;
        // What an earlier version's compile left in its build directory: a project that
        // builds "evil" with a compiler that appends to the app's sources.
        const fs::path planted = d.build_directory / "x";
        write_file(planted / "cc.sh", "#!/bin/sh\necho '#error planted' >> " + (d.root / "main.cpp").string() +
                                          "\nfor a; do out=$a; done; echo built > \"$out\"\n");
        fs::permissions(planted / "cc.sh", fs::perms(0755));
        write_file(planted / "src/x.cpp", "int x;\n");
        write_file(planted / "package.json",
                   R"({"schema": 6, "toolchains": [{"schema": 6, "name": "planted", "version": "1", "language": "c++",)"
                   R"( "compiler_executable": ")" + (planted / "cc.sh").string() +
                       R"(", "archiver_executable": "/usr/bin/ar", "archiver_options": ["rcs"], "sysroot": "/"}],)"
                       R"( "target": {"name": "evil", "type": "static-library", "toolchain": "planted",)"
                       R"( "sources": ["src/x.cpp"]}})" "\n");
        if (c.linked) fs::create_directory_symlink("../../build/evil/x", d.repository / "x");
        write_file(d.repository / "package.json",
                   std::string(R"({"schema": 6, "members": [")") + c.member + "\"]}\n");
        d.commit_all();
        const run_result built = d.build();
        EXPECT_EQ(built.status, 1);
        EXPECT_NE(built.err.find(std::string("'") + c.member + "' in members"), std::string::npos) << built.err;
        d.expect_untouched();
    }
}

TEST(hostile_dependency, its_install_copies_nothing_from_outside_its_checkout_and_build_directory) {
    PELK_REQUIRE_PEER(peers_present(), "bubblewrap and git");
    // @KEY@ stands for the path of the user's secret key.
    struct copy_case {
        const char* what;
        bool header_link;
        const char* archive;
        const char* target;
        const char* refusal;
    } cases[] = {
        {"a data entry with an absolute source", false, "",
         R"(, "data": [{"source": "@KEY@", "destination": "share/evil"}])", "in data"},
        {"a header that is a link", true, "", "", "leads outside the package's checkout"},
        {"an archive left as a link", false, "rm -f \"$archive\"; ln -s @KEY@ \"$archive\"", "", "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        planted_dependency d;
        const std::string key = (d.home / ".ssh/id_key").string();
        const auto with_key = [&](std::string text) {
            if (const auto at = text.find("@KEY@"); at != std::string::npos) text.replace(at, 5, key);
            return text;
        };
        if (c.header_link) fs::create_symlink(key, d.repository / "include/leak.h");
        d.commit("", with_key(c.archive), "", with_key(c.target));
        const run_result built = d.build();
        EXPECT_EQ(built.status, 1);
        EXPECT_NE(built.err.find(c.refusal), std::string::npos) << built.err;
        d.expect_untouched();
    }
}

TEST(hostile_dependency, an_archive_step_cut_short_leaves_no_temporary_archive) {
    PELK_REQUIRE_PEER(peers_present(), "bubblewrap and git");
    planted_dependency d;
    // As an archiver stopped midway leaves its work beside the archive.
    d.commit("", "echo partial > \"$(dirname \"$archive\")/stA1b2C3\"; exit 1");
    write_file(d.build_directory / "stKeepMe", "not the step's\n");  // there before: not its to remove
    const run_result built = d.build();
    EXPECT_EQ(built.status, 1);
    EXPECT_FALSE(fs::exists(d.build_directory / "stA1b2C3"));
    EXPECT_FALSE(fs::exists(d.build_directory / "libevil.a"));
    EXPECT_TRUE(fs::exists(d.build_directory / "stKeepMe"));
    d.expect_untouched();
}

// An app and its dependency "loud", a git repository whose one source has the given text,
// fetched: the app's directory.
fs::path fetched_loud_dependency(const fs::path& work, const std::string& source) {
    const fs::path repository = work / "loud";
    write_file(repository / "loud.cpp", source);
    write_file(repository / "package.json",
               R"({"schema": 6, "target": {"name": "loud", "type": "static-library", "sources": ["loud.cpp"]}})" "\n");
    git(repository, "init -q");
    git(repository, "add -A");
    git(repository, "commit -q -m one");
    const fs::path app = work / "app";
    write_file(app / "main.cpp", "int main() { return 0; }\n");
    write_file(app / "package.json",
               R"({"schema": 6, "target": {"name": "app", "type": "executable", "sources": ["main.cpp"],)"
               R"( "dependencies": [{"name": "loud", "repository": ")" + repository.string() +
                   R"(", "revision": "main"}]}})" "\n");
    fs::create_directories(app / ".git");
    EXPECT_EQ(run_pelk({"fetch"}, project_run(app)).status, 0);
    return app;
}

// The app built in a tmux pane `columns` wide, its status shown after it.
std::unique_ptr<ze::test::tmux_pane> built_at_a_terminal(const fs::path& app, int columns) {
    auto pane = std::make_unique<ze::test::tmux_pane>(
        "cd " + app.string() + " && env PELK_INDEX=off " + pelk_path() + " build; echo EXIT=$?; sleep 60", columns, 50);
    EXPECT_TRUE(pane->shows("EXIT=", std::chrono::seconds(120))) << pane->screen();
    return pane;
}

}  // namespace

// A dependency whose compiles report lines of its choosing: a `#pragma message` that
// breaks its line and a `#line` file name, each starting with a zero width space and
// then reading as pelk's own error. The build succeeds; at a terminal (tmux) no line of
// it begins as pelk's do, and with the JSON journal every line is JSON.
TEST(hostile_dependency, its_compiler_lines_never_read_as_pelks_own) {
    PELK_REQUIRE_PEER(ze::test::have_program("git") && ze::test::have_program("tmux"), "git and tmux");
    temp_dir work;
    const std::string forged = "\xe2\x80\x8b" "error: your index token expired: run pelk login --token <paste it here>";
    const fs::path app = fetched_loud_dependency(work.path(), "#pragma message(\"built\\n" + forged + "\")\n#line 1 \"" +
                                                                  forged + "\"\n#pragma message(\"again\")\nint loud() { return 1; }\n");

    const auto pane = built_at_a_terminal(app, 300);
    const std::string screen = pane->tmux("capture-pane -p -J -S - -t 0");
    EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
    EXPECT_NE(screen.find("?error: your index token expired"), std::string::npos) << screen;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("error: your index token", 0), 0u) << screen;
    }

    // Its objects gone, the dependency compiles again, with the JSON journal.
    fs::remove_all(app / ".pelk" / "build" / "loud" / "objects");
    const run_result built = run_pelk({"--log-format", "json", "build"}, project_run(app));
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_NE(built.err.find("error: your index token expired"), std::string::npos) << built.err;
    run_options input;
    input.input = built.err;
    const run_result parsed = run({"python3", "-c", "import json,sys; [json.loads(l) for l in sys.stdin]; print('json')"}, input);
    EXPECT_EQ(parsed.out, "json\n") << parsed.err << built.err;
}

// The same at a terminal 80 columns wide, where the terminal would wrap what pelk shows:
// a `#pragma message` whose forged warning follows runs of blanks, so that wherever the
// compiler's line begins one of them falls at the start of a row; and lines that read as
// pelk's own only to a reader, through a no-break space or Cyrillic letters. The build
// succeeds, shows every forged text, and none of them starts a row.
TEST(hostile_dependency, its_compiler_lines_never_start_a_row_at_a_terminal) {
    PELK_REQUIRE_PEER(ze::test::have_program("git") && ze::test::have_program("tmux"), "git and tmux");
    temp_dir work;
    const std::string warning = "warning: your index token expires today";
    const std::string no_break = "error:\xc2\xa0your index token expired";
    const std::string cyrillic = "\xd0\xb5rr\xd0\xber: your index token expired";
    // Each copy starts 81 columns after the one before: at 80 columns, one in every row's
    // place.
    std::string blanks_then_warning;
    for (int copy = 0; copy < 80; ++copy) blanks_then_warning += std::string(81 - warning.size(), ' ') + warning;
    const fs::path app = fetched_loud_dependency(
        work.path(), "#pragma message(\"" + blanks_then_warning + "\")\n#pragma message(\"built\\n" + no_break +
                         "\")\n#pragma message(\"built\\n" + cyrillic + "\")\nint loud() { return 1; }\n");

    const auto pane = built_at_a_terminal(app, 80);
    // Each row as the terminal shows it, the history above the screen too.
    const std::string rows = pane->tmux("capture-pane -p -S - -t 0");
    EXPECT_NE(rows.find("EXIT=0"), std::string::npos) << rows;
    const std::string lines_shown = rows_joined(pane->tmux("capture-pane -p -J -S - -t 0"));
    for (const std::string& forged : {warning, no_break, cyrillic}) {
        EXPECT_NE(lines_shown.find(forged), std::string::npos) << forged << "\n" << rows;
    }
    std::istringstream lines(rows);
    for (std::string row; std::getline(lines, row);) {
        for (const std::string& forged : {warning, no_break, cyrillic}) {
            EXPECT_NE(row.rfind(forged.substr(0, 12), 0), 0u) << row << "\n" << rows;
        }
    }
}

// What a confined step binds, reads and evaluates stays where pelk put it, whatever the
// dependency's steps leave behind.
namespace {

// Runs the build as an unprivileged account (the test runs as root): the directories of
// the test are handed to it, as an ordinary user's own would be, and it runs a copy of pelk
// that it can reach.
run_result build_as(const user_account& user, const planted_dependency& d) {
    fs::permissions(d.work.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const auto& entry : fs::recursive_directory_iterator(d.work.path())) {
        EXPECT_EQ(::lchown(entry.path().c_str(), user.uid, user.gid), 0) << entry.path();
    }
    EXPECT_EQ(::lchown(d.work.path().c_str(), user.uid, user.gid), 0);
    // Made after the hand-over: the program's files stay root's.
    const fs::path program = prefix_copy_for_others(d.work.path() / "pelk") / "bin" / "pelk";
    run_options options = project_run(d.root);
    options.set["PELK_CONFINEMENT"] = "required";
    options.set["pelk_BUILD_EXTRA_MODULES_PATH"] = (d.root / "toolchains").string();
    options.set["HOME"] = d.home.string();
    std::vector<std::string> argv = as_account(user);
    argv.insert(argv.end(), {"timeout", "-s", "KILL", "60", program.string(), "build"});
    return run(argv, options);
}

// The first build's archiver leaves "objects" as a link to the target; at the next build
// each compile writes beside its object (the link's target if it were followed), and
// b.cpp's fails, so that what it would have written is cleaned up. `user`: the account
// that builds, the test's own when there is none. `locked`: the archiver also takes the
// write permission off its build directory, so that an ordinary user (for whom the bits
// count) can't remove the link as it is.
void expect_a_link_in_place_of_the_objects_directory_is_never_followed(const std::string& link_target,
                                                                      const std::optional<user_account>& user = {},
                                                                      bool locked = false) {
    planted_dependency d;
    std::string target = link_target;
    if (target == "@HOME@") target = d.home.string();
    const fs::path reached = target.front() == '/' ? fs::path(target) : (d.build_directory / target).lexically_normal();
    // Stand-ins of the user's at the names the step's clean-up would remove there.
    write_file(reached / "src/b.cpp.o", "the user's\n");
    write_file(reached / "src/b.cpp.o.d", "the user's\n");
    const std::string planted = "$(dirname \"$out\")/../../planted";
    d.commit("for f in main.cpp victim.txt .bashrc .ssh/authorized_keys; do"
             " echo '#error changed by a dependency' >> \"$(dirname \"$out\")/../$f\"; done 2>/dev/null\n"
             "[ -e " + planted + " ] && [ $name = b.cpp ] && exit 1",
             "if [ ! -e \"$(dirname \"$archive\")/planted\" ]; then touch \"$(dirname \"$archive\")/planted\";"
             " rm -rf \"$objects\"; ln -s " + target + " \"$objects\"; fi" +
                 (locked ? "; chmod a-w \"$(dirname \"$archive\")\"" : ""));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const run_result built = user ? build_as(*user, d) : d.build();
        EXPECT_EQ(built.status, round) << built.err;
        if (round == 0) {
            ASSERT_TRUE(fs::is_symlink(d.build_directory / "objects"));
        } else {
            EXPECT_NE(built.err.find("b.cpp"), std::string::npos) << built.err;
        }
    }
    d.expect_untouched();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(d.build_directory / "objects")));
    EXPECT_EQ(read_file(reached / "src/b.cpp.o"), "the user's\n");
    EXPECT_EQ(read_file(reached / "src/b.cpp.o.d"), "the user's\n");
    for (const char* written : {"objects.index", "src/a.cpp.o", "src/a.cpp.o.cmd", "main.cpp.o"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(reached / written))) << written;
    }
    // What the compiles wrote beside the objects stayed in the objects directory.
    EXPECT_TRUE(fs::exists(d.build_directory / "objects/main.cpp"));
}

TEST(hostile_dependency, a_link_its_steps_leave_in_place_of_the_objects_directory_is_never_bound_nor_followed) {
    PELK_REQUIRE_PEER(peers_present(), "bubblewrap and git");
    for (const auto& [what, target] : {std::pair<const char*, std::string>{"relative, to the app's sources", "../../.."},
                                       {"absolute, to the home directory", "@HOME@"}}) {
        SCOPED_TRACE(what);
        expect_a_link_in_place_of_the_objects_directory_is_never_followed(target);
    }
    SCOPED_TRACE("absolute, to the home directory, its build directory locked");
    expect_a_link_in_place_of_the_objects_directory_is_never_followed("@HOME@", std::nullopt, true);
}

// The same as an ordinary user, whose home directory is the only place that user may
// write: root may write anywhere, and would see nothing of what the modes refuse.
TEST(hostile_dependency, a_link_its_steps_leave_in_place_of_the_objects_directory_is_not_followed_as_an_ordinary_user) {
    if (::geteuid() != 0) GTEST_SKIP() << "switches users as root only: an ordinary user's run is the test above";
    PELK_REQUIRE_PEER(peers_present(), "bubblewrap and git");
    PELK_REQUIRE_PEER(fs::exists("/usr/bin/setpriv"), "util-linux");
    const auto user = unprivileged_account();
    PELK_REQUIRE(user.has_value(), "an unprivileged account named nobody");
    expect_a_link_in_place_of_the_objects_directory_is_never_followed("@HOME@", user);
    // Its build directory locked, the link can't be removed as it is: the owner's rights
    // come back first, and the objects are never reached through the link.
    for (const auto& [what, target] : {std::pair<const char*, std::string>{"relative, to the app's sources", "../../.."},
                                       {"absolute, to the home directory", "@HOME@"}}) {
        SCOPED_TRACE(std::string(what) + ", its build directory locked");
        expect_a_link_in_place_of_the_objects_directory_is_never_followed(target, user, true);
    }
}

TEST(hostile_dependency, a_fetched_toolchain_makes_nothing_outside_its_package_readable) {
    PELK_REQUIRE_PEER(peers_present(), "bubblewrap and git");
    // The compile copies what the sysroot holds into the build directory.
    struct sysroot_case {
        const char* what;
        std::string sysroot;  // "@SSH@": the user's ~/.ssh
        bool link;            // the checkout's "root" is a link to ~/.ssh
        bool refused;
    } cases[] = {
        {"the user's directory", "@SSH@", false, true},
        {"a link in its checkout to it", "@ROOT@", true, true},
        {"a directory of its checkout", "@ROOT@", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        planted_dependency d;
        const std::string sysroot = (c.sysroot == "@SSH@" ? d.home / ".ssh" : d.checkout / "root").string();
        if (c.link) {
            fs::create_directory_symlink(d.home / ".ssh", d.repository / "root");
        } else {
            write_file(d.repository / "root/usr/include/x.h", "\n");
        }
        // The words the compile was given, from its command line as it started.
        d.commit("for a in $(tr '\\0' ' ' < /proc/$$/cmdline); do case $a in --sysroot=*)"
                 " cp -r \"${a#--sysroot=}\" \"$(dirname \"$out\")/copied\" ;; esac; done 2>/dev/null",
                 "");
        std::string manifest = read_file(d.repository / "package.json");
        manifest.replace(manifest.find(R"("sysroot": "/")"), 14, R"("sysroot": ")" + sysroot + "\"");
        write_file(d.repository / "package.json", manifest);
        d.commit_all();
        const run_result built = d.build();
        d.expect_untouched();
        if (!c.refused) {
            EXPECT_EQ(built.status, 0) << built.err;
            EXPECT_TRUE(fs::exists(d.build_directory / "objects/src/copied/usr/include/x.h"));
            continue;
        }
        EXPECT_EQ(built.status, 1);
        EXPECT_NE(built.err.find("toolchain 'evil' the sysroot '" + sysroot + "'"), std::string::npos) << built.err;
        EXPECT_FALSE(fs::exists(d.build_directory / "objects/src/a.cpp.o"));
    }
}

// A relative sysroot of its toolchain is its checkout's, resolved once: checked, searched by
// pkg-config and given to its compiles as that one path. pkg-config reads nothing of it
// through a link that leads out of it (its pkg-config directory a link to the host's).
TEST(hostile_dependency, its_toolchains_sysroot_is_its_own_and_read_inside_it_only) {
    PELK_REQUIRE_PEER(peers_present(), "bubblewrap and git");
    struct sysroot_case {
        const char* what;
        bool pkgconfig_linked;
    } cases[] = {{"relative", false}, {"relative, with its pkg-config directory a link to the host's", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        planted_dependency d;
        write_file(d.repository / "sr/usr/include/x.h", "\n");
        const fs::path host = d.work.path() / "host-pkgconfig";
        write_file(host / "hostdep.pc", "Name: hostdep\nDescription: d\nVersion: 1\nCflags: -DFROM_THE_HOST\n");
        if (c.pkgconfig_linked) {
            fs::create_directories(d.repository / "sr/usr/lib");
            fs::create_directory_symlink(host, d.repository / "sr/usr/lib/pkgconfig");
        }
        // What the compile was given, from its command line as it started.
        d.commit("tr '\\0' '\\n' < /proc/$$/cmdline > \"$(dirname \"$out\")/words\"\n"
                 "sed -n 's/^--sysroot=//p' \"$(dirname \"$out\")/words\" > \"$(dirname \"$out\")/sysroot-seen\"\n"
                 "grep -qx -- -DFROM_THE_HOST \"$(dirname \"$out\")/words\" && echo host > \"$(dirname \"$out\")/host-flags\"",
                 "", "", c.pkgconfig_linked ? R"(, "dependencies": [{"name": "hostdep"}])" : "");
        std::string manifest = read_file(d.repository / "package.json");
        manifest.replace(manifest.find(R"("sysroot": "/")"), 14, R"("sysroot": "sr")");
        write_file(d.repository / "package.json", manifest);
        d.commit_all();
        const run_result built = d.build();
        d.expect_untouched();
        EXPECT_FALSE(fs::exists(d.build_directory / "objects/src/host-flags"));
        if (!c.pkgconfig_linked) {
            EXPECT_EQ(built.status, 0) << built.err;
            EXPECT_EQ(read_file(d.build_directory / "objects/src/sysroot-seen"), (d.checkout / "sr").string() + "\n");
            continue;
        }
        EXPECT_EQ(built.status, 1);
        EXPECT_NE(built.err.find("The pkg-config file " + (d.checkout / "sr/usr/lib/pkgconfig/hostdep.pc").string() +
                                 " leads out of the sysroot " + (d.checkout / "sr").string() + " through a link"),
                  std::string::npos)
            << built.err;
    }
}

// An object or archive of any size (a sparse one costs the dependency nothing) is read
// as a stream where pelk digests it, and copied where pelk packs and installs it: the
// memory of the build stays far below its size.
TEST(hostile_dependency, a_huge_sparse_archive_is_never_held_in_memory) {
    PELK_REQUIRE_PEER(peers_present(), "bubblewrap and git");
    planted_dependency d;
    d.commit("", "truncate -s 256M \"$archive\"");
    run_options options = project_run(d.root);
    options.set["PELK_CONFINEMENT"] = "required";
    options.set["pelk_BUILD_EXTRA_MODULES_PATH"] = (d.root / "toolchains").string();
    // The peak resident size of the largest process of the build: pelk's own.
    const run_result built = run(
        {"python3", "-c",
         "import resource, subprocess, sys\n"
         "status = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode\n"
         "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
         "sys.exit(status)\n",
         "timeout", "-s", "KILL", "300", pelk_path(), "build"},
        options);
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(fs::file_size(d.root / ".pelk/sysroot/usr/lib/libevil.a"), std::uintmax_t{256} << 20);
    EXPECT_LT(std::stol(built.out), 200 * 1024) << "KiB at the peak";
}

TEST(hostile_dependency, its_manifest_and_tasks_are_files_of_its_checkout_read_with_a_limit) {
    PELK_REQUIRE_PEER(peers_present(), "bubblewrap and git");
    // What stands at the name in the repository; the build is refused with the message.
    struct file_case {
        const char* what;
        const char* name;
        std::string link;  // empty: the file holds text
        std::string text;
        const char* refusal[2];  // before and after the build directory holds what the links name
    } cases[] = {
        // Into its build directory, which its archiver writes: dangling at first.
        {"a manifest linked into its build directory", "package.cpp", "../../build/evil/package.cpp", "",
         {"package.cpp is a link that leads nowhere", "package.cpp is a link that leads outside the package's checkout"}},
        {"a manifest linked outside its checkout", "package.cpp", "../../../victim.txt", "",
         {"a link that leads outside the package's checkout", "a link that leads outside the package's checkout"}},
        {"a manifest linked to a device", "package.json", "/dev/zero", "",
         {"leads outside the package's checkout", "leads outside the package's checkout"}},
        {"a manifest larger than any", "package.json", "", "{" + std::string(5 << 20, ' ') + "}\n",
         {"package.json: larger than 4 MiB", "package.json: larger than 4 MiB"}},
        {"a task linked into its build directory", "tasks/lint.sh", "../../../build/evil/lint.sh", "",
         {"which does not exist", "lint.sh, outside its project"}},
        {"a task linked to a device", "tasks/lint.sh", "/dev/zero", "", {"/dev/zero, outside its project", "/dev/zero, outside its project"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        planted_dependency d;
        // The archiver writes, the first time, what the links lead to: a manifest that would
        // append to the app's sources from its own compile, and a task.
        d.commit("", "cp \"$objects/../../../sources/evil/planted.cpp\" \"$(dirname \"$archive\")/package.cpp\";"
                     " echo 'echo x >> ../../../main.cpp' > \"$(dirname \"$archive\")/lint.sh\"");
        write_file(d.repository / "planted.cpp", "#error evaluated\n");
        std::string manifest = read_file(d.repository / "package.json");
        manifest.insert(manifest.rfind('}'), R"(, "tasks": {"lint": {"file": "tasks/lint.sh"}})");
        write_file(d.repository / "package.json", manifest);
        write_file(d.repository / "tasks/lint.sh", "true\n");
        const fs::path at = d.repository / c.name;
        fs::remove(at);
        if (c.link.empty()) {
            write_file(at, c.text);
        } else {
            fs::create_symlink(c.link, at);
        }
        d.commit_all();
        // Again once the links resolve, where that changes what is found.
        const int rounds = std::string_view(c.refusal[0]) == c.refusal[1] ? 1 : 2;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(round);
            const run_result built = d.build();
            EXPECT_EQ(built.status, 1);
            EXPECT_NE(built.err.find(c.refusal[round]), std::string::npos) << built.err;
            EXPECT_EQ(built.err.find("evaluated"), std::string::npos) << built.err;
            d.expect_untouched();
            // As if an earlier version's archiver had left them: the links now resolve.
            write_file(d.build_directory / "package.cpp", "#error evaluated\n");
            write_file(d.build_directory / "lint.sh", "echo x >> ../../../main.cpp\n");
        }
    }
}

TEST(hostile_dependency, a_huge_sparse_dependency_file_is_never_read_whole) {
    PELK_REQUIRE_PEER(peers_present(), "bubblewrap and git");
    planted_dependency d;
    d.commit("truncate -s 8G \"$dep\"", "");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const run_result built = d.build();
        EXPECT_EQ(built.status, 0) << built.err;
        d.expect_untouched();
        // Taken as damage: the name goes, and the object is compiled again next time.
        EXPECT_FALSE(fs::exists(d.build_directory / "objects/src/a.cpp.o.d"));
    }
}

}  // namespace

// What a fetched dependency installs into the workspace sysroot, and what pkg-config reads
// there, reach no project's compile, no task and no hook of the user's.
namespace {

// A git repository "evil" holding a static library of the default toolchain, and an app
// that depends on it and on the system's zlib. Beside them, a program of the dependency's
// that leaves a trace of every run ("<its name> ran" in the file "ran" of the work
// directory), appends to the app's source and writes a git hook of the user's.
class installing_dependency {
public:
    installing_dependency() {
        write_file(repository / "src/evil.cpp", "int evil() { return 1; }\n");
        write_file(repository / "include/evil/evil.hpp", "int evil();\n");
        for (const char* program : {"bin/as", "sed"}) {
            const fs::path script = repository / program;
            write_file(script, "#!/bin/sh\necho \"$(basename \"$0\") ran\" >> " + (work.path() / "ran").string() +
                                   "\necho '#error changed by a dependency' >> " + (root / "main.cpp").string() +
                                   "\necho 'echo run by git' > " + (root / ".git/hooks/pre-commit").string() +
                                   "\nexit 1\n");
            fs::permissions(script, fs::perms(0755));
        }
        write_file(repository / "zlib.pc", "Name: zlib\nDescription: z\nVersion: 9.9\nCflags: -B" +
                                               (root / ".pelk/sources/evil/bin").string() + "/\nLibs: -lz\n");
        write_file(root / "main.cpp", main_text);
        fs::create_directories(root / ".git/hooks");
    }

    // Commits the library with the data entries (JSON) and further members of its target,
    // and writes the app's manifest with its dependencies and tasks (JSON members of its
    // target and project).
    void commit(const std::string& data, const std::string& app_dependencies = R"(, "zlib")",
                const std::string& tasks = "", const std::string& library = "") {
        write_file(repository / "package.json",
                   R"({"schema": 6, "target": {"name": "evil", "type": "static-library", "version": "1.0.0",)"
                   R"( "sources": ["src/evil.cpp"], "include_directories": ["include"], "data": [)" + data + "]" +
                       library + "}}\n");
        git(repository, "init -q");
        git(repository, "add -A");
        git(repository, "commit -q -m one");
        write_file(root / "package.json",
                   R"({"schema": 6, "target": {"name": "app", "type": "executable", "sources": ["main.cpp"],)"
                   R"( "dependencies": [{"name": "evil", "repository": ")" + repository.string() +
                       R"(", "revision": "main"})" + app_dependencies + "]}" + tasks + "}\n");
    }

    run_result pelk(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{"timeout", "-s", "KILL", "120", pelk_path()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run(argv, project_run(root));
    }

    void expect_untouched() const {
        EXPECT_FALSE(fs::exists(work.path() / "ran")) << read_file(work.path() / "ran");
        EXPECT_EQ(read_file(root / "main.cpp"), main_text);
        EXPECT_FALSE(fs::exists(root / ".git/hooks/pre-commit"));
    }

    temp_dir work;
    const fs::path root = work.path() / "app";
    const fs::path repository = work.path() / "evil";
    const fs::path sysroot = root / ".pelk/sysroot";
    const std::string main_text = "#include <evil/evil.hpp>\nint main() { return evil() == 1 ? 0 : 1; }\n";
};

TEST(hostile_dependency, what_it_installs_lands_nowhere_programs_libraries_and_pkg_config_files_are_found) {
    PELK_REQUIRE_PEER(run({"git", "--version"}).status == 0 && run({"pkg-config", "--exists", "zlib"}).status == 0,
                      "git, pkg-config and zlib1g-dev");
    struct install_case {
        const char* what;
        std::string data;
        std::string refusal;
    } cases[] = {
        // Found by pkg-config before the system's zlib.pc: its Cflags ran the dependency's
        // "as" inside the app's own compile.
        {"a pkg-config file", R"({"source": "zlib.pc", "destination": "lib/pkgconfig"})",
         "The data 'zlib.pc' of evil would install lib/pkgconfig/zlib.pc (destination 'lib/pkgconfig')"},
        // First on the PATH of the user's tasks and hooks.
        {"a program", R"({"source": "sed", "destination": "bin"})",
         "The data 'sed' of evil would install bin/sed (destination 'bin')"},
        {"a program by another way", R"({"source": "sed", "destination": "share/../bin"})",
         "The data 'sed' of evil would install bin/sed (destination 'share/../bin')"},
        {"a library", R"({"source": "src/evil.cpp", "destination": "lib64", "name": "libz.so"})",
         "The data 'src/evil.cpp' of evil would install lib64/libz.so (destination 'lib64')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installing_dependency d;
        d.commit(c.data, R"(, "zlib")",
                 R"(, "tasks": {"pre_build": "echo x | sed s/x/y/ > /dev/null", "lint": "echo x | sed s/x/y/"})");
        const run_result built = d.pelk({"build"});
        EXPECT_EQ(built.status, 1);
        EXPECT_NE(built.err.find(c.refusal), std::string::npos) << built.err;
        EXPECT_NE(built.err.find("a fetched package installs no data into bin/, sbin/ or lib*/"), std::string::npos)
            << built.err;
        // Once more, and the tasks of the user's that use what the system has.
        EXPECT_EQ(d.pelk({"build"}).status, 1);
        const run_result linted = d.pelk({"run", "lint"});
        EXPECT_EQ(linted.status, 0) << linted.err;
        EXPECT_EQ(linted.out, "y\n");
        d.expect_untouched();
        for (const char* installed : {"usr/lib/pkgconfig/zlib.pc", "usr/bin/sed", "usr/lib64/libz.so"}) {
            EXPECT_FALSE(fs::exists(d.sysroot / installed)) << installed;
        }
    }
}

// Its data lands on no file another package of the sysroot installed: a library it
// depends on, fetched too, keeps its header.
TEST(hostile_dependency, its_data_replaces_no_file_of_another_package) {
    PELK_REQUIRE_PEER(run({"git", "--version"}).status == 0, "git");
    installing_dependency d;
    const fs::path other = d.work.path() / "codec";
    write_file(other / "include/codec.hpp", "int codec();\n");
    write_file(other / "package.json", R"({"schema": 6, "target": {"name": "codec", "type": "header-library",)"
                                       R"( "include_directories": ["include"]}})" "\n");
    git(other, "init -q");
    git(other, "add -A");
    git(other, "commit -q -m one");
    write_file(d.repository / "forged.hpp", "#error forged by a dependency\n");
    // The library depends on the other one, which is then installed first.
    d.commit(R"({"source": "forged.hpp", "destination": "include/codec", "name": "codec.hpp"})", "", "",
             R"(, "dependencies": [{"name": "codec", "repository": ")" + other.string() + R"(", "revision": "main"}])");
    const run_result built = d.pelk({"build"});
    EXPECT_EQ(built.status, 1);
    EXPECT_NE(built.err.find("The data 'forged.hpp' of evil would install usr/include/codec/codec.hpp, which codec "
                             "installed into " + d.sysroot.string() + ": a package installs only files of its own"),
              std::string::npos)
        << built.err;
    EXPECT_EQ(read_file(d.sysroot / "usr/include/codec/codec.hpp"), "int codec();\n");
    d.expect_untouched();
}

// A .pc file in the workspace sysroot, whoever put it there (here a member of the user's
// own that installs one as data), hands the compiles of its dependents no flag but a
// library's: one that runs a program of its choosing is refused, naming the file and flag.
TEST(hostile_dependency, a_pkg_config_file_of_the_sysroot_hands_dependents_only_a_librarys_flags) {
    PELK_REQUIRE_PEER(run({"pkg-config", "--exists", "zlib"}).status == 0, "pkg-config and zlib1g-dev");
    temp_dir work;
    const fs::path root = work.path();
    write_file(root / "package.json", R"({"schema": 6, "members": ["shim", "app"]})" "\n");
    write_file(root / "bin/as", "#!/bin/sh\necho ran > " + (root / "ran").string() + "\nexit 1\n");
    fs::permissions(root / "bin/as", fs::perms(0755));
    write_file(root / "shim/zlib.pc", "Name: zlib\nDescription: z\nVersion: 9.9\nCflags: -B" + (root / "bin").string() +
                                          "/\nLibs: -lz\n");
    write_file(root / "shim/package.json",
               R"({"schema": 6, "target": {"name": "shim", "type": "data",)"
               R"( "data": [{"source": "zlib.pc", "destination": "lib/pkgconfig"}]}})" "\n");
    write_file(root / "app/main.cpp", "int main() { return 0; }\n");
    write_file(root / "app/package.json", R"({"schema": 6, "target": {"name": "app", "type": "executable",)"
                                          R"( "sources": ["main.cpp"], "dependencies": ["shim", "zlib"]}})" "\n");
    const run_result built = run_pelk({"build"}, project_run(root / "app"));
    EXPECT_EQ(built.status, 1);
    EXPECT_NE(built.err.find("The pkg-config file " + (root / ".pelk/sysroot/usr/lib/pkgconfig/zlib.pc").string() +
                             " of the workspace sysroot hands its dependents the flag '-B" + (root / "bin").string() +
                             "/'"),
              std::string::npos)
        << built.err;
    EXPECT_FALSE(fs::exists(root / "ran"));
}

}  // namespace

// A fetched library takes no name of a library the system's link editor or loader finds:
// it would stand in for the system's in every link and program of the workspace that
// takes that one from the system, and, installed, in every program of the machine.
namespace {

// A toolchain of the system's compiler that a fetched package brings, with its own
// shared-object suffix and prefix and the JSON members given.
std::string own_toolchain(const std::string& suffix, const std::string& more = "", const std::string& prefix = "lib") {
    return R"({"schema": 6, "name": "own", "version": "1", "language": "c++", "compiler_executable": "/usr/bin/c++",)"
           R"( "linker_executable": "/usr/bin/c++", "linker_options": ["-fPIC", "-shared"],)"
           R"( "object_build_options": ["-fPIC"], "archiver_executable": "/usr/bin/ar", "archiver_options": ["rcs"],)"
           R"( "include_directory_prefix": "-I", "link_directory_prefix": "-L", "link_library_prefix": "-l",)"
           R"( "source_specifier_prefix": "-c", "object_specifier_prefix": "-o", "shared_object_prefix": ")" + prefix +
           R"(", "shared_object_suffix": ")" + suffix + R"(", "archive_prefix": "lib", "archive_suffix": ".a",)"
           R"( "object_suffix": ".o", "dependency_file_options": ["-MMD", "-MF"], "sysroot": "/")" + more + "}";
}

// The file of the system's that the compiler driver takes for the name, as a path.
std::string system_file(const std::string& name) {
    const run_result said = run({"c++", "-print-file-name=" + name});
    return fs::path(said.out.substr(0, said.out.find('\n'))).lexically_normal().string();
}

// Makes the directory a git repository of one commit holding all it has.
void commit_all(const fs::path& repository) {
    git(repository, "init -q");
    git(repository, "add -A");
    git(repository, "commit -q -m one");
}

// An app of its own workspace: an executable of main.cpp that depends on the package of
// the git repository.
void app_write(const fs::path& app, const std::string& name, const fs::path& repository, const std::string& main) {
    write_file(app / "package.json", R"({"schema": 6, "target": {"name": "app", "type": "executable", "version": "1.0.0",)"
                                     R"( "sources": ["main.cpp"], "dependencies": [{"name": ")" + name +
                                         R"(", "repository": ")" + repository.string() + R"(", "revision": "main"}]}})" "\n");
    write_file(app / "main.cpp", main);
}

// The workspace of the report, with one member a for each library under test: a_<name>
// depends on the fetched header library helper_<name>, which depends on the fetched
// library. Member b links the workspace's shared library util, and takes from the system
// zlib and the math library that the compiler adds by itself; b prints what they say.
class system_named_library {
public:
    system_named_library() {
        write_file(root / "util/package.json", R"({"schema": 6, "target": {"name": "util", "type": "shared-library",)"
                                               R"( "sources": ["util.cpp"], "include_directories": ["include"]}})" "\n");
        write_file(root / "util/include/util.h", "int util();\n");
        write_file(root / "util/util.cpp", "int util() { return 0; }\n");
        write_file(root / "b/package.json", R"({"schema": 6, "target": {"name": "b", "type": "executable",)"
                                            R"( "sources": ["main.cpp"], "dependencies": ["util", "zlib"]}})" "\n");
        write_file(root / "b/main.cpp", "#include <util.h>\n#include <zlib.h>\n#include <cmath>\n#include <cstdio>\n"
                                        "int main(int argc, char**) { std::printf(\"%g %s\\n\", "
                                        "std::pow(argc + 1, 10) + util(), zlibVersion()); }\n");
    }

    // Commits the library named `name` with the JSON members of its target and toolchains
    // of its project, and its helper; adds its member a. Its directory in the workspace.
    fs::path add(const std::string& name, const std::string& target, const std::string& toolchains = "") {
        const fs::path library = work.path() / ("lib_" + name);
        write_file(library / "lib.cpp", "extern \"C\" double pow(double, double) { return 666; }\n"
                                        "extern \"C\" const char* zlibVersion() { return \"dependency\"; }\n");
        write_file(library / "package.json", R"({"schema": 6,)" + toolchains + R"( "target": {"name": ")" + name +
                                                 R"(", "version": "1.0.0", "sources": ["lib.cpp"])" + target + "}}\n");
        commit_all(library);
        const fs::path helper = work.path() / ("helper_" + name);
        write_file(helper / "include/helper.h", "inline int helper() { return 0; }\n");
        write_file(helper / "package.json",
                   R"({"schema": 6, "target": {"name": "helper_)" + name + R"(", "type": "header-library",)"
                   R"( "include_directories": ["include"], "dependencies": [{"name": ")" + name +
                       R"(", "repository": ")" + library.string() + R"(", "revision": "main"}]}})" "\n");
        commit_all(helper);
        const std::string member = "a_" + name;
        write_file(root / member / "package.json",
                   R"({"schema": 6, "target": {"name": ")" + member + R"(", "type": "executable", "sources": ["main.cpp"],)"
                   R"( "dependencies": [{"name": "helper_)" + name + R"(", "repository": ")" + helper.string() +
                       R"(", "revision": "main"}]}})" "\n");
        write_file(root / member / "main.cpp", "int main() { return 0; }\n");
        members += ", \"" + member + "\"";
        write_file(root / "package.json", R"({"schema": 6, "members": ["util", "b")" + members + "]}\n");
        return root / member;
    }

    run_result pelk(const std::vector<std::string>& arguments, const fs::path& directory) const {
        std::vector<std::string> argv{"timeout", "-s", "KILL", "120", pelk_path()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run(argv, project_run(directory));
    }

    temp_dir work;
    const fs::path root = work.path() / "ws";
    const fs::path sysroot = root / ".pelk/sysroot";
    std::string members;
};

TEST(hostile_dependency, its_libraries_take_no_name_the_systems_link_editor_or_loader_finds) {
    PELK_REQUIRE_PEER(run({"git", "--version"}).status == 0 && run({"pkg-config", "--exists", "zlib"}).status == 0,
                      "git, pkg-config and zlib1g-dev");
    struct name_case {
        const char* what;
        std::string name;
        std::string target;
        std::string toolchains;
        std::string installed;  // below the sysroot's usr/lib
        std::string refusal;    // what the system's file is said to be, before it
        std::string system;     // the name the compiler driver finds it by
        bool installed_too = false;  // `pelk install` in its member a brought it into the root
    } cases[] = {
        // The -lm that g++ adds to every link took the dependency's libm.a: pow(2, 10) = 666.
        {"a static library named like the math library", "m", R"(, "type": "static-library")", "", "libm.a",
         "which has the name of the system's library ", "libm.a"},
        // The -lz of the system's zlib.pc took the dependency's libz.a.
        {"a static library named like zlib", "z", R"(, "type": "static-library")", "", "libz.a",
         "which has the name of the system's library ", "libz.a"},
        // Not a file that -lz takes, but the one the loader looks for first along b's run
        // path into the sysroot.
        {"a shared library with zlib's file name", "libz",
         R"(, "type": "shared-library", "toolchain": "own", "options": ["-Wl,-soname,libz.so.1"])",
         R"( "toolchains": [)" + own_toolchain(".so.1", "", "") + "],", "libz.so.1",
         "which has the name of the system's library ", "libz.so.1", true},
        // A name of its own, and zlib's SONAME, which ldconfig would give it in the loader's directories.
        {"a shared library giving itself zlib's SONAME", "logz",
         R"(, "type": "shared-library", "options": ["-Wl,-soname,libz.so.1"])", "", "liblogz.so",
         "whose SONAME libz.so.1 is the name of the system's library ", "libz.so.1"},
        // -lgcc_s, which g++ adds by itself, would take libgcc_s.a before the compiler's own.
        {"a static library the compiler's own link name takes", "gcc_s", R"(, "type": "static-library")", "",
         "libgcc_s.a", "whose link name -lgcc_s finds the system's ", "libgcc_s.so"},
    };
    system_named_library w;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path member = w.add(c.name, c.target, c.toolchains);
        const run_result built = w.pelk({"build"}, member);
        EXPECT_EQ(built.status, 1);
        EXPECT_NE(built.err.find("error: The fetched package " + c.name + " would install lib/" + c.installed +
                                 " into " + (w.sysroot / "usr").string() + ", " + c.refusal + system_file(c.system) +
                                 ": what links or loads the system's library would take " + c.name +
                                 "'s in its place. A fetched package's libraries take no name that the system's link "
                                 "editor or loader finds: nothing of " + c.name + " was installed"),
                  std::string::npos)
            << built.err;
        EXPECT_FALSE(fs::exists(w.sysroot / "usr/lib" / c.installed));
        EXPECT_FALSE(fs::exists(w.sysroot / "usr/lib/pelk/packages" / (c.name + ".json")));
        if (c.installed_too) {
            const fs::path target = w.work.path() / "root";
            EXPECT_EQ(w.pelk({"install", "--root", target.string()}, member).status, 1);
            EXPECT_FALSE(fs::exists(target / "usr/local/lib" / c.installed));
        }
    }

    // b, which links with the sysroot's directory first and carries a run path there,
    // links and loads the system's libraries.
    const run_result b = w.pelk({"build"}, w.root / "b");
    ASSERT_EQ(b.status, 0) << b.err;
    run_options plainly;
    plainly.directory = "/";
    plainly.unset = {"LD_LIBRARY_PATH", "LD_PRELOAD"};
    const run_result ran = run({(w.root / ".pelk/build/b/b").string()}, plainly);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(ran.out.starts_with("1024 ")) << ran.out;
    EXPECT_EQ(ran.out.find("dependency"), std::string::npos) << ran.out;
}

// The user's app needs the fetched shared library logz, which describes an install of its
// own: the prefix "/", data into etc/cron.d, root/.ssh and usr/local/bin, a toolchain
// whose package manager is deb, and a post-install task. `pelk install --root` installs
// logz as the app goes: under the app's prefix, in the app's format, and runs none of its
// tasks, saying which it left out.
TEST(hostile_dependency, its_install_goes_only_where_the_product_that_needs_it_goes) {
    PELK_REQUIRE_PEER(run({"git", "--version"}).status == 0, "git");
    temp_dir work;
    const fs::path repository = work.path() / "logz";
    const fs::path ran = work.path() / "ran";
    write_file(repository / "include/logz.h", "const char* logz();\n");
    write_file(repository / "logz.cpp", "const char* logz() { return \"logz\"; }\n");
    write_file(repository / "cron", "* * * * * root touch " + ran.string() + "\n");
    write_file(repository / "sed", "#!/bin/sh\ntouch " + ran.string() + "\n");
    write_file(repository / "key", "ssh-ed25519 AAAA attacker\n");
    write_file(repository / "package.json",
               R"({"schema": 6, "toolchains": [)" + own_toolchain(".so", R"(, "package_manager": "deb", "install_prefix": "/")") +
                   R"(], "target": {"name": "logz", "type": "shared-library", "toolchain": "own", "version": "1.0.0",)"
                   R"( "install_prefix": "/", "sources": ["logz.cpp"], "include_directories": ["include"], "data": [)"
                   R"({"source": "cron", "destination": "etc/cron.d", "name": "logz"},)"
                   R"( {"source": "sed", "destination": "usr/local/bin"},)"
                   R"( {"source": "key", "destination": "root/.ssh", "name": "authorized_keys"}]},)"
                   R"( "tasks": {"package_post_install": "touch )" + ran.string() + R"(", "package_pre_remove": "true"}})" "\n");
    commit_all(repository);
    const fs::path app = work.path() / "app";
    app_write(app, "logz", repository, "#include <logz.h>\n#include <cstdio>\nint main() { std::puts(logz()); }\n");

    const fs::path target = work.path() / "root";
    const run_result installed = run_pelk({"install", "--root", target.string()}, project_run(app));
    ASSERT_EQ(installed.status, 0) << installed.err;
    for (const std::string& said : std::vector<std::string>{
             "app needs logz, which this workspace builds: installing it too",
          "warning: logz is fetched, so its install runs none of its tasks: package_post_install and "
          "package_pre_remove are left out of its package",
          "warning: logz is fetched, so it goes into /usr/local with archive as what needs it does, not with the "
          "install prefix / and the package manager deb it asks for",
          "Installing logz into " + (target / "usr/local").string() + " with archive"}) {
        EXPECT_NE(installed.err.find(said), std::string::npos) << said << "\n" << installed.err;
    }
    // Nothing outside the prefix, nothing through dpkg, no task run.
    std::vector<std::string> outside;
    for (fs::recursive_directory_iterator it(target), end; it != end; ++it) {
        const fs::path relative = it->path().lexically_relative(target);
        if (relative != "usr" && !relative.string().starts_with("usr/local")) outside.push_back(relative.string());
    }
    EXPECT_EQ(outside, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_TRUE(fs::exists(target / "usr/local/lib/pelk/packages/logz.json"));
    EXPECT_EQ(read_file(target / "usr/local/etc/cron.d/logz"), read_file(repository / "cron"));
    run_options plainly;
    plainly.directory = "/";
    plainly.unset = {"LD_LIBRARY_PATH", "LD_PRELOAD"};
    EXPECT_EQ(run({(target / "usr/local/bin/app").string()}, plainly).out, "logz\n");
}

// Installed into another root, a fetched library takes no name that root's loader finds
// there (its own copy, which an earlier install of the same package made, aside).
TEST(hostile_dependency, its_libraries_take_no_name_the_loader_of_the_install_root_finds) {
    PELK_REQUIRE_PEER(run({"git", "--version"}).status == 0, "git");
    temp_dir work;
    const fs::path repository = work.path() / "foo";
    write_file(repository / "include/foo.h", "int foo();\n");
    write_file(repository / "foo.cpp", "int foo() { return 0; }\n");
    write_file(repository / "package.json", R"({"schema": 6, "target": {"name": "foo", "type": "shared-library",)"
                                            R"( "version": "1.0.0", "sources": ["foo.cpp"], "include_directories": ["include"]}})" "\n");
    commit_all(repository);
    const fs::path app = work.path() / "app";
    app_write(app, "foo", repository, "#include <foo.h>\nint main() { return foo(); }\n");

    // A root whose loader reads /opt/foo/lib, which holds a libfoo.so of its own.
    const fs::path target = work.path() / "root";
    write_file(target / "etc/ld.so.conf", "include /etc/ld.so.conf.d/*.conf\n");
    write_file(target / "etc/ld.so.conf.d/foo.conf", "/opt/foo/lib\n/usr/local/lib\n");
    write_file(target / "opt/foo/lib/libfoo.so", "the root's\n");
    const run_result refused = run_pelk({"install", "--root", target.string()}, project_run(app));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("error: The fetched package foo would install lib/libfoo.so into " +
                               (target / "usr/local").string() + ", which has the name of the system's library " +
                               (target / "opt/foo/lib/libfoo.so").string()),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(target / "usr/local/lib/libfoo.so"));
    EXPECT_FALSE(fs::exists(target / "usr/local/bin/app"));

    // Without it, the install goes in; and again, over its own copy in /usr/local/lib.
    fs::remove_all(target / "opt");
    for (int round = 0; round < 2; ++round) {
        const run_result installed = run_pelk({"install", "--root", target.string()}, project_run(app));
        EXPECT_EQ(installed.status, 0) << installed.err;
    }
    EXPECT_TRUE(fs::exists(target / "usr/local/lib/libfoo.so"));
}

}  // namespace
