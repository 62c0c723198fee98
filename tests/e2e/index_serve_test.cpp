// pelk's index commands against `pelk serve`, with curl as the witness of what the index
// holds: accounts, publishing a pushed commit with a Debian package, and the changes of
// the owner and the maintainers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/support/listening_peer.hpp"
#include "tests/support/require_peer.hpp"

namespace {

using namespace pelk::e2e;
namespace fs = std::filesystem;

class index_serve : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(config_);
        start();
    }
    void TearDown() override { server_.reset(); }
    // Starts `pelk serve`, under the program and options of `wrapper` when given.
    void start(std::vector<std::string> wrapper = {}) {
        wrapper.insert(wrapper.end(), {(prefix() / "bin" / "pelk").string(), "serve", "--listen",
                                       "127.0.0.1:" + std::to_string(port_), "--database-path", database_.string()});
        server_ = std::make_unique<ze::test::peer_process>(std::move(wrapper));
        const std::string failure = ze::test::listening_failure(server_->pid(), port_);
        if (!failure.empty()) FAIL() << "pelk serve " << failure;
    }
    run_options options(const std::string& token = "") const {
        run_options o;
        o.unset = {"PELK_TOKEN", "PELK_INDEX", "PELK_LOG_FORMAT", "PELK_VERBOSE", "PELK_NO_HOOKS", "http_proxy",
                   "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
        o.set = {{"XDG_CONFIG_HOME", config_.string()}, {"NO_PROXY", "*"}, {"PELK_CONFINEMENT", "off"},
                 {"GIT_AUTHOR_NAME", "Ann"}, {"GIT_AUTHOR_EMAIL", "ann@example.org"},
                 {"GIT_COMMITTER_NAME", "Ann"}, {"GIT_COMMITTER_EMAIL", "ann@example.org"}};
        if (!token.empty()) o.set["PELK_TOKEN"] = token;
        return o;
    }
    run_result pelk(std::vector<std::string> arguments, const fs::path& directory = {}, const std::string& input = "",
                    const std::string& token = "") {
        arguments.emplace_back("--index");
        arguments.emplace_back(url_);
        run_options o = options(token);
        o.directory = directory;
        o.input = input;
        return run_pelk(arguments, o);
    }
    std::string account(const std::string& name) {
        const auto made = run_pelk({"serve", "--add-account", name, "--database-path", database_.string()});
        EXPECT_EQ(made.status, 0) << made.err;
        return made.out.substr(0, made.out.find('\n'));
    }
    // The body curl gets, with the token when one is given.
    std::string curl(const std::string& path, const std::string& token = "") {
        std::vector<std::string> argv{"curl", "-s", url_ + path};
        if (!token.empty()) argv.insert(argv.end(), {"-H", "authorization: Bearer " + token});
        return run(argv).out;
    }
    std::string status_of(const std::string& path, const std::string& token) {
        return run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "authorization: Bearer " + token,
                    url_ + path})
            .out;
    }
    void shell(const std::string& command, const fs::path& directory) {
        run_options o = options();
        o.directory = directory;
        const auto result = run({"sh", "-c", command}, o);
        ASSERT_EQ(result.status, 0) << command << "\n" << result.err << result.out;
    }
    // A project made by `pelk generate package-json`, committed and pushed to a bare origin.
    fs::path pushed_project() {
        const fs::path project = dir_.path() / "zlib";
        fs::create_directories(project);
        EXPECT_EQ(pelk_plain({"generate", "package-json"}, project).status, 0);
        shell("git init -q -b main . && git add -A && git commit -q -m one && git init -q --bare -b main ../origin.git && "
              "git remote add origin '" + (dir_.path() / "origin.git").string() + "' && git push -q origin main",
              project);
        return project;
    }
    run_result pelk_plain(const std::vector<std::string>& arguments, const fs::path& directory) {
        run_options o = options();
        o.directory = directory;
        return run_pelk(arguments, o);
    }
    // A Debian package of zlib 1.0.0, stored uncompressed, in the project's packages directory.
    fs::path deb(const fs::path& project) {
        const fs::path tree = dir_.path() / "deb-tree";
        write_file(tree / "DEBIAN" / "control",
                   "Package: zlib\nVersion: 1.0.0\nArchitecture: amd64\nMaintainer: Ann <ann@example.org>\n"
                   "Description: compression\n");
        write_file(tree / "usr" / "share" / "zlib" / "README", "zlib\n");
        const fs::path file = project / ".pelk" / "packages" / "zlib_1.0.0_amd64.deb";
        fs::create_directories(file.parent_path());
        shell("dpkg-deb --root-owner-group -Znone --build '" + tree.string() + "' '" + file.string() + "' >/dev/null",
              dir_.path());
        return file;
    }
    std::string json_field(const std::string& json, const std::string& expression) {
        return run({"python3", "-c", "import json,sys; v=json.loads(sys.argv[1]); print(" + expression + ")", json})
            .out;
    }

    temp_dir dir_;
    const fs::path config_ = dir_.path() / "config";
    const fs::path database_ = dir_.path() / "index";
    const std::uint16_t port_ = ze::test::free_tcp_port();
    const std::string url_ = "http://127.0.0.1:" + std::to_string(port_);
    std::unique_ptr<ze::test::peer_process> server_;
};

