/*
 * Lists the variables that a 64-bit little-endian ELF image defines and exports. The walk goes
 * from the section headers to each dynamic symbol table, then through that table's link to the
 * string table holding the names. The path overload only loads the file and passes its bytes to
 * the image overload. Offsets come from the image itself, so fields, tables and names are read
 * through a reader that compares them with the image's length and throws a runtime_exception when
 * they do not fit.
 */
#include "ze/pm/manifest/shared_object_symbols.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

#include "core/filesystem/file_read.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {

namespace {

// Little-endian fields at an offset, checked against the image's end.
class image_reader {
public:
    explicit image_reader(std::string_view image) : image_(image) {}

    template <typename Value>
    Value at(std::uint64_t offset) const {
        // The first test keeps the subtraction from wrapping, and no sum of offset and size is
        // formed that could overflow. In a 64-byte image, 8 bytes at offset 60 fail because only 4
        // are left.
        if (offset > image_.size() || image_.size() - offset < sizeof(Value)) fail("a field lies past its end");
        Value value = 0;
        // Building the value byte by byte makes it independent of the host's byte order and
        // alignment: bytes 34 12 give 0x1234. The cast to unsigned char stops a byte above 0x7f
        // from being sign-extended.
        for (std::size_t i = 0; i < sizeof(Value); ++i) {
            value |= static_cast<Value>(static_cast<unsigned char>(image_[offset + i])) << (8 * i);
        }
        return value;
    }

    // A table of count entries of size bytes, wholly inside the image.
    void check_table(std::uint64_t offset, std::uint64_t count, std::uint64_t size) const {
        // Dividing the room left avoids the overflow that count * size could have. A size of 0 is
        // refused before it becomes a divisor, which also refuses an empty string table.
        if (size == 0 || offset > image_.size() || count > (image_.size() - offset) / size) {
            fail("a table lies past its end");
        }
    }

    // The caller must have passed the table through check_table first. The search for the NUL
    // stops at the table's end, not the image's, and the result is a view into the image.
    std::string_view text_at(std::uint64_t table, std::uint64_t table_size, std::uint64_t offset) const {
        if (offset >= table_size) fail("a name lies outside its string table");
        const std::string_view names = image_.substr(table, table_size);
        const std::size_t end = names.find('\0', offset);
        if (end == std::string_view::npos) fail("a name is not terminated");
        return names.substr(offset, end - offset);
    }

    [[noreturn]] static void fail(const char* why) {
        throw runtime_exception("The plug-in is no ELF file pelk can read: {}", why);
    }

private:
    std::string_view image_;
};

constexpr std::uint32_t section_dynamic_symbols = 11;  // SHT_DYNSYM
constexpr std::uint64_t symbol_size = 24;              // Elf64_Sym
constexpr std::uint64_t section_header_size = 64;      // Elf64_Shdr
constexpr unsigned char symbol_object = 1;             // STT_OBJECT
constexpr unsigned char symbol_common = 5;             // STT_COMMON
constexpr unsigned char symbol_thread_local = 6;       // STT_TLS
constexpr unsigned char binding_local = 0;             // STB_LOCAL

}  // namespace

std::vector<std::string> shared_object_symbols::defined_data(std::string_view image) {
    const image_reader read(image);
    // e_ident: magic, ELFCLASS64, ELFDATA2LSB.
    if (image.size() < 64 || image.substr(0, 4) != "\x7f" "ELF" || image[4] != 2 || image[5] != 1) {
        image_reader::fail("not a 64-bit little-endian ELF file");
    }
    // These are e_shoff, e_shentsize and e_shnum. The 64 bytes required above cover the whole ELF
    // header.
    const auto sections = read.at<std::uint64_t>(0x28);
    const auto entry_size = read.at<std::uint16_t>(0x3a);
    const auto count = read.at<std::uint16_t>(0x3c);
    if (count == 0) return {};
    if (entry_size != section_header_size) image_reader::fail("its section headers are of an unknown size");
    read.check_table(sections, count, section_header_size);

    std::vector<std::string> names;
    for (std::uint16_t index = 0; index < count; ++index) {
        const std::uint64_t header = sections + std::uint64_t{index} * section_header_size;
        if (read.at<std::uint32_t>(header + 4) != section_dynamic_symbols) continue;
        const auto offset = read.at<std::uint64_t>(header + 0x18);
        const auto size = read.at<std::uint64_t>(header + 0x20);
        const auto link = read.at<std::uint32_t>(header + 0x28);
        if (read.at<std::uint64_t>(header + 0x38) != symbol_size) image_reader::fail("its symbols are of an unknown size");
        if (link >= count) image_reader::fail("its symbols name a missing string table");
        // A trailing partial entry is ignored: 50 bytes hold 2 symbols. Passing this check also
        // keeps offset + size in the loop below from wrapping.
        read.check_table(offset, size / symbol_size, symbol_size);
        const std::uint64_t strings_header = sections + std::uint64_t{link} * section_header_size;
        const auto strings = read.at<std::uint64_t>(strings_header + 0x18);
        const auto strings_size = read.at<std::uint64_t>(strings_header + 0x20);
        read.check_table(strings, 1, strings_size);
        for (std::uint64_t symbol = offset; symbol + symbol_size <= offset + size; symbol += symbol_size) {
            const auto info = read.at<std::uint8_t>(symbol + 4);
            const auto defined_in = read.at<std::uint16_t>(symbol + 6);
            // st_info packs two values: 0x11 is type 1 (object) with binding 1 (global).
            const unsigned char type = info & 0xf;
            const unsigned char binding = info >> 4;
            if (defined_in == 0 || binding == binding_local) continue;  // undefined, or not exported
            if (type != symbol_object && type != symbol_common && type != symbol_thread_local) continue;
            names.emplace_back(read.text_at(strings, strings_size, read.at<std::uint32_t>(symbol)));
        }
    }
    return names;
}

std::vector<std::string> shared_object_symbols::defined_data(const std::filesystem::path& file) {
    const std::optional<std::string> image = core::filesystem::file_read_bounded(file, read_limit);
    if (!image) throw runtime_exception("Couldn't read {}", file.string());
    // The explicit view selects the image overload; a std::string converts to a path just as well,
    // so the call would be ambiguous.
    return defined_data(std::string_view(*image));
}

}  // namespace ze::pm
