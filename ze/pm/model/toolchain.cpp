// The builder's members, compiled here rather than in every manifest: a manifest's
// plug-in finds them in the sandbox program that loads it.
#include "ze/pm/toolchain.hpp"

#include <utility>

namespace ze::pm {

// Defaulting these outside the class makes them user-provided, so value-initializing a descriptor
// does not zero it first: a plain integer such as schema gets its start value from an initializer
// in the class or from none. Code that creates, copies or destroys a descriptor calls these
// definitions instead of generating its own.
toolchain_descriptor::toolchain_descriptor() = default;
toolchain_descriptor::toolchain_descriptor(const toolchain_descriptor&) = default;
// The noexcept lets a growing std::vector of descriptors move its elements instead of copying
// them.
toolchain_descriptor::toolchain_descriptor(toolchain_descriptor&&) noexcept = default;
toolchain_descriptor& toolchain_descriptor::operator=(const toolchain_descriptor&) = default;
toolchain_descriptor& toolchain_descriptor::operator=(toolchain_descriptor&&) noexcept = default;
toolchain_descriptor::~toolchain_descriptor() = default;

toolchain::toolchain() = default;
toolchain::toolchain(const toolchain&) = default;
toolchain::toolchain(toolchain&&) noexcept = default;
toolchain& toolchain::operator=(const toolchain&) = default;
toolchain& toolchain::operator=(toolchain&&) noexcept = default;
toolchain::~toolchain() = default;

// Like the other setters, this writes straight into descriptor_ and returns the builder, so calls
// can be chained. The number is stored as given.
toolchain& toolchain::schema_set(std::int32_t value) {
    descriptor_.schema = value;
    return *this;
}

// The setters for a single text go through assign, which copies the characters, so the caller's
// text need only live until the call returns. A later call replaces the earlier value, and an
// empty text empties the field.
toolchain& toolchain::name_set(std::string_view value) { return assign(descriptor_.name, value); }
toolchain& toolchain::version_set(std::string_view value) { return assign(descriptor_.version, value); }
toolchain& toolchain::language_set(std::string_view value) { return assign(descriptor_.language, value); }
toolchain& toolchain::install_prefix_set(std::string_view value) { return assign(descriptor_.install_prefix, value); }
toolchain& toolchain::include_directory_prefix_set(std::string_view value) { return assign(descriptor_.include_directory_prefix, value); }
// A set call drops the earlier entries, an append call adds at the end. Setting {"a", "b"} and
// appending "c" gives a, b, c; setting {"d"} after that leaves d alone. A braced list of literals
// picks this overload, because the language prefers an initializer_list parameter to building a
// vector.
toolchain& toolchain::include_directories_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.include_directories, values); }
// The vector arrives by value and is moved on through replace into the field, so a caller that
// hands over a temporary or a moved vector pays for no string copies.
toolchain& toolchain::include_directories_set(std::vector<std::string> values) { return replace(descriptor_.include_directories, std::move(values)); }
// The braces make a list of one element, so a single value takes the same path as a longer list.
toolchain& toolchain::include_directories_append(std::string_view value) { return append(descriptor_.include_directories, {value}); }
toolchain& toolchain::include_directories_append(std::initializer_list<std::string_view> values) { return append(descriptor_.include_directories, values); }
toolchain& toolchain::compiler_executable_set(std::string_view value) { return assign(descriptor_.compiler_executable, value); }
toolchain& toolchain::compiler_options_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.compiler_options, values); }
toolchain& toolchain::compiler_options_set(std::vector<std::string> values) { return replace(descriptor_.compiler_options, std::move(values)); }
// The value becomes one entry, blanks included: "-O2 -g" stays a single option here. Splitting at
// blanks happens just for the texts of the array form of option_mappings_set.
toolchain& toolchain::compiler_options_append(std::string_view value) { return append(descriptor_.compiler_options, {value}); }
toolchain& toolchain::compiler_options_append(std::initializer_list<std::string_view> values) { return append(descriptor_.compiler_options, values); }
toolchain& toolchain::archiver_executable_set(std::string_view value) { return assign(descriptor_.archiver_executable, value); }
toolchain& toolchain::archiver_options_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.archiver_options, values); }
toolchain& toolchain::archiver_options_set(std::vector<std::string> values) { return replace(descriptor_.archiver_options, std::move(values)); }
toolchain& toolchain::archiver_options_append(std::string_view value) { return append(descriptor_.archiver_options, {value}); }
toolchain& toolchain::archiver_options_append(std::initializer_list<std::string_view> values) { return append(descriptor_.archiver_options, values); }
toolchain& toolchain::linker_executable_set(std::string_view value) { return assign(descriptor_.linker_executable, value); }
toolchain& toolchain::linker_options_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.linker_options, values); }
toolchain& toolchain::linker_options_set(std::vector<std::string> values) { return replace(descriptor_.linker_options, std::move(values)); }
toolchain& toolchain::linker_options_append(std::string_view value) { return append(descriptor_.linker_options, {value}); }
toolchain& toolchain::linker_options_append(std::initializer_list<std::string_view> values) { return append(descriptor_.linker_options, values); }
// A prefix is stored apart from the entries it belongs to, and no setter reads another field, so a
// prefix and its list can be set in either order.
toolchain& toolchain::link_directory_prefix_set(std::string_view value) { return assign(descriptor_.link_directory_prefix, value); }
toolchain& toolchain::link_library_prefix_set(std::string_view value) { return assign(descriptor_.link_library_prefix, value); }
toolchain& toolchain::source_specifier_prefix_set(std::string_view value) { return assign(descriptor_.source_specifier_prefix, value); }
toolchain& toolchain::object_specifier_prefix_set(std::string_view value) { return assign(descriptor_.object_specifier_prefix, value); }
toolchain& toolchain::link_directories_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.link_directories, values); }
toolchain& toolchain::link_directories_set(std::vector<std::string> values) { return replace(descriptor_.link_directories, std::move(values)); }
toolchain& toolchain::link_directories_append(std::string_view value) { return append(descriptor_.link_directories, {value}); }
toolchain& toolchain::link_directories_append(std::initializer_list<std::string_view> values) { return append(descriptor_.link_directories, values); }
toolchain& toolchain::shared_object_prefix_set(std::string_view value) { return assign(descriptor_.shared_object_prefix, value); }
toolchain& toolchain::shared_object_suffix_set(std::string_view value) { return assign(descriptor_.shared_object_suffix, value); }
toolchain& toolchain::archive_prefix_set(std::string_view value) { return assign(descriptor_.archive_prefix, value); }
toolchain& toolchain::archive_suffix_set(std::string_view value) { return assign(descriptor_.archive_suffix, value); }
toolchain& toolchain::executable_prefix_set(std::string_view value) { return assign(descriptor_.executable_prefix, value); }
toolchain& toolchain::executable_suffix_set(std::string_view value) { return assign(descriptor_.executable_suffix, value); }
// This list is separate from compiler_options: changing one leaves the other as it was.
toolchain& toolchain::object_build_options_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.object_build_options, values); }
toolchain& toolchain::object_build_options_set(std::vector<std::string> values) { return replace(descriptor_.object_build_options, std::move(values)); }
toolchain& toolchain::object_build_options_append(std::string_view value) { return append(descriptor_.object_build_options, {value}); }
toolchain& toolchain::object_build_options_append(std::initializer_list<std::string_view> values) { return append(descriptor_.object_build_options, values); }
toolchain& toolchain::object_prefix_set(std::string_view value) { return assign(descriptor_.object_prefix, value); }
toolchain& toolchain::object_suffix_set(std::string_view value) { return assign(descriptor_.object_suffix, value); }
// Directories are kept as plain text; no setter consults the file system, so a relative path stays
// relative.
toolchain& toolchain::sysroot_set(std::string_view value) { return assign(descriptor_.sysroot, value); }
toolchain& toolchain::sysroot_option_prefix_set(std::string_view value) { return assign(descriptor_.sysroot_option_prefix, value); }
toolchain& toolchain::staging_directory_set(std::string_view value) { return assign(descriptor_.staging_directory, value); }
toolchain& toolchain::package_manager_set(std::string_view value) { return assign(descriptor_.package_manager, value); }
toolchain& toolchain::system_libraries_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.system_libraries, values); }
toolchain& toolchain::system_libraries_set(std::vector<std::string> values) { return replace(descriptor_.system_libraries, std::move(values)); }
toolchain& toolchain::system_libraries_append(std::string_view value) { return append(descriptor_.system_libraries, {value}); }
toolchain& toolchain::system_libraries_append(std::initializer_list<std::string_view> values) { return append(descriptor_.system_libraries, values); }
toolchain& toolchain::dependency_file_options_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.dependency_file_options, values); }
toolchain& toolchain::dependency_file_options_set(std::vector<std::string> values) { return replace(descriptor_.dependency_file_options, std::move(values)); }
toolchain& toolchain::dependency_file_options_append(std::string_view value) { return append(descriptor_.dependency_file_options, {value}); }
toolchain& toolchain::dependency_file_options_append(std::initializer_list<std::string_view> values) { return append(descriptor_.dependency_file_options, values); }

