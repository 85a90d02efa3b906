// From a poke after a push to the moment the run's first step runs: the poll loop's fetch and start, the
// scheduler's placement, the job task's preparation and checkout, and the step's shell. The step writes
// the wall time in nanoseconds; the time is taken from the poke.
// Prints first_step_p50_ms and first_step_p95_ms over 20 pushes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/engine_fixture.hpp"
#include "support/wait.hpp"

int main() {
    using namespace tarnwell;
    using namespace std::chrono_literals;
    constexpr int kPushes = 20;

    tarnwell::testing::EngineFixture f;
    auto stamps = f.tmp / "stamps";
    std::filesystem::create_directories(stamps);
    f.extra_env["FIRST_STEP_STAMPS"] = stamps.string();
    // The real git, not the fixture's logging wrapper around it: a shell per git run is no part of the road.
    if (const char* path = std::getenv("PATH")) f.extra_env["PATH"] = path;
    f.write_project(
        "demo.yml",
        tarnwell::testing::project_yaml(
            "demo", f.repo().origin_url(),
            "    - id: first\n      steps:\n        - date +%s%N > \"$FIRST_STEP_STAMPS/$TARNWELL_RUN_ID\"\n"));
    auto& e = f.open();
    e.set_live("demo", "ci", true);
    e.start();
    if (!tarnwell::testing::wait_until([&] { return f.store().seen("demo", "ci").contains("main"); }, 60s)) {
        std::fprintf(stderr, "the poll loop never saw the branch\n");
        return 1;
    }

    std::vector<double> ms;
    for (int i = 0; i < kPushes; ++i) {
        f.repo().commit({{"counter.txt", std::to_string(i) + "\n"}}, "push " + std::to_string(i));
        f.repo().push("main");
        auto before =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        e.poke("demo");
        std::optional<store::Run> run;
        bool done = tarnwell::testing::wait_until(
            [&] {
                auto list = f.store().runs({.project = "demo", .pipeline = "ci", .limit = 1});
                if (list.empty() || list.front().number != i + 1) return false;
                run = list.front();
                return run->state.is_final();
            },
            60s);
        if (!done) {
            std::fprintf(stderr, "push %d: the run did not finish\n", i);
            return 1;
        }
        auto stamp = tarnwell::testing::read_file(stamps / std::to_string(run->id));
        if (stamp.empty()) {
            std::fprintf(stderr, "push %d: the step wrote no time (run %s)\n", i,
                         std::string(run->state.as_str()).c_str());
            return 1;
        }
        ms.push_back(static_cast<double>(std::stoll(stamp) - before) / 1e6);
        // The slot is freed after the run's last job finished; the next push must find it free.
        tarnwell::testing::wait_until([&] { return !e.local_slot(); }, 10s);
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))];
    };
    std::printf("first_step_p50_ms=%.1f\n", at(0.50));
    std::printf("first_step_p95_ms=%.1f\n", at(0.95));
    return 0;
}
