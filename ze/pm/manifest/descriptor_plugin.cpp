#include "ze/pm/descriptor_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/filesystem/atomic_replace.hpp"
#include "core/filesystem/file_read.hpp"
#include "core/filesystem/untrusted_tree.hpp"
#include "core/io/descriptor.hpp"
#include "core/log/journal.hpp"
#include "core/process/child_process.hpp"
#include "core/text/format.hpp"
#include "ze/pm/journal/tool_output.hpp"
#include "ze/pm/workspace/dependency_file.hpp"
#include "ze/pm/workspace/installation.hpp"
#include "ze/pm/manifest/host_compiler.hpp"
#include "ze/pm/manifest/include_lookups.hpp"
#include "ze/pm/manifest/literal_manifest.hpp"
#include "ze/pm/manifest/manifest_confinement.hpp"
#include "ze/pm/manifest/precompiled_manifest_api.hpp"
#include "ze/pm/manifest/shared_object_symbols.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/model/sha256.hpp"
#include "ze/pm/process_runner.hpp"

namespace ze::pm {

namespace {

using ze::core::log::journal;
using ze::core::log::journal_level;

std::filesystem::path absolute_of(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path result = std::filesystem::absolute(path, error);
    if (error) result = path;
    return result.lexically_normal();
}

// Whether the compiler's output places an error in one of the manifests and says nothing of
// the cache entry: then a manifest is at fault, not the entry.
bool own_error(const process_result& result, const std::vector<std::filesystem::path>& manifests,
               const std::filesystem::path& entry) {
    const std::string output = result.out + result.err;
    if (output.find(entry.string()) != std::string::npos) return false;
    for (std::size_t at = 0; at < output.size();) {
        for (const std::filesystem::path& manifest : manifests) {
            const std::string located = absolute_of(manifest).string() + ":";
            if (output.compare(at, located.size(), located) == 0) return true;
        }
        const std::size_t end = output.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return false;
}

// Beside each plug-in, what it was compiled from and what the compile left: a plug-in is
// reused only for exactly those inputs, only while it is exactly what was left, and only
// while every file its compile read (the headers beside the manifest, the API's and the
// system's, and the compiler) holds what it held then, and every lookup its includes and
// __has_include made finds what it found then.
//
//   pelk plug-in 5
//   inputs <digest of the compile's words, the compiler found, the environment, the loader's and the manifest's text>
//   plug-in <size> <digest>               "-" for a manifest pelk read itself
//   read <stamp> <digest> <path>          one line per file the compile read
//   probe <stamp> <state> <path>          one line per path a name was looked for at
//   look <stamp> <digest> <path>          one line per directory searched for a name made by a macro
//   link <stamp> <target> <path>          one line per link the kernel followed to reach a file read
//   sealed <digest of every line above>
//
// A file's stamp (size, times, inode) spares hashing it again while it stays the same: a
// warm start looks at each file's status and hashes only those whose stamp changed. A
// probe's stamp is its directory's: while that stays the same, no name in it came or went.
// A link's stamp is its own, and its target the digest of where it leads: a read line
// names what was read through the links, which may lead elsewhere by now.
// The last line seals the rest: a record cut short or edited is damage, not a shorter list.
constexpr std::string_view record_heading = "pelk plug-in 5";
constexpr std::string_view record_heading_any = "pelk plug-in ";

std::filesystem::path record_path(const std::filesystem::path& shared_object) {
    return std::filesystem::path(shared_object).concat(".record");
}

std::filesystem::path dependency_path(const std::filesystem::path& shared_object) {
    return std::filesystem::path(shared_object).concat(".d");
}

// The size and digest of a file as one text; empty when it can't be read.
std::string size_and_digest(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) return {};
    try {
        return core::text::format("{} {}", size, sha256::of_file(path));
    } catch (const std::exception&) {
        return {};
    }
}

std::string stamp_of(const struct ::stat& status) {
    return core::text::format("{}:{}.{}:{}.{}:{}:{}", status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec,
                              status.st_ctim.tv_sec, status.st_ctim.tv_nsec, status.st_ino, status.st_dev);
}

// What stands at a path the compile read: its stamp and its content's digest ("-" for
// nothing there, or anything but a regular file, which is never waited on).
struct file_state {
    std::string stamp = "-";
    std::string digest = "-";
    struct ::timespec changed {};  // its status change time, which no one sets by hand
};

// The time a compile starts, as the file system stamps files: a file whose status changed
// at that time or later may have changed while the compile read it. (The change time, not
// the modification time: a file given a time in the future by hand is no such file.)
struct ::timespec coarse_now() {
    struct ::timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool not_before(const struct ::timespec& time, const struct ::timespec& start) {
    return time.tv_sec > start.tv_sec || (time.tv_sec == start.tv_sec && time.tv_nsec >= start.tv_nsec);
}

bool stamped_before_now(const struct ::timespec& time) { return !not_before(time, coarse_now()); }

file_state state_of(const std::filesystem::path& path) {
    // The manifests evaluated side by side read the same headers and compiler: each is
    // hashed once a process while its stamp stays the same.
    static std::mutex mutex;
    static std::map<std::string, std::string> hashed;  // path and stamp: digest

    file_state state;
    const core::io::descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct ::stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return state;
    const std::string stamp = stamp_of(status);
    const std::string key = path.native() + '\n' + stamp;
    {
        const std::lock_guard hold(mutex);
        if (const auto found = hashed.find(key); found != hashed.end() && stamped_before_now(status.st_ctim)) {
            return {stamp, found->second, status.st_ctim};
        }
    }
    const std::optional<std::string> bytes = core::filesystem::file_read_open(file.get(), status);
    if (!bytes) return state;
    state.stamp = stamp;
    state.digest = sha256::of(*bytes);
    state.changed = status.st_ctim;
    const std::lock_guard hold(mutex);
    hashed.insert_or_assign(key, state.digest);
    return state;
}

std::string stamp_now(const std::filesystem::path& path) {
    struct ::stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return "-";
    return stamp_of(status);
}

// What stands at a directory an include was searched in: its stamp and the digest of its
// names ("none" for both when there is no directory there). A name appearing is what
// lets an include find another file, or a __has_include answer otherwise.
file_state directory_state(const std::filesystem::path& path) {
    file_state state;
    struct ::stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        state.stamp = state.digest = "none";
        return state;
    }
    std::error_code error;
    std::string names = detail::include_lookups::names_digest(path, error);
    if (error) {
        // One the compile can't list either holds nothing it finds, while that lasts.
        if (error == std::errc::permission_denied) {
            state.stamp = stamp_of(status);
            state.digest = "unreadable";
            state.changed = status.st_ctim;
        }
        return state;  // otherwise "-": unknown, so out of date
    }
    state.stamp = stamp_of(status);
    state.digest = std::move(names);
    state.changed = status.st_ctim;
    return state;
}

std::string directory_stamp_now(const std::filesystem::path& path) {
    struct ::stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return "none";
    return stamp_of(status);
}

// What a lookup at a path finds: "found" (a file, which the compile read) or "absent"
// (nothing, or a directory, which no lookup takes); stamped with its directory's stamp
// ("none" when there is none), or "link" for a link, whose target may come and go while
// its directory stays the same, and which is looked at every time.
file_state probe_state(const std::filesystem::path& path) {
    file_state state;
    struct ::stat directory {};
    if (::stat(path.parent_path().c_str(), &directory) != 0 || !S_ISDIR(directory.st_mode)) {
        state.stamp = "none";
    } else {
        state.stamp = stamp_of(directory);
        state.changed = directory.st_ctim;
    }
    struct ::stat own {};
    if (::lstat(path.c_str(), &own) != 0) {
        state.digest = errno == ENOENT || errno == ENOTDIR ? "absent" : "-";
    } else if (S_ISLNK(own.st_mode)) {
        state.stamp = "link";
        state.digest = detail::include_lookups::found(path) ? "found" : "absent";
    } else {
        state.digest = S_ISDIR(own.st_mode) ? "absent" : "found";
    }
    return state;
}

// What stands at a link the kernel followed: its own stamp and the digest of what it
// holds, where it leads ("none" for both when nothing is there, "other" for anything but
// a link). A link made again with the same target has another stamp and the same digest.
file_state link_state(const std::filesystem::path& path) {
    file_state state;
    struct ::stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        state.stamp = state.digest = errno == ENOENT || errno == ENOTDIR ? "none" : "-";
        return state;
    }
    state.stamp = stamp_of(status);
    state.changed = status.st_ctim;
    if (!S_ISLNK(status.st_mode)) {
        state.digest = "other";
        return state;
    }
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    state.digest = error ? "-" : "to:" + sha256::of(target.native());
    return state;
}

std::string link_stamp_now(const std::filesystem::path& path) {
    struct ::stat status {};
    if (::lstat(path.c_str(), &status) != 0) return "none";
    return stamp_of(status);
}

// The links met on the way to each of the paths, each once, in order.
std::vector<std::filesystem::path> links_reached(const std::vector<std::filesystem::path>& paths) {
    std::set<std::filesystem::path> links;
    for (const std::filesystem::path& path : paths) {
        for (std::filesystem::path& link : detail::include_lookups::links_along(path)) links.insert(std::move(link));
    }
    return {links.begin(), links.end()};
}

struct plugin_record {
    using read = descriptor_plugin::read_file;
    std::string inputs;
    std::string plugin;  // "<size> <digest>", "-" for a manifest read without a compiler
    std::vector<read> reads;
    std::vector<read> probes;  // paths a name was looked for at
    std::vector<read> looks;   // directories searched for a name made by a macro
    std::vector<read> links;   // links followed to reach a file read

