// Store figures: one scheduler pass's reads, a run's creation, one job move, one prune.
// Prints name=value lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "stats.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tarnwell;
using bench::median;
using Clock = std::chrono::steady_clock;

// Read from the steady clock, so a change of the system time during a measurement cannot distort
// it.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Each job needs the one before it and job 0 needs none, so a run's jobs form a single chain.
model::JobSpec job_spec(int i) {
    model::JobSpec s;
    s.id = "job-" + std::to_string(i);
    s.name = "Build step " + std::to_string(i);
    if (i > 0) s.needs = {"job-" + std::to_string(i - 1)};
    s.runs_on = {"mac", "release"};
    s.timeout_min = 30;
    s.steps = {{"install", "npm ci"}, {"build", "npm run build -- --mode production"}, {"test", "npm test"}};
    s.env = {{"NODE_ENV", "production"}, {"CI", "1"}, {"TARGET", "macos-arm64"}};
    s.secrets = {"SIGNING_KEY"};
    s.artifacts = {"dist/*.zip => dist"};
    s.status_context = "build " + std::to_string(i) + " (App)";
    return s;
}

// Specs are numbered from 0 without gaps, so every `needs` entry names a job in the same list.
std::vector<store::NewJob> new_jobs(int n) {
    std::vector<store::NewJob> jobs;
    for (int i = 0; i < n; ++i) {
        const auto spec = job_spec(i);
        jobs.push_back({spec.id, spec.name, store::JobState::pending, spec, ""});
    }
    return jobs;
}

store::NewRun new_run(std::string pipeline) {
    return {.project = "app",
            .pipeline = std::move(pipeline),
            .event = "push",
            .branch = "main",
            .sha = "0123456789abcdef0123456789abcdef01234567",
            .message = "Make the build faster",
            .author = "Ann",
            .note = "push to main",
            .live = true,
            .params = {{"CHANNEL", "beta"}}};
}

}  // namespace

int main() {
    testing::TempDir dir;
    auto opened = store::Store::open(dir / "tarnwell.db");
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().text().c_str());
        return 1;
    }
    store::Store& st = *opened;

    // 500 active runs of 5 jobs each, spread over 10 pipelines, with some finished history around them.
    const auto five = new_jobs(5);
    // The two remainders share a factor, so active runs are spread unevenly: even-numbered
    // pipelines have 60 of their 80 runs active and odd ones 40, which makes 5 * 60 + 5 * 40 =
    // 500.
    for (int i = 0; i < 800; ++i) {
        auto r = st.create_run(new_run("p" + std::to_string(i % 10)), five);
        if (!r) return 1;
        if (i % 8 >= 5) st.set_run_state(r->id, store::RunState::success);  // 300 finished, 500 active
    }

    {
        std::vector<double> passes;
        std::size_t jobs_seen = 0;
        for (int pass = 0; pass < 30; ++pass) {
            const auto t = Clock::now();
            // One pass is 501 store calls: this one for the runs, then one for the jobs of each
            // run.
            const auto active = st.runs({.limit = 500, .active = true});
            for (const auto& run : active)
                jobs_seen += st.jobs(run.id).size();
            passes.push_back(ms_since(t));
        }
        // 30 passes over 500 runs of 5 jobs must see 75,000 jobs. A different total is only
        // reported, and the figure is still printed.
        if (jobs_seen != 30u * 2500u) std::fprintf(stderr, "unexpected job count %zu\n", jobs_seen);
        std::printf("jobs_of_500_active_runs_ms=%.3f\n", median(passes));
    }

    {
        const auto ten = new_jobs(10);
        constexpr int kRuns = 200;
        const auto t = Clock::now();
        // This figure is a mean over the whole loop: 100 ms in total would print 500.0. The runs
        // created here are never finished, so the block has to follow the active-run measurement,
        // which expects five jobs in every run.
        for (int i = 0; i < kRuns; ++i)
            if (!st.create_run(new_run("create"), ten)) return 1;
        std::printf("create_run_10_jobs_us=%.1f\n", ms_since(t) * 1000.0 / kRuns);
    }

    {
        const auto run = st.create_run(new_run("move"), five);
        if (!run) return 1;
        const std::int64_t job = st.jobs(run->id).at(0).id;
        constexpr int kMoves = 2000;
        const auto t = Clock::now();
        for (int i = 0; i < kMoves; ++i) {
            // Even turns queue the job and odd turns put it back, so each move starts from the
            // state the last one left. A refused move ends the program, because the following ones
            // would no longer match.
            const store::JobMove ok = i % 2 == 0
                                          ? st.move_job(job, {store::JobState::pending}, store::JobState::queued)
                                          : st.move_job(job, {store::JobState::queued}, store::JobState::pending);
            if (!ok) return 1;
        }
        std::printf("move_job_us=%.1f\n", ms_since(t) * 1000.0 / kMoves);
    }

    {
        std::vector<double> prunes;
        for (int round = 0; round < 5; ++round) {
            // A pipeline of its own for each round gives every prune the same 80 runs to work on,
            // whatever the earlier rounds left behind.
            const std::string pipeline = "prune" + std::to_string(round);
            for (int i = 0; i < 80; ++i) {
                auto r = st.create_run(new_run(pipeline), five);
                if (!r) return 1;
                // Artifacts are attached to the first job of each run, so the pruned runs are not
                // bare rows. All of this setup stays outside the timed part.
                st.add_artifacts(st.jobs(r->id).at(0).id,
                                 std::vector<std::pair<std::string, std::int64_t>>{{"./dist/a.zip", 1}, {"./b", 2}});
                st.set_run_state(r->id, store::RunState::success);
            }
            const auto t = Clock::now();
            const auto gone = st.prune("app", pipeline, 40);
            prunes.push_back(ms_since(t));
            // With 80 finished runs and a limit of 40, 40 runs should be reported gone; otherwise
            // the printed time is for a different amount of work.
            if (gone.size() != 40) std::fprintf(stderr, "pruned %zu\n", gone.size());
        }
        std::printf("prune_40_runs_ms=%.3f\n", median(prunes));
    }
    return 0;
}
