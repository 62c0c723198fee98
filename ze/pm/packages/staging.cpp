#include "ze/pm/packages/staging.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/filesystem/atomic_replace.hpp"
#include "core/filesystem/file_read.hpp"
#include "core/process/interruption.hpp"
#include "core/text/format.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/packages/elf_object.hpp"
#include "ze/pm/packages/package_config_manager.hpp"
#include "ze/pm/workspace/source_patterns.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 7> header_extensions = {".h", ".hpp", ".hxx", ".hh", ".ipp", ".def", ".inc"};
// Extensions of files that sources include but that are not installed as headers: those
// above in another case (".H"), and the usual ones of template and inline definitions.
constexpr std::array<std::string_view, 4> included_extensions = {".tcc", ".tpp", ".txx", ".inl"};

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A file a compiler may be given through #include, judged by its extension alone.
bool includable(const fs::path& file) {
    const std::string extension = lower(file.extension().string());
    return std::find(header_extensions.begin(), header_extensions.end(), extension) != header_extensions.end() ||
           std::find(included_extensions.begin(), included_extensions.end(), extension) != included_extensions.end();
}

// Contents and permission bits, replacing what is there. A regular file is hard-linked
// where the file system allows it: the staging tree is rebuilt by every call and only
// read afterwards, so sharing the source's bytes spares copying every data file.
void copy_with_mode(const fs::path& from, const fs::path& to) {
    core::process::interruption::check();
    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(from, error))) {
        fs::remove(to, error);
        fs::create_hard_link(from, to, error);
        if (!error) return;
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::status(from).permissions() & fs::perms::mask, fs::perm_options::replace);
}

bool climbs_or_absolute(const fs::path& path) {
    if (path.has_root_path()) return true;
    return std::any_of(path.begin(), path.end(), [](const fs::path& component) { return component == ".."; });
}

// A template is expanded in memory: one larger than any real one (a dependency's, made
// huge) is refused, never read whole.
constexpr std::size_t template_limit = std::size_t{16} << 20;

std::string read_bytes(const fs::path& path) {
    return core::filesystem::file_read_bounded(path, template_limit).value_or(std::string());
}

fs::path normal_absolute(const fs::path& path) {
    std::error_code ignored;
    fs::path absolute = fs::absolute(path, ignored);
    return (absolute.empty() ? path : absolute).lexically_normal();
}

// The regular files below a directory (symbolic links to them included, links to
// directories not entered), sorted by path. A library whose headers sit at its root
// has the workspace below it: its state directory ".pelk" (a nested workspace's too)
// holds the sysroot and every build output, and the excluded directory is where the
// files are being copied to, so neither is ever entered.
std::vector<fs::path> files_below(const fs::path& top, const fs::path& excluded) {
    const fs::path skipped = normal_absolute(excluded);
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(top), end; it != end; ++it) {
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            if (it->path().filename() == ".pelk" || normal_absolute(it->path()) == skipped) it.disable_recursion_pending();
            continue;
        }
        if (fs::is_regular_file(it->status())) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool within(const fs::path& path, const fs::path& directory) {
    const fs::path relative = path.lexically_relative(directory);
    return !relative.empty() && *relative.begin() != "..";
}

// Where one file goes below the root, and whether it is a template to expand.
struct copy_plan {
    std::vector<staging::placement> placements;
    std::vector<fs::path> confined_to;  // the real paths of the request's directories, if any
    std::string target_name;

    explicit copy_plan(const staging::request* r = nullptr) {
        if (r == nullptr) return;
        target_name = r->target.name;
        for (const fs::path& directory : r->confined_to) {
            std::error_code error;
            const fs::path real = fs::weakly_canonical(directory, error);
            confined_to.push_back(error ? normal_absolute(directory) : real);
        }
    }

    // The file to read for one that is to be copied: itself, or for a confined request
    // the file it really is, when that lies inside the request's directories.
    fs::path readable(const fs::path& file, const std::string& kind) const {
        if (confined_to.empty()) return file;
        std::error_code error;
        const fs::path real = fs::canonical(file, error);
        const bool inside = !error && std::any_of(confined_to.begin(), confined_to.end(),
                                                  [&](const fs::path& directory) { return within(real, directory); });
        if (!inside) {
            throw runtime_exception(
                "The {} file {} of {} leads outside the package's checkout and build directory: a fetched package "
                "installs only its own files",
                kind, file, target_name);
        }
        return real;
    }

