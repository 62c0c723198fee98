/*
 * Runs the client's changing and reading requests against canned answers, with no index behind
 * them. Each test sets an answer with answer_with, calls the client, then looks at the requests
 * collected in sent or at the text of the exception that runtime_message_of hands back. Since sent
 * keeps growing across calls, a test either counts from its start, reads the last entry or clears
 * it first. Messages and JSON bodies are compared whole, so a change of wording or of member order
 * in the client shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ze/pm/index/client_fixture.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/sha256.hpp"

namespace {

using ze::core::serialization::ordered_json;
using ze::pm::index::client;
using ze::pm::index::index_response;
using ze::pm::index::index_version;
using ze::test::runtime_message_of;
using index_changes = ze::test::index_client_fixture;

// Order matters: the call without a token comes first, while PELK_TOKEN is not yet set, and the
// same client then picks the token up, because change looks it up on each call.
TEST_F(index_changes, change_needs_a_token_and_sends_the_body_it_is_given) {
    answer_with(200, "{}");
    const client idx("http://idx");
    EXPECT_EQ(runtime_message_of([&] { idx.change("PUT", "fmt", {"deprecated"}, ordered_json(), "deprecate fmt"); }),
              "Couldn't deprecate fmt: not logged in to http://idx. Run `pelk login` first");
    EXPECT_TRUE(sent.empty()) << "nothing goes out without a token";

    env_.set("PELK_TOKEN", "t");
    ordered_json body(ordered_json::object_t{});
    body["message"] = ordered_json("use fmt2");
    // The version segment holds a "+" and a "/", which must come out as %2B and %2F, while the "/"
    // of the scoped name stays.
    idx.change("PUT", "@acme/fmt", {"versions", "1.0+b/x", "deprecated"}, body, "deprecate");
    idx.change("DELETE", "fmt", {"private"}, ordered_json(), "make fmt public");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "http://idx/-/packages/@acme/fmt/versions/1.0%2Bb%2Fx/deprecated");
    EXPECT_EQ(sent[0].body, R"({"message":"use fmt2"})");
    EXPECT_EQ(sent[0].token, "t");
    EXPECT_EQ(sent[1].method, "DELETE");
    EXPECT_EQ(sent[1].body, "") << "a body that is no object is not sent";
    EXPECT_EQ(sent[1].content_type, "");
}

// Walks the refusal branches of change and unpublish by table. An empty version deletes the whole
// package, which alters both the label and the advice.
TEST_F(index_changes, refusals_of_changes_and_deletions) {
    env_.set("PELK_TOKEN", "t");
    struct row {
        int status;
        std::string body;
        std::string version;   // for unpublish; "-" runs change instead
        std::string message;
    };
    // The first two rows share the status 404 and differ in the body: "nothing at" blames the
    // route, any other reason is passed on. The 403 row carries an escape character, which must
    // reach the message as "?". The "<html>" and empty bodies are no JSON and give "no reason
    // given". The 409 rows cover in use or not, with and without a version.
    const row rows[] = {
        {404, R"({"error": "nothing at /-/packages/fmt/x"})", "-",
         "Couldn't tag fmt: http://idx does not change packages this way (it answered 404)"},
        {404, R"({"error": "no package fmt"})", "-", "Couldn't tag fmt: no package fmt (http://idx answered 404)"},
        {403, R"({"error": "not yours\u001b[31m"})", "-", "Couldn't tag fmt: not yours?[31m (http://idx answered 403)"},
        {401, "<html>", "1.0", "Couldn't unpublish fmt 1.0: no reason given (http://idx answered 401). Run `pelk login` first"},
        {404, R"({"error": "no such version"})", "1.0",
         "Couldn't unpublish fmt 1.0: no such version (http://idx answered 404). fmt 1.0 is not on http://idx"},
        {405, "", "", "Couldn't unpublish fmt: no reason given (http://idx answered 405). http://idx does not delete packages this way"},
        {409, R"({"error": "zlib depends on it"})", "1.0",
         "Couldn't unpublish fmt 1.0: zlib depends on it (http://idx answered 409). Yank it instead: pelk yank fmt@1.0"},
        {409, R"({"error": "zlib depends on it"})", "",
         "Couldn't unpublish fmt: zlib depends on it (http://idx answered 409). Yank each version in use instead: pelk yank fmt@<version>"},
        {409, R"({"error": "the only version"})", "1.0",
         "Couldn't unpublish fmt 1.0: the only version (http://idx answered 409). Delete the package instead: pelk unpublish fmt"},
        {409, R"({"error": "busy"})", "", "Couldn't unpublish fmt: busy (http://idx answered 409)"},
        {500, R"({"error": "disk"})", "", "Couldn't unpublish fmt: disk (http://idx answered 500)"},
    };
    const client idx("http://idx");
    for (const auto& r : rows) {
        answer_with(r.status, r.body);
        // A call that throws nothing would not yield the row's message, so each row also proves
        // that its status is a failure.
        const std::string message = runtime_message_of([&] {
            if (r.version == "-") {
                idx.change("PUT", "fmt", {"tags", "next"}, ordered_json(), "tag fmt");
            } else {
                idx.unpublish("fmt", r.version);
            }
        });
        EXPECT_EQ(message, r.message);
    }
    answer_with(200, "{}");
    // The table's requests are still in sent; without clearing, the count and index below would
    // meet those.
    sent.clear();
    idx.unpublish("@a/b", "2.0");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(sent[0].target, "http://idx/@a/b/2.0");
}

// One version record is published three times and grows in between: no files, then a file without
// a repository, then both. That covers the three outcomes of the condition on the source members.
TEST_F(index_changes, publish_sends_the_members_the_record_calls_for) {
    answer_with(201, "{}");
    const client idx("http://idx");
    index_version version;
    version.package = "@acme/zlib";
    version.version = "1.0.0";
    // Given as ">=10", the constraint is expected as ">= 10" in the bodies, so the text sent is
    // the normalised one.
    version.dependencies.emplace_back("@x/fmt", ">=10", "", "");
    idx.publish(version, "", "t", "", std::nullopt);
    version.repository = "";
    // Format, architecture and size are set here but must not show up in the body, which names a
    // file by "file" and "sha256".
    version.files.push_back({"zlib_1.0.0_amd64.deb", "deb", "amd64", "ab", 3});
    idx.publish(version, "Compression", "t", "# zlib", false);
    version.repository = "https://git/zlib";
    version.commit = "c0";
    // PELK_TOKEN plays no part: publish takes its token from the argument and does not refuse an
    // empty one.
    idx.publish(version, "d", "", "", true);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].target, "http://idx/@acme/zlib/1.0.0");
    // No files and no repository: the three source members are sent empty, and "private" and
    // "readme" are absent. The empty description is still sent.
    EXPECT_EQ(sent[0].body,
              R"({"description":"","repository":"","revision":"","commit":"","dependencies":[{"name":"@x/fmt","constraint":">= 10"}]})");
    // An explicit false appears as "private":false, unlike the unset value above, and the empty
    // repository is dropped now that there is a file.
    EXPECT_EQ(sent[1].body,
              R"({"description":"Compression","private":false,"readme":"# zlib","files":[{"file":"zlib_1.0.0_amd64.deb","sha256":"ab"}],"dependencies":[{"name":"@x/fmt","constraint":">= 10"}]})");
    EXPECT_EQ(sent[2].body,
              R"({"description":"d","private":true,"repository":"https://git/zlib","revision":"","commit":"c0","files":[{"file":"zlib_1.0.0_amd64.deb","sha256":"ab"}],"dependencies":[{"name":"@x/fmt","constraint":">= 10"}]})");
    EXPECT_EQ(sent[2].token, "") << "the token given is sent, also an empty one";

    // A refusal must surface as an exception, although publish returns nothing.
    answer_with(409, R"({"error": "1.0.0 is already published"})");
    EXPECT_EQ(runtime_message_of([&] { idx.publish(version, "", "t", "", std::nullopt); }),
              "Couldn't publish @acme/zlib 1.0.0: 1.0.0 is already published (http://idx answered 409)");
}

// The answer's record, not the local bytes, fills the returned index_file: "ff" is no real digest
// of these bytes, and it is expected back as it is.
TEST_F(index_changes, upload_sends_the_bytes_as_they_are) {
    answer_with(201, R"({"file": "z_1_amd64.deb", "format": "deb", "arch": "amd64", "sha256": "ff", "size": 4})");
    const client idx("http://idx");
    // The length is given because the text starts with a NUL, at which a plain literal would end.
    // The 0xff byte is not valid UTF-8, so any treatment as text would show.
    const std::string bytes("\0\x01\xff\n", 4);
    const auto file = idx.upload("z", "1", "z_1_amd64.deb", bytes, "t");
    EXPECT_EQ(file.sha256, "ff");
    EXPECT_EQ(file.size, 4);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "http://idx/z/1/-/z_1_amd64.deb");
    EXPECT_EQ(sent[0].body, bytes);
    EXPECT_EQ(sent[0].content_type, "application/octet-stream");

    answer_with(413, R"({"error": "too large"})");
    EXPECT_EQ(runtime_message_of([&] { idx.upload("z", "1", "z_1_amd64.deb", bytes, "t"); }),
              "Couldn't send z_1_amd64.deb: too large (http://idx answered 413)");
}

// Follows one sign-in from start through waiting to the token, then the refusals of both steps.
// The pending value of the first start serves all the later waits.
TEST_F(index_changes, sign_in_start_and_wait) {
    const client idx("https://hosted");
    std::string challenge;
    // The challenge is caught while the request is answered, because the verifier it must match is
    // known to the test after login_start returns.
    answer_with([&](const client::request& r) {
        challenge = ze::pm::parse_json(r.body).get_string("challenge", "");
        return index_response{200, R"({"request": "r1", "code": "AB-CD", "url": "https://hosted/ok", "expires": 600.7})",
                              "", {}};
    });
    const auto pending = idx.login_start("pelk on box");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "https://hosted/-/login/start");
    EXPECT_EQ(sent[0].token, "");
    EXPECT_TRUE(sent[0].body.starts_with(R"({"label":"pelk on box","challenge":")")) << sent[0].body;
    EXPECT_EQ(pending.verifier.size(), 64u);
    EXPECT_EQ(pending.verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Hashing the verifier's hex text must give the challenge, which ties together what the two
    // steps send.
    EXPECT_EQ(challenge, ze::pm::sha256::of(pending.verifier));
    // 600.7 is cut to 600, not rounded to 601, and the interval missing from the answer reads as
    // 0.
    EXPECT_EQ(pending.expires, 600);
    EXPECT_EQ(pending.interval, 0);
    EXPECT_EQ(pending.code, "AB-CD");
    // A second start must draw a new verifier. It also overwrites challenge, so the comparison
    // with the first verifier has to stand before it.
    EXPECT_NE(idx.login_start("x").verifier, pending.verifier);

    answer_with(200, R"({"status": "pending"})");
    sent.clear();
    EXPECT_FALSE(idx.login_wait(pending).has_value());
    ASSERT_EQ(sent.size(), 1u);
    // The verifier itself goes out in this second step; the first sent just its hash.
    EXPECT_EQ(sent[0].body, R"({"request":"r1","verifier":")" + pending.verifier + "\"}");
    // This answer has no "status": account and token are enough for a finished sign-in.
    answer_with(200, R"({"account": "alice", "token": "T"})");
    EXPECT_EQ(idx.login_wait(pending), (std::pair<std::string, std::string>{"alice", "T"}));

    struct row {
        int status;
        std::string body;
        bool start;
        std::string message;
    };
    // In the rows for login_start, 400, 404 and 405 lead to the token advice, while 403 keeps the
    // index's own reason and a 200 without "url" fails too. A wait that is neither pending nor
    // complete must fail rather than return an empty token.
    const row rows[] = {
        {404, "", true, "https://hosted has no sign-in to confirm. Log in with a token of the account: pelk login --token <token>"},
        {405, "", true, "https://hosted has no sign-in to confirm. Log in with a token of the account: pelk login --token <token>"},
        {400, "", true, "https://hosted has no sign-in to confirm. Log in with a token of the account: pelk login --token <token>"},
        {403, R"({"error": "closed"})", true, "Couldn't log in: closed (https://hosted answered 403)"},
        {200, R"({"request": "r1"})", true, "Couldn't log in: https://hosted did not say where to confirm the sign-in"},
        {200, R"({"status": "done", "account": "alice"})", false,
         "Couldn't log in: https://hosted confirmed the sign-in and gave no token"},
        {200, "{}", false, "Couldn't log in: https://hosted confirmed the sign-in and gave no token"},
        {410, R"({"error": "expired"})", false, "Couldn't log in: expired (https://hosted answered 410)"},
    };
    for (const auto& r : rows) {
        answer_with(r.status, r.body);
        // Both branches are cast to void because the two calls return different types, which a
        // conditional expression could not join.
        EXPECT_EQ(runtime_message_of([&] { r.start ? (void)idx.login_start("x") : (void)idx.login_wait(pending); }),
                  r.message);
    }
}

// Covers the reading requests, where an answer of the wrong shape matters as much as a refusal.
TEST_F(index_changes, search_whoami_and_download) {
    const client idx("http://idx");
    // The 4 is no object, yet it still yields a row, with an empty name, so one odd entry doesn't
    // cost the whole answer.
    answer_with(200, R"({"packages": [{"name": "zlib", "description": "z", "latest": "1.3", "private": true}, 4]})");
    auto rows = idx.search("");
    // An empty query sends no "q" at all; this one needs both its space and its "/" escaped.
    idx.search("a b/c");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "zlib");
    EXPECT_TRUE(rows[0].is_private);
    EXPECT_EQ(rows[1].name, "");
    EXPECT_EQ(sent[0].target, "http://idx/");
    EXPECT_EQ(sent[1].target, "http://idx/?q=a%20b%2Fc");

    answer_with(200, "{}");
    EXPECT_TRUE(idx.search("x").empty()) << "no packages member";
    // No account named: no sign-in to keep a token for.
    EXPECT_EQ(runtime_message_of([&] { idx.whoami("T"); }), "Couldn't log in: http://idx named no account for the token");
    EXPECT_EQ(sent.back().target, "http://idx/-/whoami");
    answer_with(200, R"({"account": "alice"})");
    EXPECT_EQ(idx.whoami("T"), "alice");
    EXPECT_EQ(sent.back().token, "T");
    answer_with(401, R"({"error": "unknown token"})");
    EXPECT_EQ(runtime_message_of([&] { idx.whoami("T"); }), "Couldn't log in: unknown token (http://idx answered 401)");

    // The literal is split since "E" is a hex digit and would be read as part of \x7f. The length
    // 5 keeps the closing NUL.
    answer_with(200, std::string("\x7f" "ELF\0", 5));
    EXPECT_EQ(idx.download("@a/z", "1.0+1", "z.deb"), std::string("\x7f" "ELF\0", 5)) << "bytes unchanged, not JSON";
    EXPECT_EQ(sent.back().target, "http://idx/@a/z/1.0%2B1/-/z.deb");
    // For a failed download the body is read as JSON after all, to get the reason.
    answer_with(404, R"({"error": "no file z.deb"})");
    EXPECT_EQ(runtime_message_of([&] { idx.download("z", "1", "z.deb"); }),
              "Couldn't download z.deb: no file z.deb (http://idx answered 404)");
}

}  // namespace
