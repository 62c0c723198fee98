#pragma once
// Descriptors as JSON documents of schema 6: writers for every record, and readers that
// accept documents of schemas 2 to 6. Readers throw json_parse_exception naming the
// field or entry at fault; absent keys keep the record's defaults and unknown keys are
// ignored.
#include <string>
#include <string_view>
#include <vector>

#include "core/serialization/ordered_json.hpp"
#include "ze/pm/project_descriptor.hpp"
#include "ze/pm/toolchain_descriptor.hpp"

namespace ze::pm {

core::serialization::ordered_json to_json(const project_descriptor& project);
core::serialization::ordered_json to_json(const target_descriptor& target);
core::serialization::ordered_json to_json(const toolchain_descriptor& toolchain);
core::serialization::ordered_json to_json(const dependency_descriptor& dependency);

project_descriptor project_descriptor_from_json(const core::serialization::ordered_json& json);
target_descriptor target_descriptor_from_json(const core::serialization::ordered_json& json);
toolchain_descriptor toolchain_descriptor_from_json(const core::serialization::ordered_json& json);
dependency_descriptor dependency_descriptor_from_json(const core::serialization::ordered_json& json);

namespace detail {

// A target field that became a project task at schema 6.
struct removed_script {
    std::string_view field;
    std::string_view task;
};
inline constexpr removed_script removed_scripts[] = {
    {"post_install_script", "package_post_install"},
    {"pre_remove_script", "package_pre_remove"},
    {"post_remove_script", "package_post_remove"},
};

core::serialization::ordered_json strings_to_json(const std::vector<std::string>& strings);
core::serialization::ordered_json data_to_json(const std::vector<data_descriptor>& data);

// Each reads one key of an object; an absent key leaves `out` as it is.
void read_string(const core::serialization::ordered_json& object, std::string_view key, std::string& out);
void read_strings(const core::serialization::ordered_json& object, std::string_view key,
                  std::vector<std::string>& out);
void read_data(const core::serialization::ordered_json& object, std::string_view key,
               std::vector<data_descriptor>& out);
void read_tasks(const core::serialization::ordered_json& object, std::vector<task_descriptor>& out);
// Checks the "schema" of a top-level document; `what` names the document in messages.
void require_schema(const core::serialization::ordered_json& object, std::string_view what);

}  // namespace detail

}  // namespace ze::pm
