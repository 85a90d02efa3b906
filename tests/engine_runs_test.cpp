// Starting runs: refs, pull requests, the job choice, parameters, path filters and what is stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "support/engine_fixture.hpp"
#include "support/ok.hpp"

// Its own namespace: a unity build compiles this file beside its neighbours.
namespace tarnwell::testing::run_cases {
namespace {

using engine::StartRun;
using model::Event;
using store::JobState;

// The jobs of the pipeline ci. Their order matters, because the expectations compare the stored
// jobs position by position and one takes docs as the last. The on list of deploy has no pull
// request in it, and docs has a path filter.
constexpr const char* kJobs =
    "    - id: build\n      steps: [make]\n"
    "    - id: test\n      needs: [build]\n      steps: [make test]\n"
    "    - id: deploy\n      needs: [build]\n      on: [push, manual]\n      steps: [make deploy]\n"
    "    - id: docs\n      paths: ['docs/**']\n      steps: [make docs]\n";

// Appended directly after kJobs, so its smaller indentation closes the job list of ci and opens a
// second pipeline. Its single job has a path filter, which makes it possible for a start to have
// nothing left to run.
const std::string kDocsOnly =
    "  - id: docs-only\n    name: Docs\n    jobs:\n"
    "    - id: site\n      paths: ['docs/**', 'site/*']\n      steps: [make site]\n";

class StartRuns : public ::testing::Test {
protected:
    // The project file is written before open so that the engine finds it when it loads. Pull
    // request 7 points at the head of main, so a run of either has the same commit, and the chain
    // rel can be started like a pipeline.
    void SetUp() override {
        f.write_project("demo.yml", project_yaml("demo", f.repo().origin_url(), kJobs + kDocsOnly,
                                                 "chains:\n  - id: rel\n    name: App\n    r2_bucket: b\n"
                                                 "    downloads_url: https://downloads.example\n"));
        f.repo().pull_request(7, f.main_sha());
        f.open();
    }

    // Fills in demo and ci where a case leaves them empty, so the tables name just what differs.
    // It then drives the coroutine to its end and hands back the result, refusals included.
    Result<store::Run> start(StartRun req) {
        if (req.project.empty()) req.project = "demo";
        if (req.pipeline.empty()) req.pipeline = "ci";
        return f.run(f.e().start_run(std::move(req)));
    }

    // Each job's key with its state, and its summary when it was left out.
    std::vector<std::string> jobs(std::int64_t run_id) {
        // Gives strings such as "build pending" or "deploy skipped: not for a pull request", in
        // the order the store returns the jobs.
        std::vector<std::string> out;
        for (const auto& j : f.store().jobs(run_id)) {
            out.push_back(j.key + " " + std::string(j.state.as_str()) + (j.summary.empty() ? "" : ": " + j.summary));
        }
        return out;
    }

    // The limit is stated and far above what a test here stores, so the count is not cut short and
    // a comparison before and after a start means something.
    std::size_t stored_runs() { return f.store().runs({.limit = 1000}).size(); }

