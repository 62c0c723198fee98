// A session with a few commands, for tests that drive the engine in a real terminal:
// echo, sleep (milliseconds, until Ctrl-C), fail, throw, and tick, which completes at once
// and then logs a line every 50 ms from a thread of its own, above the prompt. The prompt
// is "demo$ ". Exits with the session's code.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "console/repl/repl.hpp"
#include "console/repl/text.hpp"

namespace repl = ze::console::repl;
using namespace std::chrono_literals;

namespace {

// Takes the leading digits, so "250" gives 250 ms; text without a number makes std::stol throw out
// of the action that asked.
std::chrono::milliseconds number_argument(const repl::value& args, const char* name, long fallback) {
    const auto given = args.find(name);
    if (!given.defined()) return std::chrono::milliseconds(fallback);
    return std::chrono::milliseconds(std::stol(repl::detail::js::to_string(given.data())));
}

}  // namespace

int main() {
    try {
        repl::repl engine;
        std::mutex ticks_mutex;
        std::list<std::jthread> ticks;  // destroyed, and so joined, before the engine

        engine.command("echo [words...]", "Prints its words.").action =
            [](repl::command_instance& instance, repl::value& args, repl::action_callback done) -> repl::value {
            instance.log(repl::text::join(args.find("words").strings(), " "));
            done();
            return {};
        };
        engine.command("sleep <ms>", "Waits, until interrupted.").action =
            [](repl::command_instance& instance, repl::value& args, repl::action_callback done) -> repl::value {
            // The mutex and the condition are local and nothing notifies them: with a predicate
            // that stays false, the wait ends when the time is up or a stop is requested, and done
            // is called in both cases.
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            never.wait_for(lock, instance.stop_token, number_argument(args, "ms", 0), [] { return false; });
            done();
            return {};
        };
        engine.command("fail", "Fails.").action = [](repl::command_instance&, repl::value&,
                                                    repl::action_callback done) -> repl::value {
            // Failure is reported by giving done a value, where the commands that succeed call it
            // with none.
            done(repl::value("fail: the command failed"));
            return {};
        };
        engine.command("throw", "Throws.").action = [](repl::command_instance&, repl::value&,
                                                      repl::action_callback) -> repl::value {
            throw std::runtime_error("throw: the command threw");
        };
        engine.command("tick [count]", "Logs a line every 50 ms from another thread.").action =
            [&](repl::command_instance& instance, repl::value& args, repl::action_callback done) -> repl::value {
            // The helper is used for its parsing only: count() takes the plain number back out of
            // the milliseconds.
            const long count = number_argument(args, "count", 10).count();
            auto line = instance.wrapper->shared_from_this();  // keeps the instance alive
            repl::command_instance* target = &instance;
            std::lock_guard lock(ticks_mutex);
            // Captured by value, as the thread outlives this call. The token it receives is the
            // jthread's own, separate from the instance's; either one ends the loop.
            ticks.emplace_back([line, target, count](std::stop_token stop) {
                for (long i = 1; i <= count && !stop.stop_requested() && !target->stop_token.stop_requested(); ++i) {
                    // Stops are looked for before this pause, so one more line may be logged after
                    // a request.
                    std::this_thread::sleep_for(50ms);
                    target->log("tick " + std::to_string(i));
                }
            });
            done();
            return {};
        };

        engine.local.delimiter("demo$");
        engine.show();
        std::unique_lock lock(engine.run_mutex);
        // The condition is checked before waiting, so a session that ended already isn't missed.
        engine.run_changed.wait(lock, [&] { return !engine.running; });
        const int code = engine.exit_code.value_or(0);
        // Released before the joins below, so run_mutex isn't held while tick threads log their
        // last lines.
        lock.unlock();
        std::lock_guard ticks_lock(ticks_mutex);
        // Destroying a jthread requests its stop and joins it, so no tick is logged after this.
        // The threads don't take ticks_mutex, so holding it here can't block them.
        ticks.clear();
        return code;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
}
