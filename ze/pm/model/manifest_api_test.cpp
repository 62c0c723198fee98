// The manifest API: the builders, the headers as manifests see them, and manifests
// compiled into plug-ins against those headers alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ze/pm/model/descriptor_json.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/model/descriptor_test_printers.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/project.hpp"
#include "ze/pm/target.hpp"
#include "ze/pm/toolchain.hpp"

namespace {

using namespace ze::pm;
using ze::test::read_file;
using ze::test::scratch_directory;
using ze::test::write_file;

// Each builder starts from the values of a default-constructed descriptor, so a manifest has to
// set only what differs.
TEST(manifest_api, fresh_builders_give_the_defaults) {
    EXPECT_EQ(ze::pm::target().create(), target_descriptor{});
    auto project = ze::pm::project().create();
    EXPECT_EQ(project.schema, 6);
    EXPECT_TRUE(project.targets.empty());
    auto json = to_json(project);
    // find gives nullptr for an absent member. A project without targets must write neither the
    // single "target" form nor a "targets" list, not even an empty one.
    EXPECT_EQ(json.find("target"), nullptr);
    EXPECT_EQ(json.find("targets"), nullptr);
    EXPECT_EQ(ze::pm::toolchain().create(), toolchain_descriptor{});
}

TEST(manifest_api, setters_replace_and_appenders_append) {
    auto builder = ze::pm::target();
    // Appenders take a list or a single text and return the builder, so calls chain and their
    // order is the order of the sources.
    builder.sources_append({"src/*.cpp"}).sources_append("extra.cpp").sources_append({"a.cpp", "b.cpp"});
    EXPECT_EQ(builder.create().sources, (std::vector<std::string>{"src/*.cpp", "extra.cpp", "a.cpp", "b.cpp"}));
    builder.sources_set({"only.cpp"});
    EXPECT_EQ(builder.create().sources, std::vector<std::string>{"only.cpp"});
    // create() copies; the builder goes on building.
    auto first = builder.create();
    builder.name_set("later");
    EXPECT_EQ(first.name, "");
    EXPECT_EQ(builder.create().name, "later");

    // One chain through the mixed argument forms: option constants beside a raw flag, dependency
    // texts beside a built descriptor. The braced pair given to data_append is one entry, a source
    // and its destination, not two entries.
    auto target = ze::pm::target()
                      .options_append({compiler_options::position_independent_executable, "-O1"})
                      .options_append(compiler_options::standard_cxx20)
                      .dependencies_append({"fmt >= 10.2", "@acme/json"})
                      .dependencies_append(dependency_descriptor("base", "", "../base", "stable"))
                      .dependencies_append("zlib")
                      .data_append({"LICENSE", "share/doc"})
                      .variables_set({{"b", "2"}, {"a", "1"}})
                      .create();
    // An option constant is stored as its portable name, not as a flag; the toolchain's option
    // mappings hold the flags for it. "-O1" is kept as given, in the same list.
    EXPECT_EQ(target.options, (std::vector<std::string>{"position-independent-executable", "-O1", "standard-c++20"}));
    ASSERT_EQ(target.dependencies.size(), 4u);
    EXPECT_EQ(target.dependencies[0].constraint, ">= 10.2");
    EXPECT_EQ(target.dependencies[1].scope, "acme");
    EXPECT_EQ(target.dependencies[2].repository, "../base");
    EXPECT_EQ(target.dependencies[3].name, "zlib");
    EXPECT_EQ(target.data.at(0).destination, "share/doc");
    EXPECT_EQ(target.variables.begin()->first, "a");

    // The second target_set replaces the target of the first instead of adding one. The braces of
    // tasks_append hold a single task, a name and its command.
    auto project = ze::pm::project()
                       .target_set(target)
                       .target_set(ze::pm::target().name_set("replaced").create())
                       .tests_append("tests")
                       .members_append({"a", "b"})
                       .task_file_add("package_post_install", "install.sh")
                       .tasks_append({"lint", "make lint"})
                       .create();
    ASSERT_EQ(project.targets.size(), 1u);
    EXPECT_EQ(project.targets[0].name, "replaced");
    EXPECT_EQ(project.tests, std::vector<std::string>{"tests"});
    EXPECT_EQ(project.members, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(project.tasks.size(), 2u);
    EXPECT_EQ(project.tasks[0].file, "install.sh");
    EXPECT_EQ(project.tasks[0].text, "");
    EXPECT_EQ(project.tasks[1].text, "make lint");
}

TEST(manifest_api, gnu_option_mappings) {
    EXPECT_EQ(compiler_options::all.front(), "position-independent-code");
    EXPECT_EQ(compiler_options::all.back(), "coverage");
    // The two tables are parallel: entry i of gnu must carry name i of all, so an option added to
    // one has to go into the other at the same place. gnu is indexed up to the size of all and may
    // not be shorter.
    for (std::size_t i = 0; i < compiler_options::all.size(); ++i) {
        EXPECT_EQ(compiler_options::gnu[i].name, compiler_options::all[i]);
    }

    auto builder = ze::pm::toolchain();
    // Set twice: the second call must replace the first, giving the 22 mappings once and not 44.
    builder.option_mappings_set(compiler_options::gnu).option_mappings_set(compiler_options::gnu);
    auto toolchain = builder.create();
    ASSERT_EQ(toolchain.option_mappings.size(), compiler_options::gnu.size());
    // The mappings keep the table's order, so these fixed indexes shift when an option is put in
    // ahead of them.
    const option_mapping& asan = toolchain.option_mappings[19];
    EXPECT_EQ(asan.name, "address-sanitizer");
    EXPECT_EQ(asan.compile, (std::vector<std::string>{"-fsanitize=address", "-fno-omit-frame-pointer"}));
    EXPECT_EQ(asan.link, std::vector<std::string>{"-fsanitize=address"});
    EXPECT_EQ(toolchain.option_mappings[4].name, "warnings-all");
    EXPECT_TRUE(toolchain.option_mappings[4].link.empty());
    EXPECT_EQ(toolchain.option_mappings[1].link, std::vector<std::string>{"-pie"});

    // Blanks split flags; empty pieces vanish.
    const compiler_options::mapping own[] = {{"x", "  -a  -b ", ""}};
    auto split = ze::pm::toolchain().option_mappings_set(own).create();
    ASSERT_EQ(split.option_mappings.size(), 1u);
    EXPECT_EQ(split.option_mappings[0].compile, (std::vector<std::string>{"-a", "-b"}));
    EXPECT_TRUE(split.option_mappings[0].link.empty());
}

bool have_compiler() { return ze::test::have_program("c++"); }

// Output and errors both land in the log, because stdout is redirected before stderr joins it. The
// paths stand in single quotes, so blanks in them are fine but a single quote would end the
// quoting. -Werror makes a header that merely warns fail as well.
std::string compile_command(const std::string& arguments, const std::filesystem::path& log) {
    return "c++ -std=c++23 -Wall -Wextra -Werror -I'" + std::string(PELK_SOURCE_DIR) + "' " + arguments + " >'" +
           log.string() + "' 2>&1";
}

// Runs the commands side by side (the compiler is slow to start) and gives each one's
// exit status.
std::vector<int> run_all(const scratch_directory& dir, const std::vector<std::string>& commands) {
    std::string script;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // Each command runs in its own background subshell. The semicolon lets echo run after a
        // failure too, so the exit status reaches that command's own file in either case.
        script += "( " + commands[i] + "; echo $? >'" + (dir.path() / ("status" + std::to_string(i))).string() +
                  "' ) &\n";
    }
    // Without wait the script could end before its jobs do, and the status files would be read too
    // early.
    script += "wait\n";
    const auto file = dir / "run.sh";
    write_file(file, script);
    std::system(("sh '" + file.string() + "'").c_str());
    std::vector<int> statuses;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        std::ifstream in(dir.path() / ("status" + std::to_string(i)));
        // The -1 stays when the status file cannot be opened. No exit status is negative, so
        // callers comparing with 0 see a failure.
        int status = -1;
        in >> status;
        statuses.push_back(status);
    }
    return statuses;
}

