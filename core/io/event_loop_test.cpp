/*
 * Drives event_loop through its public operations and its descriptor registry, and judges it by
 * which callbacks ran and in what order. Callbacks append words to a trace from the thread that
 * runs them, while the test thread waits for an expected number of words and compares the list.
 * Pipes supply descriptors that turn readable, writable or hung up on demand. The expected orders
 * rest on the phases of a pass: handlers, then deferred callbacks, then due timers. A trace is
 * declared before the loop whose callbacks write to it, so on leaving a test the loop is destroyed
 * first.
 */
#include "core/io/event_loop.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/scoped_environment.hpp"

namespace {

using namespace std::chrono_literals;
using ze::core::io::event_loop;
using ze::core::io::io_backend;
using ze::core::io::io_event;
using ze::core::threading::task_priority;
using ze::core::threading::thread_pool;
using ze::test::scoped_environment;

// A pipe whose ends close with it.
struct pipe_pair {
    // -1 marks an end that is closed, so the destructor leaves alone what a test has already
    // closed.
    int read_end = -1;
    int write_end = -1;
    pipe_pair() {
        int fds[2];
        // O_NONBLOCK lets a handler read until the pipe is empty: the read that finds nothing
        // fails instead of blocking the loop thread.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~pipe_pair() {
        close_read();
        close_write();
    }
    // Resetting to -1 matters because the kernel hands closed numbers out again: a second close
    // could hit a descriptor that now belongs to something else.
    void close_read() {
        if (read_end != -1) ::close(read_end);
        read_end = -1;
    }
    void close_write() {
        if (write_end != -1) ::close(write_end);
        write_end = -1;
    }
    // The byte stays in the pipe until someone reads it, so the read end remains readable over any
    // number of passes. A failed ASSERT here ends only this helper, not the test that called it.
    void put(char c = 'x') { ASSERT_EQ(::write(write_end, &c, 1), 1); }
};

// A thread-safe log of what ran, with a wait for a given length.
class trace {
public:
    // Notifies after the lock is released, so a woken waiter can take the mutex at once.
    void add(std::string what) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(what));
        }
        cv_.notify_all();
    }
    // The items once there are at least n of them, or whatever there is after 10 s.
    std::vector<std::string> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before the first wait, so words added earlier aren't missed.
        // After a timeout the short list is returned, and the caller's comparison fails and shows
        // it rather than hanging.
        cv_.wait_for(lock, 10s, [&] { return items_.size() >= n; });
        return items_;
    }
    // A copy taken without waiting, for checks that nothing has run or that nothing more has been
    // added.
    std::vector<std::string> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    // Guards items_, which the loop thread appends to while the test thread reads.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> items_;
};

using strings = std::vector<std::string>;

// Every behaviour of the loop is checked on both backends.
class EventLoop : public ::testing::TestWithParam<const char*> {
protected:
    // Set while the fixture is constructed, before the test body runs, so a loop created in the
    // body already finds the variable in place.
    scoped_environment backend_{"ZE_CORE_IO_BACKEND", std::string(GetParam())};
};

// The parameter is the very text put into the environment variable, so each TEST_P body runs once
// with "epoll" and once with "poll".
INSTANTIATE_TEST_SUITE_P(Backends, EventLoop, ::testing::Values("epoll", "poll"));

TEST_P(EventLoop, UsesTheBackendTheEnvironmentAsksFor) {
    event_loop loop;
    EXPECT_EQ(loop.poller().backend(), std::string(GetParam()) == "poll" ? io_backend::poll : io_backend::epoll);
    EXPECT_FALSE(loop.running());
    EXPECT_EQ(loop.name(), "event_loop");
    EXPECT_EQ(loop.model(), 0);
}

