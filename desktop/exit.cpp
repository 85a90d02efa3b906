/*
 * Removes the hosting process's lock file on both ways out, using state that set_exit_state()
 * fills beforehand. exit_now() then ends the process itself, while exit_backstop() runs inside an
 * exit already under way.
 */
#include "desktop/exit.hpp"

#include <unistd.h>

#include <cstdio>

#include "host/host.hpp"

namespace tarnwell::desktop {

namespace {

struct ExitState {
    std::shared_ptr<const std::atomic<bool>> hosted;
    std::filesystem::path data_dir;
};

ExitState& state() {
    // Never destroyed: exit_backstop runs during exit(), after other statics may have gone.
    static auto* s = new ExitState;
    return *s;
}

void remove_lock() {
    auto& s = state();
    // Null until set_exit_state() has run; a false flag leaves another host's file in place.
    if (s.hosted && s.hosted->load(std::memory_order_acquire)) tarnwell::host::stopped(s.data_dir);
}

}  // namespace

void set_exit_state(std::shared_ptr<const std::atomic<bool>> hosted, std::filesystem::path data_dir) {
    state() = ExitState{std::move(hosted), std::move(data_dir)};
}

void exit_now(int code) {
    remove_lock();
    // _exit does not flush stdio buffers, so pending output would be lost without this.
    std::fflush(nullptr);
    ::_exit(code);
}

void exit_backstop() {
    remove_lock();
}

}  // namespace tarnwell::desktop
