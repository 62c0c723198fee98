// A workspace member that is a link: its manifest is read as the compiler reads it, and a
// confined compile that can't follow a link out of the workspace says so and what to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/e2e.hpp"
#include "tests/support/require_peer.hpp"

namespace linked_member {

namespace fs = std::filesystem;
using namespace pelk::e2e;

// Builds a workspace whose one member is a directory link to a project outside it, runs one build,
// and checks that it fails with a message naming both ends of the link and a remedy. The base path
// is made canonical first, because the expected text is compared with resolved paths.
TEST(linked_member, a_member_linked_from_outside_the_workspace_is_told_what_to_do) {
    PELK_REQUIRE_PEER(bubblewrap_works(), "bubblewrap");
    temp_dir work;
    const fs::path base = fs::canonical(work.path());
    write_file(base / "w/package.cpp",
               "#include <ze/pm/project.hpp>\nauto project = ze::pm::project().members_append({\"member\"}).create();\n");
    fs::create_directories(base / "w/.git");
    // Opened through w/member, `../common/defs.hpp` is outside/apps/common/defs.hpp, since the
    // system follows the link before the `..`. Folding the path as text would give w/common, which
    // doesn't exist.
    write_file(base / "outside/apps/x/package.cpp",
               "#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\n#include \"../common/defs.hpp\"\n"
               "auto package = ze::pm::target().name_set(NAME).version_set(\"1.0.0\").type_set(\"executable\")"
               ".sources_append({\"main.cpp\"}).create();\n"
               "auto project = ze::pm::project().target_set(package).create();\n");
    write_file(base / "outside/apps/x/main.cpp", "int main() { return 0; }\n");
    write_file(base / "outside/apps/common/defs.hpp", "#define NAME \"x\"\n");
    fs::create_directory_symlink("../outside/apps/x", base / "w/member");

    run_options options = project_run(base / "w");
    // Settings inherited from the caller could change the confinement or make the outside
    // directory readable.
    options.unset.push_back("PELK_CONFINEMENT");
    options.unset.push_back("PELK_CONFINEMENT_READABLE");
    const run_result built = run_pelk({"build"}, options);
    EXPECT_NE(built.status, 0);
    const std::string said = (base / "w/member/package.cpp").string() + " leads through a link to " +
                             (base / "outside/apps/x/package.cpp").string() + ", outside " + (base / "w").string();
    EXPECT_NE(built.err.find(said), std::string::npos) << built.err;
    EXPECT_NE(built.err.find("move the project into the workspace"), std::string::npos) << built.err;
}

}  // namespace linked_member