    std::string text() const {
        std::string out = core::text::format("{}\ninputs {}\nplug-in {}\n", record_heading, inputs, plugin);
        for (const read& each : reads) out += core::text::format("read {} {} {}\n", each.stamp, each.digest, each.path.string());
        for (const read& each : probes) out += core::text::format("probe {} {} {}\n", each.stamp, each.digest, each.path.string());
        for (const read& each : looks) out += core::text::format("look {} {} {}\n", each.stamp, each.digest, each.path.string());
        for (const read& each : links) out += core::text::format("link {} {} {}\n", each.stamp, each.digest, each.path.string());
        out += core::text::format("sealed {}\n", sha256::of(out));
        return out;
    }
};

// A record as found: none (or one of another pelk, compiled again without a word), one as
// written, or one that is not what pelk wrote (cut short, edited, another kind of file).
struct record_found {
    std::optional<plugin_record> record;
    bool damaged = false;
};

record_found record_load(const std::filesystem::path& shared_object) {
    const std::filesystem::path path = record_path(shared_object);
    core::filesystem::untrusted_read found;
    try {
        const core::filesystem::untrusted_tree directory(path.parent_path());
        found = directory.read(path.filename());
        if (!found) {
            // A link, FIFO or directory at its name is damage; nothing there is none.
            return {std::nullopt, directory.status(path.filename()).has_value()};
        }
    } catch (const std::exception&) {
        return {std::nullopt, false};
    }
    const std::string_view bytes = found.bytes;
    if (bytes.starts_with(record_heading_any) && !bytes.starts_with(std::string(record_heading) + "\n")) {
        const std::string_view version = bytes.substr(record_heading_any.size(), bytes.find('\n') - record_heading_any.size());
        if (!version.empty() && version.find_first_not_of("0123456789") == std::string_view::npos) return {};
    }
    const record_found damaged{std::nullopt, true};
    // The seal first: what it covers is then exactly what was written.
    const std::size_t seal = bytes.rfind("sealed ", bytes.size() < 2 ? 0 : bytes.size() - 2);
    if (!bytes.ends_with('\n') || seal == std::string_view::npos || (seal != 0 && bytes[seal - 1] != '\n') ||
        bytes.substr(seal + 7, bytes.size() - seal - 8) != sha256::of(bytes.substr(0, seal))) {
        return damaged;
    }
    plugin_record record;
    std::size_t line_number = 0;
    for (std::size_t at = 0; at < seal; ++line_number) {
        const std::size_t end = bytes.find('\n', at);
        const std::string_view line = bytes.substr(at, end - at);
        at = end + 1;
        if (line_number == 0) {
            if (line != record_heading) return damaged;
        } else if (line_number == 1) {
            if (!line.starts_with("inputs ")) return damaged;
            record.inputs = line.substr(7);
        } else if (line_number == 2) {
            if (!line.starts_with("plug-in ")) return damaged;
            record.plugin = line.substr(8);
        } else {
            std::vector<plugin_record::read>* list = line.starts_with("read ")    ? &record.reads
                                                     : line.starts_with("probe ") ? &record.probes
                                                     : line.starts_with("look ")  ? &record.looks
                                                     : line.starts_with("link ")  ? &record.links
                                                                                  : nullptr;
            if (list == nullptr) return damaged;
            const std::string_view rest = line.substr(line.find(' ') + 1);
            const std::size_t first = rest.find(' ');
            const std::size_t second = first == std::string_view::npos ? first : rest.find(' ', first + 1);
            if (second == std::string_view::npos || second + 1 >= rest.size()) return damaged;
            list->push_back({std::string(rest.substr(0, first)), std::string(rest.substr(first + 1, second - first - 1)),
                            std::filesystem::path(std::string(rest.substr(second + 1)))});
        }
    }
    if (line_number < 3) return damaged;
    return {std::move(record), false};
}

void record_store(const std::filesystem::path& shared_object, const plugin_record& record) {
    const std::filesystem::path path = record_path(shared_object);
    try {
        const core::filesystem::untrusted_tree directory(path.parent_path());
        directory.replace(path.filename(), record.text());
    } catch (const std::exception& failure) {
        // Without its record the plug-in is compiled again next time, nothing worse.
        journal::emit_if(journal_level::debug, "Couldn't record {}: {}", shared_object.string(),
                         std::string(failure.what()));
    }
}

// Brings the files the record lists up to date: a file whose stamp changed is hashed
// again. Returns whether every file still holds what the record says, and the digest of
// what they hold now. A record whose files changed only in their stamps (touched, copied
// back) is written again with the new stamps, so they are not hashed at every start.
bool reads_unchanged(const std::filesystem::path& shared_object, plugin_record& record, std::string* now) {
    bool unchanged = true;
    bool restamped = false;
    // What a file, lookup or directory holds now, its record's stamp taken anew where only that moved.
    const auto content_now = [&](plugin_record::read& each, const auto& stamp, const auto& state_now) {
        if (each.digest != "-" && stamp(each.path) == each.stamp) return each.digest;
        const file_state state = state_now(each.path);
        if (state.digest != each.digest || state.digest == "-") {
            unchanged = false;
        } else if (each.stamp != state.stamp && (state.stamp == "none" || stamped_before_now(state.changed))) {
            // Only a stamp of a time gone by: a file changed again within the same tick
            // would keep it. (A directory that is gone has nothing to change.)
            each.stamp = state.stamp;
            restamped = true;
        }
        return state.digest;
    };
    sha256 digest;
    for (plugin_record::read& each : record.reads) {
        const std::string content = content_now(each, stamp_now, state_of);
        digest.update(each.path.native()).update("\n").update(content).update("\n");
    }
    // Lookups in one directory share its stamp: taken once.
    std::unordered_map<std::string_view, std::string> directory_stamps;
    const auto probe_stamp_now = [&directory_stamps](const std::filesystem::path& path) {
        const std::string_view native = path.native();
        const std::size_t slash = native.rfind('/');
        const std::string_view directory = slash == std::string_view::npos ? "." : native.substr(0, slash == 0 ? 1 : slash);
        const auto [at, fresh] = directory_stamps.try_emplace(directory);
        if (fresh) at->second = directory_stamp_now(std::string(at->first));
        return at->second;
    };
    for (plugin_record::read& each : record.probes) {
        const std::string content = content_now(each, probe_stamp_now, probe_state);
        digest.update("probe ").update(each.path.native()).update("\n").update(content).update("\n");
    }
    for (plugin_record::read& each : record.looks) {
        const std::string content = content_now(each, directory_stamp_now, directory_state);
        digest.update("look ").update(each.path.native()).update("\n").update(content).update("\n");
    }
    for (plugin_record::read& each : record.links) {
        const std::string content = content_now(each, link_stamp_now, link_state);
        digest.update("link ").update(each.path.native()).update("\n").update(content).update("\n");
    }
    if (unchanged && restamped) record_store(shared_object, record);
    if (now != nullptr) *now = digest.hex();
    return unchanged;
}

// The API headers the precompiled entry was made from: the entry hides them from the
// compile's dependency list, and they are stamped as the files it read are.
std::vector<std::filesystem::path> api_headers(const std::vector<std::filesystem::path>& header_directories) {
    std::vector<std::filesystem::path> headers;
    for (const std::filesystem::path& directory : header_directories) {
        std::error_code error;
        std::vector<std::filesystem::path> here;
        for (std::filesystem::directory_iterator it(directory / "ze" / "pm", error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().extension() == ".hpp") here.push_back(it->path());
        }
        std::sort(here.begin(), here.end());
        headers.insert(headers.end(), here.begin(), here.end());
    }
    return headers;
}

// The directories an include of the manifest is searched in before the system's: the
// manifest's own (quoted includes) and the header directories (every include).
std::vector<std::filesystem::path> search_roots(const std::filesystem::path& manifest,
                                                const std::vector<std::filesystem::path>& header_directories) {
    std::vector<std::filesystem::path> roots{absolute_of(manifest).parent_path()};
    for (const std::filesystem::path& directory : header_directories) roots.push_back(absolute_of(directory));
    return roots;
}

// Where else each file found under one of the roots could have been found: the same
// relative directory under every root. A file created there, or a name a __has_include
// asked for, changes that directory's names.
std::vector<std::filesystem::path> searched_directories(const std::vector<std::filesystem::path>& roots,
                                                        const std::vector<std::filesystem::path>& found) {
    std::vector<std::filesystem::path> directories = roots;
    for (const std::filesystem::path& path : found) {
        for (const std::filesystem::path& root : roots) {
            const std::filesystem::path relative = path.lexically_relative(root);
            if (relative.empty() || *relative.begin() == ".." || !relative.has_parent_path()) continue;
            for (const std::filesystem::path& other : roots) directories.push_back(other / relative.parent_path());
        }
    }
    std::sort(directories.begin(), directories.end());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
    return directories;
}

// A file's text, read only when it is a regular file (a FIFO put there is never waited on).
std::optional<std::string> regular_text(const std::filesystem::path& path) {
    const core::io::descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct ::stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return core::filesystem::file_read_open(file.get(), status);
}

// The files a finished compile read, stamped and hashed: those its dependency list names,
// and the API headers and the compiler when it used the precompiled entry; and every
// lookup the names its files include or ask about made, in the compiler's search order.
// Nothing when the list can't be read: the plug-in is then not recorded, and compiled
// again next time. `roots_before`: the roots' states taken before the compile, which stand
// for a root changed while it ran only when the names are the same after.
struct compile_reads {
    std::vector<plugin_record::read> reads;
    std::vector<plugin_record::read> probes;
    std::vector<plugin_record::read> looks;
    std::vector<plugin_record::read> links;
};

std::optional<compile_reads> reads_of(const std::filesystem::path& shared_object,
                                      const std::vector<std::filesystem::path>& compared,
                                      const std::vector<std::string>& words, bool used_api,
                                      const struct ::timespec& started, const std::vector<std::filesystem::path>& roots,
                                      const std::vector<file_state>& roots_before) {
    const std::filesystem::path list = dependency_path(shared_object);
    core::filesystem::untrusted_read found;
    try {
        const core::filesystem::untrusted_tree directory(list.parent_path());
        found = directory.read(list.filename());
        directory.remove(list.filename());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!found) return std::nullopt;
    // The files whose names were looked up, as the compiler named them: a quoted name is
    // looked for beside the file that asks, through ".." as written.
    std::vector<std::filesystem::path> named;
    for (const std::string& word : dependency_file_parse(found.bytes)) {
        std::error_code error;
        const std::filesystem::path path = std::filesystem::absolute(word, error);
        named.push_back(error ? std::filesystem::path(word) : path);
    }
    std::vector<std::filesystem::path> paths;
    for (const std::filesystem::path& path : named) paths.push_back(detail::include_lookups::resolved(path));
    const std::vector<std::filesystem::path> header_directories = installation::header_directories();
    std::vector<detail::include_lookups::source> sources;
    if (used_api) {
        const std::vector<std::filesystem::path> headers = api_headers(header_directories);
        paths.insert(paths.end(), headers.begin(), headers.end());
        named.insert(named.end(), headers.begin(), headers.end());
        // What the precompiled entry's header includes, searched as angled names are.
        sources.push_back({absolute_of(shared_object), std::string(precompiled_manifest_api::includes)});
    }
    // The loader's include, and the one the compiler makes of its own accord.
    if (compared.size() > 1) named.push_back(compared[1]);
    sources.push_back({absolute_of(shared_object), "#include <stdc-predef.h>\n"});
    for (const std::filesystem::path& path : named) {
        if (std::optional<std::string> text = regular_text(path)) sources.push_back({path, std::move(*text)});
    }
    detail::include_lookups::search_order order;
    for (const std::filesystem::path& directory : header_directories) order.directories.push_back(absolute_of(directory));
    if (words.size() > 1) order.system = detail::host_compiler::system_directories(words[0], words[1]);
    const detail::include_lookups::result lookups = detail::include_lookups::of(sources, order);

    if (const std::optional<std::filesystem::path> program = core::process::which(words.front())) {
        paths.push_back(*program);
        named.push_back(*program);
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

    compile_reads result;
    for (const std::filesystem::path& path : paths) {
        // A name the record's line can't hold is never recorded.
        if (path.native().find('\n') != std::string::npos) return std::nullopt;
        // Changed while the compile ran, perhaps after it read it: what it read is not
        // known, and the plug-in counts as out of date until compiled again. (The
        // manifest's text is compared before and after the compile instead, and the
        // loader is pelk's own, written just before it.)
        struct ::stat status {};
        if (std::find(compared.begin(), compared.end(), path) == compared.end() && ::stat(path.c_str(), &status) == 0 &&
            not_before(status.st_ctim, started)) {
            result.reads.push_back({"-", "-", path});
            continue;
        }
        const file_state state = state_of(path);
        result.reads.push_back({state.stamp, state.digest, path});
    }
    // A read line holds what stands at the name now, through the links as they lead now:
    // a link made or pointed elsewhere while the compile ran (after the compiler read
    // through it, perhaps) leaves what was read unknown, and the plug-in out of date.
    for (const std::filesystem::path& path : links_reached(named)) {
        if (path.native().find('\n') != std::string::npos) return std::nullopt;
        const file_state state = link_state(path);
        if (not_before(state.changed, started)) {
            result.links.push_back({"-", "-", path});
        } else {
            result.links.push_back({state.stamp, state.digest, path});
        }
    }
    // A directory changed while the compile ran: what it held when the compile looked is
    // known only for a root whose names are the same before and after; its stamp is then
    // left to be taken next time, and anything else is out of date.
    std::vector<std::optional<std::string>> roots_after(roots.size());
    const auto changed_while_compiling = [&](const std::filesystem::path& directory, file_state& state) {
        if (state.stamp == "none" || !not_before(state.changed, started)) return;
        const auto root = std::find(roots.begin(), roots.end(), absolute_of(directory));
        bool same = false;
        if (root != roots.end()) {
            std::optional<std::string>& after = roots_after[static_cast<std::size_t>(root - roots.begin())];
            if (!after) after = directory_state(*root).digest;
            same = roots_before[static_cast<std::size_t>(root - roots.begin())].digest == *after;
        }
        if (state.stamp != "link") state.stamp = "-";
        if (!same) state.digest = "-";
    };
    for (const std::filesystem::path& path : lookups.probes) {
        if (path.native().find('\n') != std::string::npos) return std::nullopt;
        file_state state = probe_state(path);
        changed_while_compiling(path.parent_path(), state);
        result.probes.push_back({state.stamp, state.digest, path});
    }
    for (const std::filesystem::path& path : lookups.searched_whole) {
        if (path.native().find('\n') != std::string::npos) return std::nullopt;
        file_state state = directory_state(path);
        changed_while_compiling(path, state);
        result.looks.push_back({state.stamp, state.digest, path});
    }
    return result;
}

// The host compiler's word, as the compile command has it.
std::string host_compiler() { return detail::host_compiler::word(); }

// What a manifest's meaning depends on besides the files it reads: the compiler as the
// compile finds it now (another c++ first on PATH is another compiler), the header
// directories (PELK_HEADERS_PATH) and the environment the compile and the evaluation get.
std::string context_key(const std::string& compiler) {
    const std::optional<std::filesystem::path> program = core::process::which(compiler);
    std::string key = "compiler " + (program ? program->string() : std::string("-")) + "\n";
    for (const std::filesystem::path& directory : installation::header_directories()) {
        key += "headers " + directory.string() + "\n";
    }
    return key + detail::manifest_confinement::environment_key();
}

// Whatever stands at a name the compile writes is removed first: a FIFO there would hold
// the compiler for ever, a directory or a link would take its output elsewhere or fail it.
// A regular file stays until the compile replaces it: a failed compile leaves the last
// plug-in in place.
void clear_output(const std::filesystem::path& path, bool keep_regular) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::exists(status)) return;
    if (keep_regular && std::filesystem::is_regular_file(status)) return;
    std::filesystem::remove_all(path, error);
    if (error) throw runtime_exception("Couldn't remove {}: {}", path.string(), error.message());
}

