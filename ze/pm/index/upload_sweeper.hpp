#pragma once
// The index's housekeeping on a thread of its own: first the temporary files that writers
// which stopped midway left, then, at once and every interval, the package files sent
// for a publish that never came. The event loop answers requests all the while, and
// start-up never waits for it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "ze/pm/index/package_index.hpp"

namespace ze::pm::index {

class upload_sweeper {
public:
    // Starts the thread, which inherits the caller's signal mask.
    upload_sweeper(std::shared_ptr<const package_index> index, std::chrono::milliseconds interval);
    // Stops the thread: a sweep under way ends before the next upload it would judge.
    ~upload_sweeper();
    upload_sweeper(const upload_sweeper&) = delete;
    upload_sweeper& operator=(const upload_sweeper&) = delete;

private:
    void run();
    bool go_on();

    std::shared_ptr<const package_index> index_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    std::thread thread_;     // last: started once the rest is set
};

}  // namespace ze::pm::index