TEST_P(EventLoop, TimersFireByDeadlineThenInTheOrderTheyWereSet) {
    trace t;
    event_loop loop;
    // Set before the loop starts, so all are due when the first pass reads the clock. The
    // late one is far enough out, and the negative one far enough back, that a preempted
    // test thread still sets them on the deadlines' sides the test means.
    loop.set_timeout(300ms, [&] { t.add("late"); });
    // i is captured by value because the callbacks run long after this statement has ended.
    for (int i = 0; i < 5; ++i) loop.set_timeout(0ms, [&, i] { t.add("zero " + std::to_string(i)); });
    // Set last but expected first: its deadline lies ten seconds back, ahead of the zero-delay
    // ones. Those follow in the order they were set.
    loop.set_timeout(-10s, [&] { t.add("negative"); });
    loop.start();
    // Seven words: one negative, five zeros and the late one, so the wait lasts about 300 ms.
    EXPECT_EQ(t.wait_for(7), (strings{"negative", "zero 0", "zero 1", "zero 2", "zero 3", "zero 4", "late"}));
}

TEST_P(EventLoop, ZeroDelayTimerFiresInTheSamePassOnlyWhenNotSetByATimer) {
    // A marker deferred from the setter shows the pass boundary: deferred callbacks run
    // before timers, so a timer of the same pass comes before a callback of the next one.
    trace t;
    pipe_pair p;
    event_loop loop;

    // Runs in the timer phase, when the batch of due timers has already been taken, so the new
    // zero-delay timer has to wait for the next pass. That pass runs deferred callbacks before
    // timers, which puts "timer's next pass" ahead of "timer's timer".
    loop.set_timeout(0ms, [&] {
        t.add("timer");
        loop.set_timeout(0ms, [&] { t.add("timer's timer"); });
        loop.defer([&] { t.add("timer's next pass"); });
    });
    loop.start();
    EXPECT_EQ(t.wait_for(3), (strings{"timer", "timer's next pass", "timer's timer"}));

    // Runs in the deferred phase, with the timer phase of the same pass still to come. The new
    // timer therefore fires in this pass, while the nested callback waits for the next one: the
    // reverse of the order above.
    loop.defer([&] {
        t.add("deferred");
        loop.set_timeout(0ms, [&] { t.add("deferred's timer"); });
        loop.defer([&] { t.add("deferred's next pass"); });
    });
    EXPECT_EQ(t.wait_for(6), (strings{"timer", "timer's next pass", "timer's timer", "deferred", "deferred's timer",
                                      "deferred's next pass"}));

    loop.poller().add(p.read_end, io_event::readable, [&](io_event) {
        // The byte is never read, so without the removal the handler would be called in every
        // later pass.
        loop.poller().remove(p.read_end);
        t.add("handler");
        loop.set_timeout(0ms, [&] { t.add("handler's timer"); });
        // Deferred by a handler it runs in this pass; what it defers runs in the next.
        loop.defer([&] { loop.defer([&] { t.add("handler's next pass"); }); });
    });
    p.put();
    auto items = t.wait_for(9);
    // Must stop the test on a short list, since the next line steps six items past the beginning.
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(strings(items.begin() + 6, items.end()), (strings{"handler", "handler's timer", "handler's next pass"}));
}

TEST_P(EventLoop, ClearedTimersNeverRunAndUnknownIdsAreIgnored) {
    trace t;
    event_loop loop;
    auto cleared = loop.set_timeout(0ms, [&] { t.add("cleared"); });
    // Doubles as an end marker: the cleared timer has the earlier deadline and would have fired
    // first, so a trace holding only "kept" shows that it didn't run.
    auto kept = loop.set_timeout(1ms, [&] { t.add("kept"); });
    EXPECT_NE(cleared, 0u);
    EXPECT_GT(kept, cleared);
    loop.clear_timeout(cleared);
    loop.clear_timeout(cleared);
    // An id that hasn't been handed out yet, followed by 0, which never is because ids start at 1.
    loop.clear_timeout(kept + 1000);
    loop.clear_timeout(0);
    loop.start();
    EXPECT_EQ(t.wait_for(1), (strings{"kept"}));
    loop.clear_timeout(kept);  // already fired: nothing happens
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(t.items(), (strings{"kept"}));
}

