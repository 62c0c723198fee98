/*
 * Exercises project_graph through its three entry points: workspace_root climbs from a directory
 * to the workspace that lists it, index_members records which directory builds each name, and
 * insert visits a project and adds nodes, dependencies first. A case declares projects on disk and
 * in a descriptor table, builds a graph over a reader of that table, indexes, inserts, then checks
 * node order, flags or the message thrown. Indexing comes before insert because insert resolves
 * plain names through the index. The fetcher is a null pointer, a recording fake or a throwing
 * stub, depending on which source of dependencies the case is about.
 */
#include "ze/pm/manifest/project_graph.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/fetcher.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/project.hpp"
#include "ze/pm/target.hpp"

namespace {

using ze::test::scratch_directory;

namespace fs = std::filesystem;
using ze::pm::dependency_descriptor;
using ze::pm::project_descriptor;
using ze::pm::project_graph;

// A tree of project directories whose manifests exist on disk (the graph looks for them)
// while their descriptors come from a table, so each case states its projects directly.
class graph_tree : public ::testing::Test {
protected:

    // Declares the project in the directory (relative to the root) and writes its manifest.
    void declare(const std::string& directory, project_descriptor descriptor) {
        // The key is normalised here and again in reader(), so a directory is found however the
        // graph spells it. Declaring the same directory a second time replaces its descriptor,
        // which several cases use to alter one project between rows.
        const fs::path path = project_graph::normal(root / directory);
        fs::create_directories(path);
        // The stream is a temporary, so the manifest is flushed and closed when this statement
        // ends, before any graph looks for it. Its content plays no part: descriptors come from
        // the table.
        std::ofstream(path / "package.json") << "{}";
        descriptors[path] = std::move(descriptor);
    }

    // Builds a project with exactly one target. Passing members as well gives a root that is both
    // a library and a workspace.
    static project_descriptor target(const std::string& name, std::vector<dependency_descriptor> dependencies = {},
                                     std::vector<std::string> members = {}) {
        auto t = ze::pm::target().name_set(name).create();
        t.dependencies = std::move(dependencies);
        auto p = ze::pm::project().target_set(t).create();
        p.members = std::move(members);
        return p;
    }

    // Has no target, so the graph visits such a project but gives it no node of its own. That is
    // what lets order() take the first target of every node.
    static project_descriptor workspace_of(std::vector<std::string> members, std::vector<std::string> tests = {}) {
        auto p = ze::pm::project().create();
        p.members = std::move(members);
        p.tests = std::move(tests);
        return p;
    }

    // Takes the descriptor by value and changes the copy. It needs a project with at least one
    // target, so a result of workspace_of must not be passed here.
    static project_descriptor with_data(project_descriptor p, const std::string& source) {
        p.targets.front().data.push_back({source, "share"});
        return p;
    }

    // The returned function keeps a pointer to the fixture, so a graph holding it must not outlive
    // the test. A directory missing from the table throws, which is how a case states a manifest
    // that exists but can't be read.
    project_graph::reader_type reader() {
        return [this](const fs::path& directory) {
            reads.push_back(directory);
            auto found = descriptors.find(project_graph::normal(directory));
            if (found == descriptors.end()) throw ze::pm::runtime_exception("no manifest in {}", directory.string());
            return found->second;
        };
    }

    // Names each node by its first target, in node order, which is the build order the cases
    // compare. It requires every node to have a target.
    std::vector<std::string> order(const project_graph& graph) {
        std::vector<std::string> names;
        for (const auto& node : graph.nodes) names.push_back(node.descriptor.targets.front().name);
        return names;
    }

    // Turns the expected exception into text so that a table can compare it. Other exception types
    // that don't derive from runtime_exception go through and fail the test, and a visit that
    // succeeds gives a marker that rows can expect as well.
    std::string failure_of(project_graph& graph, const fs::path& start) {
        try {
            graph.insert(start);
        } catch (const ze::pm::runtime_exception& error) {
            return error.what();
        }
        return "(no failure)";
    }

    scratch_directory scratch{"pelk-graph"};
    // Initialised from scratch, and members are initialised in declaration order, so it has to
    // stay below it.
    const fs::path root = scratch.path();
    std::map<fs::path, project_descriptor> descriptors;
    // Directories in the order the reader was called, spelled as the graph passed them. They are
    // recorded before the lookup, so failed reads are here too.
    std::vector<fs::path> reads;
};

// Serves dependencies from directories set up by the test, and records what was asked.
class fake_fetcher : public ze::pm::fetcher {
public:
    using ze::pm::fetcher::fetcher;

    // The request is recorded before the lookup, and an unregistered repository throws
    // std::out_of_range. A case therefore has to register each repository its graph will ask for.
    fs::path fetch(const dependency_descriptor& dependency, const std::string& requester) override {
        asked.push_back("fetch " + dependency.name + " for " + requester);
        return repositories.at(dependency.repository);
    }

    // Unlike fetch, an unknown name is an ordinary answer here: nullopt means the index has no
    // such package, and the graph then leaves the name to the system.
    std::optional<fs::path> fetch_indexed(const dependency_descriptor& dependency,
                                          const std::string& requester) override {
        asked.push_back("indexed " + dependency.name + " for " + requester);
        auto found = packages.find(dependency.name);
        if (found == packages.end()) return std::nullopt;
        return found->second;
    }

