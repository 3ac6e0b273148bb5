// A hello world without the C++ streams, printed beside the yardstick: what the stream set-up of
// the C++ runtime costs on its own.
#include <cstdio>

int main() {
    std::puts("Hello, world!");
    return 0;
}
