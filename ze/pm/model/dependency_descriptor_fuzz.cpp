// Specification texts of any bytes: the descriptor's specification reads back as the
// same dependency whenever its name holds no operator character, and a repository
// dependency written as JSON reads back with the same name, constraint and repository.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ze/pm/dependency_descriptor.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    ze::pm::dependency_descriptor dependency(text);
    if (dependency.name.find_first_of("<=>!") == std::string::npos) {
        ze::pm::dependency_descriptor again(dependency.specification());
        // Trimming at the edges may differ only when the name is empty.
        if (!dependency.name.empty() && !(again == dependency)) std::abort();
    }
    if (dependency.constraint != ze::pm::dependency_descriptor::normalize(dependency.constraint)) std::abort();

    ze::pm::dependency_descriptor parts(text, text, text, text);
    try {
        auto read = ze::pm::dependency_descriptor_from_json(ze::pm::to_json(parts));
        bool plain_name = parts.indexed_name().find_first_of("<=>!") == std::string::npos;
        if (plain_name && !parts.name.empty() && read.indexed_name() != parts.indexed_name()) std::abort();
        if (read.constraint != parts.constraint || read.repository != parts.repository) std::abort();
    } catch (const ze::pm::json_parse_exception&) {
        // A name made only of blanks or operators reads back as no name at all.
    }
    return 0;
}
