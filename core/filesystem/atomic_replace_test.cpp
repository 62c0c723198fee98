/*
 * Checks how atomic_replace and replace_if_changed treat real files in a scratch directory.
 * Typically a test puts a starting state on disk, runs a replacement with a small writer lambda,
 * then reads the target back and looks for a leftover temporary file. The failure tests break the
 * writer, the temporary path, the size limit, the parent directory or the final rename, and expect
 * the error to reach the caller. The last two pin the permission bits of the new file under a
 * chosen umask.
 */
#include "core/filesystem/atomic_replace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/file_size_limit.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/scratch_directory.hpp"

namespace fs = std::filesystem;
using ze::core::filesystem::atomic_replace;

namespace {

class AtomicReplace : public ::testing::Test {
protected:
    static std::string read(const fs::path& path) { return ze::test::read_file(path); }
    static void write(const fs::path& path, const std::string& content) { ze::test::write_file(path, content); }
    // Rebuilds the temporary name from the target and the current process id: in process 42,
    // t.json gives t.json.tmp.42. It has to match the name atomic_replace picks, or the checks
    // that no temporary is left would look at a path that never existed and pass for nothing.
    static fs::path temporary_of(const fs::path& target) {
        fs::path temporary = target;
        temporary += ".tmp." + std::to_string(::getpid());
        return temporary;
    }
    // lstat reports on a link itself, not on what it points to. The mask drops the file type bits
    // and keeps the permission, set-id and sticky bits, so a plain 0644 file compares equal to
    // 0644.
    static unsigned mode_of(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0);
        return status.st_mode & 07777;
    }

