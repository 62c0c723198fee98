// The tests of wordcount: GoogleTest comes from the system, through pkg-config.
#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>

using namespace ze::pm;

auto tests = ze::pm::target()
                 .name_set("wordcount-tests")
                 .version_set("1.0.0")
                 .type_set("executable")
                 .sources_append({"src/*.cpp"})
                 .dependencies_append({"wordcount", "gtest_main"})
                 .options_append({compiler_options::standard_cxx20, compiler_options::threads})
                 .create();

auto project = ze::pm::project().target_set(tests).create();
