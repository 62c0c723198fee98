// The example workspace: a library, a program that uses it, and its tests.
#include <ze/pm/project.hpp>

auto project = ze::pm::project().members_append({"greet", "hello"}).tests_append("tests").create();