// Each header is what a manifest may include on its own: it compiles alone.
TEST(manifest_api, each_header_compiles_on_its_own) {
    PELK_REQUIRE_PEER(have_compiler(), "g++");
    scratch_directory dir("pelk-manifest");
    std::vector<std::string> names;
    std::vector<std::string> commands;
    // Only prepares a compile: it writes the source and queues the command, and run_all starts
    // them together later. names and commands grow in step, so one index serves both and the
    // statuses. A name must be unique, as the source and the log are called after it.
    auto check = [&](const std::string& name, const std::string& text) {
        const auto source = dir / (name + ".cpp");
        write_file(source, text);
        names.push_back(name);
        commands.push_back(compile_command("-fsyntax-only '" + source.string() + "'", dir.path() / (name + ".log")));
    };
    for (const char* header :
         {"schema_version", "project", "target", "toolchain", "project_descriptor", "toolchain_descriptor",
          "target_descriptor", "package_descriptor", "dependency_descriptor", "task_descriptor", "data_descriptor",
          "compile_command_descriptor", "option_mapping", "compiler_options"}) {
        // The header is the first and only include of its source, so one that leans on something
        // included before it fails here. The angle brackets find it through the -I path.
        check(header, "#include <ze/pm/" + std::string(header) + ".hpp>\n");
    }
    // What a package.cpp that includes only project.hpp and target.hpp reaches, and what
    // a toolchain.cpp that includes only toolchain.hpp reaches.
    check("reach_package",
          "#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\n"
          "auto o = ze::pm::compiler_options::position_independent_executable;\n"
          "ze::pm::dependency_descriptor d(\"x\", \"1\", \"../x\", \"\");\n"
          "int v = ze::pm::descriptor_schema_version;\n");
    check("reach_toolchain",
          "#include <ze/pm/toolchain.hpp>\n"
          "auto& g = ze::pm::compiler_options::gnu;\nze::pm::option_mapping m;\n");
    auto statuses = run_all(dir, commands);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // GoogleTest evaluates the streamed message only on failure, so the log is read just then.
        EXPECT_EQ(statuses[i], 0) << names[i] << ":\n" << read_file(dir.path() / (names[i] + ".log"));
    }
}

