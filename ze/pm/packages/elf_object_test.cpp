/*
 * Builds small ELF images in memory and real programs with the compiler, and checks what
 * elf_object reads from them and writes back. In the in-memory tests a synthetic_elf is turned
 * into bytes, reader_of feeds them to elf_object::of, and the patches from run_path_replaced are
 * applied by patched, so that the result can be parsed again or compared with the image expected.
 * installed_run_path is tested apart from any object, as text against directories in a scratch
 * workspace. The elf_object_peers tests take the same operations through files and staging::stage,
 * and let readelf and the dynamic loader judge the outcome.
 */
#include "ze/pm/packages/elf_object.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/message_of.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/packages/staging.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;
using test::scratch_directory;

// A small ELF object of either class and byte order: its header, a loaded segment that
// holds everything from offset 0 at the address 0x1000, the dynamic table, and the
// string table after it. DT_STRTAB and DT_STRSZ are added unless `bare`.
struct synthetic_elf {
    bool wide = true;
    bool big = false;
    // The order is kept in the table. Unless the object is bare, bytes() puts two entries in
    // front, so the first entry given here is the third of the table; tests that damage single
    // bytes count on that.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> dynamic;  // without DT_STRTAB, DT_STRSZ
    std::string strings;
    // The strings are still laid out in a bare object, but no entry tells where they lie or how
    // long they are.
    bool bare = false;

    // Size of an address, and of each half (tag and value) of a dynamic entry.
    std::size_t word() const { return wide ? 8 : 4; }
    std::size_t header_size() const { return wide ? 64 : 52; }
    std::size_t program_headers_size() const { return 2 * (wide ? 56 : 32); }
    std::size_t dynamic_offset() const { return header_size() + program_headers_size(); }
    // The extra 1 is the closing DT_NULL entry. A 64-bit object with one entry of its own has (1 +
    // 2 + 1) * 16 = 64 bytes of table, from 64 + 112 = 176 up to its strings at 240.
    std::size_t dynamic_size() const { return (dynamic.size() + (bare ? 0 : 2) + 1) * 2 * word(); }
    std::size_t strings_offset() const { return dynamic_offset() + dynamic_size(); }

    // Takes the value from its lowest byte up and mirrors the position for big-endian objects:
    // 0x1000 in four bytes becomes 00 10 00 00, or 00 00 10 00 when big is set. The bytes must
    // already exist in out, which is never grown here.
    void put(std::string& out, std::size_t at, std::uint64_t value, std::size_t size) const {
        for (std::size_t i = 0; i < size; ++i) {
            out[at + (big ? size - 1 - i : i)] = static_cast<char>(value & 0xff);
            value >>= 8;
        }
    }

    // Lays the object out in a zero-filled buffer of its final size, so fields not written stay
    // zero, the closing DT_NULL entry among them. The result depends on the members alone, which
    // lets tests compare a patched image with the bytes of a second synthetic_elf.
    std::string bytes() const {
        std::string out(strings_offset() + strings.size(), '\0');
        out.replace(0, 4, "\x7f" "ELF");
        out[4] = wide ? 2 : 1;
        out[5] = big ? 2 : 1;
        out[6] = 1;
        put(out, wide ? 32 : 28, header_size(), word());          // e_phoff
        put(out, wide ? 54 : 42, wide ? 56 : 32, 2);               // e_phentsize
        put(out, wide ? 56 : 44, 2, 2);                            // e_phnum
        // Field positions differ between the classes by more than word size: in 64-bit headers
        // p_flags comes right after p_type, which moves p_offset to 8, while in 32-bit ones
        // p_offset is at 4.
        const auto program_header = [&](std::size_t at, std::uint32_t type, std::uint64_t offset, std::uint64_t size) {
            put(out, at, type, 4);
            put(out, at + (wide ? 8 : 4), offset, word());            // p_offset
            put(out, at + (wide ? 16 : 8), 0x1000 + offset, word());  // p_vaddr
            put(out, at + (wide ? 32 : 16), size, word());            // p_filesz
        };
        // PT_LOAD over the whole file. A reader needs it to turn the address in DT_STRTAB into a
        // file offset: 0x10f0 minus 0x1000 gives 240 (0xf0).
        program_header(header_size(), 1, 0, out.size());
        // PT_DYNAMIC, which gives the place and size of the dynamic table.
        program_header(header_size() + (wide ? 56 : 32), 2, dynamic_offset(), dynamic_size());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> entries = dynamic;
        if (!bare) {
            // Tag 5 is DT_STRTAB, which holds an address and not a file offset, hence the 0x1000.
            // Tag 10 is DT_STRSZ, the size in bytes.
            entries.insert(entries.begin(), {{5, 0x1000 + strings_offset()}, {10, strings.size()}});
        }
        std::size_t at = dynamic_offset();
        for (const auto& [tag, value] : entries) {
            put(out, at, tag, word());
            put(out, at + word(), value, word());
            at += 2 * word();
        }
        out.replace(strings_offset(), strings.size(), strings);
        return out;
    }
};