    EngineFixture f;
};

TEST_F(StartRuns, RefsBranchesAndPullRequests) {
    // Seven characters, as people paste them. An abbreviated id is kept as the branch label the
    // way it was typed, while a full id is shortened to its first ten characters.
    auto abbreviated = f.main_sha().substr(0, 7);
    struct Case {
        const char* what;
        StartRun req;
        std::string branch;
        std::optional<std::int64_t> pr;
        std::string event;
        std::vector<std::string> jobs;
    };
    const std::vector<std::string> all = {"build pending", "test pending", "deploy pending", "docs pending"};
    // Deploy allows manual runs, yet it is left out when pull request 7 is started by hand: what
    // the ref points at decides, not just the event. Docs stays pending throughout because no case
    // says which files changed.
    const Case cases[] = {
        {"default branch", {}, "main", std::nullopt, "manual", all},
        {"full commit id", {.ref = f.main_sha()}, f.main_sha().substr(0, 10), std::nullopt, "manual", all},
        {"abbreviated commit id", {.ref = abbreviated}, abbreviated, std::nullopt, "manual", all},
        {"a pull request started by hand",
         {.ref = "pull/7"},
         "pull/7",
         7,
         "manual",
         {"build pending", "test pending", "deploy skipped: not for a pull request", "docs pending"}},
        {"a pull request's own run",
         {.ref = "pull/7", .event = Event::pull_request},
         "pull/7",
         7,
         "pull_request",
         {"build pending", "test pending", "deploy skipped: not for a pull request", "docs pending"}},
        {"a push", {.ref = "main", .event = Event::push}, "main", std::nullopt, "push", all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = start(c.req);
        ASSERT_OK(run);
        EXPECT_EQ(run->branch, c.branch);
        EXPECT_EQ(run->pr, c.pr);
        EXPECT_EQ(run->event, c.event);
        EXPECT_EQ(run->sha, f.main_sha());
        EXPECT_EQ(run->message, "first commit");
        EXPECT_EQ(run->author, "Ada Builder");
        EXPECT_EQ(jobs(run->id), c.jobs);
    }
}

// A rerun runs the old run's commit, fetched first: it belongs to the pull request again only when the
// pull request's head, as fetched now, is still that commit, whatever the mirror showed before the fetch.
TEST_F(StartRuns, ARerunOfAPullRequestRunRunsItsCommit) {
    f.repo().branch("topic");
    // A second commit that the pull request can be moved to. The fixture's repository then returns
    // to main, and the cases move the pull request back and forth between the two commits.
    const std::string other = f.repo().commit({{"topic.txt", "t\n"}}, "topic work");
    f.repo().push("topic");
    f.repo().switch_to("main");
    struct Case {
        const char* what;
        std::optional<std::string> fetched;  // where the pull request was at the mirror's last fetch, if it moved
        std::string now;                     // where it is when the rerun is asked for
        std::optional<std::int64_t> pr;
        std::string branch;
    };
    const Case cases[] = {
        {"it has not moved", std::nullopt, f.main_sha(), 7, "pull/7"},
        {"it moved since the mirror's last fetch", std::nullopt, other, std::nullopt, f.main_sha().substr(0, 10)},
        {"it came back since the mirror's last fetch", other, f.main_sha(), 7, "pull/7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture, and an earlier one may have left the pull request on the
        // other commit, so it is put back before the first run is made.
        f.repo().pull_request(7, f.main_sha());
        auto first = start({.ref = "pull/7", .event = Event::pull_request});
        ASSERT_OK(first);
        ASSERT_EQ(first->sha, f.main_sha());
        if (c.fetched) {
            // Moves the pull request and fetches, so the mirror holds the other commit. The move
            // further down is not fetched and is left for the rerun to discover.
            f.repo().pull_request(7, *c.fetched);
            ASSERT_OK(f.run(f.e().loops().fetch(*f.e().projects()->find("demo"))));
        }
        f.repo().pull_request(7, c.now);

        // A rerun that trusted the mirror would get the last two cases wrong: in the second the
        // mirror still shows the old head, and in the third it shows the other commit although the
        // pull request has come back.
        auto again = f.run(f.e().rerun(first->id));
        ASSERT_OK(again);
        EXPECT_EQ(again->sha, f.main_sha());
        EXPECT_EQ(again->message, "first commit");
        EXPECT_EQ(again->pr, c.pr);
        EXPECT_EQ(again->branch, c.branch);
        // The event is manual even though the first run came from a pull request event, because
        // somebody asked for this one. The note keeps the link to the original by its number.
        EXPECT_EQ(again->event, "manual");
        EXPECT_EQ(again->note, "run #" + std::to_string(first->number) + " again");
    }
}

TEST_F(StartRuns, Refusals) {
    struct Case {
        const char* what;
        StartRun req;
        std::string want;
    };
    // Cases without a project or pipeline get demo and ci from start. The one named "parameters
    // before the ref" is wrong in two ways at once, and the message it expects shows that
    // parameters are checked first.
    const Case cases[] = {
        {"no project", {.project = "nope"}, "no project 'nope'"},
        {"no pipeline", {.pipeline = "zzz"}, "Demo has no pipeline 'zzz'"},
        {"a pull request ref that is no number",
         {.ref = "pull/abc"},
         "Demo has no branch, pull request or commit 'pull/abc'"},
        {"a missing pull request", {.ref = "pull/8"}, "Demo has no branch, pull request or commit 'pull/8'"},
        {"a missing branch", {.ref = "nope"}, "Demo has no branch, pull request or commit 'nope'"},
        {"an option-like ref", {.ref = "--all"}, "Demo has no branch, pull request or commit '--all'"},
        {"no such job", {.jobs = std::vector<std::string>{"build", "nope"}}, "CI has no job 'nope'"},
        {"a name starting with a digit", {.params = {{"1X", "a"}}}, "'1X' is not a variable name"},
        {"a hyphen", {.params = {{"A-B", "a"}}}, "'A-B' is not a variable name"},
        {"parameters before the ref", {.ref = "nope", .params = {{"A-B", "a"}}}, "'A-B' is not a variable name"},
        {"every job left out",
         {.pipeline = "docs-only", .changed = std::vector<std::string>{"src/a.c"}},
         "nothing to run: every job of Docs is left out (no changes under docs/**, site/*)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted anew for each case, so a refusal that stored a run is caught at the case that
        // caused it.
        auto before = stored_runs();
        auto run = start(c.req);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().text(), c.want);
        EXPECT_EQ(stored_runs(), before) << "a refused start stores nothing";
    }
}

TEST_F(StartRuns, ParametersThatChangeHowJobsRunAreRefused) {
    for (const char* name : {"PATH",
                             "BASH_ENV",
                             "ENV",
                             "SHELLOPTS",
                             "BASHOPTS",
                             "PS4",
                             "IFS",
                             "BASH_FUNC_x",
                             "LD_PRELOAD",
                             "DYLD_INSERT_LIBRARIES",
                             "GIT_DIR",
                             "GIT_SSH_COMMAND",
                             "PROMPT_COMMAND",
                             "BASH_XTRACEFD",
                             "SSH_ASKPASS",
                             "NODE_OPTIONS",
                             "JAVA_TOOL_OPTIONS",
                             "_JAVA_OPTIONS",
                             "JDK_JAVA_OPTIONS",
                             "PERL5OPT",
                             "RUBYOPT",
                             "PYTHONSTARTUP",
                             "PYTHONPATH"}) {
        SCOPED_TRACE(name);
        // One name at a time, with a harmless value, so that a refusal can come from nothing but
        // the name.
        auto run = start({.params = {{name, "x"}}});
        ASSERT_FALSE(run);
        EXPECT_EQ(
            run.error().text(),
            std::string("'") + name + "' cannot be a run parameter: it changes how the job's shell, loader or git run");
    }
    // Names close in kind to the refused ones but without effect on how a job is run. They are
    // stored as a map and so come back sorted by name, whatever order they were given in.
    auto run = start({.params = {{"PR_NUMBER", "7"}, {"VERSION", "1.2"}, {"GITHUB_TOKEN", "t"}}});
    ASSERT_OK(run);
    EXPECT_EQ(run->params,
              (std::map<std::string, std::string>{{"GITHUB_TOKEN", "t"}, {"PR_NUMBER", "7"}, {"VERSION", "1.2"}}));
}

TEST_F(StartRuns, ParametersAreRefusedBeforeAnyGitRun) {
    for (const char* name : {"1X", "PATH", "NODE_OPTIONS"}) {
        SCOPED_TRACE(name);
        // Setup and the previous round may have left git calls in the log. Clearing it right
        // before the start ties whatever it holds afterwards to this request.
        f.git_log.clear();
        auto run = start({.params = {{name, "x"}}});
        ASSERT_FALSE(run);
        EXPECT_EQ(f.git_log.calls(), std::vector<std::string>{}) << "neither the fetch nor the ref's resolve ran";
    }
    // The counterpart to the loop: an accepted start does leave calls in the log, which shows that
    // the empty lists above were not just a log that records nothing.
    f.git_log.clear();
    ASSERT_TRUE(start({.params = {{"VERSION", "1.2"}}}));
    EXPECT_FALSE(f.git_log.calls().empty()) << "an accepted start fetches";
}

TEST_F(StartRuns, TheJobChoiceTakesTheNeedsAlong) {
    // Needs are followed in one direction. Deploy needs build, so build comes along, but test,
    // which also needs build, is not pulled in. Jobs left out are still stored, skipped and with
    // the reason as their summary.
    auto run = start({.jobs = std::vector<std::string>{"deploy"}});
    ASSERT_OK(run);
    EXPECT_EQ(jobs(run->id), (std::vector<std::string>{"build pending", "test skipped: not part of this run",
                                                       "deploy pending", "docs skipped: not part of this run"}));
    // An empty choice means the whole pipeline, the same as giving no choice, and not a run with
    // no jobs.
    auto every = start({.jobs = std::vector<std::string>{}});
    ASSERT_TRUE(every);
    EXPECT_EQ(jobs(every->id).size(), 4u);
    EXPECT_TRUE(std::ranges::all_of(f.store().jobs(every->id), [](auto& j) { return j.state == JobState::pending; }));
}

TEST_F(StartRuns, PathFiltersLeaveOutJobsOnlyWhenTheChangesAreKnown) {
    using V = std::vector<std::string>;
    struct Case {
        std::optional<V> changed;
        std::string docs;
    };
    // The last two cases look alike but differ: no value means the changes are unknown, so the
    // filter is not applied and docs runs, while an empty list means it is known that nothing
    // changed, so docs is left out.
    const Case cases[] = {
        {V{"src/main.c"}, "docs skipped: no changes under docs/**"},
        {V{"src/main.c", "docs/guide/intro.md"}, "docs pending"},
        {std::nullopt, "docs pending"},
        {V{}, "docs skipped: no changes under docs/**"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.changed));
        auto run = start({.ref = "main", .changed = c.changed, .event = Event::push});
        ASSERT_OK(run);
        EXPECT_EQ(jobs(run->id).back(), c.docs);
    }
}

TEST_F(StartRuns, OnlyRunsNotStartedByHandAreLive) {
    // The live setting is looked at when a run starts. While it is on, the push becomes live and
    // the manual run does not, and once it is off a push no longer does either.
    f.e().set_live("demo", "ci", true);
    auto manual = start({});
    auto push = start({.ref = "main", .event = Event::push});
    ASSERT_TRUE(manual && push);
    EXPECT_FALSE(manual->live);
    EXPECT_TRUE(push->live);
    f.e().set_live("demo", "ci", false);
    auto off = start({.ref = "main", .event = Event::push});
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->live);
}

TEST_F(StartRuns, StoringBumpsTheChangeSequenceAndWakesTheScheduler) {
    // Fetching and draining the wake come first, and the start then says the mirror is already
    // fetched. The bump and the wake seen afterwards therefore belong to storing the run and not
    // to a fetch.
    ASSERT_TRUE(f.run(f.e().loops().fetch(*f.e().projects()->find("demo"))));
    (void)f.run(f.e().loops().wake().wait(std::chrono::steady_clock::now()));
    auto seq = f.e().changes().value();
    auto run = start({.note = "started by phone", .fetched = true});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->note, "started by phone");
    EXPECT_EQ(run->state, store::RunState::queued);
    EXPECT_GT(f.e().changes().value(), seq);
    EXPECT_TRUE(f.run(f.e().loops().wake().wait(std::chrono::steady_clock::now())));
}

TEST_F(StartRuns, ABrokenChainCannotRunAndAFailedFetchIsPassedOn) {
    // The request claims the mirror is fetched although nothing has fetched it yet, so the chain
    // has no repository to read from and the start is refused. Without that claim the start would
    // fetch first.
    auto broken = start({.pipeline = "rel", .fetched = true});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(), "App cannot run: the repository has not been fetched yet");

