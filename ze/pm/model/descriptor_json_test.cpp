/*
 * Checks the JSON readers and writers of the descriptors by comparing whole strings and whole
 * records. Text goes through parse_json into a reader, and the record goes back through to_json
 * and dump, so key order, spacing and the wording of messages all count as behaviour here. Refused
 * documents sit in tables whose rows run through failure_of, which turns a json_parse_exception
 * into its message and a successful read into "". The tests share only constants and stateless
 * helpers, so they can run in any order.
 */
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/descriptor_test_printers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace {

using namespace ze::pm;

// Parsing and converting in one call gives a function of one string_view, the shape failure_of
// needs to run it over a table of documents.
project_descriptor read_project(std::string_view text) { return project_descriptor_from_json(parse_json(text)); }
toolchain_descriptor read_toolchain(std::string_view text) { return toolchain_descriptor_from_json(parse_json(text)); }
// An indent of -1 puts the document on one line with no spaces between tokens; dump(2), used for
// the full target, spreads it over indented lines.
std::string compact(const ze::core::serialization::ordered_json& json) { return json.dump(-1); }

// The message a reader throws for the document, or "" when it reads.
template <class Read>
std::string failure_of(Read read, std::string_view text) {
    // Only json_parse_exception becomes a message. An exception of an unrelated type leaves this
    // function and fails the running test, so a reader that throws the wrong type cannot match a
    // row by its text.
    try {
        // The result is dropped, since only throwing or not matters; this also lets a callable
        // that returns void be passed.
        read(text);
        return "";
    } catch (const json_parse_exception& e) {
        // The text is copied into the returned string before the exception object goes away at the
        // end of the handler.
        return e.what();
    }
}

// Two rows below expect this same text, one for a script path and one for null. The row for
// post_remove_script spells out its own, because both the field and the task name in the message
// change with the field.
const std::string removal_message =
    "field 'post_install_script' of a target was removed at descriptor schema 6: the script is now the task "
    "\"package_post_install\" of the project. Write \"tasks\": {\"package_post_install\": {\"file\": \"<path>\"}} "
    "beside \"target\", or project().task_file_add(\"package_post_install\", \"<path>\") in a package.cpp";

// Each row pairs a document with the exact message it must cause. Changing the wording of a
// reader's message therefore means changing the row here too.
TEST(descriptor_json, project_documents_that_fail) {
    struct failing {
        // A plain C string ends at its first NUL when it becomes a string_view, so a document
        // cannot hold a raw NUL byte; one has to be written as a JSON escape.
        const char* document;
        std::string message;
    };
    // Schemas 1 and 7 lie just outside the accepted 2 to 6. 6.0 is refused although it equals 6,
    // because the number must be written as an integer, while -3 is an integer and gets the
    // version message. An empty string in a removed script field is accepted: the
    // pre_remove_script of "" is passed over and the later post_remove_script is reported, whereas
    // null is refused. In the last row "tasks" stands first in the text, yet the target's fault
    // wins, so the reader's order counts and not the document's.
    const failing cases[] = {
        {R"([])", "a project must be a JSON object"},
        {R"({})",
         "the project descriptor has no \"schema\" field: this pelk reads descriptor schema 6. Add \"schema\": 6 once "
         "the file follows that model, or generate a new one with `pelk generate`"},
        {R"({"schema": 1})", "the project descriptor uses descriptor schema 1, this pelk reads schema 6"},
        {R"({"schema": 7})", "the project descriptor uses descriptor schema 7, this pelk reads schema 6"},
        {R"({"schema": -3})", "the project descriptor uses descriptor schema -3, this pelk reads schema 6"},
        {R"({"schema": 6.0})", "the project descriptor: \"schema\" must be an integer"},
        {R"({"schema": "6"})", "the project descriptor: \"schema\" must be an integer"},
        {R"({"schema": 6, "target": 1})", "a target must be a JSON object"},
        {R"({"schema": 6, "targets": {}})", "'targets' must be a JSON array"},
        {R"({"schema": 6, "toolchains": {}})", "'toolchains' must be a JSON array"},
        {R"({"schema": 6, "toolchains": [{}]})",
         "the toolchain descriptor has no \"schema\" field: this pelk reads descriptor schema 6. Add \"schema\": 6 "
         "once the file follows that model, or generate a new one with `pelk generate`"},
        {R"({"schema": 6, "members": "a"})", "field 'members': expected a JSON array of strings"},
        {R"({"schema": 6, "tests": ["a", 1]})", "field 'tests': expected a JSON array of strings"},
        {R"({"schema": 6, "tasks": []})",
         "field 'tasks' must be a JSON object mapping each task name to its shell text"},
        {R"({"schema": 6, "tasks": {"Build": "make"}})",
         "the task name 'Build' in 'tasks' is not allowed: a name is 1 to 64 of a-z 0-9 + . _ -, starting with a "
         "letter or a digit"},
        {R"({"schema": 6, "tasks": {"": "make"}})",
         "the task name '' in 'tasks' is not allowed: a name is 1 to 64 of a-z 0-9 + . _ -, starting with a letter "
         "or a digit"},
        {R"({"schema": 6, "tasks": {"lint": 5}})",
         "the task 'lint' in 'tasks' must be a JSON string, its shell text, or {\"file\": \"path\"}"},
        {R"({"schema": 6, "tasks": {"lint": {"path": "x"}}})",
         "the task 'lint' in 'tasks' must be a JSON string, its shell text, or {\"file\": \"path\"}"},
        {R"({"schema": 6, "tasks": {"lint": {"file": 1}}})", "field 'file' must be a JSON string"},
        {R"({"schema": 6, "target": {"name": 5}})", "field 'name' must be a JSON string"},
        {R"({"schema": 6, "target": {"toolchain": null}})", "field 'toolchain' must be a JSON string"},
        {R"({"schema": 6, "target": {"sources": "a.cpp"}})", "field 'sources': expected a JSON array of strings"},
        {R"({"schema": 6, "target": {"dependencies": "fmt"}})", "field 'dependencies' must be a JSON array"},
        {R"({"schema": 6, "target": {"runtime_dependencies": {}}})",
         "field 'runtime_dependencies' must be a JSON array"},
        {R"({"schema": 6, "target": {"dependencies": [5]}})",
         "a dependency must be a JSON string (\"name >= version\") or object"},
        {R"({"schema": 6, "target": {"dependencies": [{"constraint": "1.0"}]}})",
         "a dependency object needs a \"name\""},
        {R"({"schema": 6, "target": {"dependencies": [{"name": ">= 1"}]}})", "a dependency object needs a \"name\""},
        {R"({"schema": 6, "target": {"dependencies": [{"name": "x", "revision": 3}]}})",
         "field 'revision' must be a JSON string"},
        {R"({"schema": 6, "target": {"variables": []}})", "field 'variables' must be a JSON object"},
        {R"({"schema": 6, "target": {"variables": {"A": 1}}})", "the variable 'A' must be a JSON string"},
        {R"({"schema": 6, "target": {"data": {}}})", "field 'data' must be a JSON array"},
        {R"({"schema": 6, "target": {"templates": ["a"]}})",
         "an entry of 'templates' must be an object with \"source\" and \"destination\""},
        {R"({"schema": 6, "target": {"data": [{"source": "a"}]}})",
         "an entry of 'data' needs a \"source\" and a \"destination\""},
        {R"({"schema": 6, "target": {"data": [{"source": "", "destination": "share"}]}})",
         "an entry of 'data' needs a \"source\" and a \"destination\""},
        {R"({"schema": 6, "target": {"post_install_script": "install.sh"}})", removal_message},
        {R"({"schema": 6, "target": {"post_install_script": null}})", removal_message},
        {R"({"schema": 6, "target": {"pre_remove_script": ""}, "targets": [{"post_remove_script": "x"}]})",
         "field 'post_remove_script' of a target was removed at descriptor schema 6: the script is now the task "
         "\"package_post_remove\" of the project. Write \"tasks\": {\"package_post_remove\": {\"file\": \"<path>\"}} "
         "beside \"target\", or project().task_file_add(\"package_post_remove\", \"<path>\") in a package.cpp"},
        // The first fault met in reading order is the one reported.
        {R"({"schema": 6, "tasks": 1, "target": {"name": 1}})", "field 'name' must be a JSON string"},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed document tells
    // which row failed. A document that wrongly reads yields "", which matches no message in this
    // table.
    for (const auto& c : cases) EXPECT_EQ(failure_of(read_project, c.document), c.message) << c.document;
}

// The schema number is a property of the document, not of the record: whatever accepted number was
// read, the record holds 6 and is written as 6.
TEST(descriptor_json, older_schemas_read_and_write_back_as_schema_6) {
    for (int schema : {2, 3, 4, 5, 6}) {
        // The number is spliced between two raw strings; for 2 the document is {"schema": 2,
        // "target": {"name": "x"}}.
        auto project = read_project(R"({"schema": )" + std::to_string(schema) + R"(, "target": {"name": "x"}})");
        EXPECT_EQ(project.schema, 6);
        // Empty fields such as "version" and "sources" are still written, but an empty scope gets
        // no key. The type, language and toolchain come from the record's defaults, so changing
        // one of those defaults changes this text.
        EXPECT_EQ(compact(to_json(project)),
                  R"({"schema":6,"target":{"name":"x","version":"","install_prefix":"","type":"executable","url":"",)"
                  R"("language":"c++","description":"","toolchain":"g++","sources":[],"dependencies":[],)"
                  R"("runtime_dependencies":[],"include_directories":[],"link_directories":[],"link_libraries":[],)"
                  R"("options":[],"data":[],"templates":[],"variables":{}},"members":[],"tests":[],"tasks":{},)"
                  R"("toolchains":[]})")
            << schema;
    }
}

// The writer picks the key by the number of targets: none gives neither key, one gives "target"
// with an object, and two give "targets" with an array. The reader accepts both keys, even
// together.
TEST(descriptor_json, target_and_targets) {
    project_descriptor none;
    EXPECT_EQ(compact(to_json(none)), R"({"schema":6,"members":[],"tests":[],"tasks":{},"toolchains":[]})");

    target_descriptor a;
    a.name = "a";
    target_descriptor b;
    b.name = "b";
    b.type = "static-library";

    project_descriptor one;
    one.targets = {a};
    auto one_json = to_json(one);
    // find returns a null pointer for an absent key, so the first operand guards the call through
    // the pointer in the second.
    EXPECT_TRUE(one_json.find("target") && one_json.find("target")->is_object());
    EXPECT_EQ(one_json.find("targets"), nullptr);
    EXPECT_EQ(project_descriptor_from_json(one_json).targets, one.targets);

    project_descriptor two;
    two.targets = {a, b};
    auto two_json = to_json(two);
    EXPECT_EQ(two_json.find("target"), nullptr);
    // ASSERT ends the test here when the key is absent, because the next line dereferences the
    // pointer.
    ASSERT_TRUE(two_json.find("targets"));
    EXPECT_EQ(two_json.find("targets")->as_array().size(), 2u);
    EXPECT_EQ(project_descriptor_from_json(two_json).targets, two.targets);

    // Both keys: the one of "target" first.
    auto three = read_project(R"({"schema": 6, "targets": [{"name": "b"}, {"name": "c"}], "target": {"name": "a"}})");
    // The size is asserted before indexing. "targets" comes first in the text, yet "a" from
    // "target" leads, so position in the document does not decide the order.
    ASSERT_EQ(three.targets.size(), 3u);
    EXPECT_EQ(three.targets[0].name, "a");
    EXPECT_EQ(three.targets[1].name, "b");
    EXPECT_EQ(three.targets[2].name, "c");

    // A target without a name reads; the manifest loader refuses it later.
    EXPECT_EQ(read_project(R"({"schema": 6, "target": {}})").targets.at(0).name, "");
}

// Feeds in a schema 5 document that mixes short and long forms with unknown keys, checks how they
// are normalised in the record, then compares the complete output and reads it back.
TEST(descriptor_json, full_target_round_trip) {
    auto project = read_project(R"({
        "schema": 5,
        "target": {
            "name": "json", "scope": "acme", "version": "1.2.0", "install_prefix": "/opt/json",
            "type": "shared-library", "url": "https://example.org", "language": "c", "description": "JSON",
            "toolchain": "clang", "sources": ["src/*.c"],
            "dependencies": ["fmt>=10", {"name": "@acme/base", "repository": "../base"},
                             {"name": "x >= 1", "constraint": ""}, {"name": "y", "constraint": "2"}],
            "runtime_dependencies": ["zlib"],
            "include_directories": ["include"], "link_directories": ["lib"], "link_libraries": ["m"],
            "options": ["warnings-all", "-O1"],
            "data": [{"source": "a", "destination": "share"}, {"source": "b", "destination": "etc", "name": "c"}],
            "templates": [{"source": "t.in", "destination": "etc"}],
            "variables": {"b": "2", "a": "1"},
            "post_install_script": "",
            "unknown": {"deep": [1, 2]}
        },
        "members": ["m"], "tests": ["tests"],
        "tasks": {"lint": "make lint", "package_post_install": {"file": "install.sh", "x": 1}},
        "extra": true
    })");
    const auto& t = project.targets.at(0);
    ASSERT_EQ(t.dependencies.size(), 4u);
    EXPECT_EQ(t.dependencies[0].name, "fmt");
    // The constraint is stored with one space after its operator, so "fmt>=10" and "fmt >= 10"
    // give the same record.
    EXPECT_EQ(t.dependencies[0].constraint, ">= 10");
    // A name of the form "@acme/base" is split at the slash into a scope without its '@' and a
    // bare name; the writer joins them again.
    EXPECT_EQ(t.dependencies[1].scope, "acme");
    EXPECT_EQ(t.dependencies[1].name, "base");
    EXPECT_EQ(t.dependencies[1].repository, "../base");
    EXPECT_EQ(t.dependencies[2].name, "x");
    // A "constraint" key replaces the one inside "name" even when it is empty: "x >= 1" with ""
    // ends up with no constraint and is written as plain "x".
    EXPECT_EQ(t.dependencies[2].constraint, "");
    // A bare version means exactly that version, so "2" is stored as "= 2".
    EXPECT_EQ(t.dependencies[3].constraint, "= 2");
    ASSERT_EQ(project.tasks.size(), 2u);
    // A task holds either shell text or a file. The object form fills the file and leaves the text
    // empty, and its unknown key "x" is ignored like others.
    EXPECT_EQ(project.tasks[1].file, "install.sh");
    EXPECT_EQ(project.tasks[1].text, "");

    // The output is the normal form, not a copy of the input. Variables read as b, a come out as
    // a, b; unknown keys and the empty post_install_script are gone; "toolchains" appears though
    // it was never given. A dependency is written as a string unless it has a repository or
    // revision, which the string form has no place for, and a data entry has "name" only when one
    // was set.
    EXPECT_EQ(to_json(project).dump(2), R"({
  "schema": 6,
  "target": {
    "name": "json",
    "scope": "acme",
    "version": "1.2.0",
    "install_prefix": "/opt/json",
    "type": "shared-library",
    "url": "https://example.org",
    "language": "c",
    "description": "JSON",
    "toolchain": "clang",
    "sources": [
      "src/*.c"
    ],
    "dependencies": [
      "fmt >= 10",
      {
        "name": "@acme/base",
        "constraint": "",
        "repository": "../base",
        "revision": ""
      },
      "x",
      "y = 2"
    ],
    "runtime_dependencies": [
      "zlib"
    ],
    "include_directories": [
      "include"
    ],
    "link_directories": [
      "lib"
    ],
    "link_libraries": [
      "m"
    ],
    "options": [
      "warnings-all",
      "-O1"
    ],
    "data": [
      {
        "source": "a",
        "destination": "share"
      },
      {
        "source": "b",
        "destination": "etc",
        "name": "c"
      }
    ],
    "templates": [
      {
        "source": "t.in",
        "destination": "etc"
      }
    ],
    "variables": {
      "a": "1",
      "b": "2"
    }
  },
  "members": [
    "m"
  ],
  "tests": [
    "tests"
  ],
  "tasks": {
    "lint": "make lint",
    "package_post_install": {
      "file": "install.sh"
    }
  },
  "toolchains": []
})");
    // Reading what was written gives the same record again.
    EXPECT_EQ(project_descriptor_from_json(to_json(project)), project);
}

