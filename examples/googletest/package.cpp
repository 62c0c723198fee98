// A static library whose tests project uses GoogleTest.
#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>

using namespace ze::pm;

// The include directory is the root under which "wordcount/wordcount.hpp" is found. The tests
// project lists this target by its name as a dependency, so a new name must be changed there too.
auto wordcount = ze::pm::target()
                     .name_set("wordcount")
                     .version_set("1.0.0")
                     .type_set("static-library")
                     .sources_append({"src/*.cpp"})
                     .include_directories_append({"include"})
                     .options_append({compiler_options::standard_cxx20, compiler_options::warnings_all})
                     .create();

auto project = ze::pm::project().target_set(wordcount).tests_append("tests").create();
