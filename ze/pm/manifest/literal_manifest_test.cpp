#include "ze/pm/manifest/literal_manifest.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/descriptor_sandbox.hpp"
#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/workspace/installation.hpp"
#include "ze/pm/workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::literal_manifest;
using ze::test::scratch_directory;

class literal_manifests : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("PELK_HEADERS_PATH", PELK_SOURCE_DIR, 1);
        setenv("PELK_SANDBOX_HELPER", PELK_BINARY_DIR "/sandbox/pelk-descriptor-sandbox", 1);
    }

    // The descriptor's JSON as the compiler and the sandbox program make it.
    std::string compiled(const std::string& text, int number) {
        const fs::path directory = base / ("case" + std::to_string(number));
        fs::create_directories(directory);
        const fs::path manifest = directory / "package.cpp";
        std::ofstream(manifest, std::ios::binary) << text;
        try {
            const ze::pm::project_descriptor project = ze::pm::descriptor_sandbox::from_source(
                ze::pm::descriptor_plugin::kind::project, manifest, base / "descriptors",
                "project-" + std::to_string(number), [](const fs::path& plugin) {
                    return ze::pm::project_descriptor_from_json(
                        ze::pm::descriptor_sandbox::extract("project", plugin));
                });
            return ze::pm::to_json(project).dump(-1);
        } catch (const std::exception& failure) {
            return std::string("failed: ") + failure.what();
        }
    }

    // Every text read must mean what its compile means; compiled a few at a time.
    void expect_compiled_meaning(const std::vector<std::string>& texts) {
        std::vector<std::future<std::string>> compiles;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            compiles.push_back(std::async(std::launch::async, [this, &texts, i] {
                return compiled(texts[i], static_cast<int>(i));
            }));
            if (compiles.size() >= 4) compiles[compiles.size() - 4].wait();
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::string from_compiler = compiles[i].get();
            const std::optional<ze::pm::project_descriptor> read = literal_manifest::read(texts[i]);
            ASSERT_TRUE(read.has_value()) << texts[i];
            EXPECT_EQ(ze::pm::to_json(*read).dump(-1), from_compiler) << texts[i];
        }
    }

    // A directory of headers that are copies of pelk's own.
    fs::path copied_headers(const std::string& name) {
        const fs::path headers = base / name;
        fs::create_directories(headers / "ze" / "pm");
        for (const auto& entry : fs::directory_iterator(fs::path(PELK_SOURCE_DIR) / "ze" / "pm")) {
            if (entry.path().extension() == ".hpp") {
                fs::copy_file(entry.path(), headers / "ze" / "pm" / entry.path().filename());
            }
        }
        return headers;
    }

    scratch_directory scratch{"pelk-literal"};
    const fs::path base = scratch.path();
};

const std::string both = "#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\n";

