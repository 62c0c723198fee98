// The index's routes: splitting targets, the head check, changing, removing, reading and
// listing packages, each through `handle` as the service calls it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "core/log/journal.hpp"
#include "tests/support/file_text.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/index/store_fixture.hpp"
#include "ze/pm/model/parse_json.hpp"

namespace {

using ze::pm::index::index_response;
using ze::pm::index::package_index;
using ze::pm::index::test::from_repository;
using ze::pm::index::test::json;

// Refusals are JSON objects with an "error" member. Parsing the body lets the tests compare the
// message itself and not its escaped form.
std::string error_of(const index_response& answer) {
    return ze::pm::parse_json(answer.body)["error"].as_string();
}

// Covers the parsing helpers without any store on disk: they work on their arguments and the route
// prefix alone, so a directory that does not exist is good enough.
TEST(routes, split_target_path_and_query) {
    // The prefix is the path of the public URL without its trailing slashes; host and port play no
    // part in it.
    const package_index store("/nonexistent", "https://example.com:8443/pkgs//");
    EXPECT_EQ(store.route_prefix(), "/pkgs");
    using pair = std::pair<std::string, std::string>;
    // The target is exactly the prefix, so the path left over is empty. handle treats that as the
    // package list, just like "/".
    EXPECT_EQ(store.split_target("/pkgs?q=zlib"), pair("", "q=zlib"));
    EXPECT_EQ(store.split_target("/pkgs/zlib"), pair("/zlib", ""));
    // Sharing the first letters with the prefix is not enough: the next character has to be a
    // slash or the end.
    EXPECT_EQ(store.split_target("/pkgsx"), pair("/pkgsx", ""));
    EXPECT_EQ(store.split_target("/zlib?a?b"), pair("/zlib", "a?b"));

    EXPECT_EQ(package_index::split_path("//zlib//"), std::vector<std::string>{"zlib"});
    // The encoded slash stays within the first segment and "%2D" becomes the "-" that marks a file
    // route. "%zz" has no hexadecimal digits and "%4" is one digit short, so both survive as text.
    EXPECT_EQ(package_index::split_path("/@acme%2Fzlib/1.0/%2D/%zz%4"),
              (std::vector<std::string>{"@acme/zlib", "1.0", "-", "%zz%4"}));
    // A plus sign has no special meaning in a path. The decoded dots and slash come through too,
    // which shows that split_path does not guard file names; the name check in handle does that.
    EXPECT_EQ(package_index::split_path("/a+b/%2e%2e%2faccounts.json"),
              (std::vector<std::string>{"a+b", "../accounts.json"}));
    EXPECT_TRUE(package_index::split_path("///").empty());

    EXPECT_EQ(package_index::query_value("q=a+b", "q"), "a b");
    // Of two "q" parameters the first one counts. Its "%7A" is 7 * 16 + 10 = 122, the letter z.
    EXPECT_EQ(package_index::query_value("x=1&q=%7A&q=y", "q"), "z");
    EXPECT_EQ(package_index::query_value("q=%2B", "q"), "+");
    EXPECT_EQ(package_index::query_value("q", "q"), "");
    // The whole key must match, so "qq" does not answer for "q".
    EXPECT_EQ(package_index::query_value("qq=1", "q"), "");

    // One space ends the scheme and the second one belongs to the token.
    EXPECT_EQ(package_index::bearer("bearer  abc"), " abc");
    EXPECT_EQ(package_index::bearer("BEARER abc"), "abc");
    // Seven characters are the scheme with nothing behind it, which counts as no token.
    EXPECT_EQ(package_index::bearer("Bearer "), "");
    EXPECT_EQ(package_index::bearer("Basic abcdefgh"), "");
    EXPECT_EQ(package_index::bearer("Bear"), "");
}

// Gives the tests below short ways to prepare a store and send it requests. They call handle
// directly, with no server or socket between, and use the accounts of alice, bob and carol that
// the base fixture holds tokens for.
class index_routes : public ze::pm::index::test::store_fixture {
protected:
    // Work on the files of the store as one of its writers does: under its lock, as a change.
    void change(const std::function<void()>& work) {
        // The lock is held until the work returns. The tests only touch files inside it and send
        // their requests afterwards.
        const auto lock = store_.changing();
        lock.mark_change();
        work();
    }
    index_response request(const std::string& method, const std::string& target, const std::string& token = "",
                           const std::string& body = "") {
        // An empty token sends an empty authorization value, so the request is anonymous.
        return store_.handle(method, target, token.empty() ? "" : "Bearer " + token, body);
    }
    // Publishes a version from a repository, with dependencies given as JSON.
    void publish(const std::string& token, const std::string& name, const std::string& version,
                 const std::string& dependencies = "[]") {
        // The commit is forty letters long and the dependencies are pasted in as raw JSON, so a
        // caller must pass a complete array. Publishing from a repository needs no package file to
        // be uploaded first.
        const std::string body = R"({"repository": "https://git.example/x", "commit": ")" +
                                 std::string(40, 'a') + R"(", "dependencies": )" + dependencies + "}";
        const index_response answer = request("PUT", "/" + name + "/" + version, token, body);
        // A failed ASSERT leaves only this helper. The test that called it goes on, so later
        // failures may be mere consequences of this one.
        ASSERT_EQ(answer.status, 201) << answer.body;
    }
    // zlib of alice in 1.0.0 and 1.1.0, maintained by carol.
    void zlib() {
        // The order of publishing matters: 1.1.0 comes second and is what the listings show as the
        // latest version.
        publish(alice_, "zlib", "1.0.0");
        publish(alice_, "zlib", "1.1.0");
        ASSERT_EQ(request("PUT", "/-/packages/zlib/maintainers/carol", alice_).status, 200);
    }
    // Every route of the package, read or change, by anyone: one 500 answer naming the
    // damaged record, kept in answers.
    void expect_damaged(const std::string& name, std::vector<index_response>& answers) {
        // The message names the package and points to the log, but holds no path and no cause.
        const std::string error = "the record of " + name + " is damaged; the index's operator finds more in its log";
        // Most rows carry bob's token although he need not have any right to the package. They
        // expect 500 and not 403 or 404, because a record that can't be read can't say who owns it
        // or whether it is hidden.
        for (const auto& [method, target, token, body] :
             std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
                 {"GET", "/" + name, "", ""},
                 {"GET", "/" + name + "/1.0.0", "", ""},
                 {"PUT", "/" + name + "/9.0.0", bob_, ze::pm::index::test::from_repository},
                 {"PUT", "/-/packages/" + name + "/deprecated", bob_, R"({"message": "old"})"},
                 {"PUT", "/-/packages/" + name + "/tags/stable", bob_, R"({"version": "1.0.0"})"},
                 {"PUT", "/-/packages/" + name + "/maintainers/bob", bob_, ""},
                 {"PUT", "/-/packages/" + name + "/owner", bob_, ""},
                 {"DELETE", "/" + name + "/1.0.0", bob_, ""},
                 {"DELETE", "/" + name, bob_, ""},
             }) {
            // The answers are handed back so that the caller can search all the bodies for paths
            // of the server at the end.
            answers.push_back(request(method, target, token, body));
            EXPECT_EQ(answers.back().status, 500) << method << " " << target << ": " << answers.back().body;
            EXPECT_EQ(error_of(answers.back()), error) << method << " " << target;
        }
    }
    // The whole database's content but the lock file, to compare before and after.
    std::string snapshot() {
        // Entry names go in as well as contents, so an added or removed directory, link or pipe
        // shows up too. The lock file is listed by name while its content is skipped.
        std::string all;
        for (const std::string& entry : ze::test::tree_of(database_)) {
            all += entry + "\n";
            const auto path = database_ / entry;
            if (std::filesystem::is_regular_file(path) && entry != ".lock") all += ze::test::read_file(path);
        }
        return all;
    }
};

