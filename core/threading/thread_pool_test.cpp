/*
 * Checks the pool's promises from outside: worker count, order of service, draining on stop,
 * restart, error reports and refused priorities. Several tests hold the workers at a gate so that
 * jobs pile up in the queues, then open it and let stop() drain them. As stop() joins the workers,
 * results can be compared right after it without polling. Where a worker count is checked, jobs
 * are made to overlap by sleeping, and the result is compared with an upper bound.
 */
#include "core/threading/thread_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ze::core::threading::task_priority;
using ze::core::threading::thread_pool;

// Holds the pool's workers busy until opened.
class gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex: otherwise a waiter that had just seen false, but was not yet
            // asleep, would miss the notification and sleep on.
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The flag stays true, so a job that arrives after open() passes at once, and a spurious
        // wakeup while it is false goes back to waiting.
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Submits jobs that overlap in time and returns the most that ran at once. It can only
// under-report, so it is used for upper bounds on the number of workers.
int peak_concurrency(thread_pool& pool, int jobs) {
    std::atomic<int> active{0}, peak{0}, done{0};
    for (int i = 0; i < jobs; ++i) {
        pool.submit(
            [&] {
                int now = ++active;
                int seen = peak.load();
                // Raises peak to at least now. A failed exchange reloads seen, so the loop ends
                // when another job has stored an equal or higher peak: with now 2 and a stored 3,
                // nothing is written.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(30ms);
                --active;
                // The job's last use of the locals it holds by reference: once done reaches the
                // number of jobs, the function returns and they are gone.
                ++done;
            },
            task_priority::normal);
    }
    while (done.load() < jobs) std::this_thread::sleep_for(1ms);
    return peak.load();
}

TEST(ThreadPool, ZeroWorkersMeansOneAndThePoolStartsRunning) {
    thread_pool pool(0);
    EXPECT_TRUE(pool.running());
    EXPECT_EQ(pool.name(), "thread_pool");
    EXPECT_EQ(pool.model(), 1);
    // Exactly 1, not just at most: a job that runs counts itself, and a second worker would
    // overlap it during the sleep.
    EXPECT_EQ(peak_concurrency(pool, 3), 1);
}

TEST(ThreadPool, WorkersServeHigherPrioritiesFirstAndFifoWithinOne) {
    thread_pool pool(1);
    gate busy;
    std::promise<void> started;
    pool.submit(
        [&] {
            started.set_value();
            busy.wait();
        },
        task_priority::normal);
    // From here the only worker is inside the blocking job, so the five jobs below are all queued
    // before it chooses among them.
    started.get_future().wait();

    std::vector<std::string> order;  // only the single worker writes it
    pool.submit([&] { order.push_back("low"); }, task_priority::low);
    pool.submit([&] { order.push_back("normal 1"); }, task_priority::normal);
    pool.offload([&] { order.push_back("high"); }, task_priority::high);
    pool.defer([&] { order.push_back("normal 2"); });
    pool.submit([&] { order.push_back("low 2"); }, task_priority::low);
    busy.open();
    // Joins the worker after the queues are empty, so order is complete and can be read without a
    // lock.
    pool.stop();
    // Submitted as low, normal 1, high, normal 2, low 2. The high one overtakes both earlier ones,
    // and defer() queues at normal priority, hence normal 2 behind normal 1.
    EXPECT_EQ(order, (std::vector<std::string>{"high", "normal 1", "normal 2", "low", "low 2"}));
}

