// Hammered races: two parties let go at the same moment on one run or job, many rounds each, and after every
// round the jobs' states, their owners and this machine's slot are checked. Bounded in time as well as in
// rounds: a slow machine (or the ThreadSanitizer build) plays fewer rounds and checks the ones it played.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"
#include "support/ok.hpp"
#include "support/wait.hpp"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;
using store::JobState;
using store::RunState;

constexpr int kRounds = 10000;
constexpr auto kHammerTime = 20s;

// Runs a and b on two threads released together, and waits for both.
void together(const std::function<void()>& a, const std::function<void()>& b) {
    std::atomic<int> ready{0};
    auto gate = [&](const std::function<void()>& fn) {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        fn();
    };
    std::thread ta(gate, a), tb(gate, b);
    ta.join();
    tb.join();
}

// Plays rounds until kRounds or the time is up; a round answers false to stop after a failed check.
int hammer(const std::function<bool(int)>& round) {
    const auto until = std::chrono::steady_clock::now() + kHammerTime;
    int done = 0;
    while (done < kRounds && std::chrono::steady_clock::now() < until) {
        if (!round(done)) break;
        ++done;
    }
    return done;
}

// What the state machine allows a job to look like at rest, and what its run's state allows; empty when all
// is well. Call once nothing moves any more (every party of the round has returned and the run was advanced).
std::string violations(EngineFixture& f, std::int64_t run_id) {
    std::string out;
    auto run = f.store().run(run_id);
    if (!run) return "the run is gone";
    bool all_final = true;
    for (const auto& j : f.store().jobs(run_id)) {
        const std::string who = j.key + " (" + std::string(j.state.as_str()) + "): ";
        all_final = all_final && j.state.is_final();
        if (j.state == JobState::running) {
            if (j.executor.empty() || !j.started_at) out += who + "runs without an owner or a start; ";
        } else if (j.state == JobState::pending || j.state == JobState::queued) {
            if (!j.executor.empty() || j.finished_at) out += who + "waits with an owner or an end; ";
        } else {
            if (!j.finished_at) out += who + "ended without an end time; ";
            if (j.state == JobState::success && !j.problem.empty()) out += who + "passed with a problem; ";
            if (j.state == JobState::failed && j.problem.empty()) out += who + "failed without a problem; ";
        }
        if (j.state.is_final() && f.e().loops().local().log_open(j.id)) out += who + "its log is still open; ";
    }
    if (run->state.is_final() && !all_final) out += "the run ended with a job not final; ";
    if (!run->state.is_final() && all_final) out += "the run stays active with every job final; ";
    return out;
}

// Advances the run until it settles and checks it; the local slot must empty once nothing runs here.
bool settled(EngineFixture& f, std::int64_t run_id, int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bool quiet = wait_until(
        [&] {
            for (const auto& j : f.store().jobs(run_id))
                if (j.state == JobState::running) return false;
            return !f.e().loops().local().local_slot().has_value();
        },
        60s);
    EXPECT_TRUE(quiet) << "a job still runs, or the local slot is held with nothing running";
    if (auto run = f.store().run(run_id)) f.e().loops().advance(*run);
    auto v = violations(f, run_id);
    EXPECT_EQ(v, "");
    return quiet && v.empty();
}

class Races : public EngineFixture {
public:
    void prepare(engine::Options o = {}) {
        write_project("demo.yml",
                      project_yaml("demo", repo().origin_url(), "    - id: build\n      steps: [\"true\"]\n"));
        open(std::move(o));
    }
    store::Run queued_run() { return make_run({{"only", {}, JobState::queued}}); }
    store::Token agent(const std::string& name) { return stored_agent(name); }
};

TEST(Races, StartAndCancelOfOneRun) {
    Races f;
    f.prepare();
    int rounds = hammer([&](int round) {
        auto run = f.queued_run();
        auto job = f.job(run.id, "only");
        bool started = false, cancelled = false;
        together([&] { started = f.e().loops().start_local(run, job); }, [&] { cancelled = f.e().cancel_run(run.id); });
        if (!settled(f, run.id, round)) return false;
        auto after = f.job(run.id, "only");
        // Whoever moved the job first owns it: a cancel that came first leaves nothing to start.
        EXPECT_EQ(after.executor, started ? "local" : "") << "round " << round;
        EXPECT_TRUE(cancelled);
        if (!started) {
            EXPECT_EQ(after.state, JobState::cancelled);
        }
        return !::testing::Test::HasFailure();
    });
    std::printf("start_and_cancel_rounds=%d\n", rounds);
    EXPECT_GT(rounds, 0);
}

