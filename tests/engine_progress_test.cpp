// Run progress: needs, final states, the finished-run broadcast, pruning, cancels and retries.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>

#include "support/engine_fixture.hpp"
#include "support/ok.hpp"
#include "support/wait.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using store::JobState;
using store::RunState;
using Row = EngineFixture::JobRow;

// Moves a job along the states a real one passes through.
void finish(EngineFixture& f, std::int64_t run_id, const std::string& key, JobState end, std::string problem = "") {
    // The state is read once, so the helper can pick a job up wherever it stands: pending, queued
    // or already running. The walk starts from there, and a test may call it twice on one job,
    // first to running and later to an end state.
    auto j = f.job(run_id, key);
    auto& st = f.store();
    if (j.state == JobState::pending) (void)st.move_job(j.id, {JobState::pending}, JobState::queued);
    if (end == JobState::skipped || end == JobState::cancelled) {
        // These two ends are reached without passing through running. A failed ASSERT here returns
        // from this helper only, and the calling test goes on, so later expectations may fail as a
        // consequence.
        ASSERT_TRUE(st.move_job(j.id, {JobState::pending, JobState::queued}, end));
    } else {
        (void)st.move_job(j.id, {JobState::queued}, JobState::running);
        // The move into running above is unchecked because a job that is already running has
        // nothing to do there. Asking for running as the end stops here and leaves the job
        // occupied for the test to work with.
        if (end != JobState::running) {
            ASSERT_TRUE(st.move_job(j.id, {JobState::running}, end));
        }
    }
    // Written after the move, and left alone when empty, so a job finished without a problem keeps
    // whatever text its row already holds. The text matters to advance: a skipped job with one is
    // judged differently from a skipped job without.
    if (!problem.empty()) st.set_job_problem(j.id, problem);
}

// Occupies threads of the blocking pool until opened (or destroyed, so a failed check strands no thread).
class PoolGate {
public:
    // The tasks capture the shared future and the counter by value and never touch the gate
    // itself, so a task may still be finishing on the pool after the gate has been destroyed.
    PoolGate(boost::asio::thread_pool& pool, unsigned threads) : threads_(threads) {
        // A promise hands out its future a single time, so it is turned into a shared one that can
        // be copied into each posted task. One set_value then releases them together.
        auto opened = opened_.get_future().share();
        for (unsigned i = 0; i < threads; ++i) {
            boost::asio::post(pool, [opened, held = held_] {
                held->fetch_add(1);
                opened.wait();
            });
        }
    }
    ~PoolGate() { open(); }
    // Whether every thread it asked for is held.
    bool wait_held() {
        // Each task adds one before it blocks, so the count reaches threads_ exactly when that
        // many pool threads are stuck. With a smaller pool the remaining tasks would stay queued
        // and this would answer false after a minute.
        return wait_until([&] { return held_->load() == threads_; }, std::chrono::seconds(60));
    }
    void open() {
        // Setting a promise twice throws, and open() does run twice when a test opens the gate by
        // hand and the destructor follows. The flag is a plain bool, so open() belongs to the
        // thread that owns the gate.
        if (!is_open_) opened_.set_value();
        is_open_ = true;
    }

private:
    unsigned threads_;
    std::promise<void> opened_;
    bool is_open_ = false;
    std::shared_ptr<std::atomic<unsigned>> held_ = std::make_shared<std::atomic<unsigned>>(0);
};

// The deadline is the present moment, so the run has to be in the receiver already. That holds the
// broadcast to having been sent by the time advance returned.
std::optional<store::Run> next_finished(EngineFixture& f, Broadcast<store::Run>::Receiver& rx) {
    return f.run(rx.recv(std::chrono::steady_clock::now()));
}

