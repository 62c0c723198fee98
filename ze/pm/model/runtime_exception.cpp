#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {

std::string shown_message(const std::exception& failure) {
    if (dynamic_cast<const runtime_exception*>(&failure) != nullptr) return failure.what();
    return core::text::printable(failure.what());
}

}  // namespace ze::pm