// Takes over a finished table whose compile and link parts are already lists, in the order given.
toolchain& toolchain::option_mappings_set(std::vector<option_mapping> values) {
    descriptor_.option_mappings = std::move(values);
    return *this;
}

// No search is made for an existing entry of the same name, so two mappings with one name both
// stay, in call order.
toolchain& toolchain::option_mappings_append(option_mapping value) {
    descriptor_.option_mappings.push_back(std::move(value));
    return *this;
}

// Returns a copy and leaves the builder unchanged, so it can be altered further and asked again
// without touching descriptors handed out earlier. Fields that were not set keep what the default
// constructor gave them.
toolchain_descriptor toolchain::create() const { return descriptor_; }

// Converts a plain array into owned entries, so the array need not outlive the call. mappings must
// point to at least count elements; with a count of 0 it is not read, and the call just empties
// the table.
toolchain& toolchain::option_mappings_set(const compiler_options::mapping* mappings, std::size_t count) {
    descriptor_.option_mappings.clear();
    for (std::size_t i = 0; i < count; ++i) {
        // A fresh entry on each pass, since the previous one has been moved from.
        option_mapping m;
        m.name.assign(mappings[i].name);
        // Each text holds blank-separated options: "-O2 -g" becomes two entries, and an empty text
        // an empty list.
        m.compile = split(mappings[i].compile);
        m.link = split(mappings[i].link);
        descriptor_.option_mappings.push_back(std::move(m));
    }
    return *this;
}