// Two jobs have no needs and may start at once, while deploy hangs on test and test on build. The
// failure of build therefore has to travel two steps down the chain, and lint, which stands apart,
// must not be affected by it.
TEST(EngineAdvance, QueuesJobsWhoseNeedsPassedAndSkipsTheChainBehindAFailure) {
    EngineFixture f;
    auto& e = f.open();
    auto rx = e.finished().subscribe();
    auto run = f.make_run({{"build"}, {"test", {"build"}}, {"deploy", {"test"}}, {"lint"}});
    auto seq = e.changes().value();
    e.loops().advance(run);
    EXPECT_EQ(f.states(run.id),
              (std::map<std::string, std::string>{
                  {"build", "queued"}, {"test", "pending"}, {"deploy", "pending"}, {"lint", "queued"}}));
    // Two jobs were queued by that one call, yet the sequence moves by one: a pass bumps once for
    // whatever it changed, not once per job.
    EXPECT_EQ(e.changes().value(), seq + 1);

    seq = e.changes().value();
    e.loops().advance(run);
    EXPECT_EQ(e.changes().value(), seq) << "nothing moved, nothing bumped";

    finish(f, run.id, "lint", JobState::success);
    finish(f, run.id, "build", JobState::failed);
    // A single call settles the whole chain. Build failed, so test is skipped, and because test is
    // now skipped with a problem, deploy is skipped in the same pass. Each problem names the
    // direct need, so deploy blames test and not build.
    e.loops().advance(run);
    auto test = f.job(run.id, "test");
    auto deploy = f.job(run.id, "deploy");
    EXPECT_EQ(test.state, JobState::skipped);
    EXPECT_EQ(test.problem, "not started: Job build did not pass");
    EXPECT_EQ(deploy.state, JobState::skipped);
    EXPECT_EQ(deploy.problem, "not started: Job test did not pass");
    // With test and deploy skipped no job can move any more, so the same call also finishes the
    // run. The success of lint does not outweigh the failure.
    EXPECT_EQ(f.store().run(run.id)->state, RunState::failed);
    auto sent = next_finished(f, rx);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->id, run.id);
    EXPECT_EQ(sent->state, RunState::failed);
    EXPECT_TRUE(sent->finished_at);
}

TEST(EngineAdvance, ANeedLeftOutOfTheRunCountsAsPassed) {
    EngineFixture f;
    auto& e = f.open();
    // Build is stored as skipped with no problem text, which marks a job left out on purpose, and
    // no-such-job has no row in this run. Neither holds deploy back, unlike a need that was
    // skipped because something before it failed.
    auto run = f.make_run({{.key = "build", .state = JobState::skipped}, {"deploy", {"build", "no-such-job"}}});
    e.loops().advance(run);
    EXPECT_EQ(f.job(run.id, "deploy").state, JobState::queued);
    finish(f, run.id, "deploy", JobState::success);
    e.loops().advance(run);
    EXPECT_EQ(f.store().run(run.id)->state, RunState::success);
}

// The cases fix an order of precedence: a failed job decides first, then a cancelled one, then a
// job skipped with a problem, which makes the run failed. What remains is a success, and a job
// skipped without a problem does not stand in its way.
TEST(EngineAdvance, FinalStateOrder) {
    struct Case {
        // State and problem text for the two jobs, the first pair for a and the second for b. The
        // text is what separates the fourth case, which fails, from the last, which succeeds,
        // though both pair a skipped job with a passed one.
        std::vector<std::pair<JobState, std::string>> jobs;
        RunState want;
    };
    const Case cases[] = {
        {{{JobState::failed, ""}, {JobState::cancelled, ""}}, RunState::failed},
        {{{JobState::cancelled, ""}, {JobState::success, ""}}, RunState::cancelled},
        {{{JobState::success, ""}, {JobState::success, ""}}, RunState::success},
        {{{JobState::skipped, "not started: x did not pass"}, {JobState::success, ""}}, RunState::failed},
        {{{JobState::skipped, "not started: x did not pass"}, {JobState::cancelled, ""}}, RunState::cancelled},
        {{{JobState::skipped, ""}, {JobState::success, ""}}, RunState::success},
    };
    EngineFixture f;
    auto& e = f.open();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(static_cast<int>(c.want.value)));
        auto run = f.make_run({{"a"}, {"b"}});
        finish(f, run.id, "a", c.jobs[0].first, c.jobs[0].second);
        finish(f, run.id, "b", c.jobs[1].first, c.jobs[1].second);
        e.loops().advance(run);
        EXPECT_EQ(f.store().run(run.id)->state, c.want);
    }
}

