#pragma once
// The toolchains this machine can build with. None is built in: they come from
// toolchain.cpp and toolchain.json manifests found in the toolchain directories, and
// only those whose compiler (and linker) can be found here are kept, in one
// process-wide registry that only grows.
#include <filesystem>
#include <string>
#include <vector>

#include "ze/pm/target_descriptor.hpp"
#include "ze/pm/toolchain_descriptor.hpp"

namespace ze::pm {

class toolchain_manager {
public:
    using registry = std::vector<toolchain_descriptor>;

    // The registry, in registration order; names are unique in it.
    static registry& toolchains();

    // The manifests in the directories, directory by directory, each directory's sorted
    // by path: every "toolchain.cpp", and "toolchain.json" where no "toolchain.cpp" lies
    // beside it. Directories that can't be entered for lack of permission are skipped;
    // other errors of the walk propagate.
    static std::vector<std::filesystem::path> discover(const std::vector<std::filesystem::path>& directories);

    // Reads a "toolchain.json"; throws runtime_exception when it can't be opened and
    // json_parse_exception when it is not a toolchain document.
    static toolchain_descriptor load_toolchain_json(const std::filesystem::path& path);

    // Evaluates every manifest of the directories (compiling toolchain.cpp plug-ins into
    // descriptor_directory) and registers the usable toolchains whose name is new. A
    // manifest that fails is skipped with a warning.
    static void autoscan(const std::filesystem::path& descriptor_directory,
                         const std::vector<std::filesystem::path>& directories);

    // Whether the toolchain can run here: a name, a compiler (and a linker when one is
    // named) found like a shell would, and its include and link directories present.
    static bool valid(const toolchain_descriptor& toolchain);

    // The registered toolchain of exactly that name, or the registry's end.
    static registry::iterator find(const std::string& name);

    // A copy of the registered toolchain of that name; throws runtime_exception naming
    // the usable ones when there is none.
    static toolchain_descriptor required(const std::string& name);

    // The toolchain the target names when it is registered, else the first registered
    // one of the target's language; throws runtime_exception when none fits.
    static toolchain_descriptor select(const target_descriptor& target);
};

}  // namespace ze::pm
