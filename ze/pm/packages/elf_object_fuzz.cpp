// Random bytes as an object whose run path is read and replaced: reading may refuse an
// object, never crash or read outside it, and every write stays inside it.
#include <cstdint>
#include <string>

#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/packages/elf_object.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string image(reinterpret_cast<const char*>(data), size);
    // Random bytes are rarely an ELF object: most inputs are made one by their first bytes,
    // of one of the two classes and byte orders.
    if (image.size() >= 6 && (image[0] & 1) == 0) {
        image.replace(0, 4, "\x7f" "ELF");
        image[4] = static_cast<char>(1 + (image[4] & 1));
        image[5] = static_cast<char>(1 + (image[5] & 1));
    }
    const ze::pm::elf_object::reader read = [&image](std::uint64_t offset, std::size_t length) {
        return offset >= image.size() ? std::string() : image.substr(offset, length);
    };
    try {
        const auto found = ze::pm::elf_object::of(read, "fuzz");
        if (!found || !found->run_path()) return 0;
        const std::string& present = *found->run_path();
        for (const std::string& text : {std::string(), present.substr(0, present.size() / 2)}) {
            try {
                for (const auto& patch : found->run_path_replaced(text)) {
                    if (patch.offset > image.size() || patch.bytes.size() > image.size() - patch.offset) __builtin_trap();
                }
            } catch (const ze::pm::runtime_exception&) {
            }
        }
    } catch (const ze::pm::runtime_exception&) {
    }
    return 0;
}
