// The toolchain driver against ninja on one generated tree: the same compiler command
// lines, the same job count, side by side in one run. Figures: a clean build, a no-op
// build (and, through strace, that the driver's no-op build starts no process), and a
// build after touching one header (which objects each recompiles).
//
//   build_bench [--sources N] [--headers H] [--jobs J] [--repetitions R] [--dir D] [--confined]
//   build_bench --noop-only --dir D ...   (one driver build, for strace)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/log/journal.hpp"
#include "ze/pm/process_runner.hpp"
#include "ze/pm/toolchain_driver.hpp"
#include "ze/pm/workspace/workspace.hpp"

namespace {

using ze::bench::median;

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Both trees live under directory, as pelk and ninja. A full run deletes the whole of directory
// before it generates anything, so a path given with --dir must hold nothing worth keeping.
struct settings {
    int sources = 500;
    int headers = 50;
    // hardware_concurrency may return 0 when the count is unknown; the max keeps at least one job.
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    int repetitions = 3;
    fs::path directory = fs::temp_directory_path() / "pelk-build-bench";
    bool confined = false;
    bool noop_only = false;
};

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The headers a source includes.
std::vector<int> includes_of(int source, int headers) {
    // The set drops repeats and sorts, so a source gets one to three headers. With 50 headers,
    // source 1 gets {1, 10, 18}, while source 8 gets {8, 9}, since 59 and 109 both leave 9. Needs
    // headers above 0. It depends on its arguments alone, so generate and the count in main agree
    // on who includes what.
    std::set<int> set{source % headers, (source * 7 + 3) % headers, (source * 13 + 5) % headers};
    return {set.begin(), set.end()};
}

// A tree of `sources` sources (plus main.cpp) and `headers` headers, identical wherever it is made.
void generate(const fs::path& tree, const settings& s) {
    for (int h = 0; h < s.headers; ++h) {
        const std::string k = std::to_string(h);
        // The function in header k returns k times (x % 16 + 1), plus the number of characters of
        // x in decimal: h7(3) is 4 * 7 + 1 = 29.
        write(tree / "include" / ("h" + k + ".hpp"),
              "#pragma once\n#include <string>\n#include <vector>\n#include <numeric>\nnamespace bench {\n"
              "inline int h" + k + "(int x) {\n  std::vector<int> v(static_cast<std::size_t>(x % 16 + 1), " + k +
                  ");\n  return std::accumulate(v.begin(), v.end(), 0) + static_cast<int>(std::to_string(x).size());\n}\n"
                  "}\n");
    }
    std::string main_text = "#include <cstdio>\n";
    for (int i = 0; i < s.sources; ++i) {
        const std::string n = std::to_string(i);
        std::string text = "#include <map>\n#include <algorithm>\n";
        // A source has no <string> include of its own; its std::string and std::to_string come
        // through the bench headers, of which includes_of gives at least one.
        for (int h : includes_of(i, s.headers)) text += "#include \"h" + std::to_string(h) + ".hpp\"\n";
        text += "int f" + n + "(int x) {\n  std::map<int, std::string> m;\n  for (int i = 0; i < x; ++i) m[i] = std::to_string(i);\n"
                "  int total = static_cast<int>(m.size());\n";
        // The same list as for the includes, so a source calls just the functions it has declared.
        // With 50 headers f0(3) is 3 map entries plus h0, h3 and h5: 3 + 1 + 13 + 21 = 38.
        for (int h : includes_of(i, s.headers)) text += "  total += bench::h" + std::to_string(h) + "(x);\n";
        text += "  return total;\n}\n";
        write(tree / "src" / ("s" + n + ".cpp"), text);
        // main.cpp declares the functions itself and includes no bench header, so touching a
        // header gives no reason to recompile it.
        main_text += "int f" + n + "(int);\n";
    }
    main_text += "int main() {\n  long total = 0;\n";
    for (int i = 0; i < s.sources; ++i) main_text += "  total += f" + std::to_string(i) + "(3);\n";
    main_text += "  std::printf(\"%ld\\n\", total);\n}\n";
    write(tree / "src" / "main.cpp", main_text);
}

// The source names must match the files generate writes. The two sides' targets differ only in
// directory, which keeps their compile work equal.
ze::pm::target_descriptor target_of(const fs::path& tree, const settings& s) {
    ze::pm::target_descriptor target;
    target.name = "benchapp";
    target.type = "executable";
    target.directory = tree.string();
    target.include_directories = {"include"};
    target.options = {"-O1"};
    for (int i = 0; i < s.sources; ++i) target.sources.push_back("src/s" + std::to_string(i) + ".cpp");
    target.sources.push_back("src/main.cpp");
    return target;
}

// Used for both sides. On the ninja side the driver never builds; it only supplies object paths
// and command lines for build.ninja. The layout is rooted in the given tree, so each side has
// output paths of its own.
ze::pm::toolchain_driver driver_of(const fs::path& tree, unsigned jobs) {
    ze::pm::toolchain_driver driver;
    driver.toolchain.name = "g++";
    driver.toolchain.compiler_executable = "/usr/bin/g++";
    driver.toolchain.linker_executable = "/usr/bin/g++";
    driver.toolchain.archiver_executable = "/usr/bin/ar";
    driver.jobs = jobs;
    driver.layout = ze::pm::build_layout::in_workspace(ze::pm::workspace::at(tree), tree, "benchapp");
    return driver;
}

// Escapes a path for a ninja build line, where a space ends a path and a colon ends the outputs:
// "a b:c" becomes "a$ b$:c".
std::string ninja_path(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == ':' || c == '$') out += '$';
        out += c;
    }
    return out;
}

