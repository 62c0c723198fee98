#include "ze/pm/manifest/precompiled_manifest_api.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/io/descriptor.hpp"
#include "core/log/journal.hpp"
#include "core/process/child_process.hpp"
#include "core/process/interruption.hpp"
#include "core/text/format.hpp"
#include "ze/pm/journal/tool_output.hpp"
#include "ze/pm/manifest/host_compiler.hpp"
#include "ze/pm/manifest/manifest_confinement.hpp"
#include "ze/pm/manifest/private_directory.hpp"
#include "ze/pm/model/sha256.hpp"
#include "ze/pm/process_runner.hpp"
#include "ze/pm/schema_version.hpp"
#include "ze/pm/workspace/installation.hpp"

namespace ze::pm {

namespace {

namespace fs = std::filesystem;
using ze::core::log::journal;
using ze::core::log::journal_level;

constexpr const char* header_name = "manifest_api.hpp";
constexpr const char* unusable_name = "unusable";
// The link flags of every manifest's compile made with the entry, one a line: the first of
// link_candidates that linked a loader into a shared object as the entry was made.
constexpr const char* link_flags_name = "link-flags";
constexpr const char* gold_name = "ld.gold";
// After the headers, the link is the larger part of a manifest's compile. gold takes about
// a third of the default linker's time for it, and without the default libraries about
// half of what is left: the plug-in's references to the C++ runtime are bound when the
// sandbox program, which has that runtime loaded, opens it, so the linker needn't read the
// runtime's libraries for every manifest.
const std::vector<std::vector<std::string>>& link_candidates() {
    static const std::vector<std::vector<std::string>> candidates{{"-fuse-ld=gold", "-nodefaultlibs"}, {"-nodefaultlibs"}};
    return candidates;
}
// What an entry was made from and the size and digest of every file it holds, written
// last, as it is made: an entry is used only while it holds exactly those files.
constexpr const char* record_name = "contents";
constexpr std::string_view entry_heading = "pelk manifest api entry 1";

// Each new pelk or compiler makes an entry of its own (some 35 MB), and nothing else would
// ever take the old ones away: an entry unused this long goes when a new one is made. An
// entry's directory time is its last use, refreshed at most once a day.
constexpr auto unused_for = std::chrono::days(30);
constexpr auto use_resolution = std::chrono::days(1);
// A temporary entry this old was left by a process that ended before renaming it.
constexpr auto abandoned_after = std::chrono::days(1);

std::string loader_name(descriptor_plugin::kind what) {
    return what == descriptor_plugin::kind::project ? "project.loader.cpp" : "toolchain.loader.cpp";
}

constexpr std::string_view header_comment =
    "// The manifest API, force-included by pelk's compiles of manifests; its precompiled\n"
    "// form lies beside it.\n";

bool write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// The program's file as the digest knows it: its real path, size and time, so that another
// version or build, or the same file rewritten, makes another entry.
bool add_program(sha256& digest, const fs::path& found) {
    std::error_code error;
    const fs::path program = fs::canonical(found, error);
    if (error) return false;
    struct stat status {};
    if (::stat(program.c_str(), &status) != 0) return false;
    digest.update(program.string());
    for (const auto number : {static_cast<long long>(status.st_size), static_cast<long long>(status.st_mtim.tv_sec),
                              static_cast<long long>(status.st_mtim.tv_nsec)}) {
        digest.update("\n").update(std::to_string(number));
    }
    return true;
}

bool regular_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// An entry's name: the hex digest of its inputs; a temporary entry's, that and mkdtemp's suffix.
bool entry_name(std::string_view name) {
    return name.size() == 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isxdigit(c); });
}

bool temporary_entry_name(std::string_view name) {
    return name.size() == 64 + 7 && name[64] == '.' && entry_name(name.substr(0, 64));
}

void mark_used(const fs::path& entry) {
    std::error_code error;
    const auto now = fs::file_time_type::clock::now();
    const auto last = fs::last_write_time(entry, error);
    if (!error && now - last > use_resolution) fs::last_write_time(entry, now, error);
}