TEST(EngineAdvance, AQueuedRunWithARunningJobIsRunning) {
    EngineFixture f;
    auto& e = f.open();
    auto run = f.make_run({{"a"}, {"b", {"a"}}});
    finish(f, run.id, "a", JobState::running);
    auto seq = e.changes().value();
    e.loops().advance(run);
    // Read again from the store, because the record in run was taken before advance and still
    // shows the run as queued. The start time is recorded along with the move to running.
    auto now = f.store().run(run.id);
    EXPECT_EQ(now->state, RunState::running);
    EXPECT_TRUE(now->started_at);
    // Job b still waits for a, so the change of the run's own state is the one thing that moved,
    // and that alone is enough for a bump.
    EXPECT_EQ(e.changes().value(), seq + 1);
}

TEST(EngineAdvance, ARunWhoseJobsCannotBeReadIsLeftAlone) {
    EngineFixture f;
    auto& e = f.open();
    // Every stored run has jobs; an empty list is what a failed read answers.
    auto run = f.make_run({});
    auto rx = e.finished().subscribe();
    auto seq = e.changes().value();
    // Over an empty list the question whether every job is final is trivially true, so without a
    // guard this call would finish the run, broadcast it and bump the sequence on the strength of
    // a failed read.
    e.loops().advance(run);
    EXPECT_EQ(f.store().run(run.id)->state, RunState::queued);
    EXPECT_FALSE(rx.try_recv());
    EXPECT_EQ(e.changes().value(), seq);
}

// The scheduler hands advance the jobs it read for the whole pass. Read just before, they must lead to exactly
// what advance does when it reads them itself; read before a job moved, they leave the move to the next pass.
TEST(EngineAdvance, JobsReadEarlierInThePassActAsAFreshRead) {
    struct Case {
        std::string name;
        std::vector<Row> jobs;
        // Cases that name no state start from a queued run, which lets the table cover both the
        // move to running and runs already past it.
        RunState run_state = RunState::queued;
    };
    const Case cases[] = {
        {"nothing can move yet", {{"a", {}, JobState::running}, {"b", {"a"}}}, RunState::running},
        {"a queued run with a running job", {{"a", {}, JobState::running}, {"b", {"a"}}}},
        {"a need passed", {{"a", {}, JobState::success}, {"b", {"a"}}, {"c", {"b"}}}, RunState::running},
        {"a need failed", {{"a", {}, JobState::failed}, {"b", {"a"}}, {"c", {"b"}}}, RunState::running},
        {"every job final", {{"a", {}, JobState::success}, {"b", {}, JobState::cancelled}}, RunState::running},
        {"only queued jobs", {{"a", {}, JobState::queued}, {"b", {}, JobState::queued}}},
        {"a need of no job of the run", {{"a", {"gone"}}}, RunState::running},
    };
    EngineFixture f;
    auto& e = f.open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two identical runs are built per case, since advance changes what it works on. One is
        // advanced from its own read and the other from a list handed in, and the two results are
        // then compared with each other instead of with a fixed expectation.
        auto fresh = f.make_run(c.jobs);
        auto given = f.make_run(c.jobs);
        f.store().set_run_state(fresh.id, c.run_state);
        f.store().set_run_state(given.id, c.run_state);
        auto seq = e.changes().value();
        // The runs are read back from the store so that advance sees the state set just above and
        // not the one make_run returned. In the case "a need passed", for example, b becomes
        // queued and c keeps waiting for b, in both runs.
        e.loops().advance(*f.store().run(fresh.id));
        // Kept as a difference because both runs share one engine and so one sequence. The second
        // measurement starts from a new base for the same reason.
        auto fresh_bumps = e.changes().value() - seq;
        seq = e.changes().value();
        e.loops().advance(*f.store().run(given.id), f.store().jobs(given.id));
        EXPECT_EQ(e.changes().value() - seq, fresh_bumps);
        EXPECT_EQ(f.states(given.id), f.states(fresh.id));
        EXPECT_EQ(f.store().run(given.id)->state, f.store().run(fresh.id)->state);
    }

    auto run = f.make_run({{"a", {}, JobState::running}, {"b", {"a"}}});
    f.store().set_run_state(run.id, RunState::running);
    // The snapshot is taken while a is still running, and a then passes behind its back. Judged by
    // the snapshot, b has a need that is not done, so the next call may neither queue it nor bump
    // the sequence.
    const auto seen = f.store().jobs(run.id);
    finish(f, run.id, "a", JobState::success);
    auto seq = e.changes().value();
    e.loops().advance(*f.store().run(run.id), seen);
    EXPECT_EQ(f.job(run.id, "b").state, JobState::pending);
    EXPECT_EQ(e.changes().value(), seq);
    // The stale list delays the move and loses nothing: schedule reads the jobs itself, finds that
    // a passed and queues b.
    e.loops().schedule();
    EXPECT_EQ(f.job(run.id, "b").state, JobState::queued) << "the next pass reads afresh";
}