// build.ninja with the driver's own command lines for this tree.
void ninja_file(const fs::path& tree, const ze::pm::toolchain_driver& driver, const ze::pm::target_descriptor& target) {
    // Each build statement sets its own cmd, so two rules serve all command lines. With deps =
    // gcc, ninja reads the headers from the object's .d file after a compile and keeps them in
    // .ninja_deps; that record is how it knows what a touched header affects.
    std::string text =
        "rule cc\n  command = $cmd\n  depfile = $out.d\n  deps = gcc\n"
        "rule link\n  command = $cmd\n";
    std::string objects;
    for (const auto& source : target.sources) {
        const std::string object = driver.object_path(source, target).string();
        std::string command;
        for (char c : ze::pm::process_runner::join(driver.object_build_command(source, target))) {
            // In a variable's value only the dollar sign is special to ninja, so spaces and colons
            // stay as they are, unlike in ninja_path.
            if (c == '$') command += '$';
            command += c;
        }
        text.append("build ").append(ninja_path(object)).append(": cc ");
        text.append(ninja_path(ze::pm::toolchain_driver::resolve(tree, source).string()));
        text.append("\n  cmd = ").append(command).append("\n");
        // Each object brings its own leading space, so the list can follow ": link" directly.
        objects.append(" ").append(ninja_path(object));
    }
    text.append("build ").append(ninja_path(driver.artifact_path(target).string())).append(": link").append(objects);
    text.append("\n  cmd = ").append(ze::pm::process_runner::join(driver.link_command(target, {}))).append("\n");
    write(tree / "build.ninja", text);
}

// std::system returns a wait status, not an exit code: on Linux an exit with 3 arrives as 768 and
// has to be decoded.
int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}


// Object file names whose modification time differs between the two listings.
std::map<std::string, fs::file_time_type> object_times(const fs::path& objects) {
    // Keys are paths relative to the objects directory, so the listings of the two trees can be
    // compared although their roots differ. Files other than .o, such as dependency files, are
    // left out. The directory must exist, or the iterator throws.
    std::map<std::string, fs::file_time_type> times;
    for (const auto& entry : fs::recursive_directory_iterator(objects)) {
        if (entry.path().extension() == ".o") {
            times[fs::relative(entry.path(), objects).string()] = entry.last_write_time();
        }
    }
    return times;
}

// An object counts as changed when it is new or when its time differs in either direction. One
// that is only in the earlier listing isn't reported.
std::set<std::string> changed(const std::map<std::string, fs::file_time_type>& before,
                              const std::map<std::string, fs::file_time_type>& after) {
    std::set<std::string> out;
    for (const auto& [name, time] : after) {
        auto it = before.find(name);
        if (it == before.end() || it->second != time) out.insert(name);
    }
    return out;
}

struct side {
    fs::path tree;
    ze::pm::target_descriptor target;
    ze::pm::toolchain_driver driver;
};

// Builds within this process, so no program start is in the time, whereas ninja_build's figure
// includes starting ninja. A failed build ends the benchmark, since its time would mean nothing in
// a median.
double driver_build(const side& pelk) {
    const auto start = clock_type::now();
    const auto result = pelk.driver.build_resolved(pelk.target);
    const double elapsed = seconds_since(start);
    if (result.first != 0) {
        std::fprintf(stderr, "the driver's build failed\n");
        std::exit(1);
    }
    return elapsed;
}

