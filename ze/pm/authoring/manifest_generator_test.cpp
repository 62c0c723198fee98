/*
 * Checks the generated texts in two ways. The plain tests compare paths, sources and JSON with
 * expected values, so a change to a template's wording or spacing has to be made here as well. The
 * generated_project tests write the files to a scratch directory, load the manifests through the
 * manifest loader, then compile and run the programs with a real compiler. The second group
 * therefore needs a shell and a C++20 compiler, and catches text that looks right but does not
 * build.
 */
#include "ze/pm/authoring/manifest_generator.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/model/parse_json.hpp"

namespace {

using ze::test::run_shell;
using ze::test::scratch_directory;
using ze::test::write_file;

using ze::pm::generators::manifest_generator;
using files = std::vector<std::pair<std::string, std::string>>;

// The 18 spaces in front of each builder call in a generated manifest; it has to match the
// indentation written out in the generator.
const std::string indent(18, ' ');

// Keeps the order of the files, so comparing the result also checks that "package.cpp" comes
// first.
std::vector<std::string> paths_of(const files& f) {
    std::vector<std::string> out;
    for (const auto& [path, content] : f) out.push_back(path);
    return out;
}

// With tests and example both off, the project line goes straight from target_set to create.
TEST(manifest_generator, executable_project) {
    const files f = manifest_generator::project_files("demo", "executable", false, false);
    // An ASSERT, because the checks below index f[0] and f[1] and must not run on a shorter list.
    ASSERT_EQ(paths_of(f), (std::vector<std::string>{"package.cpp", "src/main.cpp"}));
    EXPECT_EQ(f[0].second,
              "#include <ze/pm/project.hpp>\n"
              "#include <ze/pm/target.hpp>\n"
              "\n"
              "using namespace ze::pm;\n"
              "\n"
              "auto package = ze::pm::target()\n" +
                  indent + ".name_set(\"demo\")\n" + indent + ".version_set(\"0.1.0\")\n" + indent +
                  ".type_set(\"executable\")\n" + indent + ".sources_append({\"src/*.cpp\"})\n" + indent +
                  ".create();\n"
                  "\n"
                  "auto project = ze::pm::project().target_set(package).create();\n");
    EXPECT_EQ(f[1].second,
              "#include <iostream>\n"
              "\n"
              "int main() {\n"
              "  std::cout << \"Hello from demo\\n\";\n"
              "  return 0;\n"
              "}\n");
}

// The hyphen in the name separates its two forms: paths, includes and manifest strings must keep
// "my-lib", while the namespace must be "my_lib".
TEST(manifest_generator, library_with_tests_and_example) {
    const files f = manifest_generator::project_files("my-lib", "static-library", true, true);
    ASSERT_EQ(paths_of(f), (std::vector<std::string>{"package.cpp", "include/my-lib/my-lib.hpp", "src/my-lib.cpp",
                                                     "tests/package.cpp", "tests/src/main.cpp", "example/package.cpp",
                                                     "example/src/main.cpp"}));
    // Pins the order of the calls as well as their text: sources before include directories, and
    // members before tests.
    EXPECT_EQ(f[0].second,
              "#include <ze/pm/project.hpp>\n"
              "#include <ze/pm/target.hpp>\n"
              "\n"
              "using namespace ze::pm;\n"
              "\n"
              "auto package = ze::pm::target()\n" +
                  indent + ".name_set(\"my-lib\")\n" + indent + ".version_set(\"0.1.0\")\n" + indent +
                  ".type_set(\"static-library\")\n" + indent + ".sources_append({\"src/*.cpp\"})\n" + indent +
                  ".include_directories_append({\"include\"})\n" + indent +
                  ".create();\n"
                  "\n"
                  "auto project = "
                  "ze::pm::project().target_set(package).members_append(\"example\").tests_append(\"tests\").create();"
                  "\n");
    EXPECT_EQ(f[1].second,
              "#pragma once\n"
              "\n"
              "namespace my_lib {\n"
              "\n"
              "int answer();\n"
              "\n"
              "} // namespace my_lib\n");
    EXPECT_EQ(f[2].second,
              "#include \"my-lib/my-lib.hpp\"\n"
              "\n"
              "namespace my_lib {\n"
              "\n"
              "int answer() { return 42; }\n"
              "\n"
              "} // namespace my_lib\n");
    // The sub-project names itself "my-lib-tests" and depends on "my-lib"; its own project line
    // has no members or tests.
    EXPECT_EQ(f[3].second,
              "#include <ze/pm/project.hpp>\n"
              "#include <ze/pm/target.hpp>\n"
              "\n"
              "using namespace ze::pm;\n"
              "\n"
              "auto package = ze::pm::target()\n" +
                  indent + ".name_set(\"my-lib-tests\")\n" + indent + ".version_set(\"0.1.0\")\n" + indent +
                  ".type_set(\"executable\")\n" + indent + ".sources_append({\"src/*.cpp\"})\n" + indent +
                  ".dependencies_append({\"my-lib\"})\n" + indent +
                  ".create();\n"
                  "\n"
                  "auto project = ze::pm::project().target_set(package).create();\n");
    EXPECT_EQ(f[4].second,
              "#include <my-lib/my-lib.hpp>\n"
              "\n"
              "// The exit code is the result: `pelk test` fails when it is not zero.\n"
              "int main() { return my_lib::answer() == 42 ? 0 : 1; }\n");
    // The name is enough here, because the example's manifest comes from the same function as the
    // tests' manifest compared in full above.
    EXPECT_NE(f[5].second.find(".name_set(\"my-lib-example\")"), std::string::npos);
    EXPECT_EQ(f[6].second,
              "#include <my-lib/my-lib.hpp>\n"
              "\n"
              "#include <iostream>\n"
              "\n"
              "int main() {\n"
              "  std::cout << \"The answer is \" << my_lib::answer() << \"\\n\";\n"
              "  return 0;\n"
              "}\n");
}

// Covers the header-library case, where answer() moves into the header, and then compares shared
// with static libraries.
TEST(manifest_generator, header_and_shared_libraries) {
    const files header = manifest_generator::project_files("h", "header-library", true, false);
    ASSERT_EQ(paths_of(header),
              (std::vector<std::string>{"package.cpp", "include/h/h.hpp", "tests/package.cpp", "tests/src/main.cpp"}));
    EXPECT_EQ(header[1].second, "#pragma once\n\nnamespace h {\n\ninline int answer() { return 42; }\n\n} // namespace h\n");
    // With no src directory, the manifest must not mention sources at all.
    EXPECT_EQ(header[0].second.find("sources_append"), std::string::npos);
    // The include call must follow the type directly, which shows that the missing sources call
    // leaves no blank line behind.
    EXPECT_NE(header[0].second.find(".type_set(\"header-library\")\n" + indent +
                                    ".include_directories_append({\"include\"})\n" + indent + ".create();\n"),
              std::string::npos);
    // With tests on and example off, tests_append follows target_set with no members_append
    // between them.
    EXPECT_NE(header[0].second.find(".target_set(package).tests_append(\"tests\").create();\n"), std::string::npos);

    // A shared library is laid out like a static one, apart from the type.
    const files shared = manifest_generator::project_files("my-lib", "shared-library", false, true);
    const files static_lib = manifest_generator::project_files("my-lib", "static-library", false, true);
    // Equal path lists also mean equal sizes, so the loop below can use one index for both.
    ASSERT_EQ(paths_of(shared), paths_of(static_lib));
    for (std::size_t i = 0; i < shared.size(); ++i) {
        std::string expected = static_lib[i].second;
        // Only "package.cpp", at index 0, names the type. The 14 is the length of
        // "static-library"; if the text were not found, replace would throw std::out_of_range and
        // the test would fail.
        if (i == 0) expected.replace(expected.find("static-library"), 14, "shared-library");
        EXPECT_EQ(shared[i].second, expected) << shared[i].first;
    }
}

// Runs every type with tests and example switched on, so each kind of generated file is looked at,
// with a name that also needs the identifier form.
TEST(manifest_generator, every_text_ends_with_one_line_feed) {
    for (const char* type : {"executable", "static-library", "shared-library", "header-library"}) {
        for (const auto& [path, content] : manifest_generator::project_files("x-y", type, true, true)) {
            // The size is unsigned, so size() - 2 would wrap round on a shorter text; the ASSERT
            // stops the test before that index is used.
            ASSERT_GE(content.size(), 2u);
            EXPECT_EQ(content.back(), '\n') << type << " " << path;
            // The byte before the last must differ from a line feed, which is what limits the
            // ending to one.
            EXPECT_NE(content[content.size() - 2], '\n') << type << " " << path;
        }
    }
    for (const std::string& text : {manifest_generator::generate_package_json_template("app"),
                                    manifest_generator::generate_toolchain_json_template("gcc")}) {
        EXPECT_EQ(text.back(), '\n');
        EXPECT_NE(text[text.size() - 2], '\n');
    }
}

// Reads the template back through the JSON parser, so most checks depend on the values and not on
// the layout.
TEST(manifest_generator, package_json_template) {
    const std::string text = manifest_generator::generate_package_json_template("app");
    const auto document = ze::pm::parse_json(text);
    EXPECT_EQ(std::get<std::int64_t>(document["schema"].value), 6);
    const auto& target = document["target"];
    EXPECT_EQ(target["name"].as_string(), "app");
    EXPECT_EQ(target["version"].as_string(), "1.0.0");
    EXPECT_EQ(target["type"].as_string(), "executable");
    // The generator does not set language or toolchain; these two values come from the
    // descriptor's defaults and fix them as part of the template.
    EXPECT_EQ(target["language"].as_string(), "c++");
    EXPECT_EQ(target["toolchain"].as_string(), "g++");
    // dump(-1) gives the compact form without line breaks or spaces, so a whole array can be
    // compared as one string.
    EXPECT_EQ(target["sources"].dump(-1), "[\"src/main.cpp\"]");
    EXPECT_EQ(target["options"].dump(-1), "[\"position-independent-executable\",\"stack-protector-all\"]");
    EXPECT_EQ(target["link_libraries"].dump(-1), "[\"m\"]");
    EXPECT_EQ(target["include_directories"].dump(-1), "[\"src\"]");
    // Empty lists are written out as [] and not left out of the document.
    EXPECT_EQ(target["dependencies"].dump(-1), "[]");
    EXPECT_EQ(document["members"].dump(-1), "[]");
    // Indented by two.
    EXPECT_EQ(text.substr(0, 16), "{\n  \"schema\": 6,");
    // Two names differ only in the name.
    std::string other = manifest_generator::generate_package_json_template("other");
    // The search includes the quotes so that it matches a whole JSON string; 7 is the length of
    // "other" with its two quotes.
    other.replace(other.find("\"other\""), 7, "\"app\"");
    EXPECT_EQ(other, text);
}

// Checks both the values set in the generator and some that come from elsewhere, such as the
// include prefix and the option table.
TEST(manifest_generator, toolchain_json_template) {
    const std::string text = manifest_generator::generate_toolchain_json_template("gcc");
    const auto document = ze::pm::parse_json(text);
    EXPECT_EQ(document["name"].as_string(), "gcc");
    EXPECT_EQ(document["version"].as_string(), "generic");
    EXPECT_EQ(document["compiler_executable"].as_string(), "/usr/bin/c++");
    EXPECT_EQ(document["compiler_options"].dump(-1), "[\"-pthread\"]");
    EXPECT_EQ(document["archiver_options"].dump(-1), "[\"rcs\"]");
    EXPECT_EQ(document["linker_options"].dump(-1), "[\"-fPIC\",\"-shared\"]");
    EXPECT_EQ(document["object_build_options"].dump(-1), "[\"-fPIC\"]");
    EXPECT_EQ(document["package_manager"].as_string(), "archive");
    EXPECT_EQ(document["include_directory_prefix"].as_string(), "-I");
    const auto& options = document["options"].as_object();
    // An ASSERT, since front() and back() below are undefined on an empty list. The count, the
    // first entry and the last entry together notice an option that is added, removed or moved at
    // either end.
    ASSERT_EQ(options.size(), 22u);
    EXPECT_EQ(options.front().first, "position-independent-code");
    EXPECT_EQ(options.back().first, "coverage");
    // An option can carry flags for both steps: the sanitizer has to be given when linking too,
    // while warnings-all below has an empty link list.
    EXPECT_EQ(document["options"]["address-sanitizer"].dump(-1),
              "{\"compile\":[\"-fsanitize=address\",\"-fno-omit-frame-pointer\"],\"link\":[\"-fsanitize=address\"]}");
    EXPECT_EQ(document["options"]["warnings-all"].dump(-1), "{\"compile\":[\"-Wall\"],\"link\":[]}");
    std::string other = manifest_generator::generate_toolchain_json_template("clang");
    // Replacing the first quoted "clang" must be enough to make the texts equal, which shows that
    // the name affects nothing else in the template.
    other.replace(other.find("\"clang\""), 7, "\"gcc\"");
    EXPECT_EQ(other, text);
}

// The generated sources are real C++: each project's manifest loads through the
// manifest loader, and its programs build and do what they say.
class generated_project : public ::testing::Test {
protected:
    // Paths in the list are relative with "/" separators, so joining them to root_ gives the place
    // of each file.
    void write(const files& f) {
        for (const auto& [path, content] : f) write_file(root_ / path, content);
    }

