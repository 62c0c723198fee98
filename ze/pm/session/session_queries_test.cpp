#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/shell_command.hpp"
#include "ze/pm/session/test_workspace.hpp"
#include "ze/pm/project_manager.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::build_options;
using ze::pm::project_manager;

// A workspace whose root only groups projects: app depends on lib (a member) and on dep
// (a git dependency whose checkout is in the workspace's sources); app lists the tests
// project app/tests and lib lists tests/shared, which app lists too.
class queries : public ze::pm::testing::temporary_workspace {
protected:
    void SetUp() override {
        temporary_workspace::SetUp();
        write("package.json", R"({"schema": 6, "members": ["lib", "app"]})");
        write("lib/package.json", R"({"schema": 6, "target": {"name": "lib", "type": "header-library"},
            "tests": ["../tests/shared"]})");
        write("app/package.json", R"({"schema": 6, "target": {"name": "app",
            "dependencies": ["lib", {"name": "dep", "repository": "https://example.org/dep.git"}]},
            "members": ["tool"], "tests": ["tests", "../tests/shared", "tests/"]})");
        write("app/tool/package.json", R"({"schema": 6, "target": {"name": "tool"}})");
        write("app/tests/package.json", R"({"schema": 6, "target": {"name": "app-tests"}})");
        write("tests/shared/package.json", R"({"schema": 6, "target": {"name": "shared-tests"}})");
        write(".pelk/sources/dep/package.json", R"({"schema": 6, "target": {"name": "dep"}})");
        // A real checkout of dep, pinned in the lock: the sessions take it as it is.
        const fs::path dep = root / ".pelk/sources/dep";
        const auto made = ze::test::run_shell(
            "cd '" + dep.string() + "' && git -c init.defaultBranch=main init -q && git add -A && " +
            "git -c user.name=t -c user.email=t@t commit -q -m dep && " +
            "git config remote.origin.url https://example.org/dep.git && git rev-parse HEAD");
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string commit = made.output.substr(0, 40);
        write(".pelk/lock.json", R"({"schema": 2, "dependencies": [{"name": "dep", "repository": )"
                                 R"("https://example.org/dep.git", "revision": "", "commit": ")" + commit + R"("}]})");
    }

    std::vector<std::string> product_names(project_manager::session& s) {
        std::vector<std::string> names;
        for (const project_graph_node& n : s.products()) names.push_back(n.descriptor.targets.front().name);
        return names;
    }

    // The graph as the fetch rounds grow it: the session's project, then its tests projects.
    static void grow(project_manager::session& s) {
        s.graph.insert(s.directory);
        for (const fs::path& t : s.tests()) s.graph.insert(t);
    }

    using project_graph_node = ze::pm::project_graph::node;
};

TEST_F(queries, products_leave_out_fetched_sources_and_tests_projects) {
    struct row {
        const char* opened_on;
        std::vector<std::string> products;  // in build order
        std::vector<std::string> tests;     // relative to the root
    };
    const std::vector<row> rows = {
        {"", {"lib", "app", "tool"}, {"lib/tests/shared", "app/tests"}},
        {"app", {"app", "tool"}, {"app/tests", "tests/shared"}},
        {"app/tool", {"tool"}, {}},
        {"lib", {"lib"}, {"tests/shared"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.opened_on);
        project_manager::session s(root / r.opened_on, build_options{});
        grow(s);
        if (std::string(r.opened_on).empty()) {
            // Insertion from a grouping root builds the members and what they depend on.
            for (const char* member : {"lib", "app", "app/tool"}) s.graph.insert(root / member);
        } else if (std::string(r.opened_on) == "lib") {
            s.graph.insert(root / "app");
        }
        EXPECT_EQ(product_names(s), r.products);
        std::vector<std::string> tests;
        for (const fs::path& t : s.tests()) tests.push_back(t.lexically_relative(root).string());
        // The grouping root lists no tests itself; lib's entry is found before app's.
        std::vector<std::string> expected;
        for (const std::string& t : r.tests) expected.push_back(t == "lib/tests/shared" ? "tests/shared" : t);
        EXPECT_EQ(tests, expected);
    }
}

TEST_F(queries, the_install_prefix_comes_from_the_option_the_target_or_the_toolchain) {
    struct row {
        std::string option, target, toolchain, expected;
    };
    const std::string here = fs::current_path().string();
    const std::vector<row> rows = {
        {"", "", "", "/usr/local"},
        {"", "", "/opt/tc/", "/opt/tc"},
        {"", "/usr//", "/opt/tc", "/usr"},
        {"/srv///", "/usr", "/opt/tc", "/srv"},
        {"/", "/usr", "", "/"},
        {"//", "", "", "/"},
        {"stage/usr/", "", "", here + "/stage/usr"},
        {"", "relative/", "", "relative"},
        {"/a/../b/./c", "", "", "/b/c"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.option + " | " + r.target + " | " + r.toolchain);
        ze::pm::target_descriptor target;
        target.install_prefix = r.target;
        ze::pm::toolchain_descriptor toolchain;
        toolchain.install_prefix = r.toolchain;
        EXPECT_EQ(project_manager::install_prefix(target, toolchain, r.option), r.expected);
    }
}

TEST_F(queries, lock_saving_writes_only_what_it_must) {
    const fs::path lock = root / ".pelk/lock.json";
    const std::string empty = "{\n  \"schema\": 2,\n  \"dependencies\": []\n}\n";
    fs::remove(lock);  // the fixture pins dep; this test starts from no lock file
    {
        // Nothing pinned and no lock file: a build writes none.
        project_manager::session s(root, build_options{});
        s.lock_save(false);
        EXPECT_FALSE(fs::exists(lock));
        // A completed fetch round writes one even when it is empty.
        s.lock_save(true);
        EXPECT_EQ(read(lock), empty);
    }
    write(".pelk/lock.json", R"({"schema": 1, "dependencies": []})");
    {
        project_manager::session s(root, build_options{});
        s.lock_save(false);
        EXPECT_EQ(read(lock), empty);
    }

    write(".pelk/lock.json", R"({"dependencies": [{"name": "zlib", "commit": "1"}, {"name": "dep", "commit": "2"},
                                                   {"name": "gone", "commit": "3"}]})");
    {
        project_manager::session s(root, build_options{});
        s.fetcher.locks.insert_or_assign({"fmt", "r", "c", "c", "10.0.0", "https://index.example.org"});
        // A build keeps every pin, the one it added included, sorted by name.
        s.lock_save(false);
        std::vector<std::string> names;
        for (const auto& e : ze::pm::fetcher::lock_read(lock).entries) names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{"dep", "fmt", "gone", "zlib"}));

        // A completed fetch keeps only what it checked out.
        s.fetcher.checked_out = {"dep", "fmt", "unpinned"};
        s.lock_save(true);
        names.clear();
        for (const auto& e : ze::pm::fetcher::lock_read(lock).entries) names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{"dep", "fmt"}));
    }
}

}  // namespace