// The reader keeps a reference, so the image must outlive it. A temporary passed in the same
// expression as elf_object::of lives long enough, as of has returned by the end of that
// expression. The offset is checked first because substr throws for one past the end, while it
// merely shortens a length that reaches too far.
elf_object::reader reader_of(const std::string& image) {
    return [&image](std::uint64_t offset, std::size_t size) {
        return offset >= image.size() ? std::string() : image.substr(offset, size);
    };
}

// Works on its own copy, so several replacements can be tried on one image. Each patch overwrites
// as many bytes as it brings; one that ran past the end would make the string grow, which a
// comparison of sizes or of whole images shows.
std::string patched(std::string image, const std::vector<elf_object::patch>& patches) {
    for (const auto& p : patches) image.replace(p.offset, p.bytes.size(), p.bytes);
    return image;
}

// Gives nullopt both for bytes that are no ELF object and for an object without a run path; a test
// that must tell the two apart calls elf_object::of itself.
std::optional<std::string> text_of(const std::string& image) {
    const auto found = elf_object::of(reader_of(image), "the object");
    if (!found) return std::nullopt;
    return found->run_path();
}

std::optional<std::string> run_path_of(const fs::path& file) {
    const auto found = elf_object::of_file(file);
    return found ? found->run_path() : std::nullopt;
}

// The dynamic tags DT_NEEDED, DT_RPATH and DT_RUNPATH. Where a test writes 14, that is DT_SONAME.
constexpr std::uint64_t needed = 1, rpath = 15, runpath = 29;

TEST(elf_object, read_and_replaced_in_every_class_and_byte_order) {
    for (const bool wide : {true, false}) {
        for (const bool big : {false, true}) {
            SCOPED_TRACE(std::string(wide ? "64" : "32") + (big ? " big" : " little"));
            const std::string head("\0libz.so\0lib\0", 13);  // "libz.so" at 1, "lib" at 9
            const std::string run_path = "$ORIGIN/../../sysroot/usr/lib/";
            // The run path stands between two DT_NEEDED entries, so that removing it has to move
            // an entry up. Its string starts at 13, right after the 13 bytes of head, and the NUL
            // before it shows that it is no tail of another string.
            synthetic_elf elf{wide, big, {{needed, 1}, {runpath, 13}, {needed, 9}}, head + run_path + '\0'};
            const std::string image = elf.bytes();
            const auto found = elf_object::of(reader_of(image), "the object");
            ASSERT_TRUE(found);
            EXPECT_EQ(*found->run_path(), "$ORIGIN/../../sysroot/usr/lib/");
            // Asking for the text already there yields no patches at all.
            EXPECT_TRUE(found->run_path_replaced(*found->run_path()).empty());

            const std::string shorter = patched(image, found->run_path_replaced("$ORIGIN/../lib"));
            EXPECT_EQ(text_of(shorter), "$ORIGIN/../lib");
            EXPECT_EQ(shorter.size(), image.size());
            EXPECT_EQ(shorter.find("sysroot"), std::string::npos) << "nothing of the old text stays";

            const std::string removed = patched(image, found->run_path_replaced(""));
            EXPECT_EQ(text_of(removed), std::nullopt);
            EXPECT_EQ(removed.find("sysroot"), std::string::npos);
            // The entry after the run path moved up into its place; the table ends in zeros.
            synthetic_elf expected = elf;
            // The zero entry takes the slot that was freed, so the table keeps its length and the
            // string table its offset. The DT_NULL that bytes() adds follows it.
            expected.dynamic = {{needed, 1}, {needed, 9}, {0, 0}};
            // The 30 characters of the old run path and its NUL are all zero; the strings before
            // it are untouched.
            expected.strings = head + std::string(run_path.size() + 1, '\0');
            EXPECT_EQ(removed, expected.bytes());
        }
    }
}

