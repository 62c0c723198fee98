// Dependencies on packages of an index, end to end: `pelk fetch --index` resolves them in
// rounds against python3's http.server serving a directory of package records, fetches
// the chosen commits from git http-backend behind nginx and pins them; `pelk dependency
// update` moves them, `pelk outdated` compares them; and indexes that fail, lie or never
// answer leave the lock as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/git_http_server.hpp"
#include "tests/support/listening_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

// The output of a shell command run in the directory, without its last line feed.
std::string run_sh(const fs::path& directory, const std::string& command) {
    // Any non-zero exit is recorded as a non-fatal failure, since a fatal assertion returns
    // nothing and so can't be used in a function that returns a string. The caller therefore
    // carries on with whatever the command printed, possibly an empty string.
    run_options options;
    options.directory = directory;
    const auto result = run({"sh", "-c", command}, options);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.err;
    // Every trailing line feed goes, not just one, so that a hash printed by git rev-parse can be
    // compared directly and spliced into JSON.
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Counts the occurrences of part in text. The search resumes one character after the last match,
// so overlapping matches count too: "aa" occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Joins the items with ", " inside square brackets and adds no quotes of its own, so each item
// must already be valid JSON, such as a complete object. No items give "[]".
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return "[" + out + "]";
}

// The peers every test shares: the repository json, whose commit for each of 1.0, 1.5,
// 2.1 and 1.6 makes json() return a different number, served by git http-backend; an
// index whose records each test writes under a directory of its own; and an index that
// accepts connections and never answers.
struct peers {
    // Builds the repository first and starts the index servers last, because each step uses paths
    // the earlier ones made. The bare clone is taken only after the last commit, so it holds all
    // four versions.
    peers() {
        const fs::path work = dir.path() / "work";
        fs::create_directories(work);
        run_sh(work, "git -c init.defaultBranch=main init -q");
        write_file(work / "json.h", "#pragma once\nint json();\n");
        // Goes up before it is written, so json() returns 1 in version 1.0, 2 in 1.5, 3 in 2.1 and
        // 4 in 1.6.
        int number = 0;
        // This is the order of the commits, not of the versions: 1.6 comes last and is therefore
        // the tip of the branch, which the test of a plain git dependency relies on.
        for (const std::string version : {"1.0", "1.5", "2.1", "1.6"}) {
            write_file(work / "package.json", R"({"schema": 6, "target": {"name": "json", "version": ")" + version +
                                                  R"(", "type": "static-library", "sources": ["json.cpp"], )"
                                                  R"("include_directories": ["."]}})" "\n");
            write_file(work / "json.cpp", "#include \"json.h\"\nint json() { return " + std::to_string(++number) + "; }\n");
            // The identity is passed on the command line, so the commit works on a machine where
            // git has no user configured.
            run_sh(work, "git add -A && git -c user.name=t -c user.email=t@t commit -q -m " + version);
            commits[version] = run_sh(work, "git rev-parse HEAD");
        }
        // The git server is optional. Without it the repository is named by its plain path on
        // disk, and tests that want the address answering 500 under /broken/ have to check git for
        // null first.
        if (ze::test::git_http_server::available()) {
            git = std::make_unique<ze::test::git_http_server>(dir.path() / "http",
                                                             "    location /broken/ { return 500; }\n");
        }
        // The clone goes where the server looks for repositories, if there is one, so that the
        // file name json.git and the address /git/json.git mean the same repository.
        const fs::path bare = git ? git->repositories() / "json.git" : dir.path() / "json.git";
        run_sh(dir.path(), "git clone -q --bare work '" + bare.string() + "'");
        repository = git ? git->url("/git/json.git") : bare.string();

        fs::create_directories(records);
        // http.server writes one line for each request to its standard error, which is appended
        // here. The tests count requests by searching this file.
        const std::string log = (dir.path() / "index.log").string();
        index = ze::test::listening_peer([&](std::uint16_t port) {
            // The word "sh" after the script becomes $0, so the directory, the port and the log
            // arrive as $1, $2 and $3 and no quoting in the script depends on their contents. The
            // exec replaces the shell with python3, so the process that was started is the server
            // itself.
            return std::vector<std::string>{
                "sh", "-c", "exec python3 -m http.server --bind 127.0.0.1 --directory \"$1\" \"$2\" 2>>\"$3\"", "sh",
                records.string(), std::to_string(port), log};
        });
        // Accepted connections are kept in the list held, because Python closes a socket once
        // nothing refers to it. The client would then see its connection end instead of waiting
        // for an answer.
        silent = ze::test::listening_peer([](std::uint16_t port) {
            return std::vector<std::string>{"python3", "-c",
                                            "import socket, sys\n"
                                            "s = socket.socket()\n"
                                            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                            "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                                            "s.listen(16)\n"
                                            "held = []\n"
                                            "while True:\n"
                                            "    held.append(s.accept())\n",
                                            std::to_string(port)};
        });
        // A constructor can't use a fatal assertion, so an exception stops the suite from running
        // against servers that are not there.
        if (!index.process || !silent.process) throw std::runtime_error("the index stand-ins did not listen");
    }

    // Declared first because records is initialised from it. Members are destroyed in reverse
    // order, so the servers, which use files below this directory, go before it does.
    temp_dir dir;
    // Maps a version such as "1.5" to the full hash of the commit that holds it.
    std::map<std::string, std::string> commits;
    std::unique_ptr<ze::test::git_http_server> git;
    // What the records and manifests give as the repository of json: an http address when git is
    // set, otherwise a path.
    std::string repository;
    const fs::path records = dir.path() / "records";
    ze::test::listening_peer index;
    ze::test::listening_peer silent;
};

