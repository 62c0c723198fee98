// Accounts and tokens: digests only, renewal, revocation, the file's mode and damage.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/file_text.hpp"
#include "tests/support/message_of.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/index/server.hpp"
#include "ze/pm/index/store_fixture.hpp"
#include "ze/pm/model/sha256.hpp"

namespace {

using ze::pm::index::package_index;
using ze::pm::index::server;
using ze::pm::index::test::json;

// Checks the account list through the store's own calls and through the bytes and mode of its
// file. The fixture's store_ starts with three accounts, alice first, and each TEST_F changes it
// step by step, so the statements within a test depend on their order. The account_add test works
// without that fixture: it adds accounts through the server in a scratch directory, then opens a
// package_index there to see which token still counts.
class accounts : public ze::pm::index::test::store_fixture {
protected:
    // A failed stat gives 0, so a missing file fails the comparison with 0600 instead of passing
    // unnoticed. The mask drops the file type and keeps the permission bits with setuid, setgid
    // and sticky.
    unsigned mode_of(const std::filesystem::path& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0u;
    }
};

TEST_F(accounts, tokens_renewed_and_revoked) {
    EXPECT_EQ(store_.account_of(alice_), "alice");
    EXPECT_EQ(store_.account_of(bob_), "bob");
    EXPECT_EQ(store_.account_of("pelk_nobody"), std::nullopt);
    EXPECT_EQ(store_.accounts_read().as_array()[0]["token"].as_string(), ze::pm::sha256::of(alice_));
    EXPECT_TRUE(store_.account_exists("carol"));
    EXPECT_FALSE(store_.account_exists("dave"));

    // Setting an existing name overwrites its digest in place, so the old token stops working at
    // once and the list keeps its length.
    store_.account_set("alice", "pelk_second");
    EXPECT_EQ(store_.accounts_read().as_array().size(), 3u) << "renewed, not added";
    EXPECT_EQ(store_.account_of(alice_), std::nullopt);
    EXPECT_EQ(store_.account_of("pelk_second"), "alice");

    const auto revoked = store_.revoke("pelk_second");
    EXPECT_EQ(revoked.status, 200);
    EXPECT_EQ(revoked.body, R"({"account":"alice"})");
    EXPECT_EQ(store_.account_of("pelk_second"), std::nullopt);
    const std::string no_account = package_index::failure(401, "this token belongs to no account").body;
    // The first revoke blanked the digest, so the same token now matches nothing and gets the
    // answer an unknown one gets.
    EXPECT_EQ(store_.revoke("pelk_second").body, no_account) << "a second logout";
    EXPECT_EQ(store_.revoke("").body, no_account);
    EXPECT_EQ(store_.account_of(""), std::nullopt) << "even beside a blanked digest";
    // Revoking keeps the entry and its name; a later account_set can give the account a new token.
    EXPECT_EQ(store_.accounts_read().as_array()[0].dump(-1), R"({"name":"alice","token":""})");
}

TEST_F(accounts, the_file_is_owner_only_after_every_write_whatever_the_umask) {
    // A umask of 0 takes no bits away, so the modes seen are those the writes ask for. It holds
    // for the whole process, hence the old one is put back before the results are compared.
    const ::mode_t old = ::umask(0);
    // Without the file the first account_set has to create it; the later calls replace one that
    // exists.
    std::filesystem::remove(store_.accounts_file());
    store_.account_set("alice", "pelk_1");
    const unsigned created = mode_of(store_.accounts_file());
    store_.revoke("pelk_1");
    const unsigned revoked = mode_of(store_.accounts_file());
    store_.account_set("alice", "pelk_2");
    const unsigned renewed = mode_of(store_.accounts_file());
    ::umask(old);
    EXPECT_EQ(created, 0600u);
    EXPECT_EQ(revoked, 0600u);
    EXPECT_EQ(renewed, 0600u);
}

TEST_F(accounts, odd_and_damaged_files) {
    // An object where the array belongs reads as an empty list, so the next account_set starts a
    // new list in its place.
    ze::test::write_file(store_.accounts_file(), R"({"schema": 1, "accounts": {"name": "alice"}})");
    EXPECT_EQ(store_.account_of(alice_), std::nullopt);
    store_.account_set("dave", "pelk_dave");
    EXPECT_EQ(ze::test::read_file(store_.accounts_file()),
              "{\n  \"schema\": 1,\n  \"accounts\": [\n    {\n      \"name\": \"dave\",\n      \"token\": \"" +
                  ze::pm::sha256::of("pelk_dave") + "\"\n    }\n  ]\n}\n");

    ze::test::write_file(store_.accounts_file(), R"({"accounts": [5, {"name": 7, "token": "x"}, {"token": ")" +
                                                     ze::pm::sha256::of("pelk_anon") + R"("}]})");
    // The lookup passes the number 5 and the one-character "x", then matches the third element.
    // Its missing name reads as an empty string, so the result holds "" and is not nullopt.
    EXPECT_EQ(store_.account_of("pelk_anon"), "") << "an account without a name";
    store_.account_set("erin", "pelk_erin");
    EXPECT_EQ(store_.accounts_read().as_array()[0], json(5)) << "elements kept as they were";
    EXPECT_EQ(store_.accounts_read().as_array()[1].dump(-1), R"({"name":7,"token":"x"})");

    // JSON that breaks off is not treated like a missing file: reading it throws, and as each of
    // the three calls reads before it writes, the file stays as it is.
    const std::string damaged = "{\"accounts\": [";
    ze::test::write_file(store_.accounts_file(), damaged);
    const std::string message = ze::test::message_of([&] { store_.account_set("frank", "pelk_frank"); });
    EXPECT_EQ(message.rfind(store_.accounts_file().string() + ": ", 0), 0u) << message;
    EXPECT_EQ(ze::test::message_of([&] { store_.account_of("pelk_frank"); }), message);
    EXPECT_EQ(ze::test::message_of([&] { store_.revoke("pelk_frank"); }), message);
    EXPECT_EQ(ze::test::read_file(store_.accounts_file()), damaged) << "never overwritten";
}

