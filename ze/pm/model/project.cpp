// The builder's members, compiled here rather than in every manifest: a manifest's
// plug-in finds them in the sandbox program that loads it.
#include "ze/pm/project.hpp"

#include <utility>

namespace ze::pm {

// The special members are plain memberwise defaults: a copy of a descriptor owns its own lists,
// and a move hands them over.
project_descriptor::project_descriptor() = default;
project_descriptor::project_descriptor(const project_descriptor&) = default;
project_descriptor::project_descriptor(project_descriptor&&) noexcept = default;
project_descriptor& project_descriptor::operator=(const project_descriptor&) = default;
project_descriptor& project_descriptor::operator=(project_descriptor&&) noexcept = default;
project_descriptor::~project_descriptor() = default;

// Copying a builder copies the descriptor gathered so far, so two variants can be continued from
// one common start.
project::project() = default;
project::project(const project&) = default;
project::project(project&&) noexcept = default;
project& project::operator=(const project&) = default;
project& project::operator=(project&&) noexcept = default;
project::~project() = default;

// Like the other setters and appenders here, it returns the builder itself, so that calls chain in
// one expression.
project& project::schema_set(std::int32_t value) {
    descriptor_.schema = value;
    return *this;
}

// Leaves exactly one target, whatever was set or appended before: after two appends and one
// target_set the list has size 1.
project& project::target_set(const target_descriptor& value) {
    descriptor_.targets.assign(1, value);
    return *this;
}

// vector::assign would copy its argument, so the list is emptied and the target moved in instead.
project& project::target_set(target_descriptor&& value) {
    descriptor_.targets.clear();
    descriptor_.targets.push_back(std::move(value));
    return *this;
}

// Taken by value and moved: a caller that passes a temporary pays for no copy of the targets. The
// earlier list is dropped whole.
project& project::targets_set(std::vector<target_descriptor> values) {
    descriptor_.targets = std::move(values);
    return *this;
}

// Adds behind what is there, in call order; a target appended twice is listed twice.
project& project::targets_append(const target_descriptor& value) {
    descriptor_.targets.push_back(value);
    return *this;
}

project& project::targets_append(target_descriptor&& value) {
    descriptor_.targets.push_back(std::move(value));
    return *this;
}

project& project::toolchains_set(std::vector<toolchain_descriptor> values) {
    descriptor_.toolchains = std::move(values);
    return *this;
}

project& project::toolchains_append(const toolchain_descriptor& value) {
    descriptor_.toolchains.push_back(value);
    return *this;
}

// Moves the toolchain in; the overload above is for callers that keep using theirs.
project& project::toolchains_append(toolchain_descriptor&& value) {
    descriptor_.toolchains.push_back(std::move(value));
    return *this;
}

// The string lists share replace and append: a set form discards the earlier entries, an append
// form keeps them.
project& project::members_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.members, values); }
project& project::members_set(std::vector<std::string> values) { return replace(descriptor_.members, std::move(values)); }
// Wrapped as a list of one, so that single values and lists take the same path.
project& project::members_append(std::string_view value) { return append(descriptor_.members, {value}); }
project& project::members_append(std::initializer_list<std::string_view> values) { return append(descriptor_.members, values); }
project& project::tests_set(std::initializer_list<std::string_view> values) { return replace(descriptor_.tests, values); }
project& project::tests_set(std::vector<std::string> values) { return replace(descriptor_.tests, std::move(values)); }
project& project::tests_append(std::string_view value) { return append(descriptor_.tests, {value}); }
project& project::tests_append(std::initializer_list<std::string_view> values) { return append(descriptor_.tests, values); }

project& project::tasks_set(std::vector<task_descriptor> values) {
    descriptor_.tasks = std::move(values);
    return *this;
}

project& project::tasks_append(task_descriptor value) {
    descriptor_.tasks.push_back(std::move(value));
    return *this;
}

// The elements of an initializer_list are const, so they are copied in here, unlike the single
// task above, which is moved.
project& project::tasks_append(std::initializer_list<task_descriptor> values) {
    descriptor_.tasks.insert(descriptor_.tasks.end(), values);
    return *this;
}

// Shorthand for a task given by a file: only name and file are filled in, the other fields keep
// their defaults. An existing task of the same name is not replaced; the new one goes behind it.
project& project::task_file_add(std::string_view name, std::string_view path) {
    task_descriptor task;
    task.name.assign(name);
    task.file.assign(path);
    descriptor_.tasks.push_back(std::move(task));
    return *this;
}

project& project::compile_commands_set(std::vector<compile_command_descriptor> values) {
    descriptor_.compile_commands = std::move(values);
    return *this;
}

project& project::compile_commands_append(compile_command_descriptor value) {
    descriptor_.compile_commands.push_back(std::move(value));
    return *this;
}

// Returns a copy, so the builder can be changed and asked again without touching descriptors
// handed out earlier. Nothing is checked at this point.
project_descriptor project::create() const { return descriptor_; }

// Clears first and then appends: {"a", "b"} replaced by {"c"} gives {"c"}, and an empty list
// leaves the field empty. The views must not point into the field's own strings, which are gone by
// the time they are read.
project& project::replace(std::vector<std::string>& field, std::initializer_list<std::string_view> values) {
    field.clear();
    return append(field, values);
}

project& project::replace(std::vector<std::string>& field, std::vector<std::string> values) {
    field = std::move(values);
    return *this;
}

// Builds an owned string from each view, so the caller's text has to last only for the call.
project& project::append(std::vector<std::string>& field, std::initializer_list<std::string_view> values) {
    for (std::string_view v : values) field.emplace_back(v);
    return *this;
}

}  // namespace ze::pm
