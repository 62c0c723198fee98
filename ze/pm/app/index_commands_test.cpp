// The index commands' handlers, run through the real command table against a transport
// that records the requests and answers as the test says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/journal.hpp"
#include "ze/pm/application_view.hpp"
#include "ze/pm/index/client_fixture.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "tests/support/terminal_controls.hpp"

namespace {

using ze::pm::application_view;
using ze::pm::index::client;
using ze::pm::index::index_response;

// Runs whole pelk command lines through application_view and checks the exit status, the printed
// text and the requests that reached the transport. A test sets the index's reply with
// answer_with, calls pelk with the words of a command, then reads the returned outcome and the
// requests recorded in sent. pelk itself doesn't clear sent, so a test that counts requests clears
// it first. Stored tokens outlive a call too, and several tests rely on that: one command logs in
// and a later one uses the token.
class index_commands : public ze::test::index_client_fixture {
protected:
    // What one run left behind. The status starts at -1, so a result that was never filled in
    // differs from the 0 and 1 the tests expect.
    struct outcome {
        int status = -1;
        std::string out;
        std::string err;  // the command's errors and the journal
    };
    // Runs pelk with the words, --index http://idx added, and the text as standard input.
    outcome pelk(std::vector<std::string> words, const std::string& input = "") {
        words.emplace_back("--index");
        words.emplace_back("http://idx");
        std::ostringstream out, err;
        std::istringstream in(input);
        // std::cin belongs to the whole process, so its buffer is swapped here and has to be put
        // back before in is destroyed. Setting the buffer also clears the stream's state, so an
        // end of input reached in one run doesn't carry over into the next.
        std::streambuf* saved_in = std::cin.rdbuf(in.rdbuf());
        application_view view(words);
        // The journal and the command's errors share one stream, so a test can look for a message
        // in err without knowing which of the two wrote it.
        ze::core::log::journal_stream::target() = &err;
        outcome result;
        result.status = view.run({&out, &err, {}, 0});
        // This goes back to std::cerr and not to an earlier target, so a test that wants another
        // one has to set it again after calling pelk.
        ze::core::log::journal_stream::target() = &std::cerr;
        std::cin.rdbuf(saved_in);
        result.out = out.str();
        result.err = err.str();
        return result;
    }
    // Stores the token T directly, for tests that need a login but don't test the login command.
    // The requests that follow are then expected to carry T.
    void logged_in() { client("http://idx").token_store("alice", "T"); }
};

// Descriptions start two spaces after the longest label. "secret 0.1 (private)" has 20 characters,
// so the column begins after 22 and "zlib 1.3", with 8, is padded by 14 spaces. A control
// character becomes a single question mark, even U+009B, which takes two bytes in UTF-8. A package
// without a description gets no padding at the end of its row.
TEST_F(index_commands, search_aligns_descriptions_and_shows_no_control_characters) {
    answer_with(200, R"({"packages": [
        {"name": "zlib", "latest": "1.3", "description": "Compression\u001b]0;owned\u0007 library\u009b2J"},
        {"name": "secret", "latest": "0.1", "private": true, "description": "Mine"},
        {"name": "bare", "latest": "2.0"}]})");
    const auto result = pelk({"search", "li b"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "zlib 1.3              Compression?]0;owned? library?2J\n"
              "secret 0.1 (private)  Mine\n"
              "bare 2.0\n");
    EXPECT_EQ(sent.at(0).target, "http://idx/?q=li%20b");

    // A row that would read as one of pelk's own lines is indented.
    answer_with(200, R"({"packages": [{"name": "error:", "latest": "1", "description": "x"},
        {"name": "\u2060warning:", "latest": "2", "description": "y"}]})");
    // The column is worked out before the indent is added: "error: 1" has 8 characters and
    // "?warning: 2" has 11, so the first is padded by 5 spaces to reach 13, and the indent then
    // moves that whole row two to the right. The second row needs no indent, since the question
    // mark shown for U+2060 already keeps it from beginning with "warning:".
    EXPECT_EQ(pelk({"search"}).out, "  error: 1     x\n?warning: 2  y\n");

    // Finding nothing is a success. The message goes to the journal, so that standard output stays
    // empty for a script that reads it.
    answer_with(200, R"({"packages": []})");
    const auto none = pelk({"search"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("No package matches in http://idx"), std::string::npos) << none.err;
}

