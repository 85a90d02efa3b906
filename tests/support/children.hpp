// For test programs that start children. As the engine does, SIGPIPE is ignored (a write to a child that quit
// fails with EPIPE instead of ending the test program), and orphans come to the test process rather than to
// PID 1, which reaps nothing on some machines, so a "nothing left behind" check can reap them by pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace tarnwell::testing {

// Sets both up; harmless to call again. Answers true.
bool adopt_children();

// Including this header is enough: the set-up runs before the first test.
inline const bool kChildrenAdopted = adopt_children();

// The state letter of a process ('Z' for a zombie), or 0 when it no longer exists.
char state_of(pid_t pid);

// Whether the process is gone now (a zombie counts: it is dead), reaping it first when it is ours.
bool gone_now(pid_t pid);

// Waits until the process is gone (see gone_now); answers false when it still runs at the limit.
bool gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The process id written into a file, waiting until one is there; 0 when none came within the limit.
pid_t pid_in(const std::filesystem::path& file, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tarnwell::testing
