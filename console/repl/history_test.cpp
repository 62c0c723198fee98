/*
 * Tests the command history against real files in scratch directories: loading and trimming the
 * history file, recording, browsing, and the key-value store. The tests read and set the public
 * fields of history directly, for example to start from a given browse position. File modes and
 * inode numbers tell a replaced file from one left alone, and a forked child provides a write that
 * fails halfway. The store tests point XDG_STATE_HOME at the scratch directory before calling
 * set_id, because the variable is read during that call.
 */
#include "console/repl/history.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/file_text.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"

namespace ze::console::repl {
namespace {

namespace fs = std::filesystem;

// The text for a smaller count is a prefix of the text for a larger one, so cutting off that many
// characters leaves exactly the later lines.
std::string numbered_lines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

// The word struct is required in the return type, since the function stat hides the type of the
// same name.
struct stat status_of(const fs::path& path) {
    struct stat s{};
    ::stat(path.c_str(), &s);
    return s;
}

TEST(History, SetFileKeepsTheLastLinesAndRewritesALongFileAsANewPrivateOne) {
    test::scratch_directory dir("repl-history");
    const auto path = dir.path() / "state" / "shell_history";
    test::write_file(path, numbered_lines(1200));
    const auto before = status_of(path);

    history h;
    h.set_file(path, 1000);
    ASSERT_EQ(h.entries.size(), 1000u);
    EXPECT_EQ(h.entries.front(), "line 201");
    EXPECT_EQ(h.entries.back(), "line 1200");
    const auto after = status_of(path);
    // A different inode shows that a new file took the path rather than the old one being
    // truncated and refilled.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    EXPECT_EQ(test::read_file(path), numbered_lines(1200).substr(numbered_lines(200).size()));

    // Within the limit the file is left alone.
    history again;
    // The file now has exactly 1000 lines; a count equal to the limit returns before the rewrite,
    // so the inode must stay the same.
    again.set_file(path, 1000);
    EXPECT_EQ(status_of(path).st_ino, after.st_ino);
    EXPECT_EQ(again.entries.size(), 1000u);

    // Limit 0 empties both.
    history none;
    // All 1000 loaded lines exceed a limit of 0, so the rewrite runs with no entries and leaves an
    // empty file.
    none.set_file(path, 0);
    EXPECT_TRUE(none.entries.empty());
    EXPECT_EQ(test::read_file(path), "");
}

TEST(History, OddFilesNeverFail) {
    test::scratch_directory dir("repl-history");
    struct row {
        std::string content;
        std::vector<std::string> entries;
    };
    // In turn: blank lines are skipped and an unterminated last line counts; carriage returns stay
    // in the entry; a NUL byte doesn't end a line. The NUL strings need explicit lengths, as
    // construction from a plain literal would stop at the NUL.
    const row rows[] = {
        {"a\n\n\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a\r", "b\r"}},
        {std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
    };
    for (const auto& r : rows) {
        test::write_file(dir.path() / "h", r.content);
        history h;
        h.set_file(dir.path() / "h", 1000);
        EXPECT_EQ(h.entries, r.entries);
    }

    // A directory, and a file in a directory that doesn't exist yet.
    history on_directory;
    // No line can be read from a directory, so nothing is loaded or rewritten. The later append
    // can't open it for writing and returns quietly, while the entry stays in memory.
    on_directory.set_file(dir.path(), 1000);
    EXPECT_TRUE(on_directory.entries.empty());
    on_directory.record("x");
    EXPECT_EQ(on_directory.entries, std::vector<std::string>{"x"});

    history fresh;
    // set_file makes the missing directories but not the file, which first appears when record
    // appends to it.
    fresh.set_file(dir.path() / "new" / "dir" / "h", 1000);
    EXPECT_TRUE(fs::is_directory(dir.path() / "new" / "dir"));
    fresh.record("first");
    EXPECT_EQ(test::read_file(dir.path() / "new" / "dir" / "h"), "first\n");
    EXPECT_EQ(status_of(dir.path() / "new" / "dir" / "h").st_mode & 0777, 0600u);
}

// A rewrite that can't be completed (here: the file size limit) leaves the old file whole.
TEST(History, AFailedRewriteKeepsTheOldFile) {
    test::scratch_directory dir("repl-history");
    const auto path = dir.path() / "h";
    const std::string content = numbered_lines(1200);
    test::write_file(path, content);
    // The size limit is set in a child because a lowered hard limit can't normally be raised again
    // and would hamper the tests that follow.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // In bytes: the 1000 kept lines have at least 9 each, so the rewrite must hit the limit.
        // With SIGXFSZ ignored, the write then fails with an error instead of killing the child.
        const rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child reports through _exit, which skips the exit handlers and output buffers it
        // inherited from the test process.
        history h;
        h.set_file(path, 1000);
        ::_exit(h.entries.size() == 1000 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit status 0 means that set_file returned normally and the 1000 trimmed entries were still
    // in memory.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test::read_file(path), content);
    // The old file must be the only one there: the failed rewrite leaves no temporary file behind.
    for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_EQ(entry.path(), path);
}

TEST(History, RecordingFiltersAndModes) {
    test::scratch_directory dir("repl-history");
    history h;
    h.set_file(dir.path() / "h", 1000);
    h.filter = [](std::string_view line) { return line.find("--token") == std::string_view::npos; };
    // Set by hand, so that the check for 0 below shows record resetting it.
    h.position = 3;
    // A line the filter refuses is neither written nor browsed back, and ends browsing.
    for (const char* line : {"a", "a", "b", "a", "login --token x"}) h.record(line);
    EXPECT_EQ(h.entries, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(h.position, 0u);
    EXPECT_EQ(test::read_file(dir.path() / "h"), "a\nb\na\n");
    h.position = 2;
    // Repeats the check with a refused line alone, so the reset can't come from an accepted one.
    h.record("login --token y");
    EXPECT_EQ(h.position, 0u);
    EXPECT_EQ(h.entries.size(), 3u);

    h.position = 2;
    h.enter_mode();
    EXPECT_TRUE(h.entries.empty());
    EXPECT_EQ(h.saved_entries.size(), 3u);
    // The browse position is put aside together with the entries it refers to.
    EXPECT_EQ(h.saved_position, 2u);
    h.record("in mode");
    // The file is unchanged, because record returns in a mode before it appends.
    EXPECT_EQ(test::read_file(dir.path() / "h"), "a\nb\na\n");
}

// The line shown while browsing is kept as the edit of its entry, as bash keeps it, until
// a line runs; the entries themselves are never changed.
TEST(History, BrowsingKeepsEditsUntilALineRuns) {
    history h;
    // Position 1 is "b" and position 2 is "a"; no file is set, so record touches memory only.
    h.entries = {"a", "b"};
    EXPECT_EQ(h.browse(false, "typed"), std::nullopt);  // Down with nothing browsed
    EXPECT_EQ(h.browse(true, "typed"), "b");
    // Moving up stores "b edited" for position 1, and moving down again brings it back in place of
    // "b".
    EXPECT_EQ(h.browse(true, "b edited"), "a");
    EXPECT_EQ(h.browse(true, "a"), std::nullopt);  // Up at the oldest
    EXPECT_EQ(h.browse(false, "a"), "b edited");
    EXPECT_EQ(h.browse(false, "b edited"), "typed");
    EXPECT_EQ(h.browse(true, "typed"), "b edited");
    EXPECT_EQ(h.browse(true, "b edited"), "a");
    EXPECT_EQ(h.browse(false, "a"), "b edited");
    // The shown text equals the entry again, so the edit is erased and the next Up gives plain
    // "b".
    EXPECT_EQ(h.browse(false, "b"), "typed");  // edited back to the entry: no edit kept
    EXPECT_EQ(h.browse(true, "typed"), "b");
    EXPECT_EQ(h.entries, (std::vector<std::string>{"a", "b"}));
    // Leaves an edit at position 1 for record to drop. The Ups after it then show c, b, a without
    // any edit.
    h.browse(true, "a edited");
    h.record("c");
    EXPECT_EQ(h.position, 0u);
    EXPECT_TRUE(h.edits.empty());
    EXPECT_EQ(h.browse(true, ""), "c");
    EXPECT_EQ(h.browse(true, "c"), "b");
    EXPECT_EQ(h.browse(true, "b"), "a");
}

TEST(HistoryStore, KeysAndStoredEntries) {
    test::scratch_directory dir("repl-store");
    local_storage_backend store(dir.path());
    EXPECT_EQ(store.file("cmd_history_ab c").filename(), "cmd_history_ab%20c");
    // The hex escape ends at the slash, so the last two bytes are 0xC3 and '/', both encoded with
    // upper-case digits.
    EXPECT_EQ(store.file("-_.!~*'()\xc3/").filename(), "-_.!~*'()%C3%2F");

    test::scoped_environment env("XDG_STATE_HOME", dir.path().c_str());
    const auto directory = dir.path() / "pelk" / "local_storage";
    // Only the string in this array is loaded; the text after the array in the next file makes
    // that store load nothing.
    test::write_file(directory / "cmd_history_a", "[1,\"kept\",null]");
    test::write_file(directory / "cmd_history_b", "[\"x\"] trailing");

    history a;
    a.set_id("a");
    EXPECT_EQ(a.entries, std::vector<std::string>{"kept"});
    history b;
    b.set_id("b");
    EXPECT_TRUE(b.entries.empty());

    // Taken only after set_id, which locks the same mutex itself. record needs it held.
    std::lock_guard lock(a.mutex);
    a.filter = [](std::string_view line) { return line != "line 600"; };
    for (int i = 1; i <= 600; ++i) a.record("line " + std::to_string(i));
    const std::string stored = test::read_file(directory / "cmd_history_a");
    EXPECT_EQ(stored.rfind("[\"line 100\",", 0), 0u) << stored.substr(0, 40);
    EXPECT_NE(stored.find("\"line 599\"]"), std::string::npos);
    EXPECT_EQ(status_of(directory / "cmd_history_a").st_mode & 0777, 0600u);
    // The directory existed before set_id, so this mode doesn't come from the mkdir call.
    EXPECT_EQ(status_of(directory).st_mode & 0777, 0700u);
}

// A store directory others can write to is refused: nothing planted there is followed.
TEST(HistoryStore, AStoreDirectoryOthersCanWriteIsRefused) {
    test::scratch_directory dir("repl-store");
    test::scoped_environment env("XDG_STATE_HOME", dir.path().c_str());
    const auto directory = dir.path() / "pelk" / "local_storage";
    fs::create_directories(directory);
    // The owner is right and it is a real directory; the write bits for group and others alone
    // cause the refusal.
    fs::permissions(directory, fs::perms::all);
    const auto victim = dir.path() / "victim";
    test::write_file(victim, "precious");
    // Writing through a temporary file of this name would follow the link and overwrite the
    // victim.
    fs::create_symlink(victim, directory / "cmd_history_x.tmp");

    testing::internal::CaptureStderr();
    history h;
    h.set_id("x");
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("is not a directory of this user that only this user can write"), std::string::npos);
    // With no store attached, record skips persist, and the direct call to persist returns at
    // once.
    EXPECT_EQ(h.storage, nullptr);
    {
        std::lock_guard lock(h.mutex);
        h.record("secret");
        h.persist();
    }
    EXPECT_EQ(test::read_file(victim), "precious");

    // Even a backend made for such a directory writes through a fresh file only.
    local_storage_backend store(directory);
    store.set_item("cmd_history_x", "[\"secret\"]");
    EXPECT_EQ(test::read_file(victim), "precious");
    EXPECT_EQ(test::read_file(directory / "cmd_history_x"), "[\"secret\"]");
}

}  // namespace
}  // namespace ze::console::repl
