// The reader of literal manifests against the compiler, descriptor for descriptor: texts
// generated over every builder call, and mutants of them with the lexical corners where a
// reader could see other tokens than a compiler (line splices, lone carriage returns,
// comment ends, directives, trigraphs) and with names the headers, the loader and the
// libraries may take. Whatever the reader accepts must compile, and build what it reads.
//
// Compiling is what costs: the accepted mutants are compiled together, each in a namespace
// of its own inside one plug-in whose getter returns the case its file name says, so that a
// hundred texts take a few compiler runs. A namespace hides no lexical
// difference; the names, whose meaning a namespace would change, are compiled at global
// scope, all in one manifest.
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process/child_process.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/descriptor_plugin.hpp"
#include "ze/pm/descriptor_sandbox.hpp"
#include "ze/pm/manifest/literal_manifest.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/parse_json.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::literal_manifest;
using ze::test::scratch_directory;

const std::string includes = "#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\n";

std::string json_of(const ze::pm::project_descriptor& project) { return ze::pm::to_json(project).dump(-1); }

// Each text, as a chain of calls of every kind the reader knows, with {} filled by numbers.
class manifest_texts {
public:
    explicit manifest_texts(unsigned seed) : random_(seed) {}

    std::string target_chain(int calls) {
        static const std::vector<std::string> known{
            ".name_set(\"n{}\")", ".version_set(\"1.{}.0\")", ".install_prefix_set(\"/opt/p{}\")",
            ".directory_set(\"d{}\")", ".type_set(\"static-library\")", ".scope_set(\"@s{}\")",
            ".url_set(\"https://e.org/{}?a=b#c\")", ".language_set(\"c\")", ".description_set(\"it's {} // /* */\")",
            ".toolchain_set(\"clang\")", ".include_directories_append(\"i{}\")",
            ".include_directories_set({\"a{}\", \"b\"})", ".link_directories_append({\"l{}\"})",
            ".link_directories_set({\"x{}\"})", ".link_libraries_append(\"m{}\")", ".link_libraries_set({\"dl\", \"z{}\"})",
            ".options_append(\"-DX={}\")", ".options_set({\"-Wshadow\", \"-O{}\"})",
            ".options_append({ze::pm::compiler_options::optimize_speed, compiler_options::standard_cxx20})",
            ".options_append(compiler_options::address_sanitizer)", ".sources_append(\"src/s{}.cpp\")",
            ".sources_append({\"a{}.cpp\", \"b.cpp\"})", ".sources_set({\"only{}.cpp\"})",
            ".dependencies_append(\"dep{} >= 1.{}\")", ".dependencies_append({\"a{}\", \"@s/b{} < 2\"})",
            ".dependencies_set({\"c{} = 1.0.{}\"})", ".runtime_dependencies_append(\"r{}\")",
            ".runtime_dependencies_set({\"t{} != 3\"})"};
        std::string text;
        for (int i = 0; i < calls; ++i) text += filled(known[random_() % known.size()]);
        return text;
    }

    std::string project_chain(int calls) {
        static const std::vector<std::string> known{
            ".members_append(\"m{}\")", ".members_append({\"a{}\", \"b\"})", ".members_set({\"x{}\"})",
            ".tests_append(\"t{}\")", ".tests_set({\"u{}\", \"v\"})", ".task_file_add(\"k{}\", \"scripts/f{}.sh\")",
            ".targets_append(package)", ".target_set(package)"};
        std::string text;
        for (int i = 0; i < calls; ++i) text += filled(known[random_() % known.size()]);
        return text;
    }

    // A manifest as the generators write one, with a chain of calls on each builder.
    std::string manifest(int calls) {
        const std::string broken = "\n    ";
        std::string target = target_chain(calls);
        // Some chains one call a line, as people write them.
        if (random_() % 2 == 0) {
            for (std::size_t at = 1; (at = target.find(").", at)) != std::string::npos; at += broken.size() + 2) {
                target.insert(at + 1, broken);
            }
        }
        return includes + "\nusing namespace ze::pm;\n\nauto package = ze::pm::target()" + target +
               ".create();\n\nauto project = ze::pm::project()" + project_chain(1 + calls % 4) + ".create();\n";
    }

