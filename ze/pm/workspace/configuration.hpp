#pragma once
// One configuration cache file: named sections, each holding the digest of the
// inputs its value was computed from, so that a later run can reuse a value whose
// digest still matches.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/serialization/ordered_json.hpp"
#include "ze/pm/package_descriptor.hpp"

namespace ze::pm {

class configuration {
public:
    // Opens the cache; a missing, unreadable, malformed or foreign file (one whose
    // "format" is not 1) gives an empty cache. Never throws for the file's content.
    // Anything but a regular file at the path (a link, a FIFO, a device) is never
    // followed nor waited on; it, and a file that doesn't read as a cache, is said to be
    // damaged in one warning.
    explicit configuration(std::filesystem::path path);

    // The stored value when the section exists and its digest equals `digest`
    // exactly; null otherwise (also when the section has no value).
    const core::serialization::ordered_json* section(std::string_view name, std::string_view digest) const;

    // Replaces the section by {"digest": digest, "value": value}, in place when it
    // exists, else appended. Nothing is written until save().
    void section_set(std::string_view name, std::string_view digest, core::serialization::ordered_json value);

    // A section whose digest also covers its value: stored under the inputs' digest and
    // the value's, so a value changed in place (edited, damaged) no longer passes for the
    // answer to those inputs. sealed_section gives the value only when both match; a
    // value that no longer matches its inputs' digest is damage, warned about once, and a
    // section of other inputs, or one written without the value's digest, simply misses.
    const core::serialization::ordered_json* sealed_section(std::string_view name, std::string_view inputs) const;
    void sealed_section_set(std::string_view name, std::string_view inputs, core::serialization::ordered_json value);

    // Removes the section, if there is one. Nothing is written until save().
    void section_remove(std::string_view name);

    // The "packages" section read back; empty when it is missing or its digest differs.
    std::vector<package_descriptor> packages(std::string_view digest) const;
    // The "packages" section read back when it holds exactly what packages_set writes;
    // nothing when it is missing or of another digest, and nothing with `damaged` set when
    // it holds anything else.
    std::optional<std::vector<package_descriptor>> packages_found(std::string_view digest, bool& damaged) const;
    // Stores the packages' name, version, include and link directories, link
    // libraries and options under "packages".
    void packages_set(std::string_view digest, const std::vector<package_descriptor>& packages);
    // The same as a sealed section (see sealed_section): packages_sealed gives nothing
    // when the section is missing, of other inputs or damaged, `damaged` saying which.
    std::optional<std::vector<package_descriptor>> packages_sealed(std::string_view inputs, bool& damaged) const;
    void packages_sealed_set(std::string_view inputs, const std::vector<package_descriptor>& packages);

    // Writes the document with "format": 1, indented by two spaces and ending in a
    // newline, by atomic replacement (missing directories are created), unless the
    // file already holds exactly that text. A directory where the file belongs, or a file
    // where its directory belongs, is removed first, with a warning.
    void save() const;

    // Says that a section whose digest matches holds something other than what pelk
    // writes: it counts as missing and is made again. Once a process for the same damage.
    void section_damaged_warn(std::string_view name) const;

    const std::filesystem::path& path() const { return path_; }
    const core::serialization::ordered_json& document() const { return document_; }

private:
    // The packages of a section's value, only when it holds exactly what packages_set writes.
    static std::optional<std::vector<package_descriptor>> packages_as_written(const core::serialization::ordered_json* value,
                                                                              bool& damaged);
    void file_damaged_warn(const std::string& what) const;

    std::filesystem::path path_;
    core::serialization::ordered_json document_;
};

// A cached section's value as `read` gives it, only when it reads back exactly as pelk
// writes it: read leniently, a damaged or hand-edited value would give empty names and
// options. `damaged` says a value was there but not as written.
template <class Read>
auto read_as_written(const core::serialization::ordered_json* value, Read read, bool& damaged)
    -> std::optional<decltype(read(*value))> {
    damaged = false;
    if (value == nullptr) return std::nullopt;
    try {
        auto found = read(*value);
        if (to_json(found) == *value) return found;
    } catch (const std::exception&) {
    }
    damaged = true;
    return std::nullopt;
}

}  // namespace ze::pm
