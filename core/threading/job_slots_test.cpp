#include "core/threading/job_slots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using ze::core::threading::job_slots;

// Many more threads than slots, each taking a slot again and again: never more holders
// than slots, and every thread gets through.
TEST(job_slots, never_lets_more_than_its_count_run_and_lets_every_waiter_through) {
    constexpr int slots_count = 3;
    job_slots slots(slots_count);
    std::atomic<int> holding = 0, most = 0, done = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                slots.acquire();
                const int now = ++holding;
                for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                std::this_thread::yield();
                --holding;
                slots.release();
            }
            ++done;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(done, 16);
    EXPECT_LE(most, slots_count);
    EXPECT_GE(most, 1);
}

}  // namespace
