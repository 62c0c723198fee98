// Resolution of packages of the index against a stand-in transport: which version a
// round chooses, when it restarts, what it pins, and how it fails.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log/journal.hpp"
#include "ze/pm/fetcher.hpp"
#include "ze/pm/index/client_fixture.hpp"

namespace ze::pm {
void PrintTo(const fetcher::chosen& c, std::ostream* out) {
    *out << "{" << c.version << ", " << c.repository << ", " << c.commit << ", " << c.index << "}";
}
}  // namespace ze::pm

namespace {

namespace fs = std::filesystem;
using ze::pm::dependency_descriptor;
using ze::pm::fetcher;
using ze::test::runtime_message_of;

const std::string index_address = "http://index.test";
const std::string other_index = "http://other.test";

std::string commit(char c) { return std::string(40, c); }

// One version of a record: {"version", "repository", "commit"} and extra members.
std::string version(const std::string& number, char c, const std::string& extra = "") {
    return R"({"version": ")" + number + R"(", "repository": "https://git.test/json.git", "commit": ")" + commit(c) +
           "\"" + extra + "}";
}

std::string record(const std::vector<std::string>& versions, const std::vector<std::string>& yanked = {},
                   const std::string& extra = "") {
    const auto list = [](const std::vector<std::string>& items) {
        std::string out;
        for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
        return "[" + out + "]";
    };
    return R"({"name": "json", "versions": )" + list(versions) + R"(, "yanked": )" + list(yanked) + extra + "}";
}

// The git side replaced: every fetch is recorded and pins the revision it was asked for.
struct recording_fetcher : fetcher {
    using fetcher::fetcher;
    fs::path fetch(const dependency_descriptor& dependency, const std::string&) override {
        fetched.push_back(dependency);
        locks.insert_or_assign({dependency.name, dependency.repository, dependency.revision, dependency.revision, "", ""});
        checked_out.insert(dependency.name);
        return workspace().source_directory(dependency.name);
    }
    std::vector<dependency_descriptor> fetched;
};

class resolution : public ze::test::index_client_fixture {
protected:
    void SetUp() override {
        index_client_fixture::SetUp();
        fs::create_directories(root / ".pelk");
        answer_with([this](const client::request& r) -> index_response {
            const auto found = records.find(r.target);
            if (found == records.end()) return {404, R"({"error": "no such package"})", "", {}};
            return {200, found->second, "", {}};
        });
        ze::core::log::journal::dispatcher().clear();
        ze::core::log::journal::dispatcher().connect(
            [this](const ze::core::log::journal_entry& entry) { logged.push_back(entry.message); });
    }
    void TearDown() override {
        ze::core::log::journal::dispatcher().clear();
        index_client_fixture::TearDown();
    }

    // A fetcher of a resolution round.
    std::unique_ptr<recording_fetcher> round(const fetcher::constraint_map& carried = {}) {
        auto f = std::make_unique<recording_fetcher>(ze::pm::workspace::at(root));
        f->index = index_address;
        f->consult_index = true;
        f->constraints = carried;
        f->locks.entries = pins;
        return f;
    }

