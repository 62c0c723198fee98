#include "ze/pm/descriptor_plugin.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/log/journal.hpp"
#include "core/text/format.hpp"
#include "ze/pm/journal/tool_output.hpp"
#include "ze/pm/workspace/installation.hpp"
#include "ze/pm/manifest/manifest_confinement.hpp"
#include "ze/pm/manifest/precompiled_manifest_api.hpp"
#include "ze/pm/model/runtime_exception.hpp"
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

// Where the sources begin in a compile command: after the compiler and its options.
std::size_t first_source(const std::vector<std::string>& words) {
    std::size_t at = 1;
    while (at < words.size() && words[at].starts_with("-")) ++at;
    return at;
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
    // One word even when it holds blanks: a compiler path with a blank must stay whole.
    std::vector<std::string> words{
        installation::environment("PELK_HOST_CXX", installation::environment("CXX", "c++")),
        "-std=c++23",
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

    if (!force && reusable(paths.shared_object, {manifest})) {
        journal::emit_if(journal_level::debug, "Reusing {} for {}", paths.shared_object.string(), manifest.string());
        return paths.shared_object;
    }

    std::filesystem::create_directories(descriptor_directory);

    {
        std::ofstream out(paths.loader, std::ios::binary | std::ios::trunc);
        if (!out) throw runtime_exception("Couldn't write {}: {}", paths.loader.string(), std::generic_category().message(errno));
        out << loader_source(what);
        out.close();
        if (!out) throw runtime_exception("Couldn't write {}: {}", paths.loader.string(), std::generic_category().message(errno));
    }

    // The compile is what makes a cold start take its time: said as a build says each compile.
    journal::emit_if(journal_level::info, "Evaluating {}", manifest.string());
    const std::vector<std::string> words = command(manifest, paths);
    if (const process_result failed = compile(words, words.size() - 3, what, descriptor_directory, {manifest});
        failed.status != 0) {
        compile_failed(manifest, failed);
    }
    return paths.shared_object;
}

bool descriptor_plugin::reusable(const std::filesystem::path& shared_object,
                                 const std::vector<std::filesystem::path>& manifests) {
    std::error_code error;
    const auto built = std::filesystem::last_write_time(shared_object, error);
    if (error) return false;
    return std::all_of(manifests.begin(), manifests.end(), [&built](const std::filesystem::path& manifest) {
        std::error_code unreadable;
        const auto written = std::filesystem::last_write_time(manifest, unreadable);
        return !unreadable && written < built;
    });
}

void descriptor_plugin::compile_failed(const std::filesystem::path& compiled, const process_result& result) {
    const std::vector<std::string> given{compiled.string()};
    throw runtime_exception("Failed to compile {}:\n{}{}", compiled.string(),
                            core::text::verbatim{printable_tool_output(result.out, given)},
                            core::text::verbatim{printable_tool_output(result.err, given)});
}

process_result descriptor_plugin::compile(const std::vector<std::string>& words, std::optional<std::size_t> loader_at,
                                          kind what, const std::filesystem::path& descriptor_directory,
                                          const std::vector<std::filesystem::path>& manifests) {
    const std::vector<std::filesystem::path> header_directories = installation::header_directories();
    process_options options;
    confinement bounds;
    bounds.writable.push_back(descriptor_directory);
    bounds.readable = header_directories;
    for (const std::filesystem::path& manifest : manifests) {
        const std::filesystem::path directory = absolute_of(manifest).parent_path();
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
    process_result result = process_runner::run(detail::manifest_confinement::without_token(with_api), options);

    // A compile that failed with the cache entry and not for an error in a manifest is
    // tried once without it: when that succeeds, the entry was at fault.
    if (result.status != 0 && !api.empty() && !own_error(result, manifests, api.parent_path())) {
        journal::emit_if(journal_level::debug, "{}", process_runner::join(words));
        options.confinement = bounds;
        process_result plain = process_runner::run(detail::manifest_confinement::without_token(words), options);
        if (plain.status == 0) {
            precompiled_manifest_api::discard(
                api, core::text::format("the compile of {} failed with it and succeeded without it",
                                        manifests.size() == 1 ? manifests.front().string() : words[first_source(words)]));
        }
        result = std::move(plain);
    }
    return result;
}

}  // namespace ze::pm
