// A job on this machine from start to end through the job task: checkouts, kept files, steps and their log, the
// problem texts of every way a job fails, time-outs and cancels with the step's process group, masking, the
// commit statuses around it, jobs whose stored spec cannot be read, and SIGPIPE in the hosting process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "artifacts/kept.hpp"
#include "support/children.hpp"
#include "support/engine_fixture.hpp"
#include "support/http_server.hpp"
#include "support/ok.hpp"
#include "support/wait.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using store::JobState;

// The log's lines as "<kind> <text>", time stamps dropped.
std::vector<std::string> log_lines(const fs::path& p) {
    // Example: the row "170\to\tmade" has its first tab at 3, so the one-character kind is read at
    // 4 and the text from 6 on, past the second tab. The result is "o made". Text with tabs of its
    // own stays whole, since only the first tab is searched for.
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string row; std::getline(in, row);) {
        auto tab = row.find('\t');
        // A row that does not have the expected form is kept with a "?" in front, so that it shows
        // up as a difference in a comparison with the wanted lines instead of vanishing.
        if (tab == std::string::npos || tab + 2 > row.size()) {
            out.push_back("? " + row);
            continue;
        }
        out.push_back(row.substr(tab + 1, 1) + " " + row.substr(tab + 3));
    }
    return out;
}

// Compares whole lines, kind included. "x cancelled" does not match "e cancelled", and part of a
// message is not enough, so a negative check only rules out that exact line.
bool has_line(const std::vector<std::string>& lines, const std::string& want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// Builds the smallest spec the tests need. Secrets, kept files, needs and status context stay at
// their defaults until a test sets them. The limit of 60 is far above what these jobs take; the
// time-out test lowers it to 1.
model::JobSpec spec_of(std::string id, std::vector<model::StepSpec> steps) {
    model::JobSpec s;
    s.id = id;
    s.name = "Job " + id;
    s.steps = std::move(steps);
    s.timeout_min = 60;
    return s;
}

class LocalTest : public ::testing::Test {
protected:
    // The secrets file is chosen before the engine is opened. Tests that need a secret write
    // secrets.json themselves, and do so before they call open().
    void SetUp() override {
        clear_proxy_env();
        f.use_secrets_file();
    }

    // Opens the engine on a project whose repository is `repo` and brings its mirror up to date.
    void open(std::string repo = "", const std::string& extra = "") {
        // Must be worked out before the next line, which fills an empty repo with the local
        // origin; after that the two ways of opening could no longer be told apart.
        const bool github = !repo.empty();
        if (repo.empty()) repo = f.repo().origin_url();
        f.write_project("demo.yaml", project_yaml("demo", repo, "    - id: build\n      steps: [make]\n", extra));
        engine::Options o;
        // Commit statuses go to the test's own HTTP server, whose handlers and request log the
        // tests read.
        o.tools.github_api = gh_server.url();
        // The engine's waiting times are cut to fractions of a second. Some steps below are
        // written against these values: one leaves a process behind that sleeps a full second,
        // well past the 300 ms for draining.
        o.step_times.tick = std::chrono::milliseconds(20);
        o.step_times.grace = std::chrono::milliseconds(300);
        o.step_times.drain = std::chrono::milliseconds(300);
        o.step_times.minute = std::chrono::milliseconds(150);
        f.open(o);
        if (github) {
            // The project names GitHub, which tests never reach: its mirror is made from the local origin.
            git_sync(
                f.tmp.path(),
                {"clone", "--quiet", "--mirror", f.repo().origin_url(), (f.data / "mirrors" / "demo.git").string()},
                f.repo().env());
        } else {
            // Goes through the engine's own fetch, so the mirror is made the way it is in use. A
            // failed assertion here only leaves open(), not the test that called it.
            auto fetched = f.run(f.e().loops().fetch(*f.e().projects()->find("demo")));
            ASSERT_OK(fetched);
        }
    }

    // Stores a run of the given jobs, in order; live runs post statuses.
    store::Run stored(const std::vector<model::JobSpec>& specs, bool live = false) {
        // The commit is the head of the fixture's origin, which open() has brought into the
        // mirror, so a checkout of it can succeed. The test of a missing commit therefore builds
        // its run by hand.
        store::NewRun r;
        r.project = "demo";
        r.pipeline = "ci";
        r.event = "push";
        r.branch = "main";
        r.sha = f.main_sha();
        r.live = live;
        std::vector<store::NewJob> jobs;
        for (const auto& s : specs) {
            store::NewJob j;
            j.key = s.id;
            j.name = s.name;
            j.spec = s;
            jobs.push_back(std::move(j));
        }
        auto run = f.store().create_run(r, jobs);
        // Not an ASSERT, because a fatal assertion cannot be used in a function that returns a
        // value.
        EXPECT_OK(run);
        return *run;
    }

    // What start_local does before it spawns the job task.
    std::shared_ptr<std::atomic<bool>> start(const store::Job& job) {
        // The move names the states it may start from, so it also checks that the job was still
        // waiting. Starting the same job a second time fails here.
        EXPECT_TRUE(f.store().move_job(job.id, {JobState::pending, JobState::queued}, JobState::running));
        f.e().loops().local().set_local_slot(job.id);
        f.store().set_job_executor(job.id, "local");
        // Setting the returned flag to true is how a test cancels a job without going through
        // cancel_run.
        return f.e().loops().local().make_cancel_token(job.id);
    }

    // Runs the job task to its end and answers the job as stored then.
    store::Job run_job(const store::Run& run, const std::string& key) {
        // The copy handed to the task is read before start() and so still carries the state from
        // before the move to running, as does the one in spawn_job.
        auto job = f.job(run.id, key);
        auto token = start(job);
        f.run(f.e().loops().local().job_task(run, job, token));
        // Read again because the copy above is not updated by the task: state, problem, warnings
        // and log size are taken from the store.
        return *f.store().job(job.id);
    }

    // Starts the job task and returns at once.
    store::Job spawn_job(const store::Run& run, const std::string& key) {
        // The returned job is a snapshot from before the start. Callers use its id and read the
        // row again once finished() says so.
        auto job = f.job(run.id, key);
        auto token = start(job);
        f.e().loops().local().spawn_job_task(run, job, token);
        return job;
    }
    // A final state alone is not enough: the slot is still held while the final commit status is
    // posted. A test that went on at the state alone could find the slot taken in expect_ended.
    bool finished(std::int64_t job_id) {
        auto j = f.store().job(job_id);
        return j && j->state.is_final() && !f.e().loops().local().local_slot();
    }

    std::vector<std::string> lines(const store::Run& run, const store::Job& job) {
        return log_lines(f.e().log_path(run.id, job.id));
    }
    // Checks what every ended job shows: the outcome line last, the log closed and measured, the slot free.
    void expect_ended(const store::Run& run, const store::Job& job, const std::string& outcome_line) {
        // The job passed in must have been read after its end, because its log_bytes are compared
        // with the file as it is now. The emptiness check comes first, as back() needs at least
        // one line.
        auto all = lines(run, job);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back(), "e " + outcome_line);
        EXPECT_FALSE(f.e().loops().local().log_open(job.id));
        // With an error code file_size does not throw for a missing file but answers its largest
        // value, which becomes -1 in the cast. The comparison then fails as an ordinary
        // expectation.
        std::error_code ec;
        EXPECT_EQ(job.log_bytes, static_cast<std::int64_t>(fs::file_size(f.e().log_path(run.id, job.id), ec)));
        EXPECT_EQ(f.e().loops().local().local_slot(), std::nullopt);
        EXPECT_FALSE(fs::exists(f.data / "tmp" / std::to_string(job.id))) << "the script folder is removed";
    }

    // Members are destroyed in reverse order, so the HTTP server goes away before the fixture that
    // holds the engine.
    EngineFixture f;
    HttpServer gh_server;
};

