#pragma once
// One thing a project builds: the package part first, then what only targets have.
#include <map>
#include <string>
#include <vector>

#include "ze/pm/compile_command_descriptor.hpp"
#include "ze/pm/data_descriptor.hpp"
#include "ze/pm/dependency_descriptor.hpp"
#include "ze/pm/package_descriptor.hpp"

namespace ze::pm {

struct target_descriptor : package_descriptor {
    std::string type = "executable";  // executable, shared-library, static-library, header-library or data
    std::string scope;                // index scope, without "@" and "/"
    std::string url;
    std::string language = "c++";
    std::string description;
    std::string toolchain = "g++";
    std::vector<std::string> sources;  // files or patterns relative to directory
    std::vector<dependency_descriptor> dependencies;
    std::vector<dependency_descriptor> runtime_dependencies;
    std::vector<compile_command_descriptor> compile_commands;  // recorded by the build; never in JSON
    std::vector<data_descriptor> data;
    std::vector<data_descriptor> templates;  // installed with @NAME@ variables expanded
    std::map<std::string, std::string> variables;

    // Out of line, like the builders' members: compiled once into pelk and the sandbox
    // program rather than into every manifest that holds one.
    target_descriptor();
    target_descriptor(const target_descriptor&);
    target_descriptor(target_descriptor&&) noexcept;
    target_descriptor& operator=(const target_descriptor&);
    target_descriptor& operator=(target_descriptor&&) noexcept;
    ~target_descriptor();

    bool operator==(const target_descriptor&) const = default;
};

}  // namespace ze::pm