    std::map<std::string, fs::path> repositories;
    std::map<std::string, fs::path> packages;
    // One line per request in call order, naming the dependency and the project that needs it.
    // Repeated requests stay visible, so cases can tell a request that was made twice from one
    // that was never made.
    std::vector<std::string> asked;
};

TEST_F(graph_tree, workspace_root_follows_the_chain_of_members_and_stops_at_git) {
    declare("w", workspace_of({"app", "libs/./core", "libs/cored/", "nested"}, {"tests"}));
    declare("w/app", target("app"));
    declare("w/libs/core", target("core"));
    declare("w/libs/cored", target("cored"));
    declare("w/tests", target("tests"));
    // A workspace inside a workspace: inner is listed by nested and nested by w, so the walk from
    // inner must go on past nested, the first directory that lists its start, and end at w.
    declare("w/nested", workspace_of({"inner"}));
    declare("w/nested/inner", target("inner"));
    declare("w/gitted", target("gitted"));
    fs::create_directories(root / "w/gitted/.git");
    declare("w/broken", target("broken"));
    declare("w/broken/below", target("below"));
    // w/broken's manifest fails to read; its parent w is still looked at and does not list it.
    descriptors.erase(project_graph::normal(root / "w/broken"));

    const fs::path w = project_graph::normal(root / "w");
    struct row {
        std::string start;
        fs::path expected;
    };
    const std::vector<row> rows{
        {"w/libs/core", w},                        // written libs/./core in the manifest
        {"w/libs/core/", w},                       // the start's trailing separator does not matter
        {"w/libs", root / "w/libs"},               // not listed itself
        {"w/libs/cored", root / "w/libs/cored"},   // an entry with a trailing separator never matches
        {"w/tests", w},                            // tests count like members
        {"w/nested/inner", w},                     // two levels
        {"w/app/../app", w},
        {"w/gitted", root / "w/gitted"},           // holds .git: its own root
        {"w/broken/below", root / "w/broken/below"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.start);
        // The rows hold plain joined paths, so the expected side is normalised to be comparable
        // with the root returned.
        EXPECT_EQ(project_graph::workspace_root(root / r.start, reader()), project_graph::normal(r.expected));
    }
}

TEST_F(graph_tree, workspace_root_never_reads_a_parent_manifest_of_another_user) {
    // Giving a file to another user takes privilege, so the case can't set itself up without an
    // effective uid of 0.
    PELK_REQUIRE(geteuid() == 0, "root (to change a file's owner)");
    declare("shared", workspace_of({"app"}));
    declare("shared/app", target("app"));
    ASSERT_EQ(chown((root / "shared/package.json").c_str(), 65534, 65534), 0);
    reads.clear();
    EXPECT_EQ(project_graph::workspace_root(root / "shared/app", reader()), project_graph::normal(root / "shared/app"));
    // The returned root alone would not tell a manifest that was skipped from one that was read
    // and then ignored. The recorded reads do.
    for (const fs::path& read : reads) EXPECT_NE(read, project_graph::normal(root / "shared"));

    // Owned by root again: trusted, and the walk climbs.
    ASSERT_EQ(chown((root / "shared/package.json").c_str(), 0, 0), 0);
    // The same tree with only the owner changed now yields the parent, which shows that ownership
    // decided the first answer and not the member list.
    EXPECT_EQ(project_graph::workspace_root(root / "shared/app", reader()), project_graph::normal(root / "shared"));
}

TEST_F(graph_tree, members_come_after_their_dependencies) {
    // Listing app twice must still give one node, and listing it before core must not put it first
    // in the build order.
    declare("w", workspace_of({"app", "core", "app"}));
    declare("w/app", target("app", {dependency_descriptor("core >= 1.0"), dependency_descriptor("zlib")}));
    declare("w/core", target("core"));
    const auto w = project_graph::normal(root / "w");

    // The graph gets only a pointer to this fetcher, so it is declared first and outlives the
    // graph.
    ze::pm::fetcher none_in_index(ze::pm::workspace::at(w));
    project_graph graph(ze::pm::workspace::at(w), reader(), &none_in_index);
    graph.index_members(w);
    graph.insert(w);
    graph.insert(root / "w/core");  // already in the graph: no second node

    // insert(w) reaches app first, finds that it needs core, and adds core before app itself. The
    // second mention of app and the later insert of core find them visited and add nothing.
    EXPECT_EQ(order(graph), (std::vector<std::string>{"core", "app"}));
    // zlib is no local project and no package of the index: left to the system.
    EXPECT_EQ(graph.nodes[1].dependency_names, std::vector<std::string>{"core"});
    EXPECT_TRUE(graph.nodes[0].is_dependency);
    EXPECT_FALSE(graph.nodes[1].is_dependency);
    EXPECT_FALSE(graph.nodes[0].is_fetched);
    // visited maps a directory to the index of its node. The workspace w builds no target, so it
    // is marked as seen with no_node, while core has index 0.
    EXPECT_EQ(graph.visited.at(w), project_graph::no_node);
    EXPECT_EQ(graph.visited.at(w / "core"), 0u);
}

TEST_F(graph_tree, a_project_visited_first_gets_marked_when_reached_as_a_dependency) {
    declare("w", workspace_of({"core", "app"}));
    declare("w/app", target("app", {dependency_descriptor("core")}));
    declare("w/core", target("core"));
    const auto w = project_graph::normal(root / "w");
    project_graph graph(ze::pm::workspace::at(w), reader(), nullptr);
    graph.index_members(w);
    graph.insert(w / "core");
    // Inserted as a starting point, core is not yet a dependency of anything. Visiting app
    // afterwards has to set the flag on the existing node, since core is not visited a second
    // time.
    EXPECT_FALSE(graph.nodes[0].is_dependency);
    graph.insert(w / "app");
    EXPECT_EQ(order(graph), (std::vector<std::string>{"core", "app"}));
    EXPECT_TRUE(graph.nodes[0].is_dependency);
}

TEST_F(graph_tree, reports_what_can_not_be_built) {
    struct row {
        std::string name;
        std::map<std::string, project_descriptor> projects;
        std::string start;
        std::string message;  // with ROOT for the root directory
    };
    // In the three-project cycle the visit goes a, b, c and then b again. The message starts at
    // the repeated project and gives b -> c -> b, leaving out a, which only leads into the loop.
    // In the conflict rows the source named first is the one being asked for, and the other is the
    // one that already builds the name, so swapping the order of app's dependencies swaps the two
    // paths.
    const std::vector<row> rows{
        {"two-project cycle",
         {{"w", workspace_of({"app", "core"})},
          {"w/app", target("app", {dependency_descriptor("core")})},
          {"w/core", target("core", {dependency_descriptor("app")})}},
         "w/app",
         "The dependencies form a cycle: app -> core -> app. A project can't be built before itself"},
        {"three-project cycle entered midway",
         {{"w", workspace_of({"a", "b", "c"})},
          {"w/a", target("a", {dependency_descriptor("b")})},
          {"w/b", target("b", {dependency_descriptor("c")})},
          {"w/c", target("c", {dependency_descriptor("b")})}},
         "w/a",
         "The dependencies form a cycle: b -> c -> b. A project can't be built before itself"},
        {"an index package whose checkout builds another name",
         {{"w", workspace_of({"app"})},
          {"w/app", target("app", {dependency_descriptor("fmt >= 10")})},
          {"w/.pelk/sources/fmt", target("format")}},
         "w/app",
         "app depends on fmt, but the project in ROOT/w/.pelk/sources/fmt builds format"},
        {"a git checkout that builds another name",
         {{"w", workspace_of({"app", "fmt"})},
          {"w/app", target("app", {dependency_descriptor("fmt", "", "https://example.org/fmt.git", "")})},
          {"w/fmt", target("format")},
          {"w/.pelk/sources/fmt", target("format")}},
         "w/app",
         "app depends on fmt, but the project in ROOT/w/.pelk/sources/fmt builds format"},
        {"a fetched workspace without the wanted member",
         {{"w", workspace_of({"app"})},
          {"w/app", target("app", {dependency_descriptor("fmt", "", "https://example.org/fmt.git", "")})},
          {"w/.pelk/sources/fmt", workspace_of({"docs"})},
          {"w/.pelk/sources/fmt/docs", target("docs")}},
         "w/app",
         "app depends on fmt, but the project in ROOT/w/.pelk/sources/fmt builds no target"},
        {"a fetched workspace with a member in its build directory",
         {{"w", workspace_of({"app"})},
          {"w/app", target("app", {dependency_descriptor("fmt", "", "https://example.org/fmt.git", "")})},
          {"w/.pelk/sources/fmt", workspace_of({"../../build/fmt/x"})},
          {"w/.pelk/build/fmt/x", target("fmt")}},
         "w/app",
         "The fetched package fmt lists '../../build/fmt/x' in members, which lies outside its checkout "
         "(ROOT/w/.pelk/sources/fmt): a package's paths stay inside the package"},
        {"a fetched package whose data comes from elsewhere",
         {{"w", workspace_of({"app"})},
          {"w/app", target("app", {dependency_descriptor("fmt", "", "https://example.org/fmt.git", "")})},
          {"w/.pelk/sources/fmt", with_data(target("fmt"), "/home/user/.ssh/id_ed25519")}},
         "w/app",
         "The fetched package fmt lists '/home/user/.ssh/id_ed25519' in data, which lies outside its checkout "
         "(ROOT/w/.pelk/sources/fmt): a package's paths stay inside the package"},
        {"the index asked for a name a fetched workspace builds",
         {{"w", workspace_of({"app"})},
          {"w/app", target("app", {dependency_descriptor("greet", "", "https://example.org/greet.git", ""),
                                   dependency_descriptor("util")})},
          {"w/.pelk/sources/greet", target("greet", {dependency_descriptor("util")}, {"util"})},
          {"w/.pelk/sources/greet/util", target("util")},
          {"w/.pelk/sources/util", target("util")}},
         "w/app",
         "app depends on util from ROOT/w/.pelk/sources/util, but ROOT/w/.pelk/sources/greet/util builds util too. "
         "A workspace builds one copy of each dependency: make them agree"},
        {"a fetched workspace that builds a name the index gave first",
         {{"w", workspace_of({"app"})},
          {"w/app", target("app", {dependency_descriptor("util"),
                                   dependency_descriptor("greet", "", "https://example.org/greet.git", "")})},
          {"w/.pelk/sources/greet", target("greet", {dependency_descriptor("util")}, {"util"})},
          {"w/.pelk/sources/greet/util", target("util")},
          {"w/.pelk/sources/util", target("util")}},
         "w/app",
         "greet depends on util from ROOT/w/.pelk/sources/greet/util, but ROOT/w/.pelk/sources/util builds util too. "
         "A workspace builds one copy of each dependency: make them agree"},
        {"a git dependency not fetched yet",
         {{"w", workspace_of({"app"})},
          {"w/app", target("app", {dependency_descriptor("json", "", "https://example.org/json.git", "v1")})}},
         "w/app",
         "app depends on json, which is fetched: run `pelk fetch` first"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Manifests on disk and descriptors in the table are two halves of one project, so both
        // are cleared to keep one row's checkouts out of the next. This deletes the root directory
        // too; declare creates it again.
        fs::remove_all(root);
        descriptors.clear();
        for (const auto& [directory, descriptor] : r.projects) declare(directory, descriptor);
        const auto w = project_graph::normal(root / "w");
        // Without a fetcher the graph takes a fetched dependency from .pelk/sources under the
        // workspace, by name. That is why rows can declare checkouts there directly, and why the
        // json row, which has none, is told to fetch first.
        project_graph graph(ze::pm::workspace::at(w), reader(), nullptr);
        // Runs outside failure_of, so indexing has to succeed in every row: the expected messages
        // come from insert.
        graph.index_members(w);
        std::string expected = r.message;
        // A message can hold several paths, so each ROOT is replaced in turn. The search goes on
        // one character past the start of the last replacement, and 4 is the length of the word
        // replaced.
        for (auto at = expected.find("ROOT"); at != std::string::npos; at = expected.find("ROOT", at + 1)) {
            expected.replace(at, 4, root.string());
        }
        EXPECT_EQ(failure_of(graph, root / r.start), expected);
    }
}

// A member that is a link in the checkout is where the link leads, not where it stands.
TEST_F(graph_tree, a_fetched_member_through_a_link_out_of_its_checkout_is_refused) {
    declare("w", workspace_of({"app"}));
    declare("w/app", target("app", {dependency_descriptor("fmt", "", "https://example.org/fmt.git", "")}));
    declare("w/.pelk/sources/fmt", workspace_of({"x", "lib"}));
    declare("w/.pelk/sources/fmt/lib", target("lib"));
    declare("w/.pelk/build/fmt/x", target("fmt"));
    const auto w = project_graph::normal(root / "w");
    // A relative link is resolved from the directory that holds it: two steps up from
    // .pelk/sources/fmt is .pelk, so x leads to .pelk/build/fmt/x. The checkout directory must
    // exist by now, which the declarations above take care of.
    fs::create_directory_symlink("../../build/fmt/x", w / ".pelk/sources/fmt/x");
    project_graph graph(ze::pm::workspace::at(w), reader(), nullptr);
    // The message quotes the member as the manifest writes it, 'x', and not the place the link
    // leads to. The name x looks harmless as text, so the check has to follow the link to refuse
    // it.
    EXPECT_EQ(failure_of(graph, w / "app"),
              "The fetched package fmt lists 'x' in members, which lies outside its checkout (" +
                  (w / ".pelk/sources/fmt").string() + "): a package's paths stay inside the package");
}

TEST_F(graph_tree, fetched_dependencies_come_from_the_fetcher) {
    declare("w", workspace_of({"app"}));
    declare("w/app", target("app",
                            {dependency_descriptor("json", "", "https://example.org/json.git", "v1"),
                             dependency_descriptor("fmt >= 10"), dependency_descriptor("zlib")}));
    // The fmt package is a workspace of its own whose member builds fmt.
    declare("w/.pelk/sources/json", target("json"));
    declare("w/.pelk/sources/fmt", workspace_of({"lib", "docs"}));
    declare("w/.pelk/sources/fmt/lib", target("fmt", {dependency_descriptor("json", "", "https://example.org/json.git", "v1")}));
    declare("w/.pelk/sources/fmt/docs", target("docs"));
    const auto w = project_graph::normal(root / "w");

    fake_fetcher fetcher(ze::pm::workspace::at(w));
    fetcher.repositories["https://example.org/json.git"] = w / ".pelk/sources/json";
    // Given with a trailing separator on purpose of the spelling only: the node's directory is
    // still expected in the plain form, w/.pelk/sources/fmt/lib.
    fetcher.packages["fmt"] = w / ".pelk/sources/fmt/";
    project_graph graph(ze::pm::workspace::at(w), reader(), &fetcher);
    graph.index_members(w);
    graph.insert(w);

    // app's first dependency brings json, its second brings fmt, whose own need for json finds the
    // node already there. docs is indexed with its checkout but nobody needs it, so it gets no
    // node.
    EXPECT_EQ(order(graph), (std::vector<std::string>{"json", "fmt", "app"}));
    // The index has no zlib, so the name is left to the system and does not appear among the
    // dependencies that have nodes.
    EXPECT_EQ(graph.nodes[2].dependency_names, (std::vector<std::string>{"json", "fmt"}));
    EXPECT_EQ(graph.nodes[1].directory, w / ".pelk/sources/fmt/lib");
    EXPECT_TRUE(graph.nodes[0].is_fetched);
    EXPECT_TRUE(graph.nodes[1].is_fetched);
    EXPECT_FALSE(graph.nodes[2].is_fetched);
    // The order shows that the visit goes depth first: everything fmt needs is asked for before
    // app's next dependency, zlib. json is asked for once per requester, although both requests
    // end in one node.
    EXPECT_EQ(fetcher.asked, (std::vector<std::string>{"fetch json for app", "indexed fmt for app",
                                                        "fetch json for fmt", "indexed zlib for app"}));
}

// The repository greet is a workspace: its root builds greet and needs its sibling util,
// and its member tool needs greet, util and json. The index has util too. Within the
// checkout a name means the checkout's own project; only what is needed becomes a node;
// and the name asked for selects the member that builds it, whatever the root builds.
TEST_F(graph_tree, a_fetched_workspace_serves_its_own_names_before_the_index) {
    const auto repository = [](const std::string& name) { return "https://example.org/" + name + ".git"; };
    declare("w", workspace_of({"app"}));
    // Both checkouts have the same content, with a root that builds greet. Only the name the
    // consumer asks for differs, so a difference in the result can come only from that name.
    for (const std::string checkout : {"greet", "tool"}) {
        const std::string top = "w/.pelk/sources/" + checkout;
        declare(top, target("greet", {dependency_descriptor("util")}, {"util", "tool"}));
        declare(top + "/util", target("util"));
        declare(top + "/tool", target("tool", {dependency_descriptor("greet"), dependency_descriptor("util"),
                                               dependency_descriptor("json")}));
    }
    // The copy of util that the index would give. If the graph took it, the directory of the first
    // node and the list of requests would both show it.
    declare("w/.pelk/sources/util", target("util"));
    // Present on disk in all rows, but it counts as a project of the workspace only in the row
    // where w lists it as a member.
    declare("w/util", target("util"));
    const auto w = project_graph::normal(root / "w");
    const fs::path sources = w / ".pelk/sources";
    struct row {
        std::string asked;  // of the repository of the same name
        bool local_util;    // the workspace has a project util of its own, which then serves it
        std::vector<std::string> order;
        std::vector<std::string> fetched;
    };
    // Asked for tool, the graph picks the member tool, whose need for greet leads to the
    // checkout's root and from there to util: util, greet, tool, app. json is no name of the
    // checkout, so the index is asked, has none, and no node appears. Asked for greet, the member
    // tool is never visited, so json is not asked for at all.
    const std::vector<row> rows{
        {"greet", false, {"util", "greet", "app"}, {"fetch greet for app"}},
        {"tool", false, {"util", "greet", "tool", "app"}, {"fetch tool for app", "indexed json for tool"}},
        {"greet", true, {"util", "greet", "app"}, {"fetch greet for app"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.asked + (r.local_util ? " beside a local util" : ""));
        // Replaces the descriptors of w and app for this row. The fetcher and the graph are new in
        // each row too, so requests and nodes start empty.
        declare("w", workspace_of(r.local_util ? std::vector<std::string>{"app", "util"} : std::vector<std::string>{"app"}));
        declare("w/app", target("app", {dependency_descriptor(r.asked, "", repository(r.asked), "")}));
        fake_fetcher fetcher(ze::pm::workspace::at(w));
        fetcher.repositories[repository(r.asked)] = sources / r.asked;
        fetcher.packages["util"] = sources / "util";
        project_graph graph(ze::pm::workspace::at(w), reader(), &fetcher);
        graph.index_members(w);
        graph.insert(w);
        EXPECT_EQ(order(graph), r.order);
        // util needs nothing and comes first in every row. Where the workspace lists its own util,
        // that one wins even over the sibling inside the checkout that needs it.
        EXPECT_EQ(graph.nodes.front().directory, r.local_util ? w / "util" : sources / r.asked / "util");
        EXPECT_TRUE(graph.nodes.front().is_dependency);
        EXPECT_EQ(fetcher.asked, r.fetched);
        // The checkout's names stay its own: the workspace's projects are only its members.
        EXPECT_EQ(graph.member_index.size(), r.local_util ? 2u : 1u);
    }
}

// A member that needs the very name the consumer fetched the repository for (zlib's
// minigzip needs zlib) gets that same project, without asking anything of the fetcher.
TEST_F(graph_tree, a_fetched_member_that_needs_the_name_asked_for_gets_the_same_project) {
    declare("w", workspace_of({"app"}));
    declare("w/app", target("app", {dependency_descriptor("zlib", "", "https://example.org/zlib.git", "")}));
    declare("w/.pelk/sources/zlib", workspace_of({"lib", "minigzip"}));
    declare("w/.pelk/sources/zlib/lib", target("zlib"));
    declare("w/.pelk/sources/zlib/minigzip", target("minigzip", {dependency_descriptor("zlib")}));
    const auto w = project_graph::normal(root / "w");
    fake_fetcher fetcher(ze::pm::workspace::at(w));
    fetcher.repositories["https://example.org/zlib.git"] = w / ".pelk/sources/zlib";
    // A directory no case declares. Were the index asked for zlib, the request would show in the
    // fetcher's list, and the answer would not be the project already in the graph.
    fetcher.packages["zlib"] = w / "elsewhere";
    project_graph graph(ze::pm::workspace::at(w), reader(), &fetcher);
    graph.index_members(w);
    graph.insert(w);
    // minigzip got no node from insert(w), as app needs only zlib. Visiting it directly resolves
    // its zlib after the name is already known.
    graph.insert(w / ".pelk/sources/zlib/minigzip");
    EXPECT_EQ(order(graph), (std::vector<std::string>{"zlib", "app", "minigzip"}));
    EXPECT_EQ(graph.nodes[2].dependency_names, std::vector<std::string>{"zlib"});
    EXPECT_EQ(fetcher.asked, std::vector<std::string>{"fetch zlib for app"});
}

// One name, one source: member a takes zlib through a fetched helper that fetches it,
// member b takes zlib from the system (nothing in the workspace or the index builds it
// for b). Whichever comes first, the graph stops naming the name, both sources and who
// asked for each; the same source asked for twice is no conflict.
TEST_F(graph_tree, a_name_taken_from_two_sources_stops_naming_both_and_who_asked) {
    const auto w = project_graph::normal(root / "w");
    const fs::path zlib = w / ".pelk/sources/zlib";
    const std::string system = "the system's package (found by pkg-config)";
    declare("w/.pelk/sources/helper",
            target("helper", {dependency_descriptor("zlib", "", "https://example.org/zlib.git", "")}));
    declare("w/.pelk/sources/zlib", target("zlib"));
    declare("w/a", target("a", {dependency_descriptor("helper", "", "https://example.org/helper.git", "")}));
    declare("w/b", target("b", {dependency_descriptor("zlib")}));
    declare("w/c", target("c", {dependency_descriptor("zlib", "", "https://example.org/zlib.git", "")}));
    // With a first, helper's zlib is recorded from the checkout, then b finds no project and no
    // package and falls to the system. With b first, the two halves swap. The requester is helper
    // and not a, because helper is the project that lists zlib. a and c end at the same directory,
    // so they agree.
    struct row {
        std::vector<std::string> members;
        std::string failure;
    } rows[] = {
        {{"a", "b"}, "zlib comes from two sources: " + zlib.string() + " for helper, and " + system + " for b"},
        {{"b", "a"}, "zlib comes from two sources: " + system + " for b, and " + zlib.string() + " for helper"},
        {{"a", "c"}, "(no failure)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.members.front() + " first");
        declare("w", workspace_of(r.members));
        fake_fetcher fetcher(ze::pm::workspace::at(w));
        fetcher.repositories["https://example.org/helper.git"] = w / ".pelk/sources/helper";
        fetcher.repositories["https://example.org/zlib.git"] = zlib;
        project_graph graph(ze::pm::workspace::at(w), reader(), &fetcher);
        graph.index_members(w);
        const std::string failure = failure_of(graph, w);
        // Only the start is compared, as the message goes on after the two sources; the advice
        // that follows is looked for separately below.
        EXPECT_EQ(failure.substr(0, r.failure.size()), r.failure);
        if (r.failure != "(no failure)") {
            EXPECT_NE(failure.find("A workspace takes each name from one source"), std::string::npos) << failure;
        }
    }
}

TEST_F(graph_tree, a_fetched_source_without_a_manifest_is_named) {
    declare("w", workspace_of({"app"}));
    declare("w/app", target("app", {dependency_descriptor("json", "", "https://example.org/json.git", "")}));
    declare("w/other", target("other", {dependency_descriptor("fmt")}));
    const auto w = project_graph::normal(root / "w");
    // The checkouts exist as directories without a manifest, so the graph finds the place but
    // nothing to read there.
    fs::create_directories(w / ".pelk/sources/json");
    fs::create_directories(w / ".pelk/sources/fmt");

    fake_fetcher fetcher(ze::pm::workspace::at(w));
    fetcher.repositories["https://example.org/json.git"] = w / ".pelk/sources/json";
    fetcher.packages["fmt"] = w / ".pelk/sources/fmt";
    project_graph graph(ze::pm::workspace::at(w), reader(), &fetcher);
    graph.index_members(w);
    // A git dependency is described by its repository and requester, an index package by the
    // project that needs it. The second check uses the same graph, so a failed insert must not
    // change what the next one reports. other is not listed by w and is still accepted as a start.
    EXPECT_EQ(failure_of(graph, w / "app"),
              "json (fetched from https://example.org/json.git for app) has no package.cpp or package.json");
    EXPECT_EQ(failure_of(graph, w / "other"), "fmt (the package other needs) has no package.cpp or package.json");
}

TEST_F(graph_tree, the_fetchers_restart_passes_through) {
    declare("w", workspace_of({"app"}));
    declare("w/app", target("app", {dependency_descriptor("fmt >= 11")}));
    const auto w = project_graph::normal(root / "w");
    // Overrides the index lookup alone, which is the call that app's versioned fmt leads to, since
    // no member builds that name.
    struct restarting : ze::pm::fetcher {
        using ze::pm::fetcher::fetcher;
        std::optional<fs::path> fetch_indexed(const dependency_descriptor&, const std::string&) override {
            throw restart{};
        }
    } fetcher(ze::pm::workspace::at(w));
    project_graph graph(ze::pm::workspace::at(w), reader(), &fetcher);
    graph.index_members(w);
    // The exception has to leave insert with its own type. Wrapped into a runtime_exception, as a
    // failing project is elsewhere, it would no longer be recognised by a caller that catches
    // restart.
    EXPECT_THROW(graph.insert(w), ze::pm::fetcher::restart);
}

// The workspace root is itself the library its members use: a member built on its own
// builds that library and itself, not the other members, and no cycle through the root's
// member list; built from the root, everything is, once.
TEST_F(graph_tree, a_member_of_a_root_library_builds_on_its_own) {
    declare("w", target("lib", {}, {"app", "util", "tool", "other"}));
    declare("w/app", target("app", {dependency_descriptor("lib")}));
    declare("w/util", target("util", {dependency_descriptor("lib")}));
    declare("w/tool", target("tool", {dependency_descriptor("util")}));
    declare("w/other", target("other"));
    const auto w = project_graph::normal(root / "w");
    struct row {
        std::vector<std::string> starts;
        std::vector<std::string> order;
    };
    // In the last row tool brings lib, util and tool, app adds only itself, the root adds the one
    // member still absent, other, and the final util adds nothing. Having lib already in the graph
    // must not stop the root's members from being visited when the root itself is the start.
    const std::vector<row> rows{
        {{"app"}, {"lib", "app"}},
        {{"tool"}, {"lib", "util", "tool"}},
        {{""}, {"lib", "app", "util", "tool", "other"}},
        // Reached as a dependency first, the root brings its members once built for itself.
        {{"app", ""}, {"lib", "app", "util", "tool", "other"}},
        {{"tool", "app", "", "util"}, {"lib", "util", "tool", "app", "other"}},
    };
    for (const row& r : rows) {
        std::string label;
        for (const std::string& start : r.starts) label += "'" + start + "' ";
        SCOPED_TRACE(label);
        project_graph graph(ze::pm::workspace::at(w), reader(), nullptr);
        graph.index_members(w);
        // An empty start stands for the root. Joining an empty path would append a separator to w,
        // so the root is passed as it is.
        for (const std::string& start : r.starts) graph.insert(start.empty() ? w : w / start);
        EXPECT_EQ(order(graph), r.order);
        // lib is first in every row and marked as a dependency even when the root is the only
        // start, because its own members need it.
        EXPECT_TRUE(graph.nodes.front().is_dependency);
    }
}

TEST_F(graph_tree, members_that_list_each_other_are_indexed_once) {
    declare("w", workspace_of({"a"}));
    auto a = target("a");
    // The entry '..' leads from w/a back to w, so the two lists form a loop. Indexing has to
    // notice that w was already seen, or it would never end.
    a.members = {".."};
    declare("w/a", a);
    const auto w = project_graph::normal(root / "w");
    project_graph graph(ze::pm::workspace::at(w), reader(), nullptr);
    graph.index_members(w);
    EXPECT_EQ(graph.member_index.at("a"), w / "a");
    graph.insert(w);
    EXPECT_EQ(order(graph), std::vector<std::string>{"a"});
}

}  // namespace

namespace {

// Reads the table like graph_tree's reader, from any thread, and records how many
// reads ran at once. With company set, a read (but the root's, which is alone) waits up
// to a few seconds for a second one to start, so that side-by-side reading shows
// without depending on timing.
struct concurrent_reader {
    // With no root given, no directory is exempt from the wait. The mutex makes the object
    // impossible to copy, so graphs take it through std::ref, and the counts stay in the caller's
    // object.
    explicit concurrent_reader(const std::map<fs::path, project_descriptor>* table, bool company = false,
                               fs::path root = {})
        : table(table), company(company), root(std::move(root)) {}

    // Borrowed from the fixture, so later declarations are seen by later reads. Lookups happen
    // outside the lock, which holds only while nobody changes the table during a read.
    const std::map<fs::path, project_descriptor>* table;
    bool company;
    fs::path root;
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    // The highest value running ever had. It only grows, so once two reads have overlapped the
    // wait is over for all later ones.
    int most = 0;
    // Number of reads per directory, spelled as the graph passed it; failed reads are counted as
    // well.
    std::map<fs::path, int> counts;

    project_descriptor operator()(const fs::path& directory) {
        {
            // The lock ends with this block, before guard exists. The guard's destructor takes the
            // same mutex, which is not recursive, so holding the lock through the rest of the read
            // would deadlock.
            std::unique_lock lock(mutex);
            ++counts[directory];
            most = std::max(most, ++running);
            changed.notify_all();
            if (company && directory != root) {
                // Waiting releases the mutex, which is what lets a second read enter, raise most
                // to 2 and wake this one. If none comes, the read goes on after three seconds, so
                // a graph that reads one at a time fails the check on most and does not hang.
                changed.wait_for(lock, std::chrono::seconds(3), [this] { return most >= 2; });
            }
        }
        // Lowers running on every way out, including the two throws below; otherwise a failed read
        // would count as still running.
        struct leave {
            concurrent_reader& reader;
            ~leave() {
                const std::lock_guard lock(reader.mutex);
                --reader.running;
            }
        } guard{*this};
        auto found = table->find(project_graph::normal(directory));
        if (found == table->end()) throw ze::pm::runtime_exception("no manifest in {}", directory.string());
        // A project without targets has no first name to look at, so emptiness is checked first.
        // The prefix lets a case make a project fail just by declaring its target with such a
        // name.
        if (!found->second.targets.empty() && found->second.targets.front().name.starts_with("broken")) {
            throw ze::pm::runtime_exception("{} does not compile", found->second.targets.front().name);
        }
        return found->second;
    }
};

TEST_F(graph_tree, members_are_read_side_by_side_and_failures_keep_their_order) {
    declare("w", workspace_of({"app", "core", "util", "nested"}, {"tests"}));
    declare("w/app", target("app", {dependency_descriptor("core"), dependency_descriptor("util")}));
    declare("w/core", target("core"));
    declare("w/util", target("util", {dependency_descriptor("core")}));
    declare("w/tests", target("tests", {dependency_descriptor("app")}));
    declare("w/nested", workspace_of({"deep"}));
    declare("w/nested/deep", target("deep", {dependency_descriptor("util")}));
    const auto w = project_graph::normal(root / "w");

    auto load = [&](std::size_t jobs, concurrent_reader& reader) {
        project_graph graph(ze::pm::workspace::at(w), std::ref(reader), nullptr);
        graph.jobs = jobs;
        graph.index_members(w);
        graph.insert(w);
        graph.insert(w / "tests");
        return order(graph);
    };
    // Doesn't wait for company: with one job a second read can't start until the first returns, so
    // waiting would only use up the timeout.
    concurrent_reader one{&descriptors};
    concurrent_reader four{&descriptors, true, w};
    const std::vector<std::string> sequential = load(1, one);
    // Order must not depend on which read finishes first, so the parallel result is compared with
    // the sequential one and not with a fixed list.
    EXPECT_EQ(load(4, four), sequential);
    EXPECT_EQ(one.most, 1);
    EXPECT_GE(four.most, 2);
    // The seven are w, its four members, tests and nested/deep. One read each means that insert
    // uses the descriptors indexing has already obtained.
    EXPECT_EQ(four.counts.size(), 7u);
    for (const auto& [directory, count] : four.counts) EXPECT_EQ(count, 1) << directory;

    // Two members that fail: both are reported, one line each in member order, however read.
    declare("w/core", target("broken-core"));
    declare("w/util", target("broken-util"));
    auto failure = [&](std::size_t jobs) {
        // A new reader for every call, so that overlap seen in an earlier call can't satisfy the
        // wait in this one.
        concurrent_reader reader{&descriptors, jobs > 1, w};
        project_graph graph(ze::pm::workspace::at(w), std::ref(reader), nullptr);
        graph.jobs = jobs;
        try {
            graph.index_members(w);
        } catch (const ze::pm::runtime_exception& error) {
            return std::string(error.what());
        }
        return std::string("(no failure)");
    };
    // Each line names the member as the workspace lists it, then the reader's own text. core comes
    // before util because w lists it first, also when four jobs let util fail earlier.
    const std::string both = "2 projects listed by " + w.string() +
                             " failed:\nmember core: broken-core does not compile\nmember util: broken-util does not "
                             "compile";
    EXPECT_EQ(failure(1), both);
    EXPECT_EQ(failure(4), both);
    // One alone is named as a member of its workspace; a tests project as such.
    declare("w/core", target("core"));
    EXPECT_EQ(failure(4), "The member util of " + w.string() + " failed: broken-util does not compile");
    declare("w/util", target("util", {dependency_descriptor("core")}));
    declare("w/tests", target("broken-tests", {dependency_descriptor("app")}));
    EXPECT_EQ(failure(1), "The tests project tests of " + w.string() + " failed: broken-tests does not compile");
}

// What a cache holds is taken on the spot; only the rest goes to the reader. A cached
// descriptor that fails (as one that no longer validates) is told in member order too.
TEST_F(graph_tree, members_a_cache_holds_are_not_read_and_their_failures_keep_their_order) {
    declare("w", workspace_of({"app", "core", "util"}));
    declare("w/app", target("app", {dependency_descriptor("core"), dependency_descriptor("util")}));
    declare("w/core", target("core"));
    declare("w/util", target("util", {dependency_descriptor("core")}));
    const auto w = project_graph::normal(root / "w");
    const auto graph_of = [&](concurrent_reader& reader, const std::set<std::string>& cached) {
        project_graph graph(ze::pm::workspace::at(w), std::ref(reader), nullptr);
        graph.jobs = 4;
        // The set is copied into the function because the graph is returned and outlives this
        // call's arguments. Returning nullopt sends the directory on to the ordinary reader.
        graph.cached_reader = [this, cached](const fs::path& directory) -> std::optional<project_descriptor> {
            if (!cached.contains(directory.filename().string())) return std::nullopt;
            // Looks the path up as it comes, unlike the other readers, so it relies on the graph
            // passing normalised directories here; another spelling would throw std::out_of_range.
            const project_descriptor& found = descriptors.at(directory);
            if (found.targets.front().name.starts_with("broken")) {
                throw ze::pm::runtime_exception("{} no longer validates", found.targets.front().name);
            }
            return found;
        };
        return graph;
    };

    // The baseline has no cache, so equal orders show that the origin of a descriptor does not
    // affect the graph.
    concurrent_reader one{&descriptors};
    project_graph sequential(ze::pm::workspace::at(w), std::ref(one), nullptr);
    sequential.index_members(w);
    sequential.insert(w);

    concurrent_reader reader{&descriptors};
    project_graph graph = graph_of(reader, {"core", "util"});
    graph.index_members(w);
    graph.insert(w);
    EXPECT_EQ(order(graph), order(sequential));
    // The whole map is compared, so it proves two things at once: core and util never reached the
    // reader, and w and app were read once each, insert included.
    EXPECT_EQ(reader.counts, (std::map<fs::path, int>{{w, 1}, {w / "app", 1}}));

    declare("w/core", target("broken-core"));
    declare("w/util", target("broken-util"));
    // Both failures from the cache, then one from each source in both arrangements. With only util
    // cached, its failure can be known before core has been read, yet core must still be told
    // first.
    for (const auto& cached : std::vector<std::set<std::string>>{{"core", "util"}, {"util"}, {"core"}}) {
        concurrent_reader failing{&descriptors};
        project_graph broken = graph_of(failing, cached);
        try {
            broken.index_members(w);
            // Reached only when index_members returns normally, which would otherwise let the case
            // pass without comparing anything.
            ADD_FAILURE() << "no failure";
        } catch (const ze::pm::runtime_exception& error) {
            // Builds the expected line from the source of the descriptor: the cached reader and
            // the ordinary one word their failures differently, so the message also shows which of
            // them was used.
            const auto line = [&](const std::string& name) {
                return "member " + name + ": broken-" + name +
                       (cached.contains(name) ? " no longer validates" : " does not compile");
            };
            EXPECT_EQ(std::string(error.what()),
                      "2 projects listed by " + w.string() + " failed:\n" + line("core") + "\n" + line("util"));
        }
    }
}

}  // namespace
