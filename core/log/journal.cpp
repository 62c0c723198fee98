/*
 * Builds a journal entry from a level, location and message and sends it through a process-wide
 * signal to the connected sinks, on the calling thread. The plain sink is connected on the
 * dispatcher's first use; set_serializer swaps it for one that binds its serializer to the current
 * target stream before writing. The serializer is also kept under a mutex, so that rendered can
 * produce the same text without going through the signal.
 */
#include "core/log/journal.hpp"

#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace ze::core::log {

// Returns a reference to the pointer, so callers redirect the journal by assigning to it; a null
// pointer silences both built-in sinks.
std::ostream*& journal_stream::target() {
    static std::ostream* stream = &std::cout;
    return stream;
}

std::atomic<int>& journal::min_level() {
    // 2 lets info (0), warn (1) and debug (2) through emit_if.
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

namespace {

struct serializer_in_use {
    std::mutex mutex;
    std::shared_ptr<const journal_serializer> serializer;
};

serializer_in_use& in_use() {
    static serializer_in_use instance;
    return instance;
}

journal_entry entry_of(journal_level level, const std::source_location& location, std::string message,
                       std::vector<text::text_span> values) {
    journal_entry entry;
    entry.time = std::chrono::system_clock::now();
    entry.level = level;
    entry.line = location.line();
    entry.file = location.file_name();
    entry.function = location.function_name();
    entry.message = std::move(message);
    entry.values = std::move(values);
    entry.thread = std::this_thread::get_id();
    return entry;
}

}  // namespace

void journal::set_serializer(std::shared_ptr<journal_serializer> serializer) {
    // Fetched before clearing, so that the default sink is already connected and goes too;
    // otherwise a later first use would add it next to the new one.
    auto& signal = dispatcher();
    signal.clear();
    std::shared_ptr<const journal_serializer> held = std::move(serializer);
    {
        std::lock_guard lock(in_use().mutex);
        in_use().serializer = held;
    }
    // The slot shares ownership, so the serializer lives as long as the sink. A null one is
    // allowed: the stream then falls back to the plain format.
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
    dispatcher().emit(entry_of(level, location, std::move(message), std::move(values)));
}

std::string journal::rendered(journal_level level, std::string message, std::source_location location) {
    std::shared_ptr<const journal_serializer> serializer;
    {
        // Held just long enough to copy the pointer; the serializer then runs unlocked and stays
        // alive even if it is replaced meanwhile.
        std::lock_guard lock(in_use().mutex);
        serializer = in_use().serializer;
    }
    const journal_entry entry = entry_of(level, location, std::move(message), {});
    std::ostringstream out;
    if (serializer) {
        serializer->write(entry, out);
    } else {
        plain_journal_serializer().write(entry, out);
    }
    return out.str();
}

}  // namespace ze::core::log
