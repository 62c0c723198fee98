#pragma once
// What a command leaves running ends with it, without a race. In the child of a launch,
// before its program runs, the process splits: the program goes on in a new child, and
// the process that stays is the reaper of everything the program starts (a child
// subreaper), so that no descendant can leave its tree, however it detaches (a double
// fork, a session of its own, its standard streams closed). Once the program has ended,
// the reaper kills its children and reaps them, and the children they leave to it in
// turn, until it has none, and ends as the program did: the exit code, or 128 + n for
// signal n.
namespace ze::pm {

class descendant_reaper {
public:
    // For child_setup: returns in the program's process; never returns in the reaper's.
    // Throws when the system refuses the process.
    static void split_in_child();
};

}  // namespace ze::pm
