// A checkout's origin and detached HEAD read from its files, and everything git could read
// differently left to git.
#include "ze/pm/fetch/checkout_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/file_text.hpp"
#include "tests/support/scratch_directory.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::checkout_files;

// The configuration that several rows extend by a few lines, so that the addition alone explains a
// refusal. Its url carries a user name, which plain_origin returns as written.
const std::string plain =
    "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n\tlogallrefupdates = true\n"
    "[remote \"origin\"]\n\turl = http://alice@127.0.0.1:8080/git/dep.git\n"
    "\tfetch = +refs/heads/*:refs/remotes/origin/*\n";

// Runs plain_origin over a table of texts, without any file. Just the first two rows expect an
// origin; the others expect an empty optional, whether the text is refused or simply sets no
// origin.
TEST(CheckoutFiles, PlainOriginOnlyFromAPlainConfiguration) {
    struct row {
        const char* what;
        std::string config;
        std::optional<std::string> origin;
    };
    const std::optional<std::string> none;
    // Text added after plain shows that an origin already found is given up again; text added
    // before it shows that a good origin later does not make up for an earlier refusal.
    const row rows[] = {
        {"what git writes", plain, "http://alice@127.0.0.1:8080/git/dep.git"},
        {"comments, CRLF and capitals", "# mine\r\n[Remote \"origin\"]\r\n  URL=/srv/dep.git  \r\n; end\n", "/srv/dep.git"},
        {"another remote's url", "[remote \"upstream\"]\n\turl = /srv/other.git\n", none},
        {"no origin", "[core]\n\tbare = false\n", none},
        {"twice", plain + "[remote \"origin\"]\n\turl = /srv/other.git\n", none},
        {"an include", plain + "[include]\n\tpath = /tmp/elsewhere\n", none},
        {"a conditional include", "[includeIf \"gitdir:/w/\"]\n\tpath = x\n" + plain, none},
        {"a moved working tree", plain + "[core]\n\tworktree = /elsewhere\n", none},
        {"a bare repository", "[core]\n\tbare\n" + plain, none},
        {"extensions", plain + "[extensions]\n\tworktreeConfig = true\n", none},
        {"a quoted value", "[remote \"origin\"]\n\turl = \"/srv/dep.git\"\n", none},
        {"an escape", "[remote \"origin\"]\n\turl = /srv/de\\p.git\n", none},
        {"a comment after the value", "[remote \"origin\"]\n\turl = /srv/dep.git # old\n", none},
        {"a continued line", "[remote \"origin\"]\n\turl = /srv/\\\ndep.git\n", none},
        {"the old dotted section", "[remote.origin]\n\turl = /srv/dep.git\n", none},
        {"an escaped subsection", "[remote \"or\\igin\"]\n\turl = /srv/dep.git\n", none},
        {"a key on the section's line", "[remote \"origin\"] url = /srv/dep.git\n", none},
        {"a key before any section", "url = /srv/dep.git\n" + plain, none},
        {"an unclosed section", "[remote \"origin\"\n\turl = /srv/dep.git\n", none},
        {"a url without value", "[remote \"origin\"]\n\turl\n", none},
    };
    for (const auto& r : rows) {
        // EXPECT_EQ lets the remaining rows run after a failure, and r.what names the row that
        // failed.
        EXPECT_EQ(checkout_files::plain_origin(r.config), r.origin) << r.what;
    }
}

// Builds the least that read accepts, a .git directory with objects, refs, config and HEAD, then
// varies HEAD alone. The configuration stays good, so a refusal in the loop comes from HEAD.
TEST(CheckoutFiles, ReadsADetachedHeadOnly) {
    ze::test::scratch_directory dir("pelk-checkout-files");
    const fs::path checkout = dir.path() / "dep";
    fs::create_directories(checkout / ".git/objects");
    fs::create_directories(checkout / ".git/refs");
    ze::test::write_file(checkout / ".git/config", plain);
    // Forty hexadecimal digits, the length of a SHA-1 commit id; the short row drops one and has
    // 39.
    const std::string id(40, 'a');

    struct row {
        const char* what;
        std::string head;
        bool read;
    };
    const row rows[] = {
        {"detached", id + "\n", true},
        {"on a branch", "ref: refs/heads/main\n", false},
        {"without its line feed", id, false},
        {"a short id", id.substr(1) + "\n", false},
    };
    for (const auto& r : rows) {
        ze::test::write_file(checkout / ".git/HEAD", r.head);
        const auto files = checkout_files::read(checkout);
        // Compared before the contents, so a wrong refusal of the detached row fails here instead
        // of skipping the checks below.
        ASSERT_EQ(files.has_value(), r.read) << r.what;
        if (files) {
            EXPECT_EQ(files->head, id);
            EXPECT_EQ(files->origin, "http://alice@127.0.0.1:8080/git/dep.git");
        }
    }

    // A .git file (a linked working tree or a submodule) is git's to follow.
    ze::test::write_file(checkout / ".git/HEAD", id + "\n");
    // HEAD is made good again before the move, so the refusal below is due to .git being a file
    // and not to its contents. The rename must also come first, to free the name for that file.
    fs::rename(checkout / ".git", dir.path() / "elsewhere");
    ze::test::write_file(checkout / ".git", "gitdir: " + (dir.path() / "elsewhere").string() + "\n");
    EXPECT_FALSE(checkout_files::read(checkout));
    // A checkout that does not exist gives an empty result too, not an exception, as read uses the
    // error_code forms of the filesystem calls.
    EXPECT_FALSE(checkout_files::read(dir.path() / "missing"));
}

}  // namespace