// Both entries hold the value 1 and so point at the same bytes. One rewrite of the string changes
// both, and an empty text must take both entries out, or the one left would still make a run path.
TEST(elf_object, an_rpath_and_a_runpath_of_one_string_change_together) {
    synthetic_elf elf{true, false, {{rpath, 1}, {runpath, 1}}, std::string("\0/old/lib\0", 10)};
    const std::string image = elf.bytes();
    const auto found = elf_object::of(reader_of(image), "the object");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found->run_path(), "/old/lib");
    EXPECT_EQ(text_of(patched(image, found->run_path_replaced("/new"))), "/new");
    const std::string removed = patched(image, found->run_path_replaced(""));
    synthetic_elf expected{true, false, {{0, 0}, {0, 0}}, std::string(10, '\0')};
    EXPECT_EQ(removed, expected.bytes());
}

TEST(elf_object, a_shared_library_has_a_soname) {
    EXPECT_TRUE(elf_object::of(reader_of(synthetic_elf{true, false, {{14, 1}}, std::string("\0libz.so\0", 9)}.bytes()), "o")
                    ->shared_library());
    EXPECT_FALSE(elf_object::of(reader_of(synthetic_elf{true, false, {{needed, 1}}, std::string("\0libz.so\0", 9)}.bytes()), "o")
                     ->shared_library());
}

// The name is optional information: when its string can't be read, soname() is empty and the
// object is still accepted. An unreadable run path, by contrast, makes elf_object::of throw.
TEST(elf_object, the_name_a_shared_library_gives_itself) {
    const auto named = elf_object::of(reader_of(synthetic_elf{true, false, {{14, 1}}, std::string("\0libz.so.1\0", 11)}.bytes()), "o");
    EXPECT_EQ(named->soname(), "libz.so.1");
    // With a run path beside it, in the other class and byte order.
    const auto both = elf_object::of(
        reader_of(synthetic_elf{false, true, {{runpath, 12}, {14, 1}}, std::string("\0liblogz.so\0/opt\0", 17)}.bytes()), "o");
    EXPECT_EQ(both->soname(), "liblogz.so");
    EXPECT_EQ(both->run_path(), "/opt");
    EXPECT_EQ(elf_object::of(reader_of(synthetic_elf{true, false, {{needed, 1}}, std::string("\0libz.so\0", 9)}.bytes()), "o")
                  ->soname(),
              std::nullopt);
    // A name that can't be read is none, and costs the object nothing else.
    EXPECT_EQ(elf_object::of(reader_of(synthetic_elf{true, false, {{14, 40}}, std::string("\0libz.so\0", 9)}.bytes()), "o")
                  ->soname(),
              std::nullopt);
    // Without DT_STRTAB the name can't be looked up, yet the DT_SONAME entry is there, and that
    // alone makes the object count as one that names itself.
    const auto bare = elf_object::of(reader_of(synthetic_elf{true, false, {{14, 1}}, std::string("\0libz.so\0", 9), true}.bytes()), "o");
    EXPECT_EQ(bare->soname(), std::nullopt);
    EXPECT_TRUE(bare->shared_library());
    // The name starts at 6 and runs to the end of the table without a NUL, while the run path at 1
    // is properly closed and is still read.
    const auto endless = elf_object::of(
        reader_of(synthetic_elf{true, false, {{runpath, 1}, {14, 6}}, std::string("\0/opt\0libz", 10)}.bytes()), "o");
    EXPECT_EQ(endless->soname(), std::nullopt);
    EXPECT_EQ(endless->run_path(), "/opt");
}

