// Hostile HTTP clients in their thousands against an engine hosted by tarnwell-host in a process of its own
// (so its descriptors are counted alone): 10,000 idle connections, 1,000 clients sending a header a byte
// per second, bodies that never end and rounds of malformed requests, all at once, while a probe asks
// `/api/health`. Prints name=value lines.
//
//   hostile_http [idle] [slow]     (defaults 10000 and 1000)
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "host_child.hpp"
#include "support/hostile_http.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using namespace tarnwell::testing;

using tarnwell::bench::start_host;

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // An unprivileged process may raise its soft limit as far as the hard one, and child processes
    // inherit it, so this must come before the host is started.
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
    hostile::Plan plan;
    plan.idle = argc > 1 ? std::stoi(argv[1]) : 10'000;
    plan.slow = argc > 2 ? std::stoi(argv[2]) : 1'000;
    plan.never_ending = 20;
    plan.pace = std::chrono::seconds(1);
    plan.malformed_rounds = 20;
    // Each held client costs this process one descriptor, with 64 on top: the defaults need 10,000
    // + 1,000 + 20 + 64 = 11,084.
    const auto needed = static_cast<rlim_t>(plan.idle + plan.slow + plan.never_ending + 64);
    // The limit is read again because the raise above may have failed or stopped at a hard limit
    // that is too low.
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < needed) {
        std::fprintf(stderr, "hostile_http: %llu descriptors allowed, %llu needed\n",
                     static_cast<unsigned long long>(r.rlim_cur), static_cast<unsigned long long>(needed));
        return 1;
    }

    TempDir tmp;
    const auto data = tmp / "data";
    std::filesystem::create_directories(data);
    std::ofstream(data / "config.yml") << "min_free_gb: 0\nport: 0\n";
    // The doubled backslash leaves `\000` for the shell's printf, which turns it into the NUL byte
    // that ends the PATH entry.
    auto shell = tmp.write("login/shell", "#!/bin/sh\nprintf 'PATH=/usr/bin:/bin\\000'\n");
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    auto host = start_host(data, shell);
    if (!host.port || host.token.empty()) {
        std::fprintf(stderr, "tarnwell-host did not start\n");
        return 1;
    }

    double ms = 0;
    // One request is made before the baseline count, so that descriptors the host opens on first
    // use and keeps are not taken for leaks.
    hostile::health_once(host.port, ms);
    const auto before = hostile::open_descriptors(host.pid);
    hostile::HealthProbe probe(host.port, std::chrono::milliseconds(10));
    auto outcome = hostile::run(host.port, plan, host.token);
    probe.stop();
    // The host may close its side some time after the clients have gone, so the count gets up to a
    // minute to fall back to the baseline. The probe is stopped first, as its own connections
    // would keep the count up.
    const bool back =
        wait_until([&] { return hostile::open_descriptors(host.pid) <= before; }, std::chrono::seconds(60));
    const auto after = hostile::open_descriptors(host.pid);

    std::printf("hostile_idle_connections=%d\n", plan.idle);
    std::printf("hostile_slow_clients=%d\n", plan.slow);
    std::printf("hostile_idle_held=%d\n", outcome.idle_open);
    std::printf("hostile_health_probes=%d\n", probe.probes());
    std::printf("hostile_health_failures=%d\n", probe.failures());
    std::printf("hostile_health_worst_ms=%.1f\n", probe.worst_ms());
    std::printf("hostile_health_p99_ms=%.1f\n", probe.percentile_ms(0.99));
    std::printf("hostile_faults=%zu\n", outcome.faults.size());
    for (const auto& f : outcome.faults)
        std::fprintf(stderr, "fault: %s\n", f.c_str());
    // The later count matters only when the wait ran out: 40 before and 43 after prints 3.
    std::printf("hostile_descriptors_leaked=%lld\n",
                back ? 0LL : static_cast<long long>(after) - static_cast<long long>(before));
    tarnwell::bench::stop_host(host);
    return 0;
}
