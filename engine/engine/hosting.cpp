// What the process that hosts an engine sets up before it opens one.
#include <signal.h>

#include "engine/engine.hpp"

namespace tarnwell::engine {

void ignore_sigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace tarnwell::engine
