#pragma once
// The builder of a project_descriptor for package.cpp manifests:
//   auto project = ze::pm::project().target_set(package).tests_append("tests").create();
// Every field has a setter <field>_set and every list an appender <field>_append; each
// returns the builder so calls chain.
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
    project() = default;

    project& schema_set(std::int32_t value) {
        descriptor_.schema = value;
        return *this;
    }

    // Makes the target the project's only target.
    project& target_set(target_descriptor value) {
        descriptor_.targets.clear();
        descriptor_.targets.push_back(std::move(value));
        return *this;
    }
    project& targets_set(std::vector<target_descriptor> values) {
        descriptor_.targets = std::move(values);
        return *this;
    }
    project& targets_append(target_descriptor value) {
        descriptor_.targets.push_back(std::move(value));
        return *this;
    }

    project& toolchains_set(std::vector<toolchain_descriptor> values) {
        descriptor_.toolchains = std::move(values);
        return *this;
    }
    project& toolchains_append(toolchain_descriptor value) {
        descriptor_.toolchains.push_back(std::move(value));
        return *this;
    }

    // Directories of member and test projects, relative to this one.
    project& members_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.members, values); }
    project& members_set(std::vector<std::string> values) { return replace(descriptor_.members, std::move(values)); }
    project& members_append(std::string_view value) { return append(descriptor_.members, {value}); }
    project& members_append(std::initializer_list<std::string_view> values) { return append(descriptor_.members, values); }

    project& tests_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.tests, values); }
    project& tests_set(std::vector<std::string> values) { return replace(descriptor_.tests, std::move(values)); }
    project& tests_append(std::string_view value) { return append(descriptor_.tests, {value}); }
    project& tests_append(std::initializer_list<std::string_view> values) { return append(descriptor_.tests, values); }

    // Tasks: {name, shell text} or {name, "", script file}.
    project& tasks_set(std::vector<task_descriptor> values) {
        descriptor_.tasks = std::move(values);
        return *this;
    }
    project& tasks_append(task_descriptor value) {
        descriptor_.tasks.push_back(std::move(value));
        return *this;
    }
    project& tasks_append(std::initializer_list<task_descriptor> values) {
        descriptor_.tasks.insert(descriptor_.tasks.end(), values);
        return *this;
    }
    // Adds the task `name` whose script is the file at `path`, relative to the project.
    project& task_file_add(std::string_view name, std::string_view path) {
        task_descriptor task;
        task.name.assign(name);
        task.file.assign(path);
        descriptor_.tasks.push_back(std::move(task));
        return *this;
    }

    project& compile_commands_set(std::vector<compile_command_descriptor> values) {
        descriptor_.compile_commands = std::move(values);
        return *this;
    }
    project& compile_commands_append(compile_command_descriptor value) {
        descriptor_.compile_commands.push_back(std::move(value));
        return *this;
    }

    project_descriptor create() const { return descriptor_; }

private:
    project& replace(std::vector<std::string>& field, std::initializer_list<std::string_view> values) {
        field.clear();
        return append(field, values);
    }
    project& replace(std::vector<std::string>& field, std::vector<std::string> values) {
        field = std::move(values);
        return *this;
    }
    project& append(std::vector<std::string>& field, std::initializer_list<std::string_view> values) {
        for (std::string_view v : values) field.emplace_back(v);
        return *this;
    }

    project_descriptor descriptor_;
};

}  // namespace ze::pm
