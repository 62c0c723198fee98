// A plug-in without the schema function, as a pelk before schemas built them.
#include <ze/pm/project.hpp>
auto project = ze::pm::project().create();
extern "C" const ze::pm::project_descriptor* get_project() { return &project; }
