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
