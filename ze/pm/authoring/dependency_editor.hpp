#pragma once
// Changes the dependencies of a project's target in its own manifest, and compares
// them with the lock file and the package index. A package.cpp is edited as text (only
// the characters of one dependency change); a package.json is edited as a document.
// Either way the manifest is read again afterwards, and an edit that did not come out
// as asked is undone.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ze/pm/index/index_version.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/project_descriptor.hpp"

namespace ze::pm {

// The options of `dependency add`.
struct dependency_edit_options {
    std::string index;     // --index; empty when not given
    std::string name;      // --name, for a repository whose last part is not the name
    std::string revision;  // --revision of a repository dependency
};

// What `add` did.
struct dependency_added {
    dependency_descriptor dependency;  // as written into the manifest
    std::filesystem::path manifest;
    std::string version;  // newest version of the index the dependency accepts
    std::string index;    // the index in use for a dependency without repository
    bool changed = true;  // false when the target already declared exactly this
    // What of the address's user information was left out of the manifest, which is
    // shared: "user name", "password" or "user name and password"; empty for nothing.
    // git's credential helpers supply it when the repository is fetched.
    std::string left_out;
};

// One row of the `outdated` report.
struct dependency_outdated {
    std::string package;
    std::string constraint;
    std::string locked;
    bool yanked = false;
    bool gone = false;
    std::string wanted;
    std::string latest;
    std::string deprecated;
};

namespace detail {
// The manifest file of a directory (package.cpp before package.json).
std::filesystem::path manifest_of(const std::filesystem::path& directory);
// The whole text of a manifest; "Couldn't open {}" when it can't be read.
std::string manifest_text(const std::filesystem::path& manifest);
// Replaces a manifest whole, keeping its mode: the text goes to a temporary file beside
// it that is renamed over it. "Couldn't write {}" leaves the manifest as it was.
void manifest_replace(const std::filesystem::path& manifest, std::string_view text);

// Adds a dependency, replacing first every one of the same plain name when `replace`.
struct dependency_insertion {
    dependency_descriptor dependency;
    bool replace = false;
    std::string cpp(std::string_view text) const;
    void json(std::vector<dependency_descriptor>& dependencies) const;
};

// Removes the dependencies that a name (plain or indexed) names.
struct dependency_removal {
    std::string name;
    bool matches(const dependency_descriptor& dependency) const;
    std::string cpp(std::string_view text) const;
    void json(std::vector<dependency_descriptor>& dependencies) const;
};
}  // namespace detail

class dependency_editor {
public:
    // One double-quoted string literal of package.cpp text; offsets are byte offsets.
    struct literal {
        std::size_t begin = 0;  // the opening quote
        std::size_t end = 0;    // just past the closing quote
        std::string value;      // the content, a backslash standing for the character after it
    };

    // One ".dependencies_append(" call of package.cpp text.
    struct call {
        std::size_t begin = 0;  // the "." that starts it
        std::size_t end = 0;    // just past its closing ")"
        bool braced = false;    // its argument is a braced list
        std::size_t open = 0;   // the "{" of that list (0 when not braced)
        std::size_t close = 0;  // its matching "}" (0 when not braced)
        std::vector<literal> literals;
    };

    static dependency_descriptor parse(std::string_view text, const dependency_edit_options& options);
    static dependency_added add(const std::filesystem::path& directory, std::string_view text,
                                const dependency_edit_options& options);
    static bool remove(const std::filesystem::path& directory, std::string_view name);
    static std::vector<dependency_outdated> outdated(const std::filesystem::path& directory, std::string_view index);
    static target_descriptor target_of(const std::filesystem::path& directory);
    static std::string newest(const std::vector<index::index_version>& versions,
                              const dependency_descriptor& dependency);
    static std::string listed(const std::vector<index::index_version>& versions);

    // Text edits of package.cpp.
    static std::string quoted(std::string_view text);
    static std::string cpp_call(const dependency_descriptor& dependency);
    static std::vector<call> cpp_calls(std::string_view text, std::size_t from, std::size_t to);
    static std::string cpp_add(std::string_view text, const dependency_descriptor& dependency);
    static std::string cpp_remove(std::string_view text, std::string_view name);

    // A package.json with its first target's dependencies changed by `change` (called
    // with the list, to change in place); every other member of the document stays.
    template <class Change>
    static std::string json_edit(std::string_view text, Change&& change) {
        return json_edit_with(text, std::function<void(std::vector<dependency_descriptor>&)>(
                                        [&](std::vector<dependency_descriptor>& list) { change(list); }));
    }

    // Rewrites the manifest of a directory with `change` (a detail::dependency_insertion
    // or detail::dependency_removal), reads the target again and keeps the new text only
    // when `check` accepts its dependencies; otherwise the old text is put back and the
    // edit fails. `action` says what was asked ("add fmt >= 10").
    template <class Change, class Check>
    static void edit(const std::filesystem::path& directory, std::string_view action, const Change& change,
                     Check&& check) {
        const std::filesystem::path manifest = detail::manifest_of(directory);
        const std::string old_text = detail::manifest_text(manifest);
        // Everything that can fail on the text itself fails here, before anything is written.
        const std::string new_text =
            manifest.extension() == ".cpp"
                ? change.cpp(old_text)
                : json_edit(old_text, [&](std::vector<dependency_descriptor>& list) { change.json(list); });
        detail::manifest_replace(manifest, new_text);
        std::string reason;
        try {
            if (check(target_of(directory).dependencies)) return;
            reason = "the manifest does not say it afterwards";
        } catch (const std::exception& e) {
            reason = e.what();
        }
        detail::manifest_replace(manifest, old_text);
        throw runtime_exception("Couldn't {} in {} ({}). The file is as it was: edit it by hand", action,
                                manifest.string(), reason);
    }

private:
    static std::string json_edit_with(std::string_view text,
                                      const std::function<void(std::vector<dependency_descriptor>&)>& change);
};

}  // namespace ze::pm
