/*
 * Turns lists of entries into tar bytes and back. On the way out, shared emitters push pieces of
 * the archive into a sink: a string for serialize, an ostream for write, and for stream a buffer
 * that is flushed before file contents go from descriptor to descriptor. On the way in, one scan
 * loop walks the headers of a source, in memory for parse and through pread for members, so both
 * refuse the same archives. archive_size repeats the emitters' layout as arithmetic, so a change
 * to one needs the same change in the other.
 */
#include "ze/pm/packages/tar_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "core/filesystem/atomic_replace.hpp"
#include "core/filesystem/file_read.hpp"
#include "core/process/interruption.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {
namespace {

constexpr std::size_t block_size = 512;
// put_octal drops digits that don't fit, so append_header compares with this bound first instead
// of recording a wrong size.
constexpr std::uint64_t largest_size = (std::uint64_t{1} << 33) - 1;  // 11 octal digits
constexpr char long_name_record[] = "././@LongLink";

// The outer remainder turns a full block of padding into none: 700 bytes need 324 more, while 1024
// gives 512 % 512 = 0.
std::size_t padding_of(std::uint64_t size) {
    return static_cast<std::size_t>((block_size - size % block_size) % block_size);
}

// Writes value into the field right-aligned, least significant digit last.
void put_octal(char* field, std::size_t digits, std::uint64_t value) {
    // The zeros go in first so that the loop may stop as soon as value runs out: 0644 in 7 digits
    // becomes "0000644". The field must have digits + 1 bytes, the last for the NUL.
    std::memset(field, '0', digits);
    for (std::size_t i = digits; i > 0 && value != 0; --i) {
        field[i - 1] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    field[digits] = '\0';
}

// Leading blanks skipped, octal digits accumulated, anything else ends the number.
std::uint64_t get_octal(const unsigned char* field, std::size_t width) {
    std::size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    std::uint64_t value = 0;
    // Twelve octal digits, the widest field read here, take 36 bits, so the shift can't overflow.
    // A field without digits gives 0.
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) value = (value << 3) | (field[i] - '0');
    return value;
}

// The eight bytes of the checksum field itself count as blanks, so the sum is the same before and
// after the field is filled in. It is at most 512 * 255 = 130560, which fits six octal digits.
std::uint32_t checksum_of(const unsigned char* header) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < block_size; ++i) sum += (i >= 148 && i < 156) ? 0x20u : header[i];
    return sum;
}

// A field filled to its last byte has no NUL, and then the full width is the text. The view points
// into the header, so it must be copied before the block is read over.
std::string_view field_text(const unsigned char* field, std::size_t width) {
    const char* text = reinterpret_cast<const char*>(field);
    const void* nul = std::memchr(text, '\0', width);
    return {text, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : width};
}

// A record that carries a name too long for the header's field.
template <class Sink>
void emit_long_record(Sink& sink, char typeflag, std::string_view text) {
    std::string block;
    // The recorded size counts the closing NUL, so a name of 101 bytes is announced as 102.
    tar_archive::append_header(block, long_name_record, typeflag, 0644, text.size() + 1, {});
    block.append(text);
    // The first of these NULs ends the name and the others pad the block: for 101 bytes, 1 + 410
    // of them fill it to 512.
    block.append(1 + padding_of(text.size() + 1), '\0');
    sink(block);
}

// Calls sink with the header blocks of one entry whose data has `size` bytes.
template <class Sink>
void emit_headers(const tar_archive::entry& e, std::uint64_t size, std::string& name, std::string& header, Sink& sink) {
    using kind = tar_archive::entry::kind;
    name = e.path;
    // The slash counts towards the 100 bytes: a directory path of exactly 100 becomes 101 and
    // needs a record. archive_size adds the same byte.
    if (e.type == kind::directory) name += '/';
    // Long-name records have to precede the header they belong to, because scan holds their text
    // for the next member. The header itself then carries just the first 100 bytes.
    if (name.size() > 100) emit_long_record(sink, 'L', name);
    if (e.type == kind::symlink && e.data.size() > 100) emit_long_record(sink, 'K', e.data);
    header.clear();
    switch (e.type) {
    case kind::symlink: tar_archive::append_header(header, name, '2', e.mode, 0, e.data); break;
    case kind::directory: tar_archive::append_header(header, name, '5', e.mode, 0, {}); break;
    default: tar_archive::append_header(header, name, '0', e.mode, size, {}); break;
    }
    // The view refers to a buffer that the next entry clears, so a sink must use or copy the piece
    // before it returns.
    sink(std::string_view(header));
}

