#include "ze/pm/workspace/configuration.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/filesystem/untrusted_tree.hpp"
#include "core/log/journal.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/sha256.hpp"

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

// A package record as packages_set writes it; what is not an object reads as an empty one.
package_descriptor package_of(const ordered_json& record) {
    package_descriptor package;
    if (record.is_object()) {
        package.name = record["name"].as_string();
        package.version = record["version"].as_string();
        package.include_directories = strings_of(record, "include_directories");
        package.link_directories = strings_of(record, "link_directories");
        package.link_libraries = strings_of(record, "link_libraries");
        package.options = strings_of(record, "options");
    }
    return package;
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

// Whether this damage was not said yet in this process: a damaged file is read by the
// walk to the workspace root and again by the session, and said once.
bool first_time(const std::string& damage) {
    static std::mutex mutex;
    static std::set<std::string> said;
    const std::lock_guard hold(mutex);
    return said.insert(damage).second;
}

// The digest a sealed section is stored under: the inputs', a blank, and the value's.
std::string sealed_digest(std::string_view name, std::string_view inputs, const ordered_json& value) {
    const std::string of_value = sha256().update(name).update("\n").update(value.dump(-1)).hex();
    return std::string(inputs) + " " + of_value;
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

namespace {

// Far more than any project's configuration holds: a larger file (a sparse one left in
// its place) is damage, never read whole.
constexpr std::size_t configuration_limit = std::size_t{64} << 20;

}  // namespace

configuration::configuration(std::filesystem::path path) : path_(std::move(path)), document_(ordered_json::object_t{}) {
    core::filesystem::untrusted_read found;
    try {
        // The cache's directory is pelk's; what stands under the file's name may be anything.
        const core::filesystem::untrusted_tree directory(path_.parent_path());
        found = directory.read(path_.filename(), configuration_limit);
    } catch (const std::exception&) {
        return;  // no directory yet: no cache yet (one in the way is cleared by save)
    }
    if (found.found == core::filesystem::untrusted_read::state::missing) return;
    if (found.found == core::filesystem::untrusted_read::state::damaged) {
        // A directory in its place is said by save, which removes it.
        if (found.damage != "a directory") file_damaged_warn(found.damage);
        return;
    }
    try {
        document_ = parse_json(found.bytes);
        if (!document_.is_object()) {
            file_damaged_warn("it holds no JSON object");
        } else if (as_format(document_["format"]) != current_format) {
            file_damaged_warn("it holds no \"format\": 1");
        } else {
            return;
        }
    } catch (const std::exception& failure) {
        file_damaged_warn(found.bytes.empty() ? std::string("it is empty") : std::string(failure.what()));
    }
    document_ = ordered_json(ordered_json::object_t{});
}

void configuration::file_damaged_warn(const std::string& what) const {
    // The same damage is what stands there unchanged since: the same entry, time and size.
    struct ::stat status {};
    std::string entry;
    if (::lstat(path_.c_str(), &status) == 0) {
        entry = std::to_string(status.st_ino) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
                std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_size);
    }
    if (!first_time(path_.string() + "\n" + what + "\n" + entry)) return;
    core::log::journal::emit_if(core::log::journal_level::warn,
                                "The configuration cache {} is damaged ({}): it is made again", path_.string(), what);
}

const ordered_json* configuration::sealed_section(std::string_view name, std::string_view inputs) const {
    const ordered_json* found = document_.find(name);
    if (found == nullptr) return nullptr;
    const std::string stored = digest_of(*found);
    // Another answer's, or one written before values were sealed: made again quietly.
    if (stored.size() <= inputs.size() || stored.compare(0, inputs.size(), inputs) != 0 ||
        stored[inputs.size()] != ' ') {
        return nullptr;
    }
    const ordered_json* value = found->find("value");
    if (value != nullptr && sealed_digest(name, inputs, *value) == stored) return value;
    section_damaged_warn(name);
    return nullptr;
}

void configuration::sealed_section_set(std::string_view name, std::string_view inputs, ordered_json value) {
    const std::string digest = sealed_digest(name, inputs, value);
    section_set(name, digest, std::move(value));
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
    for (const auto& record : value->as_array()) list.push_back(package_of(record));
    return list;
}

std::optional<std::vector<package_descriptor>> configuration::packages_as_written(const ordered_json* value,
                                                                                 bool& damaged) {
    damaged = false;
    if (value == nullptr) return std::nullopt;
    std::vector<package_descriptor> list;
    for (const auto& record : value->as_array()) list.push_back(package_of(record));
    // Anything but what packages_set writes (a null, a number, a missing key) was not
    // written by pelk: read leniently it would become empty options and names.
    if (records_of(list) != *value) {
        damaged = true;
        return std::nullopt;
    }
    return list;
}

std::optional<std::vector<package_descriptor>> configuration::packages_found(std::string_view digest,
                                                                            bool& damaged) const {
    return packages_as_written(section("packages", digest), damaged);
}

void configuration::packages_set(std::string_view digest, const std::vector<package_descriptor>& packages) {
    section_set("packages", digest, records_of(packages));
}

std::optional<std::vector<package_descriptor>> configuration::packages_sealed(std::string_view inputs,
                                                                             bool& damaged) const {
    return packages_as_written(sealed_section("packages", inputs), damaged);
}

void configuration::packages_sealed_set(std::string_view inputs, const std::vector<package_descriptor>& packages) {
    sealed_section_set("packages", inputs, records_of(packages));
}

void configuration::section_damaged_warn(std::string_view name) const {
    if (!first_time(path_.string() + "\n" + std::string(name) + "\n" + document_[name].dump(-1))) return;
    core::log::journal::emit_if(core::log::journal_level::warn,
                                "The configuration cache {} holds a damaged \"{}\" section: it is made again",
                                path_.string(), name);
}

void configuration::save() const {
    ordered_json copy = document_;
    copy["format"] = ordered_json(current_format);
    const std::string text = copy.dump(2) + "\n";
    clear_way(path_);
    // Compared and replaced by name: whatever stands there (a link, a FIFO) is neither
    // followed nor waited on, only replaced.
    const core::filesystem::untrusted_tree directory(path_.parent_path(), true);
    const core::filesystem::untrusted_read found = directory.read(path_.filename(), configuration_limit);
    if (found && found.bytes == text) return;
    directory.replace(path_.filename(), text);
}

}  // namespace ze::pm
