/*
 * Checks the whole-file readers on regular files, /proc entries, directories, a FIFO and a device.
 * The plain reads must return the exact bytes or nothing. The bounded reads must also refuse
 * content past the limit and anything that is no regular file, either with an exception that names
 * the path or, for an already open descriptor, with errno EFBIG.
 */
#include "core/filesystem/file_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "tests/support/file_text.hpp"
#include "tests/support/scratch_directory.hpp"

namespace fs = std::filesystem;
using ze::core::filesystem::file_read;
using ze::core::filesystem::file_read_bounded;
using ze::core::filesystem::file_read_refused;

namespace {

TEST(FileRead, ReadsEveryByteOfFilesOfAnySize) {
    ze::test::scratch_directory scratch{"pelk-file-read"};
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"line", "a.o: a.cpp \\\n b.hpp\n"},
        {"binary", std::string("\0\x01\xff\n\r", 5)},
        {"large", std::string(3 * 65536 + 17, 'x')},
    };
    // The empty file must still give a value, an empty string, which is different from nothing.
    // The assertion stops before an absent value would be dereferenced.
    for (const auto& c : cases) {
        ze::test::write_file(scratch.path() / c.name, c.content);
        const auto read = file_read(scratch.path() / c.name);
        ASSERT_TRUE(read.has_value()) << c.name;
        EXPECT_EQ(*read, c.content) << c.name;
    }
}

TEST(FileRead, ReadsRelativeToAnOpenDirectory) {
    ze::test::scratch_directory scratch{"pelk-file-read"};
    ze::test::write_file(scratch.path() / "objects/src/a.o.d", "a.o: a.cpp\n");
    // O_PATH gives a descriptor that can't be read from but serves as the starting point for
    // openat.
    const int directory = ::open((scratch.path() / "objects").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    EXPECT_EQ(file_read(directory, "src/a.o.d"), std::optional<std::string>("a.o: a.cpp\n"));
    EXPECT_FALSE(file_read(directory, "src/missing.d"));
    // An absolute path ignores the directory.
    EXPECT_EQ(file_read(directory, scratch.path() / "objects/src/a.o.d"), std::optional<std::string>("a.o: a.cpp\n"));
    ::close(directory);
}

TEST(FileRead, GivesNothingForWhatIsNotAReadableFile) {
    ze::test::scratch_directory scratch{"pelk-file-read"};
    EXPECT_FALSE(file_read(scratch.path() / "missing"));
    // Opening a directory read-only succeeds, so the refusal comes from the status check after the
    // open.
    EXPECT_FALSE(file_read(scratch.path()));
}

TEST(FileRead, ReadsFilesWhoseSizeSaysNothing) {
    // /proc files report a size of 0 and still have content.
    const auto status = file_read("/proc/self/status");
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST(FileRead, BoundedReadsStopAtTheLimitAndNameTheFile) {
    ze::test::scratch_directory scratch{"pelk-file-read"};
    const fs::path fifo = scratch.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A sparse file far larger than its blocks: refused from its size, never read.
    const fs::path sparse = scratch.path() / "sparse";
    {
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // 8 GiB, set as a length without writing any data.
        ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
        ::close(fd);
    }
    // At the limit the buffer has 101 bytes; the 100 read reach the reported size with one to
    // spare, which ends the loop. The file of 101 bytes is refused from its size before any read.
    ze::test::write_file(scratch.path() / "at-limit", std::string(100, 'x'));
    ze::test::write_file(scratch.path() / "over-limit", std::string(101, 'x'));
    // The link is followed, so it is the device behind it that gets refused.
    fs::create_symlink("/dev/zero", scratch.path() / "zero");
    struct bounded_case {
        fs::path path;
        const char* refusal;  // null: read whole
    } cases[] = {
        {scratch.path() / "at-limit", nullptr},
        {scratch.path() / "over-limit", "larger than 100 bytes"},
        {sparse, "larger than 100 bytes"},
        {scratch.path() / "zero", "not a regular file"},
        {fifo, "not a regular file"},
        {scratch.path(), "a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        if (c.refusal == nullptr) {
            EXPECT_EQ(file_read_bounded(c.path, 100), std::optional<std::string>(std::string(100, 'x')));
            continue;
        }
        try {
            // The open must not block here: no process has the FIFO open for writing, and a
            // waiting open would hang the test.
            file_read_bounded(c.path, 100);
            ADD_FAILURE() << "read";
        } catch (const file_read_refused& refused) {
            EXPECT_EQ(refused.path(), c.path);
            EXPECT_NE(std::string(refused.what()).find(c.path.string() + ": "), std::string::npos) << refused.what();
            EXPECT_NE(std::string(refused.what()).find(c.refusal), std::string::npos) << refused.what();
        }
    }
    EXPECT_FALSE(file_read_bounded(scratch.path() / "missing", 100));
}

TEST(FileRead, BoundedReadOfAnOpenFileThatNeverEnds) {
    // A device reports no size: the read stops one byte past the limit.
    const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct ::stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    // Cleared so that the EFBIG seen below comes from this read.
    errno = 0;
    // The buffer starts at 4096 bytes and doubles up to 1048576, which equals the limit and is
    // still allowed. It then grows by a single byte, and filling that one proves the limit passed.
    EXPECT_FALSE(ze::core::filesystem::file_read_open(fd, status, 1 << 20));
    EXPECT_EQ(errno, EFBIG);
    ::close(fd);
}

}  // namespace
