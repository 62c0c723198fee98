/*
 * Compares one greeting with the expected text: a mismatch goes to standard error with status 1, a
 * match ends with 0.
 */
#include <iostream>

#include "greet/greet.hpp"

int main() {
    if (greet::greeting("world") != "Hello, world!") {
        std::cerr << "greeting is wrong: " << greet::greeting("world") << "\n";
        return 1;
    }
    std::cout << "greet: 1 test passed\n";
    return 0;
}
