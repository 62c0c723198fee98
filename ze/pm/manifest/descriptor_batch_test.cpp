#include "ze/pm/manifest/descriptor_batch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ze::pm::descriptor_batch;

// What `pelk generate package-cpp` writes, give or take the names.
constexpr const char* generated = R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>

using namespace ze::pm;

auto package = ze::pm::target()
    .name_set("app")
    .version_set("0.1.0")
    .type_set("executable")
    .sources_append({"src/*.cpp"})
    .options_append(compiler_options::warnings_all)
    .create();

auto project = ze::pm::project().target_set(package).tests_append("tests").create();
)";

// A manifest joins others only where its text means there what it means alone.
TEST(descriptor_batch, joins_only_manifests_that_mean_the_same_among_others) {
    const fs::path at = "/w/app/package.cpp";
    const struct {
        std::string text;
        bool joinable;
    } cases[] = {
        {generated, true},
        {"  #  include   <ze/pm/toolchain.hpp>  \r\nauto project = ze::pm::project().create();\n", true},
        {"#include <ze/pm/task_descriptor.hpp>\nusing\n  namespace ze;\nauto project = pm::project().create();\n", true},
        // Other headers would be included inside the batch's namespace.
        {"#include <vector>\n", false},
        {"#include \"ze/pm/project.hpp\"\n", false},  // looked up beside the manifest first
        {"#include <ze/pm/project_manager.hpp>\n", false},
        // Macros would reach the manifests after it.
        {"#define name_set version_set\n", false},
        {"%:define X\n", false},
        {"auto project = ze::pm::project().members_append(\"c#\").create();\n", false},
        // A namespace of its own would be declared inside the batch's.
        {"namespace ze::pm { int extra; }\n", false},
        {"namespace {\nint helper() { return 1; }\n}\n", false},
        {"int namespaces = 1; int my_namespace = 2;\n", true},
        // What tells one translation unit or include depth from another.
        {"int n = __COUNTER__;\n", false},
        {"int depth = __INCLUDE_LEVEL__;\n", false},
        {"auto& other = pelk_manifest_0::project;\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(descriptor_batch::joinable(at, c.text), c.joinable);
    }
    // The path goes into an include line as it is.
    EXPECT_FALSE(descriptor_batch::joinable("app/package.cpp", generated));
    EXPECT_FALSE(descriptor_batch::joinable("/w/a\"b/package.cpp", generated));
    EXPECT_FALSE(descriptor_batch::joinable("/w/a\\b/package.cpp", generated));
    EXPECT_FALSE(descriptor_batch::joinable("/w/a\nb/package.cpp", generated));
}

TEST(descriptor_batch, the_source_includes_each_manifest_in_a_namespace_and_exports_them_in_order) {
    EXPECT_EQ(descriptor_batch::source({"/w/a/package.cpp", "/w/b/package.cpp"}),
              "// package.cpp manifests compiled together by pelk, each in a namespace of its own;\n"
              "// the sandbox program reads their descriptors in this order.\n"
              "#include <ze/pm/schema_version.hpp>\n"
              "#include <ze/pm/project.hpp>\n"
              "#include <ze/pm/target.hpp>\n"
              "#include <ze/pm/toolchain.hpp>\n"
              "namespace pelk_manifest_0 {\n"
              "#include \"/w/a/package.cpp\"\n"
              "}\n"
              "namespace pelk_manifest_1 {\n"
              "#include \"/w/b/package.cpp\"\n"
              "}\n"
              "extern \"C\" int pelk_descriptor_schema() {\n"
              "  return ze::pm::descriptor_schema_version;\n"
              "}\n"
              "extern \"C\" int pelk_project_count() {\n"
              "  return 2;\n"
              "}\n"
              "extern \"C\" const ze::pm::project_descriptor *pelk_project_at(int i) {\n"
              "  switch (i) {\n"
              "    case 0: return &pelk_manifest_0::project;\n"
              "    case 1: return &pelk_manifest_1::project;\n"
              "  }\n"
              "  return nullptr;\n"
              "}\n");
}

}  // namespace
