#include "core/filesystem/untrusted_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"

namespace fs = std::filesystem;
using ze::core::filesystem::untrusted_entry_error;
using ze::core::filesystem::untrusted_read;
using ze::core::filesystem::untrusted_tree;

namespace {

// A tree with what a confined step could plant in it, and a file of the user's outside
// it that nothing may reach.
class UntrustedTree : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tree_dir_ / "objects");
        ze::test::write_file(victim_, "the user's\n");
        fs::create_directories(outside_ / "deep");
        ze::test::write_file(tree_dir_ / "objects/own.o.cmd", "c++ -c own.cpp\n");
        fs::create_symlink(victim_, tree_dir_ / "objects/link.o.cmd");
        fs::create_directory_symlink(outside_, tree_dir_ / "objects/sub");
        ASSERT_EQ(::mkfifo((tree_dir_ / "objects/fifo.o.d").c_str(), 0600), 0);
        fs::create_directory(tree_dir_ / "objects/directory.o.d");
        ze::test::write_file(tree_dir_ / "objects/file", "x");
    }

    bool victim_intact() const { return fs::exists(victim_) && ze::test::read_file(victim_) == "the user's\n"; }

    ze::test::scratch_directory scratch_{"pelk-untrusted"};
    const fs::path tree_dir_ = scratch_ / "tree";
    const fs::path victim_ = scratch_ / "victim.txt";
    const fs::path outside_ = scratch_ / "outside";
};