// Runs a manifest's compile under its wall-clock limit; one that reaches it ends in an
// error that names the manifest and, when it was waiting on a file, that file.
process_result watched_run(const std::vector<std::string>& words, process_options options,
                           const std::filesystem::path& manifest) {
    const long limit = detail::manifest_confinement::compile_limit_seconds();
    detail::manifest_confinement::compile_watch watch{std::chrono::seconds(limit)};
    options.environment.push_back(watch.mark());
    process_result result = process_runner::run(words, options);
    const detail::manifest_confinement::compile_watch::outcome ended = watch.stop();
    if (!ended.expired) return result;
    throw runtime_exception(
        "The compile of {} was stopped at its wall-clock limit of {} seconds (PELK_MANIFEST_COMPILE_LIMIT_SECONDS){}",
        manifest.string(), limit,
        ended.reading.empty() ? std::string() : core::text::format(": it was waiting to read {}", ended.reading));
}

// How every plug-in is linked: its references to its own definitions are bound to them.
// The C, math and C++ runtimes and the sandbox program are loaded before a plug-in and are
// searched first, so a manifest's global named like one of their symbols (writable data, or
// an old version of a function that no header declares) would otherwise be theirs.
const std::vector<std::string>& plugin_link_flags() {
    static const std::vector<std::string> flags{"-Wl,-Bsymbolic"};
    return flags;
}

