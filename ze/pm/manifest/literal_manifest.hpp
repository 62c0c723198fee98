#pragma once
// A package.cpp that is nothing but builder chains of literal values, the shape pelk's own
// generators write, read without a compiler:
//
//   #include <ze/pm/project.hpp>
//   #include <ze/pm/target.hpp>
//   using namespace ze::pm;
//   auto package = ze::pm::target().name_set("app").sources_append({"src/*.cpp"}).create();
//   auto project = ze::pm::project().target_set(package).create();
//
// Compiling such a manifest costs a cold start most of its time, and its meaning is the
// builders' calls in order, which pelk has compiled in. The reader knows a strict subset
// (see literal_manifest.cpp) and says nothing for any text outside it, which then goes to
// the compiler as before; it never guesses. The builders it calls are the ones the sandbox
// program calls for a compiled manifest, and the descriptor goes through the same JSON.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "ze/pm/project_descriptor.hpp"

namespace ze::pm {

class literal_manifest {
public:
    // The descriptor the text builds, when the text lies wholly inside the subset and the
    // builders accept every value; nothing otherwise.
    static std::optional<project_descriptor> read(std::string_view text);

    // Whether the manifest API headers a compile would include from these directories are
    // exactly those this pelk was built with: only then is reading a manifest the same as
    // compiling it.
    static bool own_headers(const std::vector<std::filesystem::path>& header_directories);

    // Whether the name is that of a library function compiled code may call on its own
    // (memcpy, strlen), as GCC knows them.
    static bool called_on_its_own(std::string_view name);
};

}  // namespace ze::pm
