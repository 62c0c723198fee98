#pragma once
// Where a system's link editor and dynamic loader look for libraries of their own
// accord: the directories a compiler driver hands its link editor, and the loader's
// built-in directories with those of its /etc/ld.so.conf. A library that a fetched
// package installs must take no name found there (a link or a program of the workspace
// that wants the system's would take the package's instead), and a program linked
// against a library outside the loader's directories needs a run path to find it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ze::pm {

class system_libraries {
public:
    // The directories searched, in order, each once.
    std::vector<std::filesystem::path> directories;

    // The loader's directories in the root ("/" for the running system): lib and usr/lib
    // with their multiarch ("x86_64-linux-gnu") and lib64 variants, then those that the
    // root's etc/ld.so.conf lists, following its include lines. Paths as the host sees
    // them (below the root), lexically normal, each once.
    static std::vector<std::filesystem::path> loader_directories(const std::filesystem::path& root = "/");

    // The directories that the compiler driver's link editor searches, as the driver
    // says with -print-search-dirs, for the command's first word and options; empty when
    // it can't be run or says nothing understood.
    static std::vector<std::filesystem::path> compiler_directories(const std::vector<std::string>& command);

    // Whether the running system's loader searches the directory of its own accord: one of
    // loader_directories("/"), compared as the paths are written and as they resolve.
    // Read once a process.
    static bool loader_searches(const std::filesystem::path& directory);

    // Appends the directories the list doesn't hold yet.
    void add(const std::vector<std::filesystem::path>& more);

    struct found {
        std::string name;             // the name looked for
        std::filesystem::path file;   // the file of the system's that has it
    };
    // The first name, in the order given, that a file of the directories has, with the
    // file of the first directory that holds it. A file `ignored` says yes to doesn't count.
    std::optional<found> find(const std::vector<std::string>& names,
                              const std::function<bool(const std::filesystem::path&)>& ignored = {}) const;
};

}  // namespace ze::pm
