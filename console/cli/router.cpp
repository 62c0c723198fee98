/*
 * Moves each added command or group into the root group of the tree.
 */
#include "console/cli/router.hpp"

#include <memory>

namespace ze::console::cli {

void router::add(command cmd) { root.add_command(std::move(cmd)); }

void router::add(group grp) { root.groups.push_back(std::make_unique<group>(std::move(grp))); }

}  // namespace ze::console::cli