TEST(elf_object, objects_without_a_run_path) {
    EXPECT_EQ(text_of(""), std::nullopt);
    EXPECT_EQ(text_of("#!/bin/sh\necho not an object\n"), std::nullopt);
    EXPECT_EQ(text_of((synthetic_elf{true, false, {{needed, 1}}, std::string("\0libz.so\0", 9)}).bytes()), std::nullopt);
    // No dynamic segment: a statically linked program.
    std::string image = synthetic_elf{true, false, {}, std::string("\0", 1)}.bytes();
    // The program headers start at 64 and have 56 bytes each, so this is the low byte of the
    // second one's p_type, which was PT_DYNAMIC.
    image[64 + 56] = 6;  // the second program header is PT_PHDR now
    EXPECT_EQ(text_of(image), std::nullopt);
    // The low byte of e_phnum in a 64-bit header, which was 2.
    image[56] = 0;  // no program headers at all
    EXPECT_EQ(text_of(image), std::nullopt);
}

TEST(elf_object, malformed_objects_are_refused_with_a_reason) {
    // The offsets in the rows below hold for this layout only: file header at 0, program headers
    // at 64 and 120, dynamic table at 176 with DT_STRTAB, DT_STRSZ, DT_RUNPATH and DT_NULL of 16
    // bytes each, strings at 240. A change to the entries or to synthetic_elf moves them.
    const synthetic_elf good{true, false, {{runpath, 1}}, std::string("\0/lib\0", 6)};
    struct row {
        std::string what;
        std::function<void(std::string&)> damage;
    };
    // Each row damages one thing in an otherwise valid little-endian object. Setting the third
    // byte of DT_STRTAB's value turns 0x10f0 into 0x4010f0, outside the one loaded segment. The
    // run path's value 9 lies past the 6 bytes of strings, and overwriting the last byte takes
    // away the NUL that ends it. The last row changes the tags of DT_STRTAB and DT_STRSZ, so the
    // table no longer tells where its strings are.
    const std::vector<row> rows = {
        {"its class is neither 32 nor 64 bits", [](std::string& b) { b[4] = 3; }},
        {"its byte order is unknown", [](std::string& b) { b[5] = 0; }},
        {"its header is cut short", [](std::string& b) { b.resize(40); }},
        {"its program headers lie past its end", [](std::string& b) { b[32] = '\x70'; b[33] = '\x70'; }},
        {"its program headers are too small", [](std::string& b) { b[54] = 8; }},
        {"its dynamic section lies past its end", [](std::string& b) { b[64 + 56 + 8] = '\x7f'; b[64 + 56 + 9] = '\x7f'; }},
        {"its string table lies in no loaded segment", [](std::string& b) { b[64 + 56 * 2 + 8 + 2] = '\x40'; }},
        {"its run path lies past its string table", [](std::string& b) { b[64 + 56 * 2 + 16 * 2 + 8] = 9; }},
        {"its run path has no end", [](std::string& b) { b.back() = 'x'; }},
        {"its dynamic section has no string table", [](std::string& b) { b[64 + 56 * 2] = 3; b[64 + 56 * 2 + 16] = 3; }},
    };
    for (const row& r : rows) {
        // A fresh image for each row, so that no damage carries over to the next.
        std::string image = good.bytes();
        r.damage(image);
        EXPECT_EQ(test::message_of<runtime_exception>([&] { (void)elf_object::of(reader_of(image), "lib/libx.so"); }),
                  "lib/libx.so is no ELF object pelk can read: " + r.what);
    }
    const std::string two = synthetic_elf{true, false, {{rpath, 1}, {runpath, 3}}, std::string("\0/a\0/b\0", 7)}.bytes();
    EXPECT_EQ(test::message_of<runtime_exception>([&] { (void)elf_object::of(reader_of(two), "x"); }),
              "x is no ELF object pelk can read: it has two different run paths");
}

