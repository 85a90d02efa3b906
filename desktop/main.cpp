#include <cstdio>

// The desktop program (window, tray, hosting the engine) comes later; until then this entry point only
// proves that the engine library links into a program.
int main() {
    std::puts("Tarnwell is built. The desktop program does not exist yet: there is nothing to start.");
    return 0;
}
