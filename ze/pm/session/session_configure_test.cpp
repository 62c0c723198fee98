// Choosing toolchains and configuring projects with real pkg-config runs, and the
// caches that spare both on an unchanged workspace.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/serialization/ordered_json.hpp"
#include "ze/pm/session/build_workspace.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/process_runner.hpp"
#include "ze/pm/project_manager.hpp"
#include "ze/pm/toolchain_manager.hpp"

namespace {

namespace fs = std::filesystem;
using ze::core::log::journal_level;
using ze::pm::build_options;
using ze::pm::package_descriptor;
using ze::pm::project_manager;
using ze::pm::target_descriptor;
using ze::pm::toolchain_descriptor;
using session = ze::pm::project_manager::session;

// Each test writes a small workspace, drives a session directly and then inspects three things:
// the returned target and toolchain, the recorded pkg-config runs and log lines, and the cache
// file on disk. Expected flags come from running pkg-config itself, so the tests compare against
// its real answer instead of a hand-kept list.
class session_configure : public ze::pm::testing::build_workspace {
protected:
    void SetUp() override {
        build_workspace::SetUp();
        // The flags cover the four kinds real_flags sorts: -I, -L, -l and the rest (-DZED=1,
        // -pthread). The -lm matters too, as it lets a package bring in a system library that a
        // target may also declare.
        write("pc/zed.pc",
              "prefix=/opt/zed\nName: zed\nDescription: z\nVersion: 2.1\n"
              "Cflags: -I${prefix}/include -DZED=1 -pthread\nLibs: -L${prefix}/lib -lzed -lm -pthread\n");
        // Requires makes every query for yon return zed's flags as well, and the Cflags repeat
        // zed's include directory. Together they give the tests both an ordering constraint
        // between libraries and a duplicate to drop.
        write("pc/yon.pc",
              "Name: yon\nDescription: y\nVersion: 1.4\nRequires: zed\n"
              "Cflags: -I/opt/yon/include -I/opt/zed/include\nLibs: -L/opt/yon/lib -lyon\n");
        write("main.cpp", "int main() { return 0; }\n");
    }

    // A one-project workspace at the root with this target.
    void project(const std::string& target_json, const std::string& toolchains_json = "") {
        // Both arguments are pasted in as raw JSON. With no toolchains the key is left out
        // entirely, so {"name": "app"} becomes {"schema": 6, "target": {"name": "app"}}.
        write("package.json", "{\"schema\": 6, " + (toolchains_json.empty() ? "" : "\"toolchains\": " + toolchains_json + ", ") +
                                  "\"target\": " + target_json + "}\n");
    }

    // Opens a session on the root and grows its graph.
    std::unique_ptr<session> open(const build_options& options = {}) {
        auto s = std::make_unique<session>(root, options);
        // The graph starts with the root project, which is why the tests can take their project as
        // graph.nodes.front(). The manifest has to be written before this point.
        s->graph.insert(s->directory);
        return s;
    }

    // Parses the file again on every call, so a value taken before a session runs can be compared
    // with one taken after it.
    ze::core::serialization::ordered_json cache() { return ze::pm::parse_json(read(root / ".pelk/configuration.json")); }

    // The real pkg-config's words for the modules, sorted into kinds as a compiler reads them.
    std::map<std::string, std::set<std::string>> real_flags(const std::string& modules) {
        // The absolute path bypasses any pkg-config found through PATH. The workspace's own
        // sysroot directory comes before pc, the same precedence pkg_config_environment gives it.
        const std::string command = "PKG_CONFIG_PATH='" + (root / ".pelk/sysroot/usr/lib/pkgconfig").string() + ":" +
                                    (root / "pc").string() + "' /usr/bin/pkg-config --cflags --libs " + modules;
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string output;
        char buffer[4096];
        // fread returns 0 at the end of the pipe, which ends the loop. The buffer is not
        // null-terminated, so the byte count has to be passed to append.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        // pclose gives the command's exit status, so a module pkg-config can't resolve fails here
        // with the command shown, not only later as a puzzling difference between flag sets.
        EXPECT_EQ(::pclose(pipe), 0) << command;
        std::map<std::string, std::set<std::string>> kinds;
        std::istringstream words(output);
        // Splitting on whitespace is enough because no flag in these .pc files contains a space.
        // The sets discard order and repetition, so tests that care about either compare the
        // vectors themselves.
        for (std::string word; words >> word;) {
            if (word.rfind("-I", 0) == 0) {
                kinds["include"].insert(word.substr(2));
            } else if (word.rfind("-L", 0) == 0) {
                kinds["link directory"].insert(word.substr(2));
            } else if (word.rfind("-l", 0) == 0) {
                kinds["library"].insert(word.substr(2));
            } else {
                // Anything without one of the three prefixes counts as an option, such as -DZED=1
                // and -pthread. The prefixes are case-sensitive, which keeps -L and -l apart.
                kinds["option"].insert(word);
            }
        }
        return kinds;
    }