// Two jobs of one run, run one after the other. The first keeps dist/app.txt as out/app.txt, the
// second asks for out to be put back under restored and prints the file, so "o made" proves the
// content made the whole trip.
TEST_F(LocalTest, AJobRunsItsStepsKeepsItsFilesAndTheNextOneGetsThemBack) {
    open();
    // The first step writes to stderr and the second to stdout; both end up as "o" lines. The
    // "##teamcity" lines are taken as messages and leave no raw line in the log, even with blanks
    // around them.
    auto make = spec_of("make", {{"build", "mkdir -p dist && echo made > dist/app.txt && echo building >&2"},
                                 {"report",
                                  "echo \"##teamcity[buildNumber '1.2.3']\"\n"
                                  "echo \"  ##teamcity[buildStatus text='all good']  \"\n"
                                  "echo \"##teamcity[message text='careful' status='WARNING']\"\n"
                                  "echo \"job=$TARNWELL_JOB sha=$TARNWELL_SHA\""}});
    make.artifacts = {"dist/app.txt => out"};
    auto use = spec_of("use", {{"show", "cat restored/app.txt"}});
    use.needs = {"make"};
    use.uses = {{"make", "out => restored", true}};
    auto run = stored({make, use});

    auto first = run_job(run, "make");
    EXPECT_EQ(first.state, JobState::success);
    EXPECT_EQ(first.problem, "");
    EXPECT_EQ(first.summary, "all good");
    EXPECT_EQ(first.warnings, 1);
    // Steps are counted from 0, so 1 is the second step, "report".
    EXPECT_EQ(first.step_index, 1);
    // The buildNumber message names the run, not the job, so it is looked up in the run's row.
    EXPECT_EQ(f.store().run(run.id)->label, "1.2.3");
    auto all = lines(run, first);
    // The list is compared as a whole, so an extra, missing or moved line fails the test. The
    // summary and the label have no line here, while the warning message shows up as "w careful"
    // in its place among the output.
    const std::vector<std::string> want = {
        "e checkout " + f.main_sha().substr(0, 10) + " in " + f.e().loops().local().workspace("demo", "ci").string(),
        "s build",
        "o building",
        "s report",
        "w careful",
        "o job=make sha=" + f.main_sha(),
        "e 1 artifact(s) kept",
        "e passed",
    };
    EXPECT_EQ(all, want);
    expect_ended(run, first, "passed");
    auto kept = f.store().artifacts(run.id);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].path, "out/app.txt");
    // "made" and the line feed that echo adds: 4 + 1 bytes.
    EXPECT_EQ(kept[0].size, 5);
    // The deadline is already reached, so the wait cannot sit out a later signal; the end of the
    // job must have given it.
    EXPECT_TRUE(f.run(f.e().loops().wake().wait(std::chrono::steady_clock::now()))) << "the scheduler is woken";

    auto second = run_job(run, "use");
    EXPECT_EQ(second.state, JobState::success);
    auto used = lines(run, second);
    EXPECT_TRUE(has_line(used, "e 1 file(s) of make put back (out => restored)"));
    EXPECT_TRUE(has_line(used, "o made"));
    expect_ended(run, second, "passed");
}

