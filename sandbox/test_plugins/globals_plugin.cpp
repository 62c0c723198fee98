// A project plug-in whose globals have the names of symbols the sandbox program itself
// defines (its alarm handler, the C runtime's data_start): each must be the manifest's own.
#include <ze/pm/project.hpp>
#include <ze/pm/schema_version.hpp>
#include <ze/pm/target.hpp>

auto on_timeout = ze::pm::target().name_set("on-timeout").create();
auto data_start = ze::pm::target().name_set("data-start").sources_append({"src/*.cpp"}).create();
auto project = ze::pm::project().targets_append(on_timeout).targets_append(data_start).create();

extern "C" int pelk_descriptor_schema() { return ze::pm::descriptor_schema_version; }

extern "C" const ze::pm::project_descriptor* get_project() { return &project; }
