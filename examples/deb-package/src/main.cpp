/*
 * Prints one fixed line and exits with status 0.
 */
#include <iostream>

int main() {
    std::cout << "Hello from a Debian package\n";
    return 0;
}
