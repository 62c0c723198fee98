// The builder's members, compiled here rather than in every manifest: a manifest's
// plug-in finds them in the sandbox program that loads it.
#include "ze/pm/target.hpp"

#include <utility>

namespace ze::pm {

// Memberwise defaults: a copied target owns its own strings and lists.
target_descriptor::target_descriptor() = default;
target_descriptor::target_descriptor(const target_descriptor&) = default;
// Being noexcept matters to the project's vector of targets: when it grows, it moves its elements
// only if the move can't throw, and copies them otherwise.
target_descriptor::target_descriptor(target_descriptor&&) noexcept = default;
target_descriptor& target_descriptor::operator=(const target_descriptor&) = default;
target_descriptor& target_descriptor::operator=(target_descriptor&&) noexcept = default;
target_descriptor::~target_descriptor() = default;

target::target() = default;
// A copied builder carries along what was set so far, and the two go their own ways afterwards.
target::target(const target&) = default;
target::target(target&&) noexcept = default;
target& target::operator=(const target&) = default;
target& target::operator=(target&&) noexcept = default;
target::~target() = default;

// The single-valued fields go through assign: the last call wins, and the text is stored as given,
// without a check of its form.
target& target::name_set(std::string_view value) { return assign(descriptor_.name, value); }
target& target::version_set(std::string_view value) { return assign(descriptor_.version, value); }
target& target::install_prefix_set(std::string_view value) { return assign(descriptor_.install_prefix, value); }
target& target::directory_set(std::string_view value) { return assign(descriptor_.directory, value); }
target& target::type_set(std::string_view value) { return assign(descriptor_.type, value); }
target& target::scope_set(std::string_view value) { return assign(descriptor_.scope, value); }
target& target::url_set(std::string_view value) { return assign(descriptor_.url, value); }
target& target::language_set(std::string_view value) { return assign(descriptor_.language, value); }
target& target::description_set(std::string_view value) { return assign(descriptor_.description, value); }
target& target::toolchain_set(std::string_view value) { return assign(descriptor_.toolchain, value); }
// The string lists that follow come with the same four forms: set from a braced list, set from a
// vector, append one, append several. A set form drops the earlier entries, so an append before it
// is lost.
target& target::include_directories_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.include_directories, values); }
// The vector is handed on by move, so strings that the caller computed are not copied again.
target& target::include_directories_set(std::vector<std::string> values) { return replace(descriptor_.include_directories, std::move(values)); }
// One value travels as a list of one, which leaves a single place where strings are added.
target& target::include_directories_append(std::string_view value) { return append(descriptor_.include_directories, {value}); }
target& target::include_directories_append(std::initializer_list<std::string_view> values) { return append(descriptor_.include_directories, values); }
target& target::link_directories_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.link_directories, values); }
target& target::link_directories_set(std::vector<std::string> values) { return replace(descriptor_.link_directories, std::move(values)); }
target& target::link_directories_append(std::string_view value) { return append(descriptor_.link_directories, {value}); }
target& target::link_directories_append(std::initializer_list<std::string_view> values) { return append(descriptor_.link_directories, values); }
// Order is kept and repeated entries stay, for libraries as for the other lists; nothing is sorted
// or merged.
target& target::link_libraries_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.link_libraries, values); }
target& target::link_libraries_set(std::vector<std::string> values) { return replace(descriptor_.link_libraries, std::move(values)); }
target& target::link_libraries_append(std::string_view value) { return append(descriptor_.link_libraries, {value}); }
target& target::link_libraries_append(std::initializer_list<std::string_view> values) { return append(descriptor_.link_libraries, values); }
target& target::options_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.options, values); }
target& target::options_set(std::vector<std::string> values) { return replace(descriptor_.options, std::move(values)); }
target& target::options_append(std::string_view value) { return append(descriptor_.options, {value}); }
target& target::options_append(std::initializer_list<std::string_view> values) { return append(descriptor_.options, values); }
target& target::sources_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.sources, values); }
target& target::sources_set(std::vector<std::string> values) { return replace(descriptor_.sources, std::move(values)); }
target& target::sources_append(std::string_view value) { return append(descriptor_.sources, {value}); }
target& target::sources_append(std::initializer_list<std::string_view> values) { return append(descriptor_.sources, values); }

// Clears and then appends, so an empty list is the way to remove the dependencies set before.
target& target::dependencies_set(std::initializer_list<std::string_view> specifications) {
    descriptor_.dependencies.clear();
    return dependencies_append(specifications);
}

// Takes finished descriptors, for callers that fill in more than a specification text.
target& target::dependencies_set(std::vector<dependency_descriptor> values) {
    descriptor_.dependencies = std::move(values);
    return *this;
}

// The braces matter: overload resolution prefers the initializer_list form for a braced argument,
// so the call goes to the overload below and doesn't come back to this one.
target& target::dependencies_append(std::string_view specification) { return dependencies_append({specification}); }

