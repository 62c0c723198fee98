/*
 * Turns journal entries into text: operator<< looks up the serializer recorded for the stream's
 * address and lets it write, or uses the plain line format when there is none. The lookup table is
 * shared by the process and guarded by a mutex that is released before the serializer runs.
 */
#include "core/log/journal_serializer.hpp"

#include "core/text/format.hpp"

namespace ze::core::log {

std::string_view journal_level_name(journal_level level) noexcept {
    switch (level) {
        case journal_level::info: return "info";
        case journal_level::warn: return "warn";
        case journal_level::debug: return "debug";
        case journal_level::error: return "error";
    }
    // Reached by values cast from other numbers, such as 7; leaving out a default case lets the
    // compiler warn when a new level isn't handled.
    return "unknown";
}

void plain_journal_serializer::write(const journal_entry& entry, std::ostream& out) const {
    // floor rounds towards the past on both sides of the epoch, and the millisecond type makes %T
    // print exactly three decimals.
    auto millis = std::chrono::floor<std::chrono::milliseconds>(entry.time);
    out << text::format("{:%FT%T}", millis);
    out << " [" << journal_level_name(entry.level) << "] ";
    out << (entry.file ? entry.file : "?") << ':' << entry.line;
    out << ' ' << (entry.function ? entry.function : "?");
    out << " (thread " << entry.thread << ") ";
    out << entry.message << '\n';
}

namespace detail {

serializer_registry& serializer_registry::instance() {
    // Never destroyed, so that code logging from static destructors still finds it.
    static auto* registry = new serializer_registry;
    return *registry;
}

void serializer_registry::assign(const std::ostream* stream, std::shared_ptr<const journal_serializer> serializer) {
    std::shared_ptr<const journal_serializer> replaced;
    std::lock_guard lock(mutex_);
    // A stream seen for the first time gets an empty slot here, so replaced is then null.
    auto& slot = serializers_[stream];
    replaced = std::move(slot);  // released after the lock, in case its destructor logs
    slot = std::move(serializer);
}

std::shared_ptr<const journal_serializer> serializer_registry::find(const std::ostream* stream) const {
    std::lock_guard lock(mutex_);
    auto it = serializers_.find(stream);
    // Hands out shared ownership, so an assign on another thread can't destroy the serializer
    // while the caller is writing with it.
    return it == serializers_.end() ? nullptr : it->second;
}

}  // namespace detail

std::ostream& operator<<(std::ostream& out, const journal_entry& entry) {
    static const auto* default_serializer = new plain_journal_serializer;
    auto serializer = detail::serializer_registry::instance().find(&out);
    if (serializer) {
        serializer->write(entry, out);
    } else {
        default_serializer->write(entry, out);
    }
    return out;
}

}  // namespace ze::core::log
