// Stopping every build before the desktop program exits: the oldest active runs cancelled up to the limit,
// and the wait for this machine's job, which a step that ignores SIGTERM only leaves after the kill.
#include <gtest/gtest.h>

#include "support/children.hpp"
#include "support/engine_fixture.hpp"
#include "support/http_server.hpp"
#include "support/ok.hpp"
#include "support/wait.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using store::JobState;

TEST(StopBuilds, CancelsTheOldestActiveRunsUpToTheLimit) {
    EngineFixture f;
    f.open();
    // This must stay above kStopRunsLimit: the else branch below is what shows that the runs past
    // the limit are left alone, and it is only reached when there are more runs than the limit.
    constexpr int kRuns = 600;
    std::vector<store::Run> runs;
    for (int i = 0; i < kRuns; ++i) {
        // The first job of every run queued, the second waiting on it.
        runs.push_back(f.make_run({{"a", {}, JobState::queued}, {"b", {"a"}}}));
    }
    auto stopped = f.run(f.e().stop_builds());
    EXPECT_EQ(stopped.cancelled, static_cast<std::size_t>(engine::Engine::kStopRunsLimit));
    EXPECT_TRUE(stopped.slot_empty);
    EXPECT_EQ(stopped.looks, 1) << "an empty slot is not waited for";
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(i);
        auto states = f.states(runs[static_cast<std::size_t>(i)].id);
        if (i < engine::Engine::kStopRunsLimit) {
            EXPECT_EQ(states["a"], "cancelled");
            EXPECT_EQ(states["b"], "cancelled");
        } else {
            EXPECT_EQ(states["a"], "queued");
            EXPECT_EQ(states["b"], "pending");
        }
        // One wrong cut-off would fail for hundreds of runs, so the loop ends at the first failing
        // one. HasFailure covers the whole test, so a failed check on `stopped` above also ends it
        // after run 0.
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(StopBuilds, WithNothingActiveItLooksOnceAndReturns) {
    EngineFixture f;
    f.open();
    auto done = f.make_run({{"a", {}, JobState::success}});
    // A finished job does not finish its run by itself in the store, so the run's own state is set
    // too; otherwise it would still count as active.
    f.store().set_run_state(done.id, store::RunState::success);
    auto stopped = f.run(f.e().stop_builds());
    EXPECT_EQ(stopped.cancelled, 0u);
    EXPECT_EQ(stopped.looks, 1);
    EXPECT_TRUE(stopped.slot_empty);
}

TEST(StopBuilds, WaitsForALocalStepThatIgnoresSigtermUntilItIsKilled) {
    clear_proxy_env();
    EngineFixture f;
    f.use_secrets_file();
    f.write_project("demo.yaml", project_yaml("demo", f.repo().origin_url(), "    - id: build\n      steps: [make]\n"));
    engine::Options o;
    o.step_times.tick = std::chrono::milliseconds(20);
    o.step_times.grace = std::chrono::milliseconds(300);
    o.step_times.drain = std::chrono::milliseconds(300);
    f.open(o);
    ASSERT_OK(f.run(f.e().loops().fetch(*f.e().projects()->find("demo"))));

    model::JobSpec spec;
    spec.id = "build";
    spec.name = "Job build";
    spec.timeout_min = 60;
    // The trap comes before the pid is written, so once the file exists the shell already ignores
    // SIGTERM. An ignored signal stays ignored across exec, so each sleep ignores it too, and the
    // loop has no end of its own.
    spec.steps = {{"wait", "trap '' TERM; echo $$ > pid; while :; do sleep 1; done"}};
    store::NewRun r;
    r.project = "demo";
    r.pipeline = "ci";
    r.event = "push";
    r.branch = "main";
    r.sha = f.main_sha();
    store::NewJob nj;
    nj.key = "build";
    nj.name = spec.name;
    nj.spec = spec;
    auto run = f.store().create_run(r, {nj});
    ASSERT_OK(run);
    auto job = f.job(run->id, "build");
    // From here to spawn_job_task the test plays the local start by hand: the job runs, holds the
    // slot, names its executor and has the token through which a cancel reaches its task.
    ASSERT_TRUE(f.store().move_job(job.id, {JobState::pending, JobState::queued}, JobState::running));
    f.e().loops().local().set_local_slot(job.id);
    f.store().set_job_executor(job.id, "local");
    auto token = f.e().loops().local().make_cancel_token(job.id);
    f.e().loops().local().spawn_job_task(*run, job, token);
    // Waiting for the pid makes sure that the step runs before the stop begins; a cancel that came
    // earlier would meet no step that could outlive SIGTERM.
    const auto pid = pid_in(f.e().loops().local().workspace("demo", "ci") / "pid", std::chrono::seconds(30));
    ASSERT_GT(pid, 0);

    auto stopped = f.run(f.e().stop_builds());
    EXPECT_EQ(stopped.cancelled, 1u);
    EXPECT_TRUE(stopped.slot_empty) << "the job task frees the slot once the step is killed";
    EXPECT_GT(stopped.looks, 1) << "the step outlived SIGTERM, so the slot was waited for";
    // Fewer looks than the limit means that the wait ended because the slot came free, not because
    // the looks ran out.
    EXPECT_LT(stopped.looks, engine::Engine::kStopLooks);
    EXPECT_TRUE(gone(pid, std::chrono::seconds(30)));
    EXPECT_TRUE(
        wait_until([&] { return f.store().job(job.id)->state == JobState::cancelled; }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace tarnwell::testing
