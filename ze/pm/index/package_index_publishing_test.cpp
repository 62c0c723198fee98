// Publishing versions: the checks of the request, the rules of who may publish which
// number, the records written, and publishes from two processes at once.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/repository_address_cases.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/index/store_fixture.hpp"

namespace {

using ze::pm::index::package_index;
using ze::pm::index::test::from_repository;
using ze::pm::index::test::json;

// Exactly 40 digits, so the tests can cut or extend it to lengths just off the accepted ones.
const std::string commit40 = "0123456789abcdef0123456789abcdef01234567";

class publishing : public ze::pm::index::test::store_fixture {};

// Each row has one fault that publish reaches first, and both the status and the whole body are
// compared. The store is looked at once at the end, so a write by any of the refused requests
// would show.
TEST_F(publishing, refusals_of_the_request_write_nothing) {
    struct row {
        std::string token;
        std::string body;
        int status;
        std::string message;
    };
    // One member without the surrounding braces, so the rows can add more members after it.
    const std::string repository = R"("repository": "https://git.example/zlib")";
    const std::string no_source =
        "a version needs the repository it is fetched from, or the package files `pelk pack` made of it";
    const std::string no_commit = "a version needs the full commit it was published at, in lower-case hexadecimal";
    // The rows follow the order of the checks in publish. {"files": {}} also lacks a repository,
    // but the type of files is checked earlier and gives the message. The commits are 39 and 41
    // digits long, 40 in upper case, and 64 with a "g" at the end: 40 + 23 + 1.
    const row rows[] = {
        {"", from_repository, 401, "publishing needs a token: run `pelk login`"},
        {"pelk_unknown", from_repository, 401, "publishing needs a token: run `pelk login`"},
        {alice_, "{", 400, "the request is not JSON: expected object key (at offset 1)"},
        {alice_, "[]", 400, "the request is not a JSON object"},
        {alice_, R"({"private": "yes"})", 400, "private is true or false"},
        {alice_, R"({"files": {}})", 400, "files is not an array"},
        {alice_, "{}", 400, no_source},
        {alice_, R"({"commit": ")" + commit40 + R"(", "files": [{"file": "x"}]})", 400, no_source},
        {alice_, R"({"repository": 5, "commit": ")" + commit40 + R"("})", 400, no_source},
        {alice_, "{" + repository + "}", 400, no_commit},
        {alice_, "{" + repository + R"(, "commit": "0123456789ABCDEF0123456789ABCDEF01234567"})", 400, no_commit},
        {alice_, "{" + repository + R"(, "commit": ")" + commit40.substr(1) + R"("})", 400, no_commit},
        {alice_, "{" + repository + R"(, "commit": ")" + commit40 + R"(0"})", 400, no_commit},
        {alice_, "{" + repository + R"(, "commit": ")" + commit40 + std::string(23, 'a') + R"(g"})", 400, no_commit},
        {alice_, "{" + repository + R"(, "commit": ")" + commit40 + R"(", "dependencies": {}})", 400,
         "dependencies is not an array"},
        {alice_, "{" + repository + R"(, "commit": ")" + commit40 + R"(", "dependencies": [{"constraint": "1"}]})",
         400, "a dependency needs a name"},
        {alice_, "{" + repository + R"(, "commit": ")" + commit40 + R"(", "dependencies": [{"name": ""}]})", 400,
         "a dependency needs a name"},
        {alice_, "{" + repository + R"(, "commit": ")" + commit40 + R"(", "dependencies": [{"name": 5}]})", 400,
         "a dependency needs a name"},
        {alice_, R"({"files": [{"file": "zlib_1.0.0_amd64.deb", "sha256": ""}]})", 400,
         "zlib_1.0.0_amd64.deb was not sent for zlib 1.0.0: send it with PUT /zlib/1.0.0/-/zlib_1.0.0_amd64.deb first"},
        {alice_, R"({"files": [{"file": "zlib_2.0.0_amd64.deb"}]})", 400,
         "zlib_2.0.0_amd64.deb was not sent for zlib 1.0.0: send it with PUT /zlib/1.0.0/-/zlib_2.0.0_amd64.deb first"},
    };
    for (const auto& r : rows) {
        const auto answer = store_.publish("zlib", "1.0.0", r.token, r.body);
        EXPECT_EQ(answer.status, r.status) << r.body;
        // The expected body is built by the same function the index uses, so the rows hold only
        // the message and not its JSON form.
        EXPECT_EQ(answer.body, package_index::failure(r.status, r.message).body) << r.body;
    }
    // Token and body are good here, so the malformed name, and below it the malformed version, is
    // the only reason to refuse.
    EXPECT_EQ(store_.publish("Zlib", "1.0.0", alice_, from_repository).body,
              package_index::failure(400, "'Zlib' is not a package name").body);
    EXPECT_EQ(store_.publish("zlib", "../1", alice_, from_repository).body,
              package_index::failure(400, "'../1' is not a version").body);
    // Covers files as well as records: a refused publish must not leave either behind.
    EXPECT_TRUE(records_and_files().empty());
}

// The index takes the repository addresses every road takes, and only as they are kept:
// credentials in a record would be shown to everyone who reads it.
TEST_F(publishing, the_repository_address_table) {
    // Every row publishes under a number of its own (1.0.1, 1.0.2 and so on). With a shared one,
    // the first accepted address would turn all later rows into 409.
    int number = 0;
    for (const auto& row : ze::test::repository_address_cases()) {
        SCOPED_TRACE(row.text);
        const auto body = [&](const std::string& repository) {
            // Built as JSON instead of pasted text, so that quotes or backslashes in an address
            // are escaped and reach the check as they are.
            return json(json::object_t{{"repository", json(repository)}, {"commit", json(commit40)}}).dump(-1);
        };
        const std::string version = "1.0." + std::to_string(++number);
        const auto answer = store_.publish("zlib", version, alice_, body(row.text));
        // A row has three possible outcomes: an address kept as written gives 201; one that is
        // taken but kept differently holds credentials and gives 400; one that is not taken gives
        // 400 for its own reason.
        EXPECT_EQ(answer.status, row.taken && row.kept == row.text ? 201 : 400) << answer.body;
        if (row.taken && row.kept != row.text) {
            EXPECT_EQ(answer.body, R"({"error":"the repository address holds a user name or password, which the )"
                                   R"(record would show to everyone: publish it without them"})");
            // The same number is used again on purpose: the refusal must not have used it up, and
            // the address without credentials is acceptable.
            EXPECT_EQ(store_.publish("zlib", version, alice_, body(row.kept)).status, 201);
        } else if (!row.taken) {
            EXPECT_TRUE(answer.body.starts_with(R"({"error":"the repository address can't be used: )")) << answer.body;
            if (!row.why.empty()) {
                // The reason ends the message, so it is followed only by the closing quote and
                // brace of the JSON body.
                EXPECT_TRUE(answer.body.ends_with(row.why + "\"}")) << answer.body;
            }
        }
    }
    // Searches the raw file instead of one field, so the password would be found under whatever
    // key it had been stored.
    EXPECT_EQ(ze::test::read_file(store_.package_file("zlib")).find("S3cret"), std::string::npos);
}

// Follows one package through three publishes, by the owner, a maintainer and the owner again, and
// checks what each takes from the request and what it leaves out.
TEST_F(publishing, the_first_publish_makes_the_record_and_later_ones_append) {
    const auto first = store_.publish("zlib", "1.0.0", alice_,
                                      R"({"repository": "https://git.example/zlib", "commit": ")" + commit40 +
                                          R"(", "revision": "v1", "description": "Compression",
                                          "dependencies": [{"name": "fmt", "extra": 1}, {"name": "@acme/log", "constraint": ">= 2"}],
                                          "unknown": true})");
    ASSERT_EQ(first.status, 201) << first.body;
    const json answer = ze::pm::parse_json(first.body);
    // The keys are compared in order. "unknown" is dropped, and neither the description, which
    // belongs to the package, nor an absent files list shows up in the version's answer.
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.as_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "repository", "revision", "commit", "dependencies",
                                              "published"}));
    // The extra key of fmt is gone and its missing constraint has become an empty string.
    EXPECT_EQ(answer["dependencies"].dump(-1),
              R"([{"name":"fmt","constraint":""},{"name":"@acme/log","constraint":">= 2"}])");
    // The time itself varies, so only its length is checked: 10 characters of date, a T, 8 of time
    // and a Z make 20.
    EXPECT_EQ(answer["published"].as_string().size(), 20u) << answer["published"].as_string();

    // A maintainer may publish and describe, but not make the package private.
    json record = record_of("zlib");
    // The maintainer is written straight into the record file, so the test depends on no other
    // request to add one.
    record["maintainers"] = package_index::strings({"bob"});
    package_index::write(store_.package_file("zlib"), record);
    // Four things are tried at once: an empty files array counts as none, the private flag of a
    // maintainer is ignored, a description that is not a string is read as empty, and a revision
    // is missing.
    const auto second =
        store_.publish("zlib", "1.1.0", bob_, R"({"files": [], "repository": "r", "commit": ")" + commit40 +
                                                  R"(", "private": true, "description": 5})");
    ASSERT_EQ(second.status, 201) << second.body;
    record = record_of("zlib");
    // The key must be absent altogether. The maintainer's wish is dropped without refusing the
    // publish.
    EXPECT_EQ(record.find("private"), nullptr);
    // The first publish had set "Compression"; the number 5 sent by the maintainer has emptied it.
    EXPECT_EQ(record["description"].as_string(), "");
    EXPECT_EQ(record["owner"].as_string(), "alice");
    ASSERT_EQ(record["versions"].as_array().size(), 2u);
    EXPECT_EQ(record["versions"].as_array()[1]["revision"].as_string(), "");

    // An explicit false from the owner is stored as false, unlike a missing key, which would leave
    // the record without one.
    ASSERT_EQ(store_.publish("zlib", "1.2.0", alice_, R"({"private": false, "repository": "r", "commit": ")" +
                                                          commit40 + R"("})")
                  .status,
              201);
    EXPECT_EQ(record_of("zlib")["private"], json(false)) << "the owner's word counts";
}

