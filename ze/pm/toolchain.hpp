/*
 * Gathers the settings of a compiler, archiver and linker setup through chained calls and hands
 * them out as one toolchain_descriptor. The whole state is a single descriptor held by value; the
 * private helpers take a reference to one of its fields, so text and list settings can share the
 * same few routines. Option mappings come in either as compiler_options tables, which narrow to a
 * pointer and a count, or as finished option_mapping values. create() is const and returns by
 * value, so it leaves the builder usable for more calls.
 */
#pragma once
// The builder of a toolchain_descriptor for toolchain.cpp manifests:
//   auto toolchain = ze::pm::toolchain().name_set("gcc").option_mappings_set(compiler_options::gnu).create();
// Every field has a setter <field>_set and every list an appender <field>_append; each
// returns the builder so calls chain. The members are compiled once, into pelk and into the
// sandbox program that loads a manifest's plug-in, rather than into every manifest.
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

// Setters return a reference, not a new builder: a chain begun on a temporary must reach create()
// within the same full expression, since a reference kept from it dangles at the semicolon.
class toolchain {
public:
    // All six are declared together because a declared copy operation or destructor suppresses the
    // implicit moves; without the two move declarations, moving a builder would silently copy
    // every string and list.
    toolchain();
    toolchain(const toolchain&);
    toolchain(toolchain&&) noexcept;
    toolchain& operator=(const toolchain&);
    toolchain& operator=(toolchain&&) noexcept;
    ~toolchain();

    toolchain& schema_set(std::int32_t value);

    // The view needs to live only for the call, as a std::string field can't hold it without
    // copying the characters. A null char pointer must not be passed: building the string_view
    // from it is undefined.
    toolchain& name_set(std::string_view value);
    toolchain& version_set(std::string_view value);
    toolchain& language_set(std::string_view value);
    toolchain& install_prefix_set(std::string_view value);
    toolchain& include_directory_prefix_set(std::string_view value);
    // Braced text picks this overload, since the language ranks an initializer_list above a vector
    // for braces. The vector overload serves lists computed at run time.
    toolchain& include_directories_set(std::initializer_list<std::string_view> values);
    toolchain& include_directories_set(std::vector<std::string> values);
    toolchain& include_directories_append(std::string_view value);
    // Braces prefer this over the string_view overload, so {"a", "b"} arrives as two values and
    // never as the iterator pair of one view. A vector fits neither append overload.
    toolchain& include_directories_append(std::initializer_list<std::string_view> values);
    toolchain& compiler_executable_set(std::string_view value);
    toolchain& compiler_options_set(std::initializer_list<std::string_view> values);
    toolchain& compiler_options_set(std::vector<std::string> values);
    toolchain& compiler_options_append(std::string_view value);
    toolchain& compiler_options_append(std::initializer_list<std::string_view> values);
    toolchain& archiver_executable_set(std::string_view value);
    toolchain& archiver_options_set(std::initializer_list<std::string_view> values);
    toolchain& archiver_options_set(std::vector<std::string> values);
    toolchain& archiver_options_append(std::string_view value);
    toolchain& archiver_options_append(std::initializer_list<std::string_view> values);
    toolchain& linker_executable_set(std::string_view value);
    toolchain& linker_options_set(std::initializer_list<std::string_view> values);
    toolchain& linker_options_set(std::vector<std::string> values);
    toolchain& linker_options_append(std::string_view value);
    toolchain& linker_options_append(std::initializer_list<std::string_view> values);
    toolchain& link_directory_prefix_set(std::string_view value);
    toolchain& link_library_prefix_set(std::string_view value);
    toolchain& source_specifier_prefix_set(std::string_view value);
    toolchain& object_specifier_prefix_set(std::string_view value);
    toolchain& link_directories_set(std::initializer_list<std::string_view> values);
    toolchain& link_directories_set(std::vector<std::string> values);
    toolchain& link_directories_append(std::string_view value);
    toolchain& link_directories_append(std::initializer_list<std::string_view> values);
    toolchain& shared_object_prefix_set(std::string_view value);
    toolchain& shared_object_suffix_set(std::string_view value);
    toolchain& archive_prefix_set(std::string_view value);
    toolchain& archive_suffix_set(std::string_view value);
    toolchain& executable_prefix_set(std::string_view value);
    toolchain& executable_suffix_set(std::string_view value);
    toolchain& object_build_options_set(std::initializer_list<std::string_view> values);
    toolchain& object_build_options_set(std::vector<std::string> values);
    toolchain& object_build_options_append(std::string_view value);
    toolchain& object_build_options_append(std::initializer_list<std::string_view> values);
    toolchain& object_prefix_set(std::string_view value);
    toolchain& object_suffix_set(std::string_view value);
    toolchain& sysroot_set(std::string_view value);
    toolchain& sysroot_option_prefix_set(std::string_view value);
    toolchain& staging_directory_set(std::string_view value);
    toolchain& package_manager_set(std::string_view value);
    toolchain& system_libraries_set(std::initializer_list<std::string_view> values);
    toolchain& system_libraries_set(std::vector<std::string> values);
    toolchain& system_libraries_append(std::string_view value);
    toolchain& system_libraries_append(std::initializer_list<std::string_view> values);
    toolchain& dependency_file_options_set(std::initializer_list<std::string_view> values);
    toolchain& dependency_file_options_set(std::vector<std::string> values);
    toolchain& dependency_file_options_append(std::string_view value);
    toolchain& dependency_file_options_append(std::initializer_list<std::string_view> values);

    // Replaces the option mappings with one per entry, its flag texts split at blanks:
    // option_mappings_set(compiler_options::gnu).
    template <std::size_t N>
    toolchain& option_mappings_set(const std::array<compiler_options::mapping, N>& mappings) {
        // N comes from the argument's type: an array of 3 mappings passes its data and 3. With N
        // of 0 the pointer may be anything, so only the count may decide whether it is read.
        return option_mappings_set(mappings.data(), N);
    }
    template <std::size_t N>
    toolchain& option_mappings_set(const compiler_options::mapping (&mappings)[N]) {
        // Two arguments select the private overload, so this can't call itself. The template is
        // instantiated in the manifest, so that overload must be linkable from there although it
        // is private.
        return option_mappings_set(mappings, N);
    }
    // Takes mappings already in the descriptor's own type, for those built at run time.
    toolchain& option_mappings_set(std::vector<option_mapping> values);
    toolchain& option_mappings_append(option_mapping value);

    toolchain_descriptor create() const;

private:
    // Doesn't own the table: the pointer is good only during the call, so whatever is kept must be
    // copied out.
    toolchain& option_mappings_set(const compiler_options::mapping* mappings, std::size_t count);
    // Cuts at every blank and drops empty pieces.
    static std::vector<std::string> split(std::string_view text);
    // This and the helpers below return the builder, so a setter can end in a single call; the
    // field passed must belong to this builder's own descriptor_.
    toolchain& assign(std::string& field, std::string_view value);
    toolchain& replace(std::vector<std::string>& field, std::initializer_list<std::string_view> values);
    toolchain& replace(std::vector<std::string>& field, std::vector<std::string> values);
    toolchain& append(std::vector<std::string>& field, std::initializer_list<std::string_view> values);

    // Held by value, so its size is part of the builder's layout: a manifest compiled against a
    // different toolchain_descriptor would disagree with the members it links to.
    toolchain_descriptor descriptor_;
};

}  // namespace ze::pm