TEST(EngineAdvance, OnlyRunsFinishedAfterSubscribingAreBroadcast) {
    EngineFixture f;
    auto& e = f.open();
    auto early = f.make_run({{"a"}});
    finish(f, early.id, "a", JobState::success);
    // This run finishes while nobody is subscribed. A receiver starts empty and gets no replay, so
    // whoever needs the outcome of a given run has to subscribe before that run can finish.
    e.loops().advance(early);
    auto rx = e.finished().subscribe();
    EXPECT_FALSE(rx.try_recv());
    auto late = f.make_run({{"a"}});
    finish(f, late.id, "a", JobState::success);
    e.loops().advance(late);
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, late.id);
    EXPECT_EQ(got->state, RunState::success);
}

TEST(EngineAdvance, PrunesOldRunsWithTheirLogsAndKeptFiles) {
    EngineFixture f;
    auto& e = f.open();
    ASSERT_TRUE(e.update_settings([](config::Settings& s) { s.keep_runs = 2; }));
    std::vector<store::Run> runs;
    for (int i = 0; i < 4; ++i) {
        runs.push_back(f.make_run({{"a"}}));
        auto id = runs.back().id;
        // An output stream does not create missing directories, so the run's log and artifact
        // folders are made first. Both are keyed by run id, and the pruning is expected to remove
        // the two trees of a run together.
        fs::create_directories(e.data_dir() / "logs" / std::to_string(id));
        std::ofstream(e.log_path(id, 1)) << "log\n";
        fs::create_directories(e.artifact_dir(id, "a") / "dist");
        std::ofstream(e.artifact_dir(id, "a") / "dist" / "app.zip") << "zip";
    }
    // This run finishes first and would show if the limit were shared between pipelines. Together
    // with the three below, four finished runs would then compete for two places, and one of those
    // expected to stay would be gone.
    auto other = f.make_run({{"a"}}, "demo", "other");
    finish(f, other.id, "a", JobState::success);
    e.loops().advance(other);

    // Both threads of the fixture's blocking pool are kept busy: a file removed meanwhile was removed by the pass.
    PoolGate gate(f.runtime.pool(), 2);
    // Checked before the first advance: with a pool thread still free, the files could vanish
    // early and the check below that they outlive the pass would depend on timing.
    ASSERT_TRUE(gate.wait_held());
    // The first two finished runs fit within keep_runs = 2. The third makes one too many, so the
    // oldest of them, runs[0], loses its row during that last call.
    for (std::size_t i = 0; i < 3; ++i) {
        finish(f, runs[i].id, "a", JobState::success);
        e.loops().advance(runs[i]);
    }
    // Three finished, two kept: the first is gone; the fourth is still active and never pruned.
    EXPECT_FALSE(f.store().run(runs[0].id));
    EXPECT_TRUE(fs::exists(e.log_path(runs[0].id, 1))) << "its files go on the pool, after the pass";
    gate.open();
    // Removal happens on pool threads once they are free, with nothing to wait on directly, so the
    // test polls until both directories have disappeared.
    EXPECT_TRUE(wait_until([&] {
        return !fs::exists(e.data_dir() / "logs" / std::to_string(runs[0].id)) &&
               !fs::exists(e.data_dir() / "artifacts" / std::to_string(runs[0].id));
    }));
    for (std::size_t i = 1; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(f.store().run(runs[i].id));
        EXPECT_TRUE(fs::exists(e.log_path(runs[i].id, 1)));
        EXPECT_TRUE(fs::exists(e.artifact_dir(runs[i].id, "a") / "dist" / "app.zip"));
    }
    EXPECT_TRUE(f.store().run(other.id)) << "another pipeline's runs are not counted";
}

