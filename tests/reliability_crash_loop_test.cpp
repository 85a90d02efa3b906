// The short crash loop: the host killed thirty times, at random moments and inside a job's finish, a prune, a
// retry and the API's writes; what every restart must leave, and that the work gets done between the kills
// and after the last one.
#include <gtest/gtest.h>

#include <random>

#include "reliability/crash_loop.hpp"

namespace tarnwell::testing {
namespace {

// The loop's reading of a log against its job's series: what a dropped batch, a repeated one, a torn line or
// a retried job leaves.
TEST(CrashLoop, ReadsALogLineByLine) {
    const std::vector<std::string> series{"n 1", "n 2", "n 3"};
    auto log = [](std::initializer_list<const char*> texts) {
        std::string out;
        for (const char* t : texts)
            out += std::string("1700000000000\to\t") + t + "\n";
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
        bool live;
        bool sound;
        int attempts;
        bool complete;
    };
    const Case cases[] = {
        {"whole", log({"$ step", "n 1", "n 2", "n 3", "passed"}), false, true, 1, true},
        {"cut short", log({"n 1", "n 2"}), false, true, 1, false},
        {"empty", "", false, true, 0, false},
        {"a gap", log({"n 1", "n 3"}), false, false, 1, false},
        {"a repeat", log({"n 1", "n 2", "n 2", "n 3"}), false, false, 1, false},
        {"tried again", log({"n 1", "n 2", "n 1", "n 2", "n 3"}), false, true, 2, true},
        {"a torn last line", log({"n 1"}) + "1700000000000\to\tn", false, false, 1, false},
        {"a line being written", log({"n 1"}) + "1700000000000\to\tn", true, true, 1, false},
        {"not a log line", log({"n 1"}) + "n 2\n", false, false, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_log_lines(c.text, series, c.live);
        EXPECT_EQ(r.problem.empty(), c.sound) << r.problem;
        if (!c.sound) continue;
        EXPECT_EQ(r.attempts, c.attempts);
        EXPECT_EQ(r.last_complete, c.complete);
    }
}

TEST(CrashLoop, EveryRestartKeepsTheDatabaseRunsAndLogsAndTheWorkGetsDone) {
    clear_proxy_env();
    EngineFixture f;
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    CrashLoop loop(f, TW_HOST_PROGRAM, seed);
    // Bounded in time as well as in rounds: a slow machine does fewer rounds rather than time out. The
    // work left after the last kill is waited for beyond it.
    auto t = loop.run(30, std::chrono::steady_clock::now() + std::chrono::seconds(100));
    std::printf(
        "crash_loop_restarts=%d interrupted_jobs=%d passed_jobs=%d kept_files=%d logs_read=%d "
        "slowest_answer_ms=%lld\n",
        t.restarts, t.interrupted_jobs, t.passed_jobs, t.kept_files, t.logs_read,
        static_cast<long long>(t.slowest_answer_ms));
    for (const auto& [kind, n] : t.kills)
        std::printf("kills_%s=%d\n", kind.c_str(), n);
    EXPECT_GE(t.restarts, 1);
    EXPECT_EQ(t.integrity_failures, 0);
    EXPECT_EQ(t.lost_runs, 0);
    // The kills must not keep every job from passing: the loop waits for a pass in some rounds.
    EXPECT_GE(t.passed_jobs, 1);
    EXPECT_TRUE(t.fresh_run_passed);
    EXPECT_GT(t.logs_read, 0);
    for (const auto& p : t.problems)
        ADD_FAILURE() << p;
}

}  // namespace
}  // namespace tarnwell::testing
