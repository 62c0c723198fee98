#pragma once
// What the kernel says of each process in /proc/PID/stat, for finding what a program or
// a session left running. Only system calls are made, nothing is allocated and no lock is
// taken: a signal handler, or a child forked from a threaded program, may read it too.
#include <sys/types.h>

#include <array>
#include <optional>
#include <utility>

namespace ze::core::process {

struct process_status {
    pid_t id = 0;
    char state = 0;  // 'R', 'S', ...; 'Z' for a zombie, 'X' for one being reaped
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    // The program's name as the kernel keeps it (at most 15 bytes), ending in a zero.
    std::array<char, 16> name{};

    bool ended() const { return state == 'Z' || state == 'X'; }

    // The status of the process; nothing when it is gone (or /proc can't be read).
    static std::optional<process_status> of(pid_t id) noexcept;

    // Calls `visit` with the status of each process that /proc lists; those that go
    // while the walk runs are left out.
    template <class Visit>
    static void each(Visit&& visit) {
        each_with([](const process_status& status, void* context) { (*static_cast<Visit*>(context))(status); },
                  &visit);
    }

private:
    static void each_with(void (*visit)(const process_status&, void*), void* context);
};

}  // namespace ze::core::process