TEST_F(literal_manifests, builder_chains_of_literals_mean_what_their_compile_means) {
    const std::vector<std::string> texts{
        // As pelk's generator writes one.
        both + "\nusing namespace ze::pm;\n\nauto package = ze::pm::target()\n    .name_set(\"app\")\n"
               "    .version_set(\"0.1.0\")\n    .type_set(\"executable\")\n    .sources_append({\"src/*.cpp\"})\n"
               "    .dependencies_append({\"fmt >= 10.2\"})\n    .create();\n\n"
               "auto project = ze::pm::project().target_set(package).tests_append(\"tests\").create();\n",
        // A workspace's root, with only the project header.
        "// The workspace.\n#include <ze/pm/project.hpp>\n\nauto project = ze::pm::project()"
        ".members_append({\"a\", \"b\"}).members_append(\"c\").tests_set({\"t1\", \"t2\"}).create();\n",
        // Every text setter, values with what looks like comments, braces and quotes of another kind.
        both + "auto lib = ze::pm::target().name_set(\"lib\").version_set(\"2.0.0-rc.1\").install_prefix_set(\"/opt/x\")"
               ".directory_set(\"d\").type_set(\"static-library\").scope_set(\"@acme\").url_set(\"https://e.org/a?b=c#d\")"
               ".language_set(\"c\").description_set(\"it's {odd} // not /* a comment */\").toolchain_set(\"clang\")"
               ".sources_append(\"src/**/*.c\").create();\nauto project = ze::pm::project().target_set(lib).create();\n",
        // List setters replace what was appended; appenders of one value and of several.
        both + "auto package = ze::pm::target().name_set(\"p\").sources_append({\"a.cpp\", \"b.cpp\"})"
               ".sources_set({\"c.cpp\"}).include_directories_append(\"inc\").include_directories_append({\"more\"})"
               ".link_directories_set({\"lib\", \"lib64\"}).link_libraries_append({\"m\", \"dl\"})"
               ".options_append(\"-fno-rtti\").options_set({\"-Wshadow\", \"threads\"}).create();\n"
               "auto project = ze::pm::project().target_set(package).create();\n",
        // Dependencies of each form the subset has, runtime ones too.
        both + "auto package = ze::pm::target().name_set(\"p\").dependencies_append(\"zlib\")"
               ".dependencies_append({\"@acme/json >= 1.2\", \"fmt = 10.2.1\"}).runtime_dependencies_append(\"tzdata\")"
               ".runtime_dependencies_set({\"ca-certificates < 3\"}).dependencies_set({\"fmt\"}).create();\n"
               "auto project = ze::pm::project().target_set(package).create();\n",
        // Option constants, qualified and through the namespace.
        both + "using namespace ze::pm;\nauto package = ze::pm::target().name_set(\"p\")"
               ".options_append({compiler_options::standard_cxx20, ze::pm::compiler_options::warnings_all})"
               ".options_append(compiler_options::address_sanitizer).description_set(compiler_options::threads)"
               ".create();\nauto project = ze::pm::project().target_set(package).create();\n",
        both + "auto package = ze::pm::target().options_append(ze::pm::compiler_options::standard_cxx23).create();\n"
               "auto project = ze::pm::project().target_set(package).create();\n",
        // Several targets, one unused, a chain of no calls, a task; comments, tabs and CRLF.
        both + "/* two\r\n   lines */\r\nauto one = ze::pm::target()\t.name_set(\"one\") // first\r\n.create();\r\n"
               "auto unused = ze::pm::target().create();\r\nauto two = ze::pm::target().name_set(\"two\").create();\r\n"
               "auto project = ze::pm::project().targets_append(one).targets_append(two).target_set(one)"
               ".task_file_add(\"lint\", \"scripts/lint.sh\").create();\r\n",
        // The project before its target variable is not needed; an empty project.
        "#include <ze/pm/project.hpp>\nauto project = ze::pm::project().create();",
        "#  include   <ze/pm/target.hpp>\n#include <ze/pm/project.hpp>\n#include <ze/pm/project.hpp>\n"
        "auto project = ze::pm::project().tests_append(\"\").create();\n",
    };
    expect_compiled_meaning(texts);
}

TEST_F(literal_manifests, the_examples_mean_what_their_compile_means) {
    std::vector<std::string> texts;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(PELK_SOURCE_DIR) / "examples")) {
        if (entry.path().filename() != "package.cpp") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(texts.empty());
    expect_compiled_meaning(texts);
}

