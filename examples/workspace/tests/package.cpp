/*
 * Declares the workspace's test program as an ordinary executable that depends on greet and no
 * test framework, so its exit status carries the result.
 */
#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>

using namespace ze::pm;

auto tests = ze::pm::target()
                 .name_set("greet_tests")
                 .version_set("1.0.0")
                 .type_set("executable")
                 .sources_append({"src/greet_test.cpp"})
                 .dependencies_append("greet")
                 .options_append({compiler_options::standard_cxx20})
                 .create();

auto project = ze::pm::project().target_set(tests).create();
