/*
 * Prints "PUBLISHED AND FETCHED", upper-cased by the shout dependency.
 */
#include <iostream>
#include <shout/shout.hpp>

int main() {
    std::cout << shout::loud("published and fetched") << "\n";
    return 0;
}
