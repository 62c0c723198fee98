#pragma once
// What a byte stream emitted, for tests: the events in order (a run of reads counts as
// one "data"), the bytes received, and waits for either.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/io/event_loop.hpp"
#include "networking/core/byte_stream.hpp"

namespace ze::test {

class stream_recorder {
public:
    explicit stream_recorder(networking::core::byte_stream& stream) : shared_(std::make_shared<shared>()) {
        auto log = [state = shared_](std::string event) {
            std::lock_guard lock(state->mutex);
            if (event != "data" || state->events.empty() || state->events.back() != "data") {
                state->events.push_back(std::move(event));
            }
            state->changed.notify_all();
        };
        stream.on_connect() += [log] { log("connect"); };
        stream.on_drain() += [log] { log("drain"); };
        stream.on_end() += [log] { log("end"); };
        stream.on_close() += [log] { log("close"); };
        stream.on_error() += [log](const std::string& text) { log("error: " + text); };
        stream.on_data() += [state = shared_, log](const std::vector<std::byte>& bytes) {
            {
                std::lock_guard lock(state->mutex);
                state->received.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            }
            log("data");
        };
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->events;
    }
    std::string received() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->received;
    }

    // Waits until the event has been emitted; false after the timeout.
    bool wait_for(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return wait_until([&] {
            for (const auto& seen : shared_->events)
                if (seen == event) return true;
            return false;
        }, timeout);
    }
    // Waits until an event beginning with one of the prefixes ("error" matches every
    // "error: ..." event); false after the timeout.
    bool wait_until_any(const std::vector<std::string>& prefixes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return wait_until([&] {
            for (const auto& seen : shared_->events)
                for (const auto& prefix : prefixes)
                    if (seen.rfind(prefix, 0) == 0) return true;
            return false;
        }, timeout);
    }
    // Waits until `count` bytes have arrived; false after the timeout.
    bool wait_for_bytes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return wait_until([&] { return shared_->received.size() >= count; }, timeout);
    }

private:
    struct shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> events;
        std::string received;
    };

    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(shared_->mutex);
        return shared_->changed.wait_for(lock, timeout, done);
    }

    std::shared_ptr<shared> shared_;
};

// Waits until the loop has run what was queued on it before the call, so that events a
// step would still emit have been emitted.
inline bool wait_for_loop_pass(core::io::event_loop& loop, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto done = std::make_shared<std::promise<void>>();
    auto reached = done->get_future();
    loop.defer([done] { done->set_value(); });
    return reached.wait_for(timeout) == std::future_status::ready;
}

}  // namespace ze::test
