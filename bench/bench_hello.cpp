// The least a C++ command-line program costs to start and end, built with the same flags as the
// tools: the yardstick for `updater -k`. The plain hello world of the language (iostream).
#include <iostream>

int main() {
    std::cout << "Hello, world!\n";
    return 0;
}