// Runs pelk against peers shared by the whole suite while keeping the tests apart. Each test has
// its own project and configuration directories, and its name serves both as its directory under
// records and as the path in its index address, so its requests can be told from others in the
// common log.
class index_resolution : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the repository is built and the servers are
    // started a single time.
    static void SetUpTestSuite() { shared = new peers(); }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    // The name has to be known before index_url() or publish() is called, since both build their
    // paths from it.
    void SetUp() override {
        name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(config);
    }

    // The address of this test's index: its own directory of the shared one.
    std::string index_url() const { return "http://127.0.0.1:" + std::to_string(shared->index.port) + "/" + name; }
    // Reads the file afresh at each call. The log keeps growing over the suite, so counts taken
    // from it must include the test's name in what they search for.
    std::string index_log() const { return read_file(shared->dir.path() / "index.log"); }
    // Matches the whole request line, so requests for other packages or from other tests do not
    // count.
    std::size_t index_requests() const { return count(index_log(), "\"GET /" + name + "/json HTTP/1.1\""); }

    // The record of json listing the versions, each with the commit given or its own.
    void publish(const std::vector<std::string>& versions, const std::map<std::string, std::string>& commits = {}) {
        // An entry in commits replaces the real hash of that version, so {"1.5", "main"} publishes
        // 1.5 with a branch name as its commit. A version without an entry must be one that peers
        // committed, or at() throws.
        std::vector<std::string> listed;
        for (const auto& version : versions) {
            const auto given = commits.find(version);
            listed.push_back(R"({"version": ")" + version + R"(", "repository": ")" + shared->repository +
                             R"(", "commit": ")" + (given != commits.end() ? given->second : shared->commits.at(version)) +
                             "\"}");
        }
        // The record is replaced as a whole, so versions and altered commits from an earlier call
        // are gone. The file is called plain "json" because its path is the path of the request.
        write_file(shared->records / name / "json",
                   R"({"name": "json", "versions": )" + quoted_list(listed) + R"(, "yanked": []})" + "\n");
    }

    // The project app (json >= 1.0) with its member lib (json < 2.0).
    fs::path workspace(const std::string& app_constraint = ">= 1.0") {
        // Of 1.0, 1.5 and 2.1, app alone would take 2.1, while both constraints together leave 1.5
        // as the newest. A second call in the same test rewrites the same directory and leaves its
        // .pelk in place.
        const fs::path app = dir.path() / "app";
        write_file(app / "main.cpp", "#include <json.h>\nint main() { return json() > 0 ? 0 : 1; }\n");
        write_file(app / "package.json",
                   R"({"schema": 6, "target": {"name": "app", "type": "executable", "sources": ["main.cpp"], )"
                   R"("dependencies": ["json )" + app_constraint + R"("]}, "members": ["lib"]})" + "\n");
        write_file(app / "lib/lib.cpp", "int lib() { return 1; }\n");
        write_file(app / "lib/package.json",
                   R"({"schema": 6, "target": {"name": "lib", "type": "static-library", "sources": ["lib.cpp"], )"
                   R"("dependencies": ["json < 2.0"]}})" "\n");
        return app;
    }

    run_result pelk(const fs::path& directory, std::vector<std::string> arguments) {
        return run_pelk(arguments, in(directory));
    }
    run_options in(const fs::path& directory) const {
        run_options options = project_run(directory);
        options.unset.insert(options.unset.end(), {"PELK_TOKEN", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
        options.set["NO_PROXY"] = "*";
        options.set["XDG_CONFIG_HOME"] = config.string();
        return options;
    }
    // Asks the checkout itself, so a test can tell that the sources moved along with the lock and
    // not just the lock's text.
    std::string head(const fs::path& app) const { return run_sh(app / ".pelk/sources/json", "git rev-parse HEAD"); }

    // A workspace whose lock pins json 1.5 from this test's index.
    fs::path pinned_workspace() {
        // 2.1 is published as well, so the pin at 1.5 comes from lib's constraint and not from a
        // lack of newer versions.
        publish({"1.0", "1.5", "2.1"});
        const fs::path app = workspace();
        const auto fetched = pelk(app, {"fetch", "--index", index_url()});
        EXPECT_EQ(fetched.status, 0) << fetched.err;
        return app;
    }

    static peers* shared;
    std::string name;
    temp_dir dir;
    const fs::path config = dir.path() / "config";
};

// A static data member that is not inline needs this one definition outside the class. It stays
// null until SetUpTestSuite runs.
peers* index_resolution::shared = nullptr;

// Takes one workspace through its life: a fetch that pins 1.5, a fetch without an index, a
// comparison, an update to 1.6, an update with nothing to do, and a build. Each step starts from
// the lock the one before it left, so their order matters.
TEST_F(index_resolution, rounds_pin_what_suits_everybody_and_update_moves_it) {
    publish({"1.0", "1.5", "2.1"});
    const fs::path app = workspace();
    const auto fetched = pelk(app, {"fetch", "--index", index_url()});
    // Fatal, because everything below reads the lock and the checkout this fetch makes.
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    // 2.1 suits app alone; lib then restarts the round, which takes 1.5 at once.
    EXPECT_EQ(index_requests(), 2u) << index_log();
    // The lock has to name the version, its commit, the index it came from and the repository, and
    // it is kept to compare with the lock after the offline fetch.
    const std::string lock = read_file(app / ".pelk/lock.json");
    for (const std::string& expected :
         {std::string(R"("version": "1.5")"), shared->commits.at("1.5"), index_url(), shared->repository}) {
        EXPECT_NE(lock.find(expected), std::string::npos) << expected << " in " << lock;
    }
    EXPECT_EQ(head(app), shared->commits.at("1.5"));

    // Without an index the lock alone decides: nothing is asked, nothing written.
    const auto offline = pelk(app, {"fetch", "--index", "off"});
    EXPECT_EQ(offline.status, 0) << offline.err;
    // The count is a running total, so staying at 2 means that the offline fetch added no request.
    EXPECT_EQ(index_requests(), 2u);
    EXPECT_EQ(read_file(app / ".pelk/lock.json"), lock);

    const auto outdated = pelk(app, {"outdated", "--index", index_url()});
    EXPECT_EQ(outdated.status, 0) << outdated.err;
    // The wanted column shows 2.1, which app's own ">= 1.0" accepts, although lib's "< 2.0" is
    // what holds the lock at 1.5.
    EXPECT_EQ(outdated.out, "package  locked  wanted  latest\njson     1.5     2.1     2.1\n");

    // 1.6 appears in the index only now. It is the newest version below 2.0, so the update has to
    // choose it and pass over 2.1.
    publish({"1.0", "1.5", "2.1", "1.6"});
    const auto updated = pelk(app, {"dependency", "update", "json", "--index", index_url()});
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(updated.out, "json 1.5 -> 1.6\n");
    EXPECT_EQ(head(app), shared->commits.at("1.6"));
    const auto again = pelk(app, {"dependency", "update", "json", "--index", index_url()});
    EXPECT_EQ(again.status, 0) << again.err;
    // Standard output carries only moves, so it is empty here, and the notice that nothing changed
    // goes to standard error.
    EXPECT_EQ(again.out, "");
    EXPECT_NE(again.err.find("json is at the newest the manifest accepts"), std::string::npos) << again.err;

    // Compiles app against the commit the update checked out, which shows that the new pin is
    // usable.
    const auto built = pelk(app, {"build"});
    EXPECT_EQ(built.status, 0) << built.err;
}

// Each row alters the record or the command so that pelk must refuse, then checks that lock and
// checkout are untouched. One workspace serves all rows, which works because every refusal has to
// leave it as it was found.
TEST_F(index_resolution, refusals_leave_the_lock_byte_for_byte) {
    const fs::path app = pinned_workspace();
    const std::string lock = read_file(app / ".pelk/lock.json");
    const std::string pinned = shared->commits.at("1.5");
    struct row {
        const char* what;
        std::map<std::string, std::string> commits;  // given to 1.5 in the record
        std::vector<std::string> arguments;
        std::string message;
    };
    // Forty hexadecimal digits have the form of a full commit, so this row is refused because the
    // hash differs from the locked one. The row with "main" is refused for its form.
    const std::string moved = std::string(40, 'e');
    const std::vector<row> rows{
        {"a published version whose commit changed", {{"1.5", moved}}, {"fetch", "--index", index_url()},
         "json 1.5 is locked at commit " + pinned + ", but " + index_url() + " now says it is " + moved +
             ". A published version never changes"},
        {"a branch where the commit belongs", {{"1.5", "main"}}, {"fetch", "--index", index_url()},
         index_url() + " gives json 1.5 no full commit"},
        {"an update of a dependency the lock does not pin", {}, {"dependency", "update", "nosuch", "--index", index_url()},
         (app / ".pelk/lock.json").string() + " pins no dependency named nosuch"},
        {"an update without an index to choose from", {}, {"dependency", "update", "json", "--index", "off"},
         "json was not updated: no index gave a version of it, so the lock keeps json 1.5"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Published again for each row, so the altered commit of one row does not carry over into
        // the next.
        publish({"1.0", "1.5", "2.1"}, r.commits);
        const auto refused = pelk(app, r.arguments);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find(r.message), std::string::npos) << refused.err;
        EXPECT_EQ(read_file(app / ".pelk/lock.json"), lock);
        EXPECT_EQ(head(app), pinned);
    }

    // A constraint no version can meet, in a workspace without a lock.
    const fs::path odd = workspace("=> 1");
    // workspace() returned the same directory as before, so the lock pinning 1.5 is still there
    // and has to go for resolution to start from nothing.
    fs::remove_all(odd / ".pelk");
    // The last row left an unaltered record, but writing it here keeps this part independent of
    // the rows above.
    publish({"1.0", "1.5", "2.1"});
    // Its lines are the same whatever command ends with it.
    for (const std::vector<std::string>& command : {std::vector<std::string>{"fetch", "--index", index_url()},
                                                    {"dependency", "update", "--index", index_url()}}) {
        SCOPED_TRACE(command[0]);
        const auto unsuited = pelk(odd, command);
        EXPECT_EQ(unsuited.status, 1);
        // The expected text runs from app's requirement straight to the published versions, so a
        // line for lib's "json < 2.0" between them would fail the test.
        EXPECT_NE(unsuited.err.find("error: No version of json in " + index_url() +
                                    " suits everybody:\n  app needs json => 1\n  published: 1.0, 1.5, 2.1\n"),
                  std::string::npos)
            << unsuited.err;
        // A failed resolution must not leave a lock behind, and the second command also depends on
        // finding none.
        EXPECT_FALSE(fs::exists(odd / ".pelk/lock.json"));
    }
}

// Offers several kinds of useless answer to a workspace that is already pinned. The fetch must
// still succeed from the lock, with one warning.
TEST_F(index_resolution, an_index_that_fails_warns_once_and_keeps_the_pins) {
    const fs::path app = pinned_workspace();
    const std::string lock = read_file(app / ".pelk/lock.json");
    // Both files are served as ordinary successful answers, so it is their content that has to be
    // rejected, not a status. The second resembles a sign-in page given in place of the record.
    write_file(shared->records / "text/json", "not an index\n");
    write_file(shared->records / "html/json", "<!DOCTYPE html><html><body>Sign in</body></html>\n");
    const std::string base = "http://127.0.0.1:" + std::to_string(shared->index.port);
    std::vector<std::string> failing{base + "/text", base + "/html"};
    // This address answers with status 500, and is tried only where the git server could be
    // started.
    if (shared->git) failing.push_back(shared->git->url("/broken"));
    for (const std::string& address : failing) {
        SCOPED_TRACE(address);
        const auto fetched = pelk(app, {"fetch", "--index", address});
        EXPECT_EQ(fetched.status, 0) << fetched.err;
        // Exactly one warning is expected although both app and lib depend on json.
        EXPECT_EQ(count(fetched.err, "Dependencies the lock file does not pin are left to the sysroot (PELK_INDEX=off "
                                     "silences this)"),
                  1u)
            << fetched.err;
        EXPECT_EQ(read_file(app / ".pelk/lock.json"), lock);
    }
}

TEST_F(index_resolution, an_update_of_a_git_dependency_reports_commits) {
    const fs::path app = dir.path() / "tip";
    write_file(app / "main.cpp", "#include <json.h>\nint main() { return json() > 0 ? 0 : 1; }\n");
    write_file(app / "package.json",
               R"({"schema": 6, "target": {"name": "tip", "type": "executable", "sources": ["main.cpp"], )"
               R"("dependencies": [{"name": "json", "repository": ")" + shared->repository + R"("}]}})" + "\n");
    // The lock is written by hand at the oldest commit. The update is expected to reach the commit
    // of 1.6 because that is the branch tip, even though 2.1 is the higher version.
    const std::string old = shared->commits.at("1.0");
    const std::string tip = shared->commits.at("1.6");
    write_file(app / ".pelk/lock.json", R"({"schema": 2, "dependencies": [{"name": "json", "repository": ")" +
                                            shared->repository + R"(", "revision": "", "commit": ")" + old + "\"}]}\n");
    const auto updated = pelk(app, {"dependency", "update"});
    EXPECT_EQ(updated.status, 0) << updated.err;
    // Without an index there are no versions to report, so the line shows the first 12 characters
    // of each commit.
    EXPECT_EQ(updated.out, "json " + old.substr(0, 12) + " -> " + tip.substr(0, 12) + "\n");
    EXPECT_EQ(head(app), tip);
}

