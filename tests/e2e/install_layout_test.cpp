// The installed prefix holds the programs and the manifest API headers, and each
// header stands on its own for a compiler that knows nothing of pelk.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/e2e.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

TEST(install_layout, programs_are_in_bin) {
    EXPECT_TRUE(fs::exists(prefix() / "bin" / "pelk-descriptor-sandbox"));
}

TEST(install_layout, manifest_headers_compile_alone) {
    temp_dir work;
    for (const char* header : {"project.hpp", "target.hpp", "toolchain.hpp", "schema_version.hpp",
                               "project_descriptor.hpp", "toolchain_descriptor.hpp"}) {
        fs::path installed = prefix() / "include" / "ze" / "pm" / header;
        ASSERT_TRUE(fs::exists(installed)) << installed;
        write_file(work.path() / "use.cpp", std::string("#include <ze/pm/") + header + ">\nint main() {}\n");
        auto result = run({"c++", "-std=c++23", "-fsyntax-only", "-I", (prefix() / "include").string(),
                           (work.path() / "use.cpp").string()});
        EXPECT_EQ(result.status, 0) << header << "\n" << result.err;
    }
}

}  // namespace