    // What configuration added to the declared target, sorted into the same kinds.
    static std::map<std::string, std::set<std::string>> added(const target_descriptor& declared,
                                                             const target_descriptor& configured) {
        // All four kinds get an entry here even when nothing was added, while real_flags creates
        // only the kinds it meets. The two maps can therefore be equal only for modules that yield
        // all four kinds, as zed and yon do.
        std::map<std::string, std::set<std::string>> kinds;
        const auto take = [](const std::vector<std::string>& before, const std::vector<std::string>& after,
                             std::set<std::string>& into) {
            for (const auto& each : after) {
                // A value the target had declared itself is not counted, even if a package
                // supplies it too.
                if (std::find(before.begin(), before.end(), each) == before.end()) into.insert(each);
            }
        };
        take(declared.include_directories, configured.include_directories, kinds["include"]);
        take(declared.link_directories, configured.link_directories, kinds["link directory"]);
        take(declared.link_libraries, configured.link_libraries, kinds["library"]);
        std::vector<std::string> declared_options = declared.options;
        // The manifest holds @PELK_INSTALL_PREFIX@ but the configured target holds its expansion,
        // so the raw option would make the expanded one look added. Every declared option is
        // overwritten with this one value, so the helper suits only targets whose sole declared
        // option is this one, or that declare none.
        for (auto& option : declared_options) option = "-DWHERE=/usr/local";  // the expanded declared option
        take(declared_options, configured.options, kinds["option"]);
        return kinds;
    }
};

// Four sessions run in sequence on one workspace: a cold one, a fresh one answered by the cache,
// one with a changed search path and one told to reconfigure. Each relies on the cache its
// predecessor left, so the order matters. forget() separates the phases, so that recorded runs and
// log lines belong to the phase being checked.
TEST_F(session_configure, merged_flags_are_pkg_configs_and_a_warm_cache_starts_no_pkg_config) {
    project(R"({"name": "app", "sources": ["main.cpp"], "include_directories": ["include"],
               "options": ["-DWHERE=@PELK_INSTALL_PREFIX@"],
               "dependencies": ["zed", "yon >= 1.0"]})");

    auto first = open();
    const auto [configured, chosen] = first->configure(first->graph.nodes.front());
    // This refers to the node inside the graph, not a copy. The comparison works because configure
    // returns its result separately and leaves the declared target as the manifest has it.
    const target_descriptor& declared = first->graph.nodes.front().descriptor.targets.front();
    EXPECT_EQ(chosen.name, "g++");
    EXPECT_EQ(added(declared, configured), real_flags("zed yon"));
    // Declared values stay first and nothing is listed twice (yon repeats zed's directory).
    EXPECT_EQ(configured.include_directories,
              (std::vector<std::string>{"include", "/opt/zed/include", "/opt/yon/include"}));
    // A library comes after every library that needs it: yon requires zed.
    EXPECT_EQ(configured.link_libraries, (std::vector<std::string>{"yon", "zed", "m"}));
    EXPECT_EQ(configured.options.front(), "-DWHERE=/usr/local");
    EXPECT_FALSE(pkg_config_runs().empty());
    EXPECT_EQ(infos_starting("Configuring"), (std::vector<std::string>{"Configuring app"}));

    // The same session asks nothing again; neither does a fresh one on the unchanged workspace.
    forget();
    EXPECT_EQ(first->configure(first->graph.nodes.front()).first, configured);
    // A new session holds nothing in memory from the first, so an equal result without any
    // pkg-config run must come from the cache file.
    auto second = open();
    EXPECT_EQ(second->configure(second->graph.nodes.front()).first, configured);
    EXPECT_FALSE(second->toolchains_scanned);
    EXPECT_EQ(pkg_config_runs(), std::vector<std::string>{});
    EXPECT_EQ(infos_starting("Configuring"), std::vector<std::string>{});

