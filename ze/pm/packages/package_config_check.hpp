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
    // below `sysroot`: one whose path leads out of the sysroot through a link, one whose
    // reading by pkg-config can't be told for sure (package_config_manager::unreadable),
    // and one that requires a module by a path instead of a name. Throws
    // runtime_exception naming the file and what it holds.
    static void sysroot_files_check(const std::vector<package_config_manager::module_file>& files,
                                    const std::filesystem::path& sysroot);

    // The .pc files of the directory itself (not of its subdirectories), read as
    // module_files reads them.
    static std::vector<package_config_manager::module_file> directory_files(const std::filesystem::path& directory);

    // Refuses a file of `files` (those of a workspace sysroot) whose own fields make
    // pkg-config hand dependents anything but a library's flags: judged on the words
    // pkg-config itself prints for it (Cflags, Libs and their private forms), in the
    // environment the queries use. A file pkg-config can't answer for on its own is
    // passed over: no query that reaches it answers either.
    static void sysroot_flags_check(const std::vector<std::filesystem::path>& files,
                                    const package_config_manager::environment& environment);
};

}  // namespace ze::pm
