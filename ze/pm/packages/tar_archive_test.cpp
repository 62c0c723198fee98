/*
 * Tests the tar code from both sides: the exact bytes serialize writes, and the entries or
 * refusals the reader gives for archives that are built by hand, damaged or made by other
 * programs. Handmade archives come from append_header, and a test that patches a header calls
 * fix_checksum afterwards, because the reader tests the sum before it looks at other fields. The
 * file-based calls are held against the in-memory ones: members against parse, and stream against
 * serialize. The parameterised tests at the end exchange archives with tar and bsdtar.
 */
#include "ze/pm/packages/tar_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/directory_tree.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/message_of.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/packages/tar_entry_fixture.hpp"

namespace ze::pm {
namespace {

using kind = tar_archive::entry::kind;
using tar_entries::directory;
using tar_entries::file;
using tar_entries::symlink;
using test::scratch_directory;
using test::write_file;

// The message of the runtime_exception an action throws; another exception fails the test.
constexpr auto tar_error_of = &test::message_of<runtime_exception>;

// Recomputes the unsigned checksum of the header at offset after a test changed it.
void fix_checksum(std::string& archive, std::size_t offset) {
    // Computes the sum on its own, without the writer's helper, so the layout test can also use it
    // to confirm the sum that serialize stored.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 512; ++i)
        sum += (i >= 148 && i < 156) ? 0x20u : static_cast<unsigned char>(archive[offset + i]);
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum);
    // Seven bytes are the six digits and their NUL; the blank in the eighth is set separately.
    std::memcpy(&archive[offset + 148], field, 7);
    archive[offset + 155] = ' ';
}

TEST(tar_archive, header_of_a_small_file_is_laid_out_field_by_field) {
    const std::string archive = tar_archive::serialize({file("hi.txt", "ab")});
    // One header, the 2 bytes padded to a block, and the two closing blocks.
    ASSERT_EQ(archive.size(), 512u + 512u + 1024u);
    EXPECT_EQ(archive.substr(0, 7), std::string("hi.txt\0", 7));
    EXPECT_EQ(archive.substr(100, 8), std::string("0000644\0", 8));
    EXPECT_EQ(archive.substr(108, 8), std::string("0000000\0", 8));
    EXPECT_EQ(archive.substr(116, 8), std::string("0000000\0", 8));
    // Eleven octal digits and a NUL. The size counts the data alone, without its padding.
    EXPECT_EQ(archive.substr(124, 12), std::string("00000000002\0", 12));
    EXPECT_EQ(archive.substr(136, 12), std::string("00000000000\0", 12));
    EXPECT_EQ(archive[156], '0');
    // The literal is split because "\000" would be read as a single octal escape, not as a NUL
    // followed by "00".
    EXPECT_EQ(archive.substr(257, 8), std::string("ustar\0" "00", 8));
    EXPECT_EQ(archive.substr(265, 5), std::string("root\0", 5));
    EXPECT_EQ(archive.substr(297, 5), std::string("root\0", 5));
    // Everything after the group name stays zero, the prefix field at 345 included, since the
    // writer puts long names into records.
    EXPECT_EQ(archive.substr(329, 512 - 329), std::string(512 - 329, '\0'));
    // Checksum: six octal digits, NUL, space; the unsigned sum with the field as blanks.
    EXPECT_EQ(archive[154], '\0');
    EXPECT_EQ(archive[155], ' ');
    // If the stored sum is right, computing it again changes nothing in the header.
    std::string copy = archive;
    fix_checksum(copy, 0);
    EXPECT_EQ(copy.substr(0, 512), archive.substr(0, 512));
    EXPECT_EQ(archive.substr(512, 2), "ab");
    // The 510 bytes that pad "ab" to a block run straight into the 1024 closing zeros.
    EXPECT_EQ(archive.substr(514), std::string(510 + 1024, '\0'));
}

TEST(tar_archive, empty_lists_and_short_data) {
    // Even an archive without members has its two closing blocks.
    EXPECT_EQ(tar_archive::serialize({}), std::string(1024, '\0'));
    EXPECT_TRUE(tar_archive::parse(std::string(1024, '\0')).empty());
    // One byte short of a block: the reader never gets to a header, so the garbage ends the
    // archive quietly and doesn't fail a checksum.
    EXPECT_TRUE(tar_archive::parse(std::string(511, 'x')).empty());
    EXPECT_TRUE(tar_archive::parse("").empty());
}

TEST(tar_archive, entries_survive_a_round_trip) {
    // The two names sit on either side of the limit: 100 bytes fit the header, and 50 + 1 + 50 =
    // 101 need a record.
    const std::string name100(100, 'n');
    const std::string name101 = std::string(50, 'd') + "/" + std::string(50, 'f');
    // 3 + 147 = 150 bytes, too long for the link field, so this target travels in a 'K' record.
    const std::string target150 = "../" + std::string(147, 't');
    // Each entry covers an edge: no data, exactly one block and hence no padding, bytes with a NUL
    // and high bits, a set-id mode, and names and targets with and without records.
    const std::vector<tar_archive::entry> entries = {
        directory("d", 0750),
        file("d/empty", ""),
        file("d/block", std::string(512, 'b'), 0755),
        file("d/binary", std::string("\0\x01\xff\x80", 4), 04711),
        file(name100, "exactly one hundred"),
        file(name101, "long name"),
        directory(std::string(120, 'D')),
        symlink("d/link", "block"),
        symlink("d/far", target150),
    };
    const std::string archive = tar_archive::serialize(entries);
    // Entry equality compares path, type, mode and data, and the vectors compare order as well.
    EXPECT_EQ(tar_archive::parse(archive), entries);
}

TEST(tar_archive, long_names_and_targets_get_records_of_their_own) {
    const std::string name100(100, 'n');
    std::string archive = tar_archive::serialize({file(name100, "")});
    // The file is empty, so a single header stands before the closing blocks; a record would have
    // added 1024 bytes.
    EXPECT_EQ(archive.size(), 512u + 1024u) << "a name of 100 bytes fits the header";
    EXPECT_EQ(archive.substr(0, 100), name100);

    const std::string name101(101, 'n');
    archive = tar_archive::serialize({file(name101, "")});
    EXPECT_EQ(archive.substr(0, 14), std::string("././@LongLink\0", 14));
    EXPECT_EQ(archive[156], 'L');
    // Octal 146 is 64 + 4 * 8 + 6 = 102.
    EXPECT_EQ(archive.substr(124, 12), std::string("00000000146\0", 12)) << "102 bytes: the name and a NUL";
    EXPECT_EQ(archive.substr(512, 102), name101 + '\0');
    // The record takes a header and one block of text, so the file's own header starts at 1024 and
    // holds the cut name.
    EXPECT_EQ(archive.substr(1024, 100), name101.substr(0, 100));
    EXPECT_EQ(archive[1024 + 156], '0');

    const std::string target(150, 't');
    archive = tar_archive::serialize({symlink("l", target)});
    EXPECT_EQ(archive[156], 'K');
    EXPECT_EQ(archive.substr(512, 151), target + '\0');
    EXPECT_EQ(archive[1024 + 156], '2');
    // The link field keeps the first 100 bytes, yet parse below returns all 150 because the record
    // wins.
    EXPECT_EQ(archive.substr(1024 + 157, 100), target.substr(0, 100));
    EXPECT_EQ(tar_archive::parse(archive).at(0).data, target);

    archive = tar_archive::serialize({directory("d")});
    // The writer adds the slash and the reader removes it, so callers see "d" on both sides.
    EXPECT_EQ(archive.substr(0, 3), std::string("d/\0", 3));
    EXPECT_EQ(archive[156], '5');
    EXPECT_EQ(tar_archive::parse(archive).at(0).path, "d");
}

TEST(tar_archive, names_are_normalised_and_the_top_directory_skipped) {
    std::string archive;
    // append_header takes names as they are, which lets the test store forms that serialize
    // wouldn't produce from normalised entries.
    tar_archive::append_header(archive, "./", '5', 0755, 0, {});
    tar_archive::append_header(archive, "./a/", '5', 0755, 0, {});
    // The reader strips "./" repeatedly, not just once.
    tar_archive::append_header(archive, "././a/b", '2', 0777, 0, "c");
    tar_archive::append_header(archive, ".", '5', 0755, 0, {});
    // The component is "..a", not "..", so the name stays acceptable and unchanged.
    tar_archive::append_header(archive, "..a/x", '0', 0600, 0, {});
    archive.append(1024, '\0');
    // Five headers give three entries, as "./" and "." both stand for the top directory.
    const std::vector<tar_archive::entry> expected = {directory("a"), {"a/b", kind::symlink, 0777, "c"}, file("..a/x", "", 0600)};
    EXPECT_EQ(tar_archive::parse(archive), expected);
}

TEST(tar_archive, ustar_prefix_field_is_joined_to_the_name) {
    std::string archive;
    tar_archive::append_header(archive, "name.txt", '0', 0644, 0, {});
    // append_header leaves the prefix field empty, so it is patched in by hand. The zeros behind
    // these 11 bytes end the text.
    std::memcpy(&archive[345], "some/prefix", 11);
    fix_checksum(archive, 0);
    archive.append(1024, '\0');
    EXPECT_EQ(tar_archive::parse(archive).at(0).path, "some/prefix/name.txt");
}

TEST(tar_archive, refuses_members_it_does_not_install) {
    struct refusal {
        std::string name;
        char typeflag;
        std::string message;
    };
    // Unknown types are refused with the name as stored. Names that lead outside are quoted after
    // normalisation, which is why "./../x" appears as "../x".
    const std::vector<refusal> cases = {
        {"pax", 'x', "The archive holds 'pax', an entry of type 'x' pelk does not install"},
        {"global", 'g', "The archive holds 'global', an entry of type 'g' pelk does not install"},
        {"hard", '1', "The archive holds 'hard', an entry of type '1' pelk does not install"},
        {"char", '3', "The archive holds 'char', an entry of type '3' pelk does not install"},
        {"block", '4', "The archive holds 'block', an entry of type '4' pelk does not install"},
        {"fifo", '6', "The archive holds 'fifo', an entry of type '6' pelk does not install"},
        {"/etc/passwd", '0', "The archive holds '/etc/passwd', which would be written outside the place it is installed to"},
        {"a/../../b", '0', "The archive holds 'a/../../b', which would be written outside the place it is installed to"},
        {"..", '5', "The archive holds '..', which would be written outside the place it is installed to"},
        {"./../x", '2', "The archive holds '../x', which would be written outside the place it is installed to"},
    };
    for (const auto& c : cases) {
        std::string archive;
        // An acceptable member comes first, which shows that one bad member refuses the whole
        // archive.
        tar_archive::append_header(archive, "fine", '0', 0644, 0, {});
        tar_archive::append_header(archive, c.name, c.typeflag, 0644, 0, "t");
        archive.append(1024, '\0');
        EXPECT_EQ(tar_error_of([&] { tar_archive::parse(archive); }), c.message) << c.name;
    }
}

TEST(tar_archive, damaged_and_truncated_archives_fail) {
    const std::string good = tar_archive::serialize({file("one", std::string(700, '1')), file("two", "2")});
    // The second header is therefore at byte 1536, the position the messages below have to report.
    const std::size_t second = 512 + 1024;  // header, then 700 bytes padded to 1024

    struct damage {
        std::size_t at;
        std::string message;
    };
    // The three bytes lie in the first name, just behind the name "two", and in the group name of
    // the second header. None of them is in a checksum field.
    for (const damage& d : {damage{0, "a header at byte 0 fails"}, damage{second + 3, "a header at byte 1536 fails"},
                            damage{second + 300, "a header at byte 1536 fails"}}) {
        std::string bad = good;
        // Flipping the lowest bit changes the byte by exactly one, so the sum is certain to
        // differ.
        bad[d.at] ^= 0x01;
        EXPECT_EQ(tar_error_of([&] { tar_archive::parse(bad); }),
                  "The archive is damaged: " + d.message + " its checksum");
    }

    // Old tars summed signed bytes; only the unsigned sum is accepted.
    std::string high = tar_archive::serialize({file(std::string("\xc3\xa9t\xc3\xa9"), "")});
    // Confirms that the unsigned sum is accepted for this name before the header is changed.
    EXPECT_EQ(tar_archive::parse(high).at(0).path, "\xc3\xa9t\xc3\xa9");
    std::int32_t signed_sum = 0;
    // Each of the four bytes above 0x7f counts 256 less when signed, so this sum is 1024 lower
    // than the one the reader computes.
    for (std::size_t i = 0; i < 512; ++i) signed_sum += (i >= 148 && i < 156) ? 0x20 : static_cast<signed char>(high[i]);
    char field[8];
    std::snprintf(field, sizeof field, "%06o", static_cast<unsigned>(signed_sum));
    std::memcpy(&high[148], field, 7);
    EXPECT_EQ(tar_error_of([&] { tar_archive::parse(high); }),
              "The archive is damaged: a header at byte 0 fails its checksum");

    // Cuts inside the first file's data: its header announces 700 bytes and 600 are left.
    EXPECT_EQ(tar_error_of([&] { tar_archive::parse(good.substr(0, 512 + 600)); }), "The archive is truncated");
    std::string huge;
    // The largest size that eleven octal digits hold, so append_header still accepts it. The
    // reader compares it with the 1024 bytes that follow and allocates nothing for it.
    tar_archive::append_header(huge, "huge", '0', 0644, 077777777777, {});
    EXPECT_EQ(tar_error_of([&] { tar_archive::parse(huge + std::string(1024, '\0')); }), "The archive is truncated");

    // Without end blocks, and with a partial block after the last member: both fine.
    const std::string unterminated = good.substr(0, second + 1024) + std::string(100, '\0');
    EXPECT_EQ(tar_archive::parse(unterminated).size(), 2u);
}

// The members of an archive file are what parse gives of its bytes, a file's data found
// at the offset given, and the same archives are refused with the same words.
TEST(tar_archive, members_of_a_file_are_what_parse_gives) {
    scratch_directory dir;
    const std::string long_name = std::string(150, 'n') + "/file.txt";
    const std::string long_target = std::string(120, 't');
    const std::string archive = tar_archive::serialize({directory("d"), file("d/one", std::string(700, '1')),
                                                        file(long_name, "long"), symlink("d/link", long_target),
                                                        file("empty", "")});
    // Rebuilds what parse would return: the bytes go to a file, members lists it, and each file's
    // data is fetched with read_at from the offset reported.
    const auto members_of = [&](const std::string& bytes) {
        write_file(dir / "archive.tar", bytes);
        const int fd = ::open((dir / "archive.tar").c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<tar_archive::entry> entries;
        // The descriptor is closed on both ways out, and the exception is passed on so that
        // tar_error_of can read its message.
        try {
            for (const tar_archive::member& m : tar_archive::members(fd)) {
                tar_archive::entry e = m.e;
                if (e.type == kind::file) {
                    e.data.resize(static_cast<std::size_t>(m.size));
                    tar_archive::read_at(fd, m.offset, e.data.size(), e.data.data());
                } else {
                    // Directories and links have no data to fetch, so members must report a size
                    // of 0 for them.
                    EXPECT_EQ(m.size, 0u) << e.path;
                }
                entries.push_back(std::move(e));
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        return entries;
    };
    EXPECT_EQ(members_of(archive), tar_archive::parse(archive));
    // Index 2 follows the order given to serialize; the record in front of this file is not a
    // member of its own.
    EXPECT_EQ(members_of(archive).at(2).path, long_name);

    std::string damaged = archive;
    // Byte 3 belongs to the name field of the first header, so the checksum no longer matches.
    damaged[3] ^= 0x01;
    // The second archive stops in the data of d/one: the directory's header, the file's header,
    // then 600 of its 700 bytes.
    for (const std::string& bad : {damaged, archive.substr(0, 512 + 512 + 600)}) {
        EXPECT_EQ(tar_error_of([&] { members_of(bad); }), tar_error_of([&] { tar_archive::parse(bad); }));
    }
    // A long name longer than any path is never read whole.
    std::string long_record;
    // One byte over the reader's limit for long names.
    tar_archive::append_header(long_record, "././@LongLink", 'L', 0644, (std::uint64_t{1} << 20) + 1, {});
    // The text has to be present in full, or the reader would call the archive truncated before it
    // gets to the limit. 1048577 + 511 bytes are exactly 2049 blocks.
    long_record.append((std::size_t{1} << 20) + 1 + 511, 'x');
    long_record.append(1024, '\0');
    EXPECT_EQ(tar_error_of([&] { members_of(long_record); }), "The archive is damaged: a long name at byte 0 holds 1048577 bytes");
}

TEST(tar_archive, collect_walks_a_tree_in_path_order) {
    scratch_directory dir;
    test::write_file(dir / "tree/b.txt", "bee");
    test::write_file(dir / "tree/a/deep/x", "x");
    // In whole-path order this file comes between "a" and "a/deep", so a walk that finished one
    // directory before the next name would fail the test.
    test::write_file(dir / "tree/a-b", "dash sorts before slash");
    std::filesystem::create_directory(dir / "tree/empty");
    // The target directory is part of the tree, so following the link would list "deep" a second
    // time below "dirlink".
    std::filesystem::create_directory_symlink("a", dir / "tree/dirlink");
    // Its target doesn't exist, so the entry can come only from the link itself.
    std::filesystem::create_symlink("missing", dir / "tree/dangling");
    ::chmod((dir / "tree/b.txt").c_str(), 0751);
    ::chmod((dir / "tree/a").c_str(), 0700);
    ::chmod((dir / "tree/a/deep").c_str(), 0755);
    ::chmod((dir / "tree/a/deep/x").c_str(), 0644);
    ::chmod((dir / "tree/a-b").c_str(), 0600);
    ::chmod((dir / "tree/empty").c_str(), 01777);

    // The modes were set with chmod, which the umask doesn't affect, so they can be compared
    // exactly. Links have the writer's fixed mode.
    const std::vector<tar_archive::entry> expected = {
        directory("a", 0700),
        file("a-b", "dash sorts before slash", 0600),
        directory("a/deep", 0755),
        file("a/deep/x", "x", 0644),
        file("b.txt", "bee", 0751),
        symlink("dangling", "missing"),
        symlink("dirlink", "a"),
        directory("empty", 01777),
    };
    EXPECT_EQ(tar_archive::collect(dir / "tree"), expected);
    // Neither a missing path nor a plain file is an error to collect; both count as an empty tree.
    EXPECT_TRUE(tar_archive::collect(dir / "nothing-here").empty());
    EXPECT_TRUE(tar_archive::collect(dir / "tree/b.txt").empty());

    // Added after the comparisons above, since its presence makes the whole walk fail. It is
    // refused by its type and never opened, which could block without a writer.
    ASSERT_EQ(::mkfifo((dir / "tree/a/pipe").c_str(), 0644), 0);
    EXPECT_EQ(tar_error_of([&] { tar_archive::collect(dir / "tree"); }),
              (dir / "tree/a/pipe").string() + " is neither a file, a directory nor a link and cannot be packed");
}

TEST(tar_archive, write_and_read_files) {
    scratch_directory dir;
    const std::vector<tar_archive::entry> entries = {directory("d"), file("d/f", "data")};
    // Neither "out" nor "out/sub" exists yet, so this also covers the creation of parents.
    const auto path = dir / "out/sub/x.tar";
    tar_archive::write(path, entries);
    EXPECT_EQ(tar_archive::read(path), tar_archive::serialize(entries));
    EXPECT_EQ(test::tree_of(dir / "out/sub"), std::vector<std::string>{"x.tar"}) << "no temporary file is left";

    // A parent that is a file: the filesystem error propagates and nothing is written.
    test::write_file(dir / "plain", "");
    // The type matters here: write passes filesystem errors on as they are and wraps other runtime
    // errors.
    EXPECT_THROW(tar_archive::write(dir / "plain/x.tar", entries), std::filesystem::filesystem_error);

    EXPECT_EQ(tar_error_of([&] { tar_archive::read(dir / "absent.tar"); }),
              "Couldn't open " + (dir / "absent.tar").string());
}

TEST(tar_archive, streamed_listing_matches_the_archive_of_the_collected_tree) {
    scratch_directory dir;
    // The sizes differ in what stream must do: 8 bytes need 504 of padding, an empty file has no
    // data blocks, and the big one ends 7 bytes into a block and exceeds the 1 MiB copy buffer.
    test::write_file(dir / "tree/small", "odd size");
    test::write_file(dir / "tree/empty", "");
    test::write_file(dir / "tree" / (std::string(120, 'n') + "/big"), std::string(3 * 1024 * 1024 + 7, 'b'));
    // A target of 150 bytes brings a 'K' record into the size and the bytes compared; the
    // directory name of 120 above does so for 'L'.
    std::filesystem::create_symlink(std::string(150, 't'), dir / "tree/long-link");

    // Listed once and reused to the end of the test, so the later rewrites of "small" leave its
    // recorded size of 8 out of date.
    tar_archive::listing tree = tar_archive::list(dir / "tree");
    const std::string whole = tar_archive::serialize(tar_archive::collect(dir / "tree"));
    // The size is computed without opening a file, so it has to agree with bytes produced on the
    // other path.
    EXPECT_EQ(tar_archive::serialized_size(tree), whole.size());
    for (const auto& e : tree.entries) EXPECT_TRUE(e.type != kind::file || e.data.empty()) << e.path;

    const auto streamed = [&](const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        try {
            tar_archive::stream(fd, tree);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        return test::read_file(path);
    };
    EXPECT_EQ(streamed(dir / "out.tar"), whole);

    // A file that changed size since it was listed is no silent short member.
    test::write_file(dir / "tree/small", "short");
    // 5 bytes where 8 were listed: the copy meets the end of the file too early.
    EXPECT_EQ(tar_error_of([&] { streamed(dir / "changed.tar"); }),
              (dir / "tree/small").string() + " changed while it was packed");
    test::write_file(dir / "tree/small", "much longer now");
    // 15 bytes where 8 were listed: the copy itself succeeds, and the one-byte read after it finds
    // the growth.
    EXPECT_EQ(tar_error_of([&] { streamed(dir / "changed.tar"); }),
              (dir / "tree/small").string() + " changed while it was packed");
}

// Our archives, long names included, as the two common tar programs see them; and
// theirs as we see them.
class tar_archive_peers : public ::testing::TestWithParam<std::string> {};

TEST_P(tar_archive_peers, list_and_extract_our_archives) {
    const std::string tool = GetParam();
    PELK_REQUIRE_PEER(test::have_program(tool), tool == "bsdtar" ? "libarchive-tools" : tool);
    scratch_directory dir;
    // 60 + 1 + 60 = 121 bytes, so both the inner directory and the file in it need 'L' records.
    const std::string long_dir = std::string(60, 'l') + "/" + std::string(60, 'm');
    const std::string long_target = std::string(110, 'z');
    test::write_file(dir / "src" / long_dir / "file.txt", "deep");
    test::write_file(dir / "src/bin/tool", "#!/bin/sh\n");
    test::write_file(dir / "src" / long_target, "target of a long link");
    ::chmod((dir / "src/bin/tool").c_str(), 0755);
    std::filesystem::create_symlink("tool", dir / "src/bin/alias");
    // With "../" the target has 113 bytes and needs a 'K' record. It is relative to "bin", so it
    // leads to the file at the top of the tree.
    std::filesystem::create_symlink("../" + long_target, dir / "src/bin/far");
    const auto entries = tar_archive::collect(dir / "src");
    tar_archive::write(dir / "ours.tar", entries);

    auto listing = test::run_shell(tool + " -tf " + (dir / "ours.tar").string());
    ASSERT_EQ(listing.status, 0) << listing.output;
    // Finding the whole path shows that the program used the record and not the name cut to 100
    // bytes.
    EXPECT_NE(listing.output.find(long_dir + "/file.txt\n"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("bin/tool\n"), std::string::npos) << listing.output;

    std::filesystem::create_directory(dir / "out");
    auto extract = test::run_shell(tool + " -xf " + (dir / "ours.tar").string() + " -C " + (dir / "out").string());
    ASSERT_EQ(extract.status, 0) << extract.output;
    EXPECT_EQ(test::tree_of(dir / "out"), test::tree_of(dir / "src"));
    EXPECT_EQ(test::read_file(dir / "out" / long_dir / "file.txt"), "deep");
    EXPECT_EQ(std::filesystem::status(dir / "out/bin/tool").permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0755));
    // Reads through the extracted link, which works only if all 113 bytes of its target were
    // restored.
    EXPECT_EQ(test::read_file(dir / "out/bin/far"), "target of a long link");
}

TEST_P(tar_archive_peers, our_reader_reads_their_archives) {
    const std::string tool = GetParam();
    PELK_REQUIRE_PEER(test::have_program(tool), tool == "bsdtar" ? "libarchive-tools" : tool);
    scratch_directory dir;
    // 80 + 1 + 84 = 165 bytes: too long for the name field alone, but divisible at the slash into
    // a prefix and a name that both fit.
    const std::string long_name = std::string(80, 'a') + "/" + std::string(80, 'b') + ".txt";
    test::write_file(dir / "src" / long_name, "long");
    test::write_file(dir / "src/short.txt", "short");
    std::filesystem::create_symlink("short.txt", dir / "src/link");
    ::chmod((dir / "src/short.txt").c_str(), 0640);
    // GNU tar writes long names as "L" records; bsdtar in ustar form splits them into
    // prefix and name. Both begin with a "./" member here.
    const std::string format = tool == "tar" ? "--format=gnu" : "--format=ustar";
    auto made = test::run_shell(tool + " " + format + " -cf " + (dir / "theirs.tar").string() + " -C " +
                                (dir / "src").string() + " .");
    ASSERT_EQ(made.status, 0) << made.output;
    const auto entries = tar_archive::parse(tar_archive::read(dir / "theirs.tar"));
    // Paths are gathered and sorted before they are compared, because the other program stores
    // members in whatever order it finds them.
    std::vector<std::string> seen;
    for (const auto& e : entries) {
        seen.push_back(e.path);
        if (e.path == long_name) {
            EXPECT_EQ(e.data, "long");
        } else if (e.path == "short.txt") {
            EXPECT_EQ(e.mode, 0640u);
        } else if (e.path == "link") {
            EXPECT_EQ(e.data, "short.txt");
        }
    }
    std::sort(seen.begin(), seen.end());
    // Neither the "./" member nor the "./" in front of the other names is left, and the directory
    // has lost its slash.
    const std::vector<std::string> expected = {std::string(80, 'a'), long_name, "link", "short.txt"};
    EXPECT_EQ(seen, expected);

    // A pax archive starts with an extended header, which is refused.
    auto pax = test::run_shell(tool + " --format=pax -cf " + (dir / "pax.tar").string() + " -C " +
                               (dir / "src").string() + " " + long_name);
    ASSERT_EQ(pax.status, 0) << pax.output;
    // Only the exception type is tested, since the message quotes the extended header's own name,
    // which is up to the program that wrote it.
    EXPECT_THROW(tar_archive::parse(tar_archive::read(dir / "pax.tar")), runtime_exception);
}

// Each name is both the program to run and the switch for the format option and the package name
// above.
INSTANTIATE_TEST_SUITE_P(tools, tar_archive_peers, ::testing::Values("tar", "bsdtar"));

}  // namespace
}  // namespace ze::pm