TEST_F(LocalTest, AFailedJobGetsTheProblemOfWhereItFailed) {
    open();
    struct Case {
        std::string name;
        std::vector<model::StepSpec> steps;
        std::string problem;
        std::string error_line;  // expected among the log's lines, when not empty
    };
    // The stored problem and the log line can differ: the exit code or signal stands only in the
    // log. A problem the step reported itself takes the place of the general text. In the third
    // case $$ is the shell's own process id, so the step kills itself.
    const Case cases[] = {
        {"the second step fails",
         {{"first", "true"}, {"second", "exit 3"}, {"third", "true"}},
         "step 'second' failed",
         "x step 'second' failed (exit code 3)"},
        {"a step reports its own problem",
         {{"first", "echo \"##teamcity[buildProblem description='tests broke']\"; exit 1"}},
         "tests broke",
         "x tests broke"},
        {"a step killed by a signal",
         {{"first", "kill -9 $$"}},
         "step 'first' failed",
         "x step 'first' failed (killed by a signal)"},
        {"a step without a name", {{"", "false"}}, "failed before its first step", ""},
    };
    // The cases share one engine, project and workspace, but each has a run and job of its own, so
    // a log or problem of an earlier case cannot satisfy a later one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = stored({spec_of("build", c.steps)});
        auto job = run_job(run, "build");
        EXPECT_EQ(job.state, JobState::failed);
        EXPECT_EQ(job.problem, c.problem);
        auto all = lines(run, job);
        if (!c.error_line.empty()) {
            EXPECT_TRUE(has_line(all, c.error_line));
        }
        // Tells something only in the first case, the one with a step named "third" behind the
        // failing one.
        EXPECT_FALSE(has_line(all, "s third")) << "no step runs after a failure";
        expect_ended(run, job, "failed");
        EXPECT_TRUE(f.store().artifacts(run.id).empty());
    }
}

