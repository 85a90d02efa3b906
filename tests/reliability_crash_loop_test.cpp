// The short crash loop: the host killed at random moments, twenty times, and what every restart must leave.
#include <gtest/gtest.h>

#include <random>

#include "reliability/crash_loop.hpp"

namespace tarnwell::testing {
namespace {

TEST(CrashLoop, EveryRestartKeepsTheDatabaseRunsAndLogs) {
    clear_proxy_env();
    EngineFixture f;
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    CrashLoop loop(f, TW_HOST_PROGRAM, seed);
    // Bounded in time as well as in rounds: a slow machine does fewer rounds rather than time out.
    auto t = loop.run(20, std::chrono::steady_clock::now() + std::chrono::seconds(150));
    std::printf("crash_loop_restarts=%d interrupted_jobs=%d passed_jobs=%d kept_files=%d slowest_answer_ms=%lld\n",
                t.restarts, t.interrupted_jobs, t.passed_jobs, t.kept_files,
                static_cast<long long>(t.slowest_answer_ms));
    EXPECT_GE(t.restarts, 1);
    EXPECT_EQ(t.integrity_failures, 0);
    EXPECT_EQ(t.lost_runs, 0);
    for (const auto& p : t.problems)
        ADD_FAILURE() << p;
}

}  // namespace
}  // namespace tarnwell::testing