// Runs a table of anonymous requests through the router and compares status and message. The rows
// that would change something are refused, so zlib stays the same throughout and the rows don't
// depend on their order.
TEST_F(index_routes, routing_answers) {
    zlib();
    struct row {
        std::string method;
        std::string target;
        int status;
        std::string error;  // empty: a success
    };
    // The expected messages also tell which check comes first. "/zlib/-1" fails as a version
    // before anything is looked up, the spellings of "../accounts.json" fail as package names, and
    // "/zlib/a/b" matches no route because it has three segments. A change without a token is
    // refused with 401 although the package exists.
    const row rows[] = {
        {"GET", "/-/healthz", 200, ""},
        {"POST", "/-/healthz", 405, "healthz is read with GET"},
        {"POST", "/", 405, "the package list is read with GET"},
        {"POST", "/zlib", 405,
         "a package is read with GET and deleted with DELETE; a version is published with PUT /<name>/<version>"},
        {"PATCH", "/zlib/1.0.0", 405, "a version is read with GET, published with PUT and deleted with DELETE"},
        {"PATCH", "/zlib/1.0.0/-/f.deb", 405, "a package file is sent with PUT and read with GET"},
        {"GET", "/zlib/1.0.0/x/f.deb", 404, "nothing at /zlib/1.0.0/x/f.deb"},
        {"GET", "/zlib/a/b", 404, "nothing at /zlib/a/b"},
        {"GET", "/zlib/-1", 400, "'-1' is not a version"},
        {"GET", "/Zlib", 400, "'Zlib' is not a package name"},
        {"GET", "/@acme", 400, "'@acme' is not a package name"},
        {"GET", "/../accounts.json", 400, "'..' is not a package name"},
        {"GET", "/%2e%2e%2faccounts.json", 400, "'../accounts.json' is not a package name"},
        {"GET", "/@acme%2F..%2F..%2Faccounts/1.0", 400, "'@acme/../../accounts' is not a package name"},
        {"PUT", "/-/login", 403,
         "this index keeps no passwords: log in with a token its operator made, pelk login --token <token>"},
        {"POST", "/-/login/start", 404, "nothing at /-/login/start"},
        {"GET", "/-", 404, "nothing at /-"},
        {"GET", "/-/packages/zlib", 404, "nothing at /-/packages/zlib"},
        {"GET", "/-/whoami", 401, "this token belongs to no account"},
        {"GET", "/-/logout", 405, "logout is sent with POST"},
        {"GET", "//zlib//", 200, ""},
        {"GET", "/zlib/1.1.0", 200, ""},
        {"GET", "/zlib/2.0.0", 404, "zlib has no version 2.0.0"},
        {"GET", "/nothing", 404, "no package named nothing"},
        {"PATCH", "/-/packages/zlib/deprecated", 405, "a package is changed with PUT and changed back with DELETE"},
        {"PUT", "/-/packages/zlib/private", 401, "changing a package needs a token: run `pelk login`"},
        {"DELETE", "/zlib", 401, "deleting a package needs a token: run `pelk login`"},
        {"DELETE", "/zlib/1.0.0", 401, "deleting a version needs a token: run `pelk login`"},
    };
    for (const row& r : rows) {
        const index_response answer = request(r.method, r.target);
        EXPECT_EQ(answer.status, r.status) << r.method << " " << r.target << ": " << answer.body;
        // Rows without a message are successes, and their bodies have no "error" member to read.
        if (!r.error.empty()) {
            EXPECT_EQ(error_of(answer), r.error) << r.method << " " << r.target;
        }
    }
    // The body is compared byte for byte, so the compact form without spaces is part of what is
    // tested.
    EXPECT_EQ(request("GET", "/-/healthz").body, R"({"ok":true})");
    EXPECT_EQ(request("GET", "/-/whoami", carol_).body, R"({"account":"carol"})");
    // A version's answer starts with the package name, which the stored entry does not provide,
    // and goes on with the members of the entry in their stored order.
    EXPECT_TRUE(request("GET", "/zlib/1.0.0").body.starts_with(R"({"name":"zlib","version":"1.0.0","repository")"));

    // An exception of a route is one 500 answer; the lock is free for the next request.
    // The broken file is written as a writer of the store does: under its lock, as a change.
    change([&] { ze::test::write_file(store_.package_file("broken"), "{"); });
    // A lone brace is no complete JSON, so reading this record throws and handle answers for it.
    const index_response broken = request("GET", "/broken");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(error_of(broken), "the record of broken is damaged; the index's operator finds more in its log");
    // The second request must fail like the first. Had the first failure been remembered as an
    // absent record, this would be a 404.
    EXPECT_EQ(request("GET", "/broken").status, 500) << "read again, not forgotten";
    change([&] { std::filesystem::remove(store_.package_file("broken")); });
    // With the file gone the name is simply unknown. The answer also shows that the failures
    // before it left no lock behind.
    EXPECT_EQ(request("GET", "/broken").status, 404);
}

