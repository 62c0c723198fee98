/*
 * Reads the run path and SONAME of an ELF object from its dynamic section and changes the run path
 * without moving anything else in the file. Parsing goes through a reader callback, from the
 * header to the program headers, the dynamic table and the string table, and remembers the file
 * offsets that a later change needs. A rewrite parses the file, asks the caller for the new text,
 * turns it into byte patches and lays these over a copy that then replaces the file. Since the
 * string table can't grow, a new run path has to fit in the old one's bytes, and the function that
 * works out the installed run path keeps to that limit.
 */
#include "ze/pm/packages/elf_object.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/filesystem/atomic_replace.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;

// Program header types and dynamic tags, with the values the ELF format gives them.
constexpr std::uint32_t pt_load = 1;
constexpr std::uint32_t pt_dynamic = 2;
constexpr std::uint32_t pt_interp = 3;
constexpr std::uint64_t dt_null = 0;
constexpr std::uint64_t dt_strtab = 5;
constexpr std::uint64_t dt_strsz = 10;
constexpr std::uint64_t dt_soname = 14;
constexpr std::uint64_t dt_rpath = 15;
constexpr std::uint64_t dt_runpath = 29;
// Program headers and dynamic tables are a few kilobytes; a run path a few hundred bytes.
constexpr std::uint64_t table_limit = 1 << 20;
// The most that is read for one string; a name or run path with no zero byte within 65536 bytes
// counts as having no end.
constexpr std::size_t text_limit = 1 << 16;

bool is_run_path(std::uint64_t tag) { return tag == dt_rpath || tag == dt_runpath; }

// An unsigned integer of `size` bytes at `at` in the bytes, in the object's byte order.
std::uint64_t elf_number(const std::string& bytes, std::size_t at, std::size_t size, bool big) {
    // Takes the most significant byte first in either order: the little-endian bytes 34 12 are
    // read from the back, 0x12 and then 0x34, giving 0x1234. The cast to unsigned char keeps bytes
    // from 0x80 up from being sign-extended into the higher bits. There is no bounds check, so
    // callers make sure that at + size lies within the bytes.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + (big ? i : size - 1 - i)]));
        value = (value << 8) | byte;
    }
    return value;
}

// The inverse of elf_number, appending to the output. It takes the low byte first and puts it last
// for big-endian objects; bits above the given size are dropped.
void elf_number_put(std::string& out, std::uint64_t value, std::size_t size, bool big) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[big ? size - 1 - i : i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
    out += bytes;
}

// Returns fewer bytes than asked for when the file ends first, and doesn't report that as an
// error. Callers that need them all compare the sizes.
std::string file_bytes(int fd, std::uint64_t offset, std::size_t size) {
    // Offsets an object gives that no file reaches read as its end.
    constexpr std::uint64_t reach = std::uint64_t{1} << 62;
    // Comparing with reach - offset avoids adding two large numbers that could wrap around, and
    // keeps the sum within what off_t can hold.
    if (offset >= reach || size >= reach - offset) return {};
    std::string bytes(size, '\0');
    std::size_t used = 0;
    while (used < size) {
        const ssize_t got = ::pread(fd, bytes.data() + used, size - used, static_cast<off_t>(offset + used));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "pread");
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    bytes.resize(used);
    return bytes;
}

// Owns the descriptor for the length of a parse. Copying is ruled out because two owners would
// close the same descriptor twice.
class elf_file {
public:
    elf_file(const fs::path& file, int flags) : fd_(::open(file.c_str(), flags | O_CLOEXEC | O_NOCTTY)) {
        if (fd_ < 0) throw runtime_exception("Couldn't open {}: {}", file, std::generic_category().message(errno));
    }
    ~elf_file() { ::close(fd_); }
    elf_file(const elf_file&) = delete;
    elf_file& operator=(const elf_file&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Splits at each colon and keeps empty entries: "a::b" gives "a", "" and "b", and an empty text
// gives one empty entry. Joining the entries again therefore restores the text exactly.
std::vector<std::string> run_path_entries(const std::string& text) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        entries.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) return entries;
        start = colon + 1;
    }
}

