/*
 * Turns the name of a package manager into a new object that drives it. The lookup takes
 * "archive", or an empty name, first, then scans a table that pairs names with creating functions,
 * and throws when nothing matches. The names in that error come from a second list, kept apart
 * from the table, so a new manager has to be entered in both.
 */
#include <utility>

#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/package_manager.hpp"
#include "ze/pm/packages/archive_package_manager.hpp"
#include "ze/pm/packages/deb_package_manager.hpp"
#include "ze/pm/packages/pacman_package_manager.hpp"
#include "ze/pm/packages/rpm_package_manager.hpp"

namespace ze::pm {
namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

using factory = std::unique_ptr<package_manager> (*)();

// Gives the table one plain function per class, so no manager is built until its row matches.
template <class Manager>
std::unique_ptr<package_manager> make() {
    return std::make_unique<Manager>();
}

const std::vector<std::pair<std::string, factory>>& factories() {
    static const std::vector<std::pair<std::string, factory>> table = {
        {"pacman", make<pacman_package_manager>},
        {"rpm", make<rpm_package_manager>},
        {"deb", make<deb_package_manager>},
    };
    return table;
}

}  // namespace

const std::vector<std::string>& package_managers::known_names() {
    static const std::vector<std::string> names = {"archive", "pacman", "rpm", "deb"};
    return names;
}

std::unique_ptr<package_manager> package_managers::by_name(const std::string& name) {
    if (name.empty() || name == "archive") return std::make_unique<archive_package_manager>();
    for (const auto& [known, make] : factories())
        if (known == name) return make();
    throw runtime_exception(
        "The toolchain asks for the package manager '{}', which pelk does not drive. Known package managers: {}", name,
        joined(known_names()));
}

}  // namespace ze::pm
