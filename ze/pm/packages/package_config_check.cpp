#include "ze/pm/packages/package_config_check.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <optional>
#include <string>
#include <system_error>

#include "core/filesystem/file_read.hpp"
#include "core/text/format.hpp"
#include "ze/pm/process_runner.hpp"
#include "ze/pm/model/package_name.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;

bool below(const fs::path& path, const fs::path& directory) {
    const fs::path relative = path.lexically_relative(directory);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

bool package_config_check::library_flag(std::string_view flag) {
    if (flag == "-pthread") return true;
    for (const std::string_view prefix : {"-I", "-L", "-l", "-D", "-U"}) {
        if (flag.size() > prefix.size() && flag.starts_with(prefix)) return true;
    }
    return false;
}

void package_config_check::sysroot_files_check(const std::vector<package_config_manager::module_file>& files,
                                               const fs::path& sysroot) {
    const fs::path root = sysroot.lexically_normal();
    std::optional<fs::path> real_root;
    for (const auto& each : files) {
        if (each.file.empty() || !below(each.file.lexically_normal(), root)) continue;
        std::error_code error;
        if (!real_root) {
            real_root = fs::weakly_canonical(root, error);
            if (error) real_root = root;
        }
        const fs::path real = fs::weakly_canonical(each.file, error);
        if (error || !below(real, *real_root)) {
            throw runtime_exception(
                "The pkg-config file {} leads out of the sysroot {} through a link{}: what pkg-config reads of a "
                "sysroot stays inside it",
                each.file, sysroot, error ? std::string() : core::text::format(", to {}", real.string()));
        }
        // Which files pkg-config goes on to read is told from this one's Requires: only
        // when they read the same to pelk as to pkg-config.
        if (const std::string problem = package_config_manager::unreadable(each.text); !problem.empty()) {
            throw runtime_exception(
                "The pkg-config file {} of the sysroot {} holds {}: pelk can't tell for sure what pkg-config reads of it",
                each.file, sysroot, problem);
        }
        for (const std::string& module : package_config_manager::required_modules(each.text)) {
            // pkg-config reads a name ending in ".pc" as a file, and one with a '/' below
            // the directory it searches, wherever that leads.
            const bool named = (module.find('/') == std::string::npos || package_name::valid(module)) &&
                               !module.ends_with(".pc") && module != "." && module != "..";
            if (!named) {
                throw runtime_exception("The pkg-config file {} of the sysroot {} requires '{}', which names a file "
                                        "instead of a package",
                                        each.file, sysroot, module);
            }
        }
    }
}

std::vector<package_config_manager::module_file> package_config_check::directory_files(const fs::path& directory) {
    std::vector<package_config_manager::module_file> files;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        std::error_code inner;
        if (path.extension() != ".pc" || !fs::is_regular_file(path, inner)) continue;
        files.push_back({path.stem().string(), path,
                         core::filesystem::file_read_bounded(path, package_config_manager::file_limit).value_or(std::string())});
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
    return files;
}

namespace {

// The words pkg-config prints for the files' own fields: --maximum-traverse-depth=2 stops
// at the file itself, --static adds the private fields.
process_result own_flags(const std::vector<fs::path>& files, const package_config_manager::environment& environment,
                         bool with_private) {
    std::vector<std::string> command{"pkg-config", "--cflags", "--libs", "--maximum-traverse-depth=2"};
    if (with_private) command.emplace_back("--static");
    for (const auto& file : files) command.push_back(file.string());
    return process_runner::run(command, environment.process_options());
}

// The first word of the answer that is no library's flag; nothing when all are.
std::optional<std::string> foreign_flag(const std::string& printed) {
    const package_descriptor words = package_config_manager::parse_flags({}, printed);
    for (const std::string& flag : words.options) {
        if (!package_config_check::library_flag(flag)) return flag;
    }
    // A directory or library left empty takes the next word for itself.
    for (const auto* list : {&words.include_directories, &words.link_directories, &words.link_libraries}) {
        for (const std::string& entry : *list) {
            if (entry.empty()) return std::string(list == &words.include_directories ? "-I"
                                                  : list == &words.link_directories  ? "-L"
                                                                                     : "-l");
        }
    }
    return std::nullopt;
}

}  // namespace

void package_config_check::sysroot_flags_check(const std::vector<fs::path>& files,
                                               const package_config_manager::environment& environment) {
    if (files.empty()) return;
    // Usually one run answers for all of them; a file is named only when it doesn't.
    if (const process_result all = own_flags(files, environment, true); all.status == 0 && !foreign_flag(all.out)) {
        return;
    }
    for (const fs::path& file : files) {
        process_result own = own_flags({file}, environment, true);
        // Without the private fields when it can't answer with them (a Requires.private
        // that isn't there): a plain query still may.
        if (own.status != 0) own = own_flags({file}, environment, false);
        if (own.status != 0) continue;
        if (const std::optional<std::string> flag = foreign_flag(own.out)) {
            throw runtime_exception(
                "The pkg-config file {} of the workspace sysroot hands its dependents the flag '{}': from there pelk "
                "passes on only the flags of a library (-I, -L, -l, -D, -U and -pthread)",
                file, *flag);
        }
    }
}

}  // namespace ze::pm
