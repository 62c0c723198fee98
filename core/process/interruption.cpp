#include "core/process/interruption.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "core/process/child_process.hpp"
#include "core/process/process_status.hpp"

namespace ze::core::process {
namespace {

constexpr std::int64_t grace_ns = 1'000'000'000;

// What the handler touches is lock-free, so it may run between any two instructions.
std::atomic<int> caught_signal{0};
std::atomic<std::int64_t> caught_at{0};  // CLOCK_MONOTONIC, in nanoseconds
std::atomic<int> depth{0};
// After the signal: 1 the children were told, 2 what was left of them was killed, 3 the
// operation is done and finish() sees to the rest.
std::atomic<int> stage{0};

// The children running in the scope: a group leader's id, or the negated id of a child
// in our own group, so that kill(-value) reaches either; 0 is free. A build may run any
// number at once: blocks are added when all slots are taken and kept for the life of the
// process, so the handler walks them without locking or allocating.
struct child_block {
    std::array<std::atomic<pid_t>, 256> slots{};
    std::atomic<child_block*> next{nullptr};
};
child_block children;

// Puts `to` into the first slot that holds `from`; false when none does.
bool replace_in(child_block& block, pid_t from, pid_t to) {
    for (auto& slot : block.slots) {
        pid_t expected = from;
        if (slot.compare_exchange_strong(expected, to)) return true;
    }
    return false;
}

void send_to_children(int signal) {
    for (const child_block* block = &children; block != nullptr; block = block->next.load()) {
        for (const auto& slot : block->slots) {
            if (const pid_t value = slot.load(); value != 0) ::kill(-value, signal);
        }
    }
}

std::int64_t now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// SIGALRM measures the grace.
constexpr int caught_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM};
struct sigaction previous[std::size(caught_signals)];
bool installed[std::size(caught_signals)] = {};
int subreaper_before = 0;
// Written once a signal is caught; made by the first scope, kept for the process's life.
int wake[2] = {-1, -1};

void on_signal(int number, siginfo_t* info, void*) {
    const int saved_errno = errno;
    if (number == SIGALRM) {
        const int signal = caught_signal.load();
        if (signal != 0 && stage.load() < 3) {
            send_to_children(SIGKILL);
            int told = 1;
            if (stage.compare_exchange_strong(told, 2)) {
                ::alarm(1);
            } else {
                // Still not done a grace after the children were killed: end now.
                ::_exit(128 + signal);
            }
        }
        errno = saved_errno;
        return;
    }
    // The terminal sends Ctrl-C to its whole foreground group: a child there has it too.
    if (number == SIGINT && info != nullptr && info->si_code == SI_KERNEL && foreground_child::up()) {
        errno = saved_errno;
        return;
    }
    int none = 0;
    if (caught_signal.compare_exchange_strong(none, number)) {
        caught_at = now_ns();
        stage = 1;
        ::alarm(1);
        if (wake[1] >= 0) [[maybe_unused]] const ssize_t ignored = ::write(wake[1], "!", 1);
    }
    send_to_children(SIGTERM);
    errno = saved_errno;
}

// The processes whose parent we are, read from /proc; zombies too.
std::vector<pid_t> our_children() {
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    process_status::each([&](const process_status& status) {
        if (status.parent == self) found.push_back(status.id);
    });
    return found;
}

void finish();

// Reaps the child when it has ended; true then.
bool reaped(pid_t child) {
    int ignored = 0;
    return ::waitpid(child, &ignored, WNOHANG) == child;
}

}  // namespace