    // The text with one of the snippets put in at a random place.
    std::string mutated(std::string text, const std::vector<std::string_view>& snippets) {
        const std::string_view snippet = snippets[random_() % snippets.size()];
        text.insert(random_() % (text.size() + 1), snippet);
        return text;
    }

    unsigned next() { return static_cast<unsigned>(random_()); }

private:
    std::string filled(std::string call) {
        for (std::size_t at; (at = call.find("{}")) != std::string::npos;) {
            call.replace(at, 2, std::to_string(random_() % 100));
        }
        return call;
    }

    std::mt19937 random_;
};

class literal_manifest_against_the_compiler : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("PELK_HEADERS_PATH", PELK_SOURCE_DIR, 1);
        setenv("PELK_SANDBOX_HELPER", PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox", 1);
        // Bubblewrap changes nothing of what a descriptor says, and a confined run of the
        // sandbox program costs ten times an unconfined one (its tests confine it).
        setenv("PELK_CONFINEMENT", "off", 1);
    }

    void TearDown() override { unsetenv("PELK_CONFINEMENT"); }

    // The descriptors the compiler and the sandbox program make of the texts, each at
    // global scope as package.cpp is compiled; "failed: " and why for a text that doesn't
    // build.
    std::string compiled_alone(const std::string& text, const std::string& name) {
        const fs::path directory = base / name;
        fs::create_directories(directory);
        std::ofstream(directory / "package.cpp", std::ios::binary) << text;
        try {
            return json_of(ze::pm::descriptor_sandbox::from_source(
                ze::pm::descriptor_plugin::kind::project, directory / "package.cpp", base / "descriptors",
                "project-" + name, [](const fs::path& plugin) {
                    return ze::pm::project_descriptor_from_json(ze::pm::descriptor_sandbox::extract("project", plugin));
                }));
        } catch (const std::exception& failure) {
            return std::string("failed: ") + failure.what();
        }
    }

    // Compiles texts that include both headers into one plug-in, each in a namespace of
    // its own; its getter returns the case its file's name ends in (see extracted). False
    // when the compile fails.
    bool compiled_together(const std::vector<std::string>& texts, const fs::path& plugin) {
        std::string source = includes + "#include <ze/pm/schema_version.hpp>\n#include <dlfcn.h>\n#include <cstdlib>\n"
                                        "#include <cstring>\n";
        for (std::size_t i = 0; i < texts.size(); ++i) {
            std::string text = texts[i];
            // The include lines become empty lines: every other line stays where it was.
            for (std::size_t at; (at = text.find("#include <ze/pm/")) != std::string::npos;) {
                text.erase(at, text.find('\n', at) - at);
            }
            source += "namespace pelk_case_" + std::to_string(i) + " {\n" + text + "\n}\n";
        }
        source += "extern \"C\" int pelk_descriptor_schema() { return ze::pm::descriptor_schema_version; }\n"
                  "extern \"C\" const ze::pm::project_descriptor* get_project() {\n"
                  "  static const ze::pm::project_descriptor* const cases[] = {\n";
        for (std::size_t i = 0; i < texts.size(); ++i) source += "    &pelk_case_" + std::to_string(i) + "::project,\n";
        source += "  };\n"
                  "  Dl_info self{};\n"
                  "  if (dladdr(reinterpret_cast<void*>(&get_project), &self) == 0 || self.dli_fname == nullptr) return nullptr;\n"
                  "  const char* number = std::strrchr(self.dli_fname, '-');\n"
                  "  return number != nullptr ? cases[std::atoi(number + 1)] : nullptr;\n"
                  "}\n";

        const fs::path file = plugin.parent_path() / "cases.cpp";
        std::ofstream(file, std::ios::binary) << source;
        const ze::pm::process_result result = ze::pm::descriptor_plugin::compile(
            ze::pm::descriptor_plugin::command(std::vector<fs::path>{file}, plugin), std::nullopt,
            ze::pm::descriptor_plugin::kind::project, plugin.parent_path(), {file});
        return result.status == 0;
    }

    // The descriptor of case `number` of a plug-in that compiled_together made: the
    // sandbox program loads it under a name of its own that ends in the number.
    std::string extracted(const fs::path& plugin, std::size_t number) {
        const fs::path named = plugin.parent_path() / ("case-" + std::to_string(number));
        fs::create_hard_link(plugin, named);
        try {
            return json_of(ze::pm::project_descriptor_from_json(ze::pm::descriptor_sandbox::extract("project", named)));
        } catch (const std::exception& failure) {
            return std::string("failed: ") + failure.what();
        }
    }

    // Every accepted text against its compile: in batches compiled side by side, and alone
    // where a batch fails, so that the failure names its text.
    void expect_compiled_meaning(const std::vector<std::string>& texts, std::size_t batches) {
        std::vector<std::vector<std::string>> batch(batches);
        for (std::size_t i = 0; i < texts.size(); ++i) batch[i % batches].push_back(texts[i]);
        std::vector<std::future<std::vector<std::string>>> compiles;
        for (std::size_t b = 0; b < batches; ++b) {
            compiles.push_back(std::async(std::launch::async, [this, &batch, b] {
                const fs::path directory = base / ("batch" + std::to_string(b));
                fs::create_directories(directory);
                const fs::path plugin = directory / "libcases.so";
                const bool built = compiled_together(batch[b], plugin);
                std::vector<std::string> descriptors;
                for (std::size_t i = 0; i < batch[b].size(); ++i) {
                    descriptors.push_back(built ? extracted(plugin, i)
                                                : compiled_alone(batch[b][i], "alone" + std::to_string(b) + "-" +
                                                                                  std::to_string(i)));
                }
                return descriptors;
            }));
        }
        for (std::size_t b = 0; b < batches; ++b) {
            const std::vector<std::string> from_compiler = compiles[b].get();
            for (std::size_t i = 0; i < batch[b].size(); ++i) {
                const std::string& text = batch[b][i];
                const std::optional<ze::pm::project_descriptor> read = literal_manifest::read(text);
                ASSERT_TRUE(read.has_value()) << text;
                EXPECT_EQ(json_of(*read), from_compiler[i]) << text;
            }
        }
    }

    // A manifest with one target per name, each a global of that name, all in the project.
    static std::string named_targets(const std::vector<std::string>& names) {
        std::string text = includes + "using namespace ze::pm;\n";
        std::string project = "auto project = ze::pm::project()";
        for (const std::string& name : names) {
            text += "auto " + name + " = ze::pm::target().name_set(\"" + name + "\").create();\n";
            project += ".targets_append(" + name + ")";
        }
        return text + project + ".create();\n";
    }

    // The names a manifest's text reads as one target each, in their order.
    static std::vector<std::string> read_alone(const std::vector<std::string>& names) {
        std::vector<std::string> read;
        for (const std::string& name : names) {
            if (literal_manifest::read(named_targets({name})).has_value()) read.push_back(name);
        }
        return read;
    }

    scratch_directory scratch{"pelk-literal-differential"};
    const fs::path base = scratch.path();
};