// Four jobs that each fail at a different point before the first step: the script folder, the
// checkout, putting files back, and the work order. Each must end like any failed job and say in
// its problem what went wrong.
TEST_F(LocalTest, FailuresBeforeTheStepsBecomeTheProblem) {
    open();
    // A file where the script folders belong: the runner cannot make the job's folder.
    auto blocked = spec_of("blocked", {{"first", "true"}});
    auto run = stored({blocked});
    fs::create_directories(f.data);
    std::ofstream(f.data / "tmp") << "in the way";
    auto job = run_job(run, "blocked");
    // Taken away before the next job runs; otherwise the parts below would fail on this file too
    // and not for the reason they are about.
    fs::remove(f.data / "tmp");
    EXPECT_EQ(job.state, JobState::failed);
    EXPECT_EQ(job.problem, "failed before its first step");
    expect_ended(run, job, "failed");

    // A commit the mirror does not have.
    store::NewRun bad;
    // Built by hand because stored() fills in a commit that exists. Forty times 'e' has the form
    // of a full commit id, so the request gets as far as git.
    bad.project = "demo";
    bad.pipeline = "ci";
    bad.event = "push";
    bad.sha = std::string(40, 'e');
    store::NewJob row;
    row.key = "build";
    row.name = "Build";
    row.spec = spec_of("build", {{"first", "true"}});
    auto bad_run = f.store().create_run(bad, {row});
    ASSERT_TRUE(bad_run);
    auto bad_job = run_job(*bad_run, "build");
    EXPECT_EQ(bad_job.state, JobState::failed);
    // Only the start is fixed, since what follows comes from git. The exact text is then compared
    // with the log, which must carry the same words as the store.
    EXPECT_TRUE(bad_job.problem.starts_with("checkout failed: git ")) << bad_job.problem;
    EXPECT_TRUE(has_line(lines(*bad_run, bad_job), "x " + bad_job.problem));

    // Kept files of a job that kept none cannot be put back... they simply are not there; a rule that does
    // not parse is the restore's error.
    auto broken = spec_of("broken", {{"first", "true"}});
    broken.uses = {{"make", "", false}};
    auto broken_run = stored({broken});
    auto broken_job = run_job(broken_run, "broken");
    EXPECT_EQ(broken_job.state, JobState::failed);
    EXPECT_FALSE(broken_job.problem.empty());
    // The general text would mean that the cause was lost on the way, so any other non-empty text
    // is accepted.
    EXPECT_NE(broken_job.problem, "failed before its first step");
    EXPECT_FALSE(has_line(lines(broken_run, broken_job), "s first"));

    // A trusted branch the mirror does not have: the work order cannot be made.
    auto trusting = spec_of("trusting", {{"first", "true"}});
    trusting.trusted = model::TrustedCheckout{"nope", "trusted"};
    auto trusting_run = stored({trusting});
    auto trusting_job = run_job(trusting_run, "trusting");
    const std::string no_branch = "the repository has no branch 'nope' to take the pipeline from";
    EXPECT_EQ(trusting_job.problem, no_branch);
    auto trusting_lines = lines(trusting_run, trusting_job);
    EXPECT_EQ(std::count(trusting_lines.begin(), trusting_lines.end(), "x " + no_branch), 2)
        << "the problem's own line and the error line";
    expect_ended(trusting_run, trusting_job, "failed");
}

TEST_F(LocalTest, TooLittleDiskFailsTheJobBeforeAnyCheckout) {
    open();
    // 2^40 GB is 1099511627776 GB, more than a disk holds, so the check fails on whatever machine
    // runs the test.
    auto saved = f.e().update_settings([](config::Settings& s) { s.min_free_gb = 1ull << 40; });
    ASSERT_TRUE(saved);
    auto run = stored({spec_of("build", {{"first", "true"}})});
    // open() has already run git for the mirror. Clearing the record here makes an empty one below
    // mean that the job itself ran no git command.
    f.git_log.clear();
    auto job = run_job(run, "build");
    EXPECT_EQ(job.state, JobState::failed);
    // Measured a second time, after the job. The message counts whole GB, so the comparison holds
    // as long as the free space does not cross a GB boundary between the two readings.
    auto free = runner::free_gb(f.e().loops().local().workspace("demo", "ci"));
    ASSERT_TRUE(free);
    EXPECT_EQ(job.problem, "only " + std::to_string(*free) + " GB of disk is free; a job needs " +
                               std::to_string(1ull << 40) + " GB");
    EXPECT_TRUE(f.git_log.calls().empty()) << "no checkout";
    expect_ended(run, job, "failed");
}

TEST_F(LocalTest, TheProjectGoneFailsTheJob) {
    open();
    auto run = stored({spec_of("build", {{"first", "true"}})});
    // The run is stored while the project still exists. Removing the file is not enough by itself:
    // reload() makes the engine read the folder again, and the job then starts for a name that is
    // no longer known.
    fs::remove(f.data / "projects" / "demo.yaml");
    f.e().reload();
    f.git_log.clear();
    auto job = run_job(run, "build");
    EXPECT_EQ(job.state, JobState::failed);
    EXPECT_EQ(job.problem, "the project 'demo' is gone");
    EXPECT_TRUE(f.git_log.calls().empty());
    expect_ended(run, job, "failed");
}

