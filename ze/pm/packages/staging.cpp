#include "ze/pm/packages/staging.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

#include "core/filesystem/atomic_replace.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/packages/package_config_manager.hpp"
#include "ze/pm/workspace/source_patterns.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;

// Contents and permission bits, replacing what is there.
void copy_with_mode(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::status(from).permissions() & fs::perms::mask, fs::perm_options::replace);
}

bool climbs_or_absolute(const fs::path& path) {
    if (path.has_root_path()) return true;
    return std::any_of(path.begin(), path.end(), [](const fs::path& component) { return component == ".."; });
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

bool staging::is_header(const fs::path& path) {
    static constexpr std::array<std::string_view, 7> extensions = {".h", ".hpp", ".hxx", ".hh", ".ipp", ".def", ".inc"};
    const std::string extension = path.extension().string();
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

void staging::headers_copy(const fs::path& source, const fs::path& destination) {
    std::error_code ignored;
    if (!fs::is_directory(source, ignored)) return;
    for (fs::recursive_directory_iterator it(source), end; it != end; ++it) {
        if (!fs::is_regular_file(it->status()) || !is_header(it->path())) continue;
        const fs::path target = destination / it->path().lexically_relative(source);
        fs::create_directories(target.parent_path());
        copy_with_mode(it->path(), target);
    }
}

void staging::files_copy(const target_descriptor& target, const std::vector<data_descriptor>& entries,
                         const std::string& kind, const fs::path& root, const install_variables::map* variables) {
    const fs::path source_directory = target.directory;
    for (const auto& entry : entries) {
        const fs::path destination = fs::path(entry.destination).lexically_normal();
        if (destination.empty() || destination.has_root_directory() || *destination.begin() == "..")
            throw runtime_exception("The {} destination '{}' of {} must be a directory relative to the install prefix", kind,
                                    entry.destination, target.name);

        // (file to copy, its name below the destination)
        std::vector<std::pair<fs::path, fs::path>> pairs;
        const bool pattern = entry.source.find_first_of("*?[") != std::string::npos;
        bool from_directory = false;
        if (pattern) {
            for (const auto& match : source_patterns::expand_pattern(source_directory, entry.source))
                pairs.emplace_back(source_directory / match, fs::path(match).filename());
        } else {
            const fs::path source = fs::path(entry.source).is_absolute() ? fs::path(entry.source) : source_directory / entry.source;
            std::error_code ignored;
            if (fs::is_directory(source, ignored)) {
                from_directory = true;
                for (fs::recursive_directory_iterator it(source), end; it != end; ++it)
                    if (fs::is_regular_file(it->status())) pairs.emplace_back(it->path(), it->path().lexically_relative(source));
                std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            } else {
                pairs.emplace_back(source, source.filename());
            }
        }
        if (pairs.empty())
            throw runtime_exception("The {} '{}' of {} matches no file in {}", kind, entry.source, target.name, source_directory);

        if (!entry.name.empty()) {
            if (from_directory || pattern)
                throw runtime_exception(
                    "The {} '{}' of {} is given the name '{}', which is for a file named on its own, not a directory or a pattern",
                    kind, entry.source, target.name, entry.name);
            // The name comes from a manifest, maybe a fetched one: it may not lead the
            // copy out of its destination.
            if (climbs_or_absolute(fs::path(entry.name)))
                throw runtime_exception("The {} '{}' of {} is given the name '{}', which leads out of its destination", kind,
                                        entry.source, target.name, entry.name);
            pairs.front().second = entry.name;
        } else if (variables) {
            for (auto& pair : pairs)
                if (pair.second.extension() == ".in") pair.second.replace_extension();
        }

        for (const auto& [file, name] : pairs) {
            if (!fs::is_regular_file(file))
                throw runtime_exception("The {} file {} of {} does not exist", kind, file, target.name);
            const fs::path target_path = root / destination / name;
            fs::create_directories(target_path.parent_path());
            if (!variables) {
                copy_with_mode(file, target_path);
                continue;
            }
            const std::string expanded = install_variables::expand(read_bytes(file), *variables);
            {
                std::ofstream out(target_path, std::ios::binary | std::ios::trunc);
                out.write(expanded.data(), static_cast<std::streamsize>(expanded.size()));
                out.flush();
                if (!out) throw runtime_exception("Couldn't write {}", target_path);
            }
            fs::permissions(target_path, fs::status(file).permissions() & fs::perms::mask, fs::perm_options::replace);
        }
    }
}

void staging::stage(const request& r) {
    const target_descriptor& target = r.target;
    if (!fs::path(r.prefix).has_root_directory())
        throw runtime_exception("The install prefix {} of {} is not absolute", r.prefix, target.name);
    // Fields a .pc file can't carry are refused before anything is staged.
    const std::string pc_text = package_config_manager::emit_configuration(target, "${pcfiledir}/../..");
    fs::remove_all(r.staging_directory);
    const fs::path root = r.staging_directory / fs::path(r.prefix).relative_path();
    fs::create_directories(root);

    if (target.type != "header-library" && target.type != "data") {
        std::error_code ignored;
        if (r.artifact.empty() || !fs::exists(r.artifact, ignored))
            throw runtime_exception("{} has not been built: {} is missing", target.name, r.artifact);
        const fs::path directory = root / (target.type == "executable" ? "bin" : "lib");
        fs::create_directories(directory);
        copy_with_mode(r.artifact, directory / r.artifact.filename());
    }

    files_copy(target, target.data, "data", root, nullptr);
    files_copy(target, target.templates, "template", root, &r.variables);

    if (target.type != "executable" && target.type != "data") {
        for (const auto& include : target.include_directories) {
            const fs::path directory = fs::path(include).is_absolute() ? fs::path(include) : fs::path(target.directory) / include;
            headers_copy(directory, root / "include" / target.name);
        }
    }

    core::filesystem::atomic_replace(root / "lib" / "pkgconfig" / (target.name + ".pc"),
                                     [&pc_text](std::ostream& out) { out << pc_text; });
}

}  // namespace ze::pm
