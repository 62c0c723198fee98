// Random packages of files, directories and links with names and targets from small
// tables, installed two at a time into a fresh root: whatever install accepts or
// refuses, nothing is written beside the root, and nothing inside the root leads out.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/scratch_directory.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/packages/archive_package_manager.hpp"
#include "ze/pm/packages/tar_archive.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::tar_archive;

constexpr const char* paths[] = {"a", "b", "a/b", "a/c", "b/a", "u", "u/a", "u/b", "u/b/c", "u/a/b", "top", "s"};
constexpr const char* targets[] = {".", "..", "a", "b", "a/..", "b/../..", "../a", "u", "/etc", "a/b/..", "../..",
                                   "u/b", "top/..", "b/a", "c", "../u/a"};

bool inside(const fs::path& base, const fs::path& path) {
    auto [mismatch, unused] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    (void)unused;
    return mismatch == base.end();
}

void install(const ze::pm::archive_package_manager& manager, const fs::path& box, const std::string& name,
             const std::uint8_t* data, std::size_t size) {
    std::vector<tar_archive::entry> members;
    ze::pm::package_metadata metadata;
    metadata.name = name;
    metadata.prefix = "/usr";
    members.push_back({".pelk-package.json", tar_archive::entry::kind::file, 0644,
                       ze::pm::archive_package_manager::metadata_to_json(metadata).dump(2)});
    for (std::size_t i = 0; i + 2 < size; i += 3) {
        const auto type = static_cast<tar_archive::entry::kind>(data[i] % 3);
        const std::string path = paths[data[i + 1] % std::size(paths)];
        const std::string target = type == tar_archive::entry::kind::symlink ? targets[data[i + 2] % std::size(targets)] : "";
        members.push_back({path, type, type == tar_archive::entry::kind::symlink ? 0777u : 0644u,
                           type == tar_archive::entry::kind::file ? "x" : target});
    }
    tar_archive::write(box / "package.tar", members);
    try {
        manager.install(box / "package.tar", {box / "root", "/usr"});
    } catch (const ze::pm::runtime_exception&) {
    } catch (const fs::filesystem_error&) {
    }
    fs::remove(box / "package.tar");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Each input costs two installs on disk: one in 128 of the smoke run's random inputs
    // is enough there, while a fuzzing engine steers the first byte as it likes.
    if (size == 0 || data[0] % 128 != 0) return 0;
    ++data;
    --size;
    static const ze::test::scratch_directory scratch("pelk-install-fuzz");
    const fs::path box = scratch / "box";
    fs::create_directories(box / "root");
    const ze::pm::archive_package_manager manager;
    size = std::min<std::size_t>(size, 48);
    install(manager, box, "first", data, size / 2);
    install(manager, box, "second", data + size / 2, size - size / 2);

    for (const auto& item : fs::directory_iterator(box))
        if (item.path().filename() != "root") __builtin_trap();
    const fs::path base = fs::canonical(box / "root");
    for (const auto& item : fs::recursive_directory_iterator(box / "root")) {
        if (!item.is_symlink()) continue;
        std::error_code loop;  // a loop leads nowhere, so not out either
        const fs::path resolved = fs::weakly_canonical(item.path(), loop);
        if (!loop && !inside(base, resolved)) __builtin_trap();
    }
    fs::remove_all(box);
    return 0;
}
