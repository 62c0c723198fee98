/*
 * Matches a package file's name against three naming patterns, then looks into its bytes for
 * metadata that agrees. `named` comes first: it yields the format and architecture, and `mismatch`
 * picks its check by that format. A deb is followed from the ar archive to control.tar, to the
 * control file and its fields; an rpm from the signature header to the main header and its tags.
 * The helpers that spell a name or version for the file name also spell the value expected inside.
 * The checks report by text, and an empty string means agreement.
 */
#include "ze/pm/index/prebuilt_file.hpp"

#include <cstdint>
#include <exception>

#include "ze/pm/packages/tar_archive.hpp"

namespace ze::pm::index {

namespace {

// Each entry needs a matching case in `packed_file_name` and in `mismatch`; both treat whatever is
// neither deb nor rpm as pacman.
constexpr const char* formats[] = {"deb", "rpm", "pacman"};

std::string replaced(std::string_view text, char from, char to) {
    std::string out(text);
    for (char& c : out) {
        if (c == from) c = to;
    }
    return out;
}

// The Debian form of a package name: lower case, '_' as '-'.
std::string debian_name(std::string_view name) {
    // Only ASCII letters are lowered, whatever the locale: "My_Lib" becomes "my-lib".
    std::string out = replaced(name, '_', '-');
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The file name that packing gives a package of the format; the one place that knows
// the three naming rules.
std::string packed_file_name(std::string_view format, std::string_view name, std::string_view version,
                             std::string_view architecture) {
    const std::string arch(architecture);
    if (format == "deb") return debian_name(name) + "_" + std::string(version) + "_" + arch + ".deb";
    // '-' separates the fields here, so one inside the version becomes '_': zlib 1.0.0-rc.1 gives
    // "zlib-1.0.0_rc.1-1". The deb name above keeps the version as it is.
    const std::string numbered = std::string(name) + "-" + replaced(version, '-', '_') + "-1";
    if (format == "rpm") return numbered + "." + arch + ".rpm";
    return numbered + "-" + arch + ".pkg.tar.zst";
}

// Letters, digits and '_' only, so that a separator, dot or slash can't pass as part of an
// architecture. Empty text passes here; `named` has already ruled it out by length.
bool architecture_valid(std::string_view text) {
    for (char c : text) {
        const bool valid = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!valid) return false;
    }
    return true;
}

// The caller must have checked that four bytes lie at `at`. For example, 00 00 03 E8 reads as
// 1000; without the cast to unsigned char, a byte such as E8 could be sign-extended and spoil the
// higher bits.
std::uint64_t big_endian32(std::string_view bytes, std::uint64_t at) {
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// One header structure of an rpm file: its index entries and its data, both inside the
// file once `read` succeeded.
struct rpm_header {
    std::uint64_t entries = 0;
    std::uint64_t entries_at = 0;
    std::uint64_t data_size = 0;
    std::uint64_t data_at = 0;

    // Fills the fields from the 16 bytes at `at` and the two counts in them. After false the
    // fields may be partly set and must not be used.
    bool read(std::string_view file, std::uint64_t at) {
        static constexpr unsigned char magic[] = {0x8E, 0xAD, 0xE8, 0x01};
        const std::uint64_t size = file.size();
        // The first test keeps the subtraction from wrapping when a padded offset lies past the
        // end.
        if (at > size || size - at < 16) return false;
        if (file.substr(at, 4) != std::string_view(reinterpret_cast<const char*>(magic), 4)) return false;
        entries = big_endian32(file, at + 8);
        data_size = big_endian32(file, at + 12);
        // Bounding both counts by the file size first keeps the sums below small, so the last
        // comparison can't be fooled by overflow.
        if (entries > size / 16 || data_size > size) return false;
        entries_at = at + 16;
        data_at = entries_at + 16 * entries;
        return data_at + data_size <= size;
    }

    // The first byte after the data, from which the next header's position is worked out.
    std::uint64_t end() const { return data_at + data_size; }

    // The first string value of the tag, up to its first zero byte; empty when missing.
    std::string_view string(std::string_view file, std::uint64_t tag) const {
        constexpr std::uint64_t string_type = 6;
        for (std::uint64_t i = 0; i < entries; ++i) {
            const std::uint64_t entry = entries_at + 16 * i;
            // An index entry is 16 bytes, with tag, type and data offset in its first twelve. An
            // entry with the right tag but another type is passed over.
            if (big_endian32(file, entry) != tag || big_endian32(file, entry + 4) != string_type) continue;
            const std::uint64_t offset = big_endian32(file, entry + 8);
            // The offset comes from the file and counts from the start of the data, so it is
            // checked before `substr`, which throws past the end. Without a zero byte the value
            // runs to the end of the data.
            if (offset >= data_size) return {};
            const std::string_view data = file.substr(data_at + offset, data_size - offset);
            return data.substr(0, data.find('\0'));
        }
        return {};
    }
};

}  // namespace

std::optional<prebuilt_file> prebuilt_file::named(std::string_view file, std::string_view name,
                                                  std::string_view version) {
    // A byte that `architecture_valid` refuses holds the architecture's place, so one pattern
    // splits into the text before and after it. For zlib 1.0.0 as a deb these are "zlib_1.0.0_"
    // and ".deb", and "zlib_1.0.0_amd64.deb" leaves "amd64".
    constexpr std::string_view marker("\x01", 1);
    for (const char* format : formats) {
        const std::string pattern = packed_file_name(format, name, version, marker);
        const std::size_t at = pattern.find(marker);
        const std::string_view prefix = std::string_view(pattern).substr(0, at);
        const std::string_view suffix = std::string_view(pattern).substr(at + marker.size());
        // Demands at least one character between the two, and keeps prefix and suffix from
        // overlapping in a short name.
        if (file.size() <= prefix.size() + suffix.size()) continue;
        if (!file.starts_with(prefix) || !file.ends_with(suffix)) continue;
        const std::string_view architecture =
            file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
        if (!architecture_valid(architecture)) continue;
        return prebuilt_file{format, std::string(architecture)};
    }
    return std::nullopt;
}

std::string prebuilt_file::mismatch(std::string_view bytes, std::string_view name, std::string_view version) const {
    if (format == "deb") return deb_mismatch(bytes, name, version);
    if (format == "rpm") return rpm_mismatch(bytes, name, version);
    static constexpr std::string_view zstd_magic("\x28\xB5\x2F\xFD", 4);
    // For pacman only the compression's leading bytes are looked at; name and version are compared
    // in the file name alone.
    if (!bytes.starts_with(zstd_magic)) return "it is not compressed with zstd, as a pacman package is";
    return {};
}

std::optional<std::string_view> prebuilt_file::ar_member(std::string_view archive, std::string_view member) {
    constexpr std::size_t header_size = 60;
    // 68 is the 8-byte signature plus one member header.
    if (!archive.starts_with("!<arch>\n") || archive.size() < 68) return std::nullopt;
    std::size_t offset = 8;
    for (;;) {
        // The padding step can put the offset one past the end, so it is compared before
        // subtracting.
        if (offset >= archive.size() || archive.size() - offset < header_size) return std::nullopt;
        const std::string_view header = archive.substr(offset, header_size);
        // Names are padded with spaces, and some ar writers end them with '/'.
        std::string_view name = header.substr(0, 16);
        while (!name.empty() && (name.back() == ' ' || name.back() == '/')) name.remove_suffix(1);

        std::uint64_t size = 0;
        bool in_number = true;
        // Ten decimal columns, so the value always fits 64 bits. The number ends at the first
        // space; a blank field gives 0.
        for (char c : header.substr(48, 10)) {
            if (c == ' ') {
                in_number = false;
            } else if (c < '0' || c > '9') {
                return std::nullopt;
            } else if (in_number) {
                size = size * 10 + static_cast<std::uint64_t>(c - '0');
            }
        }
        const std::size_t data_at = offset + header_size;
        if (size > archive.size() - data_at) return std::nullopt;
        if (name == member) return archive.substr(data_at, static_cast<std::size_t>(size));
        // Members start at even offsets: after 5 bytes of data, one padding byte is skipped. Each
        // round advances by at least a header, so the loop ends.
        offset = data_at + static_cast<std::size_t>(size) + static_cast<std::size_t>(size & 1);
    }
}

std::string prebuilt_file::control_field(std::string_view control, std::string_view field) {
    while (!control.empty()) {
        const std::size_t end = control.find('\n');
        std::string_view line = control.substr(0, end);
        control = end == std::string_view::npos ? std::string_view() : control.substr(end + 1);
        // The colon must follow directly, so "Package" doesn't match "Package-Type:". The first
        // matching line wins, and case counts.
        if (line.size() <= field.size() || !line.starts_with(field) || line[field.size()] != ':') continue;
        std::string_view value = line.substr(field.size() + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
            value.remove_suffix(1);
        }
        return std::string(value);
    }
    return {};
}

std::string prebuilt_file::compared(std::string_view label, std::string_view actual, std::string_view expected) {
    if (actual == expected) return {};
    return "its " + std::string(label) + " is '" + std::string(actual) + "', not '" + std::string(expected) + "'";
}

std::string prebuilt_file::deb_mismatch(std::string_view bytes, std::string_view name,
                                        std::string_view version) const {
    const std::optional<std::string_view> debian_binary = ar_member(bytes, "debian-binary");
    // Any 2.x format version is accepted.
    if (!debian_binary || !debian_binary->starts_with("2.")) return "it is not a Debian package";
    const std::optional<std::string_view> control_tar = ar_member(bytes, "control.tar");
    if (!control_tar) {
        return "its control.tar is compressed or missing: the index reads the uncompressed one `pelk pack` writes";
    }
    std::vector<tar_archive::entry> entries;
    // The parser reports damage by throwing; here that becomes a refusal text like the others.
    try {
        entries = tar_archive::parse(*control_tar);
    } catch (const std::exception& e) {
        return "its control.tar can't be read: " + std::string(e.what());
    }
    const tar_archive::entry* control = nullptr;
    for (const auto& entry : entries) {
        // With several such entries the last one counts. The pointer stays good because `entries`
        // isn't changed afterwards.
        if (entry.path == "control") control = &entry;  // the reader drops a leading "./"
    }
    if (control == nullptr) return "its control.tar has no control file";

    std::string reason = compared("Package", control_field(control->data, "Package"), debian_name(name));
    // Later fields are compared only while no reason is found, so the first difference is the one
    // reported.
    if (reason.empty()) reason = compared("Version", control_field(control->data, "Version"), version);
    if (reason.empty()) reason = compared("Architecture", control_field(control->data, "Architecture"), architecture);
    return reason;
}

std::string prebuilt_file::rpm_mismatch(std::string_view bytes, std::string_view name,
                                        std::string_view version) const {
    static constexpr std::string_view lead_magic("\xED\xAB\xEE\xDB", 4);
    if (bytes.size() < 96 || !bytes.starts_with(lead_magic)) return "it is not an rpm package";
    rpm_header signature;
    if (!signature.read(bytes, 96)) return "its signature header can't be read";
    rpm_header header;
    // The main header starts at the next multiple of 8 after the signature: an end of 1001 gives
    // 1008.
    if (!header.read(bytes, (signature.end() + 7) / 8 * 8)) return "its header can't be read";

    std::string reason = compared("name", header.string(bytes, 1000), name);
    // The expected version is respelled as in the file name, so 1.0.0-rc.1 must appear as
    // 1.0.0_rc.1.
    if (reason.empty()) reason = compared("version", header.string(bytes, 1001), replaced(version, '-', '_'));
    if (reason.empty()) reason = compared("architecture", header.string(bytes, 1022), architecture);
    return reason;
}

}  // namespace ze::pm::index