    // Another search path: pkg-config is asked again.
    fs::create_directories(root / "pc2");
    set("PKG_CONFIG_PATH", (root / "pc").string() + ":" + (root / "pc2").string());
    auto third = open();
    // The added directory is empty and the flags come out the same, yet pkg-config has to run. The
    // search path itself is part of what decides whether cached packages still hold, since a new
    // directory could supply another .pc file.
    EXPECT_EQ(third->configure(third->graph.nodes.front()).first, configured);
    EXPECT_FALSE(pkg_config_runs().empty());
    EXPECT_EQ(infos_starting("Configuring"), (std::vector<std::string>{"Configuring app"}));

    // reconfigure reads neither section, announces the target once and rewrites both.
    forget();
    build_options again;
    again.reconfigure = true;
    auto fourth = open(again);
    fourth->configure(fourth->graph.nodes.front());
    fourth->configure(fourth->graph.nodes.front());
    EXPECT_TRUE(fourth->toolchains_scanned);
    EXPECT_FALSE(pkg_config_runs().empty());
    EXPECT_EQ(infos_starting("Configuring"), (std::vector<std::string>{"Configuring app"}));

    const auto packages = cache()["packages"]["value"];
    // ASSERT stops the test here on a wrong size, since the next checks index element 1. Entries
    // follow the manifest's dependency order, zed and then yon.
    ASSERT_EQ(packages.as_array().size(), 2u);
    EXPECT_EQ(packages.as_array()[1].get_string("name", ""), "yon");
    // The version recorded is the one in yon.pc, not the 1.0 bound the manifest asks for.
    EXPECT_EQ(packages.as_array()[1].get_string("version", ""), "1.4");
}

// A link editor that drops a library nothing before it needs (--as-needed) takes each
// library only after the libraries that need it: the target's own system libraries come
// after its packages', and a library two packages name stays at its last place.
TEST_F(session_configure, link_libraries_come_after_the_libraries_that_need_them) {
    // zed's Libs also name m, so m arrives both from a package and from the target. The packages
    // give yon, zed, m and the target adds pthread, m; keeping the last m yields yon, zed,
    // pthread, m.
    project(R"({"name": "app", "sources": ["main.cpp"], "link_libraries": ["pthread", "m"],
               "dependencies": ["yon", "zed"]})");
    auto s = open();
    EXPECT_EQ(s->configure(s->graph.nodes.front()).first.link_libraries,
              (std::vector<std::string>{"yon", "zed", "pthread", "m"}));
}

