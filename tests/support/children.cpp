#include "support/children.hpp"

#include <signal.h>
#include <sys/prctl.h>

namespace tarnwell::testing {

bool adopt_children() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

}  // namespace tarnwell::testing
