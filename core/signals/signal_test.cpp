/*
 * Checks what callers of signal rely on: connection order, which callbacks a running emission
 * still reaches when the list changes under it, how arguments are passed on, and the effect of
 * exceptions, destruction and several threads. Callbacks record into local variables captured by
 * reference, which the assertions then read. Many of the results follow from emit() copying the
 * list first and calling the copies with the mutex released. The last test takes the same path
 * through event.
 */
#include "core/signals/signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/signals/event.hpp"

namespace {

using ze::core::signals::signal;

TEST(Signal, CallsInConnectionOrderAndDefersCallbacksConnectedDuringEmission) {
    signal<int> s;
    std::vector<std::string> calls;
    s.connect([&](int v) {
        calls.push_back("a" + std::to_string(v));
        // Connecting from inside a callback needs the mutex to be free, or this would deadlock.
        // The test on v limits it to the first emission, so the second finds a single d.
        if (v == 1) s.connect([&](int w) { calls.push_back("d" + std::to_string(w)); });
    });
    s.connect([&](int v) { calls.push_back("b" + std::to_string(v)); });
    s.connect([&](int v) { calls.push_back("c" + std::to_string(v)); });

    s.emit(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "c1"}));
    calls.clear();
    s.emit(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"a2", "b2", "c2", "d2"}));
}

TEST(Signal, ClearDropsCallbacksButLaterConnectionsWork) {
    signal<> s;
    int old_calls = 0, new_calls = 0;
    s.connect([&] { ++old_calls; });
    s.clear();
    s.emit();
    EXPECT_EQ(old_calls, 0);
    s.connect([&] { ++new_calls; });
    s.emit();
    EXPECT_EQ(old_calls, 0);
    EXPECT_EQ(new_calls, 1);
}

TEST(Signal, CallbacksClearedDuringEmissionAreStillCalledByIt) {
    signal<> s;
    std::vector<int> calls;
    s.connect([&] {
        calls.push_back(1);
        // This empties the live list only. The running emission's copy still holds the second
        // callback, while the next emission finds nothing to call.
        s.clear();
    });
    s.connect([&] { calls.push_back(2); });
    s.emit();
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    s.emit();
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(Signal, ByValueArgumentIsCopiedAfreshForEachCallback) {
    signal<std::string> s;
    std::string moved_away, second;
    s.connect([&](std::string v) { moved_away = std::move(v); });
    s.connect([&](std::string v) { second = v; });
    // If both callbacks were handed the same object, the move in the first could take its heap
    // buffer and leave the second without the text.
    const std::string original = "a text long enough to live on the heap, not in the small buffer";
    s.emit(original);
    EXPECT_EQ(moved_away, original);
    EXPECT_EQ(second, original);
}

TEST(Signal, ByReferenceArgumentIsTheSameObjectForEveryCallback) {
    signal<const std::string&> s;
    std::vector<const std::string*> seen;
    s.connect([&](const std::string& v) { seen.push_back(&v); });
    s.connect([&](const std::string& v) { seen.push_back(&v); });
    const std::string text = "x";
    s.emit(text);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], &text);
    EXPECT_EQ(seen[1], &text);
}

TEST(Signal, ThrowingCallbackStopsTheEmissionAndLeavesTheSignalUsable) {
    signal<> s;
    std::vector<int> calls;
    s.connect([&] { calls.push_back(1); });
    s.connect([&] {
        calls.push_back(2);
        throw std::runtime_error("boom");
    });
    s.connect([&] { calls.push_back(3); });
    // The exception leaves emit() from its loop, so 3 is skipped. The list itself is unchanged,
    // which is why the second round gives {1, 2} again.
    EXPECT_THROW(s.emit(), std::runtime_error);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    calls.clear();
    EXPECT_THROW(s.emit(), std::runtime_error);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(Signal, EmptyCallableThrowsBadFunctionCallWhenItsTurnComes) {
    signal<> s;
    int before = 0;
    s.connect([&] { ++before; });
    // connect() accepts an empty std::function; the throw comes from calling it, after the first
    // callback has run.
    s.connect(nullptr);
    EXPECT_THROW(s.emit(), std::bad_function_call);
    EXPECT_EQ(before, 1);
}

TEST(Signal, NestedEmissionRunsToItsEndBeforeTheOuterOneContinues) {
    signal<int> s;
    std::vector<std::string> calls;
    s.connect([&](int depth) {
        calls.push_back("a" + std::to_string(depth));
        // The inner emission takes its own copy and calls both callbacks with 1 before it returns.
        // The test on depth ends the recursion.
        if (depth == 0) s.emit(1);
    });
    s.connect([&](int depth) { calls.push_back("b" + std::to_string(depth)); });
    s.emit(0);
    EXPECT_EQ(calls, (std::vector<std::string>{"a0", "a1", "b1", "b0"}));
}

TEST(Signal, CallbackMayDestroyTheSignalMidEmission) {
    auto s = std::make_unique<signal<>>();
    std::vector<int> calls;
    s->connect([&] {
        calls.push_back(1);
        // Destroys the signal and its list while this callback runs. The copies held by emit()
        // keep both closures alive until the loop ends.
        s.reset();
    });
    s->connect([&] { calls.push_back(2); });
    s->emit();
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(Signal, SnapshotSinksCopiesTheCallbacksInOrder) {
    signal<std::shared_ptr<int>> s;
    std::vector<int> got;
    s.connect([&](std::shared_ptr<int> p) { got.push_back(*p); });
    s.connect([&](std::shared_ptr<int> p) { got.push_back(*p * 10); });
    auto sinks = s.snapshot_sinks();
    s.clear();
    ASSERT_EQ(sinks.size(), 2u);
    for (auto& sink : sinks) sink(std::make_shared<int>(4));
    EXPECT_EQ(got, (std::vector<int>{4, 40}));
}

TEST(Signal, DestructionReleasesCapturedState) {
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    {
        signal<> s;
        s.connect([held] {});
        // From here the copy captured by the callback is the only owner, so watch expires exactly
        // when the signal lets go of it.
        held.reset();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

TEST(Signal, ConcurrentConnectAndEmitLoseNothing) {
    signal<> s;
    std::atomic<int> calls{0};
    constexpr int threads = 4, per_thread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                s.connect([&] { calls.fetch_add(1, std::memory_order_relaxed); });
                s.emit();
            }
        });
    }
    for (auto& w : workers) w.join();
    // How many calls the racing emissions made depends on timing, so the count restarts once the
    // threads are joined. One more emission then calls each connected callback once: 4 * 200 =
    // 800.
    calls = 0;
    s.emit();
    EXPECT_EQ(calls.load(), threads * per_thread);
}

TEST(Event, PlusEqualsConnectsAndEmitCallsInOrder) {
    ze::core::events::event<const std::string&> e;
    std::string joined;
    e += [&](const std::string& v) { joined += "1" + v; };
    e += [&](const std::string& v) { joined += "2" + v; };
    e.emit("x");
    EXPECT_EQ(joined, "1x2x");
}

}  // namespace