TEST_F(UntrustedTree, ReadsOnlyRegularFilesAtTheirOwnNames) {
    const untrusted_tree tree(tree_dir_);
    struct read_case {
        fs::path path;
        untrusted_read::state found;
        std::string damage;
    };
    const read_case cases[] = {
        {"objects/own.o.cmd", untrusted_read::state::regular, ""},
        {tree_dir_ / "objects/own.o.cmd", untrusted_read::state::regular, ""},
        {"objects/missing.o.cmd", untrusted_read::state::missing, ""},
        {"nowhere/missing.o.cmd", untrusted_read::state::missing, ""},
        {"objects/link.o.cmd", untrusted_read::state::damaged, "a symbolic link"},
        {"objects/sub/deep", untrusted_read::state::damaged, "a symbolic link"},
        {"objects/fifo.o.d", untrusted_read::state::damaged, "a FIFO"},  // and no wait for a writer
        {"objects/directory.o.d", untrusted_read::state::damaged, "a directory"},
        {"objects/file/x", untrusted_read::state::damaged, "a file where a directory should be"},
        {"objects/../../victim.txt", untrusted_read::state::damaged, "a path that leaves its directory"},
        {victim_, untrusted_read::state::damaged, "a path that leaves its directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const untrusted_read got = tree.read(c.path);
        EXPECT_EQ(got.found, c.found);
        EXPECT_EQ(got.damage, c.damage);
        if (c.found == untrusted_read::state::regular) {
            EXPECT_EQ(got.bytes, "c++ -c own.cpp\n");
        }
    }
}

TEST_F(UntrustedTree, WritesAndRemovesNamesNeverWhatTheyPointTo) {
    const untrusted_tree tree(tree_dir_);
    // A link at the name is replaced by the new file.
    tree.replace("objects/link.o.cmd", "c++ -c link.cpp\n");
    EXPECT_FALSE(fs::is_symlink(tree_dir_ / "objects/link.o.cmd"));
    EXPECT_EQ(ze::test::read_file(tree_dir_ / "objects/link.o.cmd"), "c++ -c link.cpp\n");
    EXPECT_TRUE(victim_intact());

    // So is a FIFO, without waiting for a reader.
    tree.replace("objects/fifo.o.d", "own.o: own.cpp\n");
    EXPECT_TRUE(fs::is_regular_file(tree_dir_ / "objects/fifo.o.d"));

    // Missing directories are made; a link in place of one is damage, and nothing is
    // written where it points.
    tree.replace("objects/new/deeper/a.o.cmd", "c++\n", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(tree_dir_ / "objects/new/deeper/a.o.cmd").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THROW(tree.replace("objects/sub/planted", "x"), untrusted_entry_error);
    EXPECT_THROW(tree.replace("objects/sub/made/planted", "x"), untrusted_entry_error);
    EXPECT_THROW(tree.replace("../escaped", "x"), untrusted_entry_error);
    EXPECT_FALSE(fs::exists(outside_ / "planted"));
    EXPECT_FALSE(fs::exists(outside_ / "made"));
    EXPECT_FALSE(fs::exists(scratch_ / "escaped"));

    // Removal takes a link away, not its target; through a link it refuses.
    fs::create_symlink(victim_, tree_dir_ / "objects/again.o");
    EXPECT_TRUE(tree.remove("objects/again.o"));
    EXPECT_FALSE(fs::is_symlink(tree_dir_ / "objects/again.o"));
    EXPECT_TRUE(victim_intact());
    ze::test::write_file(outside_ / "deep/kept", "kept");
    EXPECT_THROW(tree.remove("objects/sub/deep/kept"), untrusted_entry_error);
    EXPECT_TRUE(fs::exists(outside_ / "deep/kept"));
    EXPECT_FALSE(tree.remove("objects/missing.o"));
    EXPECT_FALSE(tree.remove("nowhere/missing.o"));
    EXPECT_THROW(tree.remove(victim_), untrusted_entry_error);
    EXPECT_TRUE(victim_intact());
}

TEST_F(UntrustedTree, OpensAndDescribesWhatIsThere) {
    const untrusted_tree tree(tree_dir_);
    struct ::stat status {};
    const auto file = tree.open_regular("objects/own.o.cmd", &status);
    ASSERT_TRUE(file.valid());
    EXPECT_EQ(status.st_size, 15);
    EXPECT_FALSE(tree.open_regular("objects/missing").valid());
    EXPECT_THROW(tree.open_regular("objects/link.o.cmd"), untrusted_entry_error);
    EXPECT_THROW(tree.open_regular("objects/fifo.o.d"), untrusted_entry_error);

    const auto link = tree.status("objects/link.o.cmd");
    ASSERT_TRUE(link);
    EXPECT_TRUE(S_ISLNK(link->st_mode));
    EXPECT_FALSE(tree.status("objects/missing"));

    EXPECT_TRUE(tree.open_directory("objects").valid());
    EXPECT_FALSE(tree.open_directory("missing").valid());
    EXPECT_THROW(tree.open_directory("objects/sub"), untrusted_entry_error);
    try {
        tree.create_directories("objects/sub/x");
        ADD_FAILURE() << "made a directory through a link";
    } catch (const untrusted_entry_error& error) {
        EXPECT_EQ(error.path(), tree_dir_ / "objects/sub");
        EXPECT_EQ(std::string(error.what()), (tree_dir_ / "objects/sub").string() + ": a symbolic link");
    }
}

}  // namespace

namespace {

// Listing and removing whole directories: links inside are names, removed as such, and a
// link on the way is damage, so nothing outside the tree is listed or removed.
TEST_F(UntrustedTree, ListsAndRemovesDirectoriesWithoutLeavingTheTree) {
    const untrusted_tree tree(tree_dir_);
    ze::test::write_file(outside_ / "deep/kept", "kept");
    std::vector<std::string> names = tree.names("objects");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"directory.o.d", "fifo.o.d", "file", "link.o.cmd", "own.o.cmd", "sub"}));
    EXPECT_TRUE(tree.names("missing").empty());
    EXPECT_THROW(tree.names("objects/sub"), untrusted_entry_error);
    EXPECT_THROW(tree.names("objects/file"), untrusted_entry_error);
    EXPECT_THROW(tree.remove_all("objects/sub/deep"), untrusted_entry_error);

    fs::create_directories(tree_dir_ / "objects/directory.o.d/a/b");
    fs::create_directory_symlink(outside_, tree_dir_ / "objects/directory.o.d/a/b/out");
    ze::test::write_file(tree_dir_ / "objects/directory.o.d/a/b/c", "c");
    EXPECT_TRUE(tree.remove_all("objects"));
    EXPECT_FALSE(fs::exists(tree_dir_ / "objects"));
    EXPECT_FALSE(tree.remove_all("objects"));
    EXPECT_TRUE(fs::exists(outside_ / "deep/kept"));
    EXPECT_TRUE(victim_intact());
}