// A record that can't be read is left out of listings and searches, which list every
// other package; the index's log names its file once, and again once it changed. Its own
// routes answer 500 naming the package, and no answer carries a path of the server.
TEST_F(index_routes, damaged_records_are_left_out_and_answered_without_paths) {
    // Collects log messages through a callback that refers to this local vector, which is why the
    // dispatcher is cleared again at the end of the test.
    std::vector<std::string> logged;
    // The dispatcher is shared by the whole process. Clearing it first keeps listeners of other
    // tests from receiving these entries.
    ze::core::log::journal::dispatcher().clear();
    ze::core::log::journal::dispatcher().connect(
        [&](const ze::core::log::journal_entry& entry) { logged.push_back(entry.message); });
    zlib();
    // A healthy scoped package stands beside zlib, to show that damaged neighbors, among them one
    // in the same scope, do not hide it.
    publish(bob_, "@bob/tool", "2.0.0");
    const std::string zlib_record = ze::test::read_file(store_.package_file("zlib"));
    // The damage takes different forms: text that is no JSON, an empty file, a record cut in half,
    // an unfinished scoped one, an array in place of an object, a record whose name is not that of
    // its file, and one with no name at all. The last three parse without error, so parsing alone
    // can't be what decides.
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"bad", "x"},
        {"empty", ""},
        {"cut", zlib_record.substr(0, zlib_record.size() / 2)},
        {"@bob/broken", "{\"name\": \"@bob/broken\", \"versions\": ["},
        {"shape", "[]"},
        {"other", R"({"name": "zlib", "owner": "bob", "versions": []})"},
        {"@bob/nameless", R"({"owner": "bob", "versions": []})"},
    };
    change([&] {
        for (const auto& [name, text] : damaged) ze::test::write_file(store_.package_file(name), text);
    });
    // The two healthy packages in name order, with "@" sorting before "z". None of the damaged
    // records leaves a trace in the listing, not even an empty entry.
    const std::string whole = R"({"schema":1,"packages":[{"name":"@bob/tool","description":"","owner":"bob",)"
                              R"("latest":"2.0.0"},{"name":"zlib","description":"","owner":"alice","latest":"1.1.0"}]})";
    // Searching for "bad" finds nothing and still answers 200: a listing does not report the
    // damage, the package's own routes do.
    const std::vector<std::pair<std::string, std::string>> listings = {
        {"/", whole},
        {"/?q=", whole},
        {"/?q=zlib", R"({"schema":1,"packages":[{"name":"zlib","description":"","owner":"alice","latest":"1.1.0"}]})"},
        {"/?q=bad", R"({"schema":1,"packages":[]})"},
    };
    std::vector<index_response> answers;
    for (const auto& [target, body] : listings) {
        answers.push_back(request("GET", target));
        EXPECT_EQ(answers.back().status, 200) << target;
        EXPECT_EQ(answers.back().body, body) << target;
    }
    // Four listings have been answered by now, yet there is one message per damaged record and not
    // four.
    ASSERT_EQ(logged.size(), damaged.size());
    for (const auto& [name, text] : damaged) {
        const std::string path = store_.package_file(name).string();
        // The path is searched together with the colon and space behind it, so it is matched as
        // the complete name of the file that the message is about.
        EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [&](const std::string& line) { return line.find(path + ": ") != std::string::npos; }), 1)
            << path;
    }

    for (const auto& [name, text] : damaged) {
        // Both reads and changes are tried on each record. The comparison after it makes sure that
        // none of the refused changes replaced the text an operator would need for mending.
        expect_damaged(name, answers);
        EXPECT_EQ(ze::test::read_file(store_.package_file(name)), text) << "a damaged record is never written over";
    }
    // Nine more requests per record have gone by since the listings, and none of them added a
    // message.
    EXPECT_EQ(logged.size(), damaged.size()) << "each damaged record is logged once";

    // Mended, it lists again; damaged anew, it is logged anew.
    change([&] { ze::test::write_file(store_.package_file("cut"), R"({"name": "cut", "owner": "bob", "versions": []})"); });
    // Still damaged but with another content, which is what makes it worth a new message.
    change([&] { ze::test::write_file(store_.package_file("bad"), "y"); });
    answers.push_back(request("GET", "/?q=cut"));
    // A record with an empty list of versions is valid. It is listed, with an empty string as its
    // latest version.
    EXPECT_EQ(answers.back().body, R"({"schema":1,"packages":[{"name":"cut","description":"","owner":"bob","latest":""}]})");
    // One message more, not two: the record that was mended is not logged, only the one damaged
    // anew.
    ASSERT_EQ(logged.size(), damaged.size() + 1);
    EXPECT_NE(logged.back().find(store_.package_file("bad").string() + ": "), std::string::npos) << logged.back();

    // A damaged accounts file, and a failure of the store itself.
    change([&] { ze::test::write_file(store_.accounts_file(), "["); });
    // Looking up the token needs the accounts file, so even a route that touches no package fails
    // here.
    answers.push_back(request("GET", "/-/whoami", alice_));
    EXPECT_EQ(error_of(answers.back()), "the index's accounts file is damaged; the index's operator finds more in its log");
    // The service answers a head the store fails to judge the same way.
    const std::string upload = "/zlib/2.0.0/-/zlib_2.0.0_amd64.deb";
    // admit throws where handle would answer, so the test catches the exception and passes it to
    // internal_failure as the service does.
    try {
        // The announced length is 100 * 2^20 = 104857600 bytes. It has to exceed the ordinary
        // limit, because for a smaller body admit does not look at the accounts and would not
        // notice the damage.
        store_.admit("PUT", upload, "Bearer " + alice_, std::size_t{100} << 20);
        ADD_FAILURE() << "a damaged accounts file judged no head";
    } catch (const std::exception& e) {
        answers.push_back(store_.internal_failure(e, "PUT", upload));
    }
    EXPECT_EQ(error_of(answers.back()), "the index's accounts file is damaged; the index's operator finds more in its log");
    // Later requests in this test carry no token, so they do not need the accounts.
    change([&] { std::filesystem::remove(store_.accounts_file()); });
    // A lock file that can't be opened: the store fails, for root as well.
    std::filesystem::remove(database_ / ".lock");
    // A directory in place of the lock file makes opening it fail whatever the user's rights are,
    // where a mode without permissions would not stop root.
    std::filesystem::create_directory(database_ / ".lock");
    answers.push_back(request("GET", "/"));
    // The directory goes before the answer is examined, so that the store can make its lock file
    // again for the request that follows below.
    std::filesystem::remove(database_ / ".lock");
    EXPECT_EQ(answers.back().status, 500);
    EXPECT_EQ(error_of(answers.back()), "the index failed to answer; its operator finds why in its log");
    // The path that must not appear in the answer does have to appear in the log, or the operator
    // could not find the cause.
    EXPECT_NE(logged.back().find((database_ / ".lock").string()), std::string::npos) << logged.back();
    // The failure was not lasting: once the lock can be opened, the same store answers again.
    EXPECT_EQ(request("GET", "/?q=cut").status, 200);

    // Checks everything gathered so far: the listings, the routes of damaged packages, the
    // accounts failures and the failed lock.
    for (const auto& answer : answers) EXPECT_EQ(answer.body.find(database_.string()), std::string::npos) << answer.body;
    // The callback refers to the vector of this test and must be gone before that vector is.
    ze::core::log::journal::dispatcher().clear();
}