// Compiles manifests into shared objects, as the plug-in build does.
void build_plugins(const scratch_directory& dir, const std::vector<std::pair<std::string, std::string>>& manifests) {
    std::vector<std::string> commands;
    for (const auto& [name, text] : manifests) {
        const auto source = dir / (name + ".cpp");
        write_file(source, text);
        auto plugin = dir.path() / (name + ".so");
        // Compiles and links in one step. No library is named, so the builder members stay
        // undefined in the shared object, which the linker accepts for shared objects by default;
        // they are resolved when the plug-in is loaded.
        commands.push_back(compile_command("-shared -fPIC '" + source.string() + "' -o '" + plugin.string() + "'",
                                           dir.path() / (name + ".log")));
    }
    auto statuses = run_all(dir, commands);
    for (std::size_t i = 0; i < manifests.size(); ++i) {
        EXPECT_EQ(statuses[i], 0) << manifests[i].first << " did not compile:\n"
                                  << read_file(dir.path() / (manifests[i].first + ".log"));
    }
}

// Loads a plug-in and copies out the global its manifest defines. The builders' members
// the plug-in calls come from this program, as they come from the sandbox program.
template <class Descriptor>
Descriptor evaluate(const scratch_directory& dir, const std::string& name, const char* global) {
    auto plugin = dir.path() / (name + ".so");
    // Loading runs the initializers of the manifest's globals, so the builder chains have finished
    // when dlopen returns. RTLD_NOW makes an unresolved builder member fail here, with a message.
    // RTLD_LOCAL keeps the plug-ins apart, as two of them define a global called project. The test
    // program has to export its symbols for the lookup to work.
    void* handle = ::dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        ADD_FAILURE() << ::dlerror();
        return {};
    }
    Descriptor result;
    // dlsym finds a variable at global scope by its plain name and knows nothing of its type.
    // Descriptor must therefore be the very type that create() returned in the manifest:
    // "toolchain" goes with toolchain_descriptor.
    if (auto* value = static_cast<const Descriptor*>(::dlsym(handle, global))) {
        // The copy has to be made before dlclose, which may destroy the plug-in's globals and
        // unmap its memory.
        result = *value;
    } else {
        ADD_FAILURE() << name << " defines no " << global;
    }
    ::dlclose(handle);
    return result;
}

// package stands before project, which copies it: these globals are initialized from top to
// bottom. Neither is const, since a const global would have internal linkage and dlsym would not
// find it. The ze::pm:: before project() is needed despite the using directive, because inside its
// own initializer the bare name means the variable.
const char* const executable_manifest = R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>

using namespace ze::pm;

