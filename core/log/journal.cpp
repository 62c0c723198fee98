#include "core/log/journal.hpp"

#include <chrono>
#include <iostream>
#include <thread>

namespace ze::core::log {

std::ostream*& journal_stream::target() {
    static std::ostream* stream = &std::cout;
    return stream;
}

std::atomic<int>& journal::min_level() {
    static std::atomic<int> threshold{2};
    return threshold;
}

journal::dispatcher_type& journal::dispatcher() {
    // Never destroyed: code that logs from static destructors must still find it.
    static auto* signal = new dispatcher_type;
    static const bool default_slot_connected = [] {
        signal->connect([](journal_entry entry) {
            if (std::ostream* target = journal_stream::target()) *target << entry;
        });
        return true;
    }();
    (void)default_slot_connected;
    return *signal;
}

void journal::set_serializer(std::shared_ptr<journal_serializer> serializer) {
    auto& signal = dispatcher();
    signal.clear();
    std::shared_ptr<const journal_serializer> held = std::move(serializer);
    signal.connect([held](journal_entry entry) {
        std::ostream* target = journal_stream::target();
        if (!target) return;
        // Recorded at every entry, so a target changed later is served by this serializer too.
        detail::serializer_registry::instance().assign(target, held);
        *target << entry;
    });
}

void journal::emit_entry(journal_level level, const std::source_location& location, std::string message,
                         std::vector<text::text_span> values) {
    auto& signal = dispatcher();
    journal_entry entry;
    entry.time = std::chrono::system_clock::now();
    entry.level = level;
    entry.line = location.line();
    entry.file = location.file_name();
    entry.function = location.function_name();
    entry.message = std::move(message);
    entry.values = std::move(values);
    entry.thread = std::this_thread::get_id();
    signal.emit(std::move(entry));
}

}  // namespace ze::core::log