// An update stopped while the index keeps it waiting loses no pin, whatever stops it;
// left alone, the wait ends after the index time-out with the pin kept.
TEST_F(index_resolution, a_silent_index_never_costs_a_pin) {
    const fs::path app = pinned_workspace();
    const std::string lock = read_file(app / ".pelk/lock.json");
    const std::string silent = "http://127.0.0.1:" + std::to_string(shared->silent.port);
    // INT can be handled by the program and KILL cannot, so the pin has to survive both an orderly
    // stop and one that leaves no chance to restore anything.
    for (const char* signal : {"INT", "KILL"}) {
        SCOPED_TRACE(signal);
        // timeout sends the signal after 3 seconds, so pelk must still be waiting for the index by
        // then. An update that finished sooner with success would give status 0 and fail the check
        // below.
        const auto stopped = run({"timeout", "-s", signal, "3", (prefix() / "bin" / "pelk").string(), "dependency",
                                  "update", "json", "--index", silent},
                                 in(app));
        EXPECT_NE(stopped.status, 0);
        EXPECT_EQ(read_file(app / ".pelk/lock.json"), lock);
    }
    // No signal this time: the fetch gives up on the index by itself, warns once and succeeds with
    // what the lock pins.
    const auto waited = pelk(app, {"fetch", "--index", silent});
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(count(waited.err, "PELK_INDEX=off silences this"), 1u) << waited.err;
    EXPECT_EQ(read_file(app / ".pelk/lock.json"), lock);
    EXPECT_EQ(head(app), shared->commits.at("1.5"));
}

