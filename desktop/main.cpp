/*
 * Hands control to run() and returns its result as exit status.
 */
#include "desktop/app.hpp"

int main() {
    return tarnwell::desktop::run();
}
