// The scheduler: placing queued jobs on this machine, the texts of the jobs that wait, lost agents, and the
// loop that runs the passes.
#include <gtest/gtest.h>

#include "base/machine.hpp"
#include "support/engine_fixture.hpp"
#include "support/ok.hpp"
#include "support/wait.hpp"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;
using store::JobState;
using store::RunState;

// What a job held for this machine waits for.
const std::string here = "waiting for " + std::string(kThisMachine);

// An agent token seen just now (so it is online), with the given labels.
store::Token online_agent(engine::Engine& e, const std::string& name, const std::vector<std::string>& labels) {
    auto made = e.create_token(name, "agent", labels);
    EXPECT_OK(made);
    e.agent_seen(made->first);
    return made->first;
}

TEST(Scheduler, WaitingTextsSayWhyAJobWaits) {
    EngineFixture f;
    auto& e = f.open();
    // The slot is taken by a job of another run, so no job of the run below can start here.
    auto busy_run = f.make_run({{"busy"}});
    auto busy = f.job(busy_run.id, "busy");
    (void)f.store().move_job(busy.id, {JobState::pending}, JobState::running);
    e.loops().local().set_local_slot(busy.id);
    online_agent(e, "gone", {"windows", "mac", "linux"});
    f.clock->advance(91s);  // "gone" is no longer online
    online_agent(e, "linux-box", {"linux", "arm", "gpu"});
    online_agent(e, "narrow", {"linux"});

    auto run = f.make_run({
        {.key = "mac", .runs_on = {"mac"}},
        {.key = "release", .runs_on = {"release", "signing"}},
        {.key = "linux", .runs_on = {"linux", "arm"}},
        {.key = "gpu", .runs_on = {"gpu"}},
        {.key = "windows", .runs_on = {"windows"}},
        {.key = "mixed", .runs_on = {"mac", "linux"}},
    });
    e.loops().schedule();
    struct Case {
        std::string key, want;
    };
    const Case cases[] = {
        {"mac", here + ": it is running Job busy"},
        {"release", here + ": it is running Job busy"},
        {"linux", "waiting for an agent with linux + arm: it is busy"},
        {"gpu", "waiting for an agent with gpu: it is busy"},
        {"windows", "waiting for an agent with windows: none is connected"},
        {"mixed", "waiting for an agent with mac + linux: none is connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto job = f.job(run.id, c.key);
        EXPECT_EQ(job.state, JobState::queued);
        EXPECT_EQ(job.waiting, c.want);
    }

    // A slot holding a job whose record cannot be read.
    e.loops().local().set_local_slot(busy.id + 1000);
    e.loops().schedule();
    EXPECT_EQ(f.job(run.id, "mac").waiting, here + ": it is running another job");
}

TEST(Scheduler, AWaitingTextBumpsTheChangeSequenceOnlyWhenItChanges) {
    EngineFixture f;
    auto& e = f.open();
    auto run = f.make_run({{.key = "a", .runs_on = {"linux"}}, {.key = "b", .runs_on = {"linux"}}});

    auto seq = e.changes().value();
    e.loops().schedule();
    EXPECT_GT(e.changes().value(), seq) << "the jobs were queued and got their texts";
    EXPECT_EQ(f.job(run.id, "a").waiting, "waiting for an agent with linux: none is connected");

    for (int pass = 0; pass < 3; ++pass) {
        seq = e.changes().value();
        e.loops().schedule();
        EXPECT_EQ(e.changes().value(), seq) << "pass " << pass << ": the same reason bumps nothing";
    }

    online_agent(e, "box", {"linux"});
    seq = e.changes().value();
    e.loops().schedule();
    EXPECT_EQ(f.job(run.id, "a").waiting, "waiting for an agent with linux: it is busy");
    EXPECT_EQ(f.job(run.id, "b").waiting, "waiting for an agent with linux: it is busy");
    EXPECT_EQ(e.changes().value(), seq + 2) << "one bump per changed text";
    seq = e.changes().value();
    e.loops().schedule();
    EXPECT_EQ(e.changes().value(), seq);
}

TEST(Scheduler, OnlyOneQueuedJobStartsHereAndTheNextWaitsForIt) {
    EngineFixture f;
    auto& e = f.open();
    auto run = f.make_run({{"a"}, {"b"}});
    auto seq = e.changes().value();
    e.loops().schedule();

    auto a = f.job(run.id, "a");
    auto b = f.job(run.id, "b");
    EXPECT_NE(a.state, JobState::queued) << "started";
    EXPECT_EQ(a.executor, "local");
    EXPECT_TRUE(a.started_at);
    EXPECT_TRUE(a.waiting.empty());
    EXPECT_EQ(b.state, JobState::queued);
    EXPECT_EQ(b.waiting, here + ": it is running Job a");
    EXPECT_EQ(f.store().run(run.id)->state, RunState::running);
    EXPECT_GT(e.changes().value(), seq);

    // The job task frees the slot when its job has ended (here it fails: the project has no file).
    EXPECT_TRUE(wait_until([&] { return !e.loops().local().local_slot() && f.job(run.id, "a").state.is_final(); }));
    e.loops().schedule();
    EXPECT_EQ(f.job(run.id, "b").executor, "local") << "the next pass gives the free slot to the waiting job";
}

// What happens between the start's token and its move, played by the hook: the start loses the move and
// must leave no token behind, so a later cancel of the job reaches whoever runs it.
TEST(Scheduler, AStartThatLosesItsMoveLeavesTheCancelToWhoeverRunsTheJob) {
    struct Case {
        std::string name;
        bool claimed;  // an agent claimed the job (else it was cancelled while queued)
    };
    const Case cases[] = {{"cancelled while queued", false}, {"claimed by an agent, then cancelled", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture f;
        engine::Engine* engine = nullptr;
        std::int64_t run_id = 0;
        engine::Options o;
        o.hooks.before_local_move = [&](std::int64_t job_id) {
            if (c.claimed) {
                ASSERT_TRUE(engine->store().move_job(job_id, {JobState::queued}, JobState::running));
                engine->store().set_job_executor(job_id, "box");
            }
            ASSERT_TRUE(engine->cancel_run(run_id));
        };
        auto& e = f.open(o);
        engine = &e;
        auto run = f.make_run({{"a"}});
        run_id = run.id;
        (void)f.store().move_job(f.job(run.id, "a").id, {JobState::pending}, JobState::queued);
        auto queued = f.job(run.id, "a");

        e.loops().start_local(*f.store().run(run.id), queued);
        EXPECT_FALSE(e.loops().local().local_slot());
        EXPECT_NE(f.job(run.id, "a").executor, "local");
        if (c.claimed) {
            EXPECT_EQ(f.job(run.id, "a").state, JobState::running);
            EXPECT_TRUE(e.agent_should_cancel(queued.id)) << "the cancel that hit the start's token is the agent's";
            continue;
        }
        EXPECT_EQ(f.job(run.id, "a").state, JobState::cancelled);
        // Retried and claimed by an agent, the job's cancel must reach the agent, not a stale local token.
        e.loops().advance(*f.store().run(run.id));
        ASSERT_TRUE(e.retry_run(run.id));
        e.loops().advance(*f.store().run(run.id));
        ASSERT_TRUE(f.store().move_job(queued.id, {JobState::queued}, JobState::running));
        f.store().set_job_executor(queued.id, "box");
        ASSERT_TRUE(e.cancel_run(run.id));
        EXPECT_TRUE(e.agent_should_cancel(queued.id));
    }
}

TEST(Scheduler, ACancelThatRacesTheLocalStartReachesTheJob) {
    EngineFixture f;
    f.write_project("demo.yml", project_yaml("demo", f.repo().origin_url(), "    - id: a\n      steps: [\"true\"]\n"));
    std::shared_ptr<std::atomic<bool>> seen_token;
    engine::Options o;
    engine::Engine* engine = nullptr;
    std::optional<store::Run> run;
    std::optional<store::Job> queued;
    // The cancel reads the queued job, then the start moves it and makes its token, then the cancel's
    // own move fails and it must stop the job where it now runs.
    o.hooks.before_cancel_moves = [&](std::int64_t) { engine->loops().start_local(*run, *queued); };
    auto& e = f.open(o);
    engine = &e;
    ASSERT_TRUE(f.run(e.loops().fetch(*e.projects()->find("demo"))));
    run = f.make_run({{"a"}});
    (void)f.store().move_job(f.job(run->id, "a").id, {JobState::pending}, JobState::queued);
    queued = f.job(run->id, "a");

    ASSERT_TRUE(e.cancel_run(run->id));
    EXPECT_TRUE(wait_until([&] { return !e.loops().local().local_slot(); }));
    EXPECT_EQ(f.job(run->id, "a").state, JobState::cancelled) << "the job task heard the cancel";
    EXPECT_FALSE(e.agent_should_cancel(queued->id));
}

TEST(Scheduler, ALostAgentsJobFailsAndItsRunFinishesInTheSamePass) {
    EngineFixture f;
    auto& e = f.open();
    auto agent = online_agent(e, "box", {"linux"});
    auto run = f.make_run({{.key = "a", .runs_on = {"linux"}}, {.key = "b", .needs = {"a"}, .runs_on = {"linux"}}});
    auto a = f.job(run.id, "a");
    e.loops().schedule();
    ASSERT_TRUE(f.store().move_job(a.id, {JobState::queued}, JobState::running));
    f.store().set_job_executor(a.id, "box");
    f.store().set_run_state(run.id, RunState::running);

    f.clock->advance(89s);
    e.loops().schedule();
    EXPECT_EQ(f.job(run.id, "a").state, JobState::running) << "still within the window";

    f.clock->advance(2s);
    e.loops().schedule();
    EXPECT_EQ(f.job(run.id, "a").state, JobState::failed);
    EXPECT_EQ(f.job(run.id, "a").problem, "the agent box stopped answering while it ran this job");
    EXPECT_EQ(f.job(run.id, "b").state, JobState::skipped);
    EXPECT_EQ(f.store().run(run.id)->state, RunState::failed);
    (void)agent;
}

TEST(Scheduler, TheLoopRunsAPassOnEveryWakeAndEveryTick) {
    EngineFixture f;
    engine::Options o;
    o.scheduler_tick = 20ms;
    auto& e = f.open(o);
    e.loops().start();
    // Stored behind the engine's back, so no wake is fired: only the tick finds it.
    auto run = f.make_run({{.key = "a", .runs_on = {"linux"}}});
    EXPECT_TRUE(wait_until([&] { return !f.job(run.id, "a").waiting.empty(); }));

    EngineFixture g;
    engine::Options slow;
    slow.scheduler_tick = std::chrono::hours(1);
    auto& e2 = g.open(slow);
    auto early = g.make_run({{.key = "a", .runs_on = {"linux"}}});
    e2.loops().start();
    ASSERT_TRUE(wait_until([&] { return !g.job(early.id, "a").waiting.empty(); })) << "the first pass runs at once";
    // Only a wake can make the next pass within the hour.
    auto later = g.make_run({{.key = "a", .runs_on = {"linux"}}});
    e2.loops().wake().fire();
    EXPECT_TRUE(wait_until([&] { return !g.job(later.id, "a").waiting.empty(); }));
}

}  // namespace
}  // namespace tarnwell::testing