// Rows that must fail early also depend on absent-module or expect no pkg-config run. If the
// checks moved behind pkg-config, the error about the missing module would appear instead of the
// expected one.
TEST_F(session_configure, the_target_is_checked_before_pkg_config_runs) {
    // The message lists the libraries in this order, and the text is compared exactly, so
    // reordering the toolchain's defaults breaks this test.
    const std::string defaults = "c, m, dl, pthread, rt, atomic, util, resolv, crypt, stdc++, gcc_s, supc++";
    struct row {
        const char* what;
        std::string target;
        std::string toolchains;
        std::string error;  // empty: configures
    };
    const std::vector<row> rows = {
        {"a type written with a capital",
         R"({"name": "app", "type": "Executable", "dependencies": ["absent-module"]})", "",
         "Target app has an unknown type 'Executable': use executable, shared-library, static-library, "
         "header-library or data"},
        {"system libraries only", R"({"name": "app", "type": "static-library", "link_libraries": ["m", "pthread"]})",
         "", ""},
        {"a library that is not the toolchain's",
         R"({"name": "app", "type": "data", "link_libraries": ["m", "ssl"], "dependencies": ["absent-module"]})", "",
         "Target 'app' links 'ssl' through link_libraries, which is only for the system libraries of toolchain "
         "'g++' (" + defaults + "). Declare the package that provides 'ssl' in dependencies instead"},
        {"a toolchain without system libraries",
         R"({"name": "app", "toolchain": "bare", "link_libraries": ["m"]})",
         R"([{"schema": 6, "name": "bare", "language": "c++", "compiler_executable": "g++", "system_libraries": []}])",
         "Target 'app' links 'm' through link_libraries, which is only for the system libraries of toolchain "
         "'bare' (none). Declare the package that provides 'm' in dependencies instead"},
        {"a module pkg-config doesn't know", R"({"name": "app", "dependencies": ["absent-module"]})", "",
         "Dependency 'absent-module' was not found by pkg-config: "},
    };
    for (const auto& each : rows) {
        // Without this a row could be answered from the cache of the row before it, and the check
        // that a failure leaves no packages section would mean nothing.
        fs::remove_all(root / ".pelk");
        project(each.target, each.toolchains);
        // Called for its effect on the record and not for its result, so that the check after the
        // failure sees only runs made by this row.
        pkg_config_runs();
        auto s = open();
        if (each.error.empty()) {
            const auto& node = s->graph.nodes.front();
            // With no dependencies and only permitted system libraries, configuring has nothing to
            // add, so the result equals the declared target.
            EXPECT_EQ(s->configure(node).first, node.descriptor.targets.front()) << each.what;
            // Having no packages is itself an answer and is cached as an empty list, unlike a
            // failed lookup, which leaves the section out.
            EXPECT_EQ(cache()["packages"]["value"].dump(-1), "[]") << each.what;
            continue;
        }
        try {
            s->configure(s->graph.nodes.front());
            ADD_FAILURE() << each.what << ": configured";
        } catch (const ze::pm::runtime_exception& error) {
            // Only the beginning is compared, because the message for an unknown module goes on
            // with text that the row leaves open.
            EXPECT_EQ(std::string(error.what()).substr(0, each.error.size()), each.error) << each.what;
        }
        // The branch is picked by the wording of the expected error: only the row beginning with
        // Dependency gets as far as pkg-config. A new row whose early error starts with that word
        // would be checked by the wrong branch.
        if (each.error.rfind("Dependency", 0) == 0) {
            // The failure is not cached: the next run asks pkg-config again.
            EXPECT_EQ(cache().find("packages"), nullptr) << each.what;
        } else {
            EXPECT_EQ(pkg_config_runs(), std::vector<std::string>{}) << each.what;
        }
    }
}

TEST_F(session_configure, the_toolchain_comes_from_the_option_the_project_or_the_registry) {
    // One toolchain names a compiler by absolute path and the other an executable that doesn't
    // exist, which separates being declared by the project from being able to run here.
    const std::string mine =
        R"([{"schema": 6, "name": "mine", "language": "c++", "compiler_executable": "/usr/bin/clang++"},
            {"schema": 6, "name": "broken", "language": "c++", "compiler_executable": "pelk-no-such-compiler"}])";
    struct row {
        const char* what;
        std::string option;
        std::string target_toolchain;
        std::string chosen;
        // Whether the registry had to be scanned. A usable toolchain declared by the project is
        // found without it.
        bool scanned;
    };
    const std::vector<row> rows = {
        {"the target's default", "", "g++", "g++", true},
        {"the option wins over the target", "clang++", "g++", "clang++", true},
        {"the target names another registered one", "", "clang++", "clang++", true},
        {"the project's own toolchain needs no scan", "", "mine", "mine", false},
        {"the option names the project's own toolchain", "mine", "g++", "mine", false},
        {"an own toolchain that can't run here: the registry's first c++ one", "", "broken", "clang++", true},
    };
    for (const auto& each : rows) {
        // The cache is kept between rows. Each row differs from the one before in its option or
        // its target's toolchain, so the choice is made afresh; a row repeating its predecessor
        // could be answered from the cache and report no scan.
        project(R"({"name": "app", "toolchain": ")" + each.target_toolchain + "\"}", mine);
        build_options options;
        options.toolchain = each.option;
        auto s = open(options);
        EXPECT_EQ(s->toolchain(s->graph.nodes.front()).name, each.chosen) << each.what;
        EXPECT_EQ(s->toolchains_scanned, each.scanned) << each.what;
        // The session also keeps the choice under the target's name; at() throws if toolchain()
        // stored none.
        EXPECT_EQ(s->toolchains.at("app").name, each.chosen) << each.what;
    }

    build_options unknown;
    // A toolchain named by the option gets no fallback, unlike the project's broken one in the
    // last row, which gives way to the registry. The manifest still names broken here, and the
    // option overrides it.
    unknown.toolchain = "pelk-unknown";
    auto s = open(unknown);
    try {
        s->toolchain(s->graph.nodes.front());
        ADD_FAILURE() << "an unknown toolchain was chosen";
    } catch (const ze::pm::runtime_exception& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.rfind("Toolchain 'pelk-unknown' is not available here. Usable toolchains: ", 0), 0u) << message;
        // The rest of the list depends on the registry, so only one entry known to be usable is
        // looked for.
        EXPECT_NE(message.find("clang++"), std::string::npos) << message;
    }
}