// The directory an entry names, $ORIGIN (or ${ORIGIN}) at its start standing for
// `origin`; empty for an entry that is relative, which the loader takes from the
// working directory, or that starts with another of its tokens.
fs::path run_path_directory(const std::string& entry, const fs::path& origin) {
    for (std::string_view token : {"$ORIGIN", "${ORIGIN}"}) {
        // The token has to end there or be followed by a slash, so "$ORIGINAL/lib" isn't taken for
        // it.
        if (entry.starts_with(token) && (entry.size() == token.size() || entry[token.size()] == '/')) {
            // Skips the token and the slash after it; the min covers an entry that is just the
            // token, where going one further would make substr throw. With origin /w/bin,
            // "$ORIGIN/../lib" becomes /w/lib.
            return (origin / entry.substr(std::min(entry.size(), token.size() + 1))).lexically_normal();
        }
    }
    if (!entry.starts_with('/')) return {};
    return fs::path(entry).lexically_normal();
}

// Compares names only and doesn't touch the disk. The directory itself counts as inside, its
// relative path being "."; /w/app2 is not inside /w/app, since its relative path is "../app2".
bool leads_into(const fs::path& path, const fs::path& directory) {
    if (path.empty()) return false;
    const fs::path relative = path.lexically_relative(directory.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

// Gives nothing for input that isn't ELF or has no program headers or dynamic section, and throws
// for an ELF object whose tables can't be trusted to be whole. A reader returns a short string at
// the end of its data, so the length of each table read is checked before numbers are taken from
// it.
std::optional<elf_object> elf_object::of(const reader& read, const std::string& what) {
    // 64 bytes cover the larger of the two headers; a 32-bit object needs only 52, so a short read
    // is judged once the class is known.
    const std::string head = read(0, 64);
    if (head.size() < 16 || head.compare(0, 4, "\x7f" "ELF") != 0) return std::nullopt;
    const auto malformed = [&what](const char* why) {
        return runtime_exception("{} is no ELF object pelk can read: {}", what, why);
    };
    elf_object found;
    if (head[4] != 1 && head[4] != 2) throw malformed("its class is neither 32 nor 64 bits");
    if (head[5] != 1 && head[5] != 2) throw malformed("its byte order is unknown");
    found.wide_ = head[4] == 2;
    found.big_ = head[5] == 2;
    const bool wide = found.wide_;
    const bool big = found.big_;
    const std::size_t word = wide ? 8 : 4;
    if (head.size() < (wide ? 64u : 52u)) throw malformed("its header is cut short");

    const std::uint64_t phoff = elf_number(head, wide ? 32 : 28, word, big);
    const std::uint64_t phentsize = elf_number(head, wide ? 54 : 42, 2, big);
    const std::uint64_t phnum = elf_number(head, wide ? 56 : 44, 2, big);
    // Relocatable objects, the usual .o files, have no program headers and so no run path to look
    // for.
    if (phnum == 0) return std::nullopt;
    // ELF uses this value to say that the real count is kept elsewhere.
    if (phnum == 0xffff) throw malformed("it has more program headers than its header can count");
    // Larger entries are accepted, because the loop steps by the size the header states and reads
    // just the fields it knows.
    if (phentsize < (wide ? 56u : 32u)) throw malformed("its program headers are too small");
    // Both factors are 16-bit numbers, so the product can't overflow, and the limit bounds the
    // memory a damaged header can ask for.
    if (phnum * phentsize > table_limit) throw malformed("its program headers are too many");
    const std::string headers = read(phoff, static_cast<std::size_t>(phnum * phentsize));
    if (headers.size() != phnum * phentsize) throw malformed("its program headers lie past its end");

    // The size is the one in the file, not in memory, so an address in a segment's zero-filled
    // tail isn't taken for a place in the file.
    struct segment {
        std::uint64_t offset, address, size;
    };
    std::vector<segment> loads;
    std::optional<segment> dynamic;
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const auto at = static_cast<std::size_t>(i * phentsize);
        const std::uint64_t type = elf_number(headers, at, 4, big);
        const segment s{elf_number(headers, at + (wide ? 8 : 4), word, big),
                        elf_number(headers, at + (wide ? 16 : 8), word, big),
                        elf_number(headers, at + (wide ? 32 : 16), word, big)};
        if (type == pt_load) loads.push_back(s);
        if (type == pt_interp) found.interpreted_ = true;
        if (type == pt_dynamic && !dynamic) dynamic = s;
    }
    if (!dynamic) return std::nullopt;

    const std::size_t entry_size = 2 * word;
    if (dynamic->size > table_limit) throw malformed("its dynamic section is too large");
    const std::string table = read(dynamic->offset, static_cast<std::size_t>(dynamic->size));
    if (table.size() != dynamic->size) throw malformed("its dynamic section lies past its end");
    found.dynamic_offset_ = dynamic->offset;
    std::optional<std::uint64_t> strtab, strsz, run_path, soname;
    bool ended = false;
    for (std::size_t at = 0; at + entry_size <= table.size(); at += entry_size) {
        const entry e{elf_number(table, at, word, big), elf_number(table, at + word, word, big)};
        // Entries after the end mark are stored as well, though no longer interpreted, so that the
        // table can be written back with the same number of entries.
        found.entries_.push_back(e);
        if (ended) continue;  // padding after the end
        if (e.tag == dt_null) ended = true;
        if (e.tag == dt_strtab) strtab = e.value;
        if (e.tag == dt_strsz) strsz = e.value;
        if (e.tag == dt_soname) {
            // Set as soon as the tag is seen, so an object still counts as named when its SONAME
            // can't be read later on.
            found.named_ = true;
            soname = e.value;
        }
        if (is_run_path(e.tag)) {
            // DT_RPATH beside DT_RUNPATH is how older link editors wrote one run path.
            if (run_path && *run_path != e.value) throw malformed("it has two different run paths");
            run_path = e.value;
        }
    }
    if (!run_path && !soname) return found;
    // With only a SONAME to look up, a missing string table is tolerated; with a run path, the
    // next line refuses the object.
    if (!run_path && (!strtab || !strsz)) return found;
    if (!strtab || !strsz) throw malformed("its dynamic section has no string table");

    // The string table is given by its address: its place in the file is that of the
    // loaded segment that holds the address.
    std::optional<std::uint64_t> strings;
    for (const segment& s : loads) {
        // Subtracting before comparing avoids an overflow in address + size. For a segment at
        // address 0x2000, file offset 0x1000 and size 0x800, a table at 0x2400 lies 0x400 into it
        // and so at 0x1400 in the file.
        if (*strtab >= s.address && *strtab - s.address < s.size) {
            strings = *strtab - s.address + s.offset;
            break;
        }
    }
    if (!strings && !run_path) return found;
    if (!strings) throw malformed("its string table lies in no loaded segment");
    // A string of the table, at its offset there.
    const auto string_at = [&](std::uint64_t offset, const char* past, const char* endless) {
        if (offset >= *strsz) throw malformed(past);
        const std::string text =
            read(*strings + offset, static_cast<std::size_t>(std::min<std::uint64_t>(*strsz - offset, text_limit)));
        const std::size_t end = text.find('\0');
        if (end == std::string::npos) throw malformed(endless);
        return text.substr(0, end);
    };
    if (soname) {
        try {
            found.soname_ = string_at(*soname, "its SONAME lies past its string table", "its SONAME has no end");
        } catch (const runtime_exception&) {
            // A name that can't be read is no name: only a run path, which pelk changes, must be.
        }
    }
    if (!run_path) return found;
    found.run_path_ = string_at(*run_path, "its run path lies past its string table", "its run path has no end");
    found.text_offset_ = *strings + *run_path;
    // Link editors may store a string as the tail of a longer one, "/lib" inside "/opt/lib" for
    // example. A byte other than zero just before the run path shows this, and overwriting the run
    // path would then change the other string. At offset 0 there is no byte before it in the
    // table.
    found.shared_ = *run_path > 0 && read(found.text_offset_ - 1, 1) != std::string(1, '\0');
    return found;
}

std::string elf_object::encoded(const entry& e) const {
    std::string out;
    elf_number_put(out, e.tag, wide_ ? 8 : 4, big_);
    elf_number_put(out, e.value, wide_ ? 8 : 4, big_);
    return out;
}

// Only works out the changes and writes nothing. An unchanged text needs no patches. An object
// without a run path is treated as having an empty one, so for it any other text is refused as too
// long.
std::vector<elf_object::patch> elf_object::run_path_replaced(const std::string& text) const {
    const std::string present = run_path_.value_or(std::string());
    if (text == present) return {};
    if (text.size() > present.size()) {
        throw runtime_exception("The run path '{}' is longer than the '{}' it would replace", text, present);
    }
    if (shared_) throw runtime_exception("The run path '{}' shares its bytes with another string", present);
    if (text.find('\0') != std::string::npos) throw runtime_exception("A run path holds no zero byte");
    std::vector<patch> patches;
    // Zeros fill the rest of the old text: replacing "/w/lib:/opt" with "/opt" writes 4 bytes and
    // 7 zeros. The old closing zero stays where it was.
    patches.push_back({text_offset_, text + std::string(present.size() - text.size(), '\0')});
    if (text.empty()) {
        // The entries after each run path entry move up; zeros (DT_NULL) fill the end.
        std::vector<entry> kept;
        for (const entry& e : entries_)
            if (!is_run_path(e.tag)) kept.push_back(e);
        // The table keeps its length, since other parts of the file follow it: the entries A,
        // RPATH, B, NULL become A, B, NULL, NULL.
        kept.resize(entries_.size(), entry{dt_null, 0});
        patch table{dynamic_offset_, {}};
        for (const entry& e : kept) table.bytes += encoded(e);
        patches.push_back(std::move(table));
    }
    return patches;
}

// The reader refers to the descriptor, which is closed on return; that works because parsing
// finishes within the call and the result holds copies.
std::optional<elf_object> elf_object::of_file(const fs::path& file) {
    const elf_file fd(file, O_RDONLY);
    return of([&fd](std::uint64_t offset, std::size_t size) { return file_bytes(fd.get(), offset, size); },
              file.string());
}

// Leaves the file untouched when it has no dynamic section or no run path, or when the callback
// returns the present text. The callback is given the present run path and is called at most once.
void elf_object::run_path_rewrite(const fs::path& file, const std::function<std::string(const std::string&)>& change) {
    std::vector<patch> patches;
    {
        const std::optional<elf_object> found = of_file(file);
        if (!found || !found->run_path()) return;
        try {
            patches = found->run_path_replaced(change(*found->run_path()));
        } catch (const runtime_exception& e) {
            throw runtime_exception("Couldn't change the run path of {}: {}", file, std::string(e.what()));
        }
    }
    if (patches.empty()) return;
    // A copy of its own takes the file's place: the file may be a hard link to another
    // that keeps its run path, and a reader sees the old file or the new one whole.
    const fs::perms mode = fs::status(file).permissions() & fs::perms::mask;
    // The mode was taken from the old file and is passed on, so the new file keeps its
    // permissions, executable bits included.
    core::filesystem::atomic_replace(
        file,
        [&](std::ostream& out) {
            std::ifstream in(file, std::ios::binary);
            if (!in) throw runtime_exception("Couldn't read {}", file);
            std::vector<char> chunk(1 << 16);
            std::uint64_t at = 0;
            // The last read usually comes up short and fails, but has still delivered bytes; the
            // gcount test lets that chunk through before the loop ends.
            while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
                const auto got = static_cast<std::uint64_t>(in.gcount());
                // Copies the part of each patch that falls into this chunk, since a patch can
                // cross a border. Of 10 bytes at offset 65530, the first chunk of 65536 takes 6
                // and the next one takes the other 4.
                for (const patch& p : patches) {
                    const std::uint64_t from = std::max(at, p.offset);
                    const std::uint64_t to = std::min(at + got, p.offset + p.bytes.size());
                    if (from < to) std::copy_n(p.bytes.data() + (from - p.offset), to - from, chunk.data() + (from - at));
                }
                out.write(chunk.data(), static_cast<std::streamsize>(got));
                at += got;
            }
        },
        mode);
}