// Serves as the two closing blocks and as the source of padding, which is at most 511 bytes.
const std::array<char, 2 * block_size> zeros{};

// Calls sink with consecutive pieces of the archive; file contents are passed through
// without being copied into a header buffer.
template <class Sink>
void emit(const std::vector<tar_archive::entry>& entries, Sink&& sink) {
    std::string name;
    std::string header;
    for (const auto& e : entries) {
        core::process::interruption::check();
        emit_headers(e, e.data.size(), name, header, sink);
        // A link's data is its target and already went out with the headers, so only files have
        // data blocks.
        if (e.type == tar_archive::entry::kind::file && !e.data.empty()) {
            sink(std::string_view(e.data));
            sink(std::string_view(zeros.data(), padding_of(e.data.size())));
        }
    }
    sink(std::string_view(zeros.data(), zeros.size()));
}

// The archive's size when entry i holds size_of(i) bytes of data.
template <class Size>
std::uint64_t archive_size(const std::vector<tar_archive::entry>& entries, Size&& size_of) {
    // Starts with the two closing blocks. A file of 2 bytes with a short name then adds 512 + 2 +
    // 510, which makes 2048.
    std::uint64_t total = 2 * block_size;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        std::size_t name_size = e.path.size() + (e.type == tar_archive::entry::kind::directory ? 1 : 0);
        // The same bytes that emit_long_record produces: a header, the name with its NUL, and
        // padding. A name of 101 bytes costs 512 + 102 + 410 = 1024.
        if (name_size > 100) total += block_size + name_size + 1 + padding_of(name_size + 1);
        if (e.type == tar_archive::entry::kind::symlink && e.data.size() > 100)
            total += block_size + e.data.size() + 1 + padding_of(e.data.size() + 1);
        total += block_size;
        if (e.type == tar_archive::entry::kind::file) total += size_of(i) + padding_of(size_of(i));
    }
    return total;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may accept fewer bytes than offered, so the loop goes on with the rest until the
        // view is empty.
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw std::system_error(errno, std::generic_category(), "write");
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

// Copies exactly size bytes of the file to the descriptor: in the kernel when the two
// file systems allow it, else through a buffer. False when the file holds fewer bytes.
bool copy_contents(int in, int out, std::uint64_t size) {
    // Cleared at the first refusal by the kernel and not set again, so the rest of this file goes
    // through the buffer.
    bool kernel = true;
    std::string buffer;
    while (size > 0) {
        core::process::interruption::check();
        // The cap of 1 GiB brings a large file back to the interruption check between chunks. The
        // minimum is taken in 64 bits, before the value is narrowed.
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size, std::uint64_t{1} << 30));
        ssize_t got = -1;
        if (kernel) {
            // Null offsets make the call use and advance the positions of both descriptors, as
            // read and write do. That lets the fallback carry on wherever the kernel copy stopped.
            got = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
            if (got < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                             errno == EBADF)) {
                kernel = false;
                continue;
            }
        } else {
            // The 1 MiB buffer is allocated only once the fallback is needed, and is then kept for
            // the remaining rounds.
            if (buffer.empty()) buffer.resize(1 << 20);
            got = ::read(in, buffer.data(), std::min(chunk, buffer.size()));
            if (got > 0) write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "copy");
        // End of file while bytes are still owed: the file is shorter than the size its header
        // already announced.
        if (got == 0) return false;
        size -= static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

