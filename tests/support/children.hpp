// For test programs that start children. As the engine does, SIGPIPE is ignored (a write to a child that quit
// fails with EPIPE instead of ending the test program), and orphans come to the test process rather than to
// PID 1, which reaps nothing on some machines, so a "nothing left behind" check can reap them by pid.
#pragma once

namespace tarnwell::testing {

// Sets both up; harmless to call again. Answers true.
bool adopt_children();

// Including this header is enough: the set-up runs before the first test.
inline const bool kChildrenAdopted = adopt_children();

}  // namespace tarnwell::testing