TEST_F(literal_manifests, generated_chains_mean_what_their_compile_means) {
    // Calls drawn from every kind the subset reads, in random order and number.
    const std::vector<std::string> target_calls{
        ".name_set(\"n{}\")", ".version_set(\"1.{}\")", ".type_set(\"header-library\")",
        ".sources_append(\"s{}.cpp\")", ".sources_append({\"a{}\", \"b\"})", ".sources_set({\"only{}\"})",
        ".include_directories_append(\"i{}\")", ".link_libraries_set({\"m\", \"l{}\"})",
        ".options_append({ze::pm::compiler_options::optimize_speed, \"-DX={}\"})",
        ".options_append(ze::pm::compiler_options::coverage)", ".dependencies_append(\"dep{} >= 1.{}\")",
        ".dependencies_append({\"a{}\", \"@s/b{}\"})", ".dependencies_set({\"c{} < 2\"})",
        ".runtime_dependencies_append(\"r{}\")", ".url_set(\"u{}\")", ".language_set(\"c++\")"};
    const std::vector<std::string> project_calls{".members_append(\"m{}\")", ".tests_append({\"t{}\", \"u\"})",
                                                 ".members_set({\"x{}\"})", ".task_file_add(\"k{}\", \"f{}.sh\")",
                                                 ".targets_append(package)", ".target_set(package)"};
    std::mt19937 random(20261216);
    const auto chain = [&random](const std::vector<std::string>& calls, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            std::string call = calls[random() % calls.size()];
            for (std::size_t at; (at = call.find("{}")) != std::string::npos;) {
                call.replace(at, 2, std::to_string(random() % 100));
            }
            text += call;
        }
        return text;
    };
    std::vector<std::string> texts;
    for (int i = 0; i < 12; ++i) {
        texts.push_back(both + "auto package = ze::pm::target()" + chain(target_calls, 1 + i % 7) +
                        ".create();\nauto project = ze::pm::project()" + chain(project_calls, i % 4) +
                        ".create();\n");
    }
    expect_compiled_meaning(texts);
}

TEST(literal_manifest, declines_what_lies_outside_the_subset) {
    const std::string chain = ".name_set(\"p\").create();\nauto project = ze::pm::project().target_set(p).create();\n";
    const std::vector<std::string> texts{
        // Preprocessing beyond the two includes.
        both + "#include <string>\nauto p = ze::pm::target()" + chain,
        both + "#define NAME \"p\"\nauto p = ze::pm::target()" + chain,
        "#include \"ze/pm/project.hpp\"\n#include <ze/pm/target.hpp>\nauto p = ze::pm::target()" + chain,
        both + "auto p = ze::pm::target()" + chain + "#include <ze/pm/project.hpp>\n",
        both + "auto p = ze::pm::tar\\\nget()" + chain,
        // A header not included for what the text uses.
        "#include <ze/pm/project.hpp>\nauto p = ze::pm::target()" + chain,
        "#include <ze/pm/target.hpp>\nauto project = ze::pm::project().create();\n",
        "#include <ze/pm/project.hpp>\nauto project = ze::pm::project().tests_append("
        "ze::pm::compiler_options::threads).create();\n",
        // Literals that are not plain.
        both + "auto p = ze::pm::target().name_set(\"a\\n\")" + chain,
        both + "auto p = ze::pm::target().name_set(\"a\" \"b\")" + chain,
        both + "auto p = ze::pm::target().name_set(u8\"a\")" + chain,
        both + "auto p = ze::pm::target().name_set(R\"(a)\")" + chain,
        both + "auto p = ze::pm::target().name_set(\"a\"_s)" + chain,
        both + "auto p = ze::pm::target().name_set(\"caf\xc3\xa9\")" + chain,
        // Declarations of another form: const (internal linkage), a type, unqualified builders.
        both + "auto p = ze::pm::target()" + ".create();\nconst auto project = ze::pm::project().create();\n",
        both + "ze::pm::project_descriptor project = ze::pm::project().create();\n",
        both + "using namespace ze::pm;\nauto p = target()" + chain,
        both + "auto p = ::ze::pm::target()" + chain,
        // Names: taken by the headers or the C library, reserved, declared twice, used before
        // they are declared, or a project under another name.
        both + "auto remove = ze::pm::target().create();\nauto project = ze::pm::project().target_set(remove).create();\n",
        both + "using namespace ze::pm;\nauto target = ze::pm::target().create();\n"
               "auto project = ze::pm::project().target_set(target).create();\n",
        both + "auto size_t = ze::pm::target().create();\nauto project = ze::pm::project().create();\n",
        both + "auto _p = ze::pm::target().create();\nauto project = ze::pm::project().create();\n",
        both + "auto p = ze::pm::target().create();\nauto p = ze::pm::target()" + chain,
        both + "auto project = ze::pm::project().target_set(p).create();\nauto p = ze::pm::target().create();\n",
        both + "auto p = ze::pm::project().create();\n",
        both + "auto project = ze::pm::project().create();\nauto project = ze::pm::project().create();\n",
        both + "auto project = ze::pm::target().create();\n",
        // Calls: unknown, after create, missing create, wrong arguments.
        both + "auto p = ze::pm::target().name_set(\"p\").data_append({\"a\", \"b\"})" + chain,
        both + "auto p = ze::pm::target().create().name_set(\"p\")" + chain,
        both + "auto p = ze::pm::target().name_set(\"p\");\nauto project = ze::pm::project().create();\n",
        both + "auto p = ze::pm::target().sources_set(\"a.cpp\")" + chain,
        both + "auto p = ze::pm::target().sources_append({})" + chain,
        both + "auto p = ze::pm::target().sources_append({\"a\",})" + chain,
        both + "auto p = ze::pm::target().sources_append({{\"a\"}})" + chain,
        both + "auto p = ze::pm::target().name_set({\"p\"})" + chain,
        both + "auto p = ze::pm::target().options_append(ze::pm::compiler_options::no_such_option)" + chain,
        both + "auto p = ze::pm::target().options_append(compiler_options::threads)" + chain,
        both + "auto p = ze::pm::target().name_set(\"p\", \"q\")" + chain,
        // Anything else, and a text cut short.
        both + "static int side_effect = (setenv(\"X\", \"1\", 1), 0);\nauto p = ze::pm::target()" + chain,
        both + "auto p = ze::pm::target()" + chain + ";",
        both + "/* never closed",
        both + "auto p = ze::pm::target().name_set(\"p",
        both + "auto p = ze::pm::target()",
        both,
        "",
    };
    for (const std::string& text : texts) EXPECT_FALSE(literal_manifest::read(text).has_value()) << text;
}

