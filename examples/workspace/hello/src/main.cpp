/*
 * Greets the first argument, or "pelk" when there is none; further arguments are ignored.
 */
#include <iostream>

#include "greet/greet.hpp"

int main(int argc, char** argv) {
    std::cout << greet::greeting(argc > 1 ? argv[1] : "pelk") << "\n";
    return 0;
}