// A full or read-only database is said as such, so that a publisher knows to try again
// later, and nothing else of the server is: the rest goes to the log. What decides is the
// error number the failure carries, never its text.
TEST_F(index_routes, a_full_or_read_only_database_is_said_and_nothing_else) {
    // As in the test before, the callback writes into a local vector and is disconnected at the
    // end.
    std::vector<std::string> logged;
    ze::core::log::journal::dispatcher().clear();
    ze::core::log::journal::dispatcher().connect(
        [&](const ze::core::log::journal_entry& entry) { logged.push_back(entry.message); });
    // This path is placed in the exceptions on purpose: the log must repeat it and the answer must
    // not.
    const std::string path = (database_ / "files" / "zlib").string();
    const auto generic = [](int error) { return std::error_code(error, std::generic_category()); };
    const std::string full = "the index is out of space: try again later";
    const std::string read_only = "the index's database is read-only: try again later";
    const std::string failed = "the index failed to answer; its operator finds why in its log";
    // A full disk and an exhausted quota are told alike, and the number counts in the generic as
    // well as the system category. A refused permission is not among the causes told. The last row
    // says "No space left on device" in its text but carries no error number, so it gets the
    // general message.
    const std::vector<std::pair<std::function<void()>, std::string>> rows = {
        {[&] { throw std::system_error(ENOSPC, std::generic_category(), "cannot write " + path); }, full},
        {[&] { throw std::filesystem::filesystem_error("cannot create directory", path, generic(EDQUOT)); }, full},
        {[&] { throw std::system_error(ENOSPC, std::system_category(), "write"); }, full},
        {[&] { throw std::filesystem::filesystem_error("cannot rename", path, path, generic(EROFS)); }, read_only},
        {[&] { throw std::system_error(EROFS, std::generic_category(), "Couldn't open " + path); }, read_only},
        {[&] { throw std::system_error(EACCES, std::generic_category(), "cannot write " + path); }, failed},
        {[&] { throw std::runtime_error("cannot write " + path + ": No space left on device"); }, failed},
    };
    // Each row throws for real, so internal_failure receives the exception through a reference to
    // its base, just as the catch in handle passes it on. No disk has to be full for this.
    for (const auto& [fail, said] : rows) {
        try {
            fail();
        } catch (const std::exception& e) {
            const index_response answer = store_.internal_failure(e, "PUT", "/zlib/1.0.0/-/zlib_1.0.0_amd64.deb");
            EXPECT_EQ(answer.status, 500);
            // Equality is needed here: a message with the path or the system's text added would
            // fail.
            EXPECT_EQ(error_of(answer), said) << e.what();
            ASSERT_FALSE(logged.empty());
            // The log keeps the complete text of the exception, including what the answer
            // withheld.
            EXPECT_NE(logged.back().find(e.what()), std::string::npos) << logged.back();
        }
    }
    ze::core::log::journal::dispatcher().clear();
}

