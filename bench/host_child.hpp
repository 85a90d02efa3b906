#pragma once
// The tests' host program started beside a benchmark, so that the engine's own process can be measured (its
// memory, its descriptors) apart from the clients that load it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

extern char** environ;

namespace tarnwell::bench {

struct HostChild {
    pid_t pid = 0;
    std::uint16_t port = 0;  // 0 when the program said none
    std::string token;
};

// build/tarnwell-host, next to build/bench/<this program>.
inline std::string host_program() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tarnwell-host").string();
}

// Starts the host program on `data` and reads the port and token it prints once it serves.
inline HostChild start_host(const std::filesystem::path& data, const std::filesystem::path& shell) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = host_program(), d = data.string(), flag = "--login-shell", s = shell.string();
    char* args[] = {program.data(), d.data(), flag.data(), s.data(), nullptr};
    HostChild h;
    if (posix_spawn(&h.pid, program.c_str(), &actions, nullptr, args, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[256];
    while (text.find('\n', text.find("token=")) == std::string::npos) {
        auto n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (text.rfind("port=", 0) == 0) h.port = static_cast<std::uint16_t>(std::stoi(text.substr(5)));
    if (auto at = text.find("token="); at != std::string::npos) {
        h.token = text.substr(at + 6);
        h.token.erase(h.token.find('\n'));
    }
    return h;
}

// Stops the host program the ordinary way and waits for it: on SIGTERM it stops its builds first, so no step
// it started outlives it in a data directory the benchmark is about to delete.
inline void stop_host(const HostChild& h) {
    if (h.pid <= 0) return;
    ::kill(h.pid, SIGTERM);
    ::waitpid(h.pid, nullptr, 0);
}

}  // namespace tarnwell::bench
