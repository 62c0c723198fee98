#include "core/filesystem/file_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/support/file_text.hpp"
#include "tests/support/scratch_directory.hpp"

namespace fs = std::filesystem;
using ze::core::filesystem::file_read;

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
    EXPECT_FALSE(file_read(scratch.path()));
}

TEST(FileRead, ReadsFilesWhoseSizeSaysNothing) {
    // /proc files report a size of 0 and still have content.
    const auto status = file_read("/proc/self/status");
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find("Pid:"), std::string::npos);
}

}  // namespace