TEST(elf_object, a_text_that_does_not_fit_in_place_is_refused) {
    // The run path starts at 2, and the byte before it is an 'x' instead of a NUL: linkers store a
    // string that ends another one only once.
    const std::string image = synthetic_elf{true, false, {{runpath, 2}}, std::string("\0x$ORIGIN\0", 10)}.bytes();
    const auto found = elf_object::of(reader_of(image), "the object");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found->run_path(), "$ORIGIN");
    // Its bytes are also the end of the string "x$ORIGIN", which a change would alter.
    EXPECT_EQ(test::message_of<runtime_exception>([&] { (void)found->run_path_replaced("/a"); }),
              "The run path '$ORIGIN' shares its bytes with another string");
    const std::string own = synthetic_elf{true, false, {{runpath, 1}}, std::string("\0$ORIGIN\0", 9)}.bytes();
    // Nine characters against the seven that are there; the string can't grow without running into
    // what follows it.
    EXPECT_EQ(test::message_of<runtime_exception>([&] { (void)elf_object::of(reader_of(own), "o")->run_path_replaced("$ORIGIN/x"); }),
              "The run path '$ORIGIN/x' is longer than the '$ORIGIN' it would replace");
}

TEST(elf_object, installed_run_paths) {
    scratch_directory dir;
    const fs::path w = dir.path() / "w";
    // These directories must exist, since an entry is replaced only when it leads to a directory
    // of the workspace. From .pelk/build/app, $ORIGIN/../../sysroot/usr/lib leads to the first
    // one, while $ORIGIN/../lib/plugins and $ORIGIN/../share lead to nothing here and so are kept.
    for (const char* directory : {".pelk/sysroot/usr/lib", ".pelk/build/app", "vendor/lib"}) fs::create_directories(w / directory);
    const fs::path built_in = w / ".pelk/build/app";
    const fs::path bin = "/stage/usr/local/bin";
    const fs::path lib = "/stage/usr/local/lib";
    struct row {
        std::string text;
        fs::path installed_in;
        std::string expected;
    };
    const std::string sysroot = "$ORIGIN/../../sysroot/usr/lib/";
    // The new entry appears once, at the place of the first one replaced, even when several led
    // into the workspace or the text already had the same entry after it. "$ORIGIN/../lib" has 14
    // characters, so it can't take the place of "$ORIGIN/." with 9 or "$ORIGIN" with 7, and the
    // result is empty.
    const std::vector<row> rows = {
        {sysroot, bin, "$ORIGIN/../lib"},
        {sysroot, lib, "$ORIGIN"},
        {"${ORIGIN}/../../sysroot/usr/lib", bin, "$ORIGIN/../lib"},
        {"/opt/x/lib:" + sysroot + ":/opt/y", bin, "/opt/x/lib:$ORIGIN/../lib:/opt/y"},
        {sysroot + ":" + (w / "vendor/lib").string(), bin, "$ORIGIN/../lib"},
        {sysroot + ":$ORIGIN/../lib", bin, "$ORIGIN/../lib"},
        // Entries that lead nowhere in the workspace mean the installed layout: they stay.
        {"$ORIGIN/../lib/plugins:" + sysroot, bin, "$ORIGIN/../lib/plugins:$ORIGIN/../lib"},
        {"/opt/x/lib:$ORIGIN/../share", bin, "/opt/x/lib:$ORIGIN/../share"},
        // Too short an entry into the workspace for the new one to take its place.
        {"$ORIGIN/.", bin, ""},
        {"$ORIGIN", bin, ""},
    };
    for (const row& r : rows) {
        EXPECT_EQ(elf_object::installed_run_path(r.text, built_in, w, r.installed_in, lib), r.expected) << r.text;
    }

    // Entries the build tree alone was given (to a prefix of the user's) go; the one to the
    // lib/ of the prefix the object is installed into leads there from its place.
    const std::vector<std::string> build_tree_only = {"/home/me/opt/lib", "/usr/local/lib"};
    // "/usr/local/lib" and "$ORIGIN/../lib" both have 14 characters, so the replacement just fits.
    // "/home/me/opt/lib" would have room for it too, but is dropped with nothing in its place,
    // because it names no directory that the object's libraries go into.
    const std::vector<row> outside = {
        {"/home/me/opt/lib", bin, ""},
        {"/home/me/opt/lib:/opt/x/lib", bin, "/opt/x/lib"},
        {"/home/me/opt/lib:" + sysroot, bin, "$ORIGIN/../lib"},
        {"/usr/local/lib", bin, "$ORIGIN/../lib"},
        {"/usr/local/lib:/home/me/opt/lib", lib, "$ORIGIN"},
        {sysroot + ":/usr/local/lib", bin, "$ORIGIN/../lib"},
        // Other absolute entries stay.
        {"/opt/x/lib", bin, "/opt/x/lib"},
    };
    for (const row& r : outside) {
        EXPECT_EQ(elf_object::installed_run_path(r.text, built_in, w, r.installed_in, lib, build_tree_only, "/usr/local/lib"),
                  r.expected)
            << r.text;
    }
}

