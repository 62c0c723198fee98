#include "ze/pm/manifest/shared_object_symbols.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::shared_object_symbols;

// A shared object as the compiler links a plug-in.
std::string linked(const ze::test::scratch_directory& dir, const std::string& source) {
    ze::test::write_file(dir.path() / "plugin.cpp", source);
    const auto made = ze::test::run_shell("g++ -fPIC -shared -Wl,-Bsymbolic -o '" + (dir.path() / "plugin.so").string() +
                                          "' '" + (dir.path() / "plugin.cpp").string() + "' 2>&1");
    EXPECT_EQ(made.status, 0) << made.output;
    return ze::test::read_file(dir.path() / "plugin.so");
}

// The variables the plug-in exports are listed, whatever their kind; its functions, what
// it only uses and what it keeps to itself are not.
TEST(shared_object_symbols, lists_the_variables_a_plugin_exports) {
    const ze::test::scratch_directory dir("pelk-plugin-symbols");
    const std::string image = linked(dir, R"(
int counter = 1;
thread_local int per_thread = 2;
const char* text = "x";
struct target { int a[64]; } big{};
extern int elsewhere;
static int hidden = 3;
__attribute__((visibility("hidden"))) int unseen = 4;
int use() { return elsewhere + hidden + unseen; }
extern "C" int memcpy_like() { return 0; }
)");
    std::vector<std::string> names = shared_object_symbols::defined_data(std::string_view(image));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big", "counter", "per_thread", "text"}));
    EXPECT_EQ(shared_object_symbols::defined_data(dir.path() / "plugin.so").size(), 4u);
}

// Anything else is refused with a message: another file, every cut of a plug-in, and
// tables moved past its end. None is read out of bounds (the sanitizers watch).
TEST(shared_object_symbols, refuses_what_is_no_readable_elf_file_and_reads_nothing_outside) {
    const ze::test::scratch_directory dir("pelk-plugin-symbols");
    const std::string image = linked(dir, "int counter = 1;\n");
    const std::vector<std::string> others{std::string(), std::string("#!/bin/sh\n"), std::string(64, '\0'),
                                          std::string("\x7f" "ELF\x01\x01", 6) + std::string(58, '\0')};
    for (const std::string& other : others) {
        EXPECT_THROW(shared_object_symbols::defined_data(std::string_view(other)), ze::pm::runtime_exception);
    }
    std::size_t refused = 0;
    for (std::size_t size = 0; size < image.size(); ++size) {
        try {
            shared_object_symbols::defined_data(std::string_view(image).substr(0, size));
        } catch (const ze::pm::runtime_exception& error) {
            EXPECT_NE(std::string(error.what()).find("no ELF file pelk can read"), std::string::npos) << error.what();
            ++refused;
        }
    }
    EXPECT_GT(refused, image.size() / 2);
    // Every byte of the ELF header and of the section headers set to its extremes.
    const std::uint64_t sections = [&image] {
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(image[0x28 + i]);
        return value;
    }();
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; at < 64; ++at) offsets.push_back(at);
    for (std::size_t at = sections; at < image.size(); ++at) offsets.push_back(at);
    for (const std::size_t at : offsets) {
        for (const char value : {'\0', '\xff', '\x7f'}) {
            std::string changed = image;
            changed[at] = value;
            try {
                shared_object_symbols::defined_data(std::string_view(changed));
            } catch (const ze::pm::runtime_exception&) {
            }
        }
    }
}

}  // namespace
