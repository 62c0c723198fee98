/*
 * Splits any exception into text and outside spans, for the journal and the terminal, by asking
 * whether it is a runtime_exception.
 */
#include "ze/pm/model/runtime_exception.hpp"

#include "core/log/journal.hpp"

namespace ze::pm {

failure_message failure_message_of(const std::exception& failure) {
    if (const auto* own = dynamic_cast<const runtime_exception*>(&failure)) return {own->message(), own->values()};
    std::string text = failure.what();
    // Read before the move below: the braces are evaluated left to right, so text would be moved
    // from by then.
    const std::size_t size = text.size();
    return {std::move(text), {{0, size}}};
}

void failure_log(const std::exception& failure) {
    const failure_message message = failure_message_of(failure);
    core::log::journal::error("{}", message.marked());
}

std::string shown_message(const std::exception& failure) {
    if (dynamic_cast<const runtime_exception*>(&failure) != nullptr) return failure.what();
    return core::text::printable(failure.what());
}

}  // namespace ze::pm
