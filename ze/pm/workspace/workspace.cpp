/*
 * Turns a root directory into the paths of everything kept below its ".pelk" directory. The root
 * is made absolute once, in at(), and the accessors then append fixed names to it, so a later
 * change of the current directory does not move them. Names supplied by a caller pass
 * checked_component before they become a directory. Project directories are instead normalised and
 * hashed into a file name, so different spellings of one path must be reduced to one form first.
 */
#include "ze/pm/workspace/workspace.hpp"

#include <cstdint>
#include <string_view>

#include "core/text/format.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;

// Normalisation is purely textual: "/w/./x/../y" becomes "/w/y" without resolving symbolic links,
// and a trailing separator survives.
fs::path absolute_normal(const fs::path& path) {
    return (path.empty() ? fs::current_path() : fs::absolute(path)).lexically_normal();
}

// A name that becomes a directory below the state directory must stay there.
const std::string& checked_component(const std::string& name, std::string_view what) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw runtime_exception(
            "Invalid name '{}' for a {} directory: it must be a single path component, "
            "not empty, '.' or '..', and without '/' or NUL characters",
            name, what);
    }
    // This is the caller's own string, so the reference lives only as long as the argument does.
    return name;
}

}  // namespace

std::uint64_t detail::fnv1a_64(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        // Plain char may be signed; without the cast a byte of 0x80 or above would sign-extend and
        // flip the upper 56 bits of the hash too.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

workspace workspace::at(const fs::path& root) { return workspace(absolute_normal(root)); }

fs::path workspace::state_directory() const { return root_ / ".pelk"; }
fs::path workspace::sources_directory() const { return state_directory() / "sources"; }
fs::path workspace::sysroot_directory() const { return state_directory() / "sysroot"; }
fs::path workspace::sysroot_pkgconfig_directory() const { return sysroot_directory() / "usr" / "lib" / "pkgconfig"; }
fs::path workspace::packages_directory() const { return state_directory() / "packages"; }
fs::path workspace::descriptor_directory() const { return state_directory() / "descriptors"; }
fs::path workspace::lock_file() const { return state_directory() / "lock.json"; }
fs::path workspace::busy_file() const { return state_directory() / "busy"; }

fs::path workspace::source_directory(const std::string& name) const {
    return sources_directory() / checked_component(name, "source");
}

fs::path workspace::build_directory(const std::string& name) const {
    return state_directory() / "build" / checked_component(name, "build");
}

std::string workspace::plugin_stem(const std::string& name, const fs::path& path) {
    return core::text::format("{}-{:016x}", name, detail::fnv1a_64(absolute_normal(path).string()));
}

fs::path workspace::configuration_file(const fs::path& project_directory) const {
    // A relative project directory is resolved against the current directory, not against root_.
    fs::path directory = absolute_normal(project_directory);
    // "/w/app/" has an empty last component; dropping it gives "/w/app", so both spellings get the
    // same name and hash.
    if (!directory.has_filename()) directory = directory.parent_path();
    // A root given as "." or "/w/" keeps its trailing separator; it is still the
    // directory of the root's own project.
    const fs::path root = root_.has_filename() ? root_ : root_.parent_path();
    if (directory.compare(root) == 0) return state_directory() / "configuration.json";
    return state_directory() / "configuration" /
           (plugin_stem(directory.filename().string(), directory) + ".json");
}

}  // namespace ze::pm