TEST(account_add, makes_a_token_and_keeps_only_its_digest) {
    ze::test::scratch_directory scratch("pelk-index");
    const auto database = scratch / "new" / "db";
    const std::string first = server::account_add(database, "c++dev");
    EXPECT_TRUE(std::regex_match(first, std::regex("pelk_[0-9a-f]{64}"))) << first;
    EXPECT_TRUE(std::filesystem::is_directory(database / "packages"));
    const std::string second = server::account_add(database, "c++dev");
    EXPECT_NE(first, second);
    // The second account_add for the same name replaced the first digest, so only the second token
    // is expected to work.
    package_index store(database, "");
    EXPECT_EQ(store.account_of(first), std::nullopt);
    EXPECT_EQ(store.account_of(second), "c++dev");
    EXPECT_EQ(ze::test::read_file(store.accounts_file()).find("pelk_"), std::string::npos) << "no token is stored";

    for (const std::string name : {"0day", "a.b_c-d"}) EXPECT_NO_THROW(server::account_add(database, name));
    const std::string longest(65, 'a');
    // The 65 letters are all allowed characters, so that name is refused for its length alone. A
    // refusal must come before any directory is made.
    for (const std::string& name : std::vector<std::string>{"Alice", "-bob", "", longest}) {
        const auto elsewhere = scratch / "refused";
        EXPECT_EQ(ze::test::message_of([&] { server::account_add(elsewhere, name); }),
                  "'" + name + "' can't be an account name: use lower-case letters, digits and + . _ -");
        EXPECT_FALSE(std::filesystem::exists(elsewhere)) << name;
    }
}

}  // namespace