// The five jobs cover the states cancel_run can meet: pending, queued, running in this process,
// running on an agent, and already passed. Waiting jobs are ended on the spot, while running ones
// are merely told to stop, each by the channel that fits its executor.
TEST(EngineCancel, CancelsWaitingJobsAndStopsRunningOnesWhereTheyRun) {
    EngineFixture f;
    auto& e = f.open();
    auto run = f.make_run({{"pend"}, {"queue"}, {"here"}, {"there"}, {"done"}});
    finish(f, run.id, "queue", JobState::queued);
    finish(f, run.id, "here", JobState::running);
    finish(f, run.id, "there", JobState::running);
    finish(f, run.id, "done", JobState::success);
    auto here = f.job(run.id, "here");
    auto there = f.job(run.id, "there");
    f.store().set_job_executor(here.id, "local");
    f.store().set_job_executor(there.id, "alpha");
    // Stands in for what a local start does. The token is made before the cancel, so cancel_run
    // has to find it by job id and set it.
    auto token = e.loops().local().make_cancel_token(here.id);
    (void)f.run(e.loops().wake().wait(std::chrono::steady_clock::now()));
    auto seq = e.changes().value();

    EXPECT_TRUE(e.cancel_run(run.id));
    EXPECT_EQ(e.changes().value(), seq + 1);
    // Any earlier wake was consumed just before the cancel, so one found here was raised by
    // cancel_run. The scheduler needs it to advance the run to its final state promptly.
    EXPECT_TRUE(f.run(e.loops().wake().wait(std::chrono::steady_clock::now())));
    for (auto key : {"pend", "queue"}) {
        auto j = f.job(run.id, key);
        EXPECT_EQ(j.state, JobState::cancelled) << key;
        EXPECT_EQ(j.summary, "cancelled before it started") << key;
    }
    EXPECT_TRUE(token->load(std::memory_order_acquire));
    // The two channels stay apart: a job with the executor local is stopped through its token and
    // not reported as an agent's to cancel, while the one held by alpha is reported and has no
    // token here.
    EXPECT_FALSE(e.agent_should_cancel(here.id));
    EXPECT_TRUE(e.agent_should_cancel(there.id));
    EXPECT_EQ(f.job(run.id, "here").state, JobState::running) << "a running job ends where it runs";
    EXPECT_EQ(f.job(run.id, "done").state, JobState::success);
    EXPECT_EQ(f.store().run(run.id)->state, RunState::queued) << "the final state comes from advance";
}

