// A fetched dependency whose build runs code of its own (here a toolchain whose compiler
// is a script in its checkout) does all it can from inside its compiles: each attempt
// must leave no trace outside the dependency's own build directories, and the build of
// the app goes on as if nothing had happened.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/live_processes.hpp"
#include "tests/support/require_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

bool bubblewrap_works() {
    return run({"bwrap", "--unshare-user", "--unshare-net", "--ro-bind", "/", "/", "true"}).status == 0;
}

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
        // pelk's guardian goes just after pelk; what a compile left would run on for 30 s.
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