// The two cache sections have separate digests, and the test shows which inputs move which: a
// sysroot option changes only the packages digest, while the toolchain option and the toolchain's
// file change the toolchain digest.
TEST_F(session_configure, the_toolchain_cache_follows_the_option_the_toolchain_files_and_the_sysroot) {
    project(R"({"name": "app", "dependencies": ["zed"]})");
    const auto toolchain_digest = [this] { return cache()["toolchain"].get_string("digest", ""); };
    const auto packages_digest = [this] { return cache()["packages"].get_string("digest", ""); };

    {
        auto cold = open();
        cold->configure(cold->graph.nodes.front());
    }
    const std::string first_toolchain = toolchain_digest();
    const std::string first_packages = packages_digest();
    EXPECT_EQ(cache()["toolchain"]["value"].get_string("name", ""), "g++");

    // Nothing changed: the cached choice is read back, no scan, no announcement.
    forget();
    auto warm = open();
    EXPECT_EQ(warm->toolchain(warm->graph.nodes.front()).name, "g++");
    EXPECT_FALSE(warm->toolchains_scanned);
    EXPECT_EQ(infos_starting("Configuring"), std::vector<std::string>{});

    // A sysroot option keeps the cached toolchain but asks pkg-config again; the file
    // keeps the toolchain's own sysroot.
    fs::create_directories(root / "arm/usr/lib/pkgconfig");
    // This zed.pc differs from the one in pc, so the include directory checked below shows both
    // that the sysroot's file was read and that its /usr/include/zed was moved under arm.
    write("arm/usr/lib/pkgconfig/zed.pc", "Name: zed\nDescription: z\nVersion: 2.1\nCflags: -I/usr/include/zed\n");
    pkg_config_runs();
    build_options foreign;
    // The odd spelling checks normalization: arm/./ becomes arm/, keeping the trailing slash, and
    // that slash must not be doubled in the rerooted include directory.
    foreign.sysroot = root / "arm/./";
    auto rooted = open(foreign);
    const auto [configured, chosen] = rooted->configure(rooted->graph.nodes.front());
    EXPECT_EQ(chosen.sysroot, (root / "arm").string() + "/");
    EXPECT_FALSE(rooted->toolchains_scanned);
    EXPECT_EQ(toolchain_digest(), first_toolchain);
    // The option's sysroot is applied to the session's toolchain and never written to the cache.
    // Otherwise a later run without the option would pick up arm from the file.
    EXPECT_EQ(cache()["toolchain"]["value"].get_string("sysroot", ""), "/");
    EXPECT_NE(packages_digest(), first_packages);
    EXPECT_FALSE(pkg_config_runs().empty());
    EXPECT_EQ(configured.include_directories, (std::vector<std::string>{(root / "arm/usr/include/zed").string()}));

    // Another toolchain option, or a changed toolchain file, chooses again.
    build_options clang;
    clang.toolchain = "clang++";
    auto other = open(clang);
    EXPECT_EQ(other->toolchain(other->graph.nodes.front()).name, "clang++");
    EXPECT_NE(toolchain_digest(), first_toolchain);
    const std::string clang_digest = toolchain_digest();
    // A trailing space leaves the parsed JSON as it was, so a new digest shows that the file
    // itself is tracked and not just the values read from it.
    write("toolchains/clang++/toolchain.json", read(root / "toolchains/clang++/toolchain.json") + " ");
    forget();
    auto edited = open(clang);
    edited->toolchain(edited->graph.nodes.front());
    EXPECT_NE(toolchain_digest(), clang_digest);
    // Only toolchain() was called since forget(), so choosing a toolchain afresh is enough to
    // announce the target.
    EXPECT_EQ(infos_starting("Configuring"), (std::vector<std::string>{"Configuring app"}));

    // A foreign sysroot that isn't there.
    build_options missing;
    missing.sysroot = root / "no-sysroot";
    auto lost = open(missing);
    try {
        // The directory is checked when the toolchain is chosen, so a wrong sysroot is reported
        // before any package is looked up.
        lost->toolchain(lost->graph.nodes.front());
        ADD_FAILURE() << "a missing sysroot was accepted";
    } catch (const ze::pm::runtime_exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The sysroot " + (root / "no-sysroot").string() + " of toolchain g++ is not a directory");
    }
}