void tar_archive::append_header(std::string& out, std::string_view name, char typeflag, std::uint32_t mode,
                                std::uint64_t size, std::string_view linkname) {
    // Checked before anything is appended, so out is unchanged when this throws.
    if (size > largest_size)
        throw runtime_exception("The archive member '{}' is 8 GiB or larger, which a tar header can't hold", name);
    // Starting from zeros ends short names with a NUL and leaves the fields not set below empty,
    // the prefix among them.
    std::array<char, block_size> block{};
    // An empty view may hold a null pointer, which memcpy must never see.
    if (!name.empty()) std::memcpy(block.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    put_octal(block.data() + 100, 7, mode);
    put_octal(block.data() + 108, 7, 0);
    put_octal(block.data() + 116, 7, 0);
    put_octal(block.data() + 124, 11, size);
    put_octal(block.data() + 136, 11, 0);
    block[156] = typeflag;
    if (!linkname.empty()) std::memcpy(block.data() + 157, linkname.data(), std::min<std::size_t>(linkname.size(), 100));
    // Six bytes take the literal's NUL along, while the version "00" after it is stored without
    // one.
    std::memcpy(block.data() + 257, "ustar", 6);
    std::memcpy(block.data() + 263, "00", 2);
    std::memcpy(block.data() + 265, "root", 4);
    std::memcpy(block.data() + 297, "root", 4);
    // Has to come after every other field is set, since a later change would make the stored sum
    // wrong.
    const std::uint32_t sum = checksum_of(reinterpret_cast<const unsigned char*>(block.data()));
    // Six digits and a NUL fill bytes 148 to 154, and the blank completes the field of eight.
    put_octal(block.data() + 148, 6, sum);
    block[155] = ' ';
    out.append(block.data(), block.size());
}

std::string tar_archive::serialize(const std::vector<entry>& entries) {
    std::string out;
    // Reserving the computed size spares the string from regrowing, and copying itself, while a
    // large archive is appended.
    out.reserve(static_cast<std::size_t>(
        archive_size(entries, [&entries](std::size_t i) -> std::uint64_t { return entries[i].data.size(); })));
    emit(entries, [&out](std::string_view piece) { out.append(piece); });
    return out;
}

void tar_archive::write(const std::filesystem::path& path, const std::vector<entry>& entries) {
    try {
        core::filesystem::atomic_replace(path, [&entries](std::ostream& stream) {
            emit(entries, [&stream](std::string_view piece) {
                stream.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            });
        });
    } catch (const std::filesystem::filesystem_error&) {
        // filesystem_error derives from std::runtime_error, so without this handler ahead of the
        // last one it would be wrapped and lose its type.
        throw;
    } catch (const runtime_exception&) {
        // Keeps a message such as the one for an oversized member as it is, not nested inside
        // "Couldn't write".
        throw;
    } catch (const std::runtime_error& error) {
        throw runtime_exception("Couldn't write {} ({})", path, std::string(error.what()));
    }
}

std::string tar_archive::read(const std::filesystem::path& path) {
    // Packing reads every file of a tree through here: plain descriptors, one read each.
    std::optional<std::string> bytes = core::filesystem::file_read(path);
    if (!bytes) throw runtime_exception("Couldn't open {}", path);
    return std::move(*bytes);
}

void tar_archive::safe_check(std::string_view name) {
    const std::filesystem::path path(name);
    bool climbs = path.has_root_directory();
    // Whole components are compared, so "..a/x" passes. "a/../b" is refused although it would end
    // up inside.
    for (const auto& component : path) climbs = climbs || component == "..";
    if (climbs) throw runtime_exception("The archive holds '{}', which would be written outside the place it is installed to", name);
}

namespace {

// Far more than a path, or a link's target, can be: a bound on what a long-name record of
// a crafted archive costs.
constexpr std::uint64_t long_name_limit = std::uint64_t{1} << 20;

// An archive held in memory.
struct memory_source {
    std::string_view bytes;
    std::uint64_t size() const { return bytes.size(); }
    void read(std::uint64_t offset, std::size_t count, char* out) const {
        // There is no range check here: scan asks only for ranges it has already compared with
        // size().
        std::memcpy(out, bytes.data() + offset, count);
    }
};

// An archive in an open file, read where its headers are and nowhere else.
struct file_source {
    int fd;
    // Measured once by members. Should the file shrink afterwards, read_at reports it as
    // truncated.
    std::uint64_t length;
    std::uint64_t size() const { return length; }
    void read(std::uint64_t offset, std::size_t count, char* out) const {
        tar_archive::read_at(fd, offset, count, out);
    }
};

// Calls member(entry, data offset, data size) for each member of the archive, in order:
// a file's entry comes without its data, which lies in the source at the offset given.
template <class Source, class Member>
void scan(const Source& source, Member&& member) {
    // Text of the latest 'L' and 'K' records, waiting for the next member. Both may precede the
    // same one.
    std::string long_name;
    std::string long_link;
    std::array<char, block_size> block{};
    const auto* header = reinterpret_cast<const unsigned char*>(block.data());
    std::uint64_t offset = 0;
    // offset never exceeds the size, so the subtraction can't wrap. Fewer than 512 bytes at the
    // end are ignored.
    while (source.size() - offset >= block_size) {
        source.read(offset, block_size, block.data());
        // One zero block is enough to end the archive; the second isn't asked for.
        if (std::all_of(header, header + block_size, [](unsigned char b) { return b == 0; })) break;

        if (checksum_of(header) != get_octal(header + 148, 8))
            throw runtime_exception("The archive is damaged: a header at byte {} fails its checksum", offset);
        const std::uint64_t size = get_octal(header + 124, 12);
        // The loop condition guarantees the 512 bytes subtracted here. A header announcing 700
        // bytes with 600 behind it is refused at this point, before any data is touched.
        if (size > source.size() - offset - block_size) throw runtime_exception("The archive is truncated");
        const std::uint64_t data_offset = offset + block_size;
        const std::uint64_t next = data_offset + size;
        // Headers start at multiples of 512, so padding the end position equals padding the size:
        // 700 bytes after a header at 0 end at 1212, and the next header is at 1536.
        offset = next + padding_of(next);  // may pass the end: the loop then stops
        // Without this clamp, a last member lacking its padding would make the subtraction in the
        // loop condition wrap around.
        if (offset > source.size()) offset = source.size();

        const char typeflag = static_cast<char>(header[156]);
        if (typeflag == 'L' || typeflag == 'K') {
            // Tested before the string is allocated, since the size comes from the archive.
            if (size > long_name_limit)
                throw runtime_exception("The archive is damaged: a long name at byte {} holds {} bytes", data_offset - block_size, size);
            std::string text(static_cast<std::size_t>(size), '\0');
            source.read(data_offset, text.size(), text.data());
            // find gives npos when there is no NUL, and the minimum then keeps the whole text.
            text.resize(std::min(text.find('\0'), text.size()));
            (typeflag == 'L' ? long_name : long_link) = std::move(text);
            continue;
        }

        std::string name;
        // A record's name replaces the header's fields, prefix included, because the header holds
        // a cut copy.
        if (!long_name.empty()) {
            name = long_name;
        } else {
            name = std::string(field_text(header, 100));
            const std::string_view prefix = field_text(header + 345, 155);
            if (!prefix.empty()) name = std::string(prefix) + "/" + name;
        }

        tar_archive::entry e;
        e.path = name;
        e.mode = static_cast<std::uint32_t>(get_octal(header + 100, 8) & 0xFFF);
        switch (typeflag) {
        case '5': e.type = tar_archive::entry::kind::directory; break;
        case '2':
            e.type = tar_archive::entry::kind::symlink;
            e.data = !long_link.empty() ? long_link : std::string(field_text(header + 157, 100));
            break;
        case '0':
        // Tar formats older than ustar mark a regular file with a NUL typeflag.
        case '\0': e.type = tar_archive::entry::kind::file; break;
        default:
            throw runtime_exception("The archive holds '{}', an entry of type '{}' pelk does not install", name,
                                    std::string(1, typeflag));
        }
        // Cleared before the top directory may be skipped below, so that its records can't pass to
        // the following member.
        long_name.clear();
        long_link.clear();

        while (!e.path.empty() && e.path.back() == '/') e.path.pop_back();
        while (e.path.size() > 1 && e.path.compare(0, 2, "./") == 0) e.path.erase(0, 2);
        // "./" has become "." by now and "/" has become empty; neither names anything below the
        // top directory.
        if (e.path.empty() || e.path == ".") continue;
        // Must follow the stripping, which can uncover a root: ".//x" turns into "/x" and is
        // refused.
        tar_archive::safe_check(e.path);
        member(std::move(e), data_offset, size);
    }
}

}  // namespace

std::vector<tar_archive::entry> tar_archive::parse(std::string_view archive) {
    std::vector<entry> entries;
    scan(memory_source{archive}, [&](entry e, std::uint64_t offset, std::uint64_t size) {
        // scan has already verified that the range lies inside the archive, so substr can neither
        // throw nor cut it short.
        if (e.type == entry::kind::file) e.data = std::string(archive.substr(offset, size));
        entries.push_back(std::move(e));
    });
    return entries;
}

std::vector<tar_archive::member> tar_archive::members(int fd) {
    struct ::stat status {};
    if (::fstat(fd, &status) != 0) throw std::system_error(errno, std::generic_category(), "stat");
    // scan depends on the size from fstat and on pread, neither of which works for a pipe.
    if (!S_ISREG(status.st_mode)) throw runtime_exception("The archive is not a regular file");
    std::vector<member> found;
    scan(file_source{fd, static_cast<std::uint64_t>(status.st_size)},
         [&](entry e, std::uint64_t offset, std::uint64_t size) {
             const bool file = e.type == entry::kind::file;
             // Directories and links report 0 for both values, even if their header gave a size.
             found.push_back({std::move(e), file ? offset : 0, file ? size : 0});
         });
    return found;
}

void tar_archive::read_at(int fd, std::uint64_t offset, std::size_t count, char* out) {
    while (count > 0) {
        // pread leaves the descriptor's position alone, so reads may come in any order.
        const ssize_t got = ::pread(fd, out, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (got == 0) throw runtime_exception("The archive is truncated");
        out += got;
        count -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
}

std::vector<tar_archive::entry> tar_archive::collect(const std::filesystem::path& directory) {
    // Walks the tree first and loads contents afterwards, so an entry that can't be packed is
    // refused before any file is read.
    listing tree = list(directory);
    for (std::size_t i = 0; i < tree.entries.size(); ++i)
        if (tree.entries[i].type == entry::kind::file) tree.entries[i].data = read(tree.sources[i]);
    return std::move(tree.entries);
}

tar_archive::listing tar_archive::list(const std::filesystem::path& directory) {
    namespace fs = std::filesystem;
    // Keeps the three values of one entry together through the sort; they are split into parallel
    // vectors afterwards.
    struct item {
        entry e;
        fs::path source;
        std::uint64_t size = 0;
    };
    std::vector<item> items;
    std::error_code ignored;
    // A missing directory or a plain file gives an empty listing, not an error.
    if (!fs::is_directory(directory, ignored)) return {};
    for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) {
        const fs::path& path = it->path();
        // Describes the link itself, so a dangling link or one to a directory is stored as a link.
        const fs::file_status status = it->symlink_status();
        item i;
        i.e.path = path.lexically_relative(directory).generic_string();
        if (fs::is_symlink(status)) {
            i.e.type = entry::kind::symlink;
            // A fixed mode keeps the bytes independent of what the host reports for links.
            i.e.mode = 0777;
            i.e.data = fs::read_symlink(path).string();
        } else if (fs::is_directory(status)) {
            i.e.type = entry::kind::directory;
            i.e.mode = static_cast<std::uint32_t>(status.permissions()) & 0xFFF;
        } else if (fs::is_regular_file(status)) {
            i.e.type = entry::kind::file;
            i.e.mode = static_cast<std::uint32_t>(status.permissions()) & 0xFFF;
            i.source = path;
            i.size = it->file_size();
        } else {
            throw runtime_exception("{} is neither a file, a directory nor a link and cannot be packed", path);
        }
        items.push_back(std::move(i));
    }
    // Directory iteration has no defined order. Comparing whole paths still puts a directory
    // before its contents, since a prefix sorts first.
    std::sort(items.begin(), items.end(), [](const item& a, const item& b) { return a.e.path < b.e.path; });
    listing tree;
    tree.entries.reserve(items.size());
    tree.sources.reserve(items.size());
    tree.sizes.reserve(items.size());
    for (auto& i : items) {
        tree.entries.push_back(std::move(i.e));
        tree.sources.push_back(std::move(i.source));
        tree.sizes.push_back(i.size);
    }
    return tree;
}

std::uint64_t tar_archive::serialized_size(const listing& tree) {
    return archive_size(tree.entries, [&tree](std::size_t i) { return tree.sizes[i]; });
}

void tar_archive::stream(int descriptor, const listing& tree) {
    std::string pending;  // headers and padding gathered between two files' contents
    const auto sink = [&pending](std::string_view piece) { pending.append(piece); };
    const auto flush = [&pending, descriptor] {
        write_all(descriptor, pending);
        pending.clear();
    };
    std::string name;
    std::string header;
    for (std::size_t i = 0; i < tree.entries.size(); ++i) {
        const entry& e = tree.entries[i];
        emit_headers(e, tree.sizes[i], name, header, sink);
        if (e.type != entry::kind::file || tree.sizes[i] == 0) continue;
        if (tree.sources[i].empty()) {
            // The header already announced sizes[i], so it has to match the length of the entry's
            // data.
            sink(std::string_view(e.data).substr(0, static_cast<std::size_t>(tree.sizes[i])));
            sink(std::string_view(zeros.data(), padding_of(tree.sizes[i])));
            continue;
        }
        core::process::interruption::check();
        // The contents bypass pending, so what it holds must reach the descriptor first or the
        // header would land behind its data.
        flush();
        const int in = ::open(tree.sources[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) throw runtime_exception("Couldn't open {}", tree.sources[i]);
        bool complete = false;
        try {
            complete = copy_contents(in, descriptor, tree.sizes[i]);
        } catch (...) {
            ::close(in);
            throw;
        }
        char extra = 0;
        // After a complete copy the position is at the listed size, so one more readable byte
        // means the file grew.
        const bool grew = complete && ::read(in, &extra, 1) > 0;
        ::close(in);
        // The header and some contents are already written by now, so the caller is left with a
        // partial archive to discard.
        if (!complete || grew) throw runtime_exception("{} changed while it was packed", tree.sources[i]);
        sink(std::string_view(zeros.data(), padding_of(tree.sizes[i])));
    }
    sink(std::string_view(zeros.data(), zeros.size()));
    // Writes the last file's padding and the closing blocks, which are still in pending.
    flush();
}

}  // namespace ze::pm
