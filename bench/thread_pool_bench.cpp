// Throughput of the thread pool: one million empty jobs submitted from one thread,
// then stop(), which returns once every job has run.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/threading/thread_pool.hpp"

namespace {

using ze::core::threading::task_priority;
using ze::core::threading::thread_pool;

constexpr int jobs = 1'000'000;

void BM_ThreadPoolEmptyJobs(benchmark::State& state) {
    const auto workers = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        thread_pool pool(workers);
        for (int i = 0; i < jobs; ++i) pool.submit([] {}, task_priority::normal);
        pool.stop();
    }
    state.SetItemsProcessed(state.iterations() * jobs);
}

// Jobs queued while the pool is stopped, then drained by start() and stop(): the cost
// of taking and running jobs without a submitter competing for the lock.
void BM_ThreadPoolDrainQueued(benchmark::State& state) {
    const auto workers = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        thread_pool pool(workers);
        pool.stop();
        for (int i = 0; i < jobs; ++i) pool.submit([] {}, static_cast<task_priority>(i % 3));
        state.ResumeTiming();
        pool.start();
        pool.stop();
    }
    state.SetItemsProcessed(state.iterations() * jobs);
}

void worker_counts(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(2)->Arg(4);
    unsigned cores = std::thread::hardware_concurrency();
    if (cores > 4) b->Arg(static_cast<int>(cores));
}

BENCHMARK(BM_ThreadPoolEmptyJobs)->Apply(worker_counts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreadPoolDrainQueued)->Apply(worker_counts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
