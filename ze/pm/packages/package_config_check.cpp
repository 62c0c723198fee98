#include "ze/pm/packages/package_config_check.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <optional>
#include <string>
#include <system_error>

#include "core/text/format.hpp"
#include "ze/pm/model/package_name.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;

bool below(const fs::path& path, const fs::path& directory) {
    const fs::path relative = path.lexically_relative(directory);
    return !relative.empty() && *relative.begin() != "..";
}

// The fields whose words pkg-config hands to compiles and links.
constexpr std::array<std::string_view, 4> flag_fields = {"cflags", "cflags.private", "libs", "libs.private"};

// Stands for ${pcfiledir}: only the form of each flag is judged, and pkg-config hands the
// real directory over as one word, its blanks escaped, as this one is.
constexpr std::string_view placeholder_directory = "/pcfiledir";

}  // namespace

bool package_config_check::library_flag(std::string_view flag) {
    if (flag == "-pthread") return true;
    for (const std::string_view prefix : {"-I", "-L", "-l", "-D", "-U"}) {
        if (flag.size() > prefix.size() && flag.starts_with(prefix)) return true;
    }
    return false;
}

void package_config_check::sysroot_files_check(const std::vector<package_config_manager::module_file>& files,
                                               const fs::path& sysroot, bool library_flags_only) {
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
        if (!library_flags_only) continue;
        for (const auto& [key, value] : package_config_manager::fields(each.text, placeholder_directory)) {
            if (std::find(flag_fields.begin(), flag_fields.end(), key) == flag_fields.end()) continue;
            for (const std::string& flag : package_config_manager::parse_flags(each.module, value).options) {
                if (library_flag(flag)) continue;
                throw runtime_exception(
                    "The pkg-config file {} of the workspace sysroot hands its dependents the flag '{}': from there "
                    "pelk passes on only the flags of a library (-I, -L, -l, -D, -U and -pthread)",
                    each.file, flag);
            }
        }
    }
}

}  // namespace ze::pm
