#include "ze/pm/descriptor_plugin.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/filesystem/atomic_replace.hpp"
#include "core/filesystem/file_read.hpp"
#include "core/log/journal.hpp"
#include "core/text/format.hpp"
#include "ze/pm/journal/tool_output.hpp"
#include "ze/pm/workspace/installation.hpp"
#include "ze/pm/manifest/manifest_confinement.hpp"
#include "ze/pm/manifest/precompiled_manifest_api.hpp"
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
// reused only for exactly those inputs, and only while it is exactly what was left.
//
//   pelk plug-in 1
//   inputs <digest of the compile's words, the loader's text and the manifest's text>
//   plug-in <size> <digest>
constexpr std::string_view record_heading = "pelk plug-in 1";

std::filesystem::path record_path(const std::filesystem::path& shared_object) {
    return std::filesystem::path(shared_object).concat(".record");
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
    const std::vector<std::string> words = command(manifest, paths);
    // The text compiled is the text read here: a manifest edited during the compile then
    // differs from it, and its plug-in is not recorded.
    const std::optional<std::string> text = core::filesystem::file_read(manifest);
    const std::string made_from = text ? inputs_digest(words, loader_source(what), *text) : std::string();

    if (!force && !made_from.empty()) {
        std::string damage;
        if (reusable(paths.shared_object, made_from, &damage)) {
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
    std::error_code ignored;
    std::filesystem::remove(record_path(paths.shared_object), ignored);

    {
        std::ofstream out(paths.loader, std::ios::binary | std::ios::trunc);
        if (!out) throw runtime_exception("Couldn't write {}: {}", paths.loader.string(), std::generic_category().message(errno));
        out << loader_source(what);
        out.close();
        if (!out) throw runtime_exception("Couldn't write {}: {}", paths.loader.string(), std::generic_category().message(errno));
    }

    // The compile is what makes a cold start take its time: said as a build says each compile.
    journal::emit_if(journal_level::info, "Evaluating {}", manifest.string());
    if (const process_result failed = compile(words, words.size() - 3, what, descriptor_directory, {manifest});
        failed.status != 0) {
        compile_failed(manifest, failed);
    }
    if (!made_from.empty() && core::filesystem::file_read(manifest) == text) record(paths.shared_object, made_from);
    return paths.shared_object;
}

std::string descriptor_plugin::inputs_digest(const std::vector<std::string>& words, std::string_view loader,
                                             std::string_view manifest_text) {
    sha256 digest;
    digest.update("pelk plug-in inputs 1\n");
    for (const std::string& word : words) digest.update(std::to_string(word.size())).update(":").update(word);
    digest.update("\n").update(std::to_string(loader.size())).update(":").update(loader);
    digest.update("\n").update(manifest_text);
    return digest.hex();
}

bool descriptor_plugin::reusable(const std::filesystem::path& shared_object, const std::string& made_from,
                                 std::string* damage) {
    const std::optional<std::string> text = core::filesystem::file_read(record_path(shared_object));
    if (!text) return false;
    const std::string expected_start = core::text::format("{}\ninputs {}\nplug-in ", record_heading, made_from);
    // Another manifest's text, compiler or pelk: compiled again, as any change is.
    if (!text->starts_with(expected_start) || !text->ends_with("\n")) return false;
    const std::string recorded = text->substr(expected_start.size(), text->size() - expected_start.size() - 1);
    const std::string found = size_and_digest(shared_object);
    if (found == recorded) return true;
    // One that is gone is simply compiled again; one that changed since is said to be damaged.
    if (damage != nullptr && !found.empty()) *damage = "is not what its compile left (damaged)";
    return false;
}

void descriptor_plugin::record(const std::filesystem::path& shared_object, const std::string& made_from) {
    const std::string left = size_and_digest(shared_object);
    if (left.empty()) return;
    try {
        core::filesystem::replace_if_changed(record_path(shared_object),
                                             core::text::format("{}\ninputs {}\nplug-in {}\n", record_heading,
                                                                made_from, left));
    } catch (const std::exception& failure) {
        // Without its record the plug-in is compiled again next time, nothing worse.
        journal::emit_if(journal_level::debug, "Couldn't record {}: {}", shared_object.string(),
                         std::string(failure.what()));
    }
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
