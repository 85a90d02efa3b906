// The one way the desktop program ends. Runtime threads and job tasks are still running when it is taken,
// and static destructors racing them could crash or hang, so the process leaves with _exit after the lock
// file is removed (SQLite's write-ahead log recovers at the next open).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

namespace tarnwell::desktop {

// What the exit needs to know: whether this process hosts the engine, and its data directory. Set once,
// before anything can ask to exit.
void set_exit_state(std::shared_ptr<const std::atomic<bool>> hosted, std::filesystem::path data_dir);

// Removes engine.json when hosting, flushes the standard streams and ends the process with `code`.
[[noreturn]] void exit_now(int code);

// For atexit (GTK calls exit() when the display goes away): the same removal, without leaving here.
void exit_backstop();

}  // namespace tarnwell::desktop
