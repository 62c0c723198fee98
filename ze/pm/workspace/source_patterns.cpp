/*
 * Turns a target's list of source entries into the files to compile. Plain entries are kept as
 * written, while each pattern is split into path components that are matched against the file
 * system one directory level at a time. The recursive walk gathers hits in one output vector,
 * which is sorted and freed of repeats per pattern before manifests and files already listed are
 * dropped. Nothing is kept between calls: the output and the stack of entered directories are
 * passed down by reference.
 */
#include "ze/pm/workspace/source_patterns.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;

// A lone "[" counts too, so "a[b.cpp" is expanded as a pattern even though the matcher then takes
// the bracket literally; unlike a plain entry, it must therefore name an existing file.
bool has_wildcard(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

constexpr std::string_view manifest_name = "package.cpp";

// A package.cpp makes its directory a project, and is that project's manifest: no
// pattern compiles it into a target, neither the project's own nor a member's below it.
bool is_manifest(std::string_view file) {
    // The equality test comes first, so the index below is reached only when the text is longer
    // than the name and cannot underflow. "src/package.cpp" qualifies, "mypackage.cpp" does not.
    return file == manifest_name ||
           (file.ends_with(manifest_name) && file[file.size() - manifest_name.size() - 1] == '/');
}

// Where the bracket expression opened at `open` closes, or npos when "[" is literal.
std::size_t bracket_end(std::string_view component, std::size_t open) {
    // The search skips the first character after "[", so "[]]" closes at index 2 with "]" as its
    // member, and "[]" is too short to be an expression.
    if (component.size() - open < 3) return std::string_view::npos;
    return component.find(']', open + 2);
}

bool bracket_matches(std::string_view component, std::size_t open, std::size_t close, char c) {
    std::size_t member = open + 1;
    // In "[!]" the member position then equals `close`, the loop finds nothing, and the negation
    // accepts any one character.
    const bool negated = component[member] == '!' || component[member] == '^';
    if (negated) ++member;
    bool found = false;
    while (member < close) {
        // A range needs its upper end before `close`: in "[a-]" the test is 1 + 2 < 3, which
        // fails, so "a" and "-" are single members.
        if (member + 2 < close && component[member + 1] == '-') {
            // The casts give the same order whether plain char is signed or not. A reversed range
            // such as "[c-a]" holds no value.
            const auto low = static_cast<signed char>(component[member]);
            const auto high = static_cast<signed char>(component[member + 2]);
            const auto value = static_cast<signed char>(c);
            found = found || (low <= value && value <= high);
            member += 3;
        } else {
            found = found || component[member] == c;
            ++member;
        }
    }
    return found != negated;
}

using directory_id = std::pair<dev_t, ino_t>;

// The entry's own name: its path's last component, taken without splitting the path.
std::string_view entry_name(const fs::directory_entry& entry) {
    // The returned view points into the entry's path, so it must not be used after the iterator
    // moves on.
    const std::string& path = entry.path().native();
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

bool identify(const fs::path& directory, directory_id& id) {
    struct stat status {};
    // stat follows symbolic links, so a link to a directory gets the same id as the directory
    // itself; the cycle check relies on this.
    if (::stat(directory.c_str(), &status) != 0) return false;
    id = {status.st_dev, status.st_ino};
    return true;
}

// The walk, with the directories a "**" is currently inside of, so that a symbolic
// link that leads back up the tree is not entered again (which would never end).
void walk_from(const fs::path& root, const fs::path& relative, const std::vector<std::string>& components,
               std::size_t index, std::vector<std::string>& out, std::vector<directory_id>& recursion) {
    // Reached when "**" is the last component, or for an empty pattern: no component is left to
    // name a file, so nothing is added.
    if (index >= components.size()) return;
    const std::string& component = components[index];
    const bool last = index + 1 == components.size();
    const fs::path here = root / relative;

    if (component == "**") {
        walk_from(root, relative, components, index + 1, out, recursion);
        std::error_code error;
        fs::directory_iterator entries(here, error);
        // A directory that cannot be opened counts as having no matches, whereas a failure partway
        // through reading throws, since the list would be incomplete.
        if (error) return;
        directory_id own{};
        const bool pushed = identify(here, own);
        if (pushed) recursion.push_back(own);
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            if (error) break;
            const std::string_view name = entry_name(*entries);
            std::error_code type_error;
            if (name.starts_with(".") || !entries->is_directory(type_error)) continue;
            directory_id child{};
            // Only the directories on the current path are compared, so one reachable by two
            // separate routes is still walked under both names.
            if (identify(entries->path(), child) &&
                std::find(recursion.begin(), recursion.end(), child) != recursion.end()) {
                continue;
            }
            walk_from(root, relative / name, components, index, out, recursion);
        }
        if (pushed) recursion.pop_back();
        // A failed increment turns the iterator into the end iterator, so the loop can finish
        // normally on an error; it has to be tested again here.
        if (error) throw fs::filesystem_error("cannot read directory", here, error);
        return;
    }

    if (!has_wildcard(component)) {
        const fs::path next = relative / component;
        std::error_code error;
        if (last) {
            if (fs::is_regular_file(root / next, error)) out.push_back(next.generic_string());
        } else if (fs::is_directory(root / next, error)) {
            walk_from(root, next, components, index + 1, out, recursion);
        }
        return;
    }

    std::error_code error;
    fs::directory_iterator entries(here, error);
    if (error) return;
    const bool hidden_too = component.starts_with(".");
    // Each file found is named relative/name: the directory's part is made once.
    std::string prefix = relative.generic_string();
    // "src" becomes "src/", "/" stays as it is, and an empty prefix stays empty so that top-level
    // files get no leading slash.
    if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) break;
        const std::string_view name = entry_name(*entries);
        if ((!hidden_too && name.starts_with(".")) || !source_patterns::matches(component, name)) continue;
        std::error_code type_error;
        if (last) {
            if (entries->is_regular_file(type_error)) {
                std::string file = prefix;
                file += name;
                out.push_back(std::move(file));
            }
        } else if (entries->is_directory(type_error)) {
            walk_from(root, relative / name, components, index + 1, out, recursion);
        }
    }
    if (error) throw fs::filesystem_error("cannot read directory", here, error);
}

}  // namespace