TEST(EngineCancel, AQueuedRunEndsCancelledAtTheNextAdvance) {
    EngineFixture f;
    auto& e = f.open();
    auto rx = e.finished().subscribe();
    auto run = f.make_run({{"a"}, {"b", {"a"}}});
    EXPECT_TRUE(e.cancel_run(run.id));
    // The record passed in predates the cancel. The outcome comes from the stored jobs, which are
    // both cancelled by now, including b, whose need never ran.
    e.loops().advance(run);
    EXPECT_EQ(f.store().run(run.id)->state, RunState::cancelled);
    auto sent = rx.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->state, RunState::cancelled);

    auto seq = e.changes().value();
    // A cancel that finds nothing to do answers false and leaves the sequence alone, so clients
    // watching it are not woken for nothing.
    EXPECT_FALSE(e.cancel_run(run.id)) << "already finished";
    EXPECT_FALSE(e.cancel_run(987654)) << "no such run";
    EXPECT_EQ(e.changes().value(), seq);
}

TEST(EngineCancel, AJobStartedBetweenTheReadAndTheMoveIsStillStopped) {
    // The seam plays the rival: right after cancel_run read the jobs as waiting, a claim or a local start
    // moves one to running.
    struct Case {
        const char* what;
        std::string executor;
        bool token_before;  // the local start made its cancel token before the cancel arrived
    };
    const Case cases[] = {
        {"an agent's claim", "alpha", false},
        {"a local start", "local", true},
        {"a local start that had not yet made its token", "local", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The hook is part of the options given to open, so each case needs its own engine. The
        // variables above the options are captured by reference and filled in later, which works
        // because the hook first fires inside cancel_run, when eng and job_id are both set.
        EngineFixture f;
        std::int64_t job_id = 0;
        std::shared_ptr<std::atomic<bool>> token;
        engine::Engine* eng = nullptr;
        engine::Options o;
        o.hooks.before_cancel_moves = [&](std::int64_t) {
            auto& st = eng->store();
            // The job was queued when cancel_run read it, so its own move to cancelled must now
            // miss. It has to notice that and treat the job as a running one instead of taking it
            // for cancelled.
            ASSERT_TRUE(st.move_job(job_id, {JobState::queued}, JobState::running));
            st.set_job_executor(job_id, c.executor);
            if (c.token_before) token = eng->loops().local().make_cancel_token(job_id);
        };
        auto& e = f.open(o);
        eng = &e;
        auto run = f.make_run({{"a"}});
        finish(f, run.id, "a", JobState::queued);
        job_id = f.job(run.id, "a").id;

        EXPECT_TRUE(e.cancel_run(run.id));
        EXPECT_EQ(f.job(run.id, "a").state, JobState::running);
        if (c.executor == "local") {
            // In the last case no token existed when the cancel came. The request has to be
            // remembered by job id, so that a token made afterwards is already set when the job
            // receives it.
            if (!token) token = e.loops().local().make_cancel_token(job_id);  // the start goes on after the cancel
            EXPECT_TRUE(token->load(std::memory_order_acquire)) << "the local job learns of the cancel";
            EXPECT_FALSE(e.agent_should_cancel(job_id));
        } else {
            EXPECT_TRUE(e.agent_should_cancel(job_id)) << "the agent learns of it from its next reports";
        }
    }
}

TEST(EngineRetry, ResetsWhatFailedAndKeepsWhatPassed) {
    EngineFixture f;
    auto& e = f.open();
    auto run = f.make_run({{"build"}, {"test", {"build"}}, {"lint"}, {.key = "docs", .state = JobState::skipped}});
    // Queues build and lint, while test waits for build. Docs was stored as skipped without a
    // problem, meaning it was left out of this run from the start.
    e.loops().advance(run);
    finish(f, run.id, "lint", JobState::success);
    auto lint = f.job(run.id, "lint");
    std::vector<std::pair<std::string, std::int64_t>> kept = {{"dist/report.txt", 3}};
    f.store().add_artifacts(lint.id, kept);
    finish(f, run.id, "build", JobState::failed, "step 'make' failed");
    // Skips test with a problem text and finishes the run as failed, which gives the retry two
    // kinds of job to reset: one that failed and one that never got to start.
    e.loops().advance(run);
    ASSERT_EQ(f.store().run(run.id)->state, RunState::failed);
    (void)f.run(e.loops().wake().wait(std::chrono::steady_clock::now()));

    auto retried = e.retry_run(run.id);
    ASSERT_OK(retried);
    EXPECT_EQ(retried->state, RunState::queued);
    EXPECT_TRUE(f.run(e.loops().wake().wait(std::chrono::steady_clock::now())));
    // Build and test go back to pending and not straight to queued, since advance decides again
    // which may start. Docs stays skipped: it carries no problem, so there is nothing in it to
    // repeat.
    EXPECT_EQ(f.states(run.id),
              (std::map<std::string, std::string>{
                  {"build", "pending"}, {"test", "pending"}, {"lint", "success"}, {"docs", "skipped"}}));
    EXPECT_EQ(f.job(run.id, "build").problem, "");
    EXPECT_EQ(f.job(run.id, "test").problem, "");
    EXPECT_EQ(f.store().artifacts(run.id).size(), 1u) << "the passed job keeps its kept files";
}

TEST(EngineRetry, Refusals) {
    EngineFixture f;
    auto& e = f.open();
    // Job b is skipped without a problem and therefore does not count against the run, which is
    // why the refusal can say that every job passed.
    auto passed = f.make_run({{"a"}, {.key = "b", .state = JobState::skipped}});
    finish(f, passed.id, "a", JobState::success);
    e.loops().advance(passed);
    auto going = f.make_run({{"a"}});
    struct Case {
        std::int64_t id;
        std::string want;
    };
    const Case cases[] = {
        {passed.id, "every job of this run passed"},
        {going.id, "the run is still going"},
        {424242, "no run 424242"},
    };
    for (const auto& c : cases) {
        auto r = e.retry_run(c.id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.want);
    }
    // A refusal changes nothing: the finished run keeps its state and is not put back in the
    // queue.
    EXPECT_EQ(f.store().run(passed.id)->state, RunState::success);
}

}  // namespace
}  // namespace tarnwell::testing

