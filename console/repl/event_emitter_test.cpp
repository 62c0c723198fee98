/*
 * Checks the emitter's promises: callbacks run in connection order, may emit and connect while an
 * emit is running, and may outlive the emitter. The last test repeats this with many threads,
 * carrying a per-emission record through the payload.
 */
#include "console/repl/event_emitter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ze::console::repl {
namespace {

TEST(EventEmitter, EmitsToConnectedCallbacksInOrder) {
    event_emitter emitter;
    emitter.emit("nobody", value("x"));  // never requested: nothing happens, nothing is created

    std::vector<std::string> seen;
    auto first = emitter.event("e");
    auto again = emitter.event("e");
    // Both requests must give the same event, or the two callbacks below would not share one
    // order.
    EXPECT_EQ(first, again);
    *first += [&](const value& v) { seen.push_back("1:" + v.as<std::string>()); };
    *again += [&](const value& v) { seen.push_back("2:" + v.as<std::string>()); };
    emitter.emit("e", value("a"));
    EXPECT_EQ(seen, (std::vector<std::string>{"1:a", "2:a"}));

    // Nothing was connected to "nobody" before it was requested.
    int called = 0;
    *emitter.event("nobody") += [&](const value&) { ++called; };
    emitter.emit("nobody", value());
    EXPECT_EQ(called, 1);
}

TEST(EventEmitter, CallbacksMayEmitAndConnectDuringAnEmit) {
    event_emitter emitter;
    std::vector<std::string> seen;
    int depth = 0;
    *emitter.event("outer") += [&](const value&) {
        seen.push_back("outer");
        emitter.emit("inner", value());
        // Only the first run finds depth 0, so the nested emit does not recurse again and "late"
        // is connected once.
        if (depth++ == 0) {
            emitter.emit("outer", value());  // the same event, re-entered
            *emitter.event("outer") += [&](const value&) { seen.push_back("late"); };
        }
    };
    *emitter.event("inner") += [&](const value&) { seen.push_back("inner"); };
    emitter.emit("outer", value());
    // The second pair comes from the nested emit. "late" is missing because it was connected while
    // the outer emit was still going through its callbacks; it first shows up in the next one.
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner", "outer", "inner"}));
    seen.clear();
    emitter.emit("outer", value());
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner", "late"}));
}

TEST(EventEmitter, AnEventOutlivesItsEmitter) {
    std::shared_ptr<event_emitter::event_type> kept;
    int called = 0;
    {
        event_emitter emitter;
        kept = emitter.event("e");
        *kept += [&](const value&) { ++called; };
    }
    // The emitter is destroyed by now, and the share in kept alone holds the event and its
    // callback.
    kept->emit(value());
    EXPECT_EQ(called, 1);
}

// Eight threads emit while four more connect and emit from inside callbacks: every
// emission sees the callbacks it sees in connection order. Built with ThreadSanitizer too.
TEST(EventEmitter, ThreadsEmitAndConnectConcurrently) {
    event_emitter emitter;
    constexpr int connectors = 4;
    constexpr int per_connector = 50;
    std::atomic<int> order_errors{0};
    std::atomic<long> calls{0};

    // Each emission records the numbers of the callbacks it runs, in the order it runs them.
    struct trace {
        std::vector<int> numbers;
    };
    std::atomic<int> next_number{0};
    // The lock spans both taking the number and connecting. Without it, number 6 could be
    // connected before number 5 and the order check would fail for no fault of the emitter.
    std::mutex connect_mutex;  // connection numbers follow connection order
    auto connect = [&](const std::string& name) {
        std::lock_guard lock(connect_mutex);
        const int number = next_number++;
        auto connected_side = std::make_shared<std::atomic<bool>>(false);
        *emitter.event(name) += [&, number, connected_side](const value& v) {
            ++calls;
            // Several threads can run the same callback at once; exchange lets just one through,
            // so each tenth callback adds a single callback to "side".
            if (number % 10 == 0 && !connected_side->exchange(true)) {
                *emitter.event("side") += [&](const value&) { ++calls; };
            }
            // The payload carries the address of the emitting thread's own record. Emitting is
            // synchronous, so the record is still alive and no other thread touches it.
            auto* t = reinterpret_cast<trace*>(static_cast<std::uintptr_t>(v.as<unsigned long>()));
            // Numbers must rise strictly within one emission, which catches both a swapped order
            // and a callback run twice.
            if (!t->numbers.empty() && t->numbers.back() >= number) ++order_errors;
            t->numbers.push_back(number);
            if (number % 7 == 0) emitter.emit("side", value(variant(0.0)));
        };
    };
    *emitter.event("side") += [&](const value&) { ++calls; };

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                trace record;
                emitter.emit("main", value(variant(static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&record)))));
            }
        });
    }
    for (int t = 0; t < connectors; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < per_connector; ++i) connect("main");
        });
    }
    // All connecting is over after the joins, so the last emit must reach exactly 4 * 50 = 200
    // callbacks.
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(order_errors.load(), 0);
    trace last;
    emitter.emit("main", value(variant(static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&last)))));
    EXPECT_EQ(last.numbers.size(), static_cast<std::size_t>(connectors * per_connector));
    EXPECT_GT(calls.load(), 0);
}

}  // namespace
}  // namespace ze::console::repl