// The waits for a server to listen ask the kernel's socket diagnostics for listening
// sockets instead of reading /proc/net/tcp: both name the same sockets on a port, the
// server's listener on its own and none on a port nobody listens on.
TEST_F(index_serve, its_listener_is_named_alike_by_both_socket_tables) {
    for (const std::uint16_t port : {port_, ze::test::free_tcp_port()}) {
        SCOPED_TRACE(port);
        const auto asked = ze::test::tcp_listener_inodes_in_diagnostics(port);
        if (!asked) GTEST_SKIP() << "the kernel has no socket diagnostics";
        EXPECT_EQ(*asked, ze::test::tcp_listener_inodes_in_proc(port));
        EXPECT_EQ(asked->size(), port == port_ ? 1u : 0u);
    }
    EXPECT_TRUE(ze::test::holds_tcp_listener(server_->pid(), port_));
}

TEST_F(index_serve, login_whoami_logout) {
    const std::string token = account("alice");
    auto result = pelk({"login", "--token", token});
    ASSERT_EQ(result.status, 0) << result.err;
    const fs::path file = config_ / "pelk" / "credentials.json";
    EXPECT_EQ(result.err, "Logged in to " + url_ + " as alice; the token is in " + file.string() + "\n");
    EXPECT_EQ(run({"stat", "-c", "%a", file.string()}).out, "600\n");
    EXPECT_EQ(pelk({"whoami"}).out, "alice\n");
    result = pelk({"logout"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "Forgot the token for " + url_ + "\n");
    EXPECT_EQ(status_of("/-/whoami", token), "401");

    // Down at logout: a warning, and the token still works once the index is back.
    const std::string second = account("alice");
    ASSERT_EQ(pelk({"login", "--token", "-"}, {}, second + "\n").status, 0);
    server_->stop();
    result = pelk({"logout"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find(url_ + " did not revoke the token (Couldn't reach"), std::string::npos) << result.err;
    start();
    EXPECT_EQ(status_of("/-/whoami", second), "200");
}

TEST_F(index_serve, publish_a_pushed_commit_and_its_package) {
    const std::string alice = account("alice");
    const std::string bob = account("bob");
    ASSERT_EQ(pelk({"login", "--token", "-"}, {}, alice + "\n").status, 0);
    const fs::path project = pushed_project();
    const fs::path package = deb(project);
    // A CI checkout: the origin's address carries a token.
    shell("git remote set-url origin https://x-access-token:SECRET@git.example.org/zlib.git", project);

    auto result = pelk({"publish"}, project);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("SECRET"), std::string::npos) << result.err;
    EXPECT_EQ(run({"grep", "-r", "SECRET", database_.string()}).status, 1) << "the token went into the index";
    const std::string commit = run({"git", "-C", project.string(), "rev-parse", "HEAD"}).out;
    const std::string record = curl("/zlib/1.0.0");
    EXPECT_EQ(json_field(record, "v['commit']"), commit) << record;
    EXPECT_EQ(json_field(record, "v['repository']"), "https://git.example.org/zlib.git\n");
    const std::string digest = run({"sha256sum", package.string()}).out.substr(0, 64);
    EXPECT_EQ(json_field(record, "v['files'][0]['sha256']"), digest + "\n");
    const fs::path got = dir_.path() / "got.deb";
    ASSERT_EQ(run({"curl", "-s", "-o", got.string(), url_ + "/zlib/1.0.0/-/zlib_1.0.0_amd64.deb"}).status, 0);
    EXPECT_EQ(run({"cmp", got.string(), package.string()}).status, 0);

    // Without packages, a commit nobody can fetch is not published.
    fs::remove(package);
    shell("git commit -q --allow-empty -m two", project);
    const std::string unpushed = run({"git", "-C", project.string(), "rev-parse", "HEAD"}).out;
    result = pelk({"publish"}, project);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Commit " + unpushed.substr(0, 40) + " is not on https://git.example.org/zlib.git"),
              std::string::npos)
        << result.err;

    // Reading and changing.
    result = pelk({"search", "zli"});
    EXPECT_EQ(result.out, "zlib 1.0.0\n") << result.err;
    result = pelk({"view", "zlib", "--json"});
    EXPECT_EQ(run({"python3", "-c", "import json,sys; print(json.loads(sys.argv[1]) == json.loads(sys.argv[2]))",
                   result.out, curl("/zlib", alice)})
                  .out,
              "True\n");
    result = pelk({"tag", "add", "zlib@1.0.0", "next"});
    EXPECT_EQ(result.out, "zlib next is 1.0.0\n") << result.err;
    EXPECT_EQ(pelk({"tag", "list", "zlib"}).out, "latest 1.0.0\nnext 1.0.0\n");
    EXPECT_EQ(pelk({"deprecate", "zlib", "use zstd"}).out, "Deprecated zlib on " + url_ + "\n");
    EXPECT_EQ(json_field(curl("/zlib"), "v['deprecated']"), "use zstd\n");
    EXPECT_EQ(pelk({"owner", "add", "bob", "zlib"}).out, "bob publishes zlib on " + url_ + "\n");
    EXPECT_EQ(pelk({"owner", "offer", "bob", "zlib"}).out,
              "Offered zlib to bob: `pelk owner take zlib` takes it on " + url_ + "\n");
    EXPECT_EQ(pelk({"owner", "list", "zlib"}).out, "alice (owner)\nbob\nbob (offered)\n");
    EXPECT_EQ(pelk({"owner", "take", "zlib"}, {}, "", bob).out, "bob owns zlib on " + url_ + "\n");
    EXPECT_EQ(json_field(curl("/zlib"), "v['owner']"), "bob\n");
    EXPECT_EQ(pelk({"yank", "zlib@1.0.0"}, {}, "", bob).out, "Yanked zlib 1.0.0 on " + url_ + "\n");
    EXPECT_EQ(json_field(curl("/zlib/1.0.0"), "v['yanked']"), "True\n");
    EXPECT_EQ(pelk({"access", "zlib", "private"}, {}, "", bob).out, "zlib is private on " + url_ + "\n");
    EXPECT_EQ(status_of("/zlib", "nobody"), "404");

    result = pelk({"unpublish", "zlib"}, {}, "nope\n", bob);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.ends_with("Cancelled: nothing was sent to " + url_ + "\n")) << result.out;
    EXPECT_EQ(status_of("/zlib", bob), "200");
    result = pelk({"unpublish", "zlib", "--yes"}, {}, "", bob);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(status_of("/zlib", bob), "404");
}

