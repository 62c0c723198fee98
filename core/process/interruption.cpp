#include "core/process/interruption.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/process/child_process.hpp"
#include "core/process/process_status.hpp"

namespace ze::core::process {
namespace {

constexpr std::int64_t grace_ns = 1'000'000'000;
// A little less than how often a thread waiting for a child looks for ended orphans.
constexpr std::int64_t orphans_every_ns = std::int64_t{interruption::orphans_every_ms} * 1'000'000 - 50'000'000;

// What the handler touches is lock-free, so it may run between any two instructions.
std::atomic<int> caught_signal{0};
std::atomic<std::int64_t> caught_at{0};  // CLOCK_MONOTONIC, in nanoseconds
std::atomic<int> depth{0};
// After the signal: 1 the children were told, 2 what was left of them was killed, 3 the
// operation is done and finish() sees to the rest, 4 the program ends at once.
std::atomic<int> stage{0};
// Launches between their clone and the child's registration: their child is ours
// already, but not yet listed.
std::atomic<int> launches_open{0};
// The interruptions the user gave in the scope, every caught signal but SIGHUP: the first
// interrupts a transaction, the second kills it.
std::atomic<int> asked{0};

// The children running in the scope: a group leader's id, or the negated id of a child
// in our own group, so that kill(-value) reaches either, in the low 32 bits; above them
// whether the child is a transaction (see child_started). 0 is free. A build may run any
// number at once: blocks are added when all slots are taken and kept for the life of the
// process, so the handler walks them without locking or allocating.
using slot_value = std::uint64_t;
constexpr slot_value transaction_flag = slot_value{1} << 32;

struct child_block {
    std::array<std::atomic<slot_value>, 256> slots{};
    std::atomic<child_block*> next{nullptr};
};
child_block children;

pid_t target_of(slot_value value) { return static_cast<pid_t>(static_cast<std::uint32_t>(value)); }

// Puts `to` into the first slot that holds `from`; false when none does.
bool replace_in(child_block& block, slot_value from, slot_value to) {
    for (auto& slot : block.slots) {
        slot_value expected = from;
        if (slot.compare_exchange_strong(expected, to)) return true;
    }
    return false;
}

// Frees the slot that lists this target, transaction or not; false when none does.
bool remove_from(child_block& block, pid_t target) {
    for (auto& slot : block.slots) {
        slot_value value = slot.load();
        if (value != 0 && target_of(value) == target && slot.compare_exchange_strong(value, 0)) return true;
    }
    return false;
}

// A process id from a listed target: the leader of a group, or a member of ours.
pid_t process_of(pid_t target) { return target < 0 ? -target : target; }

// What a transaction gets when the others get a signal.
enum class to_transaction { nothing, interrupt, kill };

// Sends `signal` (0: nothing) to each listed child that is no transaction, with the group
// it leads. A transaction is interrupted on its own process alone: it finishes its
// transaction on SIGINT, holding it off while its maintainer scripts run, but those run in
// its group with the signal's default action and would die of it. Killed, it goes with
// its group. With `our_group_has_it`, a transaction in our own group is not interrupted:
// the terminal sent it the SIGINT already, and pacman ends its transaction at once on a
// second one.
void send_to_children(int signal, to_transaction what, bool our_group_has_it = false) {
    for (const child_block* block = &children; block != nullptr; block = block->next.load()) {
        for (const auto& slot : block->slots) {
            const slot_value value = slot.load();
            if (value == 0) continue;
            const pid_t target = target_of(value);
            if ((value & transaction_flag) == 0) {
                if (signal != 0) ::kill(-target, signal);
            } else if (what == to_transaction::kill) {
                ::kill(-target, SIGKILL);
            } else if (what == to_transaction::interrupt && !(our_group_has_it && target < 0)) {
                ::kill(process_of(target), SIGINT);
            }
        }
    }
}

// Whether a transaction listed is still running: the tool itself, whatever its scripts
// left in its group.
bool transaction_running() {
    for (const child_block* block = &children; block != nullptr; block = block->next.load()) {
        for (const auto& slot : block->slots) {
            const slot_value value = slot.load();
            if ((value & transaction_flag) != 0 && ::kill(process_of(target_of(value)), 0) == 0) return true;
        }
    }
    return false;
}

bool listed(pid_t child) {
    for (const child_block* block = &children; block != nullptr; block = block->next.load()) {
        for (const auto& slot : block->slots) {
            const slot_value value = slot.load();
            if (value != 0 && (target_of(value) == child || target_of(value) == -child)) return true;
        }
    }
    return false;
}

std::int64_t now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// SIGALRM measures the grace; SIGTSTP (Ctrl-Z) stops the children's groups with us.
constexpr int own_signals[] = {SIGALRM, SIGTSTP};
// Every other signal that would end us by default and that comes from outside (not a
// fault of our own, such as SIGSEGV or SIGXFSZ): ending at once would leave a package tool's
// transaction without its SIGINT and what we were writing half-written, so each ends an
// operation as SIGTERM does. The first three are caught unless ignored; the others only
// where nobody handles them already (a profiler's timer).
constexpr int ending_signals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                  SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};
constexpr int signal_slots = 65;  // the kernel's signal numbers, 1 to 64
struct sigaction previous[signal_slots];
bool installed[signal_slots] = {};
int subreaper_before = 0;
// Written once a signal is caught; made by the first scope, kept for the process's life.
int wake[2] = {-1, -1};
// When orphans were last looked for (CLOCK_MONOTONIC, in nanoseconds).
std::atomic<std::int64_t> orphans_looked_at{0};

bool ending_signal(int signal) {
    if (signal >= SIGRTMIN && signal <= SIGRTMAX) return true;
    return std::find(std::begin(ending_signals), std::end(ending_signals), signal) != std::end(ending_signals);
}

// What the program says as it ends at once, for each signal that ends an operation:
// rendered when the scope opens, since the handler can only write bytes. One slot per
// ending signal, the size first, so that rendering them touches a few pages, not one
// slot for each of the 64 signals.
std::function<std::string(int)> words_source;
struct farewell {
    std::size_t size;
    char text[1024];
};
farewell farewells[std::size(ending_signals)] = {};

void farewells_render() {
    for (std::size_t at = 0; at < std::size(ending_signals); ++at) {
        const std::string text = words_source ? words_source(ending_signals[at]) : std::string();
        farewells[at].size = std::min(text.size(), sizeof farewells[at].text);
        std::copy_n(text.data(), farewells[at].size, farewells[at].text);
    }
}

void farewell_write(int signal) {
    const auto slot = std::find(std::begin(ending_signals), std::end(ending_signals), signal);
    if (slot == std::end(ending_signals)) return;
    const farewell& words = farewells[slot - std::begin(ending_signals)];
    for (std::size_t at = 0; at < words.size;) {
        const ssize_t put = ::write(2, words.text + at, words.size - at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        at += static_cast<std::size_t>(put);
    }
}

// What Ctrl-Z stopped besides us, to continue with us. Only the SIGTSTP handler, which
// doesn't nest (the signal is blocked while it runs), touches these.
constexpr int stoppable = 4096;
pid_t stopped[stoppable];
int stopped_count = 0;

bool among_stopped(pid_t id) {
    for (int i = 0; i < stopped_count; ++i) {
        if (stopped[i] == id) return true;
    }
    return false;
}

// Stops every process descended from us (those in sandboxes and sessions of their own
// too) outside our own group, which the terminal stops itself: a program there that
// handles SIGTSTP (an editor a task runs) puts the terminal back first. A pass at a time,
// until a pass finds nothing new: what is stopped starts nothing more.
void stop_descendants() {
    stopped_count = 0;
    const pid_t self = ::getpid();
    const pid_t ours = ::getpgrp();
    const pid_t guardian = child_guardian::id();
    for (int pass = 0; pass < 64; ++pass) {
        bool found = false;
        process_status::each([&](const process_status& status) {
            const pid_t id = status.id;
            if (id == self || id == guardian || among_stopped(id)) return;
            if (status.parent != self && !among_stopped(status.parent)) return;
            if (stopped_count == stoppable) return;
            stopped[stopped_count++] = id;
            found = true;
            if (status.group != ours) ::kill(id, SIGSTOP);
        });
        if (!found) return;
    }
}

// Stops what we started, then us as SIGTSTP would; once we are continued, them.
void stop_with_children() {
    stop_descendants();
    struct sigaction standard {}, ours {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(SIGTSTP, &standard, &ours);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    ::raise(SIGTSTP);
    // Blocked while the handler runs: unblocked, it stops us here until SIGCONT.
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
    ::sigaction(SIGTSTP, &ours, nullptr);
    for (int i = 0; i < stopped_count; ++i) ::kill(stopped[i], SIGCONT);
}

void on_signal(int number, siginfo_t* info, void*) {
    const int saved_errno = errno;
    if (number == SIGTSTP) {
        stop_with_children();
        errno = saved_errno;
        return;
    }
    if (number == SIGALRM) {
        const int signal = caught_signal.load();
        if (signal != 0 && stage.load() < 3) {
            // A transaction is never killed unasked: see below.
            send_to_children(SIGKILL, to_transaction::nothing);
            int told = 1;
            int killed = 2;
            if (transaction_running()) {
                // The operation waits for the transaction, however long it takes: so does
                // the end.
                ::alarm(1);
            } else if (stage.compare_exchange_strong(told, 2)) {
                ::alarm(1);
            } else if (stage.compare_exchange_strong(killed, 4)) {
                // Still not done a grace after the children were killed: end now, saying
                // what the operation would have said on its way out.
                farewell_write(signal);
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
    const bool first = caught_signal.compare_exchange_strong(none, number);
    if (first) {
        caught_at = now_ns();
        stage = 1;
        ::alarm(1);
        if (wake[1] >= 0) [[maybe_unused]] const ssize_t ignored = ::write(wake[1], "!", 1);
    }
    // A transaction gets the signal it is safe against, whichever interruption the user
    // gave first; a second one kills it. A hang-up is none of the user's: a closed
    // terminal or a lost connection sends several (the shell passes its own on to its
    // jobs, the kernel sends another as the shell ends), and the transaction runs on to
    // its end as under nohup, whatever it is doing (dpkg dies of SIGINT while it unpacks).
    const int given = number == SIGHUP ? -1 : asked.fetch_add(1);
    const to_transaction what = given < 0    ? to_transaction::nothing
                                : given == 0 ? to_transaction::interrupt
                                             : to_transaction::kill;
    const bool from_terminal = number == SIGINT && info != nullptr && info->si_code == SI_KERNEL;
    send_to_children(SIGTERM, what, from_terminal);
    errno = saved_errno;
}

// Our children with their state, from each thread's list of children: a few files, where
// the whole of /proc would be hundreds (it is read when those lists are missing).
std::vector<process_status> our_children_now() {
    std::vector<process_status> found;
    bool listed_by_threads = false;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        listed_by_threads = true;
        while (const dirent* task = ::readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
            std::ifstream list(path);
            if (!list.is_open()) {
                listed_by_threads = false;
                break;
            }
            for (pid_t child = 0; list >> child;) {
                if (auto status = process_status::of(child)) found.push_back(*status);
            }
        }
        ::closedir(tasks);
    }
    if (listed_by_threads) return found;
    found.clear();
    const pid_t self = ::getpid();
    process_status::each([&](const process_status& status) {
        if (status.parent == self) found.push_back(status);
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
    asked = 0;
    stage = 0;
    farewells_render();
    // Asked once here, where its state may be made: a handler then only reads it.
    [[maybe_unused]] const pid_t guardian = child_guardian::id();
    if (wake[0] < 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
    for (char drained[16]; wake[0] >= 0 && ::read(wake[0], drained, sizeof drained) > 0;) {
    }
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    // Ours goes in and the one before comes back in one call each, put back at once
    // where it is to stay: with every signal held meanwhile, none comes to ours that
    // was not to (one held for a disposition put back to "ignore" is dropped then).
    sigset_t all, before_mask;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before_mask);
    for (int signal = 1; signal < signal_slots; ++signal) {
        installed[signal] = false;
        const bool own = std::find(std::begin(own_signals), std::end(own_signals), signal) != std::end(own_signals);
        if (!own && !ending_signal(signal)) continue;
        struct sigaction& before = previous[signal];
        if (::sigaction(signal, &action, &before) != 0) continue;
        const bool handled = (before.sa_flags & SA_SIGINFO) != 0 || before.sa_handler != SIG_DFL;
        // A signal ignored by whoever started us (a background job's SIGINT, nohup's
        // SIGHUP) stays ignored; one that something else handles stays its.
        bool keep = false;
        if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP || signal == SIGTSTP) {
            keep = before.sa_handler == SIG_IGN && (before.sa_flags & SA_SIGINFO) == 0;
        } else if (signal != SIGALRM && handled) {
            keep = true;
        }
        installed[signal] = !keep || ::sigaction(signal, &before, nullptr) != 0;
    }
    ::pthread_sigmask(SIG_SETMASK, &before_mask, nullptr);
    ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper_before, 0, 0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

interruption::scope::~scope() {
    if (depth.load() == 1) finish();
    if (depth.fetch_sub(1) != 1) return;
    ::alarm(0);
    ::prctl(PR_SET_CHILD_SUBREAPER, subreaper_before, 0, 0, 0);
    for (int signal = 1; signal < signal_slots; ++signal) {
        if (installed[signal]) ::sigaction(signal, &previous[signal], nullptr);
        installed[signal] = false;
    }
}

interruption::leftovers::~leftovers() {
    if (!stopping()) return;
    for (const auto& path : paths_) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

void interruption::last_words(std::function<std::string(int)> words) { words_source = std::move(words); }

int interruption::caught() { return caught_signal.load(); }

void interruption::check() {
    if (stopping()) throw interrupted{caught()};
}

bool interruption::stopping() { return depth.load() > 0 && caught() != 0; }

bool interruption::active() { return depth.load() > 0; }

int interruption::wake_descriptor() { return wake[0]; }

void interruption::child_started(pid_t child, bool own_group, bool transaction) {
    const slot_value value =
        static_cast<std::uint32_t>(own_group ? child : -child) | (transaction ? transaction_flag : 0);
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
    // Started after the signal came: it stops at once too (a transaction, once the user
    // has interrupted).
    if (stopping()) {
        if (!transaction) ::kill(-target_of(value), SIGTERM);
        else if (asked.load() > 0) ::kill(child, SIGINT);
    }
}

void interruption::child_ended(pid_t child, bool own_group) {
    // After a signal a group stays listed: what its leader left in it is ended too.
    if (own_group && stopping()) return;
    const pid_t target = own_group ? child : -child;
    for (child_block* block = &children; block != nullptr; block = block->next.load()) {
        if (remove_from(*block, target)) return;
    }
}

void interruption::launching(int change) { launches_open += change; }

void interruption::reap_inherited() {
    if (depth.load() == 0) return;
    std::vector<pid_t> ended_orphans;
    const pid_t guardian = child_guardian::id();
    for (const process_status& status : our_children_now()) {
        if (status.ended() && status.id != guardian) ended_orphans.push_back(status.id);
    }
    // A child a launch has made but not listed yet is not an orphan: none is reaped then.
    // Listing comes before the end of the launch, and unlisting after the child's reaping.
    if (ended_orphans.empty() || launches_open.load() != 0) return;
    for (const pid_t child : ended_orphans) {
        if (!listed(child)) reaped(child);
    }
}

void interruption::end_orphans() {
    if (depth.load() == 0) return;
    const pid_t guardian = child_guardian::id();
    std::vector<pid_t> orphans;
    for (const process_status& status : our_children_now()) {
        if (!status.ended() && status.id != guardian) orphans.push_back(status.id);
    }
    if (orphans.empty() || launches_open.load() != 0) return;
    for (const pid_t orphan : orphans) {
        if (listed(orphan)) continue;
        ::kill(-orphan, SIGKILL);
        ::kill(orphan, SIGKILL);
        // Killed, it ends at once: reaped here, it leaves no zombie.
        while (::waitpid(orphan, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void interruption::orphans_look() {
    if (depth.load() == 0) return;
    // Often enough that ended orphans don't pile up; seldom enough to cost nothing.
    const std::int64_t now = now_ns();
    std::int64_t last = orphans_looked_at.load();
    if (now - last < orphans_every_ns || !orphans_looked_at.compare_exchange_strong(last, now)) return;
    reap_inherited();
}

void interruption::wait_reaping(pid_t child) {
    if (depth.load() == 0) return;
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (handle < 0) return;
    for (;;) {
        pollfd entry{handle, POLLIN, 0};
        const int ready = ::poll(&entry, 1, orphans_every_ms);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) break;
        orphans_look();
    }
    ::close(handle);
}

namespace {

// See the scope's destructor.
void finish() {
    std::int64_t deadline = 0;
    if (caught_signal.load() != 0) {
        // From here on, this bounds the wait itself; unless the program is ending already,
        // said so and all.
        if (stage.exchange(3) == 4) {
            for (;;) ::pause();
        }
        deadline = caught_at.load() + grace_ns;
    } else if (foreground_child::child_interrupted()) {
        // Ctrl-C ended a child in the foreground (a task's shell): what it started that
        // ignores SIGINT (a non-interactive shell's background jobs) was left to us, and
        // ends now with the grace a caught signal gives.
        deadline = now_ns() + grace_ns;
    } else {
        return;
    }
    // Without a caught signal the children still listed are the program's to end.
    const bool orphans_only = caught_signal.load() == 0;
    const pid_t guardian = child_guardian::id();
    std::set<pid_t> told;
    bool killed = false;
    // After the kill, what the killed leave to us becomes ours in turn: a few rounds.
    for (int round = 0; round < 200; ++round) {
        bool left = false;
        for (child_block* block = &children; !orphans_only && block != nullptr; block = block->next.load()) {
            for (auto& slot : block->slots) {
                const slot_value value = slot.load();
                if (value == 0) continue;
                if (::kill(-target_of(value), killed ? SIGKILL : 0) == 0) {
                    left = true;
                } else {
                    slot.store(0);
                }
            }
        }
        for (const process_status& status : our_children_now()) {
            const pid_t child = status.id;
            if (child == guardian || (orphans_only && listed(child)) || reaped(child)) continue;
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
    for (child_block* block = &children; !orphans_only && block != nullptr; block = block->next.load()) {
        for (auto& slot : block->slots) slot.store(0);
    }
    ::alarm(0);
}

}  // namespace

}  // namespace ze::core::process