TEST(literal_manifest, declines_a_dependency_text_the_builder_refuses) {
    // The compiled manifest fails in its static initialiser, with its own message.
    const std::string text = both + "auto p = ze::pm::target().dependencies_append(\"fmt >= \").create();\n"
                                    "auto project = ze::pm::project().target_set(p).create();\n";
    bool refused = false;
    try {
        ze::pm::dependency_descriptor("fmt >= ");
    } catch (const std::exception&) {
        refused = true;
    }
    EXPECT_EQ(literal_manifest::read(text).has_value(), !refused);
}

TEST(literal_manifest, leaves_a_text_that_builds_more_than_a_manifest_holds_to_the_compiler) {
    // One target of about a mebibyte of sources, which the project copies at each use:
    // a few uses are read, hundreds would cost this process memory that grows with the
    // square of the text, and go to the compiler, inside the sandbox's limits.
    std::string sources;
    for (int i = 0; i < 60000; ++i) sources += (i == 0 ? "\"src/" : ", \"src/") + std::to_string(i) + ".cpp\"";
    const auto text = [&sources](int uses) {
        std::string project = "auto project = ze::pm::project()";
        for (int i = 0; i < uses; ++i) project += ".targets_append(big)";
        return both + "auto big = ze::pm::target().sources_append({" + sources + "}).create();\n" + project +
               ".create();\n";
    };
    const std::optional<ze::pm::project_descriptor> few = literal_manifest::read(text(2));
    ASSERT_TRUE(few.has_value());
    ASSERT_EQ(few->targets.size(), 2u);
    EXPECT_EQ(few->targets.back().sources.size(), 60000u);
    EXPECT_FALSE(literal_manifest::read(text(400)).has_value());
    // Tokens are read one at a time: ten million of them cost nothing but the text.
    EXPECT_FALSE(literal_manifest::read(both + std::string(std::size_t{10} << 20, '(')).has_value());
    EXPECT_FALSE(literal_manifest::read(both + "auto project = ze::pm::project()" + std::string(std::size_t{10} << 20, '(')).has_value());
}

