/*
 * Judges by plain text search whether a manifest can share a translation unit, generates the C++
 * source that joins several, and turns the resulting plug-in back into descriptors. Callers are
 * expected to put each manifest through joinable first, since source and read don't check again.
 * From there read names the files after the manifest list, has build write and compile the source
 * unless the plug-in can be reused, and extracts one JSON array from it. Position in the manifest
 * list is the thread through it all: it numbers the namespace, the switch case and the descriptor
 * returned. Failures surface as exceptions.
 */
#include "ze/pm/manifest/descriptor_batch.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <optional>
#include <system_error>

#include "core/log/journal.hpp"
#include "core/serialization/ordered_json.hpp"
#include "core/text/format.hpp"
#include "ze/pm/descriptor_plugin.hpp"
#include "ze/pm/descriptor_sandbox.hpp"
#include "ze/pm/manifest/precompiled_manifest_api.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/workspace/workspace.hpp"

namespace ze::pm {

namespace {

namespace fs = std::filesystem;
using ze::core::log::journal;
using ze::core::log::journal_level;

// Every header of the manifest API: the batch includes them all before the manifests, so
// a manifest's own include of one is passed over where it stands.
constexpr std::array<std::string_view, 14> api_headers{
    "ze/pm/schema_version.hpp",       "ze/pm/project.hpp",
    "ze/pm/target.hpp",               "ze/pm/toolchain.hpp",
    "ze/pm/project_descriptor.hpp",   "ze/pm/toolchain_descriptor.hpp",
    "ze/pm/target_descriptor.hpp",    "ze/pm/package_descriptor.hpp",
    "ze/pm/dependency_descriptor.hpp", "ze/pm/task_descriptor.hpp",
    "ze/pm/data_descriptor.hpp",      "ze/pm/compile_command_descriptor.hpp",
    "ze/pm/option_mapping.hpp",       "ze/pm/compiler_options.hpp",
};

// Names that tell one translation unit, file or include depth from another, and the
// batch's own namespaces.
constexpr std::array<std::string_view, 5> telling_names{"__COUNTER__", "__INCLUDE_LEVEL__", "__BASE_FILE__",
                                                        "__TIMESTAMP__", "pelk_manifest_"};

// The cast matters because isalnum is undefined for negative values, which a plain char holds for
// UTF-8 bytes where char is signed.
bool identifier_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Carriage returns count as blanks, so lines of a CRLF file compare like those of an LF file.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// "#include <ze/pm/NAME.hpp>" of an API header, and nothing else on the line.
bool api_include(std::string_view line) {
    line = trimmed(line);
    if (!line.starts_with('#')) return false;
    // Blanks may stand on both sides of the "#", so "  #  include <ze/pm/target.hpp>" is reduced
    // step by step to "<ze/pm/target.hpp>".
    line = trimmed(line.substr(1));
    if (!line.starts_with("include")) return false;
    line = trimmed(line.substr(std::string_view("include").size()));
    // The size test comes first because front and back need a non-empty view. A comment after the
    // ">" also fails here, which merely keeps the manifest out of the batch.
    if (line.size() < 2 || line.front() != '<' || line.back() != '>') return false;
    return std::find(api_headers.begin(), api_headers.end(), line.substr(1, line.size() - 2)) != api_headers.end();
}

// Whether the word "namespace" stands anywhere but in a using-directive.
bool declares_namespace(std::string_view text) {
    // The search knows nothing of comments or strings, so the word in either counts as a
    // declaration, as does an alias such as "namespace fs = std::filesystem". Erring this way
    // costs a joint compile, not a wrong meaning.
    constexpr std::string_view word = "namespace";
    constexpr std::string_view directive = "using";
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if ((at > 0 && identifier_character(text[at - 1])) || (end < text.size() && identifier_character(text[end]))) {
            continue;  // part of a longer name
        }
        // Line feeds are skipped too: in "using\n  namespace ze" the word is found at 8, before
        // moves back to 5, and the five characters ahead of it are "using".
        std::size_t before = at;
        while (before > 0 && std::isspace(static_cast<unsigned char>(text[before - 1])) != 0) --before;
        // The character ahead of "using" is checked as well, so a name that merely ends in it,
        // such as "my_using", isn't taken for the directive.
        const bool used = before >= directive.size() && text.substr(before - directive.size(), directive.size()) == directive &&
                          (before == directive.size() || !identifier_character(text[before - directive.size() - 1]));
        if (!used) return true;
    }
    return false;
}

// The stream is tested after close because buffered text may reach the disk only then; a full disk
// would otherwise go unnoticed.
void write_source(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw runtime_exception("Couldn't write {}", path.string());
}

void build(const std::vector<fs::path>& manifests, const fs::path& source, const fs::path& plugin,
           const fs::path& descriptor_directory, bool force) {
    if (!force && descriptor_plugin::reusable(plugin, manifests)) {
        journal::emit_if(journal_level::debug, "Reusing {} for {} manifests", plugin, manifests.size());
        return;
    }
    // The directory has to exist before the source is written into it.
    fs::create_directories(descriptor_directory);
    write_source(source, descriptor_batch::source(manifests));
    for (const fs::path& manifest : manifests) journal::emit_if(journal_level::info, "Evaluating {}", manifest);
    const std::vector<std::string> words = descriptor_plugin::command(std::vector<fs::path>{source}, plugin);
    // No loader position is passed: the batch source exports the schema function and the getters
    // itself, so there is no separate loader to swap for a precompiled one.
    const process_result result =
        descriptor_plugin::compile(words, std::nullopt, descriptor_plugin::kind::project, descriptor_directory, manifests);
    // compile_failed throws, so returning from build means that the plug-in was reused or that its
    // compile ended with status 0.
    if (result.status != 0) descriptor_plugin::compile_failed(source, result);
}

}  // namespace

