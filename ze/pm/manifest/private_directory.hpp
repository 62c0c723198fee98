#pragma once
// A directory of the user's cache that others must not be able to change under pelk: it
// is opened without following a symbolic link, and used only when it is a directory of
// this user's own with mode 0700. A cache others may write could hand pelk a precompiled
// header of their choosing; one reached through a link is wherever the link points.
#include <filesystem>
#include <string>

#include "core/io/descriptor.hpp"

namespace ze::pm {

class private_directory {
public:
    // The entry `name` of the directory open as `parent` (AT_FDCWD for a path), made
    // with mode 0700 when missing and `make` is set. When it can't be used, `refusal`
    // says why, as the end of a sentence about it ("is a symbolic link").
    static private_directory open(int parent, const std::filesystem::path& name, bool make);

    // Why a directory open as `fd` can't be used; empty when it can.
    static std::string refusal_of(int fd);

    // Why the directory at an absolute path could be changed by someone else than this
    // user (and root): a directory on the way to it, links followed, that another user
    // owns or may write (unless it is sticky and what lies in it on the way is ours or
    // root's). Said as a sentence with what to do about it; empty when none could.
    static std::string path_refusal(const std::filesystem::path& directory);

    bool usable() const { return refusal.empty(); }
    int get() const { return directory.get(); }

    core::io::descriptor directory;
    std::string refusal;
    bool missing = false;  // there was nothing under the name, and make was not set
};

}  // namespace ze::pm
