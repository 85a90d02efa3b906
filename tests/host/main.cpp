// A program for tests that drive a real engine over HTTP (the browser, the agent): it hosts the engine on
// the data directory it is given and prints "port=<port>" and "token=<admin token>" on two lines, then
// serves until SIGINT or SIGTERM. Then it stops its builds as the desktop program's quit does (every active
// run cancelled, this machine's job waited for until its step has ended), removes the lock file and exits:
// no step outlives it. Not installed.
//
//   tarnwell-host <data directory> [--login-shell <program>] [--tailscale <program>]
//
// The login shell is the one whose environment the engine captures; tests give a quick stand-in. The
// tailnet program, when given, is the only one the engine looks for (tests give tests/fakes/tailscale.sh).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "base/runtime.hpp"
#include "host/host.hpp"

int main(int argc, char** argv) {
    using namespace tarnwell;
    engine::Options options;
    bool usage = argc < 2 || argc % 2 != 0;
    for (int i = 2; !usage && i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--login-shell") == 0)
            options.login.shell = argv[i + 1];
        else if (std::strcmp(argv[i], "--tailscale") == 0)
            options.tools.tailscale = {argv[i + 1]};
        else
            usage = true;
    }
    if (usage) {
        std::fprintf(stderr,
                     "usage: tarnwell-host <data directory> [--login-shell <program>] [--tailscale <program>]\n");
        return 2;
    }
    // Blocked before any thread starts, so every thread leaves them to sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const std::filesystem::path data = argv[1];
    Runtime runtime;
    runtime.start();
    auto fut = asio::co_spawn(runtime.strand(), host::host(data, runtime, std::move(options)), asio::use_future);
    auto hosted = fut.get();
    if (!hosted) {
        std::fprintf(stderr, "tarnwell-host: %s\n", hosted.error().text().c_str());
        return 1;
    }
    std::printf("port=%u\ntoken=%s\n", static_cast<unsigned>(hosted->port), hosted->token.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    auto stopping = asio::co_spawn(runtime.strand(), hosted->engine->stop_builds(), asio::use_future);
    stopping.wait();
    host::stopped(data);
    std::_Exit(0);
}