    void headers(const fs::path& source, const fs::path& destination, const fs::path& excluded) {
        std::error_code ignored;
        if (!fs::is_directory(source, ignored)) return;
        for (const fs::path& file : files_below(source, excluded)) {
            if (staging::is_header(file))
                placements.push_back(
                    {readable(file, "header"), destination / file.lexically_relative(source), false, {}});
        }
    }

    void files(const target_descriptor& target, const std::vector<data_descriptor>& entries, const std::string& kind,
               const fs::path& root, bool expand, const fs::path& excluded);

    // Refuses a fetched package's data at `to` (below the prefix) where programs, libraries
    // and pkg-config files are looked for: in the workspace sysroot a "bin/sed" of its
    // would run in the user's tasks, a "lib/pkgconfig/zlib.pc" hand the user's compiles
    // flags of its choosing.
    void installed_where_found(const std::string& kind, const data_descriptor& entry, const fs::path& to) const {
        const std::string top = to.begin() == to.end() ? std::string() : to.begin()->string();
        if (top != "bin" && top != "sbin" && !top.starts_with("lib")) return;
        throw runtime_exception(
            "The {} '{}' of {} would install {} (destination '{}'): a fetched package installs no {} into bin/, "
            "sbin/ or lib*/, where programs, libraries and pkg-config files are looked for; those of its own come "
            "from its target alone",
            kind, entry.source, target_name, to.generic_string(), entry.destination, kind);
    }
};

void copy_plan::files(const target_descriptor& target, const std::vector<data_descriptor>& entries,
                      const std::string& kind, const fs::path& root, bool expand, const fs::path& excluded) {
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
                for (const fs::path& file : files_below(source, excluded)) pairs.emplace_back(file, file.lexically_relative(source));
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
        } else if (expand) {
            for (auto& pair : pairs)
                if (pair.second.extension() == ".in") pair.second.replace_extension();
        }

        for (auto& [file, name] : pairs) {
            if (!fs::is_regular_file(file))
                throw runtime_exception("The {} file {} of {} does not exist", kind, file, target.name);
            const fs::path to = (destination / name).lexically_normal();
            if (!confined_to.empty()) installed_where_found(kind, entry, to);
            placements.push_back({readable(file, kind), root / to, expand, entry.source});
        }
    }
}

void place(const staging::placement& each, const install_variables::map& variables) {
    fs::create_directories(each.to.parent_path());
    if (!each.expand) {
        copy_with_mode(each.from, each.to);
        return;
    }
    const std::string expanded = install_variables::expand(read_bytes(each.from), variables);
    {
        std::ofstream out(each.to, std::ios::binary | std::ios::trunc);
        out.write(expanded.data(), static_cast<std::streamsize>(expanded.size()));
        out.flush();
        if (!out) throw runtime_exception("Couldn't write {}: {}", each.to, std::generic_category().message(errno));
    }
    fs::permissions(each.to, fs::status(each.from).permissions() & fs::perms::mask, fs::perm_options::replace);
}

}  // namespace

bool staging::is_header(const fs::path& path) {
    const std::string extension = path.extension().string();
    return std::find(header_extensions.begin(), header_extensions.end(), extension) != header_extensions.end();
}

void staging::headers_copy(const fs::path& source, const fs::path& destination) {
    copy_plan plan;
    plan.headers(source, destination, destination);
    for (const placement& each : plan.placements) place(each, {});
}

void staging::files_copy(const target_descriptor& target, const std::vector<data_descriptor>& entries,
                         const std::string& kind, const fs::path& root, const install_variables::map* variables) {
    copy_plan plan;
    plan.files(target, entries, kind, root, variables != nullptr, root);
    static const install_variables::map none;
    for (const placement& each : plan.placements) place(each, variables != nullptr ? *variables : none);
}

