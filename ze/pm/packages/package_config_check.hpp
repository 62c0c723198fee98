#pragma once
// What pelk lets pkg-config read and hand over from a sysroot. pkg-config runs unconfined
// and its flags reach every compile and link of a dependent: a .pc file that a package put
// into the workspace sysroot could otherwise hand the user's own compile a flag that runs a
// program of its choosing (-B, -specs=, -fplugin=, -wrapper, @file), and a link in a sysroot
// would have pkg-config read a file from elsewhere.
#include <filesystem>
#include <string_view>
#include <vector>

#include "ze/pm/packages/package_config_manager.hpp"

namespace ze::pm {

class package_config_check {
public:
    // Whether the flag is one of the forms a library hands its dependents: an include or
    // library directory (-I, -L), a library (-l), a macro definition (-D, -U), or -pthread.
    static bool library_flag(std::string_view flag);

    // Refuses, before pkg-config reads them, the files of `files` that lie in a directory
    // below `sysroot`: one whose path leads out of the sysroot through a link, one that
    // requires a module by a path instead of a name, and, with `library_flags_only`, one
    // that hands dependents any flag but a library's (in Cflags, Cflags.private, Libs or
    // Libs.private). Throws runtime_exception naming the file and what it holds.
    static void sysroot_files_check(const std::vector<package_config_manager::module_file>& files,
                                    const std::filesystem::path& sysroot, bool library_flags_only);
};

}  // namespace ze::pm