// A plug-in is bound to its own globals, so the calls compiled code makes on its own
// (memcpy for a copy, strlen) would reach a global named like the function. GCC refuses
// such a name when compiling; other compilers accept it, and the plug-in is refused here
// before it is ever loaded.
void refuse_library_names(const std::filesystem::path& manifest, const std::filesystem::path& shared_object) {
    std::vector<std::string> exported;
    try {
        exported = shared_object_symbols::defined_data(shared_object);
    } catch (const runtime_exception&) {
        // No ELF file this reads: the loader refuses it with its own words.
        return;
    }
    for (const std::string& name : exported) {
        if (!literal_manifest::called_on_its_own(name)) continue;
        std::error_code ignored;
        std::filesystem::remove(shared_object, ignored);
        throw runtime_exception(
            "{} defines a global named '{}', like a library function that compiled code calls on its own: name it "
            "otherwise",
            manifest.string(), name);
    }
}

// Where the sources begin in a compile command: after the compiler and its options.
std::size_t first_source(const std::vector<std::string>& words) {
    std::size_t at = 1;
    while (at < words.size() && words[at].starts_with("-")) ++at;
    return at;
}

// reads_digest of the plug-in's record: of what the files it lists hold now or, `as_read`,
// of what they held when they were read, only while they hold it still.
std::optional<std::string> reads_key(const std::filesystem::path& shared_object, bool as_read,
                                     bool* changed = nullptr) {
    std::optional<plugin_record> record = record_load(shared_object).record;
    if (!record) return std::nullopt;
    // A file that changed while the compile ran leaves the record short of what it read.
    const auto unknown = [](const descriptor_plugin::read_file& each) { return each.digest == "-"; };
    if (std::any_of(record->reads.begin(), record->reads.end(), unknown) ||
        std::any_of(record->probes.begin(), record->probes.end(), unknown) ||
        std::any_of(record->looks.begin(), record->looks.end(), unknown) ||
        std::any_of(record->links.begin(), record->links.end(), unknown)) {
        if (changed != nullptr) *changed = true;
        return std::nullopt;
    }
    // Unchanged, what the files hold now is what the record says they held when read.
    std::string now;
    if (!reads_unchanged(shared_object, *record, &now) && as_read) {
        if (changed != nullptr) *changed = true;
        return std::nullopt;
    }
    // The compiler, header directories and environment of now, and the road the record is of.
    return sha256().update(now).update("\n").update(record->plugin == "-" ? "read\n" : "compiled\n")
        .update(context_key(host_compiler())).hex();
}

}  // namespace

