/*
 * Runs each job on a thread of its own and keeps that thread in a locked list until a later spawn
 * or a join call removes it. The join calls move entries out under the lock and wait after
 * releasing it, so a job that is ending can still spawn.
 */
#include "console/repl/workers.hpp"

#include <utility>

namespace ze::console::repl::detail {

std::stop_source workers::spawn(std::function<void(std::stop_token)> job) {
    std::lock_guard lock(mutex);
    for (auto it = list.begin(); it != list.end();) {
        if (it->finished->load()) {
            if (it->thread.joinable()) it->thread.join();
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([job = std::move(job), finished](std::stop_token token) {
        job(std::move(token));
        // Set last, so a spawn that joins this thread while holding the lock waits only for its
        // teardown.
        finished->store(true);
    });
    std::stop_source source = thread.get_stop_source();
    list.push_back({std::move(thread), std::move(finished)});
    return source;
}

void workers::join_all() {
    std::vector<worker> taken;
    {
        std::lock_guard lock(mutex);
        taken.swap(list);
    }
    for (auto& w : taken) {
        w.thread.request_stop();
        // A thread cannot join itself, and a jthread still joinable would try to when destroyed.
        if (w.thread.get_id() == std::this_thread::get_id()) w.thread.detach();
        else if (w.thread.joinable()) w.thread.join();
    }
}

void workers::join_others() {
    std::vector<worker> taken;
    {
        std::lock_guard lock(mutex);
        for (auto it = list.begin(); it != list.end();) {
            if (it->thread.get_id() == std::this_thread::get_id()) {
                ++it;
            } else {
                taken.push_back(std::move(*it));
                it = list.erase(it);
            }
        }
    }
    for (auto& w : taken) {
        if (w.thread.joinable()) w.thread.join();
    }
}

}  // namespace ze::console::repl::detail