    const fs::path root = home_ / "w";
    std::map<std::string, std::string> records;  // by request address
    std::vector<fetcher::locked> pins;
    std::vector<std::string> logged;
};

TEST_F(resolution, a_later_constraint_restarts_the_round_which_then_chooses_what_suits_both) {
    records[index_address + "/json"] = record({version("1.0", 'a'), version("1.5", 'b'), version("2.1", 'c')});
    auto first = round();
    EXPECT_EQ(first->fetch_indexed(dependency_descriptor("json >= 1.0"), "app"), root / ".pelk/sources/json");
    EXPECT_EQ(first->choices.at("json")->version, "2.1");
    fetcher::constraint_map carried;
    try {
        first->fetch_indexed(dependency_descriptor("json < 2.0"), "lib");
        ADD_FAILURE() << "no restart";
    } catch (const fetcher::restart& again) {
        carried = again.constraints;
    }
    const fetcher::constraint_map both{{"json", {{">= 1.0", "app"}, {"< 2.0", "lib"}}}};
    EXPECT_EQ(carried, both);

    auto second = round(carried);
    second->fetch_indexed(dependency_descriptor("json >= 1.0"), "app");
    second->fetch_indexed(dependency_descriptor("json < 2.0"), "lib");
    second->fetch_indexed(dependency_descriptor("json < 2.0"), "lib");
    // The choice is made once per round: one request each.
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(second->constraints, both) << "a constraint already recorded is not recorded again";
    ASSERT_EQ(second->fetched.size(), 1u);
    EXPECT_EQ(second->fetched[0].repository, "https://git.test/json.git");
    EXPECT_EQ(second->fetched[0].revision, commit('b'));
    const fetcher::locked pinned{"json", "https://git.test/json.git", commit('b'), commit('b'), "1.5", index_address};
    EXPECT_EQ(second->locks.entries, std::vector<fetcher::locked>{pinned});
    EXPECT_NE(std::find(logged.begin(), logged.end(), "json 1.5 from " + index_address), logged.end());
}

TEST_F(resolution, choices_against_pins_yanks_and_other_indexes) {
    struct row {
        const char* what;
        std::string record;
        std::vector<fetcher::locked> pins;
        std::string constraint;
        fetcher::chosen expected;
        std::string warning;  // a line the choice logs, when not empty
    };
    const std::string repository = "https://git.test/json.git";
    const auto pin = [&](const std::string& number, char c, const std::string& from) {
        return fetcher::locked{"json", repository, commit(c), commit(c), number, from};
    };
    const std::vector<row> rows{
        {"the pin stays while every constraint accepts it",
         record({version("1.0", 'a'), version("1.5", 'b'), version("2.1", 'c')}), {pin("1.0", 'a', index_address)},
         ">= 1.0", {"1.0", repository, commit('a'), index_address}, ""},
        {"a yanked pin stays, newer versions notwithstanding",
         record({version("1.5", 'b'), version("2.1", 'c')}, {version("1.0", 'a', R"(, "yanked": true)")}),
         {pin("1.0", 'a', index_address)}, "", {"1.0", repository, commit('a'), index_address},
         "json 1.0 is yanked on " + index_address +
             ": the lock keeps it. `pelk dependency update json` moves to a version that is not"},
        {"a pin of another index takes this index's commit of the same version",
         record({version("1.0", 'd'), version("2.1", 'c')}), {pin("1.0", 'a', other_index)}, "",
         {"1.0", repository, commit('d'), index_address}, ""},
        {"a pin of another index that this one lacks gives the highest",
         record({version("2.1", 'c'), version("1.5", 'b')}), {pin("1.0", 'a', other_index)}, "",
         {"2.1", repository, commit('c'), index_address}, ""},
        {"of two equal versions the first listed wins", record({version("1.2", 'a'), version("1.02", 'b')}), {}, "",
         {"1.2", repository, commit('a'), index_address}, ""},
        {"a version without a repository is never chosen",
         record({version("1.0", 'a'), R"({"version": "3.0", "commit": ")" + commit('e') + "\"}"}), {}, "",
         {"1.0", repository, commit('a'), index_address}, ""},
        {"deprecations are told", record({version("1.0", 'a', R"(, "deprecated": "use 2")")}, {}, R"(, "deprecated": "gone soon")"),
         {}, "", {"1.0", repository, commit('a'), index_address}, "json 1.0 is deprecated on " + index_address + ": use 2"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        records[index_address + "/json"] = r.record;
        pins = r.pins;
        logged.clear();
        auto f = round();
        const dependency_descriptor json("json", r.constraint, "", "");
        f->constraints["json"].push_back({json.constraint, "app"});
        EXPECT_EQ(f->choose(json, "app"), r.expected);
        if (!r.warning.empty()) {
            EXPECT_NE(std::find(logged.begin(), logged.end(), r.warning), logged.end()) << testing::PrintToString(logged);
        }
    }
}

TEST_F(resolution, failures_name_the_package_the_index_and_the_way_out) {
    struct row {
        const char* what;
        std::string record;  // empty: the index has no such package
        std::vector<fetcher::locked> pins;
        std::string constraint;
        std::string message;
    };
    const std::string repository = "https://git.test/json.git";
    const auto pin = [&](const std::string& number, char c) {
        return fetcher::locked{"json", repository, commit(c), commit(c), number, index_address};
    };
    const std::string no_longer = "json 1.0 is no longer on " + index_address +
                                  ": it was unpublished or removed. Pin another version with `pelk dependency update "
                                  "json`, or drop the dependency";
    const std::vector<row> rows{
        {"a pinned version neither published nor yanked", record({version("1.5", 'b')}), {pin("1.0", 'a')}, "",
         no_longer},
        {"a pinned package the index no longer has", "", {pin("1.0", 'a')}, "", no_longer},
        {"no version suits", record({version("1.0", 'a'), version("1.5", 'b')}), {}, "> 2",
         "No version of json in " + index_address + " suits everybody:\n  app needs json > 2\n  published: 1.0, 1.5"},
        {"no version at all", record({}), {}, "", "No version of json in " + index_address +
                                                      " suits everybody:\n  app needs json (any version)\n  published: none"},
        {"an operator nobody knows accepts nothing", record({version("1.0", 'a')}), {}, "=> 1",
         "No version of json in " + index_address + " suits everybody:\n  app needs json => 1\n  published: 1.0"},
        {"only native packages suit",
         record({version("1.0", 'a'), R"({"version": "2.0", "commit": ")" + commit('e') + "\"}"}), {}, ">= 2",
         "No version of json in " + index_address +
             " suits everybody with a source to build:\n  app needs json >= 2\n  published: 1.0, 2.0\n  only as deb, "
             "rpm and pacman packages: 2.0. Install one with the system's package manager, and json is found in the "
             "sysroot"},
        {"a published version's commit changed", record({version("1.0", 'f')}), {pin("1.0", 'a')}, "",
         "json 1.0 is locked at commit " + commit('a') + ", but " + index_address + " now says it is " + commit('f') +
             ". A published version never changes: do not trust this index, or delete the entry from " +
             (root / ".pelk/lock.json").string() + " if the change is expected"},
        {"a branch where the commit belongs",
         record({R"({"version": "1.0", "repository": "https://git.test/json.git", "commit": "main"})"}), {}, "",
         index_address + " gives json 1.0 no full commit"},
        {"a commit in capitals",
         record({R"({"version": "1.0", "repository": "https://git.test/json.git", "commit": ")" + std::string(40, 'A') +
                 "\"}"}),
         {}, "", index_address + " gives json 1.0 no full commit"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        records.clear();
        if (!r.record.empty()) records[index_address + "/json"] = r.record;
        pins = r.pins;
        auto f = round();
        const dependency_descriptor json("json", r.constraint, "", "");
        EXPECT_EQ(runtime_message_of([&] { f->fetch_indexed(json, "app"); }), r.message);
        EXPECT_TRUE(f->fetched.empty());
        EXPECT_EQ(f->locks.entries, r.pins);
    }
}

TEST_F(resolution, an_unreachable_index_warns_once_and_leaves_the_round_to_the_lock) {
    answer_with([](const client::request&) -> index_response { throw std::runtime_error("timed out"); });
    pins = {{"fmt", "https://git.test/fmt.git", commit('a'), commit('a'), "10.2", index_address}};
    auto f = round();
    EXPECT_EQ(f->fetch_indexed(dependency_descriptor("json"), "app"), std::nullopt);
    EXPECT_TRUE(f->index_unreachable);
    EXPECT_EQ(f->fetch_indexed(dependency_descriptor("fmt >= 10"), "app"), root / ".pelk/sources/fmt");
    EXPECT_EQ(f->fetch_indexed(dependency_descriptor("zlib"), "app"), std::nullopt);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(logged, std::vector<std::string>{"timed out. Dependencies the lock file does not pin are left to the "
                                               "sysroot (PELK_INDEX=off silences this)"});
    // Without a usable index a conflict is an error, not a restart.
    EXPECT_EQ(runtime_message_of([&] { f->fetch_indexed(dependency_descriptor("fmt < 10"), "lib"); }),
              "lib needs fmt < 10, but 10.2 is locked: run `pelk fetch` to resolve the dependencies again");
}

TEST_F(resolution, outside_the_rounds_and_for_names_the_index_cannot_hold_the_lock_alone_decides) {
    pins = {{"fmt", "https://git.test/fmt.git", commit('a'), commit('a'), "10.2", index_address},
            {"Big", "https://git.test/big.git", commit('b'), commit('b'), "1.0", index_address}};
    auto outside = round();
    outside->consult_index = false;
    outside->index.clear();
    EXPECT_EQ(outside->fetch_indexed(dependency_descriptor("fmt"), "app"), root / ".pelk/sources/fmt");
    EXPECT_EQ(outside->fetch_indexed(dependency_descriptor("json"), "app"), std::nullopt);
    EXPECT_EQ(runtime_message_of([&] { outside->fetch_indexed(dependency_descriptor("fmt > 11"), "lib"); }),
              "lib needs fmt > 11, but 10.2 is locked: run `pelk fetch` to resolve the dependencies again");

    auto rounds = round();
    EXPECT_EQ(rounds->fetch_indexed(dependency_descriptor("Big"), "app"), root / ".pelk/sources/Big");
    EXPECT_EQ(runtime_message_of([&] { rounds->fetch_indexed(dependency_descriptor("Other < 1"), "app"); }),
              "(no exception)");
    EXPECT_TRUE(sent.empty());
}

TEST_F(resolution, a_scoped_package_is_asked_for_by_its_scope_and_kept_under_its_name) {
    records[index_address + "/@acme/json"] = record({version("1.0", 'a')});
    auto f = round();
    EXPECT_EQ(f->fetch_indexed(dependency_descriptor("@acme/json"), "app"), root / ".pelk/sources/json");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, index_address + "/@acme/json");
    EXPECT_TRUE(f->choices.contains("json"));
    EXPECT_EQ(f->locks.entries.at(0).name, "json");
}

TEST_F(resolution, a_package_nobody_knows_is_left_to_the_sysroot_with_a_warning) {
    auto f = round();
    EXPECT_EQ(f->fetch_indexed(dependency_descriptor("pelk-nosuch-package"), "app"), std::nullopt);
    EXPECT_EQ(logged, std::vector<std::string>{
                          "app needs pelk-nosuch-package, which " + index_address +
                          " does not have and pkg-config does not find: it has to be in the sysroot. If it is a "
                          "private package, log in first (pelk login)"});
    // Asked again in the round: answered from the choice, without a request or a warning.
    EXPECT_EQ(f->fetch_indexed(dependency_descriptor("pelk-nosuch-package >= 1"), "lib"), std::nullopt);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(logged.size(), 1u);
}

// The lock is committed and the messages read by anyone: an index's user information is
// in neither, and a pin recorded with only the user name (as an earlier pelk did) still
// holds for the same index.
TEST_F(resolution, an_index_address_with_a_password_is_pinned_and_told_without_it) {
    const std::string with_password = "http://alice:s3cret@index.test";
    const std::string pinned_by_earlier = "http://alice@index.test";
    const std::string recorded = "http://index.test";
    for (const std::string& address : {with_password, index_address}) {
        records[address + "/json"] = record({version("1.0", 'a', R"(, "deprecated": "old")"), version("1.5", 'b')});
    }
    const std::string repository = "https://git.test/json.git";
    pins = {{"json", repository, commit('a'), commit('a'), "1.0", pinned_by_earlier}};
    auto f = round();
    f->index = with_password;
    EXPECT_EQ(f->fetch_indexed(dependency_descriptor("json <= 1.5"), "app"), root / ".pelk/sources/json");
    EXPECT_EQ(f->choices.at("json")->version, "1.0") << "the pin holds";
    const fetcher::locked pinned{"json", repository, commit('a'), commit('a'), "1.0", recorded};
    EXPECT_EQ(f->locks.entries, std::vector<fetcher::locked>{pinned});

    // No version suits; a package the index lacks.
    auto none_suits = round();
    none_suits->index = with_password;
    const std::string message =
        runtime_message_of([&] { none_suits->fetch_indexed(dependency_descriptor("json > 2"), "app"); });
    EXPECT_NE(message.find("in " + recorded + " suits"), std::string::npos) << message;
    records.clear();
    auto missing = round();
    missing->index = with_password;
    missing->fetch_indexed(dependency_descriptor("pelk-nosuch-package"), "app");
    EXPECT_GE(logged.size(), 2u);
    for (const std::string& line : logged) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(resolution, wanted_lists_every_requirement_on_a_line_of_its_own) {
    auto f = round();
    f->constraints["json"] = {{dependency_descriptor::normalize("^1"), "app"}, {"", "lib"}};
    EXPECT_EQ(f->wanted("json"), "\n  app needs json = ^1\n  lib needs json (any version)");
    EXPECT_FALSE(f->accepted("json", "1.0"));
    EXPECT_TRUE(f->accepted("fmt", "1.0")) << "no constraint accepts every version";
}

}  // namespace