TEST_F(LocalTest, AJobThatRunsTooLongIsStopped) {
    open();
    // exec replaces the shell with sleep under the same process id, so the number in the pid file
    // belongs to the process that has to be gone at the end.
    auto spec = spec_of("slow", {{"first", "true"}, {"wait", "echo $$ > pid; exec sleep 30"}});
    spec.timeout_min = 1;  // one shortened minute
    auto run = stored({spec});
    const auto started = spawn_job(run, "slow");
    // The limit is measured on the engine's clock, which only moves here: once the second step runs.
    auto pid = pid_in(f.e().loops().local().workspace("demo", "ci") / "pid", std::chrono::seconds(30));
    ASSERT_GT(pid, 0);
    // Moved only after the pid file shows the second step at work. An earlier step forward could
    // use up the limit during the checkout or the first step and test something else.
    f.clock->advance(std::chrono::minutes(1));
    ASSERT_TRUE(wait_until([&] { return finished(started.id); }, std::chrono::seconds(30)));
    auto job = *f.store().job(started.id);
    // A time-out is not a state of its own: the row says failed, and only the problem and the
    // outcome line "timed out" tell it from a failing step.
    EXPECT_EQ(job.state, JobState::failed);
    EXPECT_EQ(job.problem, "stopped after 1 min: it ran longer than its limit");
    auto all = lines(run, job);
    EXPECT_TRUE(has_line(all, "x stopped: the job ran longer than 1 min"));
    expect_ended(run, job, "timed out");
    EXPECT_TRUE(wait_until([&] { return gone_now(pid); }));
}

