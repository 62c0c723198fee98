#pragma once
// Archive entries written in a line each, for tests that make archives.
#include <cstdint>
#include <string>
#include <utility>

#include "ze/pm/packages/tar_archive.hpp"

namespace ze::pm::tar_entries {

inline tar_archive::entry file(std::string path, std::string data = "x", std::uint32_t mode = 0644) {
    return {std::move(path), tar_archive::entry::kind::file, mode, std::move(data)};
}

inline tar_archive::entry directory(std::string path, std::uint32_t mode = 0755) {
    return {std::move(path), tar_archive::entry::kind::directory, mode, {}};
}

inline tar_archive::entry symlink(std::string path, std::string target) {
    return {std::move(path), tar_archive::entry::kind::symlink, 0777, std::move(target)};
}

}  // namespace ze::pm::tar_entries
