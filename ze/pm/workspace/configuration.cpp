#include "ze/pm/workspace/configuration.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "core/filesystem/atomic_replace.hpp"
#include "core/filesystem/file_read.hpp"
#include "core/log/journal.hpp"
#include "ze/pm/model/parse_json.hpp"

namespace ze::pm {
namespace {

using core::serialization::ordered_json;

constexpr std::int64_t current_format = 1;

// An integer unchanged, a floating-point number truncated toward zero (when it
// has an integer value at all), anything else 0.
std::int64_t as_format(const ordered_json& value) {
    if (value.is_integer()) return std::get<std::int64_t>(value.value);
    if (value.is_double()) {
        const double number = std::get<double>(value.value);
        if (std::isfinite(number) && number > -9.2e18 && number < 9.2e18) {
            return static_cast<std::int64_t>(std::trunc(number));
        }
    }
    return 0;
}

std::vector<std::string> strings_of(const ordered_json& record, std::string_view key) {
    std::vector<std::string> strings;
    const ordered_json* array = record.find(key);
    if (array == nullptr) return strings;
    for (const auto& element : array->as_array()) strings.push_back(element.as_string());
    return strings;
}

ordered_json array_of(const std::vector<std::string>& strings) {
    ordered_json::array_t array;
    array.reserve(strings.size());
    for (const auto& text : strings) array.emplace_back(text);
    return ordered_json(std::move(array));
}

std::string digest_of(const ordered_json& section) {
    const ordered_json* digest = section.find("digest");
    return digest != nullptr ? digest->as_string() : std::string();
}

ordered_json records_of(const std::vector<package_descriptor>& packages) {
    ordered_json::array_t records;
    records.reserve(packages.size());
    for (const auto& package : packages) {
        ordered_json::object_t record;
        record.emplace_back("name", ordered_json(package.name));
        record.emplace_back("version", ordered_json(package.version));
        record.emplace_back("include_directories", array_of(package.include_directories));
        record.emplace_back("link_directories", array_of(package.link_directories));
        record.emplace_back("link_libraries", array_of(package.link_libraries));
        record.emplace_back("options", array_of(package.options));
        records.emplace_back(std::move(record));
    }
    return ordered_json(std::move(records));
}

// What stands where the file or its directory belongs and would make every save fail:
// a directory under the file's name, anything but a directory under its directory's.
void clear_way(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path directory = file.parent_path();
    if (!directory.empty() && fs::exists(fs::symlink_status(directory, error)) &&
        !fs::is_directory(fs::status(directory, error))) {
        core::log::journal::emit_if(core::log::journal_level::warn,
                                    "{} is not a directory: removing it, to keep the configuration cache {} there",
                                    directory.string(), file.string());
        fs::remove(directory, error);
    }
    if (fs::is_directory(fs::symlink_status(file, error))) {
        core::log::journal::emit_if(core::log::journal_level::warn,
                                    "The configuration cache {} is a directory: removing it, to write the cache there",
                                    file.string());
        fs::remove_all(file, error);
    }
}

}  // namespace

configuration::configuration(std::filesystem::path path) : path_(std::move(path)), document_(ordered_json::object_t{}) {
    const std::optional<std::string> text = core::filesystem::file_read(path_);
    if (!text) return;
    try {
        document_ = parse_json(*text);
        if (as_format(document_["format"]) != current_format) document_ = ordered_json(ordered_json::object_t{});
    } catch (...) {
        document_ = ordered_json(ordered_json::object_t{});
    }
}

const ordered_json* configuration::section(std::string_view name, std::string_view digest) const {
    const ordered_json* found = document_.find(name);
    if (found == nullptr || digest_of(*found) != digest) return nullptr;
    return found->find("value");
}

void configuration::section_set(std::string_view name, std::string_view digest, ordered_json value) {
    ordered_json::object_t section;
    section.emplace_back("digest", ordered_json(std::string(digest)));
    section.emplace_back("value", std::move(value));
    document_[name] = ordered_json(std::move(section));
}

void configuration::section_remove(std::string_view name) {
    if (!document_.is_object()) return;
    auto& members = document_.as_object();
    std::erase_if(members, [name](const auto& member) { return member.first == name; });
}

std::vector<package_descriptor> configuration::packages(std::string_view digest) const {
    std::vector<package_descriptor> list;
    const ordered_json* value = section("packages", digest);
    if (value == nullptr) return list;
    for (const auto& record : value->as_array()) {
        package_descriptor package;
        if (record.is_object()) {
            package.name = record["name"].as_string();
            package.version = record["version"].as_string();
            package.include_directories = strings_of(record, "include_directories");
            package.link_directories = strings_of(record, "link_directories");
            package.link_libraries = strings_of(record, "link_libraries");
            package.options = strings_of(record, "options");
        }
        list.push_back(std::move(package));
    }
    return list;
}

std::optional<std::vector<package_descriptor>> configuration::packages_found(std::string_view digest,
                                                                            bool& damaged) const {
    damaged = false;
    const ordered_json* value = section("packages", digest);
    if (value == nullptr) return std::nullopt;
    std::vector<package_descriptor> list = packages(digest);
    // Anything but what packages_set writes (a null, a number, a missing key) was not
    // written by pelk: read leniently it would become empty options and names.
    if (records_of(list) != *value) {
        damaged = true;
        return std::nullopt;
    }
    return list;
}

void configuration::packages_set(std::string_view digest, const std::vector<package_descriptor>& packages) {
    section_set("packages", digest, records_of(packages));
}

void configuration::section_damaged_warn(std::string_view name) const {
    core::log::journal::emit_if(core::log::journal_level::warn,
                                "The configuration cache {} holds a damaged \"{}\" section: it is made again",
                                path_.string(), name);
}

void configuration::save() const {
    ordered_json copy = document_;
    copy["format"] = ordered_json(current_format);
    const std::string text = copy.dump(2) + "\n";
    clear_way(path_);
    core::filesystem::replace_if_changed(path_, text);
}

}  // namespace ze::pm