// Cuts at the blank character alone; tabs and quotes are ordinary characters, so an option with a
// blank inside cannot be written in such a text. For "-a  -b" with two blanks, start runs through
// 0, 3, 4 and 7: it yields "-a", skips the empty piece at 3, yields "-b" and stops.
std::vector<std::string> toolchain::split(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // start equals the size when the text is empty or ends in a blank. find accepts that position,
    // the piece is empty, and the next start lies past the end, which finishes the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        // Without a further blank the last piece runs to the end of the text.
        if (end == std::string_view::npos) end = text.size();
        // Leading, trailing and doubled blanks give empty pieces, which would otherwise turn into
        // empty options.
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// field must belong to this builder's descriptor_; the helper changes it in place and returns the
// builder for the setter to pass on.
toolchain& toolchain::assign(std::string& field, std::string_view value) {
    field.assign(value);
    return *this;
}

// The old entries are destroyed before the new ones are read, so values must not view strings held
// in field itself.
toolchain& toolchain::replace(std::vector<std::string>& field, std::initializer_list<std::string_view> values) {
    field.clear();
    return append(field, values);
}

toolchain& toolchain::replace(std::vector<std::string>& field, std::vector<std::string> values) {
    field = std::move(values);
    return *this;
}

// Keeps order and duplicates; an empty list adds nothing, while an empty text adds an empty entry.
// emplace_back is needed because std::string converts from a string_view just explicitly.
toolchain& toolchain::append(std::vector<std::string>& field, std::initializer_list<std::string_view> values) {
    for (std::string_view v : values) field.emplace_back(v);
    return *this;
}

}  // namespace ze::pm