bool descriptor_batch::joinable(const fs::path& manifest, std::string_view text) {
    if (!manifest.is_absolute() || manifest.native().find_first_of("\"\\\n\r") != std::string::npos) return false;
    if (text.find("%:") != std::string_view::npos) return false;  // "#" spelled otherwise
    // These are substring matches: a longer name or a comment that contains one refuses the
    // manifest too.
    for (const std::string_view name : telling_names) {
        if (text.find(name) != std::string_view::npos) return false;
    }
    for (std::size_t at = 0; at < text.size();) {
        // A last line without a line feed gives npos, which min turns into the text's size; at
        // then becomes size + 1 and the loop ends.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        // A "#" anywhere on the line is enough, even inside a string such as "c#", because telling
        // a literal from a directive would take a real lexer.
        if (line.find('#') != std::string_view::npos && !api_include(line)) return false;
        at = end + 1;
    }
    return !declares_namespace(text);
}

// Paths are pasted between quotes without escaping, which relies on joinable having refused
// quotes, backslashes and line breaks.
std::string descriptor_batch::source(const std::vector<fs::path>& manifests) {
    std::string text =
        "// package.cpp manifests compiled together by pelk, each in a namespace of its own;\n"
        "// the sandbox program reads their descriptors in this order.\n";
    // These includes must stay ahead of the first namespace: at global scope they declare ze::pm
    // once for all the manifests, whereas inside a batch namespace they would declare another one
    // nested in it.
    text += precompiled_manifest_api::includes;
    for (std::size_t i = 0; i < manifests.size(); ++i) {
        text += core::text::format("namespace pelk_manifest_{} {{\n#include \"{}\"\n}}\n", i, manifests[i].string());
    }
    text += "extern \"C\" int pelk_descriptor_schema() {\n  return ze::pm::descriptor_schema_version;\n}\n";
    // The doubled braces are the formatter's escape for one brace; the text appended without
    // format uses single ones.
    text += core::text::format("extern \"C\" int pelk_project_count() {{\n  return {};\n}}\n", manifests.size());
    text += "extern \"C\" const ze::pm::project_descriptor *pelk_project_at(int i) {\n  switch (i) {\n";
    for (std::size_t i = 0; i < manifests.size(); ++i) {
        text += core::text::format("    case {}: return &pelk_manifest_{}::project;\n", i, i);
    }
    // An index outside the list matches no case and yields null.
    text += "  }\n  return nullptr;\n}\n";
    return text;
}

std::vector<project_descriptor> descriptor_batch::read(const std::vector<fs::path>& manifests,
                                                       const fs::path& descriptor_directory) {
    std::string joined;
    // The order is part of the name: the same manifests listed otherwise get another plug-in, as
    // they must, since its cases are numbered by position. The line feed keeps neighbouring paths
    // apart, and joinable allows none inside a path.
    for (const fs::path& manifest : manifests) joined += manifest.string() + '\n';
    const std::string stem = core::text::format("batch-{:016x}", detail::fnv1a_64(joined));
    const fs::path source = descriptor_directory / (stem + ".cpp");
    const fs::path plugin = descriptor_directory / ("lib" + stem + ".so");

    return descriptor_sandbox::rebuilt_once_stale(
        source,
        [&](bool force) {
            // When force is set, build skips its reuse check and compiles again even if the
            // plug-in looks current.
            build(manifests, source, plugin, descriptor_directory, force);
            return plugin;
        },
        [&](const fs::path& built) {
            const core::serialization::ordered_json document = descriptor_sandbox::extract("project", built);
            const auto& list = document.as_array();
            // Results are matched to manifests by position alone, so a count that differs is
            // refused as a whole rather than returned in part.
            if (!document.is_array() || list.size() != manifests.size()) {
                throw runtime_exception("{} gave {} descriptors for {} manifests", built.string(), list.size(),
                                        manifests.size());
            }
            std::vector<project_descriptor> descriptors;
            descriptors.reserve(list.size());
            for (const core::serialization::ordered_json& value : list) {
                descriptors.push_back(project_descriptor_from_json(value));
            }
            return descriptors;
        });
}

}  // namespace ze::pm