// The package y, versions 1 to 40, whose version k holds a project that needs y < k
// (named ring: a target may not name itself as a dependency). Every round's choice meets a
// requirement that excludes it, so the budget of rounds runs out.
TEST_F(index_resolution, resolution_gives_up_after_32_rounds) {
    const fs::path repository = dir.path() / "ring.git";
    std::string stream;
    // Writes the history as one fast-import stream instead of running git commit forty times. Each
    // commit replaces package.json and carries its version as its mark, so version 40 needs y <
    // 40, version 39 needs y < 39, and so on.
    for (int version = 1; version <= 40; ++version) {
        const std::string manifest = R"({"schema": 6, "target": {"name": "ring", "type": "header-library", )"
                                     R"("dependencies": ["y < )" + std::to_string(version) + "\"]}}\n";
        // The number after "data" must be the exact byte length of what follows, including the
        // manifest's own line feed. "data 0" is an empty commit message.
        stream += "commit refs/heads/main\nmark :" + std::to_string(version) +
                  "\ncommitter t <t@t> 0 +0000\ndata 0\nM 644 inline package.json\ndata " +
                  std::to_string(manifest.size()) + "\n" + manifest + "\n";
    }
    write_file(dir.path() / "ring.stream", stream);
    // With -C git runs inside ring.git, so "../ring.marks" lands beside the stream. The
    // redirection is done by the shell, which is still in the outer directory.
    run_sh(dir.path(),
           "git init -q --bare ring.git && git -C ring.git fast-import --quiet --export-marks=../ring.marks "
           "< ring.stream");
    std::vector<std::string> versions;  // ":MARK COMMIT" lines, the mark being the version
    const std::string marks = read_file(dir.path() / "ring.marks");
    for (std::size_t start = 0; start < marks.size();) {
        // A last line without a line feed ends at the end of the text, and start then passes the
        // size, which ends the loop.
        const std::size_t end = std::min(marks.find('\n', start), marks.size());
        const std::string entry = marks.substr(start, end - start);
        // For an entry ":7 HASH" this takes the text between the colon and the blank, "7", as the
        // version and everything after the blank as the commit.
        versions.push_back(R"({"version": ")" + entry.substr(1, entry.find(' ') - 1) + R"(", "repository": ")" +
                           repository.string() + R"(", "commit": ")" + entry.substr(entry.find(' ') + 1) + "\"}");
        start = end + 1;
    }
    // Were there fewer than 32 versions, resolution could run out of candidates before it runs out
    // of rounds, and the test would no longer reach the limit.
    ASSERT_EQ(versions.size(), 40u);
    write_file(shared->records / name / "y", R"({"name": "y", "versions": )" + quoted_list(versions) + "}\n");
    const fs::path app = dir.path() / "app";
    write_file(app / "package.json", R"({"schema": 6, "target": {"name": "app", "type": "header-library", )"
                                     R"("dependencies": ["y"]}})" "\n");
    const auto fetched = pelk(app, {"fetch", "--index", index_url()});
    EXPECT_EQ(fetched.status, 1);
    EXPECT_NE(fetched.err.find("Couldn't settle on one version of every dependency in " + app.string()),
              std::string::npos)
        << fetched.err;
    // One request for y is expected per round, so the log shows how many rounds ran.
    EXPECT_EQ(count(index_log(), "\"GET /" + name + "/y HTTP/1.1\""), 32u);
    EXPECT_FALSE(fs::exists(app / ".pelk/lock.json"));
}

