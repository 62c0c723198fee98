#include "ze/pm/manifest/precompiled_manifest_api.hpp"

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
#include <mutex>
#include <string_view>
#include <system_error>

#include "core/log/journal.hpp"
#include "core/process/child_process.hpp"
#include "core/text/format.hpp"
#include "ze/pm/manifest/manifest_confinement.hpp"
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
// Present in an entry whose compiler links with gold; its flag goes on every manifest's
// compile made with the entry.
constexpr const char* gold_name = "ld.gold";
constexpr const char* gold_flag = "-fuse-ld=gold";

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

// Every header of the manifest API; each includes the records it builds.
constexpr const char* header_text =
    "// The manifest API, force-included by pelk's compiles of manifests; its precompiled\n"
    "// form lies beside it.\n"
    "#include <ze/pm/schema_version.hpp>\n"
    "#include <ze/pm/project.hpp>\n"
    "#include <ze/pm/target.hpp>\n"
    "#include <ze/pm/toolchain.hpp>\n";

// The directory, made when missing, if it is this user's alone: a directory others can
// write could be handed a precompiled header of their choosing.
bool private_directory(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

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

// GCC's precompiled headers begin so; another compiler's form would not be found beside
// the header, or not be read the same way.
bool gnu_precompiled_header(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    in.read(magic, sizeof magic);
    return in && std::string_view(magic, sizeof magic) == "gpch";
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

const std::vector<std::string>& precompiled_manifest_api::flags() {
    static const std::vector<std::string> words{"-std=c++23", "-fPIC"};
    return words;
}

fs::path precompiled_manifest_api::loader_object(const fs::path& header, descriptor_plugin::kind what) {
    return header.parent_path() / fs::path(loader_name(what)).replace_extension(".o");
}

std::vector<std::string> precompiled_manifest_api::compile_flags(const fs::path& header) {
    // -pipe: the assembler reads the compiler's output as it comes, not from a file after it.
    std::vector<std::string> words{"-pipe"};
    if (regular_file(header.parent_path() / gold_name)) words.emplace_back(gold_flag);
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
    digest.update("pelk manifest api 2\nschema ");
    digest.update(std::to_string(descriptor_schema_version));
    digest.update("\ncompiler ");
    if (!add_program(digest, *found)) return {};
    // The entry records whether gold links: installing, changing or removing it makes
    // another entry, which asks again.
    digest.update("\ngold ");
    if (const std::optional<fs::path> gold = ze::core::process::which(gold_name); !gold || !add_program(digest, *gold)) {
        digest.update("none");
    }
    for (const std::string& flag : flags()) digest.update("\n").update(flag);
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

fs::path precompiled_manifest_api::prepare(const std::string& compiler, const std::vector<fs::path>& header_directories) {
    const fs::path cache = cache_directory();
    if (cache.empty()) return {};
    std::error_code error;
    fs::create_directories(cache.parent_path(), error);
    const fs::path root = cache / "manifest-api";
    if (!private_directory(cache) || !private_directory(root)) return {};
    const std::string name = key(compiler, header_directories);
    if (name.empty()) return {};

    const fs::path entry = root / name;
    const auto ready = [&entry]() -> fs::path {
        const fs::path header = entry / header_name;
        if (!regular_file(fs::path(header).concat(".gch"))) return {};
        for (const descriptor_plugin::kind what : {descriptor_plugin::kind::project, descriptor_plugin::kind::toolchain}) {
            if (!regular_file(loader_object(header, what))) return {};
        }
        return header;
    };
    if (fs::path header = ready(); !header.empty()) {
        mark_used(entry);
        return header;
    }
    if (regular_file(entry / unusable_name)) return {};

    std::string pattern = (root / (name + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    const fs::path scratch = pattern;
    const fs::path header = scratch / header_name;
    const fs::path precompiled = fs::path(header).concat(".gch");

    std::vector<std::string> prefix{compiler};
    prefix.insert(prefix.end(), flags().begin(), flags().end());
    for (const fs::path& directory : header_directories) prefix.push_back("-I" + directory.string());
    std::vector<std::string> words = prefix;
    words.insert(words.end(), {"-x", "c++-header", header.string(), "-o", precompiled.string()});
    bool written = write_text(header, header_text);
    // The loaders are the same text for every manifest of a kind: compiled once here too.
    std::vector<std::string> loaders = prefix;
    loaders.push_back("-c");
    for (const descriptor_plugin::kind what : {descriptor_plugin::kind::project, descriptor_plugin::kind::toolchain}) {
        written = written && write_text(scratch / loader_name(what), descriptor_plugin::loader_source(what));
        loaders.push_back(loader_name(what));
    }
    if (!written) {
        fs::remove_all(scratch, error);
        return {};
    }

    process_options options;
    confinement bounds;
    bounds.writable.push_back(scratch);
    bounds.readable = header_directories;
    options.confinement = bounds;
    for (std::vector<std::string>* command : {&words, &loaders}) {
        journal::emit_if(journal_level::debug, "{}", process_runner::join(*command));
        // The loaders' objects are written to the working directory.
        options.working_directory = command == &loaders ? scratch : fs::path();
        const process_result result = process_runner::run(detail::manifest_confinement::without_token(*command), options);
        if (result.status != 0) {
            // Manifests still compile, each parsing the headers itself.
            journal::emit_if(journal_level::debug, "Couldn't precompile the manifest API:\n{}{}",
                             core::text::verbatim{result.out}, core::text::verbatim{result.err});
            fs::remove_all(scratch, error);
            return {};
        }
    }
    if (!gnu_precompiled_header(precompiled)) {
        // Noted, so that later runs don't try again with this compiler.
        fs::remove(precompiled, error);
        std::ofstream(scratch / unusable_name).close();
    } else {
        // After the headers, the link is the larger part of a manifest's compile, and gold
        // takes about a third of the default linker's time for it. Used when it links a
        // loader here into a shared object as a manifest's is linked; else the default stays.
        const fs::path probe = scratch / "linker-probe.so";
        const std::vector<std::string> link{compiler, "-shared", gold_flag,
                                            loader_object(header, descriptor_plugin::kind::project).string(), "-o",
                                            probe.string()};
        journal::emit_if(journal_level::debug, "{}", process_runner::join(link));
        options.working_directory.clear();
        const process_result linked = process_runner::run(detail::manifest_confinement::without_token(link), options);
        if (linked.status == 0 && regular_file(probe)) {
            write_text(scratch / gold_name, "");
        } else {
            journal::emit_if(journal_level::debug, "Manifests link with the default linker:\n{}{}",
                             core::text::verbatim{linked.out}, core::text::verbatim{linked.err});
        }
        fs::remove(probe, error);
    }
    // The whole entry appears at once; when another process was first, its entry stands.
    if (::rename(scratch.c_str(), entry.c_str()) != 0) fs::remove_all(scratch, error);
    remove_unused(root);
    return ready();
}

fs::path precompiled_manifest_api::header(const std::string& compiler, const std::vector<fs::path>& header_directories) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_future<fs::path>> made;

    std::string inputs = cache_directory().string() + '\n' + compiler;
    for (const fs::path& directory : header_directories) inputs += '\n' + directory.string();

    std::promise<fs::path> promise;
    std::shared_future<fs::path> future;
    bool maker = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        auto found = made.find(inputs);
        if (found != made.end() && found->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            // A cache emptied since then is made again rather than pointed at.
            const fs::path& header = found->second.get();
            if (!header.empty() && !regular_file(fs::path(header).concat(".gch"))) {
                made.erase(found);
                found = made.end();
            }
        }
        if (found == made.end()) {
            future = promise.get_future().share();
            made.emplace(inputs, future);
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
    return future.get();
}

}  // namespace ze::pm
