// The least a C++ command-line program costs to start and end, built with the same flags as the
// tools: the yardstick for `updater -k`.
#include <cstdio>

int main() {
    std::puts("hello");
    return 0;
}