descriptor_plugin::plugin_files descriptor_plugin::files(const std::filesystem::path& descriptor_directory,
                                                         const std::string& stem) {
    return plugin_files{descriptor_directory / (stem + ".loader.cpp"), descriptor_directory / ("lib" + stem + ".so")};
}

std::string descriptor_plugin::loader_source(kind what) {
    // The loader is a translation unit of its own beside the manifest: it declares the
    // descriptor's type instead of including its header, so it costs the compiler next to
    // nothing, and taking the address of an object of incomplete type is all it does.
    const char* type = what == kind::project ? "project_descriptor" : "toolchain_descriptor";
    const char* global = what == kind::project ? "project" : "toolchain";
    const char* getter = what == kind::project ? "get_project" : "get_toolchain";
    std::string text;
    text += "#include <ze/pm/schema_version.hpp>\n";
    text += core::text::format("namespace ze::pm {{ struct {}; }}\n", type);
    text += "extern \"C\" int pelk_descriptor_schema() {\n";
    text += "  return ze::pm::descriptor_schema_version;\n";
    text += "}\n";
    text += core::text::format("extern ze::pm::{} {};\n", type, global);
    text += core::text::format("extern \"C\" const ze::pm::{} *{}() {{\n", type, getter);
    text += core::text::format("  return &::{};\n", global);
    text += "}\n";
    return text;
}

