#pragma once
// The names inside a workspace's state directory ".pelk". Every other part asks
// this type for a path instead of composing one. Pure path computations: nothing
// here reads, creates or tests anything on disk.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ze::pm {

class workspace {
public:
    workspace() = default;

    // The workspace rooted at `root` (the current directory when empty), made
    // absolute and lexically normal.
    static workspace at(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }

    std::filesystem::path state_directory() const;             // ROOT/.pelk
    std::filesystem::path sources_directory() const;           // ROOT/.pelk/sources
    std::filesystem::path sysroot_directory() const;           // ROOT/.pelk/sysroot
    std::filesystem::path sysroot_pkgconfig_directory() const; // ROOT/.pelk/sysroot/usr/lib/pkgconfig
    std::filesystem::path packages_directory() const;          // ROOT/.pelk/packages
    std::filesystem::path descriptor_directory() const;        // ROOT/.pelk/descriptors
    std::filesystem::path lock_file() const;                   // ROOT/.pelk/lock.json
    // ROOT/.pelk/busy: the file a command that changes the workspace holds a lock on.
    std::filesystem::path busy_file() const;

    // ROOT/.pelk/sources/NAME and ROOT/.pelk/build/NAME. The name comes from a
    // manifest, so it must be one plain path component: an empty name, ".", "..",
    // or one holding "/" or a NUL throws runtime_exception before any path is
    // formed, so nothing outside the state directory is ever cloned into, built in
    // or removed because of a name.
    std::filesystem::path source_directory(const std::string& name) const;
    std::filesystem::path build_directory(const std::string& name) const;

    // "NAME-" and the 64-bit FNV-1a hash of the absolute, lexically normal path as
    // 16 lower-case hexadecimal digits: tells apart same-named things at different places.
    static std::string plugin_stem(const std::string& name, const std::filesystem::path& path);

    // ROOT/.pelk/configuration.json for the root's own project, else
    // ROOT/.pelk/configuration/STEM.json with the stem of the directory's name and path.
    std::filesystem::path configuration_file(const std::filesystem::path& project_directory) const;

private:
    explicit workspace(std::filesystem::path root) : root_(std::move(root)) {}

    std::filesystem::path root_;
};

namespace detail {
// The 64-bit FNV-1a hash of the bytes.
std::uint64_t fnv1a_64(std::string_view bytes);
}  // namespace detail

}  // namespace ze::pm