TEST_P(EventLoop, TimerTakenForTheCurrentBatchRunsEvenIfClearedByAnEarlierOne) {
    trace t;
    event_loop loop;
    // Captured by reference, since the id exists only once the second timer is set, after the
    // first callback has been made. Both timers are set before start(), so the loop thread can't
    // read it too early.
    std::uint64_t second = 0;
    loop.set_timeout(0ms, [&] {
        t.add("first");
        // Both timers are due in the first pass and were taken together, so this clear comes too
        // late to hold back the second. A callback's owner can't rely on clear_timeout from
        // another timer of the same batch.
        loop.clear_timeout(second);
    });
    second = loop.set_timeout(0ms, [&] { t.add("second"); });
    loop.start();
    EXPECT_EQ(t.wait_for(2), (strings{"first", "second"}));
}

TEST_P(EventLoop, AFarDeadlineNeitherFiresNorBlocksOtherWork) {
    trace t;
    event_loop loop;
    // The extremes of the type: added to the current time unchecked, such a delay can overflow a
    // clock that counts finer than milliseconds. A wrapped deadline would make "never" fire at
    // once or "long overdue" never.
    loop.set_timeout(std::chrono::milliseconds::max(), [&] { t.add("never"); });
    loop.set_timeout(std::chrono::milliseconds::min(), [&] { t.add("long overdue"); });
    loop.start();
    EXPECT_EQ(t.wait_for(1), (strings{"long overdue"}));
    // Shows that the wait computed from the far deadline still works and can be interrupted by a
    // request.
    loop.defer([&] { t.add("deferred"); });
    EXPECT_EQ(t.wait_for(2), (strings{"long overdue", "deferred"}));
}

TEST_P(EventLoop, ABlockedLoopWakesForEveryKindOfRequestFromAnotherThread) {
    struct row {
        const char* name;
        // Called on a second thread while the loop waits. It must lead to exactly one "ran", by
        // whichever callback the row uses.
        std::function<void(event_loop&, pipe_pair&, trace&)> request;
    };
    const std::vector<row> rows = {
        {"defer", [](event_loop& loop, pipe_pair&, trace& t) { loop.defer([&t] { t.add("ran"); }); }},
        {"set_timeout",
         [](event_loop& loop, pipe_pair&, trace& t) { loop.set_timeout(1ms, [&t] { t.add("ran"); }); }},
        {"add a ready descriptor",
         [](event_loop& loop, pipe_pair& p, trace& t) {
             // The byte is in the pipe before the descriptor is registered, so no later change on
             // the pipe can wake the loop: add() itself has to.
             p.put();
             loop.poller().add(p.read_end, io_event::readable, [&loop, &p, &t](io_event) {
                 loop.poller().remove(p.read_end);
                 t.add("ran");
             });
         }},
        {"modify to a ready interest",
         [](event_loop& loop, pipe_pair& p, trace& t) {
             // Registered with no interest before the loop blocked; writable once asked.
             loop.poller().modify(p.write_end, io_event::writable);
             (void)t;
         }},
    };
    for (const auto& r : rows) {
        trace t;
        pipe_pair p;
        event_loop loop;
        // The write end of an empty pipe is writable all along. Interest none keeps it silent, so
        // only the row that modifies it gets its "ran" from this handler.
        loop.poller().add(p.write_end, io_event::none, [&](io_event ready) {
            if (has(ready, io_event::writable)) {
                loop.poller().remove(p.write_end);
                t.add("ran");
            }
        });
        loop.start();
        // Without the pause the request could arrive before the first wait, and the row would pass
        // even if the request woke nothing.
        std::this_thread::sleep_for(20ms);  // let the loop block in its wait
        std::thread other([&] { r.request(loop, p, t); });
        other.join();
        EXPECT_EQ(t.wait_for(1), (strings{"ran"})) << r.name;
    }
}