std::vector<std::string> descriptor_plugin::command(const std::filesystem::path& manifest, const plugin_files& files) {
    return command(std::vector<std::filesystem::path>{manifest, files.loader}, files.shared_object);
}

std::vector<std::string> descriptor_plugin::command(const std::vector<std::filesystem::path>& sources,
                                                    const std::filesystem::path& shared_object) {
    // One word even when it holds blanks: a compiler path with a blank must stay whole
    // (a command of several words is refused).
    const std::string compiler = detail::host_compiler::checked_word();
    std::vector<std::string> words{
        compiler,
        detail::host_compiler::standard(compiler, absolute_of(shared_object).parent_path()),
        "-fPIC",
        "-shared",
    };
    for (const std::filesystem::path& directory : installation::header_directories()) {
        words.push_back("-I" + directory.string());
    }
    for (const std::filesystem::path& source : sources) words.push_back(absolute_of(source).string());
    words.push_back("-o");
    words.push_back(absolute_of(shared_object).string());
    return words;
}

compile_command_descriptor descriptor_plugin::compile_command(const std::filesystem::path& manifest,
                                                              const std::filesystem::path& descriptor_directory,
                                                              const std::string& stem) {
    const plugin_files paths = files(descriptor_directory, stem);
    const std::filesystem::path absolute_manifest = absolute_of(manifest);
    compile_command_descriptor entry;
    entry.arguments = command(manifest, paths);
    entry.directory = absolute_manifest.parent_path().string();
    entry.command = process_runner::join(entry.arguments);
    entry.file = absolute_manifest.string();
    entry.output = absolute_of(paths.shared_object).string();
    return entry;
}

std::filesystem::path descriptor_plugin::build(kind what, const std::filesystem::path& manifest,
                                               const std::filesystem::path& descriptor_directory,
                                               const std::string& stem, bool force) {
    const plugin_files paths = files(descriptor_directory, stem);
    const std::vector<std::string> words = command(manifest, paths);
    // The text compiled is the text read here: a manifest edited during the compile then
    // differs from it, and its plug-in is not recorded.
    const std::optional<std::string> text = core::filesystem::file_read(manifest);
    const std::string made_from =
        text ? sha256().update(inputs_digest(words, loader_source(what), *text)).update("\n").update(context_key(words.front())).hex()
             : std::string();

    if (!made_from.empty()) {
        // Forced, it is compiled again all the same; a damaged one is still said to be.
        std::string damage;
        if (reusable(paths.shared_object, made_from, &damage) && !force) {
            journal::emit_if(journal_level::debug, "Reusing {} for {}", paths.shared_object.string(),
                             manifest.string());
            return paths.shared_object;
        }
        if (!damage.empty()) {
            journal::emit_if(journal_level::warn, "The plug-in {} of {} {}; compiling it again",
                             paths.shared_object.string(), manifest.string(), damage);
        }
    }

    std::filesystem::create_directories(descriptor_directory);
    // A compile cut short leaves a plug-in that no record vouches for.
    clear_output(record_path(paths.shared_object), false);
    const std::filesystem::path dependencies = dependency_path(paths.shared_object);
    clear_output(dependencies, false);
    clear_output(paths.shared_object, true);
    {
        // Nothing but a file (or a directory, which fails the write) at the loader's name:
        // a FIFO or a link there would hold or divert the write.
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::symlink_status(paths.loader, error);
        if (!error && !std::filesystem::is_directory(status)) clear_output(paths.loader, true);
        std::ofstream out(paths.loader, std::ios::binary | std::ios::trunc);
        if (!out) throw runtime_exception("Couldn't write {}: {}", paths.loader.string(), std::generic_category().message(errno));
        out << loader_source(what);
        out.close();
        if (!out) throw runtime_exception("Couldn't write {}: {}", paths.loader.string(), std::generic_category().message(errno));
    }

    // The compile is what makes a cold start take its time: said as a build says each compile.
    journal::emit_if(journal_level::info, "Evaluating {}", manifest.string());
    const std::vector<std::filesystem::path> roots = search_roots(manifest, installation::header_directories());
    std::vector<file_state> roots_before;
    for (const std::filesystem::path& root : roots) roots_before.push_back(directory_state(root));
    const struct ::timespec started = coarse_now();
    bool used_api = false;
    if (const process_result failed =
            compile(words, words.size() - 3, what, descriptor_directory, {manifest}, &dependencies, &used_api);
        failed.status != 0) {
        compile_failed(manifest, failed,
                       detail::manifest_confinement::readable_root(absolute_of(manifest), absolute_of(descriptor_directory)));
    }
    refuse_library_names(manifest, paths.shared_object);
    if (!made_from.empty() && core::filesystem::file_read(manifest) == text) {
        if (const auto reads = reads_of(paths.shared_object, {absolute_of(manifest), absolute_of(paths.loader)},
                                        words, used_api, started, roots, roots_before)) {
            plugin_record made;
            made.inputs = made_from;
            made.plugin = size_and_digest(paths.shared_object);
            made.reads = reads->reads;
            made.probes = reads->probes;
            made.looks = reads->looks;
            made.links = reads->links;
            if (!made.plugin.empty()) record_store(paths.shared_object, made);
        }
    }
    return paths.shared_object;
}

