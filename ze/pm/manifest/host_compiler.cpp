/*
 * Finds out what the host C++ compiler accepts and where it looks for headers, by running it on an
 * empty input and reading its error stream. Each question first resolves the compiler to a program
 * and a stamp of its file, then looks in a map shared by the process under that key, and runs the
 * compiler only when the answer isn't there. The standard option has one more stop between the
 * two, a small memo file that outlives the process. One run answers several questions, so its
 * directories and its kind are stored together. A mutex guards the map but isn't held while the
 * compiler runs.
 */
#include "ze/pm/manifest/host_compiler.hpp"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/compiler/inlining_warnings.hpp"
#include "core/filesystem/untrusted_tree.hpp"
#include "core/process/child_process.hpp"
#include "core/text/format.hpp"
#include "ze/pm/manifest/include_lookups.hpp"
#include "ze/pm/manifest/manifest_confinement.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/process_runner.hpp"
#include "ze/pm/workspace/installation.hpp"

PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace ze::pm::detail {

namespace {

namespace fs = std::filesystem;

// The answers kept between runs, one line per compiler: "<stamp> <standard option> <path>".
constexpr const char* memo_name = "host-compilers";
// The line feed is part of the heading, so the whole first line must match. A memo with another
// heading reads as empty and is replaced at the next write.
constexpr std::string_view memo_heading = "pelk host compilers 1\n";
constexpr std::size_t memo_limit = 64 * 1024;
// Counted in lines, and so in compiler paths, since memo_write keeps one line for a path.
constexpr std::size_t memo_entries = 16;

// The compiler's program as found now, and its stamp: another file at that path (an
// upgrade, another alternative behind the link) is asked again.
struct found_program {
    fs::path path;
    std::string stamp;
    // The stamp holds no blank, so the first blank ends it even when the path has blanks of its
    // own. The same file reached by two paths gets two keys.
    std::string key() const { return stamp + " " + path.string(); }
};

// stat follows links: the path stays the one found, while size, times, inode and device are those
// of the file behind it. Pointing a link at another compiler therefore changes the stamp though
// the path is the same.
std::optional<found_program> find_program(const std::string& compiler) {
    const std::optional<fs::path> program = core::process::which(compiler);
    struct ::stat status {};
    if (!program || ::stat(program->c_str(), &status) != 0) return std::nullopt;
    return found_program{*program,
                         core::text::format("{}:{}.{}:{}:{}", status.st_size, status.st_mtim.tv_sec,
                                            status.st_mtim.tv_nsec, status.st_ino, status.st_dev)};
}

// The fields are filled at different times. An empty standard means not settled yet, even when
// directories are already there: system_directories may have been called first, or the memo may
// have given the standard alone.
struct answers {
    std::string standard;
    std::map<std::string, std::vector<fs::path>> directories;  // by standard option
    std::optional<bool> gcc;                                    // known once the compiler ran
};

// What the compiler says of itself on the error stream under -v.
struct asked {
    std::vector<fs::path> directories;
    bool gcc = false;
};

// Held for lookups and stores, not across ask_compiler. Two threads may thus ask the same compiler
// at once; the later store replaces the earlier one.
std::mutex compilers_mutex;
std::map<std::string, answers>& compilers_asked() {
    static std::map<std::string, answers> by_program;
    return by_program;
}

// The directories listed after "#include <...> search starts here:", after those it left
// out for not being there (probed all the same: one made later may be searched first).
std::vector<fs::path> listed_directories(std::string_view output) {
    // The list searched for quoted names alone isn't passed on.
    include_lookups::search_order order = include_lookups::listed(output);
    std::vector<fs::path> directories = std::move(order.absent);
    directories.insert(directories.end(), order.directories.begin(), order.directories.end());
    return directories;
}

// Runs the compiler on nothing with the standard option, in the environment its compiles
// get and under their wall-clock limit; its search directories when it accepts the option.
std::optional<asked> ask_compiler(const std::string& compiler, const fs::path& program, const std::string& standard) {
    core::process::options how;
    how.input_from_null = true;
    how.environment.emplace();
    for (const auto& [name, value] : manifest_confinement::environment()) how.environment->push_back(name + "=" + value);
    manifest_confinement::compile_watch watch{std::chrono::seconds(manifest_confinement::compile_limit_seconds())};
    how.environment->push_back(watch.mark().first + "=" + watch.mark().second);
    core::process::captured_result result;
    try {
        // The child sees the compiler's name as the user gave it as its first argument, while the
        // program run is the path found. -E stops after preprocessing, and -v prints the search
        // lists that listed_directories reads.
        result = core::process::run_captured(program.string(), {compiler, standard, "-x", "c++", "-E", "-v", "/dev/null"},
                                             how);
    } catch (const std::exception&) {
        // The watch is stopped on this way out as well as after a normal run.
        watch.stop();
        return std::nullopt;
    }
    watch.stop();
    // Any failing status counts as the option being refused, whatever the reason was.
    if (result.status != 0) return std::nullopt;
    const std::string_view said = result.err;
    // The words must begin a line, the first or a later one, so a mention of gcc in the middle of
    // another compiler's line doesn't count.
    return asked{listed_directories(said), said.starts_with("gcc version ") || said.find("\ngcc version ") != std::string_view::npos};
}

// Keeps what a run of the compiler said.
void keep(const std::string& key, const std::string& standard, asked&& told) {
    const std::lock_guard hold(compilers_mutex);
    // Creates the entry when there is none and leaves its standard alone: that the option was
    // accepted doesn't make it the preferred one, which host_compiler::standard settles.
    answers& known = compilers_asked()[key];
    known.gcc = told.gcc;
    known.directories.insert_or_assign(standard, std::move(told.directories));
}

// The memo's lines, each "<stamp> <option> <path>"; none when it is missing, damaged or
// of another pelk.
std::vector<std::string> memo_lines(const core::filesystem::untrusted_tree& tree) {
    std::vector<std::string> lines;
    const core::filesystem::untrusted_read found = tree.read(memo_name, memo_limit);
    if (!found || !std::string_view(found.bytes).starts_with(memo_heading)) return lines;
    const std::string_view text = found.bytes;
    for (std::size_t at = memo_heading.size(); at < text.size();) {
        const std::size_t end = text.find('\n', at);
        // A last line without its line feed may be cut short, so it is dropped.
        if (end == std::string_view::npos) break;
        lines.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::optional<std::string> memo_read(const fs::path& directory, const found_program& program) {
    try {
        for (const std::string& line : memo_lines(core::filesystem::untrusted_tree(directory))) {
            // The stamp has no blank, nor has the option.
            const std::size_t first = line.find(' ');
            // Only the first two blanks separate, so a path keeps its own. In "812:17.5:9:2
            // -std=c++23 /opt/my tools/g++" first is 12 and second is 23: the option is the 10
            // characters from 13, the path all from 24.
            const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
            if (second == std::string::npos || line.substr(0, first) != program.stamp ||
                line.substr(second + 1) != program.path.string()) {
                continue;
            }
            const std::string option = line.substr(first + 1, second - first - 1);
            // The word goes on to the compiler's command line, so only the two known spellings are
            // taken from the file; a line with another is passed over.
            if (option == host_compiler::standard_word || option == host_compiler::draft_standard_word) return option;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void memo_write(const fs::path& directory, const found_program& program, const std::string& standard) {
    // A line feed in the path would break the memo's one line per compiler.
    if (program.path.native().find('\n') != std::string::npos) return;
    // Only in a workspace's state directory, made before anything is compiled into it.
    std::error_code error;
    if (!fs::is_directory(directory.parent_path(), error)) return;
    fs::create_directory(directory, error);
    try {
        const core::filesystem::untrusted_tree tree(directory);
        std::vector<std::string> kept = memo_lines(tree);
        // The line of another file at the same path goes.
        std::erase_if(kept, [&program](const std::string& line) { return line.ends_with(" " + program.path.string()); });
        kept.push_back(program.stamp + " " + standard + " " + program.path.string());
        // New lines go to the end, so the longest unwritten go first: with 17 lines the first is
        // dropped.
        if (kept.size() > memo_entries) kept.erase(kept.begin(), kept.end() - memo_entries);
        std::string text(memo_heading);
        for (const std::string& line : kept) text += line + "\n";
        tree.replace(memo_name, text);
    } catch (const std::exception&) {
        // Not kept: asked again next time, nothing worse.
    }
}

}  // namespace

std::string host_compiler::word() {
    return installation::environment("PELK_HOST_CXX", installation::environment("CXX", "c++"));
}

std::string host_compiler::checked_word() {
    const std::string given = word();
    // A value with blanks still passes when it names one program as a whole, such as a path with a
    // blank in a directory name.
    if (given.find_first_of(" \t") == std::string::npos || core::process::which(given)) return given;
    std::vector<std::string> words;
    for (std::size_t at = given.find_first_not_of(" \t"); at != std::string::npos;
         at = given.find_first_not_of(" \t", at)) {
        const std::size_t end = std::min(given.find_first_of(" \t", at), given.size());
        words.push_back(given.substr(at, end - at));
        at = end;
    }
    // A name that is no program at all is left for the compile to report as not found.
    if (words.empty() || !core::process::which(words.front())) return given;
    std::string compiler;
    // Searched from the end, as a launcher stands before its compiler: "ccache g++ -O2" skips -O2
    // as an option and suggests g++, if that is found.
    for (auto each = words.rbegin(); each != words.rend() && compiler.empty(); ++each) {
        if (!each->starts_with("-") && core::process::which(*each)) compiler = *each;
    }
    const char* variable = installation::environment("PELK_HOST_CXX", "").empty() ? "CXX" : "PELK_HOST_CXX";
    throw runtime_exception(
        "{} holds '{}', a command of several words, but pelk runs the compiler of manifests by itself, as one "
        "program inside their confinement (where a launcher such as ccache can't keep its cache). Set PELK_HOST_CXX "
        "to the compiler alone{}",
        variable, given,
        compiler.empty() ? std::string(", its name or its path")
                         : core::text::format(", as in PELK_HOST_CXX={}", process_runner::quote(compiler)));
}

std::string host_compiler::standard(const std::string& compiler, const fs::path& memo_directory) {
    const std::optional<found_program> program = find_program(compiler);
    if (!program) return standard_word;
    const std::string key = program->key();
    {
        const std::lock_guard hold(compilers_mutex);
        // An entry alone isn't enough, since its standard may still be empty.
        if (const auto found = compilers_asked().find(key); found != compilers_asked().end() && !found->second.standard.empty()) {
            return found->second.standard;
        }
    }
    if (!memo_directory.empty()) {
        if (const std::optional<std::string> kept = memo_read(memo_directory, *program)) {
            const std::lock_guard hold(compilers_mutex);
            // The memo gives the spelling alone; directories and gcc stay unset, and a later
            // question about them runs the compiler.
            compilers_asked()[key].standard = *kept;
            return *kept;
        }
    }
    // The draft spelling is tried only after the first was refused. The accepted run also leaves
    // its directories, so system_directories with the same option then needs no run.
    for (const char* option : {standard_word, draft_standard_word}) {
        std::optional<asked> told = ask_compiler(compiler, program->path, option);
        if (!told) continue;
        keep(key, option, std::move(*told));
        {
            const std::lock_guard hold(compilers_mutex);
            compilers_asked()[key].standard = option;
        }
        if (!memo_directory.empty()) memo_write(memo_directory, *program, option);
        return option;
    }
    // Neither was accepted, and nothing is kept: the next call asks again.
    return standard_word;
}

std::vector<fs::path> host_compiler::system_directories(const std::string& compiler, const std::string& standard) {
    const std::optional<found_program> program = find_program(compiler);
    if (!program) return {};
    const std::string key = program->key();
    {
        const std::lock_guard hold(compilers_mutex);
        if (const auto found = compilers_asked().find(key); found != compilers_asked().end()) {
            if (const auto listed = found->second.directories.find(standard); listed != found->second.directories.end()) {
                return listed->second;
            }
        }
    }
    std::optional<asked> told = ask_compiler(compiler, program->path, standard);
    if (!told) {
        const std::lock_guard hold(compilers_mutex);
        // A failure is remembered as an empty list, so this option isn't tried again here in this
        // process for the same program. The gcc field stays unset.
        compilers_asked()[key].directories.insert_or_assign(standard, std::vector<fs::path>{});
        return {};
    }
    // Copied before keep moves the list into the map.
    std::vector<fs::path> directories = told->directories;
    keep(key, standard, std::move(*told));
    return directories;
}

std::vector<std::string> host_compiler::own_globals_checks(const std::string& compiler, const std::string& standard) {
    const std::optional<found_program> program = find_program(compiler);
    if (!program) return {};
    const std::string key = program->key();
    std::optional<bool> gcc;
    {
        const std::lock_guard hold(compilers_mutex);
        // Still unset when the entry came from the memo or from a failed run; the compiler is then
        // asked below.
        if (const auto found = compilers_asked().find(key); found != compilers_asked().end()) gcc = found->second.gcc;
    }
    if (!gcc) {
        std::optional<asked> told = ask_compiler(compiler, program->path, standard);
        if (!told) return {};
        gcc = told->gcc;
        keep(key, standard, std::move(*told));
    }
    if (!*gcc) return {};
    return {"-Werror=builtin-declaration-mismatch"};
}

}  // namespace ze::pm::detail