// Greedy scan that goes back only to the latest star. For "*ab" against "aab" the star first
// stands for nothing, "a" matches, "b" fails on the second "a"; the star then takes one character
// and "ab" matches the rest.
bool source_patterns::matches(std::string_view component, std::string_view name) {
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::string_view::npos;  // where the component resumes after the last star
    std::size_t mark = 0;                       // the name position that star stood for up to
    while (n < name.size()) {
        if (p < component.size()) {
            const char c = component[p];
            if (c == '*') {
                while (p < component.size() && component[p] == '*') ++p;
                star = p;
                mark = n;
                continue;
            }
            if (c == '?') {
                ++p;
                ++n;
                continue;
            }
            if (c == '[') {
                const std::size_t close = bracket_end(component, p);
                // A closed expression that rejects the character falls through to the retry below;
                // its "[" is never tried as a literal.
                if (close != std::string_view::npos) {
                    if (bracket_matches(component, p, close, name[n])) {
                        p = close + 1;
                        ++n;
                        continue;
                    }
                } else if (name[n] == '[') {
                    ++p;
                    ++n;
                    continue;
                }
            } else if (c == name[n]) {
                ++p;
                ++n;
                continue;
            }
        }
        if (star == std::string_view::npos) return false;
        p = star;
        // The star takes one more character and matching restarts after it. `mark` grows on each
        // retry, so the loop ends.
        n = ++mark;
    }
    while (p < component.size() && component[p] == '*') ++p;
    return p == component.size();
}

void source_patterns::walk(const fs::path& root, const fs::path& relative, const std::vector<std::string>& components,
                           std::size_t index, std::vector<std::string>& out) {
    std::vector<directory_id> recursion;
    walk_from(root, relative, components, index, out, recursion);
}

std::vector<std::string> source_patterns::expand_pattern(const fs::path& root, std::string_view pattern) {
    std::vector<std::string> components;
    // Splitting by path collapses doubled slashes, gives an absolute pattern "/" as its first
    // component, and ends "src/" with an empty component, which names no regular file.
    for (const auto& part : fs::path(std::string(pattern))) components.push_back(part.string());
    std::vector<std::string> files;
    walk(root, fs::path(), components, 0, files);
    // Directory order is unspecified, so sorting makes the result repeatable. It also brings
    // together the repeats that several "**" components can produce, as unique needs.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

std::vector<std::string> source_patterns::expand(const fs::path& project_directory,
                                                 const std::vector<std::string>& entries,
                                                 const std::string& target_name) {
    std::vector<std::string> result;
    std::unordered_set<std::string> listed;
    // Files are compared by spelling: "src/a.cpp" and "./src/a.cpp" are both kept.
    auto add = [&](const std::string& file) {
        if (listed.insert(file).second) result.push_back(file);
    };
    // Only an entry whose last component is package.cpp can name the manifest: the others,
    // nearly all of them on every load of a project, are not normalized to compare.
    const auto names_own_manifest = [&project_directory](const std::string& entry) {
        if (!is_manifest(entry)) return false;
        const fs::path named = fs::path(entry).has_root_directory() ? fs::path(entry) : project_directory / entry;
        // The comparison is purely lexical: "src/../package.cpp" is recognized without touching
        // the disk, and symbolic links are not resolved.
        return named.lexically_normal() == (project_directory / manifest_name).lexically_normal();
    };
    for (const auto& entry : entries) {
        if (!has_wildcard(entry)) {
            if (names_own_manifest(entry)) {
                throw runtime_exception(
                    "Target '{}' lists its manifest '{}' as a source: the manifest describes the project and is never "
                    "compiled into its target",
                    target_name, entry);
            }
            add(entry);
            continue;
        }
        // This must come before the expansion, which would accept the pattern and walk from the
        // file system root.
        if (fs::path(entry).has_root_directory()) {
            throw runtime_exception(
                "Source pattern '{}' of target '{}' is absolute: patterns are relative to the project directory", entry,
                target_name);
        }
        const auto files = expand_pattern(project_directory, entry);
        // all_of is true for an empty list, so this covers both no match and manifests only. Files
        // already listed by earlier entries still count as matches.
        if (std::all_of(files.begin(), files.end(), is_manifest)) {
            throw runtime_exception("Source pattern '{}' of target '{}' matches no file in {}", entry, target_name,
                                    project_directory.string());
        }
        for (const auto& file : files) {
            if (!is_manifest(file)) add(file);
        }
    }
    return result;
}

}  // namespace ze::pm
