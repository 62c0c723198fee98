// A plug-in of two manifests compiled together, as pelk compiles a workspace's members:
// their descriptors are read in order. With SANDBOX_TEST_MODE=null the second is missing.
#include <cstdlib>
#include <cstring>
#include <ze/pm/project.hpp>
#include <ze/pm/schema_version.hpp>
#include <ze/pm/target.hpp>

namespace pelk_manifest_0 {
auto project = ze::pm::project().target_set(ze::pm::target().name_set("first").create()).create();
}
namespace pelk_manifest_1 {
auto project = ze::pm::project().members_append("second").create();
}

extern "C" int pelk_descriptor_schema() { return ze::pm::descriptor_schema_version; }
extern "C" int pelk_project_count() { return 2; }
extern "C" const ze::pm::project_descriptor* pelk_project_at(int i) {
    const char* mode = std::getenv("SANDBOX_TEST_MODE");
    if (i == 0) return &pelk_manifest_0::project;
    if (i == 1 && (mode == nullptr || std::strcmp(mode, "null") != 0)) return &pelk_manifest_1::project;
    return nullptr;
}