// ninja started directly (no shell in between), its output thrown away.
int ninja_run(const fs::path& tree, unsigned jobs) {
    const std::string directory = tree.string();
    const std::string job_count = std::to_string(jobs);
    // The words point into directory and job_count, which must therefore stay alive until the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> words{const_cast<char*>("ninja"), const_cast<char*>("-C"), const_cast<char*>(directory.c_str()),
                             const_cast<char*>("-j"), const_cast<char*>(job_count.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is redirected; standard error stays the benchmark's own.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, "ninja", &actions, nullptr, words.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number instead of setting errno. On failure there is no child
    // to wait for.
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The clock runs from before the spawn until ninja has been waited for, so its start, its reading
// of build.ninja and its exit all count.
double ninja_build(const side& ninja, unsigned jobs) {
    const auto start = clock_type::now();
    const int status = ninja_run(ninja.tree, jobs);
    const double elapsed = seconds_since(start);
    if (status != 0) {
        std::fprintf(stderr, "ninja's build failed\n");
        std::exit(1);
    }
    return elapsed;
}

// Generated sources stay, so a clean build repeats the compiles without writing the tree again. A
// directory that isn't there yet is no error, which the first round relies on.
void driver_clean(const side& pelk) { fs::remove_all(pelk.tree / ".pelk"); }

void ninja_clean(const side& ninja) {
    fs::remove_all(ninja.tree / ".pelk");
    fs::remove(ninja.tree / ".ninja_log");
    fs::remove(ninja.tree / ".ninja_deps");
}

settings parse(int argc, char** argv) {
    settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Takes the following word and moves the loop's index past it: after "--jobs 8" the loop
        // goes on behind the 8. The capture by reference is what makes that work.
        const auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", word.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (word == "--sources") {
            s.sources = std::stoi(next());
        } else if (word == "--headers") {
            s.headers = std::stoi(next());
        } else if (word == "--jobs") {
            s.jobs = static_cast<unsigned>(std::stoul(next()));
        } else if (word == "--repetitions") {
            s.repetitions = std::stoi(next());
        } else if (word == "--dir") {
            // Made absolute because the path is also handed to ninja and to the traced child run.
            s.directory = fs::absolute(next());
        } else if (word == "--confined") {
            s.confined = true;
        } else if (word == "--noop-only") {
            s.noop_only = true;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", word.c_str());
            std::exit(2);
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const settings s = parse(argc, argv);
    ::setenv("PELK_CONFINEMENT", s.confined ? "auto" : "off", 1);

    std::mutex mutex;
    std::vector<std::string> compiled;
    // Clearing has to come before connect, or it would remove the listener added here as well.
    ze::core::log::journal::dispatcher().clear();
    ze::core::log::journal::dispatcher().connect([&](const ze::core::log::journal_entry& entry) {
        if (entry.level == ze::core::log::journal_level::error) std::fprintf(stderr, "%s\n", entry.message.c_str());
        // rfind with position 0 tests for a prefix only. "Compiling " has 10 characters, so
        // substr(10) keeps what follows it.
        if (entry.message.rfind("Compiling ", 0) == 0) {
            std::lock_guard lock(mutex);
            compiled.push_back(entry.message.substr(10));
        }
    });

    const fs::path pelk_tree = s.directory / "pelk";
    const fs::path ninja_tree = s.directory / "ninja";
    side pelk{pelk_tree, target_of(pelk_tree, s), driver_of(pelk_tree, s.jobs)};
    side ninja{ninja_tree, target_of(ninja_tree, s), driver_of(ninja_tree, s.jobs)};

    // This must return before the remove_all below: the traced child run builds in the tree its
    // parent has already built, and without that tree there would be no no-op to measure.
    if (s.noop_only) {
        std::printf("%.4f\n", driver_build(pelk));
        return 0;
    }

    fs::remove_all(s.directory);
    generate(pelk_tree, s);
    generate(ninja_tree, s);
    ninja_file(ninja_tree, ninja.driver, ninja.target);
    std::printf("tree: %d sources + main.cpp, %d headers; %u jobs; g++ -O1; confinement %s\n", s.sources, s.headers,
                s.jobs, s.confined ? "as configured" : "off");

    // Clean builds, alternating which goes first.
    std::vector<double> pelk_clean, ninja_clean_times;
    for (int r = 0; r < s.repetitions; ++r) {
        const bool pelk_first = r % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            // In round 0 the driver takes turn 0 and ninja turn 1; in round 1 the test fails at
            // turn 0, so ninja goes first. Neither tool always gets the file cache the other has
            // warmed.
            if ((turn == 0) == pelk_first) {
                driver_clean(pelk);
                pelk_clean.push_back(driver_build(pelk));
            } else {
                ninja_clean(ninja);
                ninja_clean_times.push_back(ninja_build(ninja, s.jobs));
            }
        }
        std::printf("  clean build %d: driver %.2f s, ninja %.2f s\n", r + 1, pelk_clean.back(), ninja_clean_times.back());
        std::fflush(stdout);
    }

    // No-op builds.
    std::vector<double> pelk_noop, ninja_noop;
    // Both trees are fully built here, since the last clean round ended with a build of each.
    for (int r = 0; r < 10; ++r) {
        pelk_noop.push_back(driver_build(pelk));
        ninja_noop.push_back(ninja_build(ninja, s.jobs));
    }

    // Processes started by a no-op build of the driver, counted by strace in a child run.
    std::string started = "not measured (no strace)";
    if (shell("command -v strace > /dev/null") == 0) {
        const fs::path trace = s.directory / "noop.strace";
        // Resolved here because /proc/self names whichever process reads it; in the command line
        // it would no longer mean this program.
        const std::string self = fs::canonical("/proc/self/exe").string();
        // The child gets the same directory, sources, headers, jobs and confinement, so it
        // describes the same target and finds it up to date. -f makes strace follow child
        // processes too.
        const int status = shell("strace -f -qq -e trace=execve -o '" + trace.string() + "' '" + self +
                                 "' --noop-only --dir '" + s.directory.string() + "' --sources " +
                                 std::to_string(s.sources) + " --headers " + std::to_string(s.headers) + " --jobs " +
                                 std::to_string(s.jobs) + (s.confined ? " --confined" : "") + " > /dev/null");
        std::ifstream in(trace);
        int execs = 0;
        // Each line holding "execve(" counts as one start. When strace splits a call over two
        // lines, the second reads "execve resumed" and isn't counted again. A trace with one such
        // line is reported as 0.
        for (std::string line; std::getline(in, line);) execs += line.find("execve(") != std::string::npos;
        // The first execve is the benchmark program itself.
        started = status == 0 ? std::to_string(execs - 1) : "strace failed";
    }

    // One header touched: the same new time in both trees.
    const std::string header = "include/h7.hpp";
    // A time two seconds ahead is later than that of any object built so far, so both tools see
    // the header as newer.
    const auto later = fs::file_time_type::clock::now() + std::chrono::seconds(2);
    // Both listings must be taken before the touch and the builds after it, as they are what the
    // later listings are compared with.
    const auto pelk_before = object_times(pelk.driver.layout->objects_directory);
    const auto ninja_before = object_times(ninja.driver.layout->objects_directory);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The header exists only with at least 8 headers; last_write_time throws on a missing file.
    fs::last_write_time(pelk_tree / header, later);
    fs::last_write_time(ninja_tree / header, later);
    // The listener has also collected the compilations of the clean builds; from here on the list
    // holds those of the touch build alone.
    compiled.clear();
    const double pelk_touch = driver_build(pelk);
    const double ninja_touch = ninja_build(ninja, s.jobs);
    const auto pelk_changed = changed(pelk_before, object_times(pelk.driver.layout->objects_directory));
    const auto ninja_changed = changed(ninja_before, object_times(ninja.driver.layout->objects_directory));
    int expected = 0;
    for (int i = 0; i < s.sources; ++i) {
        const auto list = includes_of(i, s.headers);
        // The comparison adds 1 for a source that includes h7.hpp. With 50 headers these are
        // sources 4, 7 and 22 of each 50, so 30 of the default 500.
        expected += std::find(list.begin(), list.end(), 7) != list.end();
    }

    // median indexes the sorted values, so there must be at least one repetition. For the ten
    // no-op times it takes the sixth smallest.
    const double clean_pelk = median(pelk_clean);
    const double clean_ninja = median(ninja_clean_times);
    const double noop_pelk = median(pelk_noop);
    const double noop_ninja = median(ninja_noop);
    std::printf("\n| Build | driver | ninja | driver / ninja |\n|---|---|---|---|\n");
    // A ratio below 1 means that the driver was faster.
    std::printf("| clean (median of %d) | %.2f s | %.2f s | %.3f |\n", s.repetitions, clean_pelk, clean_ninja,
                clean_pelk / clean_ninja);
    std::printf("| no-op (median of 10) | %.1f ms | %.1f ms | %.2f |\n", noop_pelk * 1000, noop_ninja * 1000,
                noop_pelk / noop_ninja);
    std::printf("| %s touched | %.2f s, %zu objects | %.2f s, %zu objects | same objects: %s |\n", header.c_str(),
                pelk_touch, pelk_changed.size(), ninja_touch, ninja_changed.size(),
                pelk_changed == ninja_changed ? "yes" : "NO");
    std::printf("\nsources that include %s: %d; the driver announced %zu compilations\n", header.c_str(), expected,
                compiled.size());
    std::printf("processes started by the driver's no-op build (strace -f -e trace=execve): %s\n", started.c_str());
    // The exit status depends only on whether both tools rewrote the same objects, compared by
    // name and not just by count. Timings and the strace result don't affect it.
    return pelk_changed == ninja_changed ? 0 : 1;
}