// A record file that exists but can't be read is no missing package: nobody takes the
// name over, and no change is made to it until it is mended. Nor is anything else that
// stands at a record's path: a symbolic link, pointing nowhere or at a good record, is
// never followed.
TEST_F(index_routes, a_record_that_cannot_be_read_is_not_a_missing_package) {
    // Drops listeners that other tests may have left, since the requests below log failures.
    ze::core::log::journal::dispatcher().clear();
    zlib();
    // bravo is an intact package that becomes unreadable by its mode alone, and only when the test
    // does not run as root.
    publish(alice_, "bravo", "1.0.0");
    const std::filesystem::path bravo = store_.package_file("bravo");
    const std::string bravo_record = ze::test::read_file(bravo);
    // bravo joins this list further down if its mode is effective.
    std::vector<std::string> unreadable = {"loop", "folder", "charlie", "linked", "pipe"};
    const std::filesystem::path elsewhere = scratch_ / "linked.json";
    // The target of the link is a well-formed record with the matching name. If the store followed
    // the link, the package would read normally, so a 500 proves that it did not.
    ze::test::write_file(elsewhere, R"({"name": "linked", "owner": "alice", "versions": [{"version": "1.0.0"}]})");
    // Taken before the obstacles are put in place. The comparison at the end therefore needs them
    // removed and bravo's mode restored first.
    const std::string before = snapshot();
    change([&] {
        // The link points at its own name, so following it would never arrive at a file.
        std::filesystem::create_symlink("loop.json", store_.package_file("loop"));  // ELOOP
        std::filesystem::create_directory(store_.package_file("folder"));          // EISDIR
        std::filesystem::create_symlink("/nonexistent/x.json", store_.package_file("charlie"));
        std::filesystem::create_symlink(elsewhere, store_.package_file("linked"));
        ASSERT_EQ(::mkfifo(store_.package_file("pipe").c_str(), 0644), 0);  // would wait for a writer
        // Root reads a file of mode 000 all the same: the mode is tried where it binds
        // (the end-to-end test runs the server as an unprivileged user).
        if (::geteuid() != 0) {
            std::filesystem::permissions(bravo, std::filesystem::perms::none);
            unreadable.emplace_back("bravo");
        }
    });
    std::vector<index_response> answers;
    // The changes in this helper include a publish by bob under each name. Were one of them taken
    // for missing, he would become its owner and the answer would not be 500.
    for (const std::string& name : unreadable) expect_damaged(name, answers);
    // Root can read bravo in spite of the mode, so it is expected in the listing there. For any
    // other user it is left out like the rest.
    const std::string readable_bravo =
        ::geteuid() == 0 ? R"({"name":"bravo","description":"","owner":"alice","latest":"1.0.0"},)" : "";
    EXPECT_EQ(request("GET", "/").body, R"({"schema":1,"packages":[)" + readable_bravo +
                                            R"({"name":"zlib","description":"","owner":"alice","latest":"1.1.0"}]})");
    for (const auto& answer : answers) EXPECT_EQ(answer.body.find(database_.string()), std::string::npos) << answer.body;

    // The refused changes must not have replaced what stood at the record's path. Writing by
    // renaming a new file into place would have removed the link, the folder would be harder to
    // lose.
    EXPECT_TRUE(std::filesystem::is_symlink(store_.package_file("loop")));
    EXPECT_TRUE(std::filesystem::is_directory(store_.package_file("folder")));
    EXPECT_EQ(std::filesystem::read_symlink(store_.package_file("charlie")), "/nonexistent/x.json");
    // A write through the dangling link would have created its target.
    EXPECT_FALSE(std::filesystem::exists("/nonexistent/x.json"));
    EXPECT_TRUE(std::filesystem::is_fifo(store_.package_file("pipe")));
    change([&] {
        for (const char* name : {"loop", "folder", "charlie", "linked", "pipe"}) {
            std::filesystem::remove(store_.package_file(name));
        }
        // The owner needs to read the file again before the snapshot can include its content.
        std::filesystem::permissions(bravo, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    });
    // Names and contents are as they were before the obstacles, so no temporary file was left
    // behind either.
    EXPECT_EQ(snapshot(), before) << "nothing is written while a record can't be read";
    EXPECT_EQ(ze::test::read_file(bravo), bravo_record);
    // bob tried to publish to bravo and take it over while it was unreadable; it still belongs to
    // alice.
    EXPECT_EQ(record_of("bravo")["owner"].as_string(), "alice");
    ze::core::log::journal::dispatcher().clear();
}

// Walks one package through its changes as a stranger, a maintainer and the owner. The rows share
// one store and build on each other, so moving or removing one can change what later rows should
// expect.
TEST_F(index_routes, changes_and_who_may_make_them) {
    zlib();
    // A tag on 1.0.0 is in place from the start, so that bob's attempt to delete it has a target
    // and the yank further down has something to take away.
    ASSERT_EQ(request("PUT", "/-/packages/zlib/tags/stable", alice_, R"({"version": "1.0.0"})").status, 200);
    struct row {
        std::string token;
        std::string method;
        std::string field;
        std::string body;
        int status;
        std::string error;  // empty: a success
    };
    // The same refusal appears for many fields. It names the owner and the caller, which is fine
    // while the package is public.
    const std::string bobs = "zlib belongs to alice, not to bob";
    const std::string carols = "zlib belongs to alice, not to carol";
    // The state moves along with the rows. After the first yank 1.0.0 is no current version, so
    // yanking or deprecating it gives 404 and tagging it 409, until the yank is undone. Removing a
    // deprecation ignores its body, so a lone brace is accepted there. Adding carol as a
    // maintainer twice succeeds.
    const row rows[] = {
        // bob, neither owner nor maintainer, changes nothing.
        {bob_, "PUT", "deprecated", R"({"message": "no"})", 403, bobs},
        {bob_, "DELETE", "tags/stable", "", 403, bobs},
        {bob_, "PUT", "versions/1.0.0/yanked", "", 403, bobs},
        {bob_, "PUT", "maintainers/bob", "", 403, bobs},
        {bob_, "PUT", "owner", "", 403, "zlib is not offered to bob"},
        {bob_, "DELETE", "offer", "", 403, bobs},
        // carol, a maintainer, does the everyday changes but not the owner's.
        {carol_, "PUT", "private", "", 403, carols},
        {carol_, "PUT", "offer", R"({"to": "carol"})", 403, carols},
        {carol_, "DELETE", "maintainers/carol", "", 403, carols},
        {carol_, "PUT", "deprecated", "{}", 400, "deprecating needs a message: what to use instead"},
        {carol_, "PUT", "deprecated", R"({"message": "use zlib-ng"})", 200, ""},
        {carol_, "DELETE", "deprecated", "{", 200, ""},
        {carol_, "PUT", "tags/latest", R"({"version": "1.0.0"})", 400,
         "latest is not a tag: it is always the newest version that is not yanked"},
        {carol_, "PUT", "tags/" + std::string(33, 'a'), R"({"version": "1.0.0"})", 400,
         "'" + std::string(33, 'a') + "' is not a tag: 1 to 32 of a-z 0-9 . - _ +, starting with a letter or a digit"},
        {carol_, "PUT", "tags/next", R"({"version": "9.0"})", 404, "zlib has no version 9.0"},
        {carol_, "PUT", "tags/next", R"({})", 400, "a tag points at a version: {version}"},
        {carol_, "PUT", "tags/next", R"({"version": "1.0.0"})", 200, ""},
        {carol_, "PUT", "versions/1.0.0/yanked", "", 200, ""},
        {carol_, "PUT", "versions/1.0.0/yanked", "", 404, "zlib has no version 1.0.0"},
        {carol_, "PUT", "tags/stable", R"({"version": "1.0.0"})", 409,
         "zlib 1.0.0 is yanked: a tag points at a version that resolves"},
        {carol_, "DELETE", "tags/stable", "", 404, "zlib has no tag stable"},
        {carol_, "PUT", "versions/1.0.0/deprecated", R"({"message": "old"})", 404, "zlib has no version 1.0.0"},
        {carol_, "DELETE", "versions/1.0.0/yanked", "", 200, ""},
        {carol_, "DELETE", "versions/1.0.0/yanked", "", 404, "zlib has no yanked version 1.0.0"},
        {carol_, "PUT", "versions/1.0.0/deprecated", R"({"message": "old"})", 200, ""},
        {alice_, "PUT", "maintainers/alice", "", 409, "alice owns zlib"},
        {alice_, "PUT", "maintainers/nobody", "", 404, "no account named nobody"},
        {alice_, "PUT", "maintainers/carol", "", 200, ""},
        {alice_, "DELETE", "maintainers/bob", "", 404, "bob is not a maintainer of zlib"},
        {alice_, "PUT", "offer", R"({"to": "alice"})", 409, "alice owns zlib already"},
        {alice_, "PUT", "offer", R"({"to": "nobody"})", 404, "no account named nobody"},
        {alice_, "PUT", "offer", "{}", 400, "an offer names who it is for: {to}"},
        {alice_, "DELETE", "offer", "", 404, "zlib is offered to nobody"},
        {alice_, "PUT", "owner", "", 403, "zlib is not offered to alice"},
        {alice_, "DELETE", "owner", "", 405, "a package offered is taken with PUT"},
        {alice_, "PUT", "private", "", 200, ""},
        {alice_, "PUT", "unknown", "", 404, "nothing at /-/packages/zlib/unknown"},
        {alice_, "PUT", "versions/1.0.0/yanked/x", "", 404, "nothing at /-/packages/zlib/versions/1.0.0/yanked/x"},
        // The private package is hidden from bob, then offered to him: he sees it to take it.
        {bob_, "PUT", "owner", "", 404, "no package named zlib"},
        {alice_, "PUT", "offer", R"({"to": "carol"})", 200, ""},
        {carol_, "PUT", "owner", "", 200, ""},
        // The former owner keeps no right, and no sight of the private package.
        {alice_, "PUT", "deprecated", R"({"message": "x"})", 404, "no package named zlib"},
    };
    for (const row& r : rows) {
        // Taken anew for every row, because successful rows before it have changed the database.
        const std::string before = snapshot();
        const index_response answer = request(r.method, "/-/packages/zlib/" + r.field, r.token, r.body);
        EXPECT_EQ(answer.status, r.status) << r.method << " " << r.field << ": " << answer.body;
        if (!r.error.empty()) {
            EXPECT_EQ(error_of(answer), r.error) << r.method << " " << r.field;
            // Compares the whole database and not just the record, so a refusal that left a stray
            // file would be noticed too.
            EXPECT_EQ(snapshot(), before) << "a refusal wrote: " << r.method << " " << r.field;
        }
    }
    const json record = record_of("zlib");
    // carol accepted the offer made by alice near the end of the table.
    EXPECT_EQ(record["owner"].as_string(), "carol");
    // Taking the package uses up the offer, so it can't be taken a second time.
    EXPECT_TRUE(record.find("offered") == nullptr);
    EXPECT_TRUE(record["maintainers"].as_array().empty()) << "the new owner is no maintainer";
    EXPECT_TRUE(record["tags"].as_object().empty()) << "yanking 1.0.0 took both its tags";
    const auto& versions = record["versions"].as_array();
    ASSERT_EQ(versions.size(), 2u);
    // 1.1.0 stayed in the list while 1.0.0 was yanked and put back, so the order is now 1.1.0,
    // 1.0.0.
    EXPECT_EQ(versions[1]["version"].as_string(), "1.0.0") << "an unyanked version goes to the end";
    // The deprecation was set after the yank was undone and belongs to the version; the one on the
    // package was removed earlier.
    EXPECT_EQ(versions[1]["deprecated"].as_string(), "old");
    // The key goes away with its last entry and does not stay as an empty list.
    EXPECT_TRUE(record.find("yanked") == nullptr);
}

// A deprecation message is limited to 500 bytes. The limit must not fall inside a character, since
// half of one would make the stored text invalid UTF-8.
TEST_F(index_routes, a_deprecation_is_cut_between_characters) {
    publish(alice_, "zlib", "1.0.0");
    // The letter é, which takes two bytes in UTF-8.
    const std::string accent = "\xc3\xa9";
    // 499 + 2 = 501 bytes, with the limit falling between the two bytes of the last character.
    const std::string message = std::string(499, 'x') + accent;
    const index_response answer = request("PUT", "/-/packages/zlib/deprecated", alice_,
                                          json(json::object_t{{"message", json(message)}}).dump(-1));
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The whole character is dropped and 499 bytes remain. An overlong message is shortened and
    // accepted, not refused.
    EXPECT_EQ(record_of("zlib")["deprecated"].as_string(), std::string(499, 'x'));
    EXPECT_EQ(package_index::message_cut(std::string(600, 'y')), std::string(500, 'y'));
    // Here the bytes are 498 + 2 + 1 = 501. The accent ends exactly at byte 500 and is kept, so
    // only the z is lost.
    EXPECT_EQ(package_index::message_cut(std::string(498, 'x') + accent + "z"), std::string(498, 'x') + accent);
}

// Follows zlib from being held up by its dependents, through the deletion of one version, to the
// tombstone that remains of it.
TEST_F(index_routes, removal_and_dependents) {
    zlib();
    // libpng is public and belongs to someone else, so it blocks and is named.
    publish(bob_, "libpng", "1.0.0", R"([{"name": "zlib", "constraint": ""}])");
    publish(bob_, "secret-app", "1.0.0", R"([{"name": "zlib", "constraint": ""}])");
    ASSERT_EQ(request("PUT", "/-/packages/secret-app/private", bob_).status, 200);
    // This one depends on zlib too, but it belongs to zlib's owner and does not count.
    publish(alice_, "own-app", "1.0.0", R"([{"name": "zlib", "constraint": ""}])");

    // Bob's private package blocks, but only bob learns its name.
    const index_response by_alice = request("DELETE", "/zlib", alice_);
    // The conflict is found after alice has been accepted as the owner, so the status is 409 and
    // not 403.
    EXPECT_EQ(by_alice.status, 409);
    EXPECT_EQ(error_of(by_alice),
              "libpng, 1 package you can't see depends on zlib: yank the versions in use instead");
    // carol asks here, yet own-app is still missing from the message: the packages exempted are
    // those of zlib's owner, not of the caller. Deleting 1.0.0 is blocked although no dependency
    // asks for that version in particular.
    EXPECT_EQ(error_of(request("DELETE", "/zlib/1.0.0", carol_)),
              "libpng, 1 package you can't see depends on zlib: yank zlib 1.0.0 instead");
    // The ownership is checked before the dependents, so a maintainer is not told about packages
    // in the way of something she can't do at all.
    EXPECT_EQ(error_of(request("DELETE", "/zlib", carol_)),
              "zlib belongs to alice, not to carol: only the owner deletes a package");

    // Dependencies in an older or a yanked version do not block.
    publish(bob_, "libpng", "2.0.0");
    // Yanking its only version leaves secret-app with no current version whose dependencies could
    // count.
    ASSERT_EQ(request("PUT", "/-/packages/secret-app/versions/1.0.0/yanked", bob_).status, 200);
    // Points a tag at the version about to go, so that the check below can tell that the tag went
    // with it.
    ASSERT_EQ(request("PUT", "/-/packages/zlib/tags/stable", alice_, R"({"version": "1.0.0"})").status, 200);
    // carol is a maintainer, which suffices for deleting a version but, as seen above, not for the
    // package.
    const index_response version_gone = request("DELETE", "/zlib/1.0.0", carol_);
    ASSERT_EQ(version_gone.status, 200) << version_gone.body;
    json record = record_of("zlib");
    EXPECT_EQ(record["retired"].dump(-1), R"(["1.0.0"])");
    EXPECT_TRUE(record["tags"].as_object().empty());
    // One version is current and none is yanked, so the total is one and the owner is sent to the
    // other route.
    EXPECT_EQ(error_of(request("DELETE", "/zlib/1.1.0", alice_)),
              "zlib 1.1.0 is the last version: delete the package instead");
    // The number was retired when 1.0.0 was deleted, so even the owner can't publish it again.
    EXPECT_EQ(request("PUT", "/zlib/1.0.0", alice_, from_repository).status, 409);

    // Made private first, so that the test can see what becomes of that mark in the tombstone.
    ASSERT_EQ(request("PUT", "/-/packages/zlib/private", alice_).status, 200);
    const index_response gone = request("DELETE", "/zlib", alice_);
    ASSERT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.body, R"({"name":"zlib","deleted":true})");
    // The tombstone is read from the file itself because the routes no longer show it. 1.0.0 was
    // retired before, and 1.1.0 joins it as the version that was current at the deletion. The
    // private mark is carried over.
    EXPECT_EQ(package_index::read(store_.package_file("zlib"))->dump(-1),
              R"({"name":"zlib","owner":"alice","deleted":true,"retired":["1.0.0","1.1.0"],"private":true})");
    // Even the former owner gets the answer for a missing package.
    EXPECT_EQ(error_of(request("GET", "/zlib", alice_)), "no package named zlib");
    // For another account the name is not free, although reading it gives 404.
    EXPECT_EQ(error_of(request("PUT", "/zlib/3.0.0", bob_, from_repository)), "the name zlib is taken");
    EXPECT_EQ(request("GET", "/?q=zlib").body, R"({"schema":1,"packages":[]})");
}

