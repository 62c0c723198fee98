// A toolchain plug-in for the sandbox program's tests.
#include <ze/pm/schema_version.hpp>
#include <ze/pm/toolchain.hpp>
// Builds the toolchain as a global when the plug-in is loaded, so get_toolchain only hands out the
// address of that one object.
auto toolchain = ze::pm::toolchain().name_set("gcc-test").compiler_executable_set("/usr/bin/g++")
    .option_mappings_set(ze::pm::compiler_options::gnu).create();
extern "C" int pelk_descriptor_schema() { return ze::pm::descriptor_schema_version; }
extern "C" const ze::pm::toolchain_descriptor* get_toolchain() { return &toolchain; }
