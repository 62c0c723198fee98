#pragma once
// How journal entries become text on a stream: the serializer interface, the plain
// line format, and the per-stream registry that operator<< consults.
#include <memory>
#include <mutex>
#include <ostream>
#include <unordered_map>

#include "core/log/journal_entry.hpp"

namespace ze::core::log {

class journal_serializer {
public:
    virtual ~journal_serializer() = default;
    virtual void write(const journal_entry& entry, std::ostream& out) const = 0;
};

// "2026-03-04T05:06:07.089 [warn] src/a.cpp:12 void f() (thread 123) message\n"
class plain_journal_serializer final : public journal_serializer {
public:
    void write(const journal_entry& entry, std::ostream& out) const override;
};

namespace detail {

// Which serializer writes to which stream; streams without an entry get the plain one.
class serializer_registry {
public:
    static serializer_registry& instance();

    // Records (or replaces) the serializer used for a stream.
    void assign(const std::ostream* stream, std::shared_ptr<const journal_serializer> serializer);
    // The serializer recorded for a stream, or null.
    std::shared_ptr<const journal_serializer> find(const std::ostream* stream) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<const std::ostream*, std::shared_ptr<const journal_serializer>> serializers_;
};

}  // namespace detail

// Writes the entry through the serializer registered for the stream, else in the plain format.
std::ostream& operator<<(std::ostream& out, const journal_entry& entry);

}  // namespace ze::core::log