// The record is written before the files go: when the write fails, the version and its
// file are still there.
TEST_F(index_routes, a_failed_removal_keeps_the_files) {
    // A second version is needed, since deleting 1.1.0 would otherwise be refused as the last one
    // before anything is written.
    publish(alice_, "zlib", "1.0.0");
    const std::string file = "zlib-1.1.0-1-x86_64.pkg.tar.zst";
    const std::string bytes = std::string("\x28\xB5\x2F\xFD", 4) + "payload";
    // The file is sent before its version is published. The answer gives the checksum that the
    // publishing request then has to name.
    const index_response sent = request("PUT", "/zlib/1.1.0/-/" + file, alice_, bytes);
    ASSERT_EQ(sent.status, 201) << sent.body;
    const std::string sha = ze::pm::parse_json(sent.body)["sha256"].as_string();
    const std::string body = R"({"files": [{"file": ")" + file + R"(", "sha256": ")" + sha + R"("}]})";
    ASSERT_EQ(request("PUT", "/zlib/1.1.0", alice_, body).status, 201);

    // Takes up the temporary name under which the record is written: the record's path followed by
    // the process number. As a directory with something in it, it can neither be opened as a file
    // nor be replaced by one.
    const auto blocker = store_.package_file("zlib").string() + ".tmp." + std::to_string(::getpid());
    std::filesystem::create_directories(blocker + "/x");
    // Both kinds of removal are tried in turn. The obstacle stays, and as the first attempt must
    // change nothing, the second finds the same package.
    for (const std::string target : {"/zlib/1.1.0", "/zlib"}) {
        EXPECT_EQ(request("DELETE", target, alice_).status, 500) << target;
        // The download goes through the record as well as the file, so a 200 shows that both are
        // still in place.
        const index_response download = request("GET", "/zlib/1.1.0/-/" + file);
        EXPECT_EQ(download.status, 200) << target;
        EXPECT_EQ(download.body, bytes);
    }
}

