/*
 * Limits what compiling and evaluating a manifest can see, how long the compile runs, and whether
 * a fetched manifest may run at all. The environment functions build on one list of names, so the
 * compile's variables, the evaluation's variables and the key text stay in step. A compile_watch
 * starts its own thread, which sleeps until stop() or the deadline; past the deadline it finds the
 * compile's processes through /proc by a marker variable, notes a file one was waiting on, and
 * kills them. The marker must be in the compile's environment for that search to match. The path
 * functions decide from directory names what counts as fetched and what is readable, and the hint
 * function explains a missing header in those terms.
 */
#include "ze/pm/manifest/manifest_confinement.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "core/io/descriptor.hpp"
#include "core/process/process_status.hpp"
#include "core/text/format.hpp"
#include "ze/pm/workspace/installation.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/process_runner.hpp"

namespace ze::pm::detail {

const std::vector<std::string_view>& manifest_confinement::passed_variables() {
    // The order here is also the order of entries in environment_key(), so reordering the names
    // changes the key text.
    static const std::vector<std::string_view> names{"PATH", "LD_LIBRARY_PATH", "PELK_SANDBOX_CPU_LIMIT_SECONDS",
                                                     "PELK_SANDBOX_MEMORY_LIMIT_MB"};
    return names;
}

std::vector<std::pair<std::string, std::string>> manifest_confinement::environment() {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string_view name : passed_variables()) {
        // A variable set to an empty value is kept, since getenv gives null only for an unset one.
        // The view is copied into a string because getenv needs a terminated name.
        if (const char* value = std::getenv(std::string(name).c_str())) entries.emplace_back(name, value);
    }
    return entries;
}

std::vector<std::pair<std::string, std::string>> manifest_confinement::evaluation_environment() {
    std::vector<std::pair<std::string, std::string>> entries = environment();
    std::erase_if(entries, [](const auto& entry) { return entry.first == "PATH"; });
    return entries;
}

std::string manifest_confinement::environment_key() {
    std::string key;
    for (const auto& [name, value] : evaluation_environment()) {
        // The value's length goes before the value, so a value that holds a newline or text like
        // another entry can't be mistaken for one. LD_LIBRARY_PATH set to /a gives
        // "LD_LIBRARY_PATH=2:/a" and a newline.
        key += core::text::format("{}={}", name, std::to_string(value.size()));
        key += ':';
        key += value;
        key += '\n';
    }
    return key;
}

long manifest_confinement::compile_limit_seconds() {
    const std::string text = installation::environment("PELK_MANIFEST_COMPILE_LIMIT_SECONDS", "");
    char* end = nullptr;
    const long parsed = text.empty() ? 0 : std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number from 1 to 86400: "90" gives 90, while "", "0", "90s" and
    // "100000" all give 120. An overflowing number comes back from strtol as the largest long, and
    // so gives 120 as well.
    if (parsed < 1 || end == nullptr || *end != '\0' || parsed > 24L * 3600) return 120;
    return parsed;
}

