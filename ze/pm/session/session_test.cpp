/*
 * Opens build sessions on small workspaces written to a temporary directory and checks what each
 * session finds there: its directory and root, the members, the lock file, and the manifest
 * descriptors with their cache. The cases write manifests with the fixture, construct a session,
 * which reads them as it opens, and then look at the session's graph or at the files left under
 * .pelk. State passes from one session to the next through those files, so in the cache cases the
 * order of writes and sessions is part of the test. The cases that compile a package.cpp also
 * depend on process-wide environment variables, which have to be set before the session opens.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/serialization/ordered_json.hpp"
#include "ze/pm/session/test_workspace.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/sha256.hpp"
#include "ze/pm/project_manager.hpp"
#include "ze/pm/workspace/configuration.hpp"
#include "ze/pm/workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::build_options;
using ze::pm::project_manager;
using session_open = ze::pm::testing::temporary_workspace;

// The extra text is spliced in unchanged after the target object, so it must start with its own
// comma and hold top-level keys. With no extra, "lib" gives {"schema": 6, "target": {"name":
// "lib"}}; the name is not escaped either.
std::string target_manifest(const std::string& name, const std::string& extra = "") {
    return R"({"schema": 6, "target": {"name": ")" + name + R"("})" + extra + "}";
}

// Opening a member directly must lead to the root that lists it, however the member's path is
// spelled.
TEST_F(session_open, a_trailing_separator_gives_the_same_directory_and_workspace) {
    write("package.json", target_manifest("root", R"(, "members": ["lib"])"));
    write("lib/package.json", target_manifest("lib"));
    // Paths compare element by element, and a trailing separator adds an empty last element, so
    // root / "lib/" is not equal to root / "lib". The comparisons below therefore hold only if the
    // session normalises what it is given.
    for (const std::string& spelling : {std::string("lib"), std::string("lib/"), std::string("lib//"),
                                        std::string("./lib/../lib/")}) {
        SCOPED_TRACE(spelling);
        project_manager::session s(root.string() + "/" + spelling, build_options{});
        EXPECT_EQ(s.directory, root / "lib");
        // A member shares the root's state: the same .pelk, lock file and sysroot.
        EXPECT_EQ(s.workspace.root(), root);
        EXPECT_EQ(s.workspace.lock_file(), root / ".pelk/lock.json");
        // The graph holds the whole workspace although the session was opened on one member. The
        // index maps names to normalised directories, and at() throws when a name is absent, which
        // fails the test too.
        EXPECT_EQ(s.graph.member_index.at("lib"), root / "lib");
        EXPECT_EQ(s.graph.member_index.at("root"), root);
    }
}

TEST_F(session_open, a_member_without_a_manifest_is_skipped_and_a_malformed_one_fails) {
    // The root has no target of its own here and "empty" has no manifest, so app alone is left to
    // be indexed and the size below is 1.
    write("package.json", R"({"schema": 6, "members": ["empty", "app"]})");
    write("app/package.json", target_manifest("app"));
    fs::create_directories(root / "empty");
    {
        project_manager::session s(root, build_options{});
        EXPECT_EQ(s.graph.member_index.size(), 1u);
        // There is no lock file on disk at this point: that gives an empty list of locks, not an
        // error.
        EXPECT_TRUE(s.fetcher.locks.entries.empty());
    }

    // Both closing braces are missing. The write replaces the valid manifest from the first half,
    // so the same workspace that has just opened must now be refused.
    write("app/package.json", R"({"schema": 6, "target": {"name": "app")");
    try {
        project_manager::session s(root, build_options{});
        FAIL() << "the session opened on a malformed member";
    } catch (const ze::pm::runtime_exception& e) {
        // The session is opened on the root, so the message has to name the member's own file for
        // the user to know which manifest to mend.
        EXPECT_NE(std::string(e.what()).find((root / "app/package.json").string()), std::string::npos) << e.what();
    }
}

TEST_F(session_open, the_lock_file_is_read_and_a_malformed_one_fails) {
    write("package.json", target_manifest("app"));
    // An empty lock file counts as malformed, unlike an absent one, which a session accepts as
    // having no locks.
    write(".pelk/lock.json", "");
    EXPECT_THROW(project_manager::session(root, build_options{}), ze::pm::runtime_exception);

    write(".pelk/lock.json", R"({"schema": 2, "dependencies": [{"name": "fmt", "commit": "abc"}]})");
    project_manager::session s(root, build_options{});
    // Fatal on purpose: the next two lines index the first entry, which would be out of bounds in
    // an empty list.
    ASSERT_EQ(s.fetcher.locks.entries.size(), 1u);
    EXPECT_EQ(s.fetcher.locks.entries[0].name, "fmt");
    EXPECT_EQ(s.fetcher.locks.entries[0].commit, "abc");
}

TEST_F(session_open, the_manifest_digest_covers_the_path_and_the_bytes) {
    // No manifest: the first line and the empty path's line only.
    fs::create_directories(root / "none");
    EXPECT_EQ(project_manager::session::manifest_digest(root / "none"), ze::pm::sha256::of("format 1 schema 6\n\n"));

    // Both directories get the same bytes, so the path alone can make their two digests differ.
    // The expected text is the format line, the manifest's full path, a newline, then the bytes as
    // they are.
    const std::string text = target_manifest("app");
    write("a/package.json", text);
    write("b/package.json", text);
    EXPECT_EQ(project_manager::session::manifest_digest(root / "a"),
              ze::pm::sha256::of("format 1 schema 6\n" + (root / "a/package.json").string() + "\n" + text));
    EXPECT_NE(project_manager::session::manifest_digest(root / "a"),
              project_manager::session::manifest_digest(root / "b"));
    // package.cpp is the manifest when both are there.
    write("a/package.cpp", "// c++");
    // package.json is still in the directory, yet neither its path nor its bytes enter the digest
    // once package.cpp is beside it.
    EXPECT_EQ(project_manager::session::manifest_digest(root / "a"),
              ze::pm::sha256::of("format 1 schema 6\n" + (root / "a/package.cpp").string() + "\n// c++"));
}

// The cache is proven to be read by planting a different, valid descriptor under the
// manifest's own digest: only a session that trusts the cache sees it.
TEST_F(session_open, load_answers_from_the_project_section_while_its_digest_matches) {
    write("package.json", target_manifest("app"));
    const fs::path cache_file = root / ".pelk/configuration.json";
    {
        // The first session finds no cache, evaluates the manifest and leaves the section on disk.
        // It is closed before the test opens the same file, so the two do not hold the
        // configuration at once.
        project_manager::session s(root, build_options{});
        EXPECT_EQ(s.graph.project(root).targets.at(0).name, "app");
    }
    // Computed afresh at each call, so that it follows the edit at the end of the test, whereas
    // the digest stored below stays that of the "app" manifest.
    const auto digest_now = [&] {
        return project_manager::session::manifest_inputs_digest(root, root / ".pelk/descriptors");
    };
    const std::string digest = digest_now();
    {
        ze::pm::configuration cache(cache_file);
        // A null pointer means that the section has nothing under this digest, so this shows that
        // the first session saved its result under the digest the test computes.
        ASSERT_NE(cache.sealed_section("project", digest), nullptr);
        auto planted = ze::pm::project_descriptor_from_json(ze::pm::parse_json(target_manifest("planted")));
        cache.sealed_section_set("project", digest, ze::pm::to_json(planted));
        cache.save();
    }

    struct step {
        const char* what;
        bool reconfigure;
        std::string value_json;  // replaces the cached value first, when not empty
        const char* expected;
    };
    // The order matters, since each step starts from the file the previous one left. The planted
    // descriptor is read first, reconfigure replaces it with "app", and the third step then reads
    // "app" without reconfigure. The last two plant broken values of their own.
    const std::vector<step> steps = {
        {"a matching digest is trusted", false, "", "planted"},
        {"reconfigure evaluates the manifest again", true, "", "app"},
        {"and rewrote the section with the manifest's descriptor", false, "", "app"},
        {"a value that is no descriptor is replaced", false, R"({"schema": 6, "targets": 7})", "app"},
        {"a value of the wrong kind is replaced", false, R"("text")", "app"},
    };
    for (const step& st : steps) {
        SCOPED_TRACE(st.what);
        if (!st.value_json.empty()) {
            ze::pm::configuration cache(cache_file);
            // The bad value is stored under the digest that still matches, so the digest gives no
            // ground to reject it; the session has to notice that the value can't be read as a
            // descriptor.
            cache.sealed_section_set("project", digest, ze::pm::parse_json(st.value_json));
            cache.save();
        }
        build_options options;
        options.reconfigure = st.reconfigure;
        project_manager::session s(root, options);
        EXPECT_EQ(s.graph.project(root).targets.at(0).name, st.expected);
        // Read again from disk, so the check covers what the session saved as well as what it held
        // in memory. In the first step the planted descriptor must still be there, since a trusted
        // section is not rewritten.
        ze::pm::configuration cache(cache_file);
        const auto* value = cache.sealed_section("project", digest);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(ze::pm::project_descriptor_from_json(*value).targets.at(0).name, st.expected);
    }

    // An edited manifest has another digest: evaluated again, section rewritten.
    write("package.json", target_manifest("edited"));
    project_manager::session s(root, build_options{});
    EXPECT_EQ(s.graph.project(root).targets.at(0).name, "edited");
    ze::pm::configuration cache(cache_file);
    // Looking up the old digest now gives null: the rewritten section answers to the new digest
    // alone, and going back to the old manifest text would mean another evaluation.
    EXPECT_EQ(cache.sealed_section("project", digest), nullptr);
    EXPECT_NE(cache.sealed_section("project", digest_now()), nullptr);
}

TEST_F(session_open, a_cached_descriptor_that_fails_validation_fails_again) {
    write("package.json", R"({"schema": 6, "target": {"name": "app", "sources": ["src/*.cpp"]}})");
    EXPECT_THROW(project_manager::session(root, build_options{}), ze::pm::runtime_exception);
    ze::pm::configuration cache(root / ".pelk/configuration.json");
    // The descriptor is cached although the session threw. The next session can thus answer from
    // the cache, and must validate what it finds there instead of taking it as already checked.
    EXPECT_NE(cache.sealed_section("project", project_manager::session::manifest_inputs_digest(
                                                  root, root / ".pelk/descriptors")),
              nullptr);
    EXPECT_THROW(project_manager::session(root, build_options{}), ze::pm::runtime_exception);
    // The manifest is not touched: a source file that matches the pattern is enough for the same
    // descriptor to pass.
    write("src/main.cpp", "int main() {}\n");
    EXPECT_NO_THROW(project_manager::session(root, build_options{}));
}

// A package.cpp costs a compilation and a sandbox run; an unchanged one is evaluated once.
// The second session is given a sandbox program that can't run, so only a session that
// answers from the cache opens.
TEST_F(session_open, an_unchanged_package_cpp_is_evaluated_once) {
    struct variable {
        const char* name;
        std::string value;
    };
    const std::vector<variable> variables = {
        {"PELK_HEADERS_PATH", PELK_SOURCE_DIR},
        {"PELK_SANDBOX_HELPER", PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox"},
        {"PELK_CONFINEMENT", "off"},
    };
    // An empty optional records that a variable was not set, so that it can be unset again
    // afterwards instead of being left as an empty string. The old value is copied before setenv,
    // which may invalidate the pointer getenv returned.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const variable& v : variables) {
        const char* old = std::getenv(v.name);
        saved.emplace_back(v.name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(v.name, v.value.c_str(), 1);
    }

    // The manifest gives both a target and a task. The first session is checked by its target and
    // the second by its task, so tasks must survive the trip through the cache as well.
    write("package.cpp", R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
auto project = ze::pm::project().target_set(ze::pm::target().name_set("plugged").create())
    .tasks_append(ze::pm::task_descriptor{"lint", "true"}).create();
)");
    {
        project_manager::session s(root, build_options{});
        EXPECT_EQ(s.graph.project(root).targets.at(0).name, "plugged");
    }
    EXPECT_FALSE(fs::is_empty(root / ".pelk/descriptors"));

    ::setenv("PELK_SANDBOX_HELPER", (root / "no-sandbox").c_str(), 1);
    {
        project_manager::session s(root, build_options{});
        EXPECT_EQ(s.graph.project(root).tasks.at(0).name, "lint");
    }
    build_options reconfigure;
    reconfigure.reconfigure = true;
    // The message must name the missing sandbox program, which shows that reconfigure really tried
    // to run it and did not fail for another reason. ADD_FAILURE is used because FAIL would return
    // from the test and skip restoring the environment below.
    try {
        project_manager::session s(root, reconfigure);
        ADD_FAILURE() << "reconfigure did not evaluate the manifest";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find((root / "no-sandbox").string()), std::string::npos) << e.what();
    }

    for (const auto& [name, value] : saved) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

// A member's manifest gives what it gives alone, whatever its neighbours do: one that sets
// a variable, draws from rand() or packs structures in its static initialisers changes no
// other member's result, and one whose project has internal linkage fails as it does alone.
TEST_F(session_open, a_members_result_does_not_depend_on_the_members_beside_it) {
    set("PELK_HEADERS_PATH", PELK_SOURCE_DIR);
    set("PELK_SANDBOX_HELPER", PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox");
    set("PELK_CONFINEMENT", "off");
    set("XDG_CACHE_HOME", PELK_BINARY_DIR "/test-cache");
    set("PELK_TEST_SET_BY", std::nullopt);
    const std::string head = "#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\n";
    // The text in `before` lands at namespace scope ahead of the project. `version` is a C++
    // expression, evaluated while the project is initialised, so a literal version must bring its
    // own quotes: "\"1.0.0\"" becomes version_set("1.0.0").
    const auto member = [&](const std::string& name, const std::string& before, const std::string& version,
                            const std::string& declared = "auto") {
        return head + before + "\n" + declared + " project = ze::pm::project().target_set(ze::pm::target().name_set(\"" +
               name + "\").version_set(" + version + ").create()).create();\n";
    };
    write("package.cpp", head + "auto project = ze::pm::project().members_append({\"a\", \"b\", \"c\", \"d\"}).create();\n");
    // Each in the order the members are listed, so a leak would reach the next.
    write("a/package.cpp", member("a", "static const int touched = (::setenv(\"PELK_TEST_SET_BY\", \"set-by-a\", 1), std::rand());",
                                  "\"1.0.0\""));
    // b reports "2.0.0" if it can see the variable a sets. Otherwise its version comes from
    // rand(): glibc's first draw with the default seed is 1804289383, and modulo 1000 that is 383.
    // Had a's own draw come from the same sequence, b would get the second number instead.
    write("b/package.cpp", member("b", "", "std::getenv(\"PELK_TEST_SET_BY\") ? std::string(\"2.0.0\") : "
                                              "std::to_string(std::rand() % 1000) + \".0.0\""));
    // The packing is never undone, so it would stay in force for whatever was compiled after it in
    // the same translation unit.
    write("c/package.cpp", member("c", "_Pragma(\"pack(1)\")", "\"1.0.0\""));
    // With normal alignment the structure takes 1 byte, 3 of padding and 4 for the int, so 8.
    // Under c's pack(1) the padding would go and the version would read 5.0.0.
    write("d/package.cpp", member("d", "struct probe { char c; int i; };", "std::to_string(sizeof(probe)) + \".0.0\""));
    {
        project_manager::session s(root, build_options{});
        // What each gives alone: the variable unset, rand()'s first draw, no packing.
        EXPECT_EQ(s.graph.project(root / "b").targets.at(0).version, "383.0.0");
        EXPECT_EQ(s.graph.project(root / "d").targets.at(0).version, "8.0.0");
    }

    write("c/package.cpp", member("c", "", "\"1.0.0\"", "const auto"));
    build_options reconfigure;
    reconfigure.reconfigure = true;
    try {
        project_manager::session s(root, reconfigure);
        ADD_FAILURE() << "a member whose project has internal linkage was evaluated";
    } catch (const ze::pm::runtime_exception& e) {
        EXPECT_NE(std::string(e.what()).find("undefined symbol: project"), std::string::npos) << e.what();
        // And what to write instead.
        EXPECT_NE(std::string(e.what()).find("package.cpp must define `project` as a global that is neither const "
                                             "nor static, outside any namespace, as in `auto project = "),
                  std::string::npos)
            << e.what();
    }
}

// A header beside a package.cpp is part of what the manifest gives, for a warm session
// that answers from the configuration cache, with reconfigure, and forced; forced, the
// plug-in is compiled again though nothing changed.
TEST_F(session_open, a_header_beside_a_package_cpp_is_followed) {
    set("PELK_HEADERS_PATH", PELK_SOURCE_DIR);
    set("PELK_SANDBOX_HELPER", PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox");
    set("PELK_CONFINEMENT", "off");
    set("XDG_CACHE_HOME", PELK_BINARY_DIR "/test-cache");
    // Written a clock tick (at most 4 ms) before the compile: one that changes while a
    // compile reads it is another case.
    const auto earlier = [&](const std::string&) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    // The header's number ends up in the target's options, so a value of 100 shows as -DV_app=100
    // and a stale plug-in or cache entry is visible at once. settings.hpp doesn't exist yet; the
    // loop writes it before the first session opens.
    write("package.cpp", "#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\n#include \"settings.hpp\"\n"
                         "auto project = ze::pm::project().target_set(ze::pm::target().name_set(\"app\")"
                         ".options_append(\"-DV_app=\" + std::to_string(value)).create()).create();\n");
    earlier("package.cpp");
    // Each call opens a new session, so nothing is carried over in memory. The options are
    // returned by value because the graph they come from ends with the session.
    const auto options_of = [&](const build_options& options) {
        project_manager::session s(root, options);
        return s.graph.project(root).targets.at(0).options;
    };
    // The stem is computed from the manifest's path and not from the header, so the same file name
    // serves all the runs and its write time can be compared.
    const fs::path plugin = root / ".pelk/descriptors" /
                            ("lib" + ze::pm::workspace::plugin_stem("project", root / "package.cpp") + ".so");
    build_options reconfigure;
    reconfigure.reconfigure = true;
    build_options forced;
    forced.force = true;
    build_options both = reconfigure;
    both.force = true;
    const struct {
        const char* what;
        build_options options;
    } runs[] = {{"warm", build_options{}}, {"reconfigured", reconfigure}, {"forced", forced}, {"both", both}};
    int value = 100;
    // Each run writes the header twice: a plain session reads the first value, and the run's own
    // options the second. The number grows by 100 per run, so "warm" sees 100 then 200,
    // "reconfigured" 200 then 300, "forced" 300 then 400, and "both" 400 then 500.
    for (const auto& run : runs) {
        SCOPED_TRACE(run.what);
        write("settings.hpp", "inline const int value = " + std::to_string(value) + ";\n");
        earlier("settings.hpp");
        EXPECT_EQ(options_of(build_options{}), std::vector<std::string>{"-DV_app=" + std::to_string(value)});
        value += 100;
        write("settings.hpp", "inline const int value = " + std::to_string(value) + ";\n");
        earlier("settings.hpp");
        EXPECT_EQ(options_of(run.options), std::vector<std::string>{"-DV_app=" + std::to_string(value)});
        // Unchanged since: the plug-in is reused, unless forced.
        const auto compiled_at = fs::last_write_time(plugin);
        EXPECT_EQ(options_of(run.options), std::vector<std::string>{"-DV_app=" + std::to_string(value)});
        // Reconfigure alone evaluates the manifest again with the library already compiled, so the
        // write time must stay the same for "warm" and "reconfigured" and change for "forced" and
        // "both".
        EXPECT_EQ(fs::last_write_time(plugin) != compiled_at, run.options.force);
    }
}

}  // namespace
