// One scheduler pass over 500 active runs of 5 jobs each, in the state a pass meets most often: every
// run's first job runs on an online agent, three jobs wait for it, and one is queued for an agent and
// already carries its waiting text, so nothing moves and nothing is written.
// Prints scheduler_pass_500_runs_ms=<median of several passes>.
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
    constexpr int kPasses = 9;

    tarnwell::testing::EngineFixture f;
    auto& e = f.open();
    auto agent = e.create_token("box", "agent", {"linux"});
    if (!agent) {
        std::fprintf(stderr, "%s\n", agent.error().text().c_str());
        return 1;
    }
    e.agent_seen(agent->first);
    for (int i = 0; i < kRuns; ++i) {
        auto run = f.make_run({{.key = "a", .runs_on = {"linux"}},
                               {.key = "b", .needs = {"a"}, .runs_on = {"linux"}},
                               {.key = "c", .needs = {"a"}, .runs_on = {"linux"}},
                               {.key = "d", .needs = {"b", "c"}, .runs_on = {"linux"}},
                               {.key = "e", .runs_on = {"linux"}}});
        auto a = f.job(run.id, "a");
        (void)f.store().move_job(a.id, {JobState::pending}, JobState::queued);
        (void)f.store().move_job(a.id, {JobState::queued}, JobState::running);
        f.store().set_job_executor(a.id, "box");
        f.store().set_run_state(run.id, store::RunState::running);
    }
    e.loops().schedule();  // queues every run's last job and gives it its waiting text

    std::vector<double> passes;
    for (int p = 0; p < kPasses; ++p) {
        auto seq = e.changes().value();
        auto start = std::chrono::steady_clock::now();
        e.loops().schedule();
        passes.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (e.changes().value() != seq) {
            std::fprintf(stderr, "a steady pass changed something\n");
            return 1;
        }
    }
    auto waiting = f.job(f.store().runs({.limit = 1, .active = true}).front().id, "e").waiting;
    if (waiting != "waiting for an agent with linux: it is busy") {
        std::fprintf(stderr, "unexpected waiting text: %s\n", waiting.c_str());
        return 1;
    }
    std::printf("scheduler_pass_500_runs_ms=%.2f\n", median(passes));
    return 0;
}