// Sets up a public package, a private one, a scoped one and one whose only version is yanked, then
// reads them as different accounts.
TEST_F(index_routes, reading_and_listing) {
    publish(alice_, "zlib", "1.0.0");
    publish(bob_, "libpng", "1.0.0");
    publish(bob_, "0ad", "1.0.0");
    publish(bob_, "@bob/tool", "2.0.0");
    // 0ad has no current version after this. It must stay in the listing all the same.
    ASSERT_EQ(request("PUT", "/-/packages/0ad/versions/1.0.0/yanked", bob_).status, 200);
    ASSERT_EQ(request("PUT", "/-/packages/libpng/private", bob_).status, 200);
    // The description comes with the newer version, and the summary of zlib is expected to show
    // it.
    ASSERT_EQ(request("PUT", "/zlib/1.1.0", alice_,
                      R"({"repository": "r", "commit": ")" + std::string(40, 'b') + R"(", "description": "Zlib!"})")
                  .status,
              201);

    // The search ignores case and finds "lib" inside zlib. libpng matches as well but is private,
    // and this request is anonymous.
    EXPECT_EQ(request("GET", "/?q=LIB").body,
              R"({"schema":1,"packages":[{"name":"zlib","description":"Zlib!","owner":"alice","latest":"1.1.0"}]})");
    // The same search by its owner includes the private package, with a mark that public ones do
    // not carry.
    EXPECT_EQ(request("GET", "/?q=lib", bob_).body,
              R"({"schema":1,"packages":[{"name":"libpng","description":"","owner":"bob","latest":"1.0.0",)"
              R"("private":true},{"name":"zlib","description":"Zlib!","owner":"alice","latest":"1.1.0"}]})");
    // A "q" without a value searches for nothing in particular and lists everything the caller may
    // see, and the unknown parameter is ignored.
    const json everything = ze::pm::parse_json(request("GET", "/?x=1&q").body);
    std::vector<std::string> names;
    for (const json& summary : everything["packages"].as_array()) names.push_back(summary["name"].as_string());
    // The order is by character code, digits before "@" before letters. libpng is absent because
    // the request has no token.
    EXPECT_EQ(names, (std::vector<std::string>{"0ad", "@bob/tool", "zlib"}));
    // A package with no version left to resolve has an empty string here, not its yanked version.
    EXPECT_EQ(everything["packages"].as_array()[0]["latest"].as_string(), "");

    const index_response yanked = request("GET", "/0ad/1.0.0");
    ASSERT_EQ(yanked.status, 200);
    // A yanked version can still be read. The mark is added to the answer after the members of the
    // stored entry, so it comes last.
    EXPECT_TRUE(yanked.body.ends_with(R"(,"yanked":true})")) << yanked.body;
    // The slash of a scoped name may come encoded or not; the next line sends it plain.
    EXPECT_EQ(request("GET", "/@bob%2Ftool/2.0.0").status, 200);
    EXPECT_EQ(request("GET", "/@bob/tool").status, 200);
    // Both the package and its version hide behind the answer for a missing package. alice is
    // logged in, so it is not the token that is lacking but a right to libpng.
    for (const std::string target : {"/libpng", "/libpng/1.0.0"}) {
        EXPECT_EQ(error_of(request("GET", target, alice_)), "no package named libpng") << target;
        EXPECT_EQ(request("GET", target, bob_).status, 200) << target;
    }
}

