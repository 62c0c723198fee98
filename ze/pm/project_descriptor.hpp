#pragma once
// The whole content of a package.cpp or package.json, and every record it holds.
#include <cstdint>
#include <string>
#include <vector>

#include "ze/pm/compile_command_descriptor.hpp"
#include "ze/pm/data_descriptor.hpp"
#include "ze/pm/dependency_descriptor.hpp"
#include "ze/pm/option_mapping.hpp"
#include "ze/pm/package_descriptor.hpp"
#include "ze/pm/schema_version.hpp"
#include "ze/pm/target_descriptor.hpp"
#include "ze/pm/task_descriptor.hpp"
#include "ze/pm/toolchain_descriptor.hpp"

namespace ze::pm {

struct project_descriptor {
    std::int32_t schema = descriptor_schema_version;
    std::vector<toolchain_descriptor> toolchains;
    std::vector<target_descriptor> targets;  // one for a project; a workspace root may have none
    std::vector<std::string> members;        // member project directories, relative to this one
    std::vector<std::string> tests;          // test project directories, relative to this one
    std::vector<task_descriptor> tasks;      // in declaration order
    std::vector<compile_command_descriptor> compile_commands;  // recorded at run time; never in JSON

    // Out of line, like the builders' members: compiled once into pelk and the sandbox
    // program rather than into every manifest that holds one.
    project_descriptor();
    project_descriptor(const project_descriptor&);
    project_descriptor(project_descriptor&&) noexcept;
    project_descriptor& operator=(const project_descriptor&);
    project_descriptor& operator=(project_descriptor&&) noexcept;
    ~project_descriptor();

    bool operator==(const project_descriptor&) const = default;
};

}  // namespace ze::pm
