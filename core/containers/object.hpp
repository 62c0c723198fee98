#pragma once
// A thread-safe property store: dynamic values by key under a recursive mutex, with a
// signal that announces every key that is set. Iteration works on a snapshot, so it
// needs no lock and is unaffected by later changes.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/containers/map.hpp"
#include "core/containers/variant.hpp"
#include "core/signals/signal.hpp"

namespace ze::core::containers {

class object {
public:
    using entry = std::pair<std::string, variant>;

    class const_iterator {
    public:
        using value_type = entry;
        using difference_type = std::ptrdiff_t;
        using reference = const entry&;
        using pointer = const entry*;
        using iterator_category = std::forward_iterator_tag;

        const_iterator() = default;
        const_iterator(std::shared_ptr<const std::vector<entry>> snapshot, std::size_t position)
            : snapshot_(std::move(snapshot)), position_(position) {}

        reference operator*() const { return (*snapshot_)[position_]; }
        pointer operator->() const { return &(*snapshot_)[position_]; }
        const_iterator& operator++() {
            ++position_;
            return *this;
        }
        const_iterator operator++(int) {
            auto old = *this;
            ++position_;
            return old;
        }
        // Every iterator past its snapshot's end, or without one, is the end.
        bool at_end() const { return !snapshot_ || position_ >= snapshot_->size(); }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            if (a.at_end() || b.at_end()) return a.at_end() == b.at_end();
            return a.snapshot_ == b.snapshot_ && a.position_ == b.position_;
        }

    private:
        std::shared_ptr<const std::vector<entry>> snapshot_;
        std::size_t position_ = 0;
    };

    object() = default;
    // Copies take the values only: callbacks stay with the object they were connected to.
    object(const object& other);
    object(object&& other);
    object& operator=(const object& other);
    object& operator=(object&& other);
    ~object() = default;

    // A copy of the value under the key, or nothing.
    std::optional<variant> property_get_variant(const std::string& key) const;

    // Stores the value under the key, then emits on_change with the key (outside the lock,
    // also when the value did not change).
    template <class T>
        requires(std::is_same_v<T, std::string> || std::is_same_v<T, variant>)
    void property_set(const std::string& key, const T& value) {
        {
            std::lock_guard lock(mutex_);
            values_.set(key, variant(value));
        }
        on_change.emit(key);
    }

    // Stores a text moved in: large values (a message body) are not copied.
    void property_set(const std::string& key, std::string&& value) {
        {
            std::lock_guard lock(mutex_);
            values_.set(key, variant(std::move(value)));
        }
        on_change.emit(key);
    }

    // Calls fn with the value under the key, or with nullptr, while the lock is held: a read
    // without a copy. fn must not keep the pointer.
    template <class F>
    decltype(auto) property_visit(const std::string& key, F&& fn) const {
        std::lock_guard lock(mutex_);
        auto found = values_.values.find(key);
        return fn(found == values_.values.end() ? static_cast<const variant*>(nullptr) : &found->second);
    }

    // Calls fn with every key and value in key order while the lock is held, without the
    // copy an iteration makes.
    template <class F>
    void property_each(F&& fn) const {
        std::lock_guard lock(mutex_);
        for (const auto& [key, value] : values_.values) fn(key, value);
    }

    // Removes the value under the key and returns it, then emits on_change with the key.
    std::optional<variant> property_take(const std::string& key);

    // An iterator over a snapshot of every (key, value) pair in key order.
    const_iterator begin() const;
    const_iterator end() const { return {}; }

    signals::signal<std::string> on_change;

private:
    mutable std::recursive_mutex mutex_;
    map values_;
};

}  // namespace ze::core::containers