// What pelk says about its cache is said once per process, however many manifests compile.
template <class... Args>
void warn_once(core::text::format_string<Args...> pattern, const Args&... args) {
    static std::mutex mutex;
    static std::set<std::string> said;
    const std::string line = core::text::format(pattern, args...);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!said.insert(line).second) return;
    }
    journal::emit_if(journal_level::warn, "{}", line);
}

std::string system_message(int error) { return std::generic_category().message(error); }

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// A file of an entry (open as directory) opened for reading: no link followed, and no
// wait on a FIFO put in its place, whose type the caller then finds.
core::io::descriptor open_entry_file(int directory, const std::string& name) {
    return core::io::descriptor(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// A plain file's text; nothing for anything else.
std::optional<std::string> entry_text(const fs::path& path) {
    const core::io::descriptor file = open_entry_file(AT_FDCWD, path.string());
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return read_all(file.get());
}

// GCC's precompiled headers begin so; another compiler's form would not be found beside
// the header, or not be read the same way.
bool gnu_precompiled_header(const fs::path& path) {
    const core::io::descriptor file = open_entry_file(AT_FDCWD, path.string());
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    char magic[4] = {};
    return ::read(file.get(), magic, sizeof magic) == sizeof magic && std::string_view(magic, sizeof magic) == "gpch";
}

// The file's size and digest, read through the descriptor; nothing when a read fails.
std::optional<std::pair<std::uintmax_t, std::string>> size_and_digest(int fd) {
    constexpr std::size_t block = 1 << 20;
    const auto buffer = std::make_unique_for_overwrite<char[]>(block);
    sha256 digest;
    std::uintmax_t size = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        size += static_cast<std::uintmax_t>(got);
        digest.update(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
    }
    return std::make_pair(size, digest.hex());
}

// The names in the directory open as fd, "." and ".." left out.
std::vector<std::string> names_in(int fd) {
    std::vector<std::string> names;
    const int copy = ::dup(fd);
    if (copy < 0) return names;
    DIR* directory = ::fdopendir(copy);
    if (directory == nullptr) {
        ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
}

// The record of an entry made in the directory open as fd under the name `key`.
std::optional<std::string> record_of(int fd, const std::string& key) {
    std::string text = core::text::format("{}\nkey {}\n", entry_heading, key);
    for (const std::string& name : names_in(fd)) {
        const core::io::descriptor file = open_entry_file(fd, name);
        struct stat status {};
        if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
        const auto found = size_and_digest(file.get());
        if (!found) return std::nullopt;
        text += core::text::format("{} {} {}\n", found->second, found->first, name);
    }
    return text;
}

// Why the entry open as fd, named `key`, can't be used, as the end of a sentence about it;
// empty when it holds what its record says, and all a manifest's compile needs.
std::string entry_fault(int fd, const std::string& key) {
    const core::io::descriptor record = open_entry_file(fd, record_name);
    if (!record.valid()) {
        return errno == ENOENT ? core::text::format("has no record of its files ({})", record_name)
                               : core::text::format("has a record ({}) that can't be read: {}", record_name,
                                                    system_message(errno));
    }
    if (struct stat status {}; ::fstat(record.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return core::text::format("has a record ({}) that is not a plain file", record_name);
    }
    const std::string text = read_all(record.get());
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) return core::text::format("has a record ({}) cut short", record_name);
        lines.push_back(std::string_view(text).substr(at, end - at));
        at = end + 1;
    }
    if (lines.size() < 2 || lines[0] != entry_heading) {
        return core::text::format("has a record ({}) this pelk can't read", record_name);
    }
    if (lines[1] != "key " + key) return "was made from other inputs than its name says";

    std::set<std::string> listed{record_name};
    for (std::size_t i = 2; i < lines.size(); ++i) {
        // "<digest> <size> <name>"
        const std::string_view line = lines[i];
        const std::size_t first = line.find(' ');
        const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second == std::string_view::npos) return core::text::format("has a record ({}) this pelk can't read", record_name);
        const std::string digest(line.substr(0, first));
        const std::string size(line.substr(first + 1, second - first - 1));
        const std::string name(line.substr(second + 1));
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
            return core::text::format("has a record ({}) this pelk can't read", record_name);
        }
        listed.insert(name);
        const core::io::descriptor file = open_entry_file(fd, name);
        if (!file.valid()) {
            if (errno == ENOENT) return core::text::format("lacks its {}", name);
            if (errno == ELOOP) return core::text::format("has a symbolic link for its {}", name);
            return core::text::format("has a {} that can't be read: {}", name, system_message(errno));
        }
        struct stat status {};
        if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            return core::text::format("has a {} that is not a plain file", name);
        }
        if (std::to_string(status.st_size) != size) {
            return core::text::format("has a {} of {} bytes, not the {} it was made with", name,
                                      static_cast<long long>(status.st_size), size);
        }
        const auto found = size_and_digest(file.get());
        if (!found) return core::text::format("has a {} that can't be read", name);
        if (found->second != digest) return core::text::format("has a {} that is not the one it was made with", name);
    }
    for (const std::string& name : names_in(fd)) {
        if (!listed.contains(name)) return core::text::format("holds {}, which it was not made with", name);
    }
    // All a compile takes from it: the header, and its precompiled form with the loaders'
    // objects unless it notes that this compiler makes none.
    std::vector<std::string> needed{header_name};
    if (!listed.contains(unusable_name)) {
        for (const char* name : {"manifest_api.hpp.gch", "project.loader.o", "toolchain.loader.o"}) needed.push_back(name);
    }
    for (const std::string& name : needed) {
        if (!listed.contains(name)) return core::text::format("lacks its {}", name);
    }
    return {};
}