TEST_F(index_serve, one_version_published_from_two_clones_at_once) {
    ASSERT_EQ(pelk({"login", "--token", "-"}, {}, account("alice") + "\n").status, 0);
    const fs::path project = pushed_project();
    const fs::path clone = dir_.path() / "clone";
    ASSERT_EQ(run({"git", "clone", "-q", (dir_.path() / "origin.git").string(), clone.string()}).status, 0);
    run_result results[2];
    std::thread other([&] { results[1] = pelk({"publish"}, clone); });
    results[0] = pelk({"publish"}, project);
    other.join();
    EXPECT_EQ(results[0].status + results[1].status, 1) << results[0].err << results[1].err;
    const std::string refused = results[0].status == 1 ? results[0].err : results[1].err;
    EXPECT_NE(refused.find("already published"), std::string::npos) << refused;
}

TEST_F(index_serve, a_published_file_stays_while_its_record_is_away) {
    const std::string alice = account("alice");
    const fs::path body = dir_.path() / "package";
    write_file(body, std::string("\x28\xb5\x2f\xfd", 4));  // all the index checks of a pacman package
    const auto put = [&](const std::string& path, const std::string& data) {
        return run({"curl", "-s", "-X", "PUT", "--data-binary", data, "-H", "authorization: Bearer " + alice,
                    "-w", " %{http_code}", url_ + path})
            .out;
    };
    const std::string file = "zlib-1.0.0-1-x86_64.pkg.tar.zst";
    ASSERT_TRUE(put("/zlib/1.0.0/-/" + file, "@" + body.string()).ends_with(" 201"));
    const std::string digest = run({"sha256sum", body.string()}).out.substr(0, 64);
    ASSERT_TRUE(put("/zlib/1.0.0", R"({"repository": "", "files": [{"file": ")" + file + R"(", "sha256": ")" + digest +
                                       R"("}]})")
                    .ends_with(" 201"));
    // Sent for a publish that never came: the sweep's to remove.
    const std::string unsent = "gone-1.0-1-x86_64.pkg.tar.zst";
    ASSERT_TRUE(put("/gone/1.0/-/" + unsent, "@" + body.string()).ends_with(" 201"));
    server_->stop();

    // Both sent two days ago as far as the index can tell (the file's time, the note's
    // time), and the record of zlib away (an outside tool renaming it, a mount not there
    // yet) when the index starts.
    shell("touch -d '2 days ago' files/zlib/1.0.0/" + file, database_);
    shell("python3 -c 'import json, pathlib\nfor p in pathlib.Path(\"uploads\").glob(\"*.json\"):\n"
          "    d = json.loads(p.read_text()); d[\"sent\"] -= 2 * 86400; p.write_text(json.dumps(d))'",
          database_);
    const fs::path record = database_ / "packages" / "zlib.json", aside = dir_.path() / "zlib.json";
    fs::rename(record, aside);
    start();
    // The sweep, on its own thread, has run once the unsent file is gone.
    const fs::path swept = database_ / "files" / "gone" / "1.0" / unsent;
    for (int i = 0; i < 400 && fs::exists(swept); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(fs::exists(swept));

    fs::rename(aside, record);
    const fs::path got = dir_.path() / "got";
    EXPECT_EQ(run({"curl", "-s", "-o", got.string(), "-w", "%{http_code}", url_ + "/zlib/1.0.0/-/" + file}).out, "200");
    EXPECT_EQ(run({"cmp", got.string(), body.string()}).status, 0);
}