namespace tarnwell::testing {
namespace {

// A run that finished with jobs still waiting (as a retry cut short by an older engine left some) is not one
// whose every job passed: a retry queues it again, and its waiting jobs move on.
TEST(EngineRetry, AFinishedRunWithWaitingJobsIsRetried) {
    // The finished state is forced onto a run whose jobs a and b are still pending. After the
    // retry, advance queues a, b goes on waiting for it, and c keeps its success.
    EngineFixture f;
    auto& e = f.open();
    auto run = f.make_run({{"a"}, {"b", {"a"}}, {.key = "c", .state = JobState::success}});
    f.store().set_run_state(run.id, RunState::failed);

    auto retried = e.retry_run(run.id);
    ASSERT_OK(retried);
    EXPECT_EQ(retried->state, RunState::queued);
    e.loops().advance(*retried);
    EXPECT_EQ(f.states(run.id),
              (std::map<std::string, std::string>{{"a", "queued"}, {"b", "pending"}, {"c", "success"}}));
}

TEST(EngineRetry, ARetriedJobStartsWithoutAnEarlierCancel) {
    EngineFixture f;
    auto& e = f.open();
    auto run = f.make_run({{"a"}});
    finish(f, run.id, "a", JobState::running);
    auto a = f.job(run.id, "a");
    f.store().set_job_executor(a.id, "local");
    // The cancel arrives before the local start made its token, then the job fails on its own.
    EXPECT_TRUE(e.cancel_run(run.id));
    ASSERT_TRUE(f.store().move_job(a.id, {JobState::running}, JobState::failed));
    // Finishes the run from the failed job, because a run that is still going would be refused a
    // retry.
    e.loops().advance(run);
    ASSERT_TRUE(e.retry_run(run.id));
    // Making the token imitates the start of the second attempt. If retry_run left the remembered
    // cancel in place, this token would come back already set, as it does for a job cancelled
    // before its token was made.
    EXPECT_FALSE(e.loops().local().make_cancel_token(a.id)->load()) << "the next attempt must not start cancelled";
}

}  // namespace
}  // namespace tarnwell::testing