TEST(ThreadPool, StopRunsEveryQueuedJobFirst) {
    thread_pool pool(2);
    gate busy;
    pool.submit([&] { busy.wait(); }, task_priority::high);
    pool.submit([&] { busy.wait(); }, task_priority::high);
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) {
        // The remainders 0, 1 and 2 spread the jobs over the three queues as 34, 33 and 33, so the
        // drain is checked for each of them.
        pool.submit([&] { ++ran; }, static_cast<task_priority>(i % 3));
    }
    // Another thread must open the gate, since stop() blocks this one until the workers get past
    // it. The delay lets stop() normally begin while the jobs are still queued.
    std::thread opener([&] {
        std::this_thread::sleep_for(10ms);
        busy.open();
    });
    pool.stop();
    EXPECT_EQ(ran.load(), 100);
    EXPECT_FALSE(pool.running());
    opener.join();
    pool.stop();  // a second stop does nothing
    EXPECT_FALSE(pool.running());
}

TEST(ThreadPool, JobsSubmittedWhileStoppedWaitForStart) {
    thread_pool pool(2);
    pool.stop();
    std::atomic<int> ran{0};
    pool.submit([&] { ++ran; }, task_priority::normal);
    std::this_thread::sleep_for(20ms);
    // The stopped pool has no workers left, so the job can only sit in its queue.
    EXPECT_EQ(ran.load(), 0);
    pool.start();
    EXPECT_TRUE(pool.running());
    pool.stop();
    EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadPool, DestructionRunsQueuedJobsOfARunningPoolAndDropsThoseOfAStoppedOne) {
    std::atomic<int> ran{0};
    {
        thread_pool pool(1);
        gate busy;
        pool.submit([&] { busy.wait(); }, task_priority::normal);
        for (int i = 0; i < 10; ++i) pool.submit([&] { ++ran; }, task_priority::low);
        busy.open();
    }
    EXPECT_EQ(ran.load(), 10);

    ran = 0;
    // The job holds a copy of witness. After the reset below that copy is the only owner, so watch
    // expires exactly when the job itself is destroyed.
    auto witness = std::make_shared<int>(0);
    std::weak_ptr<int> watch = witness;
    {
        thread_pool pool(1);
        pool.stop();
        pool.submit([&ran, witness] { ++ran; }, task_priority::normal);
        witness.reset();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(watch.expired());  // the dropped job was destroyed, not leaked
}

TEST(ThreadPool, ThrowingJobsAreReportedOnStandardErrorAndTheWorkerGoesOn) {
    struct row {
        const char* name;
        std::function<void()> job;
        std::string expected;
    };
    // The null job becomes an empty std::function, which throws std::bad_function_call when
    // called. The text of its what() differs between standard libraries, so the expected line is
    // built from it.
    const std::vector<row> rows = {
        {"standard exception", [] { throw std::runtime_error("x"); }, "ze::core::thread_pool: task threw: x\n"},
        {"integer", [] { throw 42; }, "ze::core::thread_pool: task threw a non-exception value\n"},
        {"empty job", nullptr,
         std::string("ze::core::thread_pool: task threw: ") + std::bad_function_call().what() + "\n"},
    };
    for (const auto& r : rows) {
        thread_pool pool(1);
        std::atomic<bool> next_ran{false};
        testing::internal::CaptureStderr();
        pool.submit(r.job, task_priority::normal);
        // With a single worker, this runs only if the same thread survived the exception of the
        // job before.
        pool.submit([&] { next_ran = true; }, task_priority::normal);
        // Both jobs have ended when this returns, so the report is written before the captured
        // text is read.
        pool.stop();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.expected) << r.name;
        EXPECT_TRUE(next_ran.load()) << r.name;
    }
}

TEST(ThreadPool, StartTwiceAddsNoWorkersAndAStoppedPoolRestartsWithFreshOnes) {
    thread_pool pool(2);
    pool.start();
    // If the second start() had added two more workers, up to four of these six jobs could
    // overlap.
    EXPECT_LE(peak_concurrency(pool, 6), 2);

    std::mutex mutex;
    std::set<std::thread::id> first, second;
    for (int i = 0; i < 20; ++i) {
        pool.submit([&] {
            std::lock_guard lock(mutex);
            first.insert(std::this_thread::get_id());
        }, task_priority::normal);
    }
    pool.stop();
    pool.start();
    for (int i = 0; i < 20; ++i) {
        pool.submit([&] {
            std::lock_guard lock(mutex);
            second.insert(std::this_thread::get_id());
        }, task_priority::normal);
    }
    pool.stop();
    // Only upper bounds hold: one worker may take all 20 jobs. The two sets are not compared with
    // each other, because the id of a joined thread may be reused.
    EXPECT_LE(first.size(), 2u);
    EXPECT_LE(second.size(), 2u);
}

