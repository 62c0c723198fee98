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
namespace ze::pm {

class descendant_reaper {
public:
    // For child_setup: returns in the program's process; never returns in the reaper's.
    // Throws when the system refuses the process.
    static void split_in_child();
};

}  // namespace ze::pm
