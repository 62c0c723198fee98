/*
 * Constructs a fetcher by moving the given workspace into it.
 */
#include "ze/pm/fetcher.hpp"

#include <utility>

namespace ze::pm {

fetcher::fetcher(ze::pm::workspace workspace) : workspace_(std::move(workspace)) {}

fetcher::~fetcher() = default;

}  // namespace ze::pm