    // Declared before dir_, because members are initialised in declaration order and dir_ takes
    // its value from here.
    ze::test::scratch_directory scratch_{"pelk-atomic"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(AtomicReplace, WritesExactContentAndCreatesMissingDirectories) {
    // 196625 bytes, 17 more than three blocks of 64 KiB, so output written in blocks ends with a
    // partial one.
    const std::string big(3 * 65536 + 17, 'x');
    // The binary content is built with an explicit length of 5, since a plain literal would end at
    // its leading zero byte. The first case names three directories that do not exist yet.
    struct Case {
        const char* relative;
        std::string content;
    } cases[] = {
        {"a/b/c/new.json", "{\"k\": 1}\n"},
        {"empty.txt", ""},
        {"binary.bin", std::string("\0\x01\xff\n\r", 5)},
        {"big.txt", big},
    };
    for (const auto& c : cases) {
        const fs::path target = dir_ / c.relative;
        atomic_replace(target, [&](std::ostream& out) { out << c.content; });
        EXPECT_EQ(read(target), c.content) << c.relative;
        EXPECT_FALSE(fs::exists(temporary_of(target))) << c.relative;
    }
    // Replacing again swaps the whole content, shorter included.
    atomic_replace(dir_ / "big.txt", [](std::ostream& out) { out << "short"; });
    EXPECT_EQ(read(dir_ / "big.txt"), "short");
}

TEST_F(AtomicReplace, BareFileNameIsWrittenInTheCurrentDirectory) {
    // The current directory belongs to the whole process, so it is put back before the check. A
    // bare name has an empty parent path, which must not be taken for a directory to create.
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    atomic_replace("bare.txt", [](std::ostream& out) { out << "here"; });
    fs::current_path(previous);
    EXPECT_EQ(read(dir_ / "bare.txt"), "here");
}

TEST_F(AtomicReplace, FailingWriterLeavesOldFileAndNoTemporary) {
    const fs::path target = dir_ / "state.json";
    write(target, "old");

    // A writer that throws: its own exception reaches the caller.
    EXPECT_THROW(atomic_replace(target,
                                [](std::ostream& out) {
                                    // A sizeable output comes before the exception, so the writer
                                    // gives up halfway and not before its first byte.
                                    out << std::string(200000, 'n');
                                    throw std::logic_error("writer gave up");
                                }),
                 std::logic_error);
    EXPECT_EQ(read(target), "old");
    EXPECT_FALSE(fs::exists(temporary_of(target)));

    // A writer that leaves the stream failed: "cannot write" and the temporary path.
    try {
        // The stream fails without an exception or a system error, so atomic_replace has to look
        // at the stream state itself, and the message carries no reason after the path.
        atomic_replace(target, [](std::ostream& out) {
            out << "partial";
            out.setstate(std::ios::failbit);
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "cannot write " + temporary_of(target).string());
    }
    EXPECT_EQ(read(target), "old");
    EXPECT_FALSE(fs::exists(temporary_of(target)));
}

TEST_F(AtomicReplace, UnwritableTemporaryPathIsReportedAndTargetKept) {
    // Something that can't be removed sits at the temporary name: a non-empty directory.
    const fs::path target = dir_ / "t.json";
    write(target, "old");
    // The child directory keeps both unlink and rmdir from clearing the temporary name.
    fs::create_directories(temporary_of(target) / "inside");
    try {
        atomic_replace(target, [](std::ostream& out) { out << "new"; });
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "cannot write " + temporary_of(target).string() + ": Is a directory");
    }
    EXPECT_EQ(read(target), "old");
}

TEST_F(AtomicReplace, WriteThatTheSystemRefusesNamesTheReason) {
    // A file-size limit makes write() fail as a full disk would.
    const fs::path target = dir_ / "big.json";
    // Returns a number for each outcome, so a failed comparison tells what happened: 0 as
    // expected, 2 wrong text, 3 no exception, 4 another error code, 5 a runtime_error without a
    // code. The system_error handler stands first because that type derives from runtime_error.
    const auto refused = [&] {
        try {
            atomic_replace(target, [](std::ostream& out) { out << std::string(200000, 'x'); });
        } catch (const std::system_error& error) {
            // The temporary file is named after the child's process id; the error number
            // goes along, for a caller to tell a full disk from other failures.
            const std::string expected = "cannot write " + temporary_of(target).string() + ": File too large";
            if (error.code() != std::errc::file_too_large) return 4;
            return std::string(error.what()) == expected ? 0 : 2;
        } catch (const std::runtime_error&) {
            return 5;
        }
        return 3;
    };
    EXPECT_EQ(ze::test::with_file_size_limit(4096, refused), 0);
    // The target never existed here, so an empty directory rules out both a partial target and a
    // leftover temporary.
    EXPECT_TRUE(fs::is_empty(dir_)) << "the target or its temporary file was left";
}

TEST_F(AtomicReplace, ReplaceIfChangedLeavesAnEqualFileAlone) {
    using ze::core::filesystem::replace_if_changed;
    const fs::path target = dir_ / "sub" / "c.json";
    EXPECT_TRUE(replace_if_changed(target, "[]\n"));
    EXPECT_EQ(read(target), "[]\n");
    // Equal content: not even the modification time moves.
    fs::last_write_time(target, fs::file_time_type::clock::now() - std::chrono::hours(1));
    // Read back from the file, since the file system may store a coarser time than the one set.
    // The hour's distance makes a rewrite visible even when the clock ticks slowly.
    const auto before = fs::last_write_time(target);
    EXPECT_FALSE(replace_if_changed(target, "[]\n"));
    EXPECT_EQ(fs::last_write_time(target), before);
    // A longer, a shorter and a same-length different content are written.
    for (const std::string& content : std::vector<std::string>{"[1]\n", "\n", "[2]\n", std::string(200000, 'z')}) {
        EXPECT_TRUE(replace_if_changed(target, content));
        EXPECT_EQ(read(target), content);
    }
}

TEST_F(AtomicReplace, ParentThatIsAFileThrowsFilesystemError) {
    write(dir_ / "file", "x");
    // The directory sub can't be made below a regular file, so the failure comes from preparing
    // the parent.
    EXPECT_THROW(atomic_replace(dir_ / "file" / "sub" / "t.json", [](std::ostream& out) { out << "x"; }),
                 fs::filesystem_error);
}

TEST_F(AtomicReplace, RenameOverDirectoryFailsAndRemovesTemporary) {
    const fs::path target = dir_ / "is-a-dir";
    fs::create_directories(target / "child");
    // A regular file can't be renamed over a directory. The failure comes after the temporary was
    // written, so it has to be cleaned up then.
    EXPECT_THROW(atomic_replace(target, [](std::ostream& out) { out << "x"; }), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(temporary_of(target)));
    EXPECT_TRUE(fs::is_directory(target / "child"));
}

TEST_F(AtomicReplace, LeftoverTemporaryIsReplacedNotAppended) {
    const fs::path target = dir_ / "t.json";
    // Longer than the new content on purpose: reusing the old file without truncating it would
    // leave a tail behind "fresh".
    write(temporary_of(target), "stale content that is longer");
    atomic_replace(target, [](std::ostream& out) { out << "fresh"; });
    EXPECT_EQ(read(target), "fresh");
}

TEST_F(AtomicReplace, PlantedSymbolicLinkIsNeverFollowed) {
    const fs::path victim = dir_ / "victim";
    write(victim, "precious");
    const fs::path target = dir_ / "t.json";
    // Opening the temporary name through this link would overwrite the victim, and renaming the
    // link itself would turn the target into one. The checks below cover both.
    fs::create_symlink(victim, temporary_of(target));
    atomic_replace(target, [](std::ostream& out) { out << "mine"; });
    EXPECT_EQ(read(victim), "precious");
    EXPECT_EQ(read(target), "mine");
    EXPECT_FALSE(fs::is_symlink(target));
}

// Under umask 077 a creation mode of 0644 alone gives 0600, so the requested mode has to be set
// past the umask. With umask 0 the opposite counts: 0600 must not widen.
TEST_F(AtomicReplace, ExplicitModeHoldsFromCreationWhateverTheUmask) {
    struct Case {
        fs::perms mode;
        ::mode_t umask;
    } cases[] = {
        {fs::perms::owner_read | fs::perms::owner_write, 0},
        {fs::perms::owner_read | fs::perms::owner_write, 022},
        {fs::perms(0644), 077},
        {fs::perms(0755), 022},
    };
    for (const auto& c : cases) {
        const fs::path target = dir_ / "secret.json";
        write(target, "old");
        fs::permissions(target, fs::perms(0644));
        // The umask is process-wide, so it is restored before the checks.
        const ::mode_t previous = ::umask(c.umask);
        unsigned seen_while_writing = 0;
        atomic_replace(
            target,
            [&](std::ostream& out) {
                // Taken while the writer runs: a mode corrected only after writing would pass the
                // later check on the target but fail here.
                seen_while_writing = mode_of(temporary_of(target));
                out << "token";
            },
            c.mode);
        ::umask(previous);
        EXPECT_EQ(seen_while_writing, static_cast<unsigned>(c.mode)) << std::oct << static_cast<unsigned>(c.mode);
        EXPECT_EQ(mode_of(target), static_cast<unsigned>(c.mode)) << std::oct << static_cast<unsigned>(c.mode);
        EXPECT_EQ(read(target), "token");
    }
}

TEST_F(AtomicReplace, DefaultModeIsTheCreationModeNotTheOldFiles) {
    const fs::path target = dir_ / "plain.json";
    write(target, "old");
    // Narrower than the expected result, so keeping the old file's mode would show: 0666 without
    // the bits of umask 022 is 0644, not 0600.
    fs::permissions(target, fs::perms(0600));
    const ::mode_t previous = ::umask(022);
    atomic_replace(target, [](std::ostream& out) { out << "new"; });
    ::umask(previous);
    EXPECT_EQ(mode_of(target), 0644u);
}

}  // namespace
