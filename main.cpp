// The pelk program: one command line, one application view.
#include <exception>
#include <iostream>

#include "console/cli/io.hpp"
#include "ze/pm/application_view.hpp"

int main(int argc, char** argv) {
    ze::console::cli::io io{&std::cout, &std::cerr, {}, 0};
    try {
        ze::pm::application_view view(argc, argv);
        return view.run(io);
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << "\n";
        return 1;
    }
}