// Follows one token from no login through a refused one, a login from standard input, whoami and
// two logouts. The steps can't be reordered, because each starts from the credentials the one
// before left behind.
TEST_F(index_commands, login_whoami_logout) {
    // This index knows only the token T, and whoami is the request that tells a good token from a
    // bad one. Any other request, the logout included, succeeds with an empty object.
    answer_with([](const client::request& r) {
        if (r.target.ends_with("/-/whoami")) {
            return r.token == "T" ? index_response{200, R"({"account": "alice"})", "", {}}
                                  : index_response{401, R"({"error": "unknown token"})", "", {}};
        }
        return index_response{200, "{}", "", {}};
    });
    // Without a stored token whoami fails by itself, before a request is made.
    const auto missing = pelk({"whoami"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("Not logged in to http://idx: run `pelk login`"), std::string::npos);
    EXPECT_TRUE(sent.empty());

    // A refused token must not be stored. No login has succeeded yet, so the credentials file
    // would exist only if this one had written it.
    const auto refused = pelk({"login", "--token", "X"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Couldn't log in: unknown token (http://idx answered 401)"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home_ / "pelk" / "credentials.json"));

    // The "-" stands for a token on standard input. The newline after it has to be dropped: the
    // index compares with "T" exactly and would answer 401 to anything longer.
    const auto piped = pelk({"login", "--token", "-"}, "T\n");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.err.find("Logged in to http://idx as alice; the token is in " +
                             (home_ / "pelk" / "credentials.json").string()),
              std::string::npos)
        << piped.err;
    EXPECT_EQ(piped.err.find("T\n"), std::string::npos) << "the token is never shown";
    // A blank line counts as no token. The failed login also leaves the stored token in place, as
    // the whoami below still sends T.
    EXPECT_EQ(pelk({"login", "--token", "-"}, "\n").status, 1) << "nothing on standard input";

    const auto who = pelk({"whoami"});
    EXPECT_EQ(who.status, 0);
    EXPECT_EQ(who.out, "alice\n");
    EXPECT_EQ(sent.back().token, "T");

    // Cleared so that the logout's own request can be counted. It has to carry the token it asks
    // the index to revoke, even though the token is gone from the store afterwards.
    sent.clear();
    const auto out = pelk({"logout"});
    EXPECT_EQ(out.status, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "http://idx/-/logout");
    EXPECT_EQ(sent[0].token, "T");
    EXPECT_NE(out.err.find("Forgot the token for http://idx"), std::string::npos);
    EXPECT_EQ(out.err.find("revoke"), std::string::npos) << out.err;
    EXPECT_EQ(client("http://idx").token(), "");

    // With no token left there is nothing to revoke, so the second logout sends nothing and the
    // count stays at 1.
    const auto again = pelk({"logout"});
    EXPECT_NE(again.err.find("No token was stored for http://idx"), std::string::npos);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(index_commands, logout_warns_when_the_index_did_not_revoke_the_token) {
    struct row {
        std::function<index_response(const client::request&)> answer;
        std::string warning;  // empty: none
    };
    const row rows[] = {
        {[](const client::request&) -> index_response { throw std::runtime_error("Couldn't reach http://idx"); },
         "http://idx did not revoke the token (Couldn't reach http://idx)"},
        {[](const client::request&) { return index_response{500, "", "", {}}; },
         "http://idx did not revoke the token (it answered 500)"},
        {[](const client::request&) { return index_response{401, "", "", {}}; }, ""},
        {[](const client::request&) { return index_response{204, "", "", {}}; }, ""},
    };
    for (const auto& r : rows) {
        logged_in();
        client("http://other").token_store("bob", "B");
        answer_with(r.answer);
        const auto result = pelk({"logout"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("Forgot the token for http://idx"), std::string::npos);
        if (r.warning.empty()) {
            EXPECT_EQ(result.err.find("revoke"), std::string::npos) << result.err;
        } else {
            EXPECT_NE(result.err.find(r.warning), std::string::npos) << result.err;
        }
        EXPECT_EQ(client("http://idx").token(), "");
        EXPECT_EQ(client("http://other").token(), "B");
    }
}

// The index first hands out a request with a code to confirm, then answers the polls. The login is
// done when a poll brings a token in place of the pending status.
TEST_F(index_commands, sign_in_in_a_browser) {
    // Counts the requests that don't start a sign-in. The answer holds it by reference, so it has
    // to live as long as that answer is in use.
    int polls = 0;
    answer_with([&](const client::request& r) {
        if (r.target.ends_with("/-/login/start")) {
            return index_response{
                200, R"({"request": "r", "code": "WX\u001b-YZ", "url": "https://idx/ok", "expires": 5, "interval": 0})",
                "", {}};
        }
        // The first poll makes the count 1 and is told to wait; the second makes it 2 and gets the
        // token.
        return ++polls < 2 ? index_response{200, R"({"status": "pending"})", "", {}}
                           : index_response{200, R"({"account": "alice", "token": "T2"})", "", {}};
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = pelk({"login"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The index asked for an interval of 0, yet two polls have to take 2 seconds or more: the
    // pause has a lower bound that the index can't talk the client out of.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "one pause before each poll";
    // The code comes from the index, so the escape character in it is shown as a question mark,
    // like other text that reaches the terminal.
    EXPECT_NE(result.err.find("To log in to http://idx, open\n\n  https://idx/ok\n\nand confirm the code WX?-YZ.\n"
                              "Waiting for the confirmation...\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(client("http://idx").token(), "T2");
    EXPECT_TRUE(ze::pm::parse_json(sent.at(0).body).get_string("label", "").starts_with("pelk on "));

    // A 404 on the first request is read as an index that offers no sign-in in a browser, and gets
    // a message of its own.
    answer_with(404, "");
    EXPECT_NE(pelk({"login"}).err.find("http://idx has no sign-in to confirm"), std::string::npos);
}

// Each row gives a command, the single request it must send and the line it prints. Setting
// something is a PUT; taking it back, by --undo, public, remove or decline, is a DELETE of the
// address that its counterpart PUTs.
TEST_F(index_commands, changes_send_their_request_and_print_their_line) {
    struct row {
        std::vector<std::string> words;
        std::string method;
        std::string target;
        std::string body;  // an object always, "{}" when the change has no members
        std::string printed;
    };
    const row rows[] = {
        {{"deprecate", "zlib", "use zstd"}, "PUT", "/-/packages/zlib/deprecated", R"({"message":"use zstd"})",
         "Deprecated zlib on http://idx\n"},
        {{"deprecate", "zlib@1.0", "--undo"}, "DELETE", "/-/packages/zlib/versions/1.0/deprecated", "{}",
         "Undeprecated zlib 1.0 on http://idx\n"},
        {{"yank", "@acme/zlib@1.0"}, "PUT", "/-/packages/@acme/zlib/versions/1.0/yanked", "{}",
         "Yanked @acme/zlib 1.0 on http://idx\n"},
        {{"yank", "zlib@1.0", "--undo"}, "DELETE", "/-/packages/zlib/versions/1.0/yanked", "{}",
         "Put back zlib 1.0 on http://idx\n"},
        {{"access", "zlib", "private"}, "PUT", "/-/packages/zlib/private", "{}", "zlib is private on http://idx\n"},
        {{"access", "zlib", "public"}, "DELETE", "/-/packages/zlib/private", "{}", "zlib is public on http://idx\n"},
        {{"tag", "add", "zlib@2.0-rc1", "next"}, "PUT", "/-/packages/zlib/tags/next", R"({"version":"2.0-rc1"})",
         "zlib next is 2.0-rc1\n"},
        {{"tag", "remove", "zlib", "next"}, "DELETE", "/-/packages/zlib/tags/next", "{}", "Removed the tag next of zlib\n"},
        {{"owner", "add", "bob", "zlib"}, "PUT", "/-/packages/zlib/maintainers/bob", "{}", "bob publishes zlib on http://idx\n"},
        {{"owner", "remove", "bob", "zlib"}, "DELETE", "/-/packages/zlib/maintainers/bob", "{}",
         "bob no longer publishes zlib on http://idx\n"},
        {{"owner", "offer", "bob", "zlib"}, "PUT", "/-/packages/zlib/offer", R"({"to":"bob"})",
         "Offered zlib to bob: `pelk owner take zlib` takes it on http://idx\n"},
        {{"owner", "take", "zlib"}, "PUT", "/-/packages/zlib/owner", "{}", "carol owns zlib on http://idx\n"},
        {{"owner", "decline", "zlib"}, "DELETE", "/-/packages/zlib/offer", "{}", "zlib is offered to nobody on http://idx\n"},
    };
    logged_in();
    // One answer serves all rows. Only "owner take" shows something from it: the new owner is
    // printed as the index reports it, carol, though the stored token is alice's.
    answer_with(200, R"({"owner": "carol"})");
    for (const auto& r : rows) {
        sent.clear();
        const auto result = pelk(r.words);
        EXPECT_EQ(result.status, 0) << r.words[0] << ": " << result.err;
        ASSERT_EQ(sent.size(), 1u) << r.words[0];
        EXPECT_EQ(sent[0].method, r.method) << r.words[0];
        EXPECT_EQ(sent[0].target, "http://idx" + r.target);
        EXPECT_EQ(sent[0].body, r.body) << r.target;
        EXPECT_EQ(sent[0].token, "T");
        EXPECT_EQ(result.out, r.printed);
    }

    // These fail on their words alone. Yank and "tag add" need a version, while deprecate also
    // takes a whole package but wants a message, unless --undo is given as in the table above.
    sent.clear();
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"yank", "zlib"}, "yank: name the version, as zlib@<version>"},
        {{"tag", "add", "zlib", "next"}, "tag add: name the version, as zlib@<version>"},
        {{"access", "zlib", "open"}, "access: a package is private or public, not 'open'"},
        {{"deprecate", "zlib"}, "deprecate: say what to use instead: pelk deprecate zlib \"<message>\""},
    };
    for (const auto& [words, message] : refused) {
        const auto result = pelk(words);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    }
    EXPECT_TRUE(sent.empty()) << "the checks come before any request";

    // Removing the file takes the login away without running logout. The change is then refused on
    // this side, and still nothing is sent.
    std::filesystem::remove(home_ / "pelk" / "credentials.json");
    const auto anonymous = pelk({"yank", "zlib@1.0"});
    EXPECT_NE(anonymous.err.find("Couldn't yank zlib 1.0: not logged in to http://idx. Run `pelk login` first"),
              std::string::npos);
    EXPECT_TRUE(sent.empty());
}

TEST_F(index_commands, view_tag_list_and_owner_list) {
    // The versions are out of order and no tag names the latest. 1.10.0 has to win because its
    // parts are compared as numbers; compared as text, 1.9.0 would come first. Being deprecated
    // doesn't keep a version from being the latest, while a yanked one is listed on a line of its
    // own.
    const std::string record = R"({"description": "Compression", "owner": "ann", "maintainers": ["bob", "cy"],
        "offered": "dan", "tags": {"next": "1.10.0"}, "private": true,
        "versions": [{"version": "1.2.0"}, {"version": "1.10.0", "deprecated": "broken"}, {"version": "1.9.0"}],
        "yanked": [{"version": "1.0.0"}]})";
    answer_with(200, record);
    auto result = pelk({"view", "zlib"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "zlib 1.10.0 (private)\n  Compression\nowner: ann\nmaintainers: bob, cy\noffered to: dan\ntags: next 1.10.0\n"
              "versions: 1.10.0 (deprecated), 1.9.0, 1.2.0\nyanked: 1.0.0\n");
    result = pelk({"view", "zlib", "--json"});
    // Compared as parsed JSON, so that only the content counts here. The next check settles the
    // layout: two spaces of indent, with the description still first.
    EXPECT_EQ(ze::pm::parse_json(result.out), ze::pm::parse_json(record));
    EXPECT_TRUE(result.out.starts_with("{\n  \"description\""));
    // The record's tags hold only next; latest is worked out from the versions and put before
    // them.
    EXPECT_EQ(pelk({"tag", "list", "zlib"}).out, "latest 1.10.0\nnext 1.10.0\n");
    EXPECT_EQ(pelk({"owner", "list", "zlib"}).out, "ann (owner)\nbob\ncy\ndan (offered)\n");

    answer_with(200, R"({"version": "1.0", "yanked": true, "repository": "https://git/z", "commit": "abc",
        "dependencies": [{"name": "fmt", "constraint": ">=10"}],
        "files": [{"file": "z_1.0_amd64.deb", "format": "deb", "arch": "amd64", "size": 12, "sha256": "ff"}]})");
    // With a version typed, the answer describes that one version and is printed in another form.
    // The constraint ">=10" gets a space after its operator.
    EXPECT_EQ(pelk({"view", "z@1.0"}).out,
              "z 1.0 (yanked)\nrepository: https://git/z\ncommit: abc\ndependencies:\n  fmt >= 10\nfiles:\n"
              "  z_1.0_amd64.deb  deb amd64, 12 bytes, sha256 ff\n");
    EXPECT_EQ(sent.back().target, "http://idx/z/1.0");

    answer_with(200, "{}");
    // Members that are missing lose their lines, except the versions, which then read "none".
    EXPECT_EQ(pelk({"view", "empty"}).out, "empty\nversions: none\n");
    // A maintainer that is no text reads as empty, and still takes its place in the list.
    answer_with(200, R"({"maintainers": [5, "m"]})");
    EXPECT_EQ(pelk({"view", "odd"}).out, "odd\nmaintainers: , m\nversions: none\n");

    // The record as JSON that any reader takes: every control character escaped, bytes
    // that are not UTF-8 replaced, the rest as the index sent it.
    answer_with(200, "{\"description\": \"A\\u001b]0;t\\u0007B\\u007fC\\u009bD\xe9" "E\xc3\xa9\xf0\x9f\x9a\x80\", "
                     "\"k\xff\": \"\\r\\n\"}");
    // The lone byte E9 and the FF in the key come back as U+FFFD, the bytes EF BF BD, while the
    // valid sequences of two and four bytes pass unchanged. The literals are split before the E
    // because a hex escape takes in each hex digit that follows it.
    result = pelk({"view", "zlib", "--json"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(ze::test::terminal_controls(result.out), "") << result.out;
    EXPECT_EQ(result.out,
              "{\n  \"description\": \"A\\u001b]0;t\\u0007B\\u007fC\\u009bD\xef\xbf\xbd" "E\xc3\xa9\xf0\x9f\x9a\x80\",\n"
              "  \"k\xef\xbf\xbd\": \"\\r\\n\"\n}\n");

    // A description that would show its words in another order, or break a line of its
    // own, as the index sent it or escaped.
    answer_with(200, "{\"description\": \"evil\\u202etxt.exe \xe2\x80\xa8" "x\\u2066y\xe2\x81\xa9\"}");
    result = pelk({"view", "rtl"});
    EXPECT_EQ(ze::test::terminal_controls(result.out), "") << result.out;
    // Two of these characters arrive as JSON escapes, U+202E and U+2066, and two as raw UTF-8,
    // U+2028 and U+2069. Either way each becomes one question mark, although the raw ones take
    // three bytes.
    EXPECT_EQ(result.out, "rtl\n  evil?txt.exe ?x?y?\nversions: none\n");
    result = pelk({"view", "rtl", "--json"});
    EXPECT_EQ(ze::test::terminal_controls(result.out), "") << result.out;
    // In JSON nothing is lost: the two raw characters are written as escapes, the same form the
    // other two already had.
    EXPECT_EQ(result.out, "{\n  \"description\": \"evil\\u202etxt.exe \\u2028x\\u2066y\\u2069\"\n}\n");

    // Texts that would read as pelk's own lines: what draws nothing before them is shown,
    // and a line that still begins as pelk's is indented.
    answer_with(200, "{\"description\": \"\\u200berror: token expired\", \"owner\": \"error: root\", "
                     "\"maintainers\": [\"\\ufeffwarning: m\"], \"tags\": {\"Error:\": \"1\"}}");
    result = pelk({"view", "forged"});
    EXPECT_EQ(result.out, "forged\n  ?error: token expired\nowner: error: root\nmaintainers: ?warning: m\ntags: Error: 1\n"
                          "versions: none\n");
    // The view above leaves "error: root" as it is because it follows "owner: " on its line. Here
    // the same text opens the line and is indented, and so is the tag "Error:" below, so capitals
    // make no difference.
    EXPECT_EQ(pelk({"owner", "list", "forged"}).out, "  error: root (owner)\n?warning: m\n");
    EXPECT_EQ(pelk({"tag", "list", "forged"}).out, "  Error: 1\n");
    EXPECT_EQ(pelk({"view", "forged", "--json"}).out.find("\xe2\x80\x8b"), std::string::npos);

    // The body is a page and not JSON, so the message has to come from the status and the typed
    // words, not from the answer.
    answer_with(404, "<html>Not Found</html>");
    for (const auto& [words, message] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"view", "zlib"}, "http://idx has no package named zlib"},
             {{"view", "zlib@2"}, "http://idx has no zlib 2"},
             {{"tag", "list", "zlib"}, "http://idx has no package named zlib"},
             {{"owner", "list", "zlib"}, "http://idx has no package named zlib"}}) {
        result = pelk(words);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    }
}

// Each package shows one case. json may not reach 1.1, so it stays wanted at 1.0 with 1.1 as the
// latest. old is locked at 1.0, which the index lists neither as a version nor as yanked, so it
// counts as gone. fmt has no entry in the lock and shows "-". zlib is at its newest and gets no
// row.
TEST_F(index_commands, outdated_lines_up_what_moved_on_the_index) {
    const std::filesystem::path project = home_ / "app";
    std::filesystem::create_directories(project / ".pelk");
    // The stream is a temporary that is destroyed at the end of the statement, so the file is
    // flushed and closed before pelk reads it.
    std::ofstream(project / "package.json")
        << R"({"schema": 6, "target": {"name": "app", "type": "executable", "sources": ["main.cpp"], )"
           R"("dependencies": ["json < 1.1", "old", "fmt", "zlib"]}})";
    std::ofstream(project / ".pelk/lock.json")
        << R"({"schema": 2, "dependencies": [)"
           R"({"name": "json", "repository": "r", "revision": "c", "commit": "c", "version": "1.0", "index": "http://idx"},)"
           R"({"name": "old", "repository": "r", "revision": "c", "commit": "c", "version": "1.0", "index": "http://idx"},)"
           R"({"name": "zlib", "repository": "r", "revision": "c", "commit": "c", "version": "1.3", "index": "http://idx"}]})";
    // Answers by the last part of the path, the package's name; zlib is the case left over at the
    // end.
    answer_with([](const client::request& r) {
        const std::string name = r.target.substr(r.target.rfind('/') + 1);
        if (name == "json") return index_response{200, R"({"versions": [{"version": "1.0"}, {"version": "1.1"}]})", "", {}};
        if (name == "old") {
            return index_response{200, R"({"deprecated": "use \u001b[2Jnew", "versions": [{"version": "3.0"}]})", "", {}};
        }
        if (name == "fmt") return index_response{200, R"({"versions": [{"version": "10.2"}]})", "", {}};
        return index_response{200, R"({"versions": [{"version": "1.3"}], "yanked": []})", "", {}};
    });
    const auto result = pelk({"outdated", project.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "package  locked  wanted  latest\n"
              "json     1.0     1.0     1.1\n"
              "old      1.0     3.0     3.0     gone: unpublished or removed; deprecated: use ?[2Jnew\n"
              "fmt      -       10.2    10.2\n");

    // Everything at its newest: no table, one line in the journal.
    std::ofstream(project / "package.json")
        << R"({"schema": 6, "target": {"name": "app", "type": "executable", "sources": ["main.cpp"], )"
           R"("dependencies": ["zlib"]}})";
    // The lock still holds json and old, but the manifest now names only zlib. Neither is
    // reported, so it is the manifest that decides what gets looked at.
    const auto current = pelk({"outdated", project.string()});
    EXPECT_EQ(current.status, 0) << current.err;
    EXPECT_EQ(current.out, "");
    EXPECT_NE(current.err.find("Every dependency of the index is locked at its newest version"), std::string::npos)
        << current.err;
}

TEST_F(index_commands, unpublish_asks_for_the_name) {
    // The GET supplies the versions that the question lists before anything is deleted. The yanked
    // 1.10 is among them, so the count is 2.
    answer_with([](const client::request& r) {
        if (r.method == "GET") {
            return index_response{200, R"({"versions": [{"version": "1.2"}], "yanked": [{"version": "1.10"}]})", "", {}};
        }
        return index_response{200, "{}", "", {}};
    });
    // The right name is given on standard input, yet the missing login is found first and not even
    // the GET is sent.
    EXPECT_NE(pelk({"unpublish", "zlib"}, "zlib\n").err.find(
                  "Couldn't unpublish zlib: not logged in to http://idx. Run `pelk login` first"),
              std::string::npos);
    EXPECT_TRUE(sent.empty());
    logged_in();

    // A wrong name, the end of input and the name with a word after it all cancel; the answer has
    // to be the name and nothing more.
    for (const std::string answer : {"nope\n", "", "zlib please\n"}) {
        const auto cancelled = pelk({"unpublish", "zlib"}, answer);
        EXPECT_EQ(cancelled.status, 1);
        // "Cancelled" follows the question on the same line because the newline that ends a typed
        // answer is echoed by the terminal, and there is none here.
        EXPECT_EQ(cancelled.out,
                  "zlib will be deleted from http://idx with its 2 versions: 1.10, 1.2.\n"
                  "None of those numbers can ever be published again; the name stays yours, for a higher version. A "
                  "project locked to any of them fails its next `pelk fetch`.\n"
                  "Type the name of the package to go on: Cancelled: nothing was sent to http://idx\n");
    }
    // A cancelled run may read the package but must not have sent a change.
    for (const auto& r : sent) EXPECT_EQ(r.method, "GET");

    sent.clear();
    // Blanks and a carriage return after the name are ignored, so an answer with Windows line ends
    // still counts.
    auto result = pelk({"unpublish", "zlib"}, "zlib \r\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.ends_with("zlib unpublished from http://idx: 2 versions\n")) << result.out;
    EXPECT_EQ(sent.back().method, "DELETE");
    EXPECT_EQ(sent.back().target, "http://idx/zlib");

    // --yes takes the place of the answer: no input is given, and the question is missing from the
    // output while the warning stays.
    result = pelk({"unpublish", "zlib@1.2", "--yes"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "zlib 1.2 will be deleted from http://idx.\nThat number can never be published again, and a project locked "
              "to it fails its next `pelk fetch`. `pelk yank zlib@1.2` would take it back without breaking anybody.\n"
              "zlib 1.2 unpublished from http://idx\n");
    EXPECT_EQ(sent.back().target, "http://idx/zlib/1.2");
    // The version may be attached to the name or be a word of its own, but two that differ are
    // refused, since it wouldn't be clear which one to delete.
    EXPECT_NE(pelk({"unpublish", "zlib@1.2", "1.3"}).err.find("unpublish: zlib@1.2 and 1.3 name two versions"),
              std::string::npos);
}

}  // namespace
