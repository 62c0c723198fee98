/*
 * Converts dependency, target, toolchain and project descriptors to ordered JSON and back. The
 * writers append members one after another, so the order of the calls is the order of the keys,
 * and the project writer nests the target and toolchain writers. The readers mirror that nesting
 * and look keys up by name: an absent key leaves the descriptor's default in place, while a
 * present one of the wrong kind throws a json_parse_exception. Projects and toolchains must also
 * declare a schema in the accepted range, which is checked before their other fields are read.
 */
#include "ze/pm/model/descriptor_json.hpp"

#include <cstdint>
#include <utility>

#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/schema_version.hpp"

namespace ze::pm {

using core::serialization::ordered_json;

namespace {

// The inclusive lower end of the range require_schema accepts. Documents from this schema up to
// the current one go through the same readers, so a field whose meaning changed needs handling
// there.
constexpr int oldest_schema = 2;

ordered_json::object_t& members(ordered_json& json) { return json.as_object(); }

// Appends without looking for an existing key, so adding the same key twice leaves two members.
// The object passed in must already hold an object_t, as the callers' initializers ensure.
void add(ordered_json& object, std::string_view key, ordered_json value) {
    members(object).emplace_back(std::string(key), std::move(value));
}

ordered_json dependencies_to_json(const std::vector<dependency_descriptor>& dependencies) {
    ordered_json::array_t array;
    array.reserve(dependencies.size());
    for (const auto& d : dependencies) array.push_back(to_json(d));
    return ordered_json(std::move(array));
}

// The task's name becomes the key, and the kind of value tells the two sorts apart: a string is
// shell text, an object names a file. When a task has a file, its text is not written.
ordered_json tasks_to_json(const std::vector<task_descriptor>& tasks) {
    ordered_json object{ordered_json::object_t{}};
    for (const auto& task : tasks) {
        if (task.file.empty()) {
            add(object, task.name, ordered_json(task.text));
        } else {
            ordered_json file{ordered_json::object_t{}};
            add(file, "file", ordered_json(task.file));
            add(object, task.name, std::move(file));
        }
    }
    return object;
}

// Both lists are written even when empty. The toolchain reader also takes a bare array as the
// compile list, but that short form is not produced here.
ordered_json option_mappings_to_json(const std::vector<option_mapping>& mappings) {
    ordered_json object{ordered_json::object_t{}};
    for (const auto& m : mappings) {
        ordered_json flags{ordered_json::object_t{}};
        add(flags, "compile", detail::strings_to_json(m.compile));
        add(flags, "link", detail::strings_to_json(m.link));
        add(object, m.name, std::move(flags));
    }
    return object;
}

// The elements of an array that must hold strings only; `key` names it in the message.
void strings_from_array(const ordered_json& array, std::string_view key, std::vector<std::string>& out) {
    if (!array.is_array()) throw json_parse_exception("field '{}': expected a JSON array of strings", key);
    // Collecting into a local list leaves the output untouched if a later element is no string. On
    // success the list replaces what the output held rather than adding to it.
    std::vector<std::string> strings;
    strings.reserve(array.as_array().size());
    for (const auto& element : array.as_array()) {
        if (!element.is_string()) throw json_parse_exception("field '{}': expected a JSON array of strings", key);
        strings.push_back(element.as_string());
    }
    out = std::move(strings);
}

// Appends to the output, unlike the string lists, which are replaced. Each element may be a
// specification string or an object, as dependency_descriptor_from_json decides.
void read_dependencies(const ordered_json& object, std::string_view key, std::vector<dependency_descriptor>& out) {
    const ordered_json* list = object.find(key);
    if (!list) return;
    if (!list->is_array()) {
        // The message has only two forms, so a call with another key would be reported as
        // 'runtime_dependencies'.
        if (key == "dependencies") throw json_parse_exception("field 'dependencies' must be a JSON array");
        throw json_parse_exception("field 'runtime_dependencies' must be a JSON array");
    }
    for (const auto& element : list->as_array()) out.push_back(dependency_descriptor_from_json(element));
}

}  // namespace

namespace detail {

ordered_json strings_to_json(const std::vector<std::string>& strings) {
    ordered_json::array_t array;
    array.reserve(strings.size());
    for (const auto& s : strings) array.emplace_back(s);
    return ordered_json(std::move(array));
}

// Used for both "data" and "templates". An empty name is left out and reads back as empty, because
// read_data leaves an absent name at its default.
ordered_json data_to_json(const std::vector<data_descriptor>& data) {
    ordered_json::array_t array;
    array.reserve(data.size());
    for (const auto& entry : data) {
        ordered_json object{ordered_json::object_t{}};
        add(object, "source", ordered_json(entry.source));
        add(object, "destination", ordered_json(entry.destination));
        if (!entry.name.empty()) add(object, "name", ordered_json(entry.name));
        array.push_back(std::move(object));
    }
    return ordered_json(std::move(array));
}

// An absent key is no error and leaves the output as it was, which is how a descriptor's defaults
// survive. Callers that need a value must check for an empty result themselves, as read_data does.
void read_string(const ordered_json& object, std::string_view key, std::string& out) {
    const ordered_json* value = object.find(key);
    if (!value) return;
    if (!value->is_string()) throw json_parse_exception("field '{}' must be a JSON string", key);
    out = value->as_string();
}

// An absent key and an empty array differ: the first keeps the list the caller passed in, the
// second replaces it with an empty one.
void read_strings(const ordered_json& object, std::string_view key, std::vector<std::string>& out) {
    const ordered_json* value = object.find(key);
    if (!value) return;
    strings_from_array(*value, key, out);
}

// Appends one entry per element, in document order. The key appears in the messages, so that an
// error in "templates" is not reported as one in "data".
void read_data(const ordered_json& object, std::string_view key, std::vector<data_descriptor>& out) {
    const ordered_json* list = object.find(key);
    if (!list) return;
    if (!list->is_array()) throw json_parse_exception("field '{}' must be a JSON array", key);
    for (const auto& element : list->as_array()) {
        if (!element.is_object()) {
            throw json_parse_exception("an entry of '{}' must be an object with \"source\" and \"destination\"", key);
        }
        data_descriptor entry;
        read_string(element, "source", entry.source);
        read_string(element, "destination", entry.destination);
        read_string(element, "name", entry.name);
        // A missing key leaves the field empty, so this one test covers both a missing and an
        // empty value.
        if (entry.source.empty() || entry.destination.empty()) {
            throw json_parse_exception("an entry of '{}' needs a \"source\" and a \"destination\"", key);
        }
        out.push_back(std::move(entry));
    }
}

// Reads what tasks_to_json writes: a string becomes the task's text, and an object with "file"
// becomes its file.
void read_tasks(const ordered_json& object, std::vector<task_descriptor>& out) {
    const ordered_json* tasks = object.find("tasks");
    if (!tasks) return;
    if (!tasks->is_object()) {
        throw json_parse_exception("field 'tasks' must be a JSON object mapping each task name to its shell text");
    }
    // The document's tasks replace those already in the list, but only once the field is known to
    // be an object. An error further down leaves the list with the tasks read so far.
    out.clear();
    for (const auto& [name, value] : tasks->as_object()) {
        if (!task_descriptor::name_valid(name)) {
            throw json_parse_exception(
                "the task name '{}' in 'tasks' is not allowed: a name is 1 to 64 of a-z 0-9 + . _ -, starting with a "
                "letter or a digit",
                name);
        }
        task_descriptor task;
        task.name = name;
        if (value.is_string()) {
            task.text = value.as_string();
        } else if (value.is_object() && value.find("file")) {
            read_string(value, "file", task.file);
        } else {
            // The doubled braces are the format string's escape for literal ones, so the message
            // shows {"file": "path"}.
            throw json_parse_exception(
                "the task '{}' in 'tasks' must be a JSON string, its shell text, or {{\"file\": \"path\"}}", name);
        }
        out.push_back(std::move(task));
    }
}

// Both callers run this before reading any other field, so a document of a foreign schema is
// refused for its version and not for some field that changed its shape. The second argument
// starts the message and tells a project from a toolchain.
void require_schema(const ordered_json& object, std::string_view what) {
    const ordered_json* schema = object.find("schema");
    if (!schema) {
        throw json_parse_exception(
            "{} has no \"schema\" field: this pelk reads descriptor schema {}. Add \"schema\": {} once the file "
            "follows that model, or generate a new one with `pelk generate`",
            what, descriptor_schema_version, descriptor_schema_version);
    }
    // This has to come before std::get, which would throw std::bad_variant_access on another
    // alternative instead of a json_parse_exception.
    if (!schema->is_integer()) throw json_parse_exception("{}: \"schema\" must be an integer", what);
    std::int64_t version = std::get<std::int64_t>(schema->value);
    // Both ends are included: schema 2 is read, schema 1 is refused, and so is anything above
    // descriptor_schema_version.
    if (version < oldest_schema || version > descriptor_schema_version) {
        throw json_parse_exception("{} uses descriptor schema {}, this pelk reads schema {}", what, version,
                                   descriptor_schema_version);
    }
}

}  // namespace detail

// A dependency with neither repository nor revision takes the short form, such as "fmt >= 10". One
// of them is enough to switch to the object, because the specification text has no place for
// either; the object then carries all four keys, empty ones included.
ordered_json to_json(const dependency_descriptor& dependency) {
    if (dependency.repository.empty() && dependency.revision.empty()) return ordered_json(dependency.specification());
    ordered_json object{ordered_json::object_t{}};
    // The scope travels inside the name, as in "@scope/name", and there is no key for it.
    // dependency_descriptor_from_json splits it off again.
    add(object, "name", ordered_json(dependency.indexed_name()));
    add(object, "constraint", ordered_json(dependency.constraint));
    add(object, "repository", ordered_json(dependency.repository));
    add(object, "revision", ordered_json(dependency.revision));
    return object;
}

// Only the scope is left out when empty; the other fields are written whatever they hold. A field
// added here needs its counterpart in target_descriptor_from_json, or it is lost on reading
// without an error.
ordered_json to_json(const target_descriptor& target) {
    ordered_json object{ordered_json::object_t{}};
    add(object, "name", ordered_json(target.name));
    if (!target.scope.empty()) add(object, "scope", ordered_json(target.scope));
    add(object, "version", ordered_json(target.version));
    add(object, "install_prefix", ordered_json(target.install_prefix));
    add(object, "type", ordered_json(target.type));
    add(object, "url", ordered_json(target.url));
    add(object, "language", ordered_json(target.language));
    add(object, "description", ordered_json(target.description));
    add(object, "toolchain", ordered_json(target.toolchain));
    add(object, "sources", detail::strings_to_json(target.sources));
    add(object, "dependencies", dependencies_to_json(target.dependencies));
    add(object, "runtime_dependencies", dependencies_to_json(target.runtime_dependencies));
    add(object, "include_directories", detail::strings_to_json(target.include_directories));
    add(object, "link_directories", detail::strings_to_json(target.link_directories));
    add(object, "link_libraries", detail::strings_to_json(target.link_libraries));
    add(object, "options", detail::strings_to_json(target.options));
    add(object, "data", detail::data_to_json(target.data));
    add(object, "templates", detail::data_to_json(target.templates));
    ordered_json variables{ordered_json::object_t{}};
    for (const auto& [name, value] : target.variables) add(variables, name, ordered_json(value));
    add(object, "variables", std::move(variables));
    return object;
}

// The keys must match those in toolchain_descriptor_from_json, since a key that is not looked up
// there is dropped silently.
ordered_json to_json(const toolchain_descriptor& t) {
    using detail::strings_to_json;
    ordered_json object{ordered_json::object_t{}};
    // The schema is widened to std::int64_t, the alternative require_schema takes out of the value
    // when the document is read back.
    add(object, "schema", ordered_json(static_cast<std::int64_t>(t.schema)));
    add(object, "name", ordered_json(t.name));
    add(object, "version", ordered_json(t.version));
    add(object, "language", ordered_json(t.language));
    add(object, "install_prefix", ordered_json(t.install_prefix));
    add(object, "include_directory_prefix", ordered_json(t.include_directory_prefix));
    add(object, "include_directories", strings_to_json(t.include_directories));
    add(object, "compiler_executable", ordered_json(t.compiler_executable));
    add(object, "compiler_options", strings_to_json(t.compiler_options));
    add(object, "archiver_executable", ordered_json(t.archiver_executable));
    add(object, "archiver_options", strings_to_json(t.archiver_options));
    add(object, "linker_executable", ordered_json(t.linker_executable));
    add(object, "linker_options", strings_to_json(t.linker_options));
    add(object, "link_directory_prefix", ordered_json(t.link_directory_prefix));
    add(object, "link_library_prefix", ordered_json(t.link_library_prefix));
    add(object, "source_specifier_prefix", ordered_json(t.source_specifier_prefix));
    add(object, "object_specifier_prefix", ordered_json(t.object_specifier_prefix));
    add(object, "link_directories", strings_to_json(t.link_directories));
    add(object, "shared_object_prefix", ordered_json(t.shared_object_prefix));
    add(object, "shared_object_suffix", ordered_json(t.shared_object_suffix));
    add(object, "archive_prefix", ordered_json(t.archive_prefix));
    add(object, "archive_suffix", ordered_json(t.archive_suffix));
    add(object, "executable_prefix", ordered_json(t.executable_prefix));
    add(object, "executable_suffix", ordered_json(t.executable_suffix));
    add(object, "object_build_options", strings_to_json(t.object_build_options));
    add(object, "object_prefix", ordered_json(t.object_prefix));
    add(object, "object_suffix", ordered_json(t.object_suffix));
    add(object, "sysroot", ordered_json(t.sysroot));
    add(object, "sysroot_option_prefix", ordered_json(t.sysroot_option_prefix));
    add(object, "staging_directory", ordered_json(t.staging_directory));
    add(object, "package_manager", ordered_json(t.package_manager));
    add(object, "system_libraries", strings_to_json(t.system_libraries));
    add(object, "dependency_file_options", strings_to_json(t.dependency_file_options));
    // Under "options" a toolchain holds an object that maps option names to flags, while a
    // target's "options" is a plain array of strings.
    add(object, "options", option_mappings_to_json(t.option_mappings));
    return object;
}

ordered_json to_json(const project_descriptor& project) {
    ordered_json object{ordered_json::object_t{}};
    add(object, "schema", ordered_json(static_cast<std::int64_t>(project.schema)));
    // A single target is written as "target", two or more as the array "targets", and a project
    // without targets gets neither key. The reader accepts both spellings.
    if (project.targets.size() == 1) {
        add(object, "target", to_json(project.targets.front()));
    } else if (project.targets.size() > 1) {
        ordered_json::array_t targets;
        for (const auto& target : project.targets) targets.push_back(to_json(target));
        add(object, "targets", ordered_json(std::move(targets)));
    }
    add(object, "members", detail::strings_to_json(project.members));
    add(object, "tests", detail::strings_to_json(project.tests));
    add(object, "tasks", tasks_to_json(project.tasks));
    ordered_json::array_t toolchains;
    // Each toolchain is written with its own "schema", which its reader requires even when it is
    // nested in a project.
    for (const auto& toolchain : project.toolchains) toolchains.push_back(to_json(toolchain));
    add(object, "toolchains", ordered_json(std::move(toolchains)));
    return object;
}

// A string goes through the specification parser, so "fmt >= 10" yields both name and constraint.
// An object gives them in separate keys and may add a repository and a revision.
dependency_descriptor dependency_descriptor_from_json(const ordered_json& json) {
    if (json.is_string()) return dependency_descriptor(json.as_string());
    if (!json.is_object()) {
        throw json_parse_exception("a dependency must be a JSON string (\"name >= version\") or object");
    }
    std::string name, constraint, repository, revision;
    detail::read_string(json, "name", name);
    detail::read_string(json, "constraint", constraint);
    detail::read_string(json, "repository", repository);
    detail::read_string(json, "revision", revision);
    // Only the name and scope of the name text count; a constraint written there is dropped.
    dependency_descriptor parsed(name);
    // Covers a missing name as well as one that parses to nothing: ">= 1" starts with an operator,
    // so no name is left before it.
    if (parsed.name.empty()) throw json_parse_exception("a dependency object needs a \"name\"");
    dependency_descriptor dependency;
    dependency.name = std::move(parsed.name);
    dependency.scope = std::move(parsed.scope);
    // Gives the constraint the same form as the string notation does: "10" becomes "= 10", so both
    // notations of a dependency compare equal.
    dependency.constraint = dependency_descriptor::normalize(constraint);
    dependency.repository = std::move(repository);
    dependency.revision = std::move(revision);
    return dependency;
}

// No field is required here; whatever is absent keeps the default of target_descriptor. The name
// is taken as it stands: unlike a dependency's, "@a/b" is not split, and the scope has its own
// key.
target_descriptor target_descriptor_from_json(const ordered_json& json) {
    if (!json.is_object()) throw json_parse_exception("{} must be a JSON object", "a target");
    using detail::read_string;
    using detail::read_strings;
    target_descriptor target;
    read_string(json, "name", target.name);
    read_string(json, "scope", target.scope);
    read_string(json, "version", target.version);
    read_string(json, "install_prefix", target.install_prefix);
    read_string(json, "type", target.type);
    read_string(json, "url", target.url);
    read_string(json, "language", target.language);
    read_string(json, "description", target.description);
    read_string(json, "toolchain", target.toolchain);
    read_strings(json, "sources", target.sources);
    read_dependencies(json, "dependencies", target.dependencies);
    read_dependencies(json, "runtime_dependencies", target.runtime_dependencies);
    read_strings(json, "include_directories", target.include_directories);
    read_strings(json, "link_directories", target.link_directories);
    read_strings(json, "link_libraries", target.link_libraries);
    read_strings(json, "options", target.options);
    detail::read_data(json, "data", target.data);
    detail::read_data(json, "templates", target.templates);
    if (const ordered_json* variables = json.find("variables")) {
        if (!variables->is_object()) throw json_parse_exception("field 'variables' must be a JSON object");
        for (const auto& [name, value] : variables->as_object()) {
            if (!value.is_string()) throw json_parse_exception("the variable '{}' must be a JSON string", name);
            // Assigning by key means a name that occurs again replaces the earlier value.
            target.variables[name] = value.as_string();
        }
    }
    // Script fields that became tasks are refused rather than ignored, since ignoring them would
    // silently skip the script. An absent field or an empty string passes, because there is no
    // script to lose; a value of another kind is refused too.
    for (const auto& removed : detail::removed_scripts) {
        const ordered_json* script = json.find(removed.field);
        if (!script || (script->is_string() && script->as_string().empty())) continue;
        throw json_parse_exception(
            "field '{}' of a target was removed at descriptor schema 6: the script is now the task \"{}\" of the "
            "project. Write \"tasks\": {{\"{}\": {{\"file\": \"<path>\"}}}} beside \"target\", or "
            "project().task_file_add(\"{}\", \"<path>\") in a package.cpp",
            removed.field, removed.task, removed.task, removed.task);
    }
    return target;
}

namespace {

// Affixes are glued to a target's or a source's name to make the name of a file in the
// build directory, which pelk writes, replaces and removes: one that holds a '/' or ".."
// would make that a file anywhere else.
void affixes_check(const toolchain_descriptor& t) {
    // Each affix is paired with its JSON key so the message can name the field. A new affix in
    // toolchain_descriptor has to be listed here to be checked. The pointers refer into the
    // argument and are used only during this call.
    const std::pair<std::string_view, const std::string*> affixes[] = {
        {"object_prefix", &t.object_prefix},
        {"object_suffix", &t.object_suffix},
        {"executable_prefix", &t.executable_prefix},
        {"executable_suffix", &t.executable_suffix},
        {"shared_object_prefix", &t.shared_object_prefix},
        {"shared_object_suffix", &t.shared_object_suffix},
        {"archive_prefix", &t.archive_prefix},
        {"archive_suffix", &t.archive_suffix},
    };
    for (const auto& [field, value] : affixes) {
        // The explicit length 2 keeps the NUL in the search set; built from the literal alone, the
        // view would end before it and only '/' would be found. A single dot passes, as in ".o",
        // but ".." is refused anywhere, even in "a..b".
        if (value->find_first_of(std::string_view("/\0", 2)) == std::string::npos &&
            value->find("..") == std::string::npos) {
            continue;
        }
        std::string shown;
        // A NUL is spelled as a backslash and a 0, so that it is visible in the message and cannot
        // cut it short where it is handled as a C string.
        for (char c : *value) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        throw json_parse_exception(
            "The toolchain '{}' sets {} to '{}': an affix is part of a file name, and holds no '/', '..' or NUL",
            t.name, field, shown);
    }
}

}  // namespace

toolchain_descriptor toolchain_descriptor_from_json(const ordered_json& json) {
    if (!json.is_object()) throw json_parse_exception("{} must be a JSON object", "a toolchain");
    detail::require_schema(json, "the toolchain descriptor");
    using detail::read_string;
    using detail::read_strings;
    // The declared schema is checked above but not copied, so the descriptor keeps its default
    // schema and is written back with that one.
    toolchain_descriptor t;
    read_string(json, "name", t.name);
    read_string(json, "version", t.version);
    read_string(json, "language", t.language);
    read_string(json, "install_prefix", t.install_prefix);
    read_string(json, "include_directory_prefix", t.include_directory_prefix);
    read_strings(json, "include_directories", t.include_directories);
    read_string(json, "compiler_executable", t.compiler_executable);
    read_strings(json, "compiler_options", t.compiler_options);
    read_string(json, "archiver_executable", t.archiver_executable);
    read_strings(json, "archiver_options", t.archiver_options);
    read_string(json, "linker_executable", t.linker_executable);
    read_strings(json, "linker_options", t.linker_options);
    read_string(json, "link_directory_prefix", t.link_directory_prefix);
    read_string(json, "link_library_prefix", t.link_library_prefix);
    read_string(json, "source_specifier_prefix", t.source_specifier_prefix);
    read_string(json, "object_specifier_prefix", t.object_specifier_prefix);
    read_strings(json, "link_directories", t.link_directories);
    read_string(json, "shared_object_prefix", t.shared_object_prefix);
    read_string(json, "shared_object_suffix", t.shared_object_suffix);
    read_string(json, "archive_prefix", t.archive_prefix);
    read_string(json, "archive_suffix", t.archive_suffix);
    read_string(json, "executable_prefix", t.executable_prefix);
    read_string(json, "executable_suffix", t.executable_suffix);
    read_strings(json, "object_build_options", t.object_build_options);
    read_string(json, "object_prefix", t.object_prefix);
    read_string(json, "object_suffix", t.object_suffix);
    read_string(json, "sysroot", t.sysroot);
    read_string(json, "sysroot_option_prefix", t.sysroot_option_prefix);
    read_string(json, "staging_directory", t.staging_directory);
    read_string(json, "package_manager", t.package_manager);
    read_strings(json, "system_libraries", t.system_libraries);
    read_strings(json, "dependency_file_options", t.dependency_file_options);
    // This has to follow the reads of the affix fields; any earlier it would check the defaults
    // instead of the document's values.
    affixes_check(t);
    if (const ordered_json* options = json.find("options")) {
        if (!options->is_object()) {
            throw json_parse_exception(
                "field 'options' of a toolchain must be a JSON object that maps option names to {{\"compile\": [...], "
                "\"link\": [...]}}");
        }
        for (const auto& [name, value] : options->as_object()) {
            option_mapping mapping;
            mapping.name = name;
            // A bare array is short for compile flags only: "debug": ["-g"] gives the compile list
            // "-g" and an empty link list. The option's name is passed as the key, so an error
            // message points at that option.
            if (value.is_array()) {
                strings_from_array(value, name, mapping.compile);
            } else if (value.is_object()) {
                // Either list may be missing and then stays empty.
                read_strings(value, "compile", mapping.compile);
                read_strings(value, "link", mapping.link);
            } else {
                throw json_parse_exception("{} must be a JSON object", "a toolchain option mapping");
            }
            t.option_mappings.push_back(std::move(mapping));
        }
    }
    return t;
}

// Reads the parts in turn and throws at the first error, so the caller gets either a whole project
// or none.
project_descriptor project_descriptor_from_json(const ordered_json& json) {
    if (!json.is_object()) throw json_parse_exception("{} must be a JSON object", "a project");
    detail::require_schema(json, "the project descriptor");
    project_descriptor project;  // schema 6, whichever schema the document declared
    // "target" and "targets" do not exclude each other: when both are present, the single target
    // comes first and the array's follow in their order.
    if (const ordered_json* target = json.find("target")) project.targets.push_back(target_descriptor_from_json(*target));
    if (const ordered_json* targets = json.find("targets")) {
        if (!targets->is_array()) throw json_parse_exception("'targets' must be a JSON array");
        for (const auto& target : targets->as_array()) project.targets.push_back(target_descriptor_from_json(target));
    }
    detail::read_strings(json, "members", project.members);
    detail::read_strings(json, "tests", project.tests);
    detail::read_tasks(json, project.tasks);
    if (const ordered_json* toolchains = json.find("toolchains")) {
        if (!toolchains->is_array()) throw json_parse_exception("'toolchains' must be a JSON array");
        for (const auto& toolchain : toolchains->as_array()) {
            // Each toolchain passes its own schema check, so one without a "schema" field makes
            // the whole project fail to read.
            project.toolchains.push_back(toolchain_descriptor_from_json(toolchain));
        }
    }
    return project;
}

}  // namespace ze::pm
