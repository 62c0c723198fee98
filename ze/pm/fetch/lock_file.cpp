// The lock file ".pelk/lock.json": the commit (and for index packages the version and
// index) that each fetched dependency of a workspace is pinned to.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "core/filesystem/atomic_replace.hpp"
#include "core/serialization/ordered_json.hpp"
#include "ze/pm/fetcher.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {

namespace {

using core::serialization::ordered_json;

std::string text_of(const ordered_json& entry, const char* key) {
    const ordered_json* value = entry.find(key);
    if (value == nullptr || !value->is_string()) return {};
    return value->as_string();
}

}  // namespace

void fetcher::lock_file::insert_or_assign(locked entry) {
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&entry](const locked& l) { return l.name == entry.name; });
    if (found != entries.end()) {
        *found = std::move(entry);
    } else {
        entries.push_back(std::move(entry));
    }
}

fetcher::lock_file fetcher::lock_read(const std::filesystem::path& path) {
    lock_file result;
    // Only absence means "no pins": a directory on the way that can't be searched fails.
    if (!std::filesystem::exists(std::filesystem::status(path))) return result;

    // A file that exists but can't be opened reads as empty text, which fails to parse
    // below with the path in the message.
    std::string text;
    try {
        if (std::ifstream in(path, std::ios::binary); in) {
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    } catch (const std::exception&) {
        text.clear();  // a directory, say: the stream reports a read error by throwing
    }
    ordered_json document;
    try {
        document = parse_json(text);
    } catch (const std::exception& failure) {
        throw runtime_exception("{}: {}", path, std::string(failure.what()));
    }

    // The schema is not looked at, and a document of another shape holds no entries.
    const ordered_json* dependencies = document.is_object() ? document.find("dependencies") : nullptr;
    if (dependencies == nullptr || !dependencies->is_array()) return result;
    for (const ordered_json& element : dependencies->as_array()) {
        locked entry;
        if (element.is_object()) {
            entry.name = text_of(element, "name");
            entry.repository = text_of(element, "repository");
            entry.revision = text_of(element, "revision");
            entry.commit = text_of(element, "commit");
            entry.version = text_of(element, "version");
            entry.index = text_of(element, "index");
        }
        result.entries.push_back(std::move(entry));
    }
    return result;
}

void fetcher::lock_write(const std::filesystem::path& path, lock_file list) {
    // std::string compares as unsigned bytes, the shorter name first on a common prefix.
    std::sort(list.entries.begin(), list.entries.end(),
              [](const locked& a, const locked& b) { return a.name < b.name; });

    ordered_json::array_t dependencies;
    for (locked& entry : list.entries) {
        ordered_json::object_t object;
        object.emplace_back("name", std::move(entry.name));
        // The lock is meant to be committed: it never holds user information (of a
        // repository or an index), also not what a lock of an earlier pelk recorded.
        object.emplace_back("repository", shown_address(entry.repository));
        object.emplace_back("revision", std::move(entry.revision));
        object.emplace_back("commit", std::move(entry.commit));
        if (!entry.version.empty()) {
            object.emplace_back("version", std::move(entry.version));
            object.emplace_back("index", shown_address(entry.index));
        }
        dependencies.emplace_back(std::move(object));
    }
    ordered_json::object_t document;
    document.emplace_back("schema", 2);
    document.emplace_back("dependencies", std::move(dependencies));
    const std::string text = ordered_json(std::move(document)).dump(2) + "\n";
    core::filesystem::replace_if_changed(path, text);
}

}  // namespace ze::pm