TEST_F(session_configure, foreign_sysroots_get_their_own_pkg_config_directories_and_rerooted_packages) {
    // The comparison is on the normalized path: /. and /usr/.. both reduce to / and count as the
    // host, as does an empty sysroot. A relative path does not.
    const std::vector<std::pair<std::string, bool>> hosts = {
        {"", true}, {"/", true}, {"/.", true}, {"/usr/..", true}, {"/opt/arm", false}, {"relative", false}};
    for (const auto& [sysroot, host] : hosts) {
        toolchain_descriptor toolchain;
        toolchain.sysroot = sysroot;
        EXPECT_EQ(session::host_sysroot(toolchain), host) << "'" << sysroot << "'";
    }

    project(R"({"name": "app"})");
    auto s = open();
    const std::string workspace_pc = (root / ".pelk/sysroot/usr/lib/pkgconfig").string();
    set("PKG_CONFIG_PATH", ":/one::/two:");
    toolchain_descriptor host;
    auto environment = s->pkg_config_environment(host);
    // Empty elements of the search path are dropped: :/one::/two: splits into five parts and only
    // /one and /two remain, after the workspace's own directory.
    EXPECT_EQ(environment.search_directories, (std::vector<std::string>{workspace_pc, "/one", "/two"}));
    EXPECT_TRUE(environment.libdir_directories.empty());
    EXPECT_EQ(environment.sysroot, "");

    const fs::path arm = root / "arm";
    fs::create_directories(arm / "usr/lib/x86_64-linux-gnu/pkgconfig");
    // These two are decoys for the scan of usr/lib: a directory without a pkgconfig inside, and a
    // plain file where a directory might be expected. Neither may show up in the list.
    fs::create_directories(arm / "usr/lib/nothing-here");
    write("arm/usr/lib/libz.so", "");
    toolchain_descriptor foreign;
    foreign.sysroot = arm.string();
    environment = s->pkg_config_environment(foreign);
    // PKG_CONFIG_PATH is still set, but /one and /two describe host packages and are left out for
    // a foreign sysroot.
    EXPECT_EQ(environment.search_directories, (std::vector<std::string>{workspace_pc}));
    // The first three directories are listed whether or not they exist, and none of them does yet.
    // The architecture directory is listed because the scan found a pkgconfig in it.
    EXPECT_EQ(environment.libdir_directories,
              (std::vector<std::string>{(arm / "usr/lib/pkgconfig").string(), (arm / "usr/lib64/pkgconfig").string(),
                                        (arm / "usr/share/pkgconfig").string(),
                                        (arm / "usr/lib/x86_64-linux-gnu/pkgconfig").string()}));

    // The include directories cover four cases: a system path to move, one already under the
    // sysroot, a relative one, and one in the workspace's own sysroot. Only the first may change,
    // or paths would be prefixed twice or point away from packages built here.
    package_descriptor package;
    package.include_directories = {"/usr/include/foo", (arm / "usr/include/foo").string(), "include",
                                   (root / ".pelk/sysroot/usr/include/bar").string()};
    package.link_directories = {"/usr/lib", "lib"};
    package.link_libraries = {"foo"};
    const package_descriptor moved = s->in_sysroot(package, foreign);
    // Moving the first entry makes it equal to the second, and both stay: in_sysroot maps entries
    // one by one, and duplicates are dropped later, in configure.
    EXPECT_EQ(moved.include_directories,
              (std::vector<std::string>{(arm / "usr/include/foo").string(), (arm / "usr/include/foo").string(),
                                        "include", (root / ".pelk/sysroot/usr/include/bar").string()}));
    EXPECT_EQ(moved.link_directories, (std::vector<std::string>{(arm / "usr/lib").string(), "lib"}));
    EXPECT_EQ(moved.link_libraries, package.link_libraries);

    // Through the real pkg-config: the configured directories are rerooted and listed once.
    write("arm/usr/lib/pkgconfig/foo.pc", "Name: foo\nDescription: f\nVersion: 1\nCflags: -I/usr/include/foo -I" +
                                              (arm / "usr/include/foo").string() + " -Iinclude\nLibs: -lfoo\n");
    project(R"({"name": "app", "dependencies": ["foo"]})");
    build_options options;
    options.sysroot = arm;
    auto rooted = open(options);
    EXPECT_EQ(rooted->configure(rooted->graph.nodes.front()).first.include_directories,
              (std::vector<std::string>{(arm / "usr/include/foo").string(), "include"}));
}

