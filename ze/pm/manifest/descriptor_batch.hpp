#pragma once
// Several package.cpp manifests evaluated at once: compiled in one compiler run, each in a
// namespace of its own, into one plug-in from which the sandbox program prints all their
// descriptors in one run. Nearly all of a manifest's compile is the compiler's work on the
// standard headers that every manifest includes, so a workspace's members cost about one
// manifest's compile instead of one each.
//
// Only manifests whose text means the same among others take part (see joinable), and
// any failure leaves them to be evaluated one by one, which names the failing file and
// line as before.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ze/pm/project_descriptor.hpp"

namespace ze::pm {

class descriptor_batch {
public:
    // Whether a manifest (its absolute path and its text) can be compiled inside a
    // namespace, after others, and mean what it means alone: its only preprocessor lines
    // include manifest API headers (which the batch has included already), it declares no
    // namespace, it names nothing that tells one translation unit or include depth from
    // another, and its path can be written in an include line as it is.
    static bool joinable(const std::filesystem::path& manifest, std::string_view text);

    // The source that compiles the manifests (absolute paths) together and exports their
    // descriptors in order.
    static std::string source(const std::vector<std::filesystem::path>& manifests);

    // The manifests' descriptors, in order, from the plug-in compiled from them all in the
    // descriptor directory (reused while it is newer than every manifest; rebuilt once when
    // it was built for another descriptor schema). Throws when any step fails.
    static std::vector<project_descriptor> read(const std::vector<std::filesystem::path>& manifests,
                                                const std::filesystem::path& descriptor_directory);
};

}  // namespace ze::pm
