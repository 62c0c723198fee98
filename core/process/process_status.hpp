#pragma once
// What the kernel says of each process in /proc/PID/stat, for finding what a program or
// a session left running.
#include <sys/types.h>

#include <functional>
#include <optional>

namespace ze::core::process {

struct process_status {
    pid_t id = 0;
    char state = 0;  // 'R', 'S', ...; 'Z' for a zombie, 'X' for one being reaped
    pid_t parent = 0;
    pid_t session = 0;

    bool ended() const { return state == 'Z' || state == 'X'; }

    // The status of the process; nothing when it is gone (or /proc can't be read).
    static std::optional<process_status> of(pid_t id);
    // Calls `visit` with the status of each process that /proc lists; those that go
    // while the walk runs are left out.
    static void each(const std::function<void(const process_status&)>& visit);
};

}  // namespace ze::core::process