TEST_P(EventLoop, DeferredCallbacksRunOnTheLoopThreadInOrder) {
    trace t;
    event_loop loop;
    std::promise<std::thread::id> loop_thread;
    loop.start();
    std::thread other([&] {
        // Queued ahead of the twenty numbered callbacks, so once those have run the promise is
        // already set and get() below returns at once.
        loop.defer([&] { loop_thread.set_value(std::this_thread::get_id()); });
        for (int i = 0; i < 20; ++i) loop.defer([&t, i] { t.add(std::to_string(i)); });
    });
    other.join();
    auto items = t.wait_for(20);
    ASSERT_EQ(items.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(items[i], std::to_string(i));
    auto id = loop_thread.get_future().get();
    EXPECT_NE(id, std::this_thread::get_id());
}

TEST_P(EventLoop, HandlersSeeReadinessAndRemovalsTakeEffectWithinAPass) {
    trace t;
    pipe_pair first, second, self;
    event_loop loop;
    std::atomic<int> calls{0};
    // Level-triggered: a handler that neither reads nor removes would be called again
    // and again. Whichever of the two is called first removes the other.
    auto remove_both = [&](const char* name) {
        // name is copied because it is a parameter of remove_both, gone when the handler is
        // called. The references reach the test's own locals, which are still there.
        return [&, name](io_event ready) {
            ++calls;
            t.add(std::string(name) + (has(ready, io_event::readable) ? " readable" : " ?"));
            loop.poller().remove(first.read_end);
            loop.poller().remove(second.read_end);
        };
    };
    loop.poller().add(first.read_end, io_event::readable, remove_both("first"));
    loop.poller().add(second.read_end, io_event::readable, remove_both("second"));
    loop.poller().add(self.read_end, io_event::readable, [&](io_event) {
        ++calls;
        t.add("self");
        loop.poller().remove(self.read_end);
    });
    // All three pipes are filled before the start, so the first wait can report them together.
    // Whichever of first and second is called removes the other, which must then be skipped
    // although it was reported ready. That leaves two calls: one of the pair, and self.
    first.put();
    second.put();
    self.put();
    loop.start();
    auto items = t.wait_for(2);
    // Gives a wrong third call time to show up before the trace is read again.
    std::this_thread::sleep_for(30ms);
    items = t.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_TRUE(std::count(items.begin(), items.end(), "self") == 1);
    // The order of descriptors within a pass isn't fixed, so either may win, but the two counts
    // must add up to one.
    EXPECT_TRUE(std::count(items.begin(), items.end(), "first readable") +
                    std::count(items.begin(), items.end(), "second readable") ==
                1);
}

TEST_P(EventLoop, ReportsHangupAndErrorBits) {
    struct row {
        const char* name;
        bool watch_read_end;           // else the write end
        io_event interest;
        bool close_other_end;
        io_event expected_set;         // bits that must be reported
    };
    const row rows[] = {
        {"data", true, io_event::readable, false, io_event::readable},
        {"writer closed", true, io_event::readable, true, io_event::hangup},
        {"reader closed", false, io_event::writable, true, io_event::error},
        {"room to write", false, io_event::writable, false, io_event::writable},
    };
    for (const auto& r : rows) {
        pipe_pair p;
        // A byte is written only in the "data" row. With the writer closed the pipe is empty, so
        // hangup has to be reported for its own sake, though the row asked only for readable.
        if (r.watch_read_end && !r.close_other_end) p.put();
        if (r.close_other_end) {
            if (r.watch_read_end) p.close_write();
            else p.close_read();
        }
        int fd = r.watch_read_end ? p.read_end : p.write_end;
        std::promise<io_event> reported;
        event_loop loop;
        loop.poller().add(fd, r.interest, [&, fd](io_event ready) {
            // Removal comes before set_value: the condition persists, so a second call would set
            // the promise again. That throws, and nothing on the loop thread catches.
            loop.poller().remove(fd);
            reported.set_value(ready);
        });
        loop.start();
        auto future = reported.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << r.name;
        auto ready = future.get();
        // Only the expected bits are compared. Others may come with them, such as writable
        // alongside error, and the full value is printed on failure.
        EXPECT_EQ(ready & r.expected_set, r.expected_set) << r.name << ": " << static_cast<unsigned>(ready);
    }
}

TEST_P(EventLoop, AddReplacesTheHandlerAndInterestOfAKnownDescriptor) {
    trace t;
    pipe_pair p;
    event_loop loop;
    loop.poller().add(p.read_end, io_event::readable, [&](io_event) { t.add("old"); });
    // The second add takes over the entry: had the first handler survived, the trace would hold
    // "old" before or instead of "new".
    loop.poller().add(p.read_end, io_event::readable, [&](io_event) {
        loop.poller().remove(p.read_end);
        t.add("new");
    });
    // A number this loop has no entry for. Neither call may throw or disturb the real
    // registration, which the byte below then exercises.
    loop.poller().modify(p.read_end + 1000, io_event::readable);  // unknown: ignored
    loop.poller().remove(p.read_end + 1000);
    p.put();
    loop.start();
    EXPECT_EQ(t.wait_for(1), (strings{"new"}));
}

TEST_P(EventLoop, ANumberClosedWithoutRemovalAndReusedIsWatchedAgain) {
    // The owner closed a registered descriptor without removing it (the kernel forgets
    // it, the registry does not); a new descriptor that gets the same number must still
    // be watched when it is added.
    trace t;
    event_loop loop;
    auto stale = std::make_unique<pipe_pair>();
    int number = stale->read_end;
    // The empty handler records nothing, so if the stale entry stayed in charge the wait at the
    // end would run out with an empty trace.
    loop.poller().add(number, io_event::readable, [](io_event) {});
    stale.reset();
    pipe_pair fresh;
    // The kernel gives out the lowest free number, and pipe2 makes the read end first, so the
    // number should return. If it doesn't, the rest would prove nothing, hence ASSERT.
    ASSERT_EQ(fresh.read_end, number);
    loop.poller().add(fresh.read_end, io_event::readable, [&](io_event) {
        loop.poller().remove(fresh.read_end);
        t.add("fresh");
    });
    fresh.put();
    loop.start();
    EXPECT_EQ(t.wait_for(1), (strings{"fresh"}));
}

TEST_P(EventLoop, StopAndStartKeepRegistrationsAndPendingTimers) {
    trace t;
    pipe_pair p;
    event_loop loop;
    loop.poller().add(p.read_end, io_event::readable, [&](io_event) {
        // Reads until the pipe is empty, so the handler isn't called again for the same byte and
        // "read a" appears once.
        char c;
        while (::read(p.read_end, &c, 1) == 1) t.add(std::string("read ") + c);
    });
    loop.start();
    loop.stop();
    // Stopping a stopped loop does nothing, just as the second start() below leaves the running
    // loop as it is.
    loop.stop();
    EXPECT_FALSE(loop.running());
    loop.set_timeout(0ms, [&] { t.add("timer"); });
    loop.defer([&] { t.add("deferred"); });
    // Nobody is watching now, but the byte waits in the pipe, and the kept registration finds it
    // readable after the restart.
    p.put('a');
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(t.items().empty());
    loop.start();
    loop.start();
    EXPECT_TRUE(loop.running());
    // All three kinds of work are pending at the restart, so one pass takes them in phase order,
    // although the timer was set first.
    EXPECT_EQ(t.wait_for(3), (strings{"read a", "deferred", "timer"}));
}

TEST_P(EventLoop, RunOnceDrivesAnUnstartedLoopOnTheCallingThread) {
    trace t;
    pipe_pair p;
    event_loop loop;
    const auto caller = std::this_thread::get_id();
    loop.poller().add(p.read_end, io_event::readable, [&](io_event) {
        char c;
        while (::read(p.read_end, &c, 1) == 1) t.add(std::string("read ") + c);
    });
    loop.set_timeout(0ms, [&] { t.add("timer"); });
    loop.defer([&] { t.add(std::this_thread::get_id() == caller ? "deferred here" : "deferred elsewhere"); });
    p.put('a');
    // The trace can be read without waiting, because the whole pass has run on this thread by the
    // time the call returns.
    loop.run_once();
    EXPECT_EQ(t.items(), (strings{"read a", "deferred here", "timer"}));

    // A pass waits for the next timer, and another thread's request wakes it early.
    const auto started = std::chrono::steady_clock::now();
    loop.set_timeout(50ms, [&] { t.add("late timer"); });
    // May return early with nothing fired, because set_timeout itself leaves a wake-up behind. The
    // loop on the next line repeats passes until the fourth word is there.
    loop.run_once();
    while (t.items().size() < 4) loop.run_once();
    // The clock was read before the timer was set, so a correct timer can't make this shorter than
    // 50 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    EXPECT_EQ(t.items().back(), "late timer");

    loop.set_timeout(10s, [&] { t.add("too late"); });
    loop.run_once();  // takes the wake-up of set_timeout
    // Taken after the leftover wake-up has been used up, so the next pass really blocks. It should
    // last about 20 ms: the 5 s limit lies far above that and well below the 10 s timer.
    const auto waiting = std::chrono::steady_clock::now();
    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        loop.defer([&] { t.add("from another thread"); });
    });
    loop.run_once();
    other.join();
    EXPECT_EQ(t.items().back(), "from another thread");
    EXPECT_LT(std::chrono::steady_clock::now() - waiting, 5s);

    loop.start();
    EXPECT_THROW(loop.run_once(), std::logic_error);
}