// A git dependency whose repository is a workspace: greet needs its sibling phrases, and the
// member tool (which nothing here needs) needs both. The index publishes a phrases of its
// own. On a first build as after a fetch, greet is built against the repository's phrases,
// installed into the sysroot before greet compiles; the index is never asked for phrases nor
// pinned for it, and tool is not built.
TEST_F(index_resolution, a_fetched_workspace_serves_its_own_members_before_the_index) {
    // Turns a directory into a repository with one commit, clones it bare and returns the commit's
    // hash. It has to be called after all files are written, because later ones would be missing
    // from the clone.
    const auto commit_all = [&](const fs::path& work, const std::string& bare) {
        run_sh(work, "git -c init.defaultBranch=main init -q && git add -A && "
                     "git -c user.name=t -c user.email=t@t commit -q -m one");
        run_sh(dir.path(), "git clone -q --bare '" + work.string() + "' '" + bare + "'");
        return run_sh(work, "git rev-parse HEAD");
    };
    // Writes a static library with a single function. The manifest's target object is left open on
    // purpose: extra must begin by closing it or adding to it, so "}" alone makes a plain library,
    // and greet's text adds dependencies, closes the target and then lists members.
    const auto library = [](const fs::path& at, const std::string& name, const std::string& says,
                            const std::string& extra) {
        write_file(at / (name + ".h"), "#pragma once\nconst char* " + name + "();\n");
        write_file(at / (name + ".cpp"), says);
        write_file(at / "package.json", R"({"schema": 6, "target": {"name": ")" + name +
                                            R"(", "type": "static-library", "sources": [")" + name +
                                            R"(.cpp"], "include_directories": ["."])" + extra + "}\n");
    };

    // This library differs from the repository's phrases in the text it returns, so the output of
    // app shows which of the two was linked.
    const fs::path squat = dir.path() / "squat";
    library(squat, "phrases", "const char* phrases() { return \"phrases of the index\"; }\n", "}");
    const std::string squat_commit = commit_all(squat, (dir.path() / "squat.git").string());
    write_file(shared->records / name / "phrases",
               R"({"name": "phrases", "versions": [{"version": "9.0", "repository": ")" +
                   (dir.path() / "squat.git").string() + R"(", "commit": ")" + squat_commit + "\"}]}\n");

    const fs::path greet = dir.path() / "greet";
    library(greet, "greet", "#include \"greet.h\"\n#include <phrases.h>\nconst char* greet() { return phrases(); }\n",
            R"(, "dependencies": ["phrases"]}, "members": ["phrases", "tool"])");
    library(greet / "phrases", "phrases", "const char* phrases() { return \"phrases of the repository\"; }\n", "}");
    write_file(greet / "tool/tool.cpp", "#include <greet.h>\n#include <phrases.h>\nint main() { return greet() == phrases(); }\n");
    write_file(greet / "tool/package.json",
               R"({"schema": 6, "target": {"name": "tool", "type": "executable", "sources": ["tool.cpp"], )"
               R"("dependencies": ["greet", "phrases"]}})" "\n");
    // The server's directory is shared by the suite, so the test's name is put in front to keep
    // this repository from colliding with another.
    const std::string bare = shared->git ? (shared->git->repositories() / (name + "-greet.git")).string()
                                         : (dir.path() / "greet.git").string();
    commit_all(greet, bare);
    const std::string repository = shared->git ? shared->git->url("/git/" + name + "-greet.git") : bare;

    const fs::path app = dir.path() / "app-of-greet";
    write_file(app / "main.cpp", "#include <greet.h>\n#include <cstdio>\nint main() { std::puts(greet()); }\n");
    write_file(app / "package.json",
               R"({"schema": 6, "target": {"name": "app", "type": "executable", "sources": ["main.cpp"], )"
               R"("dependencies": [{"name": "greet", "repository": ")" + repository + R"("}]}})" "\n");
    run_options options = in(app);
    // Set in the environment, so build and fetch run with the same index and the absence of
    // requests for phrases is not due to the index being off.
    options.set["PELK_INDEX"] = index_url();
    // A first build, then the fetch that asks the index, then a first build after it.
    for (const std::string command : {"build", "fetch", "build"}) {
        SCOPED_TRACE(command);
        // Sources and lock stay while build results and sysroot go, so the second build has to
        // install phrases again before greet can compile. In the first round there is nothing to
        // remove, which remove_all accepts.
        if (command == "build") {
            fs::remove_all(app / ".pelk/build");
            fs::remove_all(app / ".pelk/sysroot");
        }
        const auto result = run_pelk({command}, options);
        ASSERT_EQ(result.status, 0) << result.err;
        // After the fetch this runs the program left by the build before it, since only a build
        // round deletes it.
        EXPECT_EQ(run_sh(app, "./.pelk/build/app/app"), "phrases of the repository");
        EXPECT_TRUE(fs::exists(app / ".pelk/build/phrases"));
        EXPECT_FALSE(fs::exists(app / ".pelk/build/tool"));
        // phrases comes from inside greet's checkout, so it must not get a checkout of its own.
        EXPECT_FALSE(fs::exists(app / ".pelk/sources/phrases"));
        const std::string lock = read_file(app / ".pelk/lock.json");
        EXPECT_NE(lock.find("\"greet\""), std::string::npos) << lock;
        // The name is searched with its quotes, so it matches only as a complete JSON string.
        EXPECT_EQ(lock.find("\"phrases\""), std::string::npos) << lock;
        // The blank after the name marks the end of the path in a request line, so this counts
        // requests for exactly that record.
        EXPECT_EQ(count(index_log(), "/" + name + "/phrases "), 0u) << index_log();
    }
}

}  // namespace
