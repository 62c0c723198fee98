/*
 * Declares the static library greet. Its include directory is the root for "greet/greet.hpp", and
 * both the hello program and the workspace's tests depend on it by name.
 */
#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>

using namespace ze::pm;

auto greet = ze::pm::target()
                 .name_set("greet")
                 .version_set("1.0.0")
                 .type_set("static-library")
                 .sources_append({"src/greet.cpp"})
                 .include_directories_append({"include"})
                 .options_append({compiler_options::standard_cxx20, compiler_options::warnings_all})
                 .create();

auto project = ze::pm::project().target_set(greet).create();