// Who may publish which number, against packages in every state a record can be in.
TEST_F(publishing, rules) {
    // The records are written directly, because a package with published, yanked and retired
    // numbers together would otherwise take a series of requests to reach.
    record_write("zlib", R"({"name": "zlib", "description": "", "owner": "alice", "versions": [
        {"version": "1.0.0"}], "retired": ["1.2.0"], "yanked": [{"version": "0.9.0"}], "maintainers": ["carol"]})");
    record_write("hidden", R"({"name": "hidden", "description": "", "owner": "alice", "versions": [
        {"version": "1.0.0"}], "private": true})");
    record_write("gone", R"({"name": "gone", "owner": "alice", "deleted": true, "retired": ["1.0.0", "2.0.0"]})");
    record_write("secret", R"({"name": "secret", "owner": "alice", "deleted": true, "retired": ["1.0.0"],
        "private": true})");
    struct row {
        std::string name;
        std::string version;
        std::string token;
        int status;
        std::string message;  // empty for 201
    };
    // The rows share one store and run in order, so accepted ones change what later ones meet.
    // 1.5.0 of "gone" is first refused as below the retired 2.0.0, then accepted once 3.0.0 is
    // published, while 2.0.0 itself stays refused. In the same way @bob/tool must exist before
    // alice is told whose it is.
    const row rows[] = {
        {"zlib", "1.0.0", alice_, 409, "zlib 1.0.0 is already published; a published version never changes"},
        {"zlib", "0.9.0", alice_, 409, "zlib 0.9.0 was yanked; its number is never published again"},
        {"zlib", "1.2.0", alice_, 409, "zlib 1.2.0 was deleted; its number is never published again"},
        {"zlib", "1.2.0", bob_, 409, "zlib 1.2.0 was deleted; its number is never published again"},
        {"zlib", "1.3.0", bob_, 403, "zlib belongs to alice, not to bob"},
        {"zlib", "1.3.0", carol_, 201, ""},
        {"zlib", "1.1.0", alice_, 201, ""},
        {"hidden", "2.0.0", bob_, 403, "the name hidden is taken"},
        {"gone", "1.5.0", alice_, 409,
         "gone was deleted with every version up to 2.0.0: it is published again only above that, not as 1.5.0"},
        {"gone", "3.0.0", bob_, 403, "gone was deleted by alice, and the name stays theirs"},
        {"secret", "3.0.0", bob_, 403, "the name secret is taken"},
        {"gone", "3.0.0", alice_, 201, ""},
        {"gone", "1.5.0", alice_, 201, ""},  // the record has a version again: only retired numbers stay refused
        {"gone", "2.0.0", alice_, 409, "gone 2.0.0 was deleted; its number is never published again"},
        {"secret", "2.0.0", alice_, 201, ""},
        {"@acme/tool", "1.0.0", bob_, 403, "the scope @acme is the account acme's: bob publishes under @bob/"},
        {"@bob/tool", "1.0.0", bob_, 201, ""},
        {"@bob/tool", "1.1.0", alice_, 403, "@bob/tool belongs to bob, not to alice"},
    };
    for (const auto& r : rows) {
        const auto answer = store_.publish(r.name, r.version, r.token, from_repository);
        const std::string what = r.name + " " + r.version;
        EXPECT_EQ(answer.status, r.status) << what << ": " << answer.body;
        // Accepted rows carry no message, since their answer holds the time of publishing.
        if (!r.message.empty()) {
            EXPECT_EQ(answer.body, package_index::failure(r.status, r.message).body) << what;
        }
    }

    const json gone = record_of("gone");
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // record begins with these keys in this order.
    EXPECT_EQ(gone.dump(-1).rfind(R"({"name":"gone","description":"","owner":"alice","versions":[)", 0), 0u);
    // The deleted numbers outlive the tombstone, which is why 2.0.0 stays refused after the name
    // has come back.
    EXPECT_EQ(gone["retired"].dump(-1), R"(["1.0.0","2.0.0"])");
    // If this key survived, the record would still carry the mark of a deleted package next to its
    // new versions.
    EXPECT_EQ(gone.find("deleted"), nullptr);
    EXPECT_EQ(record_of("secret")["private"], json(true)) << "the name comes back as private as it was";
    EXPECT_EQ(record_of("@bob/tool")["owner"].as_string(), "bob");
}

