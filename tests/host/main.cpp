// A program for tests that drive a real engine over HTTP (the browser, the agent): it hosts the engine on
// the data directory it is given and prints "port=<port>" and "token=<admin token>" on two lines, then
// serves until SIGINT or SIGTERM, when it removes the lock file and exits. Not installed.
//
//   tarnwell-host <data directory> [--login-shell <program>]
//
// The login shell is the one whose environment the engine captures; tests give a quick stand-in.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "base/runtime.hpp"
#include "host/host.hpp"

int main(int argc, char** argv) {
    using namespace tarnwell;
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--login-shell") == 0)) {
        std::fprintf(stderr, "usage: tarnwell-host <data directory> [--login-shell <program>]\n");
        return 2;
    }
    // Blocked before any thread starts, so every thread leaves them to sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const std::filesystem::path data = argv[1];
    engine::Options options;
    if (argc == 4) options.login.shell = argv[3];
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
    host::stopped(data);
    std::_Exit(0);
}