std::vector<staging::placement> staging::placements(const request& r) {
    const target_descriptor& target = r.target;
    if (!fs::path(r.prefix).has_root_directory())
        throw runtime_exception("The install prefix {} of {} is not absolute", r.prefix, target.name);
    const fs::path root = r.staging_directory / fs::path(r.prefix).relative_path();

    copy_plan plan(&r);
    if (target.type != "header-library" && target.type != "data" && !r.without_artifact) {
        std::error_code ignored;
        if (r.artifact.empty() || !fs::exists(r.artifact, ignored))
            throw runtime_exception("{} has not been built: {} is missing", target.name, r.artifact);
        // What the build steps left is taken only as their own regular file.
        if (!r.confined_to.empty() && !fs::is_regular_file(fs::symlink_status(r.artifact, ignored)))
            throw runtime_exception("{} was built as {}, which is not a regular file: a fetched package installs "
                                    "only its own files", target.name, r.artifact);
        const fs::path directory = root / (target.type == "executable" ? "bin" : "lib");
        plan.placements.push_back({r.artifact, directory / r.artifact.filename(), false, {}});
    }

    plan.files(target, target.data, "data", root, false, r.staging_directory);
    plan.files(target, target.templates, "template", root, true, r.staging_directory);

    if (target.type != "executable" && target.type != "data") {
        for (const auto& include : target.include_directories) {
            const fs::path directory = fs::path(include).is_absolute() ? fs::path(include) : fs::path(target.directory) / include;
            plan.headers(directory, root / "include" / target.name, r.staging_directory);
        }
    }
    return std::move(plan.placements);
}