target& target::dependencies_append(std::initializer_list<std::string_view> specifications) {
    // The descriptor is built in place from an owned string made of the view, so the
    // specification's text need not outlive the call.
    for (std::string_view s : specifications) descriptor_.dependencies.emplace_back(std::string(s));
    return *this;
}

// By value and moved: a temporary is moved in, a named descriptor is copied once.
target& target::dependencies_append(dependency_descriptor value) {
    descriptor_.dependencies.push_back(std::move(value));
    return *this;
}

target& target::dependencies_append(std::initializer_list<dependency_descriptor> values) {
    // Copies the elements, since an initializer_list gives only const access to them, and keeps
    // their order.
    descriptor_.dependencies.insert(descriptor_.dependencies.end(), values);
    return *this;
}

// The runtime dependencies mirror the dependencies above but live in their own list: setting or
// appending one kind leaves the other as it was.
target& target::runtime_dependencies_set(std::initializer_list<std::string_view> specifications) {
    descriptor_.runtime_dependencies.clear();
    return runtime_dependencies_append(specifications);
}

target& target::runtime_dependencies_set(std::vector<dependency_descriptor> values) {
    descriptor_.runtime_dependencies = std::move(values);
    return *this;
}

// As with dependencies_append, the braces pick the list overload and keep this function from
// calling itself.
target& target::runtime_dependencies_append(std::string_view specification) { return runtime_dependencies_append({specification}); }

target& target::runtime_dependencies_append(std::initializer_list<std::string_view> specifications) {
    // Each specification becomes one more entry, even if the list already has the same one.
    for (std::string_view s : specifications) descriptor_.runtime_dependencies.emplace_back(std::string(s));
    return *this;
}

target& target::runtime_dependencies_append(dependency_descriptor value) {
    descriptor_.runtime_dependencies.push_back(std::move(value));
    return *this;
}

target& target::runtime_dependencies_append(std::initializer_list<dependency_descriptor> values) {
    descriptor_.runtime_dependencies.insert(descriptor_.runtime_dependencies.end(), values);
    return *this;
}

// Replaces the target's own commands; the project's builder has a separate list filled by
// functions of the same names.
target& target::compile_commands_set(std::vector<compile_command_descriptor> values) {
    descriptor_.compile_commands = std::move(values);
    return *this;
}

target& target::compile_commands_append(compile_command_descriptor value) {
    descriptor_.compile_commands.push_back(std::move(value));
    return *this;
}

// Replaces the whole list; data_append adds to it. A later data_set discards what was appended.
target& target::data_set(std::vector<data_descriptor> values) {
    descriptor_.data = std::move(values);
    return *this;
}

target& target::data_append(data_descriptor value) {
    descriptor_.data.push_back(std::move(value));
    return *this;
}

target& target::data_append(std::initializer_list<data_descriptor> values) {
    descriptor_.data.insert(descriptor_.data.end(), values);
    return *this;
}

// Templates use the same descriptor type as data but are kept in a list of their own, so an entry
// has to go in through the right pair of functions.
target& target::templates_set(std::vector<data_descriptor> values) {
    descriptor_.templates = std::move(values);
    return *this;
}

target& target::templates_append(data_descriptor value) {
    descriptor_.templates.push_back(std::move(value));
    return *this;
}

// An empty list changes nothing here, whereas templates_set with an empty vector removes what was
// there.
target& target::templates_append(std::initializer_list<data_descriptor> values) {
    descriptor_.templates.insert(descriptor_.templates.end(), values);
    return *this;
}

// Replaces the map as a whole, and no function here adds a single variable: a second call with
// {"b": "2"} after {"a": "1"} leaves only b. Callers collect the variables first and pass them
// once.
target& target::variables_set(std::map<std::string, std::string> values) {
    descriptor_.variables = std::move(values);
    return *this;
}

// Hands out a copy and leaves the builder as it is, so one builder can create a target, be changed
// and create the next. Fields that were not set keep the descriptor's defaults.
target_descriptor target::create() const { return descriptor_; }

// Copies the characters into the field, so the view may end with the call; an empty view leaves an
// empty string.
target& target::assign(std::string& field, std::string_view value) {
    field.assign(value);
    return *this;
}

// The field is emptied before the views are read, so they must not refer to strings held in it.
target& target::replace(std::vector<std::string>& field, std::initializer_list<std::string_view> values) {
    field.clear();
    return append(field, values);
}

// Takes over the vector's storage; the strings are not copied again here.
target& target::replace(std::vector<std::string>& field, std::vector<std::string> values) {
    field = std::move(values);
    return *this;
}

// The one place where views turn into owned strings for the plain lists; the set forms with a
// braced list end here too, after clearing.
target& target::append(std::vector<std::string>& field, std::initializer_list<std::string_view> values) {
    for (std::string_view v : values) field.emplace_back(v);
    return *this;
}

}  // namespace ze::pm
