// A program that depends on a package of the index by version.
#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>

using namespace ze::pm;

auto loud = ze::pm::target()
                .name_set("loud")
                .version_set("1.0.0")
                .type_set("executable")
                .sources_append({"src/main.cpp"})
                .dependencies_append("shout >= 1.0")
                .options_append({compiler_options::standard_cxx20})
                .create();

auto project = ze::pm::project().target_set(loud).create();