// Turns the run path of a built object into the one for its installed place. Entries that lead to
// existing directories of the workspace give way to one entry relative to $ORIGIN, those listed as
// build_tree_only are dropped, and the others keep their order. The result is no longer than the
// text given, as run_path_replaced demands.
std::string elf_object::installed_run_path(const std::string& text, const fs::path& built_in, const fs::path& workspace,
                                    const fs::path& installed_in, const fs::path& library_directory,
                                    const std::vector<std::string>& build_tree_only,
                                    const std::string& installed_library_directory) {
    // From usr/bin to usr/lib this gives "../lib" and so "$ORIGIN/../lib"; an object that lies in
    // the library directory itself gets plain "$ORIGIN".
    const fs::path relative = library_directory.lexically_normal().lexically_relative(installed_in.lexically_normal());
    const std::string replacement =
        relative.empty() || relative == "." ? std::string("$ORIGIN") : "$ORIGIN/" + relative.generic_string();
    std::vector<std::string> kept;
    // The number of entries kept before the first one to be replaced, which is the index where the
    // replacement goes. It takes over that entry's place in the search order.
    std::optional<std::size_t> first_left_out;
    bool dropped = false;
    for (std::string& entry : run_path_entries(text)) {
        if (std::find(build_tree_only.begin(), build_tree_only.end(), entry) != build_tree_only.end()) {
            // The libraries of the prefix it goes into lie beside it there.
            if (!installed_library_directory.empty() &&
                fs::path(entry).lexically_normal() == fs::path(installed_library_directory).lexically_normal()) {
                if (!first_left_out) first_left_out = kept.size();
            }
            dropped = true;
            continue;
        }
        // A directory there that is none leads nowhere from the build tree: such an entry
        // means the installed layout ($ORIGIN/../lib/plugins), and stays.
        const fs::path directory = run_path_directory(entry, built_in.lexically_normal());
        std::error_code error;
        // With the error code, a directory that can't be examined counts as none instead of
        // throwing, and its entry stays. Relative entries and those with other tokens arrive here
        // as an empty path and stay too.
        if (leads_into(directory, workspace) && fs::is_directory(directory, error)) {
            if (!first_left_out) first_left_out = kept.size();
            continue;
        }
        kept.push_back(std::move(entry));
    }
    const auto joined = [](const std::vector<std::string>& entries) {
        std::string out;
        for (std::size_t i = 0; i < entries.size(); ++i) out += (i == 0 ? "" : ":") + entries[i];
        return out;
    };
    // No entry asked for a replacement, so none is added; when nothing was dropped either, the
    // caller gets its text back unchanged and the file needs no rewrite.
    if (!first_left_out) return dropped ? joined(kept) : text;
    std::vector<std::string> with = kept;
    // An entry equal to the replacement may already be among those kept, and then a second one
    // would add length but no directory.
    if (std::find(with.begin(), with.end(), replacement) == with.end())
        with.insert(with.begin() + static_cast<std::ptrdiff_t>(*first_left_out), replacement);
    std::string result = joined(with);
    // With the replacement "$ORIGIN/../lib", "/home/w/build/lib:/opt/x" (24 characters) becomes
    // "$ORIGIN/../lib:/opt/x" (21). From "/w/build/lib:/opt/x" (19) the same result wouldn't fit,
    // so just "/opt/x" is returned. The kept entries alone always fit, being a part of the
    // original text.
    return result.size() <= text.size() ? result : joined(kept);
}

}  // namespace ze::pm