TEST(ThreadPool, JobsMaySubmitToTheirOwnPool) {
    thread_pool pool(2);
    std::promise<int> result;
    // Works because a worker releases the queue lock before it calls a job; with the lock held,
    // the inner submit() would block on it.
    pool.submit([&] { pool.submit([&] { result.set_value(7); }, task_priority::high); }, task_priority::low);
    auto future = result.get_future();
    // The assertion leaves the test on a timeout, before get() could block on a result that never
    // came.
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), 7);
}

TEST(ThreadPool, JobsAreMovedNeverCopied) {
    struct counting_job {
        std::shared_ptr<std::atomic<int>> copies;
        std::shared_ptr<std::atomic<int>> runs;
        counting_job(std::shared_ptr<std::atomic<int>> c, std::shared_ptr<std::atomic<int>> r)
            : copies(std::move(c)), runs(std::move(r)) {}
        counting_job(const counting_job& other) : copies(other.copies), runs(other.runs) { ++*copies; }
        // Needs to be declared: the copy constructor above suppresses the implicit move, and moves
        // would then fall back to it and be counted as copies.
        counting_job(counting_job&&) = default;
        void operator()() const { ++*runs; }
    };
    auto copies = std::make_shared<std::atomic<int>>(0);
    auto runs = std::make_shared<std::atomic<int>>(0);
    std::function<void()> job = counting_job(copies, runs);
    int copies_before = copies->load();  // wrapping it may copy; from here on nothing may
    thread_pool pool(1);
    pool.submit(std::move(job), task_priority::normal);
    pool.stop();
    EXPECT_EQ(runs->load(), 1);
    EXPECT_EQ(copies->load(), copies_before);
}

TEST(ThreadPool, InvalidPriorityIsRejected) {
    thread_pool pool(1);
    EXPECT_THROW(pool.submit([] {}, static_cast<task_priority>(3)), std::invalid_argument);
    // As an unsigned index -1 becomes a large number, so the pool's single upper bound refuses it
    // just like 3, the first value past low.
    EXPECT_THROW(pool.submit([] {}, static_cast<task_priority>(-1)), std::invalid_argument);
}

TEST(ThreadPool, DefaultInstanceIsOneSharedRunningPool) {
    auto a = thread_pool::default_instance();
    auto b = thread_pool::default_instance();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a->running());
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Two jobs more than workers, for instance 10 on 8 cores, leave room for a surplus worker to
    // show. The pool is not stopped, as the whole process shares it.
    EXPECT_LE(peak_concurrency(*a, static_cast<int>(cores) + 2), static_cast<int>(cores));
}

TEST(ThreadPool, ConcurrentStartAndStopActOnce) {
    thread_pool pool(2);
    std::atomic<int> ran{0};
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> callers;
        for (int i = 0; i < 4; ++i) {
            callers.emplace_back([&, i] {
                pool.submit([&] { ++ran; }, task_priority::normal);
                // Callers 1 and 3 stop while 0 and 2 start, so a job may be queued with the pool
                // in either state.
                if (i % 2) pool.stop(); else pool.start();
            });
        }
        for (auto& c : callers) c.join();
    }
    // The last round may leave the pool stopped with jobs queued. A start makes sure there are
    // workers, and the stop drains the rest: 20 rounds of 4 jobs give 80.
    pool.start();
    pool.stop();
    EXPECT_EQ(ran.load(), 80);
}

}  // namespace
