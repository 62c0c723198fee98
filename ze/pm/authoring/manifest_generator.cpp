/*
 * Builds the starting contents of a project in memory and hands them back as path and content
 * pairs for the caller to write. project_files chooses the source files by type, then fills in the
 * main manifest through manifest_source, which the tests and example sub-projects reach by way of
 * sub_project_manifest. The raw name goes into paths, include lines and manifest strings, while
 * its identifier form is used where C++ needs a namespace. The two JSON templates take a separate
 * route: they fill a descriptor and serialize it.
 */
#include "ze/pm/authoring/manifest_generator.hpp"

#include "core/text/format.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/project_descriptor.hpp"
#include "ze/pm/toolchain.hpp"

namespace ze::pm::generators {

using core::text::format;

namespace {

// A name as a C++ identifier: every byte that is not an ASCII letter or digit becomes "_".
std::string identifier(std::string_view name) {
    // The copy is changed byte by byte, so its length stays the same: "my-lib" becomes "my_lib",
    // and a UTF-8 character of two bytes becomes two underscores. Different names can meet in one
    // identifier, as "a-b" and "a_b" do.
    std::string out(name);
    for (char& c : out) {
        // Explicit ranges keep the result independent of the locale, and they also hold for a char
        // with a negative value.
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9')) c = '_';
    }
    return out;
}

// A package.cpp declaring one target of version 0.1.0: target_calls and project_calls
// are the builder calls that follow the fixed ones, each starting with its own line
// break and indentation where it needs one.
std::string manifest_source(std::string_view name, std::string_view type, std::string_view target_calls,
                            std::string_view project_calls) {
    // Inserted text is not scanned for placeholders again, so callers pass finished calls with
    // single braces. In the generated text, package has to be defined before project, which takes
    // it as its target.
    return format(
        "#include <ze/pm/project.hpp>\n"
        "#include <ze/pm/target.hpp>\n"
        "\n"
        "using namespace ze::pm;\n"
        "\n"
        "auto package = ze::pm::target()\n"
        "                  .name_set(\"{}\")\n"
        "                  .version_set(\"0.1.0\")\n"
        "                  .type_set(\"{}\"){}\n"
        "                  .create();\n"
        "\n"
        "auto project = ze::pm::project().target_set(package){}.create();\n",
        name, type, target_calls, project_calls);
}

// The manifest of a program that sits below the main project and uses it: "my-lib" with "tests"
// gives an executable named "my-lib-tests" that depends on "my-lib".
std::string sub_project_manifest(std::string_view name, std::string_view sub) {
    // The braces are doubled because this text is itself a format string: "{{" comes out as "{",
    // and the "{}" between them takes the name, giving {"my-lib"}. The temporary strings live
    // until manifest_source returns, so its string_view parameters stay valid.
    return manifest_source(format("{}-{}", name, sub), "executable",
                           format("\n                  .sources_append({{\"src/*.cpp\"}})"
                                  "\n                  .dependencies_append({{\"{}\"}})",
                                  name),
                           "");
}

}  // namespace

std::vector<std::pair<std::string, std::string>> manifest_generator::project_files(std::string_view name,
                                                                                   std::string_view type, bool tests,
                                                                                   bool example) {
    const std::string id = identifier(name);
    std::vector<std::pair<std::string, std::string>> files;
    std::string sources;
    std::string include;
    // Holds the first place in the list; the content is filled in further down, once the branches
    // below have settled the sources and include calls.
    files.emplace_back("package.cpp", "");

    if (type == "executable") {
        // Single braces here, since this string is only concatenated and passed as an argument,
        // never used as a format string.
        sources = "{\"src/*.cpp\"}";
        // The doubled backslash leaves a backslash and an n in the generated source, so the line
        // break is made by the generated program and not by this text.
        files.emplace_back("src/main.cpp", format("#include <iostream>\n"
                                                  "\n"
                                                  "int main() {{\n"
                                                  "  std::cout << \"Hello from {}\\n\";\n"
                                                  "  return 0;\n"
                                                  "}}\n",
                                                  name));
    } else {
        // Starts with a line break and 18 spaces so that the call lines up under the fixed ones in
        // manifest_source.
        include = "\n                  .include_directories_append({\"include\"})";
        // A header-only library has no source file to hold the definition, so answer() is defined
        // in the header and marked inline, which lets several translation units include it without
        // a duplicate definition.
        const bool header_only = type == "header-library";
        // The directory repeats the name so that users write the include as <my-lib/my-lib.hpp>,
        // with "include" as the search directory.
        files.emplace_back(format("include/{}/{}.hpp", name, name),
                           format("#pragma once\n"
                                  "\n"
                                  "namespace {} {{\n"
                                  "\n"
                                  "{}int answer(){}\n"
                                  "\n"
                                  "}} // namespace {}\n",
                                  id, header_only ? "inline " : "", header_only ? " { return 42; }" : ";", id));
        // For a header library sources stays empty, which drops the sources_append call from the
        // manifest below.
        if (!header_only) {
            sources = "{\"src/*.cpp\"}";
            files.emplace_back(format("src/{}.cpp", name), format("#include \"{}/{}.hpp\"\n"
                                                                  "\n"
                                                                  "namespace {} {{\n"
                                                                  "\n"
                                                                  "int answer() {{ return 42; }}\n"
                                                                  "\n"
                                                                  "}} // namespace {}\n",
                                                                  name, name, id, id));
        }
    }
    const std::string sources_line =
        sources.empty() ? std::string() : "\n                  .sources_append(" + sources + ")";

    // files.front() is looked up only now because the emplace_back calls above may have moved the
    // elements; a reference taken earlier could dangle. The first operand is made a std::string
    // because two character pointers cannot be added.
    files.front().second =
        manifest_source(name, type, sources_line + include,
                        std::string(example ? ".members_append(\"example\")" : "") + (tests ? ".tests_append(\"tests\")" : ""));

    // The sub-project's directory must match the "tests" passed to tests_append above, just as
    // "example" must match members_append.
    if (tests) {
        files.emplace_back("tests/package.cpp", sub_project_manifest(name, "tests"));
        files.emplace_back("tests/src/main.cpp",
                           format("#include <{}/{}.hpp>\n"
                                  "\n"
                                  "// The exit code is the result: `pelk test` fails when it is not zero.\n"
                                  "int main() {{ return {}::answer() == 42 ? 0 : 1; }}\n",
                                  name, name, id));
    }
    if (example) {
        files.emplace_back("example/package.cpp", sub_project_manifest(name, "example"));
        files.emplace_back("example/src/main.cpp", format("#include <{}/{}.hpp>\n"
                                                          "\n"
                                                          "#include <iostream>\n"
                                                          "\n"
                                                          "int main() {{\n"
                                                          "  std::cout << \"The answer is \" << {}::answer() << \"\\n\";\n"
                                                          "  return 0;\n"
                                                          "}}\n",
                                                          name, name, id));
    }
    return files;
}

std::string manifest_generator::generate_package_json_template(std::string_view name) {
    // Only the fields that differ from the descriptor's defaults are set; to_json also writes
    // others, such as language and toolchain.
    target_descriptor target;
    target.name = std::string(name);
    target.version = "1.0.0";
    target.type = "executable";
    target.sources = {"src/main.cpp"};
    target.options = {"position-independent-executable", "stack-protector-all"};
    target.link_libraries = {"m"};
    target.include_directories = {"src"};
    project_descriptor project;
    project.targets.push_back(std::move(target));
    // dump(2) indents by two and ends without a line feed, so exactly one is added here.
    return to_json(project).dump(2) + "\n";
}

std::string manifest_generator::generate_toolchain_json_template(std::string_view name) {
    // The name is the only part that varies: asking for "clang" still gives /usr/bin/c++ as
    // compiler and linker. The option table comes from compiler_options::gnu, so a change there
    // changes this template too.
    const toolchain_descriptor toolchain = ze::pm::toolchain()
                                               .name_set(std::string(name))
                                               .version_set("generic")
                                               .language_set("c++")
                                               .compiler_executable_set("/usr/bin/c++")
                                               .compiler_options_set({"-pthread"})
                                               .archiver_executable_set("/usr/bin/ar")
                                               .archiver_options_set({"rcs"})
                                               .linker_executable_set("/usr/bin/c++")
                                               .linker_options_set({"-fPIC", "-shared"})
                                               .object_build_options_set({"-fPIC"})
                                               .sysroot_set("/")
                                               .staging_directory_set(".pelk/staging")
                                               .package_manager_set("archive")
                                               .option_mappings_set(compiler_options::gnu)
                                               .create();
    return to_json(toolchain).dump(2) + "\n";
}

}  // namespace ze::pm::generators