TEST_F(UntrustedTree, ASubtreeIsReachedWithoutLinksAndDamageInItsPlaceIsRemadeAsADirectory) {
    const untrusted_tree tree(tree_dir_);
    // Whatever stands where the subtree or a directory on its way should be.
    struct subtree_case {
        const char* what;
        fs::path path;
        std::string found;  // what opening without create reports
    } cases[] = {
        {"a relative link out of the tree", "objects/sub/below", "a symbolic link"},
        {"an absolute link", "objects/link.o.cmd", "a symbolic link"},
        {"a FIFO", "objects/fifo.o.d", "a FIFO"},
        {"a file", "objects/file/below", "a file where a directory should be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            const untrusted_tree opened(tree, c.path);
            ADD_FAILURE() << "opened " << opened.root();
        } catch (const untrusted_entry_error& error) {
            EXPECT_NE(error.found().find(c.found), std::string::npos) << error.what();
        }
        const untrusted_tree made(tree, c.path, true);
        EXPECT_EQ(made.root(), tree_dir_ / c.path);
        made.replace("written", "pelk's\n");
        EXPECT_EQ(ze::test::read_file(tree_dir_ / c.path / "written"), "pelk's\n");
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(tree_dir_ / c.path)));
    }
    // A missing one without create; the parent's own directories as they are.
    EXPECT_THROW(untrusted_tree(tree, "objects/missing"), fs::filesystem_error);
    EXPECT_EQ(untrusted_tree(tree, "objects").root(), tree_dir_ / "objects");
    EXPECT_THROW(untrusted_tree(tree, "../outside"), untrusted_entry_error);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty(outside_ / "deep"));
    EXPECT_TRUE(victim_intact());
}

// What a step left, a link in place of a directory, in a directory whose permission bits
// it took away: the repair gives the owner's rights back to what is the user's own, removes
// the link and makes the directory, never reaching what the link names. Run as an
// ordinary user, for whom the bits count (as root in a child that drops to nobody).
TEST_F(UntrustedTree, ARepairGivesItsOwnerBackTheRightsAStepTookFromItsDirectories) {
    const fs::path build = tree_dir_ / "build";
    fs::create_directories(build / "locked");
    fs::create_directory_symlink(outside_, build / "objects");
    fs::create_directory_symlink(outside_, build / "locked/objects");
    const auto repair = [&] {
        const untrusted_tree tree(tree_dir_);
        // Taken away from the directories themselves, the tree's root among them.
        fs::permissions(tree_dir_, fs::perms::owner_read | fs::perms::owner_exec);
        fs::permissions(build, fs::perms::owner_read | fs::perms::owner_exec);
        fs::permissions(build / "locked", fs::perms::none);
        const untrusted_tree objects(tree, "build/objects", true);
        objects.replace("index", "pelk's\n");
        const untrusted_tree locked(tree, "build/locked/objects/src", true);
        locked.replace("a.o", "pelk's\n");
    };
    if (::geteuid() == 0) {
        constexpr uid_t nobody = 65534;
        ASSERT_EQ(::lchown(scratch_.path().c_str(), nobody, nobody), 0);
        for (const auto& entry : fs::recursive_directory_iterator(scratch_.path())) {
            ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
        }
        EXPECT_EQ(ze::test::in_child([&] {
                      if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0) return 1;
                      repair();
                      return 0;
                  }),
                  0);
    } else {
        repair();
    }
    EXPECT_EQ(ze::test::read_file(build / "objects/index"), "pelk's\n");
    EXPECT_EQ(ze::test::read_file(build / "locked/objects/src/a.o"), "pelk's\n");
    for (const fs::path& directory : {tree_dir_, build, build / "locked"}) {
        EXPECT_EQ(fs::status(directory).permissions() & fs::perms::owner_all, fs::perms::owner_all) << directory;
    }
    EXPECT_TRUE(fs::is_empty(outside_ / "deep"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
    EXPECT_TRUE(victim_intact());
}

// A directory of another user's keeps its bits: the repair gives back only what is ours.
TEST_F(UntrustedTree, ARepairLeavesTheBitsOfAnotherUsersDirectoriesAlone) {
    PELK_REQUIRE(::geteuid() == 0, "root, to give a directory to another user");
    const fs::path theirs = tree_dir_ / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    fs::permissions(theirs, fs::perms::owner_read | fs::perms::owner_exec);
    const untrusted_tree tree(tree_dir_);
    (void)tree.repaired_directories("theirs/below");
    EXPECT_EQ(fs::status(theirs).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_exec);
}

TEST_F(UntrustedTree, ReadsWithALimitNeverReadPastIt) {
    const untrusted_tree tree(tree_dir_);
    const untrusted_read small = tree.read("objects/own.o.cmd", 15);
    EXPECT_TRUE(small);
    const untrusted_read large = tree.read("objects/own.o.cmd", 14);
    EXPECT_EQ(large.found, untrusted_read::state::damaged);
    EXPECT_EQ(large.damage, "larger than 14 bytes");
    EXPECT_EQ(ze::test::read_file(tree_dir_ / "objects/own.o.cmd"), "c++ -c own.cpp\n");
}

}  // namespace
