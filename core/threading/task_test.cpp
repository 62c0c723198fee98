#include "core/threading/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ze::core::threading::task;

void wait_until(const std::atomic<int>& value, int at_least) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (value.load() < at_least && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

TEST(Task, StartedTwiceRunsTheBodyOnOneThreadUntilStopped) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> calls{0};
    task t([&] {
        {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        ++calls;
        std::this_thread::sleep_for(1ms);
    });
    t.start();
    t.start();
    wait_until(calls, 5);
    t.stop();
    int after_stop = calls.load();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), after_stop);
    EXPECT_GE(after_stop, 5);
    std::lock_guard lock(mutex);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Task, StopWithoutStartReturnsAtOnceAndStartAfterStopResumes) {
    std::atomic<int> calls{0};
    task t([&] {
        ++calls;
        std::this_thread::sleep_for(1ms);
    });
    t.stop();
    EXPECT_EQ(calls.load(), 0);
    t.start();
    wait_until(calls, 1);
    t.stop();
    int first = calls.load();
    t.start();
    wait_until(calls, first + 1);
    t.stop();
    EXPECT_GT(calls.load(), first);
}

TEST(Task, DestructionStopsARunningTask) {
    std::atomic<int> calls{0};
    {
        task t([&] {
            ++calls;
            std::this_thread::sleep_for(1ms);
        });
        t.start();
        wait_until(calls, 1);
    }
    int after = calls.load();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), after);
}

// Started without a body, the thread calls nothing (an empty function would throw and end
// the program) and stop() joins it; the body given afterwards runs on the next start.
TEST(Task, WithoutABodyRunsNothingUntilStoppedAndRunsTheBodyGivenLater) {
    task t;
    t.start();
    std::this_thread::sleep_for(2ms);
    t.stop();
    std::atomic<int> calls{0};
    t.body = [&] {
        ++calls;
        std::this_thread::sleep_for(1ms);
    };
    t.start();
    wait_until(calls, 1);
    t.stop();
    EXPECT_GE(calls.load(), 1);
}

}  // namespace

// The body may stop its own task, start it again, or destroy it: the thread then ends
// once the current call returns, without touching the task, and the body never runs on
// two threads at once.
TEST(Task, TheBodyMayStopRestartOrDestroyItsOwnTask) {
    std::atomic<int> calls{0};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    task t;
    t.body = [&] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        const int call = ++calls;
        if (call == 3) t.stop();
        if (call == 5) {
            t.stop();
            t.start();
        }
        std::this_thread::sleep_for(1ms);
        --inside;
    };
    t.start();
    wait_until(calls, 3);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 3);
    t.start();
    wait_until(calls, 8);
    t.stop();
    const int after_stop = calls.load();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), after_stop);
    EXPECT_GE(after_stop, 8);
    EXPECT_FALSE(overlapped);

    std::atomic<bool> destroyed{false};
    auto owned = std::make_unique<task>();
    owned->body = [&] {
        // The captures go with the task: keep what is needed afterwards.
        auto* flag = &destroyed;
        owned.reset();
        *flag = true;
    };
    owned->start();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!destroyed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(destroyed);
}