// An index whose database is full, or read-only, tells the publisher so, and keeps
// nothing of the publish; once there is space again, the same publish goes through. The
// database is a small tmpfs (or a read-only bind mount) in a mount namespace of the
// index's own; the test reaches it through /proc/<pid>/root.
TEST_F(index_serve, a_full_or_read_only_database_is_named_to_the_publisher) {
    PELK_REQUIRE(run({"unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$0\"", dir_.path().string()})
                         .status == 0,
                 "mount namespaces (unshare -rm, as root or in a user namespace)");
    const std::string alice = account("alice");
    ASSERT_EQ(pelk({"login", "--token", "-"}, {}, alice + "\n").status, 0);
    const fs::path project = pushed_project();
    // A package larger than the space left: its upload is what fails.
    fs::create_directories(dir_.path() / "deb-tree" / "usr" / "share" / "zlib");
    shell("head -c 262144 /dev/urandom > deb-tree/usr/share/zlib/data", dir_.path());
    deb(project);
    server_.reset();

    const fs::path kept = dir_.path() / "kept";
    fs::create_directories(kept);
    const std::string quoted = "'" + database_.string() + "'";
    // The accounts made on disk, copied into a 1 MiB tmpfs over the database, which a
    // filler then takes but 64 KiB of.
    start({"unshare", "-rm", "sh", "-c",
           "cp -a " + quoted + "/. '" + kept.string() + "' && mount -t tmpfs -o size=1m tmpfs " + quoted +
               " && cp -a '" + kept.string() + "'/. " + quoted + " && { head -c 2m /dev/zero > " + quoted +
               "/filler 2>/dev/null; truncate -s -64k " + quoted + "/filler; } && exec \"$@\"",
           "sh"});
    ASSERT_FALSE(HasFatalFailure());
    const fs::path seen = fs::path("/proc") / std::to_string(server_->pid()) / "root" / database_.relative_path();
    ASSERT_TRUE(fs::exists(seen / "filler"));
    // The regular files of the database, but the lock file and the filler.
    const auto files = [](const fs::path& root) {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const std::string name = entry.path().lexically_relative(root).string();
            if (entry.is_regular_file() && name != ".lock" && name != "filler") found.push_back(name);
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<std::string> before = files(seen);

    auto result = pelk({"publish"}, project);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("the index is out of space: try again later (" + url_ + " answered 500)"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find(database_.string()), std::string::npos) << result.err;
    EXPECT_EQ(files(seen), before) << "nothing of the failed publish is kept";

    // Space again: the same publish goes through.
    fs::remove(seen / "filler");
    result = pelk({"publish"}, project);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(json_field(curl("/zlib/1.0.0"), "v['version']"), "1.0.0\n");
    EXPECT_TRUE(fs::exists(seen / "files" / "zlib" / "1.0.0" / "zlib_1.0.0_amd64.deb"));
    server_.reset();

    // The database on disk, bound read-only.
    const std::vector<std::string> on_disk = files(database_);
    start({"unshare", "-rm", "sh", "-c",
           "mount --bind " + quoted + " " + quoted + " && mount -o remount,ro,bind " + quoted + " && exec \"$@\"",
           "sh"});
    ASSERT_FALSE(HasFatalFailure());
    result = pelk({"publish"}, project);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("the index's database is read-only: try again later (" + url_ + " answered 500)"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(files(database_), on_disk);
    EXPECT_EQ(status_of("/zlib/1.0.0", alice), "404") << "nothing published";
}

// A publish killed (SIGKILL) as it puts its record in place, or right after, leaves every
// package file named by a record or by a note: before the record is there the note
// stays, after it the record names the file, which is published. strace kills `pelk
// serve` at the first system call of the publish that renames or removes a file in the
// directory named.
TEST_F(index_serve, a_publish_killed_midway_leaves_every_file_named) {
    PELK_REQUIRE_PEER(run({"sh", "-c", "command -v strace"}).status == 0, "strace");
    const std::string alice = account("alice");
    const fs::path body = dir_.path() / "package";
    write_file(body, std::string("\x28\xb5\x2f\xfd", 4));  // all the index checks of a pacman package
    const std::string digest = run({"sha256sum", body.string()}).out.substr(0, 64);
    const auto put = [&](const std::string& path, const std::string& data) {
        return run({"curl", "-s", "-X", "PUT", "--data-binary", data, "-H", "authorization: Bearer " + alice,
                    "-w", " %{http_code}", url_ + path})
            .out;
    };
    // Every file under files/ as "name version file", and those a record or a note names.
    const std::string named = R"(
import json, pathlib, sys
db = pathlib.Path(sys.argv[1])
files = {" ".join(p.relative_to(db / "files").parts) for p in (db / "files").rglob("*") if p.is_file()}
named = set()
for record in (db / "packages").rglob("*.json"):
    r = json.loads(record.read_text())
    for v in r.get("versions", []) + r.get("yanked", []):
        named |= {r["name"] + " " + v["version"] + " " + f["file"] for f in v.get("files", [])}
for note in (db / "uploads").glob("*.json"):
    n = json.loads(note.read_text())
    named.add(n["name"] + " " + n["version"] + " " + n["file"])
print("unnamed: " + " ".join(sorted(files - named)))
)";
    const struct {
        std::string name;
        std::string directory;  // where the first rename or removal kills the index
        bool published;         // the record was in place
    } rows[] = {{"alpha", "packages", false}, {"beta", "uploads", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = row.name + "-1.0.0-1-x86_64.pkg.tar.zst";
        ASSERT_TRUE(put("/" + row.name + "/1.0.0/-/" + file, "@" + body.string()).ends_with(" 201"));
        server_->stop();
        const std::string calls = "unlink,unlinkat,rename,renameat,renameat2";
        start({"strace", "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-P",
               (database_ / row.directory).string(), "-e", "trace=" + calls, "-e",
               "inject=" + calls + ":signal=KILL"});
        ASSERT_FALSE(HasFatalFailure());
        put("/" + row.name + "/1.0.0",
            R"({"repository": "", "files": [{"file": ")" + file + R"(", "sha256": ")" + digest + R"("}]})");
        server_->wait();  // strace ends with the index it killed
        EXPECT_EQ(fs::exists(database_ / "packages" / (row.name + ".json")), row.published);
        EXPECT_EQ(run({"python3", "-c", named, database_.string()}).out, "unnamed: \n");
        start();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url_ + "/" + row.name + "/1.0.0/-/" + file})
                      .out,
                  row.published ? "200" : "404");
    }
}

}  // namespace
