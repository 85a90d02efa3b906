// One scheduler sweep of Engine::advance over 500 active runs of 5 jobs each, in the state a pass meets
// most often: every run's first job is running and the others wait for it, so nothing moves.
// Prints advance_500_runs_ms=<median of several sweeps>.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "stats.hpp"
#include "support/engine_fixture.hpp"

int main() {
    using namespace tarnwell;
    using bench::median;
    using store::JobState;
    constexpr int kRuns = 500;
    constexpr int kSweeps = 7;

    tarnwell::testing::EngineFixture f;
    auto& e = f.open();
    for (int i = 0; i < kRuns; ++i) {
        auto run = f.make_run({{"a"}, {"b", {"a"}}, {"c", {"a"}}, {"d", {"b"}}, {"e", {"c", "d"}}});
        auto a = f.job(run.id, "a");
        (void)f.store().move_job(a.id, {JobState::pending}, JobState::queued);
        (void)f.store().move_job(a.id, {JobState::queued}, JobState::running);
        f.store().set_job_executor(a.id, "local");
        f.store().set_run_state(run.id, store::RunState::running);
    }

    std::vector<double> sweeps;
    for (int s = 0; s < kSweeps; ++s) {
        auto start = std::chrono::steady_clock::now();
        auto runs = e.store().runs({.limit = kRuns, .active = true});
        for (const auto& run : runs)
            e.loops().advance(run);
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (runs.size() != kRuns) {
            std::fprintf(stderr, "expected %d active runs, found %zu\n", kRuns, runs.size());
            return 1;
        }
        sweeps.push_back(ms);
    }
    std::printf("advance_500_runs_ms=%.2f\n", median(sweeps));
    return 0;
}
