#pragma once
// The builder of a target_descriptor for package.cpp manifests:
//   auto package = ze::pm::target().name_set("app").sources_append({"src/*.cpp"}).create();
// Every field has a setter <field>_set and every list an appender <field>_append; each
// returns the builder so calls chain. The members are compiled once, into pelk and into the
// sandbox program that loads a manifest's plug-in, rather than into every manifest.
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
    target();
    target(const target&);
    target(target&&) noexcept;
    target& operator=(const target&);
    target& operator=(target&&) noexcept;
    ~target();

    // Text fields.
    target& name_set(std::string_view value);
    target& version_set(std::string_view value);
    target& install_prefix_set(std::string_view value);
    target& directory_set(std::string_view value);
    target& type_set(std::string_view value);
    target& scope_set(std::string_view value);
    target& url_set(std::string_view value);
    target& language_set(std::string_view value);
    target& description_set(std::string_view value);
    target& toolchain_set(std::string_view value);

    // Lists of texts.
    target& include_directories_set(std::initializer_list<std::string_view> values);
    target& include_directories_set(std::vector<std::string> values);
    target& include_directories_append(std::string_view value);
    target& include_directories_append(std::initializer_list<std::string_view> values);

    target& link_directories_set(std::initializer_list<std::string_view> values);
    target& link_directories_set(std::vector<std::string> values);
    target& link_directories_append(std::string_view value);
    target& link_directories_append(std::initializer_list<std::string_view> values);

    target& link_libraries_set(std::initializer_list<std::string_view> values);
    target& link_libraries_set(std::vector<std::string> values);
    target& link_libraries_append(std::string_view value);
    target& link_libraries_append(std::initializer_list<std::string_view> values);

    // Neutral option names (compiler_options::...) or flags starting with "-".
    target& options_set(std::initializer_list<std::string_view> values);
    target& options_set(std::vector<std::string> values);
    target& options_append(std::string_view value);
    target& options_append(std::initializer_list<std::string_view> values);

    target& sources_set(std::initializer_list<std::string_view> values);
    target& sources_set(std::vector<std::string> values);
    target& sources_append(std::string_view value);
    target& sources_append(std::initializer_list<std::string_view> values);

    // Dependencies: specification texts ("fmt >= 10.2", "@acme/json") or whole records,
    // as built by dependency_descriptor(name, constraint, repository, revision).
    target& dependencies_set(std::initializer_list<std::string_view> specifications);
    target& dependencies_set(std::vector<dependency_descriptor> values);
    target& dependencies_append(std::string_view specification);
    target& dependencies_append(std::initializer_list<std::string_view> specifications);
    target& dependencies_append(dependency_descriptor value);
    target& dependencies_append(std::initializer_list<dependency_descriptor> values);

    target& runtime_dependencies_set(std::initializer_list<std::string_view> specifications);
    target& runtime_dependencies_set(std::vector<dependency_descriptor> values);
    target& runtime_dependencies_append(std::string_view specification);
    target& runtime_dependencies_append(std::initializer_list<std::string_view> specifications);
    target& runtime_dependencies_append(dependency_descriptor value);
    target& runtime_dependencies_append(std::initializer_list<dependency_descriptor> values);

    target& compile_commands_set(std::vector<compile_command_descriptor> values);
    target& compile_commands_append(compile_command_descriptor value);

    // Installed files: {source, destination} or {source, destination, new name}.
    target& data_set(std::vector<data_descriptor> values);
    target& data_append(data_descriptor value);
    target& data_append(std::initializer_list<data_descriptor> values);

    target& templates_set(std::vector<data_descriptor> values);
    target& templates_append(data_descriptor value);
    target& templates_append(std::initializer_list<data_descriptor> values);

    // Install variables, expanded as @NAME@ in templates.
    target& variables_set(std::map<std::string, std::string> values);

    target_descriptor create() const;

private:
    target& assign(std::string& field, std::string_view value);
    target& replace(std::vector<std::string>& field, std::initializer_list<std::string_view> values);
    target& replace(std::vector<std::string>& field, std::vector<std::string> values);
    target& append(std::vector<std::string>& field, std::initializer_list<std::string_view> values);

    target_descriptor descriptor_;
};

}  // namespace ze::pm