auto package = ze::pm::target()
                  .name_set("hello")
                  .version_set("0.1.0")
                  .type_set("executable")
                  .sources_append({"src/*.cpp"})
                  .include_directories_append({"include"})
                  .link_libraries_append({"m", "dl"})
                  .options_append({compiler_options::position_independent_executable,
                                   compiler_options::stack_protector_all})
                  .dependencies_append({"fmt >= 10.2", "@acme/json"})
                  .dependencies_append(dependency_descriptor("base", "1.0", "https://example.org/base.git", "v1"))
                  .create();

auto project = ze::pm::project()
                   .target_set(package)
                   .members_append("example")
                   .tests_append("tests")
                   .task_file_add("package_post_install", "scripts/postinst.sh")
                   .tasks_append({"lint", "clang-tidy src/*.cpp"})
                   .create();
)";

// The spacing of a constraint does not matter: "fmt>=10.2" here and "fmt >= 10.2" in the manifest
// both give ">= 10.2". The bare "1.0" of base must likewise end up as the same constraint on
// either side.
const char* const executable_json = R"({
  "schema": 6,
  "target": {
    "name": "hello", "version": "0.1.0", "type": "executable",
    "sources": ["src/*.cpp"], "include_directories": ["include"], "link_libraries": ["m", "dl"],
    "options": ["position-independent-executable", "stack-protector-all"],
    "dependencies": ["fmt>=10.2", "@acme/json",
                     {"name": "base", "constraint": "1.0", "repository": "https://example.org/base.git",
                      "revision": "v1"}]
  },
  "members": ["example"],
  "tests": ["tests"],
  "tasks": {"package_post_install": {"file": "scripts/postinst.sh"}, "lint": "clang-tidy src/*.cpp"}
})";

const char* const library_manifest = R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>

auto library = ze::pm::target()
                   .name_set("json")
                   .scope_set("acme")
                   .version_set("2.1.0")
                   .type_set("shared-library")
                   .url_set("https://example.org/json")
                   .description_set("A JSON library")
                   .language_set("c")
                   .toolchain_set("gcc")
                   .install_prefix_set("/usr")
                   .sources_append({"src/*.c", "gen/*.c"})
                   .link_directories_append("/opt/lib")
                   .runtime_dependencies_append({"zlib >= 1.2"})
                   .data_append({{"LICENSE", "share/doc/json"}, {"conf/default.conf", "etc", "json.conf"}})
                   .templates_append({"json.pc.in", "lib/pkgconfig", "json.pc"})
                   .variables_set({{"PREFIX_NOTE", "none"}, {"ABI", "2"}})
                   .create();

auto project = ze::pm::project()
                   .targets_append(library)
                   .targets_append(ze::pm::target().name_set("json-static").type_set("static-library").create())
                   .create();
)";

// The document is marked schema 4 while a built project starts at 6, and the two must compare
// equal even so. The variables stand in another order than in the manifest, which makes no
// difference to a map ordered by key.
const char* const library_json = R"({
  "schema": 4,
  "targets": [
    {"name": "json", "scope": "acme", "version": "2.1.0", "type": "shared-library",
     "url": "https://example.org/json", "description": "A JSON library", "language": "c", "toolchain": "gcc",
     "install_prefix": "/usr", "sources": ["src/*.c", "gen/*.c"], "link_directories": ["/opt/lib"],
     "runtime_dependencies": ["zlib>=1.2"],
     "data": [{"source": "LICENSE", "destination": "share/doc/json"},
              {"source": "conf/default.conf", "destination": "etc", "name": "json.conf"}],
     "templates": [{"source": "json.pc.in", "destination": "lib/pkgconfig", "name": "json.pc"}],
     "variables": {"ABI": "2", "PREFIX_NOTE": "none"}},
    {"name": "json-static", "type": "static-library"}
  ]
})";

const char* const toolchain_manifest = R"(#include <ze/pm/toolchain.hpp>

using namespace ze::pm;

