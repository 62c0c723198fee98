// Random archives for the reader: besides the raw bytes, a copy whose every block gets
// a correct checksum and a typeflag from the ones the reader knows, so that the input
// gets past the checksum test into names, sizes, long-name records and normalisation.
#include <cstdint>
#include <cstdio>
#include <string>

#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/packages/tar_archive.hpp"

namespace {

void parse(const std::string& bytes) {
    try {
        for (const auto& entry : ze::pm::tar_archive::parse(bytes)) {
            // Whatever the reader accepts is a relative name that stays inside.
            ze::pm::tar_archive::safe_check(entry.path);
            if (entry.path.empty() || entry.path.back() == '/') __builtin_trap();
        }
    } catch (const ze::pm::runtime_exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    parse(bytes);

    static constexpr char typeflags[] = {'0', '\0', '5', '2', 'L', 'K', 'x', '1'};
    bytes.resize((bytes.size() + 511) / 512 * 512);
    for (std::size_t block = 0; block < bytes.size(); block += 512) {
        char* header = &bytes[block];
        header[156] = typeflags[static_cast<unsigned char>(header[0]) % sizeof typeflags];
        // Small sizes, so the next header often lies inside the input.
        std::snprintf(header + 124, 12, "%011o", static_cast<unsigned>(static_cast<unsigned char>(header[1]) * 3));
        unsigned sum = 0;
        for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0x20u : static_cast<unsigned char>(header[i]);
        std::snprintf(header + 148, 8, "%06o", sum & 0777777);
        header[155] = ' ';
    }
    parse(bytes);
    return 0;
}
