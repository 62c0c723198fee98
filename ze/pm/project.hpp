#pragma once
// The builder of a project_descriptor for package.cpp manifests:
//   auto project = ze::pm::project().target_set(package).tests_append("tests").create();
// Every field has a setter <field>_set and every list an appender <field>_append; each
// returns the builder so calls chain. The members are compiled once, into pelk and into the
// sandbox program that loads a manifest's plug-in, rather than into every manifest.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ze/pm/project_descriptor.hpp"

namespace ze::pm {

class project {
public:
    project();
    project(const project&);
    project(project&&) noexcept;
    project& operator=(const project&);
    project& operator=(project&&) noexcept;
    ~project();

    project& schema_set(std::int32_t value);

    // Makes the target the project's only target.
    project& target_set(const target_descriptor& value);
    project& target_set(target_descriptor&& value);
    project& targets_set(std::vector<target_descriptor> values);
    project& targets_append(const target_descriptor& value);
    project& targets_append(target_descriptor&& value);

    project& toolchains_set(std::vector<toolchain_descriptor> values);
    project& toolchains_append(const toolchain_descriptor& value);
    project& toolchains_append(toolchain_descriptor&& value);

    // Directories of member and test projects, relative to this one.
    project& members_set(std::initializer_list<std::string_view> values);
    project& members_set(std::vector<std::string> values);
    project& members_append(std::string_view value);
    project& members_append(std::initializer_list<std::string_view> values);

    project& tests_set(std::initializer_list<std::string_view> values);
    project& tests_set(std::vector<std::string> values);
    project& tests_append(std::string_view value);
    project& tests_append(std::initializer_list<std::string_view> values);

    // Tasks: {name, shell text} or {name, "", script file}.
    project& tasks_set(std::vector<task_descriptor> values);
    project& tasks_append(task_descriptor value);
    project& tasks_append(std::initializer_list<task_descriptor> values);
    // Adds the task `name` whose script is the file at `path`, relative to the project.
    project& task_file_add(std::string_view name, std::string_view path);

    project& compile_commands_set(std::vector<compile_command_descriptor> values);
    project& compile_commands_append(compile_command_descriptor value);

    project_descriptor create() const;

private:
    project& replace(std::vector<std::string>& field, std::initializer_list<std::string_view> values);
    project& replace(std::vector<std::string>& field, std::vector<std::string> values);
    project& append(std::vector<std::string>& field, std::initializer_list<std::string_view> values);

    project_descriptor descriptor_;
};

}  // namespace ze::pm
