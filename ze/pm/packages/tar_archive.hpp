#pragma once
// The program's own tar reader and writer. It writes POSIX ustar with GNU long-name
// records and reads the subset that pelk installs: regular files, directories and
// symbolic links. The writer is deterministic (times 0, owner root, no host data), so
// packing the same tree twice gives the same bytes and the same checksum.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ze::pm {

class tar_archive {
public:
    struct entry {
        enum class kind : std::uint32_t { file = 0, directory = 1, symlink = 2 };

        std::string path;  // relative, "/" separators, no leading "./", no trailing "/"
        kind type = kind::file;
        std::uint32_t mode = 0644;  // permission, set-id and sticky bits
        std::string data;           // a file's contents, a link's target; empty for a directory

        bool operator==(const entry&) const = default;
    };

    // The complete archive of the entries, in the order given and with the paths as given.
    static std::string serialize(const std::vector<entry>& entries);

    // Appends one 512-byte header block; name and linkname are cut to 100 bytes.
    static void append_header(std::string& out, std::string_view name, char typeflag, std::uint32_t mode,
                              std::uint64_t size, std::string_view linkname);

    // Writes the archive to the path through a temporary file renamed into place, so
    // nobody ever sees half an archive. Missing parent directories are created.
    static void write(const std::filesystem::path& path, const std::vector<entry>& entries);

    // The whole file's bytes.
    static std::string read(const std::filesystem::path& path);

    // The entries of a complete archive, in archive order. Refuses damaged headers,
    // truncated data, member types other than file, directory and link, and names that
    // would leave the place the archive is unpacked to.
    static std::vector<entry> parse(std::string_view archive);

    // One member of an archive file: its entry, a file's without its data, which stays in
    // the file, `size` bytes at `offset`.
    struct member {
        entry e;
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };
    // The members of the archive in the open file, in archive order, with the refusals of
    // parse; only the headers are read (and long names, with a bound), never a file's data,
    // so that an archive of any size costs no more memory than its list.
    static std::vector<member> members(int fd);
    // Reads exactly count bytes of the open file at offset; throws when it holds fewer.
    static void read_at(int fd, std::uint64_t offset, std::size_t count, char* out);

    // Throws when the member name is absolute or has a ".." component.
    static void safe_check(std::string_view name);

    // The tree below the directory (links not followed), sorted by path.
    static std::vector<entry> collect(const std::filesystem::path& directory);

    // A tree listed for writing without holding its files in memory: the entries that
    // collect gives, but files without their data, whose host path and size stand
    // beside them (at the same index; empty and 0 for other entries).
    struct listing {
        std::vector<entry> entries;
        std::vector<std::filesystem::path> sources;
        std::vector<std::uint64_t> sizes;
    };
    static listing list(const std::filesystem::path& directory);
    // The number of bytes that stream writes for the listing.
    static std::uint64_t serialized_size(const listing& tree);
    // Writes the archive of the listing to the descriptor, letting the kernel copy the
    // files' contents; throws when a file can't be read or its size changed since it was
    // listed. A file entry without a source has its data in the entry.
    static void stream(int descriptor, const listing& tree);
};

}  // namespace ze::pm