// Real objects from the compiler, read by readelf and run by the dynamic loader.
class elf_object_peers : public ::testing::Test {
protected:
    // The library gets an explicit soname, which is what the program records as needed and what
    // the loader then searches for along the run path.
    void SetUp() override {
        PELK_REQUIRE_PEER(test::have_program("c++") && test::have_program("readelf"), "g++ and binutils");
        fs::create_directories(library.parent_path());
        fs::create_directories(program.parent_path());
        test::write_file(dir.path() / "lib.cpp", "extern \"C\" const char* which() { return \"workspace\"; }\n");
        test::write_file(dir.path() / "main.cpp",
                         "#include <cstdio>\nextern \"C\" const char* which();\nint main() { std::puts(which()); }\n");
        compile("c++ -shared -fPIC -Wl,-soname,libwhich.so -o " + library.string() + " " + (dir.path() / "lib.cpp").string());
    }

    // Returns void because ASSERT_EQ needs that; a failure is recorded with the command and its
    // output, and leaves this function only.
    void compile(const std::string& command) {
        const auto result = test::run_shell(command);
        ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
    }

    // The single quotes keep the shell from expanding $ORIGIN, which has to reach the linker as it
    // stands. From .pelk/build/which the entry leads to .pelk/sysroot/usr/lib, where SetUp put the
    // library.
    void link_program(const std::string& flags) {
        compile("c++ -o " + program.string() + " " + (dir.path() / "main.cpp").string() + " -L" +
                library.parent_path().string() + " -lwhich '-Wl,-rpath,$ORIGIN/../../sysroot/usr/lib/' " + flags);
    }

    static std::string dynamic_section(const fs::path& file) { return test::run_shell("readelf -d " + file.string()).output; }

    // Must stay the first member: the paths below are initialized from it and from each other, in
    // the order of declaration.
    scratch_directory dir;
    fs::path workspace = dir.path() / "w";
    fs::path library = workspace / ".pelk/sysroot/usr/lib/libwhich.so";
    fs::path program = workspace / ".pelk/build/which/which";
};