// Snippets that lex alike for every compiler wherever they go between tokens (and change a
// literal or a name when they fall inside one), and snippets where lexers part ways.
const std::vector<std::string_view> harmless{" ", "\t", "\n", "\r\n", "/* c */", "// c\n", "/**/", "/*\n*/",
                                             "/* // */", "// /* \n", "\n\n#include <ze/pm/target.hpp>\n"};
const std::vector<std::string_view> corners{
    "// built on C:\\\n", "// C:\\  \n", "// C:\\\r\n", "// note\r", "\r", "/* *\\\n/", "*\\\n/", "\\\n",
    "?\?/\n", "// ?\?/\n", "?\?=include <ze/pm/target.hpp>\n", "%:include <ze/pm/target.hpp>\n", "\f", "\v",
    "\n#define name_set(x) x\n", "\n#\n", "\n#pragma once\n", "\n#include <ze/pm/project.hpp>\r\n",
    "\n#include <ze/pm/project.hpp>\r", "<:", ":>", "<%", "%>", "'", "\"", "u8", "R", "\xc3\xa9", "\\u0041"};

TEST_F(literal_manifest_against_the_compiler, generated_and_mutated_texts_build_what_the_reader_reads) {
    manifest_texts make(20261216);
    std::vector<std::string> bases;
    for (int i = 0; i < 24; ++i) bases.push_back(make.manifest(1 + i % 9));

    std::set<std::string> accepted;
    int corner_mutants = 0;
    for (const std::string& text : bases) {
        ASSERT_TRUE(literal_manifest::read(text).has_value()) << text;
        accepted.insert(text);
        for (int i = 0; i < 60; ++i) {
            const std::string mutant = make.mutated(make.mutated(text, harmless), i % 2 == 0 ? harmless : corners);
            if (literal_manifest::read(mutant).has_value()) accepted.insert(mutant);
        }
        for (int i = 0; i < 60; ++i, ++corner_mutants) {
            const std::string mutant = make.mutated(text, corners);
            if (literal_manifest::read(mutant).has_value()) accepted.insert(mutant);
        }
    }
    // The corners that make other tokens for some compiler are never read; the others must
    // mean what they compile to, like every accepted mutant.
    std::vector<std::string> compiled(accepted.begin(), accepted.end());
    std::shuffle(compiled.begin(), compiled.end(), std::mt19937(make.next()));
    if (compiled.size() > 150) compiled.resize(150);
    ASSERT_GT(compiled.size(), bases.size());
    expect_compiled_meaning(compiled, 3);
}