// Every row is read, written and read again, so it checks both the normal form and that this form
// loses nothing of the record.
TEST(descriptor_json, dependencies) {
    struct case_ {
        const char* json;
        const char* written;
    };
    // Outer blanks are trimmed, and a separate constraint wins over the one in the name: "fmt >=
    // 9" with ">=10" becomes "fmt >= 10". A repository or a revision alone is enough to force the
    // object form, which then carries all four keys. Names with unusual '@' and '/' patterns must
    // come back unchanged.
    const case_ cases[] = {
        {R"("fmt>=10")", R"("fmt >= 10")"},
        {R"(" @acme/json >= 2 ")", R"("@acme/json >= 2")"},
        {R"({"name": "@acme/json", "repository": "../json"})",
         R"({"name":"@acme/json","constraint":"","repository":"../json","revision":""})"},
        {R"({"name": "fmt", "revision": "stable"})",
         R"({"name":"fmt","constraint":"","repository":"","revision":"stable"})"},
        {R"({"name": "fmt >= 9", "constraint": ">=10"})", R"("fmt >= 10")"},
        {R"({"name": "fmt", "constraint": "10", "other": 1})", R"("fmt = 10")"},
        {R"("@/@/x")", R"("@/@/x")"},
        {R"({"name": "@/@a/b", "repository": "../b"})",
         R"({"name":"@/@a/b","constraint":"","repository":"../b","revision":""})"},
    };
    for (const auto& c : cases) {
        const dependency_descriptor read = dependency_descriptor_from_json(parse_json(c.json));
        EXPECT_EQ(compact(to_json(read)), c.written) << c.json;
        // Comparing records rather than text catches a written form that looks right but would be
        // split differently when read.
        EXPECT_EQ(dependency_descriptor_from_json(to_json(read)), read) << c.json;
    }
}

