#pragma once
// A package file that `pelk pack` made (.deb, .rpm, pacman .pkg.tar.zst), as the index
// checks it before keeping it: the file name must be the one packing gives the package's
// name and version, and the metadata inside a deb or rpm must agree with that name. The
// checks read the bytes in place and never throw for a damaged package: every read is
// bounded by the size of the bytes.
#include <optional>
#include <string>
#include <string_view>

namespace ze::pm::index {

struct prebuilt_file {
    std::string format;        // "deb", "rpm" or "pacman"
    std::string architecture;  // as the file name carries it

    // The format and architecture of a file named as packing names a package of this
    // (unscoped) name and version, or nothing.
    static std::optional<prebuilt_file> named(std::string_view file, std::string_view name,
                                              std::string_view version);

    // The reason the content does not agree with the format, name, version and
    // architecture; empty when it does.
    std::string mismatch(std::string_view bytes, std::string_view name, std::string_view version) const;
    std::string deb_mismatch(std::string_view bytes, std::string_view name, std::string_view version) const;
    std::string rpm_mismatch(std::string_view bytes, std::string_view name, std::string_view version) const;

    // The data of the member of an ar archive, a view into the archive, or nothing.
    static std::optional<std::string_view> ar_member(std::string_view archive, std::string_view member);
    // A field's value from a Debian control file; empty when absent.
    static std::string control_field(std::string_view control, std::string_view field);
    // Empty when equal, else "its <label> is '<actual>', not '<expected>'".
    static std::string compared(std::string_view label, std::string_view actual, std::string_view expected);
};

}  // namespace ze::pm::index