std::timespec descriptor_plugin::read_start() { return coarse_now(); }

void descriptor_plugin::literal_record(const std::filesystem::path& descriptor_directory, const std::string& stem,
                                       const std::timespec& started, const std::filesystem::path& manifest,
                                       std::string_view text) {
    const std::filesystem::path shared_object = files(descriptor_directory, stem).shared_object;
    // Only in a workspace's state directory: reading an ancestor's manifest makes none.
    std::error_code error;
    if (!std::filesystem::is_directory(descriptor_directory.parent_path(), error)) return;
    std::filesystem::create_directories(descriptor_directory, error);
    if (error) return;
    // The last record goes first: it says nothing of this reading.
    clear_output(record_path(shared_object), false);
    const std::vector<std::filesystem::path> header_directories = installation::header_directories();
    plugin_record made;
    made.inputs = sha256().update("read by pelk\n").update(context_key(host_compiler())).hex();
    made.plugin = "-";
    // The manifest as it was read: one that holds another text by now was edited since,
    // and what was read is no meaning of what is there.
    const std::filesystem::path manifest_path = absolute_of(manifest);
    const file_state manifest_state = state_of(manifest_path);
    if (manifest_state.digest != sha256::of(text) || manifest_path.native().find('\n') != std::string::npos) return;
    // What the reader checked the text against: the API headers a compile would find,
    // where an include of them is searched. One changed since the reading started may have
    // changed after the reader looked at it: then nothing is recorded.
    for (const std::filesystem::path& header : api_headers(header_directories)) {
        const file_state state = state_of(header);
        if (state.digest == "-" || not_before(state.changed, started)) return;
        made.reads.push_back({state.stamp, state.digest, header});
    }
    std::vector<std::filesystem::path> found;
    for (const plugin_record::read& each : made.reads) found.push_back(each.path);
    std::vector<std::filesystem::path> roots;
    for (const std::filesystem::path& directory : header_directories) roots.push_back(absolute_of(directory));
    for (const std::filesystem::path& path : searched_directories(roots, found)) {
        const file_state state = directory_state(path);
        if (state.digest == "-" || (state.stamp != "none" && not_before(state.changed, started))) return;
        made.looks.push_back({state.stamp, state.digest, path});
    }
    made.reads.push_back({manifest_state.stamp, manifest_state.digest, manifest_path});
    // The links the manifest and the headers were reached through, as they lead now: one
    // made or pointed elsewhere since the reading started leaves nothing recorded.
    found.push_back(manifest_path);
    for (const std::filesystem::path& path : links_reached(found)) {
        const file_state state = link_state(path);
        if (state.digest == "-" || not_before(state.changed, started) || path.native().find('\n') != std::string::npos) return;
        made.links.push_back({state.stamp, state.digest, path});
    }
    record_store(shared_object, made);
}

std::string descriptor_plugin::inputs_digest(const std::vector<std::string>& words, std::string_view loader,
                                             std::string_view manifest_text) {
    sha256 digest;
    digest.update("pelk plug-in inputs 1\n");
    for (const std::string& word : words) digest.update(std::to_string(word.size())).update(":").update(word);
    for (const std::string& word : plugin_link_flags()) digest.update(std::to_string(word.size())).update(":").update(word);
    digest.update("\n").update(std::to_string(loader.size())).update(":").update(loader);
    digest.update("\n").update(manifest_text);
    return digest.hex();
}

bool descriptor_plugin::reusable(const std::filesystem::path& shared_object, const std::string& made_from,
                                 std::string* damage) {
    record_found found_record = record_load(shared_object);
    if (found_record.damaged) {
        if (damage != nullptr) *damage = "has a record that is not as pelk wrote it (damaged)";
        return false;
    }
    std::optional<plugin_record>& record = found_record.record;
    // Another manifest's text, compiler, environment or pelk: compiled again, as any change is.
    if (!record || record->inputs != made_from) return false;
    const std::string found = size_and_digest(shared_object);
    if (found != record->plugin) {
        // One that is gone is simply compiled again; one that changed since is said to be damaged.
        if (damage != nullptr && !found.empty()) *damage = "is not what its compile left (damaged)";
        return false;
    }
    // A header it includes, or one of the API's or the system's, changed since, or one
    // appeared where an include would find it: compiled again.
    return reads_unchanged(shared_object, *record, nullptr);
}

std::optional<std::string> descriptor_plugin::reads_digest(const std::filesystem::path& descriptor_directory,
                                                           const std::string& stem) {
    return reads_key(files(descriptor_directory, stem).shared_object, false);
}