TEST(descriptor_json, toolchain_documents) {
    toolchain_descriptor defaults;
    // The schema is the only key a toolchain document must have; every other field then keeps its
    // default.
    EXPECT_EQ(read_toolchain(R"({"schema": 6})"), defaults);
    EXPECT_EQ(read_toolchain(R"({"schema": 2, "name": "gcc"})").schema, 6);
    // An empty list that is present differs from an absent key: it replaces the twelve default
    // system libraries with none.
    EXPECT_TRUE(read_toolchain(R"({"schema": 6, "system_libraries": []})").system_libraries.empty());

    // A plain array is shorthand for the compile list alone, so "lto" gets no link options. The
    // object form may leave out "link" and may carry unknown keys.
    auto lto = read_toolchain(R"({"schema": 6, "options": {"lto": ["-flto"], "pic": {"compile": ["-fPIC"], "x": 1}}})");
    ASSERT_EQ(lto.option_mappings.size(), 2u);
    EXPECT_EQ(lto.option_mappings[0].compile, std::vector<std::string>{"-flto"});
    EXPECT_TRUE(lto.option_mappings[0].link.empty());
    // Mappings are always written in the object form with both lists, so the array shorthand does
    // not survive. The pointer from find is used inside the same expression, while the temporary
    // document still exists.
    EXPECT_EQ(compact(*to_json(lto).find("options")),
              R"({"lto":{"compile":["-flto"],"link":[]},"pic":{"compile":["-fPIC"],"link":[]}})");

    // Every field is written, including those still at their default, so this string also records
    // the defaults themselves. Altering a default or the order of keys breaks it.
    EXPECT_EQ(compact(to_json(defaults)),
              R"({"schema":6,"name":"","version":"","language":"","install_prefix":"","include_directory_prefix":"-I",)"
              R"("include_directories":[],"compiler_executable":"","compiler_options":[],"archiver_executable":"",)"
              R"("archiver_options":[],"linker_executable":"","linker_options":[],"link_directory_prefix":"-L",)"
              R"("link_library_prefix":"-l","source_specifier_prefix":"-c","object_specifier_prefix":"-o",)"
              R"("link_directories":[],"shared_object_prefix":"lib","shared_object_suffix":".so",)"
              R"("archive_prefix":"lib","archive_suffix":".a","executable_prefix":"","executable_suffix":"",)"
              R"("object_build_options":[],"object_prefix":"","object_suffix":".o","sysroot":"/",)"
              R"("sysroot_option_prefix":"--sysroot=","staging_directory":".pelk/staging","package_manager":"archive",)"
              R"("system_libraries":["c","m","dl","pthread","rt","atomic","util","resolv","crypt","stdc++","gcc_s",)"
              R"("supc++"],"dependency_file_options":["-MMD","-MF"],"options":{}})");

    // Every field survives a round trip.
    toolchain_descriptor full;
    full.name = "cross";
    full.version = "12";
    full.language = "c++";
    full.install_prefix = "/opt";
    full.include_directories = {"/opt/include"};
    full.compiler_executable = "g++";
    full.compiler_options = {"-pthread"};
    full.archiver_executable = "ar";
    full.archiver_options = {"rcs"};
    full.linker_executable = "g++";
    full.linker_options = {"-shared"};
    full.link_directories = {"/opt/lib"};
    full.executable_suffix = ".exe";
    full.object_build_options = {"-fPIC"};
    full.object_prefix = "o-";
    full.sysroot = "/sysroot";
    full.package_manager = "deb";
    full.system_libraries = {"c"};
    // The default is not empty, so this holds only if the writer emits an empty array; leaving the
    // key out would bring back "-MMD" and "-MF" on reading.
    full.dependency_file_options = {};
    // The option name comes first, followed by its two lists of flags.
    full.option_mappings = {{"threads", {"-pthread"}, {"-pthread"}}};
    EXPECT_EQ(toolchain_descriptor_from_json(to_json(full)), full);

    struct failing {
        const char* document;
        const char* message;
    };
    // The field named in a message depends on the form used: a bad array is reported under the
    // option's own name, 'lto', and a bad list inside the object form under its inner key, 'link'.
    const failing failures[] = {
        {R"("gcc")", "a toolchain must be a JSON object"},
        {R"({"schema": 8})", "the toolchain descriptor uses descriptor schema 8, this pelk reads schema 6"},
        {R"({"schema": 6, "sysroot": 1})", "field 'sysroot' must be a JSON string"},
        {R"({"schema": 6, "linker_options": [1]})", "field 'linker_options': expected a JSON array of strings"},
        {R"({"schema": 6, "options": []})",
         "field 'options' of a toolchain must be a JSON object that maps option names to {\"compile\": [...], "
         "\"link\": [...]}"},
        {R"({"schema": 6, "options": {"lto": "-flto"}})", "a toolchain option mapping must be a JSON object"},
        {R"({"schema": 6, "options": {"lto": [1]}})", "field 'lto': expected a JSON array of strings"},
        {R"({"schema": 6, "options": {"lto": {"link": "-flto"}}})", "field 'link': expected a JSON array of strings"},
    };
    for (const auto& f : failures) EXPECT_EQ(failure_of(read_toolchain, f.document), f.message) << f.document;
}

