#include "ze/pm/index/upload_sweeper.hpp"

#include <exception>
#include <utility>

#include "core/log/journal.hpp"

namespace ze::pm::index {

upload_sweeper::upload_sweeper(std::shared_ptr<const package_index> index, std::chrono::milliseconds interval)
    : index_(std::move(index)), interval_(interval), thread_([this] { run(); }) {}

upload_sweeper::~upload_sweeper() {
    {
        const std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool upload_sweeper::go_on() {
    const std::lock_guard guard(mutex_);
    return !stopping_;
}

void upload_sweeper::run() {
    using core::log::journal;
    using core::log::journal_level;
    const auto proceed = [this] { return go_on(); };
    // A failure is the operator's to hear about, never the end of the index.
    try {
        // A server stopped in the middle of a write left its temporary file behind, one
        // of a whole package file perhaps.
        if (const std::size_t removed = index_->remove_abandoned_files(proceed); removed > 0) {
            journal::emit_if(journal_level::info, "Removed {} unfinished files of index processes that stopped",
                             removed);
        }
    } catch (const std::exception& e) {
        journal::emit_if(journal_level::warn, "Couldn't remove the unfinished files of index processes: {}",
                         e.what());
    }
    for (;;) {
        try {
            const std::size_t removed =
                index_->remove_unreferenced_files(package_index::unreferenced_file_grace, proceed);
            if (removed > 0) {
                journal::emit_if(journal_level::info, "Removed {} package files sent for a publish that never came",
                                 removed);
            }
        } catch (const std::exception& e) {
            journal::emit_if(journal_level::warn,
                             "Couldn't remove the package files sent for a publish that never came: {}", e.what());
        }
        std::unique_lock hold(mutex_);
        if (wake_.wait_for(hold, interval_, [this] { return stopping_; })) return;
    }
}

}  // namespace ze::pm::index