// Takes the entry `name` out of the store open as fd (whose path is root): a directory
// is renamed aside as a temporary entry, then removed (what can't be removed now goes
// with the abandoned temporaries); anything else is unlinked. False when it stays.
bool discard_entry(int fd, const fs::path& root, const std::string& name) {
    struct stat status {};
    if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(status.st_mode)) return ::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT;
    std::string pattern = (root / (name + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    const fs::path aside = pattern;
    // Over the empty directory just made, which keeps the name from anyone else.
    if (::renameat(fd, name.c_str(), fd, aside.filename().c_str()) != 0) {
        const int error = errno;
        ::rmdir(aside.c_str());
        return error == ENOENT;
    }
    std::error_code ignored;
    fs::remove_all(aside, ignored);
    return true;
}

// The cache directory and its "manifest-api" store, each this user's own directory of
// mode 0700, reached without following a link: made when missing; when either can't be
// used, why is said once and there is no store.
struct store {
    private_directory cache;
    private_directory entries;
    fs::path root;
};

// What to do about a cache directory that private_directory refused.
std::string remedy(const fs::path& directory, const std::string& refusal) {
    if (refusal.starts_with("has mode")) return core::text::format(": `chmod 700 {}` lets pelk use it", directory);
    if (refusal.starts_with("belongs to user")) return ": set XDG_CACHE_HOME to a directory of your own";
    if (refusal == "is a symbolic link") {
        return ": pelk keeps its cache in a directory of its own, not behind a link; remove the link, or set "
               "XDG_CACHE_HOME to where it should go";
    }
    return {};
}

std::optional<store> open_store(const fs::path& cache) {
    std::error_code error;
    fs::create_directories(cache.parent_path(), error);
    // The compiler is handed paths in the cache: every directory on the way there must be
    // one that only this user (or root) can change, or a link could be swapped in after
    // the entry was checked and before the compiler reads it.
    if (const std::string unsafe = private_directory::path_refusal(cache.parent_path()); !unsafe.empty()) {
        warn_once("Not using the manifest API cache {}: {}", cache, unsafe);
        return std::nullopt;
    }
    const core::io::descriptor parent(::open(cache.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) {
        warn_once("Not using the manifest API cache {}: its directory can't be opened: {}", cache,
                  system_message(errno));
        return std::nullopt;
    }
    store opened{private_directory::open(parent.get(), cache.filename(), true), {}, cache / "manifest-api"};
    if (!opened.cache.usable()) {
        warn_once("Not using the manifest API cache {}: it {}{}", cache, opened.cache.refusal,
                  remedy(cache, opened.cache.refusal));
        return std::nullopt;
    }
    opened.entries = private_directory::open(opened.cache.get(), "manifest-api", true);
    if (!opened.entries.usable()) {
        warn_once("Not using the manifest API cache {}: it {}{}", opened.root, opened.entries.refusal,
                  remedy(opened.root, opened.entries.refusal));
        return std::nullopt;
    }
    return opened;
}

}  // namespace

void precompiled_manifest_api::remove_unused(const fs::path& root) {
    const auto now = fs::file_time_type::clock::now();
    std::error_code error;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const bool entry = entry_name(name);
        if (!entry && !temporary_entry_name(name)) continue;
        std::error_code ignored;
        if (!it->is_directory(ignored) || it->is_symlink(ignored)) continue;
        const auto last = fs::last_write_time(it->path(), ignored);
        if (ignored || now - last <= (entry ? unused_for : abandoned_after)) continue;
        fs::remove_all(it->path(), ignored);
    }
}

