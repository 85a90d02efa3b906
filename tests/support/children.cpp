/*
 * Tells whether a process is still there by trying to reap it and then reading its state letter
 * from /proc. gone and pid_in repeat such a check through wait_until.
 */
#include "support/children.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "support/wait.hpp"

namespace tarnwell::testing {

bool adopt_children() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // The command name may hold spaces and parentheses; the state follows the last ')'.
    auto close = line.rfind(')');
    // In "42 (a b) S 1" the last ')' is at index 7 and the letter at 9.
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

bool gone_now(pid_t pid) {
    ::waitpid(pid, nullptr, WNOHANG);
    // A reaped child has no /proc entry, so its state reads 0.
    const char s = state_of(pid);
    return s == 0 || s == 'Z';
}

bool gone(pid_t pid, std::chrono::milliseconds limit) {
    return wait_until([&] { return gone_now(pid); }, limit);
}

pid_t pid_in(const std::filesystem::path& file, std::chrono::milliseconds limit) {
    pid_t pid = 0;
    wait_until(
        [&] {
            std::ifstream in(file);
            // A file that is missing or still empty fails the extraction, and the wait goes on.
            return static_cast<bool>(in >> pid) && pid > 0;
        },
        limit);
    return pid > 0 ? pid : 0;
}

}  // namespace tarnwell::testing