// An affix becomes part of the name of a file pelk writes and removes in the build
// directory: one that would lead elsewhere is refused as the manifest is read.
TEST(descriptor_json, toolchain_affixes_that_leave_a_file_name) {
    struct affix_case {
        const char* field;
        const char* json_value;  // as written in the document
        const char* shown;       // as the refusal shows it; "" when it reads
    } cases[] = {
        {"object_suffix", "/../../../victim.txt", "/../../../victim.txt"},
        {"archive_suffix", "/x.a", "/x.a"},
        {"shared_object_prefix", "..", ".."},
        {"executable_suffix", "a\\u0000b", "a\\0b"},
        {"object_prefix", "obj-", ""},
        {"archive_suffix", ".lib.a", ""},
        {"executable_suffix", ".exe", ""},
    };
    for (const auto& c : cases) {
        // Both expectations below run for every row, and the trace adds the field name to
        // whichever of them fails.
        SCOPED_TRACE(c.field);
        // Starting from a std::string makes each + a string concatenation, as two C strings cannot
        // be added. The second row gives {"schema": 6, "name": "evil", "archive_suffix": "/x.a"}.
        const std::string document =
            std::string(R"({"schema": 6, "name": "evil", ")") + c.field + R"(": ")" + c.json_value + R"("})";
        // An empty `shown` means the affix is accepted, and the expected "" is what failure_of
        // returns for a document that reads. Otherwise the message names the toolchain as well as
        // the field and the value.
        const std::string expected =
            *c.shown == '\0' ? std::string()
                              : std::string("The toolchain 'evil' sets ") + c.field + " to '" + c.shown +
                                    "': an affix is part of a file name, and holds no '/', '..' or NUL";
        EXPECT_EQ(failure_of(read_toolchain, document), expected);
        // Also inside a project's manifest.
        EXPECT_EQ(failure_of(read_project, std::string(R"({"schema": 6, "toolchains": [)") + document + "]}"), expected);
    }
}

TEST(descriptor_json, project_toolchains_and_tasks_round_trip) {
    project_descriptor project;
    toolchain_descriptor gcc;
    gcc.name = "gcc";
    // The second toolchain is all defaults, with an empty name, and must still keep its place in
    // the list.
    project.toolchains = {gcc, toolchain_descriptor{}};
    // The three values are name, shell text and file; each task fills just one of the last two,
    // which decides whether it is written as a string or as an object.
    project.tasks = {{"build", "make", ""}, {"pre_build", "", "gen.sh"}};
    project.members = {"a", "b"};
    auto json = to_json(project);
    EXPECT_EQ(compact(*json.find("tasks")), R"({"build":"make","pre_build":{"file":"gen.sh"}})");
    EXPECT_EQ(project_descriptor_from_json(json), project);

    // Fields without a key stay behind.
    project.compile_commands.push_back({"/w", "c++ a.cpp", "a.cpp", "a.o", "", "", {"c++", "a.cpp"}});
    // A default target is enough here: even without a name it is written and read back, so the
    // check on its directory has an entry to look at.
    project.targets.emplace_back();
    project.targets[0].directory = "/w/app";
    auto read = project_descriptor_from_json(to_json(project));
    // Compile commands and a target's directory are not written, so the reader leaves them at
    // their defaults. A project that has them set does not compare equal after a round trip.
    EXPECT_TRUE(read.compile_commands.empty());
    EXPECT_EQ(read.targets.at(0).directory, "");
}

TEST(descriptor_json, list_writers) {
    EXPECT_EQ(compact(detail::strings_to_json({})), "[]");
    // Quotes inside a string must be escaped on output, or the written document would not parse.
    EXPECT_EQ(compact(detail::strings_to_json({"a", "\"b\""})), R"(["a","\"b\""])");
    EXPECT_EQ(compact(detail::data_to_json({{"a", "share", ""}, {"b", "etc", "c"}})),
              R"([{"source":"a","destination":"share"},{"source":"b","destination":"etc","name":"c"}])");
}