TEST_F(LocalTest, ACancelStopsTheStepAndItsWholeGroup) {
    open();
    struct Case {
        std::string name;
        std::string run;
    };
    // Both scripts write child before pid, so once pid can be read the other number is there too.
    // An ignored signal stays ignored in the programs a shell starts, so in the second case
    // neither the shell nor its sleep ends on SIGTERM and stronger means are needed.
    const Case cases[] = {
        {"a step that stops when asked", "sleep 30 & echo $! > child; echo $$ > pid; wait"},
        {"a step that ignores SIGTERM", "trap '' TERM; sleep 30 & echo $! > child; echo $$ > pid; wait; wait"},
    };
    const auto ws = [&] { return f.e().loops().local().workspace("demo", "ci"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The workspace is shared by both cases. With the old file in place the wait below would
        // end at once on the first case's number, and the cancel could arrive before the new step
        // runs. The child file may stay, as it is rewritten before pid.
        fs::remove(ws() / "pid");
        auto run = stored({spec_of("build", {{"wait", c.run}, {"after", "echo never"}})});
        auto job = spawn_job(run, "build");
        ASSERT_TRUE(wait_until([&] { return pid_in(ws() / "pid") > 0; }, std::chrono::seconds(30)));
        auto pid = pid_in(ws() / "pid"), child = pid_in(ws() / "child");
        // Cancels by run, not by job: the call has to find the running job and reach its step by
        // itself.
        EXPECT_TRUE(f.e().cancel_run(run.id));
        ASSERT_TRUE(wait_until([&] { return finished(job.id); }, std::chrono::seconds(30)));
        auto ended = *f.store().job(job.id);
        EXPECT_EQ(ended.state, JobState::cancelled);
        auto all = lines(run, ended);
        EXPECT_TRUE(has_line(all, "x cancelled"));
        EXPECT_FALSE(has_line(all, "s after"));
        expect_ended(run, ended, "cancelled");
        // The child is a separate process that would sleep on for 30 seconds if only the shell
        // were stopped, so both numbers are checked.
        EXPECT_TRUE(wait_until([&] { return gone_now(pid) && gone_now(child); })) << "nothing of the group is left";
    }
}

TEST_F(LocalTest, ACancelBeforeTheStepsEndsTheJobAfterItsCheckout) {
    open();
    auto run = stored({spec_of("build", {{"first", "echo ran"}})});
    auto job = f.job(run.id, "build");
    auto token = start(job);
    // Set before the task begins, so the job is cancelled from its very first moment, without any
    // race against a running step.
    token->store(true);
    f.run(f.e().loops().local().job_task(run, job, token));
    auto ended = *f.store().job(job.id);
    EXPECT_EQ(ended.state, JobState::cancelled);
    auto all = lines(run, ended);
    // The size check keeps the index in range and demands a line before "x cancelled" and the
    // outcome, so at least three in all. The exact text of the earlier lines is left open.
    EXPECT_TRUE(all.size() >= 3 && all[all.size() - 2] == "x cancelled");
    EXPECT_FALSE(has_line(all, "s first"));
    expect_ended(run, ended, "cancelled");
}

// The step ends at once but leaves a subshell behind that writes a second later. It ignores
// SIGPIPE and goes on after a failed echo, so that it reaches the touch even when nobody reads its
// output any more.
TEST_F(LocalTest, OutputOfSomethingTheStepLeftRunningNeverFollowsTheOutcome) {
    open();
    auto run = stored({spec_of(
        "build",
        {{"first", "(trap '' PIPE; sleep 1; echo late || true; touch late-done) & echo $! > bg; echo early"}})});
    auto job = run_job(run, "build");
    EXPECT_EQ(job.state, JobState::success);
    const auto ws = f.e().loops().local().workspace("demo", "ci");
    auto bg = pid_in(ws / "bg");
    // Waits until the late write has been tried. Looking at the log before that would find no
    // "late" line whatever the engine does.
    ASSERT_TRUE(wait_until([&] { return fs::exists(ws / "late-done"); }));
    EXPECT_TRUE(wait_until([&] { return gone_now(bg); }));
    auto all = lines(run, job);
    EXPECT_TRUE(has_line(all, "o early"));
    EXPECT_FALSE(has_line(all, "o late"));
    // The size stored at the job's end is compared with the file once more, now after the late
    // write, so bytes added without a whole line would show as well.
    expect_ended(run, *f.store().job(job.id), "passed");
}

TEST_F(LocalTest, SecretsAreMaskedInTheLogAlsoAcrossALongLinesCut) {
    const std::string secret = "hunter2-is-a-great-secret";
    // Written before open(), so that the engine finds it from the start. The key is the project
    // and the name; the step sees the value as $API_KEY because the spec lists that name.
    std::ofstream(f.tmp / "secrets.json") << nlohmann::json{{"demo/API_KEY", secret}}.dump();
    open();
    // The secret has 25 characters and follows 16370 others, so it covers bytes 16371 to 16395: 14
    // of them lie before the cut and 11 after it. Masking each piece alone would miss it, as
    // neither piece holds the whole value.
    auto spec = spec_of("build", {{"say",
                                   "echo \"key: $API_KEY\"\n"
                                   // The secret straddles the 16384th byte of one long line.
                                   "head -c 16370 /dev/zero | tr '\\0' a; printf '%s' \"$API_KEY\"; echo tail\n"
                                   "echo \"##teamcity[buildStatus text='with $API_KEY']\""}});
    spec.secrets = {"API_KEY"};
    auto run = stored({spec});
    auto job = run_job(run, "build");
    EXPECT_EQ(job.state, JobState::success);
    const std::string mask(secrets::Masker::kMask);
    EXPECT_EQ(job.summary, "with " + mask);
    auto text = read_file(f.e().log_path(run.id, job.id));
    // Looks for the first 12 characters instead of the whole secret: a cut after 14 would leave
    // these readable although the full value is nowhere in one piece.
    EXPECT_EQ(text.find(secret.substr(0, 12)), std::string::npos);
    EXPECT_EQ(text.find(secret.substr(secret.size() - 12)), std::string::npos);
    EXPECT_NE(text.find("\to\tkey: " + mask + "\n"), std::string::npos);
    // The script uses the secret three times, but the third use goes into the summary, which has
    // no log line. Two masks therefore also show that the long line's secret was replaced once and
    // not in two halves.
    std::size_t masks = 0;
    for (std::size_t at = 0; (at = text.find(mask, at)) != std::string::npos; at += mask.size())
        ++masks;
    EXPECT_EQ(masks, 2u) << "the echo and the long line";
}

TEST_F(LocalTest, AKeptFileWhoseNameHidesWhatItIsOrHoldsASecretIsLeftOutWithAWarning) {
    const std::string secret = "kept-name-secret-5a1f";
    std::ofstream(f.tmp / "secrets.json") << nlohmann::json{{"demo/API_KEY", secret}}.dump();
    open();
    // The shell's printf turns the octal bytes into U+202E, which makes the text after it display
    // from right to left: "report", the character and "txt.exe" look like "reportexe.txt". The
    // other odd name contains the secret's value itself.
    auto spec = spec_of("build", {{"write",
                                   "mkdir -p out && echo 1 > out/plain.txt && echo 2 > \"out/$API_KEY.txt\" && "
                                   "echo 3 > \"out/$(printf 'report\\342\\200\\256txt.exe')\""}});
    spec.secrets = {"API_KEY"};
    spec.artifacts = {"out/** => out"};
    auto run = stored({spec});
    auto job = run_job(run, "build");
    EXPECT_EQ(job.state, JobState::success);
    // One warning for each file left out. Neither turns the job into a failed one, and the plain
    // file beside them is still kept.
    EXPECT_EQ(job.warnings, 2);
    const std::string mask(secrets::Masker::kMask);
    auto all = lines(run, job);
    EXPECT_TRUE(has_line(all,
                         "w artifacts: out/report<U+202E>txt.exe is not kept: its path holds a control or "
                         "format character"));
    EXPECT_TRUE(has_line(all, "w artifacts: out/" + mask + ".txt is not kept: its path holds a secret value"));
    EXPECT_TRUE(has_line(all, "e 1 artifact(s) kept"));
    auto kept = f.store().artifacts(run.id);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].path, "out/plain.txt");
    // The folder is checked besides the store's list, since a file that was copied but not listed
    // would still lie there under its telling name.
    EXPECT_EQ(artifacts::files_under(f.e().artifact_dir(run.id, "build")).size(), 1u);
    EXPECT_EQ(read_file(f.e().log_path(run.id, job.id)).find(secret), std::string::npos);
}