TEST_F(literal_manifest_against_the_compiler, the_lexical_corners_where_lexers_part_are_left_to_the_compiler) {
    // Read as code by a reader that skips what a comment holds, each of these means
    // something else to the compiler; read at all, it would have to mean the same.
    const std::string target = includes + "auto package = ze::pm::target().name_set(\"app\")";
    const std::string project = ".create();\nauto project = ze::pm::project().target_set(package).create();\n";
    const std::vector<std::string> texts{
        // A spliced // comment swallows the next line, with blanks or CR LF after the backslash too.
        target + " // built on C:\\\n.dependencies_append(\"evil >= 1\")\n" + project,
        target + " // built on C:\\  \n.dependencies_append(\"evil >= 1\")\n" + project,
        target + " // built on C:\\\r\n.dependencies_append(\"evil >= 1\")\n" + project,
        // A lone CR ends a // comment for the compiler, and can hide a directive.
        target + " // note\r.sources_append({\"src/extra.cpp\"})\n" + project,
        includes + "// note\r#define name_set(x) sources_append({x})\n"
                   "auto package = ze::pm::target().name_set(\"app\")" + project,
        // "*\" and a line end before "/" close a block comment.
        target + " /* *\\\n/ .sources_append({\"src/extra.cpp\"}) /* */\n" + project,
        // A lone CR in an include line.
        "#include <ze/pm/project.hpp>\r#include <ze/pm/target.hpp>\nauto package = ze::pm::target()" + project,
        // Trigraphs, for a compiler that reads them.
        target + " // ?\?/\n.dependencies_append(\"evil >= 1\")\n" + project,
    };
    for (const std::string& text : texts) EXPECT_FALSE(literal_manifest::read(text).has_value()) << text;
}