// Numbers that compare equal to a published, yanked or deleted one are that one.
TEST_F(publishing, spellings_of_a_used_number) {
    // Four packages hold 1.0.0 as used, each in a different way. "yanked" and "deleted" also have
    // a live 2.0.0, so 1.0.0 is refused for being used and not for lying below the highest deleted
    // number.
    record_write("published", R"({"name": "published", "owner": "alice", "versions": [{"version": "1.0.0"}]})");
    record_write("yanked", R"({"name": "yanked", "owner": "alice", "versions": [{"version": "2.0.0"}],
        "yanked": [{"version": "1.0.0"}]})");
    record_write("deleted", R"({"name": "deleted", "owner": "alice", "versions": [{"version": "2.0.0"}],
        "retired": ["1.0.0"]})");
    record_write("tombstone", R"({"name": "tombstone", "owner": "alice", "deleted": true, "retired": ["1.0.0"]})");
    const std::pair<std::string, std::string> packages[] = {
        {"published", "published 1.0.0 is already published; a published version never changes"},
        {"yanked", "yanked 1.0.0 was yanked; its number is never published again"},
        {"deleted", "deleted 1.0.0 was deleted; its number is never published again"},
        {"tombstone", "tombstone 1.0.0 was deleted; its number is never published again"},
    };
    for (const auto& [name, message] : packages) {
        // Both the kind of separator and extra zeros within a part leave a number equal. The
        // expected message always says 1.0.0, the spelling in the record, whichever one was sent.
        for (const std::string spelling : {"1.0.0", "1.0.00", "01.0.0", "1-0-0", "1_0_0", "1.0+0", "1.000.0"}) {
            const auto answer = store_.publish(name, spelling, alice_, from_repository);
            EXPECT_EQ(answer.status, 409) << name << " " << spelling;
            EXPECT_EQ(answer.body, package_index::failure(409, message).body) << name << " " << spelling;
        }
        // A fourth part makes a different number even when it is zero. For the tombstone it must
        // also count as above the retired 1.0.0, or it would be refused there.
        EXPECT_EQ(store_.publish(name, "1.0.0.0", alice_, from_repository).status, 201) << name;
    }
}