TEST_F(literal_manifests, reads_only_where_the_headers_are_pelks_own) {
    EXPECT_TRUE(literal_manifest::own_headers(ze::pm::installation::header_directories()));
    // Headers of another content: a compile would mean what they say.
    const fs::path other = copied_headers("headers");
    EXPECT_TRUE(literal_manifest::own_headers({other}));
    std::ofstream(other / "ze" / "pm" / "target.hpp", std::ios::app) << "// changed\n";
    EXPECT_FALSE(literal_manifest::own_headers({other}));
    EXPECT_FALSE(literal_manifest::own_headers({base / "missing", other}));
    // The first directory that has a header is the one a compile takes it from.
    EXPECT_TRUE(literal_manifest::own_headers({fs::path(PELK_SOURCE_DIR), other}));
    EXPECT_FALSE(literal_manifest::own_headers({base / "empty"}));
}

TEST_F(literal_manifests, the_loader_reads_a_literal_manifest_without_a_compile_and_compiles_any_other) {
    const fs::path literal = base / "literal";
    const fs::path other = base / "other";
    const std::string manifest = both + "auto package = ze::pm::target().name_set(\"app\").create();\n"
                                        "auto project = ze::pm::project().target_set(package).create();\n";
    for (const auto& [directory, text] : {std::pair{literal, manifest}, std::pair{other, "#include <string>\n" + manifest}}) {
        fs::create_directories(directory);
        std::ofstream(directory / "package.cpp", std::ios::binary) << text;
        const ze::pm::project_descriptor read = ze::pm::manifest_loader::read(directory, directory / "descriptors");
        ASSERT_EQ(read.targets.size(), 1u);
        EXPECT_EQ(read.targets.front().name, "app");
    }
    // Compiled: a plug-in; read: only the record of what its reading depends on.
    const auto plugins = [](const fs::path& directory) {
        std::size_t count = 0;
        std::error_code error;
        for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            count += it->path().extension() == ".so";
        }
        return count;
    };
    EXPECT_EQ(plugins(literal / "descriptors"), 0u);
    EXPECT_EQ(plugins(other / "descriptors"), 1u);
}