std::vector<std::string> precompiled_manifest_api::flags(const std::string& compiler) {
    return {detail::host_compiler::standard(compiler, {}), "-fPIC"};
}

fs::path precompiled_manifest_api::loader_object(const fs::path& header, descriptor_plugin::kind what) {
    return header.parent_path() / fs::path(loader_name(what)).replace_extension(".o");
}

std::vector<std::string> precompiled_manifest_api::compile_flags(const fs::path& header) {
    // -pipe: the assembler reads the compiler's output as it comes, not from a file after it.
    std::vector<std::string> words{"-pipe"};
    const std::string text = entry_text(header.parent_path() / link_flags_name).value_or(std::string());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

fs::path precompiled_manifest_api::cache_directory() {
    // A relative XDG_CACHE_HOME is ignored, as the base directory rules say.
    if (const fs::path xdg = installation::environment("XDG_CACHE_HOME", ""); xdg.is_absolute()) return xdg / "pelk";
    if (const std::string home = installation::environment("HOME", ""); !home.empty()) {
        return fs::path(home) / ".cache" / "pelk";
    }
    return {};
}

std::string precompiled_manifest_api::key(const std::string& compiler, const std::vector<fs::path>& header_directories) {
    const std::optional<fs::path> found = ze::core::process::which(compiler);
    if (!found) return {};

    sha256 digest;
    digest.update("pelk manifest api 4\nschema ");
    digest.update(std::to_string(descriptor_schema_version));
    digest.update("\ncompiler ");
    if (!add_program(digest, *found)) return {};
    // The entry records whether gold links: installing, changing or removing it makes
    // another entry, which asks again.
    digest.update("\ngold ");
    if (const std::optional<fs::path> gold = ze::core::process::which(gold_name); !gold || !add_program(digest, *gold)) {
        digest.update("none");
    }
    for (const std::string& flag : flags(compiler)) digest.update("\n").update(flag);
    std::error_code error;
    for (const fs::path& directory : header_directories) {
        digest.update("\nheaders ").update(directory.string()).update("\n");
        std::vector<fs::path> headers;
        for (fs::directory_iterator it(directory / "ze" / "pm", error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() == ".hpp" && regular_file(it->path())) headers.push_back(it->path());
        }
        std::sort(headers.begin(), headers.end());
        for (const fs::path& header : headers) {
            try {
                digest.update(header.filename().string()).update(" ").update(sha256::of_file(header)).update("\n");
            } catch (const std::exception&) {
                return {};
            }
        }
    }
    return digest.hex();
}

namespace {

enum class making { made, taken, failed };

// Makes the entry `name` in a temporary directory of the store and renames it into place
// whole; `taken` when another process put one there first.
making make_entry(const std::string& compiler, const std::vector<fs::path>& header_directories, const store& at,
                  const std::string& name) {
    std::error_code error;
    std::string pattern = (at.root / (name + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return making::failed;
    const fs::path scratch = pattern;
    // Interrupted, the entry half made goes with everything in it.
    const core::process::interruption::leftovers unfinished({scratch});
    const fs::path entry = at.root / name;
    const fs::path header = scratch / header_name;
    const fs::path precompiled = fs::path(header).concat(".gch");
    // A user's first manifest compile waits for this: said, so that it doesn't seem to hang.
    journal::emit_if(journal_level::info, "Precompiling the manifest API, once for this compiler and pelk, into {}",
                     entry);

    std::vector<std::string> prefix{compiler};
    const std::vector<std::string> flags = precompiled_manifest_api::flags(compiler);
    prefix.insert(prefix.end(), flags.begin(), flags.end());
    for (const fs::path& directory : header_directories) prefix.push_back("-I" + directory.string());
    std::vector<std::string> words = prefix;
    words.insert(words.end(), {"-x", "c++-header", header.string(), "-o", precompiled.string()});
    bool written = write_text(header, std::string(header_comment) + std::string(precompiled_manifest_api::includes));
    // The loaders are the same text for every manifest of a kind: compiled once here too.
    std::vector<std::string> loaders = prefix;
    loaders.push_back("-c");
    for (const descriptor_plugin::kind what : {descriptor_plugin::kind::project, descriptor_plugin::kind::toolchain}) {
        written = written && write_text(scratch / loader_name(what), descriptor_plugin::loader_source(what));
        loaders.push_back(loader_name(what));
    }
    if (!written) {
        fs::remove_all(scratch, error);
        return making::failed;
    }

    process_options options;
    confinement bounds;
    bounds.writable.push_back(scratch);
    bounds.readable = header_directories;
    options.confinement = bounds;
    // The environment the manifests' own compiles get, so the entry is made as they are.
    options.environment = detail::manifest_confinement::environment();
    options.clear_environment = true;
    for (std::vector<std::string>* command : {&words, &loaders}) {
        journal::emit_if(journal_level::debug, "{}", process_runner::join(*command));
        // The loaders' objects are written to the working directory.
        options.working_directory = command == &loaders ? scratch : fs::path();
        const process_result result = process_runner::run(*command, options);
        if (result.status != 0) {
            // Manifests still compile, each parsing the headers itself.
            journal::emit_if(journal_level::debug, "Couldn't precompile the manifest API:\n{}{}",
                             core::text::verbatim{printable_tool_output(result.out, *command)},
                             core::text::verbatim{printable_tool_output(result.err, *command)});
            fs::remove_all(scratch, error);
            return making::failed;
        }
    }
    if (!gnu_precompiled_header(precompiled)) {
        // Noted, so that later runs don't try again with this compiler.
        fs::remove(precompiled, error);
        std::ofstream(scratch / unusable_name).close();
    } else {
        // The first set of link flags that links a loader here into a shared object as a
        // manifest's is linked; with none, the default linker and libraries stay.
        const fs::path probe = scratch / "linker-probe.so";
        options.working_directory.clear();
        for (const std::vector<std::string>& flags : link_candidates()) {
            std::vector<std::string> link{compiler, "-shared"};
            link.insert(link.end(), flags.begin(), flags.end());
            link.insert(link.end(),
                        {precompiled_manifest_api::loader_object(header, descriptor_plugin::kind::project).string(), "-o",
                         probe.string()});
            journal::emit_if(journal_level::debug, "{}", process_runner::join(link));
            const process_result linked = process_runner::run(link, options);
            if (linked.status == 0 && regular_file(probe)) {
                std::string text;
                for (const std::string& flag : flags) text += flag + "\n";
                write_text(scratch / link_flags_name, text);
                break;
            }
            journal::emit_if(journal_level::debug, "Manifests link without {}:\n{}{}", process_runner::join(flags),
                             core::text::verbatim{printable_tool_output(linked.out, link)},
                             core::text::verbatim{printable_tool_output(linked.err, link)});
        }
        fs::remove(probe, error);
    }
    // The record last, of exactly what the entry holds by now.
    const private_directory made = private_directory::open(at.entries.get(), scratch.filename(), false);
    const std::optional<std::string> record = made.usable() ? record_of(made.get(), name) : std::nullopt;
    if (!record || !write_text(scratch / record_name, *record)) {
        fs::remove_all(scratch, error);
        return making::failed;
    }
    // The whole entry appears at once; when another process was first, its entry stands.
    if (::renameat(at.entries.get(), scratch.filename().c_str(), at.entries.get(), name.c_str()) != 0) {
        fs::remove_all(scratch, error);
        return making::taken;
    }
    precompiled_manifest_api::remove_unused(at.root);
    return making::made;
}

}  // namespace

fs::path precompiled_manifest_api::prepare(const std::string& compiler, const std::vector<fs::path>& header_directories) {
    const fs::path cache = cache_directory();
    if (cache.empty()) return {};
    const std::optional<store> at = open_store(cache);
    if (!at) return {};
    const std::string name = key(compiler, header_directories);
    if (name.empty()) return {};

    const fs::path entry = at->root / name;
    // Twice at most: an entry found damaged is replaced, and one another process made
    // meanwhile is checked like any other.
    for (int round = 0; round < 2; ++round) {
        const private_directory found = private_directory::open(at->entries.get(), name, false);
        if (!found.missing) {
            const std::string fault = found.usable() ? entry_fault(found.get(), name) : found.refusal;
            if (fault.empty()) {
                mark_used(entry);
                if (regular_file(entry / unusable_name)) return {};
                return entry / header_name;
            }
            if (!discard_entry(at->entries.get(), at->root, name)) {
                warn_once("Not using the manifest API cache entry {}: it {}", entry, fault);
                return {};
            }
            warn_once("Replacing the manifest API cache entry {}: it {}", entry, fault);
        }
        switch (make_entry(compiler, header_directories, *at, name)) {
            case making::made:
                return regular_file(entry / unusable_name) ? fs::path() : entry / header_name;
            case making::taken:
                continue;
            case making::failed:
                return {};
        }
    }
    return {};
}

namespace {

// The entries this process made or found, by the inputs asked for, and those it gave up.
struct entries_in_use {
    std::mutex mutex;
    std::map<std::string, std::shared_future<fs::path>> made;
    std::set<fs::path> discarded;
};

entries_in_use& in_use() {
    static entries_in_use entries;
    return entries;
}

}  // namespace

fs::path precompiled_manifest_api::header(const std::string& compiler, const std::vector<fs::path>& header_directories) {
    entries_in_use& entries = in_use();
    std::string inputs = cache_directory().string() + '\n' + compiler;
    for (const fs::path& directory : header_directories) inputs += '\n' + directory.string();

    std::promise<fs::path> promise;
    std::shared_future<fs::path> future;
    bool maker = false;
    {
        const std::lock_guard<std::mutex> lock(entries.mutex);
        auto found = entries.made.find(inputs);
        if (found != entries.made.end() && found->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            const fs::path& header = found->second.get();
            // An entry given up stays given up in this process; the next one makes it anew.
            if (entries.discarded.contains(header)) return {};
            // A cache emptied since then is made again rather than pointed at.
            if (!header.empty() && !regular_file(fs::path(header).concat(".gch"))) {
                entries.made.erase(found);
                found = entries.made.end();
            }
        }
        if (found == entries.made.end()) {
            future = promise.get_future().share();
            entries.made.emplace(inputs, future);
            maker = true;
        } else {
            future = found->second;
        }
    }
    if (maker) {
        fs::path header;
        try {
            header = prepare(compiler, header_directories);
        } catch (const std::exception& failure) {
            journal::emit_if(journal_level::debug, "Couldn't precompile the manifest API: {}", std::string(failure.what()));
        } catch (...) {
        }
        promise.set_value(header);
    }
    fs::path header = future.get();
    const std::lock_guard<std::mutex> lock(entries.mutex);
    if (entries.discarded.contains(header)) return {};
    return header;
}

void precompiled_manifest_api::discard(const fs::path& header, const std::string& reason) {
    entries_in_use& entries = in_use();
    {
        const std::lock_guard<std::mutex> lock(entries.mutex);
        if (!entries.discarded.insert(header).second) return;
    }
    const fs::path entry = header.parent_path();
    const fs::path root = entry.parent_path();
    // Only an entry of the user's own store is touched.
    const private_directory store = private_directory::open(AT_FDCWD, root, false);
    const bool gone = store.usable() && discard_entry(store.get(), root, entry.filename().string());
    journal::emit_if(journal_level::warn, "{} the manifest API cache entry {}: {}", gone ? "Discarded" : "Not using",
                     entry, reason);
}

}  // namespace ze::pm