TEST_P(EventLoop, DestructionDropsPendingWorkUncalled) {
    auto witness = std::make_shared<int>(0);
    std::weak_ptr<int> watch = witness;
    std::atomic<int> calls{0};
    pipe_pair p;
    p.put();
    {
        event_loop loop;
        loop.set_timeout(0ms, [witness, &calls] { ++calls; });
        loop.defer([witness, &calls] { ++calls; });
        loop.poller().add(p.read_end, io_event::readable, [witness, &calls](io_event) { ++calls; });
        // From here the three callbacks hold the only owners of witness, so watch expires exactly
        // when all of them have been destroyed.
        witness.reset();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(watch.expired());
    // The poller never closes a descriptor it watched.
    EXPECT_NE(::fcntl(p.read_end, F_GETFD), -1);

    {
        event_loop running_loop;
        running_loop.start();
        // The loop thread may now wait for up to an hour. Leaving the block must interrupt that
        // wait and drop the timer, or the test would hang here.
        running_loop.set_timeout(1h, [&calls] { ++calls; });
    }
    EXPECT_EQ(calls.load(), 0);
}

// A handler, deferred callback or timer may drop the last owner of its loop: the pass
// ends when it returns, and what was still due in that pass is dropped uncalled.
TEST_P(EventLoop, ACallbackMayDestroyItsOwnLoop) {
    const std::vector<std::pair<std::string, strings>> cases = {
        {"handler", {"handler"}},
        {"deferred 1", {"handler", "deferred 1"}},
        {"timer 1", {"handler", "deferred 1", "deferred 2", "timer 1"}},
    };
    // Each expected list ends with the destroyer, since everything due after it is dropped. With
    // "deferred 1" as destroyer, for example, the handler has already run, but "deferred 2" and
    // both timers must not.
    for (const auto& [destroyer, expected] : cases) {
        SCOPED_TRACE(destroyer);
        trace t;
        pipe_pair p;
        p.put();
        auto witness = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = witness;
        std::promise<void> destroyed;
        // The only owner of the loop. The steps refer to this variable rather than copy it, so a
        // reset inside a callback destroys the loop at once.
        auto loop = std::make_shared<event_loop>();
        // Builds a callback that logs its name and, if it is the chosen destroyer, drops the loop.
        // Each callback holds its own copy of witness, which shows later whether it was released.
        auto step = [&](const std::string& name) {
            return [&t, &loop, &destroyed, witness, name, destroyer = destroyer] {
                t.add(name);
                if (name != destroyer) return;
                // Kept on the stack so that signalling after the reset doesn't go through the
                // closure's captures, which may go away with the loop.
                auto* done = &destroyed;
                loop.reset();
                done->set_value();
            };
        };
        loop->poller().add(p.read_end, io_event::readable, [&p, run = step("handler")](io_event) {
            char c;
            while (::read(p.read_end, &c, 1) == 1) {
            }
            run();
        });
        loop->defer(step("deferred 1"));
        loop->defer(step("deferred 2"));
        loop->set_timeout(0ms, step("timer 1"));
        loop->set_timeout(0ms, step("timer 2"));
        witness.reset();
        loop->start();
        ASSERT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
        // The promise is set while the pass is still unwinding, and the pass keeps its state alive
        // until it ends. The release of the callbacks is therefore polled for rather than expected
        // at once.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!watch.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(t.items(), expected);
    }
}

// A callback may stop its loop, and start it again: the work stays for the next start, and
// the loop never runs on two threads at once.
TEST_P(EventLoop, ACallbackMayStopAndRestartItsOwnLoop) {
    trace t;
    event_loop loop;
    std::promise<void> stopped;
    loop.defer([&] {
        // A callback can't wait for the thread it runs on, so this only asks the loop to end after
        // the pass. The second call must neither block nor fail.
        loop.stop();
        loop.stop();
        stopped.set_value();
    });
    loop.start();
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
    // False as soon as stop() has been called, even if the old thread is still finishing its pass.
    EXPECT_FALSE(loop.running());
    loop.defer([&] { t.add("deferred"); });
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(t.items().empty());

    // Counts callbacks in progress. It is 1 only while the restarting callback runs, so a timer
    // that sees anything but 0 is running on a second thread at the same time.
    std::atomic<int> inside{0};
    loop.defer([&] {
        ++inside;
        loop.stop();
        loop.start();
        // Leaves a wrongly started second thread time to reach the due timer, which would then log
        // "overlapped".
        std::this_thread::sleep_for(5ms);
        t.add(inside.load() == 1 ? "restarted" : "overlapped");
        --inside;
    });
    loop.set_timeout(0ms, [&] { t.add(inside.load() == 0 ? "timer" : "overlapped"); });
    loop.start();
    // "deferred" was queued while the loop was stopped and comes first. The timer may run only
    // once the restarting callback has returned.
    EXPECT_EQ(t.wait_for(3), (strings{"deferred", "restarted", "timer"}));
    loop.defer([&] { t.add(inside.load() == 0 ? "still running" : "overlapped"); });
    EXPECT_EQ(t.wait_for(4).back(), "still running");
    EXPECT_TRUE(loop.running());
}

TEST_P(EventLoop, OffloadRunsOnThePoolNotTheLoop) {
    // With a single worker, the first job reveals the only thread id this pool has, and offloaded
    // work must report the same one.
    auto pool = std::make_shared<thread_pool>(1);
    std::promise<std::thread::id> pool_thread;
    pool->submit([&] { pool_thread.set_value(std::this_thread::get_id()); }, task_priority::normal);
    auto pool_id = pool_thread.get_future().get();

    event_loop with_pool(pool);
    std::promise<std::thread::id> offloaded;
    // The loop is never started, so the job can't depend on the loop thread.
    with_pool.offload([&] { offloaded.set_value(std::this_thread::get_id()); }, task_priority::high);
    EXPECT_EQ(offloaded.get_future().get(), pool_id);

    // Without a pool of its own the loop uses the process-wide default pool, even unstarted.
    event_loop without_pool;
    std::promise<std::thread::id> default_ran;
    without_pool.offload([&] { default_ran.set_value(std::this_thread::get_id()); }, task_priority::normal);
    auto future = default_ran.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto id = future.get();
    EXPECT_NE(id, std::this_thread::get_id());
    // pool still holds its worker here, so that thread's id can't have been reused and a
    // difference means another thread.
    EXPECT_NE(id, pool_id);
}

TEST(EventLoopBackend, ChosenFromTheEnvironment) {
    struct row {
        // nullopt leaves the variable unset, which differs from set but empty: the networking
        // variable is consulted only when the core one is unset. Values must match exactly, so
        // "POLL" and "poll " with a trailing space both give epoll.
        std::optional<std::string> core;
        std::optional<std::string> networking;
        io_backend expected;
    };
    const row rows[] = {
        {"poll", std::nullopt, io_backend::poll},
        {"epoll", std::nullopt, io_backend::epoll},
        {"", std::nullopt, io_backend::epoll},
        {"POLL", std::nullopt, io_backend::epoll},
        {"poll ", std::nullopt, io_backend::epoll},
        {std::nullopt, std::nullopt, io_backend::epoll},
        {std::nullopt, "poll", io_backend::poll},
        {std::nullopt, "epoll", io_backend::epoll},
        {"", "poll", io_backend::epoll},  // a set core variable decides, even empty
        {"epoll", "poll", io_backend::epoll},
        {"poll", "epoll", io_backend::poll},
    };
    for (const auto& r : rows) {
        scoped_environment core("ZE_CORE_IO_BACKEND", r.core);
        scoped_environment networking("ZE_NETWORKING_IO_BACKEND", r.networking);
        EXPECT_EQ(ze::core::io::io_backend_from_environment(), r.expected)
            << "core=" << r.core.value_or("<unset>") << " networking=" << r.networking.value_or("<unset>");
        // The loop has to reach the same choice as the free function, so the two can't drift
        // apart.
        event_loop loop;
        EXPECT_EQ(loop.poller().backend(), r.expected);
    }
}

// With no descriptor left to spare the loop can't be woken: construction must fail
// loudly rather than leave a loop that spins. Checked in a child process, since it
// lowers the process's descriptor limit.
TEST(EventLoopCreation, FailsWhenTheWakeupOrEpollDescriptorCannotBeMade) {
    // Runs the child by executing the test binary afresh instead of carrying on from a bare fork,
    // which is unreliable once the process has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct row {
        const char* backend;
        // Added to the lowest free number to give the new limit, which is one above the highest
        // number allowed. If 3 is the lowest free, 0 spare gives limit 3 and the eventfd fails.
        // With 1 spare the limit is 4, so the eventfd gets 3 and the epoll instance fails.
        int spare;  // descriptors the loop may still open
        const char* expected;
    };
    const row rows[] = {
        {"epoll", 0, "can't create the wake-up eventfd"},
        {"epoll", 1, "can't create the epoll instance"},
        {"poll", 0, "can't create the wake-up eventfd"},
    };
    for (const auto& r : rows) {
        scoped_environment backend("ZE_CORE_IO_BACKEND", std::string(r.backend));
        // Passes only if the child exits with 0 and its error output matches the expected text, so
        // both the failing step and the error code are checked.
        EXPECT_EXIT(
            {
                // Go through the same code once with descriptors to spare: sanitizers
                // check each polymorphic type once, and need a pipe to do it.
                { event_loop warm_up; }
                try {
                    throw std::system_error(EMFILE, std::generic_category(), "warm-up");
                } catch (const std::system_error& e) {
                    std::cerr << e.what() << e.code().value() << '\n';
                }
                int lowest = ::dup(0);  // descriptors are allocated lowest first
                ::close(lowest);
                rlimit limit{};
                ::getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = static_cast<rlim_t>(lowest + r.spare);
                ::setrlimit(RLIMIT_NOFILE, &limit);
                try {
                    event_loop loop;
                    std::cerr << "constructed\n";
                    // _Exit ends the child without running destructors or exit handlers, which
                    // might need descriptors that the lowered limit no longer allows.
                    std::_Exit(1);
                } catch (const std::system_error& e) {
                    std::cerr << e.what() << '\n';
                    // Exit code 0 is reserved for EMFILE: 2 means construction failed for another
                    // reason, and 1 above means it didn't fail at all.
                    std::_Exit(e.code().value() == EMFILE ? 0 : 2);
                }
            },
            ::testing::ExitedWithCode(0), r.expected)
            << r.backend << " with " << r.spare << " spare";
    }
}

}  // namespace
