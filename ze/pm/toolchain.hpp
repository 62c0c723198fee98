#pragma once
// The builder of a toolchain_descriptor for toolchain.cpp manifests:
//   auto toolchain = ze::pm::toolchain().name_set("gcc").option_mappings_set(compiler_options::gnu).create();
// Every field has a setter <field>_set and every list an appender <field>_append; each
// returns the builder so calls chain.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ze/pm/compiler_options.hpp"
#include "ze/pm/option_mapping.hpp"
#include "ze/pm/toolchain_descriptor.hpp"

namespace ze::pm {

class toolchain {
public:
    toolchain() = default;

    toolchain& schema_set(std::int32_t value) {
        descriptor_.schema = value;
        return *this;
    }

    toolchain& name_set(std::string_view value) { return assign(descriptor_.name, value); }
    toolchain& version_set(std::string_view value) { return assign(descriptor_.version, value); }
    toolchain& language_set(std::string_view value) { return assign(descriptor_.language, value); }
    toolchain& install_prefix_set(std::string_view value) { return assign(descriptor_.install_prefix, value); }
    toolchain& include_directory_prefix_set(std::string_view value) { return assign(descriptor_.include_directory_prefix, value); }
    toolchain& include_directories_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.include_directories, values); }
    toolchain& include_directories_set(std::vector<std::string> values) { return replace(descriptor_.include_directories, std::move(values)); }
    toolchain& include_directories_append(std::string_view value) { return append(descriptor_.include_directories, {value}); }
    toolchain& include_directories_append(std::initializer_list<std::string_view> values) { return append(descriptor_.include_directories, values); }
    toolchain& compiler_executable_set(std::string_view value) { return assign(descriptor_.compiler_executable, value); }
    toolchain& compiler_options_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.compiler_options, values); }
    toolchain& compiler_options_set(std::vector<std::string> values) { return replace(descriptor_.compiler_options, std::move(values)); }
    toolchain& compiler_options_append(std::string_view value) { return append(descriptor_.compiler_options, {value}); }
    toolchain& compiler_options_append(std::initializer_list<std::string_view> values) { return append(descriptor_.compiler_options, values); }
    toolchain& archiver_executable_set(std::string_view value) { return assign(descriptor_.archiver_executable, value); }
    toolchain& archiver_options_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.archiver_options, values); }
    toolchain& archiver_options_set(std::vector<std::string> values) { return replace(descriptor_.archiver_options, std::move(values)); }
    toolchain& archiver_options_append(std::string_view value) { return append(descriptor_.archiver_options, {value}); }
    toolchain& archiver_options_append(std::initializer_list<std::string_view> values) { return append(descriptor_.archiver_options, values); }
    toolchain& linker_executable_set(std::string_view value) { return assign(descriptor_.linker_executable, value); }
    toolchain& linker_options_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.linker_options, values); }
    toolchain& linker_options_set(std::vector<std::string> values) { return replace(descriptor_.linker_options, std::move(values)); }
    toolchain& linker_options_append(std::string_view value) { return append(descriptor_.linker_options, {value}); }
    toolchain& linker_options_append(std::initializer_list<std::string_view> values) { return append(descriptor_.linker_options, values); }
    toolchain& link_directory_prefix_set(std::string_view value) { return assign(descriptor_.link_directory_prefix, value); }
    toolchain& link_library_prefix_set(std::string_view value) { return assign(descriptor_.link_library_prefix, value); }
    toolchain& source_specifier_prefix_set(std::string_view value) { return assign(descriptor_.source_specifier_prefix, value); }
    toolchain& object_specifier_prefix_set(std::string_view value) { return assign(descriptor_.object_specifier_prefix, value); }
    toolchain& link_directories_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.link_directories, values); }
    toolchain& link_directories_set(std::vector<std::string> values) { return replace(descriptor_.link_directories, std::move(values)); }
    toolchain& link_directories_append(std::string_view value) { return append(descriptor_.link_directories, {value}); }
    toolchain& link_directories_append(std::initializer_list<std::string_view> values) { return append(descriptor_.link_directories, values); }
    toolchain& shared_object_prefix_set(std::string_view value) { return assign(descriptor_.shared_object_prefix, value); }
    toolchain& shared_object_suffix_set(std::string_view value) { return assign(descriptor_.shared_object_suffix, value); }
    toolchain& archive_prefix_set(std::string_view value) { return assign(descriptor_.archive_prefix, value); }
    toolchain& archive_suffix_set(std::string_view value) { return assign(descriptor_.archive_suffix, value); }
    toolchain& executable_prefix_set(std::string_view value) { return assign(descriptor_.executable_prefix, value); }
    toolchain& executable_suffix_set(std::string_view value) { return assign(descriptor_.executable_suffix, value); }
    toolchain& object_build_options_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.object_build_options, values); }
    toolchain& object_build_options_set(std::vector<std::string> values) { return replace(descriptor_.object_build_options, std::move(values)); }
    toolchain& object_build_options_append(std::string_view value) { return append(descriptor_.object_build_options, {value}); }
    toolchain& object_build_options_append(std::initializer_list<std::string_view> values) { return append(descriptor_.object_build_options, values); }
    toolchain& object_prefix_set(std::string_view value) { return assign(descriptor_.object_prefix, value); }
    toolchain& object_suffix_set(std::string_view value) { return assign(descriptor_.object_suffix, value); }
    toolchain& sysroot_set(std::string_view value) { return assign(descriptor_.sysroot, value); }
    toolchain& sysroot_option_prefix_set(std::string_view value) { return assign(descriptor_.sysroot_option_prefix, value); }
    toolchain& staging_directory_set(std::string_view value) { return assign(descriptor_.staging_directory, value); }
    toolchain& package_manager_set(std::string_view value) { return assign(descriptor_.package_manager, value); }
    toolchain& system_libraries_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.system_libraries, values); }
    toolchain& system_libraries_set(std::vector<std::string> values) { return replace(descriptor_.system_libraries, std::move(values)); }
    toolchain& system_libraries_append(std::string_view value) { return append(descriptor_.system_libraries, {value}); }
    toolchain& system_libraries_append(std::initializer_list<std::string_view> values) { return append(descriptor_.system_libraries, values); }
    toolchain& dependency_file_options_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.dependency_file_options, values); }
    toolchain& dependency_file_options_set(std::vector<std::string> values) { return replace(descriptor_.dependency_file_options, std::move(values)); }
    toolchain& dependency_file_options_append(std::string_view value) { return append(descriptor_.dependency_file_options, {value}); }
    toolchain& dependency_file_options_append(std::initializer_list<std::string_view> values) { return append(descriptor_.dependency_file_options, values); }

    // Replaces the option mappings with one per entry, its flag texts split at blanks:
    // option_mappings_set(compiler_options::gnu).
    template <std::size_t N>
    toolchain& option_mappings_set(const std::array<compiler_options::mapping, N>& mappings) {
        return option_mappings_set(mappings.data(), N);
    }
    template <std::size_t N>
    toolchain& option_mappings_set(const compiler_options::mapping (&mappings)[N]) {
        return option_mappings_set(mappings, N);
    }
    toolchain& option_mappings_set(std::vector<option_mapping> values) {
        descriptor_.option_mappings = std::move(values);
        return *this;
    }
    toolchain& option_mappings_append(option_mapping value) {
        descriptor_.option_mappings.push_back(std::move(value));
        return *this;
    }

    toolchain_descriptor create() const { return descriptor_; }