std::optional<std::string> descriptor_plugin::reads_digest_as_read(const std::filesystem::path& descriptor_directory,
                                                                   const std::string& stem, bool* changed) {
    if (changed != nullptr) *changed = false;
    return reads_key(files(descriptor_directory, stem).shared_object, true, changed);
}

void descriptor_plugin::record(const std::filesystem::path& shared_object, const std::string& made_from,
                               const std::vector<read_file>& reads) {
    plugin_record made;
    made.inputs = made_from;
    made.plugin = size_and_digest(shared_object);
    if (made.plugin.empty()) return;
    made.reads = reads;
    record_store(shared_object, made);
}

void descriptor_plugin::compile_failed(const std::filesystem::path& compiled, const process_result& result,
                                       const std::filesystem::path& readable_root) {
    const std::vector<std::string> given{compiled.string()};
    std::string hint = readable_root.empty()
                           ? std::string()
                           : detail::manifest_confinement::unreadable_include_hint(result.err, readable_root);
    if (!hint.empty()) hint = "\n" + hint;
    throw runtime_exception("Failed to compile {}:\n{}{}{}", compiled.string(),
                            core::text::verbatim{printable_tool_output(result.out, given)},
                            core::text::verbatim{printable_tool_output(result.err, given)}, hint);
}

process_result descriptor_plugin::compile(const std::vector<std::string>& given, std::optional<std::size_t> loader_at,
                                          kind what, const std::filesystem::path& descriptor_directory,
                                          const std::vector<std::filesystem::path>& manifests,
                                          const std::filesystem::path* dependency_file, bool* used_api) {
    std::vector<std::string> words = given;
    // Before "-o": the positions of the sources stay as given.
    words.insert(words.end() - 2, plugin_link_flags().begin(), plugin_link_flags().end());
    // Bound to its own globals, a plug-in's calls the compiler makes by itself (strlen,
    // memcpy) would reach a global named so: such a name is an error, as the reader says.
    if (words.size() > 1) {
        const std::vector<std::string> checks = detail::host_compiler::own_globals_checks(words[0], words[1]);
        words.insert(words.end() - 2, checks.begin(), checks.end());
    }
    if (dependency_file != nullptr) {
        // With several sources the compiler writes each one's list over the last: the
        // generated loader goes first, so the list kept is the manifest's.
        if (loader_at && *loader_at > first_source(words)) {
            std::rotate(words.begin() + static_cast<std::ptrdiff_t>(first_source(words)),
                        words.begin() + static_cast<std::ptrdiff_t>(*loader_at),
                        words.begin() + static_cast<std::ptrdiff_t>(*loader_at) + 1);
            loader_at = first_source(words);
        }
        // After the sources, before "-o": the words before the first source stay options.
        const std::vector<std::string> listing{"-MD", "-MF", absolute_of(*dependency_file).string()};
        words.insert(words.end() - 2, listing.begin(), listing.end());
    }
    const std::vector<std::filesystem::path> header_directories = installation::header_directories();
    process_options options;
    confinement bounds;
    bounds.writable.push_back(descriptor_directory);
    bounds.readable = header_directories;
    for (const std::filesystem::path& manifest : manifests) {
        const std::filesystem::path directory =
            detail::manifest_confinement::readable_root(absolute_of(manifest), absolute_of(descriptor_directory));
        if (std::find(bounds.readable.begin(), bounds.readable.end(), directory) == bounds.readable.end()) {
            bounds.readable.push_back(directory);
        }
    }
    // A process's first confined command waits for the probe of bubblewrap (a run of its
    // own): it goes on while the cache entry is checked.
    static std::once_flag probing;
    std::future<void> probed;
    if (confinement::mode() != confinement::off) {
        std::call_once(probing, [&probed] {
            probed = std::async(std::launch::async, [] { process_runner::confinement_unavailable_reason(); });
        });
    }
    // The API headers precompiled in the user's cache, loaded before the sources instead
    // of being parsed again, the loader compiled there once and the entry's link flags;
    // without them the compile parses the headers as written and compiles the loader
    // written beside the manifest.
    const std::filesystem::path api = precompiled_manifest_api::header(words.front(), header_directories);
    if (probed.valid()) probed.wait();
    std::vector<std::string> with_api = words;
    confinement with_api_bounds = bounds;
    if (!api.empty()) {
        if (loader_at) with_api[*loader_at] = precompiled_manifest_api::loader_object(api, what).string();
        std::vector<std::string> added = precompiled_manifest_api::compile_flags(api);
        added.insert(added.end(), {"-include", api.string()});
        // Before the first source, after the compiler's own options.
        with_api.insert(with_api.begin() + static_cast<std::ptrdiff_t>(first_source(words)), added.begin(),
                        added.end());
        with_api_bounds.readable.push_back(api.parent_path());
    }
    journal::emit_if(journal_level::debug, "{}", process_runner::join(with_api));
    options.confinement = with_api_bounds;
    options.environment = detail::manifest_confinement::environment();
    options.clear_environment = true;
    const std::filesystem::path& named = manifests.size() == 1 ? manifests.front() : std::filesystem::path(words[first_source(words)]);
    process_result result = watched_run(with_api, options, named);
    if (used_api != nullptr) *used_api = !api.empty();

    // A compile that failed with the cache entry and not for an error in a manifest is
    // tried once without it: when that succeeds, the entry was at fault.
    if (result.status != 0 && !api.empty() && !own_error(result, manifests, api.parent_path())) {
        journal::emit_if(journal_level::debug, "{}", process_runner::join(words));
        options.confinement = bounds;
        process_result plain = watched_run(words, options, named);
        if (plain.status == 0) {
            precompiled_manifest_api::discard(
                api, core::text::format("the compile of {} failed with it and succeeded without it",
                                        manifests.size() == 1 ? manifests.front().string() : words[first_source(words)]));
        }
        result = std::move(plain);
        if (used_api != nullptr) *used_api = false;
    }
    return result;
}

}  // namespace ze::pm
