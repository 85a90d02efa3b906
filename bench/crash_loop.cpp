// The long crash loop: the host killed two hundred times (or for twenty minutes), at random moments and
// inside a job's finish, a prune, a retry and the API's writes, with its figures. The checks are the short
// loop's in the tests.
#include <cstdio>
#include <random>

#include "reliability/crash_loop.hpp"

int main() {
    using namespace tarnwell::testing;
    clear_proxy_env();
    EngineFixture f;
    const auto seed = std::random_device{}();
    CrashLoop loop(f, TW_HOST_PROGRAM, seed);
    auto t = loop.run(200, std::chrono::steady_clock::now() + std::chrono::minutes(20));
    std::printf("crash_loop_seed=%u\n", seed);
    std::printf("crash_loop_restarts=%d\n", t.restarts);
    std::printf("crash_loop_integrity_failures=%d\n", t.integrity_failures);
    std::printf("crash_loop_lost_runs=%d\n", t.lost_runs);
    std::printf("crash_loop_other_failures=%zu\n", t.problems.size());
    std::printf("crash_loop_interrupted_jobs=%d\n", t.interrupted_jobs);
    std::printf("crash_loop_passed_jobs=%d\n", t.passed_jobs);
    std::printf("crash_loop_fresh_run_passed=%d\n", t.fresh_run_passed ? 1 : 0);
    std::printf("crash_loop_kept_files=%d\n", t.kept_files);
    std::printf("crash_loop_logs_read=%d\n", t.logs_read);
    for (const auto& [kind, n] : t.kills)
        std::printf("crash_loop_kills_%s=%d\n", kind.c_str(), n);
    std::printf("crash_loop_slowest_answer_ms=%lld\n", static_cast<long long>(t.slowest_answer_ms));
    for (const auto& p : t.problems)
        std::fprintf(stderr, "crash loop: %s\n", p.c_str());
    return 0;
}
