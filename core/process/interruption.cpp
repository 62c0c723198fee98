#include "core/process/interruption.hpp"

#include <signal.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <system_error>

namespace ze::core::process {
namespace {

// What the handler touches is lock-free, so it may run between any two instructions.
std::atomic<int> caught_signal{0};
std::atomic<int> depth{0};
// The children running in the scope, each the leader of its process group; 0 is free.
// A build may run any number at once: blocks are added when all slots are taken and
// kept for the life of the process, so the handler walks them without locking or
// allocating.
struct child_block {
    std::array<std::atomic<pid_t>, 256> slots{};
    std::atomic<child_block*> next{nullptr};
};
child_block children;

// Puts `to` into the block's first slot that holds `from`; false when none does.
bool replace_in(child_block& block, pid_t from, pid_t to) {
    for (auto& slot : block.slots) {
        pid_t expected = from;
        if (slot.compare_exchange_strong(expected, to)) return true;
    }
    return false;
}

constexpr int caught_signals[] = {SIGINT, SIGTERM};
struct sigaction previous[std::size(caught_signals)];
bool installed[std::size(caught_signals)] = {};

void on_signal(int number) {
    int none = 0;
    caught_signal.compare_exchange_strong(none, number);
    for (const child_block* block = &children; block != nullptr; block = block->next.load()) {
        for (const auto& slot : block->slots) {
            if (const pid_t child = slot.load(); child > 0) ::kill(-child, SIGTERM);
        }
    }
}

}  // namespace

interruption::scope::scope() {
    if (depth.fetch_add(1) != 0) return;
    caught_signal = 0;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(caught_signals); ++i) {
        struct sigaction before {};
        installed[i] = false;
        if (::sigaction(caught_signals[i], nullptr, &before) != 0) continue;
        // A signal ignored by whoever started us (a background job's SIGINT) stays ignored.
        if (before.sa_handler == SIG_IGN) continue;
        installed[i] = ::sigaction(caught_signals[i], &action, &previous[i]) == 0;
    }
}

interruption::scope::~scope() {
    if (depth.fetch_sub(1) != 1) return;
    for (std::size_t i = 0; i < std::size(caught_signals); ++i) {
        if (installed[i]) ::sigaction(caught_signals[i], &previous[i], nullptr);
        installed[i] = false;
    }
}

interruption::leftovers::~leftovers() {
    if (caught() == 0) return;
    for (const auto& path : paths_) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

int interruption::caught() { return caught_signal.load(); }

void interruption::check() {
    if (const int signal = caught()) throw interrupted{signal};
}

bool interruption::active() { return depth.load() > 0; }

void interruption::child_prepare() {
    for (std::size_t i = 0; i < std::size(caught_signals); ++i) {
        if (installed[i]) ::signal(caught_signals[i], SIG_DFL);
    }
}

void interruption::child_started(pid_t child) {
    child_block* block = &children;
    while (!replace_in(*block, 0, child)) {
        child_block* next = block->next.load();
        if (next == nullptr) {
            auto added = std::make_unique<child_block>();
            // When another thread links a block first, that one serves both.
            if (block->next.compare_exchange_strong(next, added.get())) next = added.release();
        }
        block = next;
    }
    // Started after the signal came: it stops at once too.
    if (caught() != 0) ::kill(-child, SIGTERM);
}

void interruption::child_ended(pid_t child) {
    for (child_block* block = &children; block != nullptr; block = block->next.load()) {
        if (replace_in(*block, child, 0)) return;
    }
}

}  // namespace ze::core::process
