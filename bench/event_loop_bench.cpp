// Latency of event_loop::defer: from the call on another thread to the start of the
// callback on the loop thread, with the loop blocked in its wait beforehand (the
// eventfd wake-up is on the measured path). Run once per backend.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/io/event_loop.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

void BM_DeferLatency(benchmark::State& state, const char* backend) {
    ::setenv("ZE_CORE_IO_BACKEND", backend, 1);
    ze::core::io::event_loop loop;
    loop.start();
    std::atomic<clock_type::rep> ran_at{0};
    for (auto _ : state) {
        // Give the loop time to go back to sleep in its wait.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        ran_at.store(0, std::memory_order_relaxed);
        auto start = clock_type::now();
        loop.defer([&] { ran_at.store(clock_type::now().time_since_epoch().count(), std::memory_order_release); });
        clock_type::rep end;
        while ((end = ran_at.load(std::memory_order_acquire)) == 0) {
        }
        auto elapsed = clock_type::time_point(clock_type::duration(end)) - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    loop.stop();
}

// Many callbacks deferred back to back: the cost per callback when wake-ups coalesce.
void BM_DeferThroughput(benchmark::State& state, const char* backend) {
    ::setenv("ZE_CORE_IO_BACKEND", backend, 1);
    ze::core::io::event_loop loop;
    loop.start();
    constexpr int batch = 100'000;
    for (auto _ : state) {
        std::atomic<int> done{0};
        for (int i = 0; i < batch; ++i) loop.defer([&] { done.fetch_add(1, std::memory_order_relaxed); });
        while (done.load(std::memory_order_relaxed) < batch) {
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    loop.stop();
}

BENCHMARK_CAPTURE(BM_DeferLatency, epoll, "epoll")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK_CAPTURE(BM_DeferLatency, poll, "poll")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK_CAPTURE(BM_DeferThroughput, epoll, "epoll")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DeferThroughput, poll, "poll")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
