#pragma once
// The builder of a target_descriptor for package.cpp manifests:
//   auto package = ze::pm::target().name_set("app").sources_append({"src/*.cpp"}).create();
// Every field has a setter <field>_set and every list an appender <field>_append; each
// returns the builder so calls chain.
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ze/pm/compiler_options.hpp"
#include "ze/pm/dependency_descriptor.hpp"
#include "ze/pm/target_descriptor.hpp"

namespace ze::pm {

class target {
public:
    target() = default;

    // Text fields.
    target& name_set(std::string_view value) { return assign(descriptor_.name, value); }
    target& version_set(std::string_view value) { return assign(descriptor_.version, value); }
    target& install_prefix_set(std::string_view value) { return assign(descriptor_.install_prefix, value); }
    target& directory_set(std::string_view value) { return assign(descriptor_.directory, value); }
    target& type_set(std::string_view value) { return assign(descriptor_.type, value); }
    target& scope_set(std::string_view value) { return assign(descriptor_.scope, value); }
    target& url_set(std::string_view value) { return assign(descriptor_.url, value); }
    target& language_set(std::string_view value) { return assign(descriptor_.language, value); }
    target& description_set(std::string_view value) { return assign(descriptor_.description, value); }
    target& toolchain_set(std::string_view value) { return assign(descriptor_.toolchain, value); }

    // Lists of texts.
    target& include_directories_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.include_directories, values); }
    target& include_directories_set(std::vector<std::string> values) { return replace(descriptor_.include_directories, std::move(values)); }
    target& include_directories_append(std::string_view value) { return append(descriptor_.include_directories, {value}); }
    target& include_directories_append(std::initializer_list<std::string_view> values) { return append(descriptor_.include_directories, values); }

    target& link_directories_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.link_directories, values); }
    target& link_directories_set(std::vector<std::string> values) { return replace(descriptor_.link_directories, std::move(values)); }
    target& link_directories_append(std::string_view value) { return append(descriptor_.link_directories, {value}); }
    target& link_directories_append(std::initializer_list<std::string_view> values) { return append(descriptor_.link_directories, values); }

    target& link_libraries_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.link_libraries, values); }
    target& link_libraries_set(std::vector<std::string> values) { return replace(descriptor_.link_libraries, std::move(values)); }
    target& link_libraries_append(std::string_view value) { return append(descriptor_.link_libraries, {value}); }
    target& link_libraries_append(std::initializer_list<std::string_view> values) { return append(descriptor_.link_libraries, values); }

    // Neutral option names (compiler_options::...) or flags starting with "-".
    target& options_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.options, values); }
    target& options_set(std::vector<std::string> values) { return replace(descriptor_.options, std::move(values)); }
    target& options_append(std::string_view value) { return append(descriptor_.options, {value}); }
    target& options_append(std::initializer_list<std::string_view> values) { return append(descriptor_.options, values); }

    target& sources_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.sources, values); }
    target& sources_set(std::vector<std::string> values) { return replace(descriptor_.sources, std::move(values)); }
    target& sources_append(std::string_view value) { return append(descriptor_.sources, {value}); }
    target& sources_append(std::initializer_list<std::string_view> values) { return append(descriptor_.sources, values); }

    // Dependencies: specification texts ("fmt >= 10.2", "@acme/json") or whole records,
    // as built by dependency_descriptor(name, constraint, repository, revision).
    target& dependencies_set(std::initializer_list<std::string_view> specifications) {
        descriptor_.dependencies.clear();
        return dependencies_append(specifications);
    }
    target& dependencies_set(std::vector<dependency_descriptor> values) {
        descriptor_.dependencies = std::move(values);
        return *this;
    }
    target& dependencies_append(std::string_view specification) { return dependencies_append({specification}); }
    target& dependencies_append(std::initializer_list<std::string_view> specifications) {
        for (std::string_view s : specifications) descriptor_.dependencies.emplace_back(std::string(s));
        return *this;
    }
    target& dependencies_append(dependency_descriptor value) {
        descriptor_.dependencies.push_back(std::move(value));
        return *this;
    }
    target& dependencies_append(std::initializer_list<dependency_descriptor> values) {
        descriptor_.dependencies.insert(descriptor_.dependencies.end(), values);
        return *this;
    }

    target& runtime_dependencies_set(std::initializer_list<std::string_view> specifications) {
        descriptor_.runtime_dependencies.clear();
        return runtime_dependencies_append(specifications);
    }
    target& runtime_dependencies_set(std::vector<dependency_descriptor> values) {
        descriptor_.runtime_dependencies = std::move(values);
        return *this;
    }
    target& runtime_dependencies_append(std::string_view specification) { return runtime_dependencies_append({specification}); }
    target& runtime_dependencies_append(std::initializer_list<std::string_view> specifications) {
        for (std::string_view s : specifications) descriptor_.runtime_dependencies.emplace_back(std::string(s));
        return *this;
    }
    target& runtime_dependencies_append(dependency_descriptor value) {
        descriptor_.runtime_dependencies.push_back(std::move(value));
        return *this;
    }
    target& runtime_dependencies_append(std::initializer_list<dependency_descriptor> values) {
        descriptor_.runtime_dependencies.insert(descriptor_.runtime_dependencies.end(), values);
        return *this;
    }

    target& compile_commands_set(std::vector<compile_command_descriptor> values) {
        descriptor_.compile_commands = std::move(values);
        return *this;
    }
    target& compile_commands_append(compile_command_descriptor value) {
        descriptor_.compile_commands.push_back(std::move(value));
        return *this;
    }

    // Installed files: {source, destination} or {source, destination, new name}.
    target& data_set(std::vector<data_descriptor> values) {
        descriptor_.data = std::move(values);
        return *this;
    }
    target& data_append(data_descriptor value) {
        descriptor_.data.push_back(std::move(value));
        return *this;
    }
    target& data_append(std::initializer_list<data_descriptor> values) {
        descriptor_.data.insert(descriptor_.data.end(), values);
        return *this;
    }

    target& templates_set(std::vector<data_descriptor> values) {
        descriptor_.templates = std::move(values);
        return *this;
    }
    target& templates_append(data_descriptor value) {
        descriptor_.templates.push_back(std::move(value));
        return *this;
    }
    target& templates_append(std::initializer_list<data_descriptor> values) {
        descriptor_.templates.insert(descriptor_.templates.end(), values);
        return *this;
    }

    // Install variables, expanded as @NAME@ in templates.
    target& variables_set(std::map<std::string, std::string> values) {
        descriptor_.variables = std::move(values);
        return *this;
    }

    target_descriptor create() const { return descriptor_; }

private:
    target& assign(std::string& field, std::string_view value) {
        field.assign(value);
        return *this;
    }
    target& replace(std::vector<std::string>& field, std::initializer_list<std::string_view> values) {
        field.clear();
        return append(field, values);
    }
    target& replace(std::vector<std::string>& field, std::vector<std::string> values) {
        field = std::move(values);
        return *this;
    }
    target& append(std::vector<std::string>& field, std::initializer_list<std::string_view> values) {
        for (std::string_view v : values) field.emplace_back(v);
        return *this;
    }

    target_descriptor descriptor_;
};

}  // namespace ze::pm