auto toolchain = ze::pm::toolchain()
                     .name_set("gcc")
                     .version_set("generic")
                     .language_set("c++")
                     .include_directory_prefix_set("-I")
                     .link_directory_prefix_set("-L")
                     .link_library_prefix_set("-l")
                     .source_specifier_prefix_set("-c")
                     .object_specifier_prefix_set("-o")
                     .compiler_executable_set("/usr/bin/c++")
                     .linker_executable_set("/usr/bin/c++")
                     .archiver_executable_set("/usr/bin/ar")
                     .archiver_options_set({"rcs"})
                     .compiler_options_set({"-pthread"})
                     .object_build_options_set({"-fPIC"})
                     .linker_options_set({"-fPIC", "-shared"})
                     .shared_object_prefix_set("lib")
                     .shared_object_suffix_set(".so")
                     .archive_prefix_set("lib")
                     .archive_suffix_set(".a")
                     .object_suffix_set(".o")
                     .sysroot_set("/")
                     .staging_directory_set(".pelk/staging")
                     .package_manager_set("archive")
                     .option_mappings_set(compiler_options::gnu)
                     .create();
)";

// Leaves out the prefixes, suffixes, sysroot, staging directory and package manager that
// toolchain_manifest sets. The records match only if those values equal what the reader gives for
// absent keys, so a changed default shows up here. A bare list under "options" holds compile flags
// alone; an option with link flags uses the object form.
const char* const toolchain_json = R"({
  "schema": 6, "name": "gcc", "version": "generic", "language": "c++",
  "compiler_executable": "/usr/bin/c++", "linker_executable": "/usr/bin/c++", "archiver_executable": "/usr/bin/ar",
  "archiver_options": ["rcs"], "compiler_options": ["-pthread"], "object_build_options": ["-fPIC"],
  "linker_options": ["-fPIC", "-shared"],
  "options": {
    "position-independent-code": ["-fPIC"],
    "position-independent-executable": {"compile": ["-fPIE"], "link": ["-pie"]},
    "stack-protector-strong": ["-fstack-protector-strong"],
    "stack-protector-all": ["-fstack-protector-all"],
    "warnings-all": ["-Wall"],
    "warnings-extra": ["-Wextra"],
    "warnings-as-errors": ["-Werror"],
    "optimize-none": ["-O0"],
    "optimize-size": ["-Os"],
    "optimize-speed": ["-O2"],
    "optimize-maximum": ["-O3"],
    "debug-information": ["-g"],
    "standard-c11": ["-std=c11"],
    "standard-c17": ["-std=c17"],
    "standard-c++17": ["-std=c++17"],
    "standard-c++20": ["-std=c++20"],
    "standard-c++23": ["-std=c++23"],
    "threads": {"compile": ["-pthread"], "link": ["-pthread"]},
    "link-time-optimization": {"compile": ["-flto"], "link": ["-flto"]},
    "address-sanitizer": {"compile": ["-fsanitize=address", "-fno-omit-frame-pointer"],
                          "link": ["-fsanitize=address"]},
    "undefined-behavior-sanitizer": {"compile": ["-fsanitize=undefined"], "link": ["-fsanitize=undefined"]},
    "coverage": {"compile": ["--coverage"], "link": ["--coverage"]}
  }
})";

// A manifest compiled against the headers builds the same record as the equivalent
// JSON document read by the descriptor readers.
TEST(manifest_api, compiled_manifests_match_their_json_documents) {
    PELK_REQUIRE_PEER(have_compiler(), "g++");
    scratch_directory dir("pelk-manifest");
    // Built in one call so that the compilers run side by side. Each name here becomes the name of
    // the .so file that evaluate opens.
    build_plugins(dir, {{"executable", executable_manifest},
                        {"library", library_manifest},
                        {"toolchain", toolchain_manifest}});

    auto executable = evaluate<project_descriptor>(dir, "executable", "project");
    EXPECT_EQ(executable, project_descriptor_from_json(parse_json(executable_json)));
    // Compares the written forms as well, so both records must also come out of to_json alike.
    EXPECT_EQ(to_json(executable).dump(2), to_json(project_descriptor_from_json(parse_json(executable_json))).dump(2));

    auto library = evaluate<project_descriptor>(dir, "library", "project");
    EXPECT_EQ(library, project_descriptor_from_json(parse_json(library_json)));

    auto toolchain = evaluate<toolchain_descriptor>(dir, "toolchain", "toolchain");
    EXPECT_EQ(toolchain, toolchain_descriptor_from_json(parse_json(toolchain_json)));
    // Two empty lists would compare equal too, so the count makes sure the mappings are really
    // there.
    EXPECT_EQ(toolchain.option_mappings.size(), 22u);
}

}  // namespace