namespace {

// A /proc file whole (their sizes read as 0); empty when it can't be read.
std::string proc_read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string link_target(const std::string& path) {
    char buffer[4096];
    // readlink writes no terminating NUL, so the string is built from the returned size. A failure
    // gives an empty string.
    const ssize_t size = ::readlink(path.c_str(), buffer, sizeof buffer);
    return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
}

// The processes whose environment holds the entry.
std::vector<int> carrying(const std::string& entry) {
    std::vector<int> found;
    const pid_t self = ::getpid();
    // With a NUL on both sides only a whole entry matches; otherwise a mark ending in "12-1" would
    // also match a process marked "12-10", and the wrong compile would be killed.
    const std::string bounded = std::string(1, '\0') + entry + '\0';
    core::process::process_status::each([&](const core::process::process_status& status) {
        // This process is left out because the caller kills whatever is returned. Ended processes
        // are left out so that they don't keep the caller's rounds going.
        if (status.id == self || status.ended()) return;
        // Each entry between NULs, the first and last too.
        const std::string environment = '\0' + proc_read(core::text::format("/proc/{}/environ", status.id)) + '\0';
        if (environment.find(bounded) != std::string::npos) found.push_back(static_cast<int>(status.id));
    });
    return found;
}

// The file a process waits on in open(2), openat(2) or read(2), when it waits in one of
// them on anything but a pipe; empty otherwise.
std::string waited_on(int pid) {
    std::istringstream call(proc_read(core::text::format("/proc/{}/syscall", pid)));
    long number = -1;
    std::uint64_t arguments[3] = {};
    // The kernel writes "running" instead of a number for a process that isn't blocked, so the
    // parse fails and there is nothing to report.
    if (!(call >> number)) return {};
    for (std::uint64_t& argument : arguments) {
        std::string word;
        if (!(call >> word)) return {};
        argument = std::strtoull(word.c_str(), nullptr, 16);
    }
    std::string path;
    // The numbers here and below are those of x86-64 Linux; another architecture numbers its calls
    // differently.
    if (number == 0 || number == 17 || number == 19) {  // read, pread64, readv
        path = link_target(core::text::format("/proc/{}/fd/{}", pid, arguments[0]));
        // A descriptor's link to a pipe or socket reads like "pipe:[123]", without a leading
        // slash, so this keeps only names in the file system.
        if (path.empty() || path.front() != '/') return {};
        return path;
    }
    std::uint64_t name = 0;
    std::uint64_t directory = 0;
    if (number == 2) {  // open
        name = arguments[0];
        directory = static_cast<std::uint64_t>(AT_FDCWD);
    } else if (number == 257) {  // openat
        directory = arguments[0];
        name = arguments[1];
    } else {
        return {};
    }
    const core::io::descriptor memory(::open(core::text::format("/proc/{}/mem", pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (!memory.valid()) return {};
    char buffer[4096];
    // The path argument is an address in the other process, so its text is read from that
    // process's memory at that offset. The read may run past the string, which is why the result
    // is cut at the first NUL.
    const ssize_t size = ::pread(memory.get(), buffer, sizeof buffer, static_cast<off_t>(name));
    if (size <= 0) return {};
    path.assign(buffer, static_cast<std::size_t>(size));
    if (const std::size_t end = path.find('\0'); end != std::string::npos) path.resize(end);
    if (path.empty() || path.front() == '/') return path;
    // The cast to int keeps the low 32 bits, where a descriptor argument lives: 0xffffff9c becomes
    // -100, which is AT_FDCWD, whether or not the upper half of the register is set.
    const std::string base = static_cast<int>(directory) == AT_FDCWD
                                 ? link_target(core::text::format("/proc/{}/cwd", pid))
                                 : link_target(core::text::format("/proc/{}/fd/{}", pid, static_cast<int>(directory)));
    return base.empty() ? path : base + "/" + path;
}

}  // namespace

manifest_confinement::compile_watch::compile_watch(std::chrono::seconds limit)
    : deadline_(std::chrono::steady_clock::now() + limit) {
    // Shared by all watches of this process, so that together with the process id each gets its
    // own mark, such as "1234-1" and then "1234-2".
    static std::atomic<unsigned> made{0};
    mark_ = {"PELK_MANIFEST_COMPILE", core::text::format("{}-{}", ::getpid(), made.fetch_add(1) + 1)};
    // Started last, because watch() reads the deadline and the mark without further
    // synchronization with this constructor.
    thread_ = std::thread([this] { watch(); });
}

manifest_confinement::compile_watch::~compile_watch() { stop(); }

manifest_confinement::compile_watch::outcome manifest_confinement::compile_watch::stop() {
    {
        // The flag changes under the mutex so that the watching thread can't miss the wake-up
        // between testing the flag and going to sleep.
        const std::lock_guard hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The join must come before outcome_ is read, since watch() fills in the file name without
    // holding the mutex. If the limit has passed, this waits until the killing is over. A second
    // call, as from the destructor, finds nothing to join and returns the same outcome.
    if (thread_.joinable()) thread_.join();
    return outcome_;
}

void manifest_confinement::compile_watch::watch() {
    std::unique_lock hold(mutex_);
    // True means stop() came first, and outcome_ stays unexpired. The predicate also covers
    // spurious wake-ups and a stop() made before the wait began.
    if (wake_.wait_until(hold, deadline_, [this] { return stopping_; })) return;
    outcome_.expired = true;
    hold.unlock();
    // What runs now is what the limit ends; a process started while the others are ended
    // is found by the next look, until none is left.
    const std::string entry = mark_.first + "=" + mark_.second;
    // The bound keeps a process that can't be ended from holding this thread, and with it stop(),
    // forever.
    for (int round = 0; round < 100; ++round) {
        const std::vector<int> left = carrying(entry);
        if (left.empty()) break;
        for (const int pid : left) {
            // All of them are examined before any is killed, because a killed process no longer
            // shows what it waited on. The first name found is kept.
            if (outcome_.reading.empty()) outcome_.reading = waited_on(pid);
        }
        for (const int pid : left) ::kill(pid, SIGKILL);
    }
}

bool manifest_confinement::fetched(const std::filesystem::path& manifest) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(manifest, error);
    if (error) path = manifest;
    // Resolves ".." by text alone, without following links, so /w/.pelk/sources/../x.cpp isn't
    // taken for a fetched manifest.
    path = path.lexically_normal();
    // A directory named "sources" inside a ".pelk" state directory, anywhere above.
    std::filesystem::path previous;
    // Only directories count, and the two names must be neighbours: /w/.pelk/sources/dep/m.cpp is
    // fetched, /w/.pelk/old/sources/m.cpp is not.
    for (const std::filesystem::path& part : path.parent_path()) {
        if (previous == ".pelk" && part == "sources") return true;
        previous = part;
    }
    return false;
}

std::filesystem::path manifest_confinement::readable_root(const std::filesystem::path& manifest,
                                                          const std::filesystem::path& descriptor_directory) {
    const std::filesystem::path own = manifest.parent_path();
    // ROOT/.pelk/sources/NAME/...: the checkout is NAME's directory, and nothing above it.
    std::filesystem::path walked;
    std::filesystem::path previous;
    bool in_sources = false;
    for (const std::filesystem::path& part : own) {
        walked /= part;
        // The part after "sources" has just been appended, so /w/.pelk/sources/dep/sub stops at
        // /w/.pelk/sources/dep. This comes before the workspace rule, which could otherwise widen
        // the result to /w.
        if (in_sources) return walked;
        in_sources = previous == ".pelk" && part == "sources";
        previous = part;
    }
    const std::filesystem::path descriptors = descriptor_directory.lexically_normal();
    if (descriptors.filename() != "descriptors" || descriptors.parent_path().filename() != ".pelk") return own;
    const std::filesystem::path root = descriptors.parent_path().parent_path();
    const std::filesystem::path below = own.lexically_relative(root);
    // A manifest outside the workspace, such as /x/m.cpp against root /w, gets its own directory
    // only. One directly in the root has "." as its relative path and gets the root.
    if (below.empty() || *below.begin() == "..") return own;
    return root;
}

std::string manifest_confinement::unreadable_include_hint(const std::string& compiler_output,
                                                          const std::filesystem::path& readable_root) {
    // "FILE:LINE:COLUMN: fatal error: NAME: No such file or directory"
    static constexpr std::string_view fatal = ": fatal error: ";
    static constexpr std::string_view missing = ": No such file or directory";
    std::size_t start = 0;
    while (start < compiler_output.size()) {
        std::size_t end = compiler_output.find('\n', start);
        if (end == std::string::npos) end = compiler_output.size();
        const std::string_view line(compiler_output.data() + start, end - start);
        // Advanced before the checks below, so that every continue moves on to the next line.
        start = end + 1;
        const std::size_t at = line.find(fatal);
        if (at == std::string_view::npos || line.size() < missing.size() ||
            line.substr(line.size() - missing.size()) != missing)
            continue;
        const std::string_view name = line.substr(at + fatal.size(), line.size() - missing.size() - at - fatal.size());
        std::string_view including = line.substr(0, at);
        // Cuts the column and then the line number from the right, so colons in the path itself
        // survive: "/w/a/m.cpp:3:10" becomes "/w/a/m.cpp".
        for (int colons = 0; colons < 2; ++colons) including = including.substr(0, including.rfind(':'));
        if (name.empty() || including.empty()) continue;
        const std::filesystem::path header =
            (std::filesystem::path(including).parent_path() / std::filesystem::path(name)).lexically_normal();
        std::error_code error;
        // A header that isn't there either is plainly missing, and the compiler's own message says
        // enough.
        if (!std::filesystem::is_regular_file(header, error)) continue;
        const std::filesystem::path below = header.lexically_relative(readable_root);
        if (!below.empty() && *below.begin() != "..") {
            // Inside by its name, but reached through a link that leads out (a member that
            // is a link to a project elsewhere): the compile sees the workspace only, where
            // the link leads nowhere.
            const std::filesystem::path real = std::filesystem::weakly_canonical(header, error);
            const std::filesystem::path root = std::filesystem::weakly_canonical(readable_root, error);
            const std::filesystem::path real_below = real.lexically_relative(root);
            // When the real location is inside the root too, or can't be worked out, confinement
            // doesn't explain the error, so this line gives no hint.
            if (error || (!real_below.empty() && *real_below.begin() != "..")) continue;
            return core::text::format(
                "{} leads through a link to {}, outside {}, and a manifest's compile reads only {}, the manifest "
                "API's headers and the system's directories: move the project into the workspace (a link may "
                "point from outside into it, not out of it), or name {} in PELK_CONFINEMENT_READABLE",
                header.string(), real.string(), readable_root.string(), readable_root.string(),
                real.parent_path().string());
        }
        return core::text::format(
            "{} is there, but a manifest's compile reads only {}, the manifest API's headers and the system's "
            "directories: move the header below {}, or name its directory in PELK_CONFINEMENT_READABLE",
            header.string(), readable_root.string(), readable_root.string());
    }
    return {};
}

void manifest_confinement::check(const std::filesystem::path& manifest) {
    if (!fetched(manifest)) return;
    // Only the automatic mode is judged here; with any other mode this check lets the manifest
    // pass.
    if (confinement::mode() != confinement::automatic) return;
    const std::string& reason = process_runner::confinement_unavailable_reason();
    if (reason.empty()) return;
    throw runtime_exception(
        "{} came with a fetched dependency and would run unconfined: {}. Set PELK_CONFINEMENT=off to evaluate it "
        "anyway, accepting that its code runs with your rights",
        manifest.string(), reason);
}

}  // namespace ze::pm::detail