// Reads the files with another JSON parser. Python's dictionaries keep the order of the document,
// so the printed lists show the order of the keys on disk.
TEST_F(publishing, records_and_accounts_load_in_python_with_their_keys_in_order) {
    PELK_REQUIRE_PEER(ze::test::have_program("python3"), "python3");
    // A private tombstone makes the longest record: the retired numbers and the private flag are
    // both carried into the new one.
    record_write("gone", R"({"name": "gone", "owner": "alice", "deleted": true, "retired": ["1.0.0"], "private": true})");
    ASSERT_EQ(store_.publish("gone", "2.0.0", alice_,
                             R"({"repository": "r", "commit": ")" + commit40 +
                                 R"(", "dependencies": [{"name": "fmt"}], "description": "d", "private": false})")
                  .status,
              201);
    ASSERT_EQ(store_.publish("@alice/x", "1.0.0", alice_, from_repository).status, 201);
    // Only keys are printed, never values, so the time of publishing and the stored tokens can't
    // make the output vary. One expression serves both kinds of file: it takes "versions" if
    // present and "accounts" otherwise.
    const std::string script =
        "import json, sys\n"
        "for path in sys.argv[1:]:\n"
        "    document = json.load(open(path))\n"
        "    print(list(document), [list(item) for item in document.get('versions', document.get('accounts', []))])\n";
    ze::test::write_file(scratch_ / "keys.py", script);
    // The order of the arguments is the order of the lines expected below.
    const auto result = ze::test::run_shell("python3 " + (scratch_ / "keys.py").string() + " " +
                                            store_.package_file("gone").string() + " " +
                                            store_.package_file("@alice/x").string() + " " +
                                            store_.accounts_file().string());
    ASSERT_EQ(result.status, 0) << result.output;
    const std::string entry = "['version', 'repository', 'revision', 'commit', 'dependencies', 'published']";
    // "retired" and "private" come last because publish adds them after the four basic keys. The
    // owner's false changes the value of "private" but not its place, and "deleted" is not there.
    // The accounts file lists the three accounts of the fixture.
    EXPECT_EQ(result.output,
              "['name', 'description', 'owner', 'versions', 'retired', 'private'] [" + entry + "]\n" +
                  "['name', 'description', 'owner', 'versions'] [" + entry + "]\n" +
                  "['schema', 'accounts'] [['name', 'token'], ['name', 'token'], ['name', 'token']]\n");
}