    ASSERT_TRUE(start({}));  // fetches first
    auto released = start({.pipeline = "rel", .ref = "main", .fetched = true});
    ASSERT_OK(released);  // the fallback toggles: the verify job alone

    // The origin is a path in the temporary directory where no repository exists, so the fetch is
    // bound to fail. The reload makes the engine pick up the new project file.
    f.write_project("gone.yml", project_yaml("gone", (f.tmp / "no-such-repo.git").string(), kJobs));
    f.e().reload();
    auto failed = start({.project = "gone"});
    ASSERT_FALSE(failed);
    auto status = f.e().project_status("gone");
    ASSERT_TRUE(status.error);
    // The caller of start and the project's status have to tell the same story, so the two texts
    // are compared with each other, and the prefix shows that the failing step was the fetch.
    EXPECT_EQ(failed.error().text(), *status.error);
    EXPECT_TRUE(failed.error().text().starts_with("git fetch: ")) << failed.error().text();
}

TEST_F(StartRuns, RunsStartedAtOnceGetConsecutiveNumbers) {
    // Done once up front so that the starts below can skip it and are free to overlap at the point
    // where numbers are given out.
    ASSERT_TRUE(f.run(f.e().loops().fetch(*f.e().projects()->find("demo"))));
    constexpr int kStarts = 6;
    std::vector<std::future<Result<store::Run>>> starts;
    for (int i = 0; i < kStarts; ++i) {
        // Launched without waiting for the one before, so the six coroutines share the strand and
        // may interleave wherever one suspends. Reading a number and storing the run in separate
        // steps could then give two runs the same one.
        starts.push_back(boost::asio::co_spawn(f.runtime.strand(),
                                               f.e().start_run({.project = "demo", .pipeline = "ci", .fetched = true}),
                                               boost::asio::use_future));
    }
    std::vector<std::int64_t> numbers;
    for (auto& s : starts) {
        // The wait is bounded so that a start that hangs fails the test after a minute instead of
        // blocking it forever.
        ASSERT_EQ(s.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto run = s.get();
        ASSERT_OK(run);
        numbers.push_back(run->number);
    }
    // Which start gets which number is not fixed, so the numbers are sorted first. Equality with 1
    // to 6 then rules out both a duplicate and a gap.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace tarnwell::testing::run_cases