std::string staging::left_out(const request& r, const std::vector<placement>& planned) {
    const target_descriptor& target = r.target;
    if (target.type == "executable" || target.type == "data") return {};
    const fs::path include_root = (r.staging_directory / fs::path(r.prefix).relative_path() / "include").lexically_normal();
    bool any_header = false;
    std::vector<fs::path> carried;
    for (const placement& each : planned) {
        carried.push_back(normal_absolute(each.from));
        const fs::path relative = each.to.lexically_normal().lexically_relative(include_root);
        any_header = any_header || (!relative.empty() && *relative.begin() != "..");
    }
    std::sort(carried.begin(), carried.end());
    std::vector<fs::path> sources;
    for (const std::string& source : target.sources) sources.push_back(normal_absolute(fs::path(target.directory) / source));
    std::sort(sources.begin(), sources.end());

    // Files an include directory may hold beside the headers that nobody means to install:
    // hidden ones, manifests, and the target's own sources.
    const auto meant_to_stay = [&](const fs::path& file, const fs::path& relative) {
        for (const fs::path& component : relative) {
            if (component.native().starts_with('.')) return true;
        }
        const std::string name = file.filename().string();
        if (name == "package.cpp" || name == "package.json" || name == "toolchain.cpp" || name == "toolchain.json") return true;
        return std::binary_search(sources.begin(), sources.end(), normal_absolute(file));
    };
    std::vector<std::string> missed;
    std::string missed_from;  // the include directory, as written, of the first file left out
    fs::path first_missed;    // that file, relative to its include directory
    // An include directory that is the project's own (".") holds all of it: carried as data,
    // it would install the whole project.
    const fs::path project_directory = normal_absolute(target.directory);
    const auto holds_the_project = [&](const fs::path& directory) {
        const fs::path below = project_directory.lexically_relative(normal_absolute(directory));
        return !below.empty() && *below.begin() != "..";
    };
    bool missed_in_project = false;
    for (const std::string& include : target.include_directories) {
        const fs::path directory = fs::path(include).is_absolute() ? fs::path(include) : fs::path(target.directory) / include;
        std::error_code ignored;
        if (!fs::is_directory(directory, ignored)) continue;
        std::vector<fs::path> files;
        for (fs::path& file : files_below(directory, r.staging_directory)) {
            if (!meant_to_stay(file, file.lexically_relative(directory))) files.push_back(std::move(file));
        }
        // Only what a source could include is proposed: a README or a build script beside
        // the headers is no header. A file without an extension is one (<gsl/span>) only
        // in a directory of headers: one holding files with a header's extension, or,
        // below the include directory's top (where LICENSE and AUTHORS lie), nothing but
        // files without an extension.
        std::map<fs::path, std::pair<bool, bool>> directories;  // parent: (a header, all extensionless)
        for (const fs::path& file : files) {
            auto& [header, bare] = directories.try_emplace(file.parent_path(), false, true).first->second;
            header = header || includable(file);
            bare = bare && file.extension().empty();
        }
        const auto of_headers = [&](const fs::path& parent) {
            const auto& [header, bare] = directories.at(parent);
            return header || (bare && parent != directory);
        };
        for (const fs::path& file : files) {
            if (is_header(file) || std::binary_search(carried.begin(), carried.end(), normal_absolute(file))) continue;
            if (!includable(file) && !(file.extension().empty() && of_headers(file.parent_path()))) continue;
            if (missed_from.empty()) {
                missed_from = include;
                first_missed = file.lexically_relative(directory);
                missed_in_project = holds_the_project(directory);
            }
            missed.push_back((fs::path(include) / file.lexically_relative(directory)).lexically_normal().generic_string());
        }
    }

    const std::string extensions = core::text::listed(header_extensions);
    if (missed.empty()) {
        // A library that names no include directory means to install no header.
        if (any_header || target.include_directories.empty()) return {};
        std::string directories;
        for (const std::string& include : target.include_directories)
            directories += (directories.empty() ? "'" : ", '") + include + "'";
        return core::text::format("{} installs no header: its include_directories ({}) hold no file with the "
                                  "extensions {}",
                                  target.name, directories, extensions);
    }
    std::string files;
    constexpr std::size_t shown = 3;
    for (std::size_t i = 0; i < missed.size() && i < shown; ++i) files += (i == 0 ? "" : ", ") + missed[i];
    if (missed.size() > shown) files += core::text::format(" and {} more", missed.size() - shown);
    const std::string said = core::text::format("{} {} {} below its include_directories: only files with the "
                                                "extensions {} are installed as headers. ",
                                                target.name, any_header ? "leaves out" : "installs no header, leaving out",
                                                files, extensions);
    if (missed_in_project) {
        const fs::path destination = fs::path("include") / target.name / first_missed.parent_path();
        return said + core::text::format("Carry those that dependents include with data entries naming each file, for "
                                         "example the source '{}' with the destination '{}'",
                                         (fs::path(missed_from) / first_missed).lexically_normal().generic_string(),
                                         destination.lexically_normal().generic_string());
    }
    return said + core::text::format("Carry the others with data, for example the source '{}' with the destination "
                                     "'include/{}' (a directory's contents land below the destination)",
                                     missed_from, target.name);
}

std::vector<staging::placement> staging::stage(const request& r) {
    const target_descriptor& target = r.target;
    if (!fs::path(r.prefix).has_root_directory())
        throw runtime_exception("The install prefix {} of {} is not absolute", r.prefix, target.name);
    // Fields a .pc file can't carry are refused before anything is staged.
    const std::string pc_text = package_config_manager::emit_configuration(target, "${pcfiledir}/../..");
    fs::remove_all(r.staging_directory);
    const fs::path root = r.staging_directory / fs::path(r.prefix).relative_path();
    fs::create_directories(root);

    std::vector<placement> planned = placements(r);
    for (const placement& each : planned) place(each, r.variables);
    if (!r.workspace_directory.empty() && (target.type == "executable" || target.type == "shared-library")) {
        for (const placement& each : planned) {
            if (each.from != r.artifact) continue;
            elf_object::run_path_rewrite(each.to, [&](const std::string& text) {
                return elf_object::installed_run_path(text, r.artifact.parent_path(), r.workspace_directory,
                                                      each.to.parent_path(), root / "lib", r.build_tree_run_path,
                                                      (fs::path(r.prefix) / "lib").string());
            });
        }
    }

    core::filesystem::atomic_replace(root / "lib" / "pkgconfig" / (target.name + ".pc"),
                                     [&pc_text](std::ostream& out) { out << pc_text; });
    return planned;
}

}  // namespace ze::pm