TEST_F(elf_object_peers, a_staged_program_finds_the_libraries_installed_beside_it) {
    // Linked as the toolchain does by default and then with --disable-new-dtags, which makes the
    // linker write DT_RPATH instead of DT_RUNPATH; the check of readelf's output expects runpath
    // for the first and rpath for the second.
    for (const char* flags : {"", "-Wl,--disable-new-dtags"}) {
        SCOPED_TRACE(flags);
        link_program(flags);
        // LD_LIBRARY_PATH is unset so that only the run path can lead to the library, here and for
        // the staged copy below.
        EXPECT_EQ(test::run_shell("env -u LD_LIBRARY_PATH " + program.string()).output, "workspace\n");

        staging::request request;
        request.target.name = "which";
        request.target.type = "executable";
        request.target.directory = (workspace / "which").string();
        request.artifact = program;
        request.prefix = "/usr/local";
        request.staging_directory = dir.path() / "staging";
        request.workspace_directory = workspace;
        fs::create_directories(request.target.directory);
        staging::stage(request);
        const fs::path staged = request.staging_directory / "usr/local/bin/which";

        EXPECT_EQ(run_path_of(staged), "$ORIGIN/../lib");
        const std::string tag = *flags == '\0' ? "Library runpath: [$ORIGIN/../lib]" : "Library rpath: [$ORIGIN/../lib]";
        EXPECT_NE(dynamic_section(staged).find(tag), std::string::npos) << dynamic_section(staged);
        EXPECT_EQ(test::read_file(staged).find("sysroot"), std::string::npos);
        // The build tree's program is another file, and keeps its run path.
        EXPECT_EQ(run_path_of(program), "$ORIGIN/../../sysroot/usr/lib/");
        // Staging must not leave a hard link to the build tree's program, or changing one run path
        // would change both.
        EXPECT_FALSE(fs::equivalent(staged, program));
        EXPECT_EQ(fs::status(staged).permissions(), fs::status(program).permissions());

        // The request stages only the program, so its library is put into lib/ by hand. The staged
        // program finds it although the tree isn't at /usr/local, because $ORIGIN follows the
        // program's own directory.
        fs::copy_file(library, request.staging_directory / "usr/local/lib/libwhich.so");
        EXPECT_EQ(test::run_shell("env -u LD_LIBRARY_PATH " + staged.string()).output, "workspace\n");
        // The next round stages into the same directory and must not find the files of this one.
        fs::remove_all(request.staging_directory);
    }
}

TEST_F(elf_object_peers, a_shared_library_names_itself_and_is_no_program) {
    link_program("");
    compile("c++ -shared -fPIC -o " + (dir.path() / "libnameless.so").string() + " " + (dir.path() / "lib.cpp").string());
    compile("c++ -static-pie -o " + (dir.path() / "static").string() + " " + (dir.path() / "main.cpp").string() + " " +
            (dir.path() / "lib.cpp").string());
    EXPECT_TRUE(elf_object::of_file(library)->shared_library());
    EXPECT_FALSE(elf_object::of_file(program)->shared_library());
    EXPECT_FALSE(elf_object::of_file(dir.path() / "libnameless.so")->shared_library());
    // Either answer is accepted, no dynamic section or one that is no shared library's.
    const auto statically = elf_object::of_file(dir.path() / "static");
    EXPECT_FALSE(statically && statically->shared_library());
    EXPECT_EQ(elf_object::of_file(dir.path() / "lib.cpp"), std::nullopt);
}

TEST_F(elf_object_peers, a_run_path_removed_leaves_a_program_that_runs) {
    link_program("");
    const fs::path copy = dir.path() / "copy";
    fs::copy_file(program, copy);
    elf_object::run_path_rewrite(copy, [](const std::string&) { return std::string(); });
    EXPECT_EQ(run_path_of(copy), std::nullopt);
    const std::string section = dynamic_section(copy);
    // readelf prints "runpath" or "rpath" for such an entry, so "path" covers both. The needed
    // library must still be listed, which shows that the other entries survived the removal.
    EXPECT_EQ(section.find("path"), std::string::npos) << section;
    EXPECT_NE(section.find("Shared library: [libwhich.so]"), std::string::npos) << section;
    EXPECT_EQ(test::read_file(copy).find("sysroot"), std::string::npos);
    // With the run path gone, the loader has to be told where the library is.
    EXPECT_EQ(test::run_shell("LD_LIBRARY_PATH=" + library.parent_path().string() + " " + copy.string()).output,
              "workspace\n");
    // Rewritten again, a program without run path is left as it is.
    const auto before = fs::last_write_time(copy);
    // The callback must not even be called when there is no run path, and the unchanged write time
    // shows that the file wasn't replaced.
    elf_object::run_path_rewrite(copy, [](const std::string&) -> std::string { ADD_FAILURE() << "no run path to change"; return "x"; });
    EXPECT_EQ(fs::last_write_time(copy), before);
}

}  // namespace
}  // namespace ze::pm