TEST_F(LocalTest, CommitStatusesGoPendingThenFinal) {
    struct Posted {
        nlohmann::json body;
        // The slot at the moment the request arrives, which cannot be seen afterwards because the
        // job has given it up by then.
        std::optional<std::int64_t> slot;
    };
    // The handler is called by the server, not by the test's own code, so both sides take this
    // lock before they touch the list.
    std::mutex mu;
    std::vector<Posted> posted;
    gh_server.on("POST", "/repos/acme/demo/statuses/" + f.main_sha(), [&](const HttpRequest& r) {
        std::lock_guard lock(mu);
        posted.push_back({nlohmann::json::parse(r.body), f.e().loops().local().local_slot()});
        return HttpReply{201, "{}"};
    });
    std::ofstream(f.tmp / "secrets.json") << nlohmann::json{{"demo/GH", "ghp_project"}}.dump();
    // The extra lines name the secret GH as the project's token. Its value has to turn up in the
    // Authorization header, which is checked after the loop.
    open("https://github.com/acme/demo.git", "github:\n  token: GH\n");

    struct Case {
        std::string name;
        std::string step;
        std::string state, description;
    };
    // An empty step stands for the cancelled case. A failed job is posted as "failure" and a
    // cancelled one as "error". The description is the summary if a passed job has one, the
    // problem if it failed.
    const Case cases[] = {
        {"passed with a summary", "echo \"##teamcity[buildStatus text='42 tests']\"", "success", "42 tests"},
        {"passed without one", "true", "success", "passed"},
        {"failed", "exit 2", "failure", "step 'first' failed"},
        {"cancelled", "", "error", "cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = spec_of("build", {{"first", c.step.empty() ? "true" : c.step}});
        spec.status_context = "tarnwell/build";
        auto run = stored({spec}, true);
        auto job = f.job(run.id, "build");
        auto token = start(job);
        if (c.step.empty()) token->store(true);
        {
            // The lock is given back before the job runs. Held any longer, it would block the
            // handler, and the job would wait for an answer to its first post.
            std::lock_guard lock(mu);
            posted.clear();
        }
        f.run(f.e().loops().local().job_task(run, job, token));
        std::lock_guard lock(mu);
        // The list was emptied for this case, so two means exactly one post at the start and one
        // at the end, in that order.
        ASSERT_EQ(posted.size(), 2u);
        EXPECT_EQ(posted[0].body["state"], "pending");
        EXPECT_EQ(posted[0].body["description"], "running");
        EXPECT_EQ(posted[0].body["context"], "tarnwell/build");
        EXPECT_EQ(posted[1].body["state"], c.state);
        EXPECT_EQ(posted[1].body["description"], c.description);
        EXPECT_EQ(posted[1].body["context"], "tarnwell/build");
        EXPECT_EQ(posted[1].slot, job.id) << "the slot is held while the final status is posted";
    }
    auto sent = gh_server.requests().back();
    EXPECT_EQ(sent.header("Authorization"), "Bearer ghp_project");

    // A run started by hand posts nothing.
    auto spec = spec_of("build", {{"first", "true"}});
    spec.status_context = "tarnwell/build";
    auto manual = stored({spec}, false);
    // Empties the server's own record, so that the count below covers this run alone. The status
    // context is set as before; the run differs in not being live.
    gh_server.clear_log();
    run_job(manual, "build");
    EXPECT_EQ(gh_server.requests().size(), 0u);
}

// Overwrites a stored job's spec with text that does not decode, as a damaged database or one written by
// another version would hold it; through a connection of its own, since the store never writes such a row.
void break_spec(const fs::path& db_file, std::int64_t job_id) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
    // The engine has the same database open. With a time-out, a lock it holds for a moment is
    // waited for instead of failing the update at once.
    sqlite3_busy_timeout(db, 10000);
    const std::string sql = "UPDATE jobs SET spec = '{\"id\":' WHERE id = " + std::to_string(job_id);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    // An UPDATE that matches no row also succeeds, so without this count a wrong id would leave
    // the spec whole and the test would go on with a sound job.
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
}