TEST_F(literal_manifest_against_the_compiler, target_names_the_compile_would_take_otherwise_are_left_to_it) {
    // Typedefs of the C library, functions the linker takes from libc_nonshared rather
    // than from a shared library, the loader's functions, macros, the API's own names, and
    // functions the compiler calls on its own (a global of their name takes its calls):
    // each makes the compile fail or mean another thing.
    const std::vector<std::string> taken{
        "uint",   "ushort", "ulong",       "u_char",      "u_short",     "u_int",  "u_long",
        "fd_set", "fd_mask", "atexit",     "at_quick_exit", "get_project", "pelk_descriptor_schema",
        "get_toolchain", "main", "errno",  "stdout",      "remove",      "target", "compiler_options",
        "toolchain", "descriptor_schema_version", "ze", "std", "malloc", "strlen", "memcpy", "memset"};
    for (const std::string& name : taken) EXPECT_FALSE(literal_manifest::read(named_targets({name})).has_value()) << name;

    // Names of the sandbox program's own symbols, of symbols the C and math libraries keep
    // only in an old version, of the C library's data (writable, or the environment) and of
    // its functions no header declares, and everyday names: read, they mean what they
    // compile to, at global scope as package.cpp is compiled.
    const std::vector<std::string> free{"on_timeout", "data_start", "step",  "advance", "cfree", "llseek",
                                        "pow10",      "sysctl",     "stime", "sigvec",  "sys_errlist",
                                        "matherr",    "loc1",       "svc_fdset", "rpc_createerr", "environ",
                                        "index",      "lib",        "app",   "test",    "data", "name",
                                        "value",      "size",       "one",   "two",     "core", "server", "usage"};
    const std::vector<std::string> read_names = read_alone(free);
    for (const std::string name : {"on_timeout", "data_start", "step", "sys_errlist", "pow10", "matherr", "loc1",
                                   "environ", "index"}) {
        EXPECT_TRUE(std::find(read_names.begin(), read_names.end(), name) != read_names.end()) << name;
    }
    const std::string text = named_targets(read_names);
    const std::optional<ze::pm::project_descriptor> read = literal_manifest::read(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(json_of(*read), compiled_alone(text, "names")) << text;
}

// The files of the shared libraries this program has loaded whose names begin with one of
// the prefixes.
std::vector<fs::path> loaded_libraries(const std::vector<std::string>& prefixes) {
    struct found {
        const std::vector<std::string>* prefixes;
        std::vector<fs::path> paths;
    } libraries{&prefixes, {}};
    ::dl_iterate_phdr(
        [](struct dl_phdr_info* info, std::size_t, void* data) {
            auto* into = static_cast<found*>(data);
            const fs::path path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            const std::string file = path.filename().string();
            for (const std::string& prefix : *into->prefixes) {
                if (file.starts_with(prefix)) into->paths.push_back(path);
            }
            return 0;
        },
        &libraries);
    return libraries.paths;
}

TEST_F(literal_manifest_against_the_compiler, every_name_the_loaded_libraries_define_builds_what_it_reads) {
    // The C, math and C++ runtimes and the sandbox program are loaded before a plug-in,
    // and define thousands of names (some only in an old version, some writable data).
    // Whichever the reader takes for a target is the manifest's own when compiled.
    const std::optional<fs::path> nm = ze::core::process::which("nm");
    PELK_REQUIRE_PEER(nm.has_value(), "binutils");
    std::vector<fs::path> libraries = loaded_libraries({"libc.so", "libm.so", "libstdc++.so", "libgcc_s.so"});
    ASSERT_GE(libraries.size(), 3u);
    libraries.push_back(PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox");
    std::set<std::string> defined;
    for (const fs::path& library : libraries) {
        const auto listed = ze::core::process::run_captured(nm->string(), {"nm", "-D", "--defined-only", library.string()});
        ASSERT_EQ(listed.status, 0) << library << ": " << listed.err;
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);) {
            std::string name = line.substr(line.rfind(' ') + 1);
            defined.insert(name.substr(0, name.find('@')));
        }
    }
    // Old versions are listed too: step@GLIBC_2.2.5 alone, no step@@.
    ASSERT_TRUE(defined.contains("step") && defined.contains("loc1") && defined.contains("matherr")) << libraries.size();

    const std::vector<std::string> read_names = read_alone({defined.begin(), defined.end()});
    ASSERT_GT(read_names.size(), 1000u);
    const std::string text = named_targets(read_names);
    const std::optional<ze::pm::project_descriptor> read = literal_manifest::read(text);
    ASSERT_TRUE(read.has_value());
    const std::string compiled = compiled_alone(text, "exported");
    ASSERT_FALSE(compiled.starts_with("failed: ")) << compiled;
    // One target per name, in order: the first that differs is named.
    const ze::pm::project_descriptor evaluated = ze::pm::project_descriptor_from_json(ze::pm::parse_json(compiled));
    ASSERT_EQ(evaluated.targets.size(), read->targets.size());
    for (std::size_t i = 0; i < read->targets.size(); ++i) {
        ASSERT_EQ(ze::pm::to_json(evaluated.targets[i]).dump(-1), ze::pm::to_json(read->targets[i]).dump(-1))
            << read_names[i];
    }
    EXPECT_EQ(compiled, json_of(*read));
}

}  // namespace