// Two processes publishing into one new package: every version of both stays.
TEST_F(publishing, two_processes_lose_no_version) {
    // The first publish makes the record and the others append to it, so the processes compete
    // both for creating it and for extending it.
    constexpr int each = 100;
    pid_t children[2];
    // Both children are started before either is waited for, so that their publishes can overlap.
    for (int child = 0; child < 2; ++child) {
        children[child] = ::fork();
        ASSERT_GE(children[child], 0);
        if (children[child] == 0) {
            // Each child opens the database with an index object of its own, so the exclusion has
            // to work between processes and not through anything shared in memory.
            package_index own(database_, "");
            // A failed expectation in the child would not reach the parent's test result, so
            // failures are counted and reported by the exit status. Leaving with _exit also keeps
            // the child from running the rest of the test program and the fixture's cleanup.
            int failures = 0;
            for (int i = 0; i < each; ++i) {
                // The children use different major numbers, 1.0.0 to 1.0.99 and 2.0.0 to 2.0.99,
                // so no publish can rightly be refused as a duplicate.
                const std::string version = std::to_string(child + 1) + ".0." + std::to_string(i);
                if (own.publish("race", version, alice_, from_repository).status != 201) ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
    }
    // Both must have ended before the record is counted, or versions still on their way would look
    // lost.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a publish was refused";
    }
    // Catches what the exit statuses can't: a publish that answered 201 but whose version was
    // overwritten by the other process. All 200 must be there.
    EXPECT_EQ(record_of("race")["versions"].as_array().size(), 2u * each);
}

}  // namespace