const std::string kUnreadable = "the job's stored description cannot be read";

TEST_F(LocalTest, AJobWhoseStoredSpecCannotBeReadFailsBeforeAnyStep) {
    open();
    auto run = stored({spec_of("build", {{"first", "echo ran"}}), spec_of("after", {{"first", "true"}})});
    // Done after the run is stored and before run_job reads the row, so the task meets the broken
    // spec as it would on a real start.
    break_spec(f.data / "tarnwell.db", f.job(run.id, "build").id);
    f.git_log.clear();
    auto job = run_job(run, "build");
    EXPECT_EQ(job.state, JobState::failed);
    EXPECT_EQ(job.problem, kUnreadable);
    EXPECT_TRUE(has_line(lines(run, job), "x " + kUnreadable));
    EXPECT_TRUE(f.git_log.calls().empty()) << "no checkout";
    expect_ended(run, job, "failed");

    // Brings the second job to its end too, so no job of the run is still open when advance()
    // works out the state. One failed job among ended ones makes the whole run failed.
    run_job(run, "after");
    f.e().loops().advance(*f.store().run(run.id));
    EXPECT_EQ(f.store().run(run.id)->state, store::RunState::failed);
}

TEST_F(LocalTest, AnAgentCannotPassAJobWhoseStoredSpecCannotBeRead) {
    open();
    auto run = stored({spec_of("build", {{"first", "true"}})});
    break_spec(f.data / "tarnwell.db", f.job(run.id, "build").id);
    auto job = f.job(run.id, "build");
    // Asks for the work order directly, the point at which a job would be handed out, without
    // starting anything.
    auto work = f.run(f.e().loops().local().work_for(*f.e().projects()->find("demo"), run, job));
    ASSERT_FALSE(work) << "no work order goes out for it";
    EXPECT_EQ(work.error().text(), kUnreadable);

    // An agent that claimed it anyway and says it passed.
    ASSERT_TRUE(f.store().move_job(job.id, {JobState::pending, JobState::queued}, JobState::running));
    f.store().set_job_executor(job.id, "mac-mini");
    // Read again so that finish_job gets the row with its new state and executor. No local slot is
    // taken here, because the job counts as running on another machine.
    job = f.job(run.id, "build");
    // The reported success must not stand: the job ends as failed, with the same problem as when
    // it runs on this machine, and the outcome line follows the corrected state.
    f.run(f.e().loops().local().finish_job(run, job, runner::Outcome::success));
    auto ended = *f.store().job(job.id);
    EXPECT_EQ(ended.state, JobState::failed);
    EXPECT_EQ(ended.problem, kUnreadable);
    auto all = lines(run, ended);
    EXPECT_TRUE(has_line(all, "x " + kUnreadable));
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "e failed");
    EXPECT_FALSE(f.e().loops().local().log_open(job.id));
}

// A keychain write to a tool that quits before it reads its script, in a process of its own whose SIGPIPE
// starts at the default: this test program ignores it, so the probe would prove nothing here. The script is
// larger than a pipe holds, so the write is still going when the tool quits, however fast either side is.
void write_to_a_tool_that_quits(bool hosting) {
    ::signal(SIGPIPE, SIG_DFL);
    // Comes after the reset to the default, which would otherwise undo it. This one call is the
    // whole difference between the two probes.
    if (hosting) engine::ignore_sigpipe();
    Tools quitter;
    quitter.security = "/bin/true";
    // The script is 2^20 characters and a line feed, just over 1 MiB, while a Linux pipe holds 64
    // KiB by default. /bin/true exits without reading any of it.
    auto unread = secrets::keychain_script(quitter, std::string(1 << 20, '#') + "\n");
    // Leaves at once, without destructors or exit handlers. The code is 0 only for the broken-pipe
    // error; another error, or a write that succeeded, gives 1 and fails the expectation in the
    // parent.
    std::_Exit(!unread && unread.error().text() == "Broken pipe (os error 32)" ? 0 : 1);
}

TEST(HostingTest, AWriteToAChildThatQuitFailsInsteadOfEndingTheProcess) {
    // In this style the child starts the test program afresh and runs this one test, instead of
    // going on from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(write_to_a_tool_that_quits(false), ::testing::KilledBySignal(SIGPIPE), "")
        << "without it the write ends the process";
    // The first probe has shown that the signal really strikes, so a clean exit here can be put
    // down to ignore_sigpipe().
    EXPECT_EXIT(write_to_a_tool_that_quits(true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwell::testing
