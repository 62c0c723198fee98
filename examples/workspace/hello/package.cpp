/*
 * Declares the executable hello, which names the greet target as its dependency instead of listing
 * that library's sources or include directory itself.
 */
#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>

using namespace ze::pm;

auto hello = ze::pm::target()
                 .name_set("hello")
                 .version_set("1.0.0")
                 .type_set("executable")
                 .sources_append({"src/main.cpp"})
                 .dependencies_append("greet")
                 .options_append({compiler_options::standard_cxx20, compiler_options::warnings_all})
                 .create();

auto project = ze::pm::project().target_set(hello).create();