// The readers treat existing content differently when the key is present: strings, string lists
// and tasks are replaced, while data entries are added to what is there. Each output starts with a
// value of its own so that the difference shows.
TEST(descriptor_json, field_readers_leave_absent_keys_alone) {
    auto object = parse_json(R"({"s": "x", "l": ["a"], "d": [{"source": "s", "destination": "d"}]})");
    std::string s = "kept";
    detail::read_string(object, "missing", s);
    EXPECT_EQ(s, "kept");
    detail::read_string(object, "s", s);
    EXPECT_EQ(s, "x");

    std::vector<std::string> l = {"kept"};
    detail::read_strings(object, "missing", l);
    EXPECT_EQ(l, std::vector<std::string>{"kept"});
    // The list becomes {"a"} and not {"kept", "a"}: a present key discards the old content.
    detail::read_strings(object, "l", l);
    EXPECT_EQ(l, std::vector<std::string>{"a"});

    // Data entries are appended.
    std::vector<data_descriptor> d = {{"old", "x", ""}};
    detail::read_data(object, "d", d);
    // Reusing a vector keeps its earlier entries, here "old" at index 0, and the new one follows
    // at index 1. The size is asserted before that index is used.
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[1].source, "s");

    std::vector<task_descriptor> tasks = {{"kept", "true", ""}};
    // This reader takes no key argument and looks for "tasks" itself, which the object lacks, so
    // the existing task stays.
    detail::read_tasks(object, tasks);
    EXPECT_EQ(tasks.size(), 1u);
    // An empty "tasks" object counts as present and clears the list.
    detail::read_tasks(parse_json(R"({"tasks": {}})"), tasks);
    EXPECT_TRUE(tasks.empty());

    // The lambda supplies the second argument, since failure_of passes only the text. That
    // argument opens the message, so documents other than projects and toolchains can share the
    // schema check.
    EXPECT_EQ(failure_of([](std::string_view t) { detail::require_schema(parse_json(t), "the cache"); }, "{}"),
              "the cache has no \"schema\" field: this pelk reads descriptor schema 6. Add \"schema\": 6 once the "
              "file follows that model, or generate a new one with `pelk generate`");
}

}  // namespace