interruption::scope::scope() {
    if (depth.fetch_add(1) != 0) return;
    caught_signal = 0;
    stage = 0;
    if (wake[0] < 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
    for (char drained[16]; wake[0] >= 0 && ::read(wake[0], drained, sizeof drained) > 0;) {
    }
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    for (std::size_t i = 0; i < std::size(caught_signals); ++i) {
        struct sigaction before {};
        installed[i] = false;
        if (::sigaction(caught_signals[i], nullptr, &before) != 0) continue;
        // A signal ignored by whoever started us (a background job's SIGINT, nohup's
        // SIGHUP) stays ignored.
        if (before.sa_handler == SIG_IGN && caught_signals[i] != SIGALRM) continue;
        installed[i] = ::sigaction(caught_signals[i], &action, &previous[i]) == 0;
    }
    ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper_before, 0, 0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

interruption::scope::~scope() {
    if (depth.load() == 1) finish();
    if (depth.fetch_sub(1) != 1) return;
    ::alarm(0);
    ::prctl(PR_SET_CHILD_SUBREAPER, subreaper_before, 0, 0, 0);
    for (std::size_t i = 0; i < std::size(caught_signals); ++i) {
        if (installed[i]) ::sigaction(caught_signals[i], &previous[i], nullptr);
        installed[i] = false;
    }
}

interruption::leftovers::~leftovers() {
    if (!stopping()) return;
    for (const auto& path : paths_) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

int interruption::caught() { return caught_signal.load(); }

void interruption::check() {
    if (stopping()) throw interrupted{caught()};
}

bool interruption::stopping() { return depth.load() > 0 && caught() != 0; }

bool interruption::active() { return depth.load() > 0; }

int interruption::wake_descriptor() { return wake[0]; }

void interruption::child_started(pid_t child, bool own_group) {
    const pid_t value = own_group ? child : -child;
    child_block* block = &children;
    while (!replace_in(*block, 0, value)) {
        child_block* next = block->next.load();
        if (next == nullptr) {
            auto added = std::make_unique<child_block>();
            // When another thread links a block first, that one serves both.
            if (block->next.compare_exchange_strong(next, added.get())) next = added.release();
        }
        block = next;
    }
    // Started after the signal came: it stops at once too.
    if (stopping()) ::kill(-value, SIGTERM);
}

void interruption::child_ended(pid_t child, bool own_group) {
    // After a signal a group stays listed: what its leader left in it is ended too.
    if (own_group && stopping()) return;
    const pid_t value = own_group ? child : -child;
    for (child_block* block = &children; block != nullptr; block = block->next.load()) {
        if (replace_in(*block, value, 0)) return;
    }
}

namespace {

// See the scope's destructor.
void finish() {
    if (caught_signal.load() == 0) return;
    // From here on, this bounds the wait itself.
    stage = 3;
    const std::int64_t deadline = caught_at.load() + grace_ns;
    const pid_t guardian = child_guardian::id();
    std::set<pid_t> told;
    bool killed = false;
    // After the kill, what the killed leave to us becomes ours in turn: a few rounds.
    for (int round = 0; round < 200; ++round) {
        bool left = false;
        for (child_block* block = &children; block != nullptr; block = block->next.load()) {
            for (auto& slot : block->slots) {
                const pid_t value = slot.load();
                if (value == 0) continue;
                if (::kill(-value, killed ? SIGKILL : 0) == 0) {
                    left = true;
                } else {
                    slot.store(0);
                }
            }
        }
        for (const pid_t child : our_children()) {
            if (child == guardian || reaped(child)) continue;
            left = true;
            if (killed) {
                ::kill(-child, SIGKILL);
                ::kill(child, SIGKILL);
            } else if (told.insert(child).second) {
                // An orphan of one of our children: never told yet.
                ::kill(-child, SIGTERM);
                ::kill(child, SIGTERM);
            }
        }
        if (!left) break;
        if (!killed && now_ns() >= deadline) {
            killed = true;
            continue;
        }
        ::usleep(10000);
    }
    for (child_block* block = &children; block != nullptr; block = block->next.load()) {
        for (auto& slot : block->slots) slot.store(0);
    }
    ::alarm(0);
}

}  // namespace

}  // namespace ze::core::process
