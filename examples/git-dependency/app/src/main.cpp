/*
 * Prints "Hello, git!", built by the header of the greeting dependency.
 */
#include <greeting/greeting.hpp>
#include <iostream>

int main() {
    std::cout << greeting::to("git") << "\n";
    return 0;
}