private:
    toolchain& option_mappings_set(const compiler_options::mapping* mappings, std::size_t count) {
        descriptor_.option_mappings.clear();
        for (std::size_t i = 0; i < count; ++i) {
            option_mapping m;
            m.name.assign(mappings[i].name);
            m.compile = split(mappings[i].compile);
            m.link = split(mappings[i].link);
            descriptor_.option_mappings.push_back(std::move(m));
        }
        return *this;
    }
    // Cuts at every blank and drops empty pieces.
    static std::vector<std::string> split(std::string_view text) {
        std::vector<std::string> pieces;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find(' ', start);
            if (end == std::string_view::npos) end = text.size();
            if (end > start) pieces.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        return pieces;
    }
    toolchain& assign(std::string& field, std::string_view value) {
        field.assign(value);
        return *this;
    }
    toolchain& replace(std::vector<std::string>& field, std::initializer_list<std::string_view> values) {
        field.clear();
        return append(field, values);
    }
    toolchain& replace(std::vector<std::string>& field, std::vector<std::string> values) {
        field = std::move(values);
        return *this;
    }
    toolchain& append(std::vector<std::string>& field, std::initializer_list<std::string_view> values) {
        for (std::string_view v : values) field.emplace_back(v);
        return *this;
    }

    toolchain_descriptor descriptor_;
};

}  // namespace ze::pm