// A dependency's directories that a confined compile won't see are named, each once and
// as the directory it is, with the package and the way to let the compile see them;
// those it sees, and those that aren't there at all, are not.
TEST_F(session_configure, dependency_directories_hidden_from_confined_compiles_are_named) {
    set("PELK_CONFINEMENT_READABLE", std::nullopt);
    // ws stands for the project, sdk for a directory the compile may read and out for one it can't
    // see. out/lib/pkgconfig must exist for the path with .. in it below to lead anywhere.
    for (const char* directory : {"ws/include", "out/include/hello", "out/lib/pkgconfig", "sdk/include"}) {
        fs::create_directories(root / directory);
    }
    package_descriptor outer;
    outer.name = "hello";
    // Of these four only the first deserves a note, under its resolved name out/include/hello.
    // /usr/include is visible, out/missing doesn't exist, and the relative include is found under
    // ws.
    outer.include_directories = {(root / "out/lib/pkgconfig/../../include/hello").string(), "/usr/include",
                                 (root / "out/missing").string(), "include"};
    // The second entry is the include directory again with a trailing slash, so it must not be
    // named twice.
    outer.link_directories = {(root / "out/lib").string(), (root / "out/include/hello/").string()};
    package_descriptor inner;
    inner.name = "inner";
    // Both directories are visible through the confinement, so this package gets no note at all.
    inner.include_directories = {(root / "ws/include").string(), (root / "sdk/include").string()};
    ze::pm::confinement compile;
    compile.writable = {root / "ws"};
    compile.readable = {root / "sdk"};

    const std::vector<std::string> notes = session::unseen_directory_notes("app", {outer, inner}, compile, root / "ws");
    EXPECT_EQ(notes, std::vector<std::string>{"Dependency 'hello' of app hands the build " +
                                              (root / "out/include/hello").string() + " and " +
                                              (root / "out/lib").string() +
                                              ", which confined compiles can't see: add them to "
                                              "PELK_CONFINEMENT_READABLE, or set PELK_CONFINEMENT=off"});
    // One hidden directory is left, which changes the wording from "add them" to "add it".
    outer.link_directories.clear();
    EXPECT_EQ(session::unseen_directory_notes("app", {outer}, compile, root / "ws"),
              std::vector<std::string>{"Dependency 'hello' of app hands the build " +
                                       (root / "out/include/hello").string() +
                                       ", which confined compiles can't see: add it to PELK_CONFINEMENT_READABLE, or "
                                       "set PELK_CONFINEMENT=off"});
    // A header the system has too is what the compile would quietly take instead.
    fs::create_directories(root / "out/include/hello/sub");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the notes are computed.
    std::ofstream(root / "out/include/hello/sub/hello.h") << "mine";
    fs::create_directories(root / "system/sub");
    std::ofstream(root / "system/sub/hello.h") << "the system's";
    // The last argument lists the system's include directories in search order; the nonexistent
    // one is passed over. sub/hello.h exists under both the hidden directory and system, and the
    // note names it relative to them.
    EXPECT_EQ(session::unseen_directory_notes("app", {outer}, compile, root / "ws", {root / "none", root / "system"}),
              std::vector<std::string>{"Dependency 'hello' of app hands the build " +
                                       (root / "out/include/hello").string() +
                                       ", which confined compiles can't see, so the compile takes sub/hello.h from " +
                                       (root / "system/sub/hello.h").string() +
                                       " instead: add it to PELK_CONFINEMENT_READABLE, or set PELK_CONFINEMENT=off"});
    set("PELK_CONFINEMENT_READABLE", (root / "out").string());
    // The variable is read on each call, as compile itself hasn't changed. Naming out covers the
    // directories beneath it, so no note remains.
    EXPECT_EQ(session::unseen_directory_notes("app", {outer, inner}, compile, root / "ws"), std::vector<std::string>{});
}

}  // namespace