TEST(Races, AClaimAndThisMachineOnOneQueuedJob) {
    Races f;
    engine::Options o;
    o.claim_wait = 20ms;  // how long the loser's claim waits before it answers none
    f.prepare(std::move(o));
    auto token = f.agent("runner");
    int rounds = hammer([&](int round) {
        auto run = f.queued_run();
        auto job = f.job(run.id, "only");
        bool local = false;
        std::optional<exec::Work> work;
        together([&] { local = f.e().loops().start_local(run, job); }, [&] { work = f.run(f.e().claim(token)); });
        EXPECT_NE(local, work.has_value())
            << "round " << round << ": the job was given " << (local ? "twice" : "to nobody");
        EXPECT_EQ(f.job(run.id, "only").executor, local ? "local" : "runner");
        if (work) {
            EXPECT_TRUE(f.store().move_job(job.id, {JobState::running}, JobState::success));
        }
        if (!settled(f, run.id, round)) return false;
        return !::testing::Test::HasFailure();
    });
    std::printf("claim_and_local_rounds=%d\n", rounds);
    EXPECT_GT(rounds, 0);
}

TEST(Races, TheReaperAndAFinishingAgentJob) {
    Races f;
    engine::Options o;
    o.claim_wait = 20ms;
    f.prepare(std::move(o));
    // Never seen by the engine, so the reaper takes its job at once.
    auto token = f.agent("quiet");
    int rounds = hammer([&](int round) {
        auto run = f.queued_run();
        auto work = f.run(f.e().claim(token));
        EXPECT_TRUE(work) << "round " << round;
        if (!work) return false;
        auto job = *f.store().job(work->job_id);
        auto stored = *f.store().run(run.id);
        together([&] { f.e().loops().reap_lost_agents(); },
                 [&] { f.run(f.e().loops().local().finish_job(stored, job, runner::Outcome::success)); });
        if (!settled(f, run.id, round)) return false;
        auto after = f.job(run.id, "only");
        if (after.state == JobState::failed)
            EXPECT_EQ(after.problem, "the agent quiet stopped answering while it ran this job");
        else
            EXPECT_EQ(after.state, JobState::success);
        return !::testing::Test::HasFailure();
    });
    std::printf("reaper_and_finish_rounds=%d\n", rounds);
    EXPECT_GT(rounds, 0);
}

TEST(Races, RetryDuringCancel) {
    Races f;
    f.prepare();
    int rounds = hammer([&](int round) {
        auto run = f.make_run({{"only", {}, JobState::failed}, {"next", {"only"}, JobState::skipped}});
        f.store().set_job_problem(f.job(run.id, "only").id, "step 'step' failed");
        f.store().set_job_problem(f.job(run.id, "next").id, "a job it needs failed");
        f.store().set_run_state(run.id, RunState::failed);
        bool retried = false;
        together([&] { retried = f.e().retry_run(run.id).has_value(); }, [&] { f.e().cancel_run(run.id); });
        EXPECT_TRUE(retried) << "round " << round;
        if (!settled(f, run.id, round)) return false;
        // Whatever the retry left waiting is cancelled now, so no later round's scan finds it.
        f.e().cancel_run(run.id);
        return settled(f, run.id, round);
    });
    std::printf("retry_during_cancel_rounds=%d\n", rounds);
    EXPECT_GT(rounds, 0);
}

TEST(Races, AReloadDuringARunsStart) {
    Races f;
    f.prepare();
    ASSERT_OK(f.run(f.e().loops().fetch(*f.e().projects()->find("demo"))));
    const std::string one = "    - id: build\n      steps: [\"true\"]\n";
    const std::string two = one + "    - id: test\n      needs: [build]\n      steps: [\"true\"]\n";
    int rounds = hammer([&](int round) {
        // The project file alternates, so every reload swaps a different snapshot in.
        f.write_project("demo.yml", project_yaml("demo", f.repo().origin_url(), round % 2 ? one : two));
        Result<store::Run> started = fail("not started");
        together([&] { f.e().reload(); },
                 [&] {
                     engine::StartRun req;
                     req.project = "demo";
                     req.pipeline = "ci";
                     req.note = "race";
                     req.fetched = true;
                     started = f.run(f.e().start_run(std::move(req)));
                 });
        EXPECT_OK(started) << "round " << round;
        if (!started) return false;
        // The run's jobs come from one snapshot or the other, never a mix.
        std::vector<std::string> keys;
        for (const auto& j : f.store().jobs(started->id))
            keys.push_back(j.key);
        EXPECT_TRUE(keys == std::vector<std::string>{"build"} || keys == (std::vector<std::string>{"build", "test"}))
            << "round " << round;
        f.e().cancel_run(started->id);
        return settled(f, started->id, round) && !::testing::Test::HasFailure();
    });
    std::printf("reload_during_start_rounds=%d\n", rounds);
    EXPECT_GT(rounds, 0);
}

}  // namespace
}  // namespace tarnwell::testing
