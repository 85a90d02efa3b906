// Waiting on a condition with a deadline, never a bare sleep.
#pragma once

#include <chrono>
#include <thread>

namespace tarnwell::testing {

// Polls cond every few milliseconds until it holds or the limit passes; answers whether it held.
template <class Cond>
bool wait_until(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tarnwell::testing