// Waits until the file system's clock has passed the last change of a file's status.
void clock_past_change(const fs::path& file) {
    struct ::stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    for (struct ::timespec now {}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                                   (now.tv_sec < status.st_ctim.tv_sec ||
                                    (now.tv_sec == status.st_ctim.tv_sec && now.tv_nsec <= status.st_ctim.tv_nsec));) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(literal_manifests, a_header_changed_while_a_manifest_is_read_is_read_again_next_time) {
    const fs::path headers = copied_headers("headers");
    setenv("PELK_HEADERS_PATH", headers.c_str(), 1);
    const fs::path project = base / "project";
    fs::create_directories(project);
    std::ofstream(project / "package.cpp", std::ios::binary)
        << both + "auto package = ze::pm::target().name_set(\"app\").create();\n"
                  "auto project = ze::pm::project().target_set(package).create();\n";
    const fs::path descriptors = project / "descriptors";
    const std::string stem = ze::pm::workspace::plugin_stem("project", project / "package.cpp");
    // Headers changed just as a reading starts may have changed during it: these were not.
    for (const auto& entry : fs::directory_iterator(headers / "ze" / "pm")) clock_past_change(entry.path());
    // Read, the record says what the reading depended on: the digest a session keys it by.
    ASSERT_EQ(ze::pm::manifest_loader::read(project, descriptors).targets.at(0).name, "app");
    ASSERT_TRUE(ze::pm::descriptor_plugin::reads_digest(descriptors, stem).has_value());

    // Read again, and while it is read (after its headers were found pelk's own), a header
    // is edited to the same size and given back its modification time.
    const struct ::timespec started = ze::pm::descriptor_plugin::read_start();
    ASSERT_TRUE(literal_manifest::own_headers({headers}));
    const fs::path header = headers / "ze" / "pm" / "target.hpp";
    const fs::file_time_type modified = fs::last_write_time(header);
    std::string text = ze::test::read_file(header);
    const std::size_t comment = text.find("// ");
    ASSERT_NE(comment, std::string::npos);
    text[comment + 3] = text[comment + 3] == 'x' ? 'y' : 'x';
    std::ofstream(header, std::ios::binary | std::ios::trunc) << text;
    fs::last_write_time(header, modified);
    // The record is written once the clock has passed the edit, as after any slower read.
    clock_past_change(header);
    ze::pm::descriptor_plugin::literal_record(descriptors, stem, started, project / "package.cpp",
                                              ze::test::read_file(project / "package.cpp"));

    // No record vouches for what the reading did not see (nor the last one's): the session
    // keeps no descriptor of it, and the next build evaluates the manifest again.
    EXPECT_FALSE(ze::pm::descriptor_plugin::reads_digest(descriptors, stem).has_value());
    EXPECT_FALSE(literal_manifest::own_headers({headers}));
}

// Once a manifest has been read, the key its meaning is kept under is what the reading read:
// an API header, or the manifest itself, edited after the reading (while the rest of the
// evaluation runs) leaves no key at all, where the key of what the files hold now would
// name the new files with the old meaning.
TEST_F(literal_manifests, a_file_edited_after_the_reading_leaves_its_meaning_no_key) {
    const fs::path headers = copied_headers("headers");
    setenv("PELK_HEADERS_PATH", headers.c_str(), 1);
    const fs::path project = base / "project";
    fs::create_directories(project);
    const std::string manifest = both + "auto package = ze::pm::target().name_set(\"app\").create();\n"
                                        "auto project = ze::pm::project().target_set(package).create();\n";
    const fs::path descriptors = project / "descriptors";
    const std::string stem = ze::pm::workspace::plugin_stem("project", project / "package.cpp");
    const fs::path header = headers / "ze" / "pm" / "target.hpp";
    const std::string header_text = ze::test::read_file(header);
    const struct {
        const char* what;
        std::function<void()> edit;
    } edits[] = {
        {"an API header", [&] { std::ofstream(header, std::ios::binary | std::ios::app) << "// edited\n"; }},
        {"the manifest", [&] { std::ofstream(project / "package.cpp", std::ios::binary | std::ios::app) << "// edited\n"; }},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.what);
        std::ofstream(header, std::ios::binary | std::ios::trunc) << header_text;
        std::ofstream(project / "package.cpp", std::ios::binary | std::ios::trunc) << manifest;
        for (const auto& entry : fs::directory_iterator(headers / "ze" / "pm")) clock_past_change(entry.path());
        clock_past_change(project / "package.cpp");
        ASSERT_EQ(ze::pm::manifest_loader::read(project, descriptors).targets.at(0).name, "app");
        bool changed = true;
        const std::optional<std::string> read = ze::pm::descriptor_plugin::reads_digest_as_read(descriptors, stem, &changed);
        ASSERT_TRUE(read.has_value());
        EXPECT_FALSE(changed);
        EXPECT_EQ(read, ze::pm::descriptor_plugin::reads_digest(descriptors, stem));

        edit.edit();
        EXPECT_FALSE(ze::pm::descriptor_plugin::reads_digest_as_read(descriptors, stem, &changed).has_value());
        EXPECT_TRUE(changed);
        // What a lookup finds now is another key, under which nothing was kept.
        const std::optional<std::string> now = ze::pm::descriptor_plugin::reads_digest(descriptors, stem);
        EXPECT_NE(now, read);
    }
}

}  // namespace