    // CXX wins when it is set; an empty value counts as unset. The result goes into a shell
    // command unquoted, so a value of several words is split into a program and its arguments.
    static std::string compiler() {
        const char* cxx = std::getenv("CXX");
        return cxx != nullptr && *cxx != '\0' ? cxx : "c++";
    }

    // Runs a shell command in the project; returns its exit status and output.
    std::pair<int, std::string> run(const std::string& command) {
        // The command is joined with "&&", so it does not run in some other directory if the cd
        // fails. The single quotes keep spaces in the path together.
        auto result = run_shell("cd '" + root_.string() + "' && " + command);
        return {result.status, std::move(result.output)};
    }

    // The project in a subdirectory, read and validated by the manifest loader: its
    // package.cpp is compiled and evaluated by the sandbox program.
    ze::pm::project_descriptor load(const std::string& subdirectory) {
        ::setenv("PELK_HEADERS_PATH", PELK_SOURCE_DIR, 1);
        ::setenv("PELK_SANDBOX_HELPER", PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox", 1);
        // The two variables are set for the whole process before the loader runs, replacing
        // earlier values, and they stay set afterwards. The second directory lies inside root_, so
        // it goes away when a test clears the project.
        return ze::pm::manifest_loader::load(root_ / subdirectory, root_ / "descriptors");
    }

    // Must stay declared before root_: members are initialized in the order of declaration, and
    // root_ reads its path from this one.
    scratch_directory scratch_{"pelk-generated"};
    const std::filesystem::path root_ = scratch_.path();
};

TEST_F(generated_project, executable_builds_and_greets) {
    write(manifest_generator::project_files("demo", "executable", false, false));
    const auto project = load("");
    ASSERT_EQ(project.targets.size(), 1u);
    EXPECT_EQ(project.targets[0].name, "demo");
    EXPECT_EQ(project.targets[0].type, "executable");
    EXPECT_EQ(project.targets[0].sources, (std::vector<std::string>{"src/main.cpp"}));
    // The program runs only if the compiler succeeded; otherwise the status is the compiler's and
    // the message below shows the collected output.
    auto [status, out] = run(compiler() + " -std=c++20 -o demo src/main.cpp && ./demo");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "Hello from demo\n");
}

// Takes each library type through the same steps: write the project, load its manifest, then build
// and run the test and example programs.
TEST_F(generated_project, libraries_pass_their_tests_and_examples) {
    // library_sources is what has to be compiled along with a program; it is empty for the header
    // library, whose only definition arrives through the include.
    struct row {
        const char* type;
        const char* library_sources;
    };
    for (const row& r : {row{"static-library", "src/my-lib.cpp"}, row{"shared-library", "src/my-lib.cpp"},
                         row{"header-library", ""}}) {
        // Clears what the previous type left behind. Without this, src/my-lib.cpp from the shared
        // library would still be there when the header library is loaded. The directory itself
        // goes too, so writing the files has to create it again.
        std::filesystem::remove_all(root_);
        write(manifest_generator::project_files("my-lib", r.type, true, true));
        const auto project = load("");
        ASSERT_EQ(project.targets.size(), 1u);
        EXPECT_EQ(project.targets[0].type, r.type);
        EXPECT_EQ(project.targets[0].include_directories, (std::vector<std::string>{"include"}));
        EXPECT_EQ(project.members, (std::vector<std::string>{"example"}));
        EXPECT_EQ(project.tests, (std::vector<std::string>{"tests"}));
        if (std::string(r.type) == "static-library") {
            // The test and example projects are the same for every type: read them once.
            for (const char* sub : {"tests", "example"}) {
                const auto child = load(sub);
                ASSERT_EQ(child.targets.size(), 1u);
                EXPECT_EQ(child.targets[0].name, std::string("my-lib-") + sub);
                // The dependency carries just the name; the other three parts are empty because
                // the generated call gives nothing else.
                EXPECT_EQ(child.targets[0].dependencies,
                          (std::vector<ze::pm::dependency_descriptor>{ze::pm::dependency_descriptor("my-lib", "", "", "")}));
            }
        }
        // The library's source is compiled straight into each program instead of being archived or
        // linked as a shared object, so this checks the generated code and not the packaging of
        // the type.
        const std::string build = compiler() + " -std=c++20 -Iinclude " + r.library_sources;
        // The generated test returns 0 only when answer() gives 42, so a zero status means that it
        // was built, ran and got the right value.
        auto [test_status, test_out] = run(build + " tests/src/main.cpp -o t && ./t");
        EXPECT_EQ(test_status, 0) << r.type << ": " << test_out;
        auto [example_status, example_out] = run(build + " example/src/main.cpp -o e && ./e");
        EXPECT_EQ(example_status, 0) << r.type;
        EXPECT_EQ(example_out, "The answer is 42\n") << r.type;
    }
}

}  // namespace
