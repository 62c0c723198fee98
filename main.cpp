// The pelk program: one command line, one application view.
#include <fcntl.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>

#include "console/ansi/style_builder.hpp"
#include "console/cli/io.hpp"
#include "core/process/child_process.hpp"
#include "ze/pm/application_view.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/workspace/command_sandboxes.hpp"
#include "ze/pm/workspace/command_starter.hpp"

namespace {

// A standard descriptor we were started without would be the number of the next file
// or pipe we open, and a child would take that for its standard stream: each closed
// one reads and writes /dev/null instead.
void standard_descriptors_open() {
    // The lower ones are open by then, so open() gives the lowest free number: this one.
    for (int standard = 0; standard < 3; ++standard) {
        if (::fcntl(standard, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
    }
}

}  // namespace

int main(int argc, char** argv) {
    standard_descriptors_open();
    // Started by bubblewrap as the starter of a sandbox's commands: that is all we do then.
    ze::pm::command_starter::serve_if_asked(argc, argv);
    // The build's sandboxes start this same program as their starter.
    ze::pm::command_sandboxes::starter_program() = "/proc/self/exe";
    ze::console::cli::io io{&std::cout, &std::cerr, {}, 0};
    int status = 1;
    try {
        ze::pm::application_view view(argc, argv);
        status = view.run(io);
    } catch (const std::exception& error) {
        // In red where colour is on, as every other error.
        std::cerr << ze::console::ansi::detail::apply_color(ze::console::ansi::color::red,
                                                            "error: " + ze::pm::shown_message(error),
                                                            ze::console::ansi::standard_error)
                  << "\n";
        return 1;
    }
    // A task that Ctrl-C ended: end as it did, so that a calling shell knows the user
    // interrupted us (bash stops a loop then), not that we failed.
    if (status == 128 + SIGINT && ze::core::process::foreground_child::child_interrupted()) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
    }
    return status;
}
