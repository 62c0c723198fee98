#pragma once
// What a command leaves running ends with it, without a race. In the child of a launch,
// before its program runs, the process splits: the program goes on in a new child, and
// the process that stays is the reaper of everything the program starts (a child
// subreaper), so that no descendant can leave its tree, however it detaches (a double
// fork, a session of its own, its standard streams closed). Once the program has ended,
// the reaper kills its children and reaps them, and the children they leave to it in
// turn, until it has none, and ends as the program did: with its exit code, or by the
// signal that ended it.
//
// The reaper outlives what it reaps. Signals sent to the program's group (SIGTERM or
// Ctrl-C to end it, with the grace its caller gives) are the program's to act on: the
// reaper holds them all. And it ends everything the program started as soon as its own
// parent is gone, however that went (SIGKILL too), which a kill of the program's group
// could not do for what left the group: the launch tells the child guardian to leave
// its group to it.
#include <array>
#include <cstdint>

namespace ze::pm {

class descendant_reaper {
public:
    // What the reaper ended once the program had ended, so that the user learns of it.
    struct report {
        std::int32_t ended = 0;        // processes
        std::array<char, 16> first{};  // the first one's program name, ending in a zero
    };

    // For child_setup: returns in the program's process; never returns in the reaper's.
    // With a descriptor (the writing end of a pipe), the reaper writes its report there
    // once it has ended what the program left; that end is the only one of ours it keeps.
    // With a limit of more than 0 milliseconds, the reaper's own clock ends the program and
    // everything it started once that much time has passed, whatever the program does to
    // its signals and alarms, and ends with the status 124, as timeout(1) does.
    // Throws when the system refuses the process.
    static void split_in_child(int report_to = -1, std::int64_t limit_milliseconds = 0);

    // The status the reaper ends with when the limit ended the program.
    static constexpr int timed_out = 124;

    // The report read from the reading end of that pipe, once the reaper has ended;
    // nothing ended when it wrote none.
    static report read(int report_from);
};

}  // namespace ze::pm