// Checks what admit decides from the head alone: whether the body is refused, and how long it may
// be.
TEST_F(index_routes, heads_are_judged_before_bodies) {
    struct row {
        std::string method;
        std::string target;
        std::string token;
        std::optional<std::size_t> announced;
        int status;  // 0: admitted
        std::size_t limit;
    };
    const std::size_t small = package_index::request_body_limit;
    const std::size_t large = package_index::upload_body_limit;
    const std::string file = "/zlib/1.0/-/zlib_1.0_amd64.deb";
    // Without a known token a large upload is refused with 401, and an unknown token counts as
    // none. A small upload is admitted without one, since the route itself checks it later. An
    // upload without an announced length gets the large limit if its token is good. Limits include
    // their last byte: exactly the small limit passes and one byte more is 413. Reading a file or
    // publishing a version does not earn the large limit.
    const row rows[] = {
        {"PUT", file, "", 268000000, 401, small},
        {"PUT", file, "pelk_unknown", 2000000, 401, small},
        {"PUT", file, "", 1000, 0, small},
        {"PUT", file, alice_, 268000000, 0, large},
        {"PUT", file, alice_, std::nullopt, 0, large},
        {"PUT", file, alice_, large + 1, 413, large},
        {"PUT", "/zlib/1.0", alice_, small + 1, 413, small},
        {"GET", file, alice_, small + 1, 413, small},
        {"PUT", "/zlib/1.0", "", small, 0, small},
    };
    for (const row& r : rows) {
        const auto verdict = store_.admit(r.method, r.target, r.token.empty() ? "" : "Bearer " + r.token, r.announced);
        // No refusal is counted as 0, the value that stands for an admitted head in the table.
        EXPECT_EQ(verdict.refusal ? verdict.refusal->status : 0, r.status) << r.method << " " << r.target;
        // The limit is compared for refused heads too: it tells whether the token was accepted
        // before the length was found too great.
        EXPECT_EQ(verdict.body_limit, r.limit) << r.method << " " << r.target;
    }
}

}  // namespace
