#pragma once
// The options of the project commands, as one plain record.
#include <cstdint>
#include <filesystem>
#include <string>

namespace ze::pm {

struct build_options {
    std::string toolchain;            // empty: the one the target selects
    std::uint32_t jobs = 0;           // 0: one compilation per hardware thread
    bool force = false;               // rebuild what is up to date
    bool reconfigure = false;         // don't read the configuration cache, only write it
    bool manifests_kept = false;      // with reconfigure: manifests whose key is unchanged are not evaluated again
    std::string prefix;               // empty: the target's, the toolchain's, or /usr/local
    std::filesystem::path root;       // install into this root instead of the toolchain's sysroot
    std::string package_manager;      // empty: the toolchain's
    std::filesystem::path sysroot;    // empty: the toolchain's
    std::string index;                // the index of the fetch stage
    bool hooks = true;                // whether pre_ and post_ tasks run
};

}  // namespace ze::pm
