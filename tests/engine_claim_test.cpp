// An agent's claim scan and its job's bundle, below the HTTP API.
#include <unistd.h>

#include <cstdio>
#include <future>

#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"
#include "support/ok.hpp"
#include "support/wait.hpp"

// Its own namespace: a unity build compiles this file beside its neighbours.
namespace tarnwell::testing::claim_cases {
namespace {

using store::JobState;
using store::RunState;

// A job row for a stored run, its spec edited by `edit`.
struct Row {
    // The key also becomes the spec's id, and the job's name is "Job " plus the key, so the row
    // {"second"} is claimed as "Job second".
    std::string key;
    // Left empty, the job asks for no labels, and even an agent without labels can take it.
    std::vector<std::string> runs_on = {};
    // Called after the other spec fields are filled in, so it may override them; an empty function
    // is skipped.
    std::function<void(model::JobSpec&)> edit = {};
};

// The tests build this fixture as a local variable in a plain TEST, not through TEST_F. Jobs are
// written straight into the store as queued rows, so a test decides exactly what a claim scan
// meets, and it ends the jobs by hand with done() or cancel_all().
class Claims : public EngineFixture {
public:
    Claims() {
        write_project("demo.yml",
                      project_yaml("demo", repo().origin_url(), "    - id: build\n      steps: [\"true\"]\n"));
        // Opened after the project file is written, as the tests then look "demo" up in the
        // engine's projects.
        open();
    }

    // Rows are stored in the order given, and the tests rely on that order as the jobs' positions
    // in the run. The project name is not checked here, so a run can be stored for a project that
    // has no file. The returned run is a copy made at creation: read the store again to see a
    // later state.
    store::Run queued_run(const std::vector<Row>& rows, const std::string& project = "demo") {
        store::NewRun run{.project = project,
                          .pipeline = "ci",
                          .event = "manual",
                          .branch = "main",
                          .sha = main_sha(),
                          .note = "test"};
        std::vector<store::NewJob> jobs;
        for (const auto& r : rows) {
            store::NewJob j{.key = r.key, .name = "Job " + r.key, .state = JobState::queued, .spec = {}, .summary = {}};
            j.spec.id = r.key;
            j.spec.name = j.name;
            j.spec.runs_on = r.runs_on;
            j.spec.steps = {{"step", "true"}};
            if (r.edit) r.edit(j.spec);
            jobs.push_back(std::move(j));
        }
        auto stored = store().create_run(run, jobs);
        EXPECT_TRUE(stored) << (stored ? "" : stored.error().text());
        // News, as a run's start is.
        e().changes().bump();
        return *stored;
    }

    // Labels go through create_token and so through its checks; an empty list takes the
    // stored_agent way instead. The label test calls stored_agent itself to store labels that
    // create_token would refuse.
    store::Token agent(const std::string& name, const std::vector<std::string>& labels) {
        if (labels.empty()) return stored_agent(name);
        auto made = e().create_token(name, "agent", labels);
        EXPECT_TRUE(made);
        return made->first;
    }

    // Waits for the claim to finish, so two calls in a row do not overlap; tests that need
    // overlapping claims spawn them on the strand themselves. An empty result means that the agent
    // was given no job.
    std::optional<exec::Work> claim(const store::Token& t) { return run(e().claim(t)); }

    // The job ended as an agent's finish would leave it (news too), so its agent may claim again.
    void done(std::int64_t job_id) {
        // Running is the one old state accepted, so ending a job that nobody was given is reported
        // as a failure. ASSERT_TRUE returns from done() alone: the news is then skipped and the
        // calling test carries on.
        ASSERT_TRUE(store().move_job(job_id, {JobState::running}, JobState::success));
        e().changes().bump();
    }
    // Every job of the run out of the way, as a cancel leaves them.
    void cancel_all(std::int64_t run_id) {
        // A job that has already ended is in none of the listed states, so a refused move is
        // expected here and its result is dropped.
        for (const auto& j : store().jobs(run_id))
            (void)store().move_job(j.id, {JobState::pending, JobState::queued, JobState::running}, JobState::cancelled);
        e().changes().bump();
    }
};

// Pieces are compared whole and with their case: "linux-arm" does not satisfy "linux", nor does
// "Linux" or " linux". The agent must hold every label the job asks for, in whatever order. The
// labels "mac", "" and "linux" are stored as "mac,,linux"; the empty piece between the commas is
// dropped and "linux" still matches.
TEST(EngineClaim, LabelsAreMatchedPieceByPieceWithEmptyPiecesDropped) {
    Claims f;
    struct Case {
        std::vector<std::string> agent_labels;  // joined with "," as the token stores them
        std::vector<std::string> runs_on;
        bool given;
    };
    const Case cases[] = {
        {{"mac", "linux-arm"}, {"linux"}, false},
        {{"mac", "", "linux"}, {"linux"}, true},
        {{" linux"}, {"linux"}, false},
        {{"Linux"}, {"linux"}, false},
        {{"linux", "gpu"}, {"gpu", "linux"}, true},
        {{"linux"}, {"gpu", "linux"}, false},
        {{}, {}, true},
        {{}, {"linux"}, false},
    };
    // Numbers the agents, so that each case claims with a token of its own.
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "agent " + std::to_string(n++);
        SCOPED_TRACE(name);
        auto run = f.queued_run({{"a", c.runs_on}});
        // Stored as they are: create_token takes no empty or spaced label, but a token stored earlier may hold one.
        auto work = f.claim(f.stored_agent(name, c.agent_labels));
        // Read after the claim, since a refused claim must also leave the row queued and not just
        // return nothing.
        auto job = f.job(run.id, "a");
        EXPECT_EQ(work.has_value(), c.given);
        EXPECT_EQ(job.state, c.given ? JobState::running : JobState::queued);
        // Out of the way of the next case.
        f.cancel_all(run.id);
    }
}

// The scan should hand out "first", then "second", then "third": a run's jobs by position before
// the jobs of a newer run. "restore" has the lowest position of all but is passed over because its
// spec has a uses entry.
TEST(EngineClaim, OldestRunAndLowestPositionFirstOneJobAtATimeNeverAUsesJob) {
    Claims f;
    auto older = f.queued_run({{"restore",
                                {},
                                [](model::JobSpec& s) {
                                    s.uses = {{"build", "*", false}};
                                }},
                               {"first"},
                               {"second"}});
    auto newer = f.queued_run({{"third"}});
    auto t = f.agent("runner", {"linux"});

    auto work = f.claim(t);
    ASSERT_TRUE(work);
    // Read again from the store after the claim, so the checks on state and executor see what the
    // claim wrote.
    const auto first = f.job(older.id, "first");
    EXPECT_EQ(work->job_id, first.id);
    EXPECT_EQ(work->run_id, older.id);
    EXPECT_EQ(work->sha, f.main_sha());
    EXPECT_EQ(first.state, JobState::running);
    EXPECT_EQ(first.executor, "runner");
    EXPECT_EQ(first.summary, "");
    // Giving out one job moves its whole run to running, while the run that was not touched stays
    // queued.
    EXPECT_EQ(f.store().run(older.id)->state, RunState::running);
    EXPECT_EQ(f.store().run(newer.id)->state, RunState::queued);

    // The agent runs a job: no second one until it ends.
    EXPECT_FALSE(f.claim(t));
    f.done(first.id);

    std::vector<std::string> order;
    // Three tries for the two jobs left: the first gives "second", the second gives "third", and
    // the last must come back empty. Had "restore" been given to the agent, the list would hold a
    // third name. Each job is ended before the next claim, because a busy agent gets nothing.
    for (int i = 0; i < 3; ++i) {
        auto w = f.claim(t);
        if (!w) break;
        order.push_back(w->job_name);
        f.done(w->job_id);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Job second", "Job third"}));
    EXPECT_EQ(f.job(older.id, "restore").state, JobState::queued) << "left for this machine";
}

TEST(EngineClaim, AJobThatCannotBeGivenFailsAndTheSameScanGoesOn) {
    Claims f;
    // Fetched first, so that the mirror has demo's branches when the claim looks for 'nope' among
    // them.
    ASSERT_OK(f.run(f.e().loops().fetch(*f.e().projects()->find("demo"))));
    struct Case {
        std::string project;
        std::function<void(model::JobSpec&)> edit;
        std::string problem;
    };
    const Case cases[] = {
        {"demo",
         [](model::JobSpec& s) {
             s.trusted = model::TrustedCheckout{"nope", "ci"};
         },
         "the repository has no branch 'nope' to take the pipeline from"},
        // Its project file was removed and the projects read again.
        {"gone", {}, "the project 'gone' is gone"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        // The bad run is created first and is therefore the older one, so the scan reaches it
        // before the good run. The good run belongs to "demo" in both cases.
        auto bad = f.queued_run({{"bad", {}, c.edit}}, c.project);
        auto good = f.queued_run({{"good"}});
        // Taken after both runs are queued; their own bumps would otherwise count towards the two
        // expected below.
        const auto seq = f.e().changes().value();
        auto work = f.claim(f.agent("agent " + std::to_string(n++), {}));
        ASSERT_TRUE(work) << "the scan went on past the job it failed";
        EXPECT_EQ(work->job_id, f.job(good.id, "good").id);
        auto failed = f.job(bad.id, "bad");
        EXPECT_EQ(failed.state, JobState::failed);
        EXPECT_EQ(failed.problem, c.problem);
        // A lower bound, so that other news in between does not break the test.
        EXPECT_GE(f.e().changes().value(), seq + 2) << "the failure and the claim are both news";
        f.done(work->job_id);
    }
}

// The order carries a commit, not a branch name: "main" is resolved to its head during the claim,
// and the second value of the checkout is passed on unchanged as the first of the pair.
TEST(EngineClaim, ATrustedBranchGoesIntoTheWorkOrder) {
    Claims f;
    ASSERT_OK(f.run(f.e().loops().fetch(*f.e().projects()->find("demo"))));
    f.queued_run({{"t", {}, [](model::JobSpec& s) { s.trusted = model::TrustedCheckout{"main", "pipeline"}; }}});
    auto work = f.claim(f.agent("runner", {}));
    ASSERT_TRUE(work);
    ASSERT_TRUE(work->trusted);
    EXPECT_EQ(*work->trusted, (std::pair<std::string, std::string>{"pipeline", f.main_sha()}));
}

// Eight agents and this machine's own start compete for one queued job, ten times over. Whoever
// wins, there must be one winner, and the executor stored with the job must be that winner's name.
TEST(EngineClaim, OfManyClaimantsAndThisMachineExactlyOneGetsTheJob) {
    Claims f;
    constexpr int kAgents = 8;
    std::vector<store::Token> agents;
    for (int i = 0; i < kAgents; ++i)
        agents.push_back(f.agent("agent " + std::to_string(i), {}));
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto run = f.queued_run({{"only"}});
        // Read while the job is still queued, before the claims start; start_local is handed this
        // copy.
        const auto job = f.job(run.id, "only");
        std::vector<std::future<std::optional<exec::Work>>> claims;
        for (const auto& t : agents)
            claims.push_back(asio::co_spawn(f.runtime.strand(), f.e().claim(t), asio::use_future));
        // Called from the test's thread while the spawned claims may already be running on the
        // strand, so either side can win a round.
        const bool local = f.e().loops().start_local(run, job);
        int winners = local ? 1 : 0;
        std::string winner = local ? "local" : "";
        // The index ties a future to its agent, because claims were pushed in the order of agents.
        // The wait has a limit, so a claim that never finishes fails the test instead of hanging
        // it.
        for (std::size_t i = 0; i < claims.size(); ++i) {
            ASSERT_EQ(claims[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
            if (auto w = claims[i].get()) {
                ++winners;
                winner = agents[i].name;
                EXPECT_EQ(w->job_id, job.id);
            }
        }
        EXPECT_EQ(winners, 1);
        EXPECT_EQ(f.store().job(job.id)->executor, winner);
        // A job taken by this machine is really run, so the test waits until the local slot is
        // free again for the next round. A job given to an agent has nobody behind it and is ended
        // by hand.
        if (local) {
            ASSERT_TRUE(wait_until([&] { return !f.e().loops().local().local_slot(); }, std::chrono::seconds(60)));
        } else {
            f.done(job.id);
        }
    }
}

// An agent may hold one job at a time, and that must also be true when its claims overlap. With
// four jobs for four claims there is work for each of them, so a broken limit would show as two or
// more jobs given.
TEST(EngineClaim, ClaimsOfOneTokenAtOnceTakeOneJobBetweenThem) {
    Claims f;
    ASSERT_OK(f.run(f.e().loops().fetch(*f.e().projects()->find("demo"))));
    // The trusted branch makes each work order a git run, so the claims' scans overlap.
    auto trusted = [](model::JobSpec& s) { s.trusted = model::TrustedCheckout{"main", "pipeline"}; };
    auto t = f.agent("runner", {});
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto run = f.queued_run({{"a", {}, trusted}, {"b", {}, trusted}, {"c", {}, trusted}, {"d", {}, trusted}});
        std::vector<std::future<std::optional<exec::Work>>> claims;
        for (int i = 0; i < 4; ++i)
            claims.push_back(asio::co_spawn(f.runtime.strand(), f.e().claim(t), asio::use_future));
        std::vector<std::int64_t> given;
        for (auto& c : claims) {
            ASSERT_EQ(c.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            if (auto w = c.get()) given.push_back(w->job_id);
        }
        ASSERT_EQ(given.size(), 1u);
        // The store is checked as well as the answers: a claim that returned nothing could still
        // have left a job marked as running. The one running must be "a", which has the lowest
        // position.
        std::vector<std::string> running;
        for (const auto& j : f.store().jobs(run.id))
            if (j.state == JobState::running) running.push_back(j.key);
        EXPECT_EQ(running, std::vector<std::string>{"a"});
        f.cancel_all(run.id);
    }
}

// ---- bundles ----

// The header of a bundle file: its prerequisites ("-" lines) and its refs.
struct BundleHead {
    // Commit ids of 40 characters, without the leading dash.
    std::vector<std::string> prerequisites;
    std::map<std::string, std::string> refs;  // ref -> commit
};

// Seeks to the start first, so the same descriptor can be read more than once; the offset is left
// somewhere past the header.
BundleHead read_head(const files::Fd& fd) {
    BundleHead h;
    std::string bytes;
    char buf[4096];
    ::lseek(fd.get(), 0, SEEK_SET);
    // Reads in pieces until the blank line that ends the header, since binary pack data follows
    // it. The search covers everything read so far, so a blank line split between two reads is
    // still found. End of file and a read error both stop the loop.
    for (;;) {
        auto n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.find("\n\n") != std::string::npos) break;
    }
    // With no newline at all, find gives npos and adding 1 wraps to 0; for an empty file the loop
    // below then does not run and the head stays empty.
    std::size_t at = bytes.find('\n') + 1;  // "# v2 git bundle"
    while (at < bytes.size() && bytes[at] != '\n') {
        auto nl = bytes.find('\n', at);
        std::string line = bytes.substr(at, nl - at);
        at = nl + 1;
        // A prerequisite is a dash, 40 characters of id and perhaps more text, which the length of
        // 40 cuts off. A ref line has its id at 0 to 39, a space at 40 and the ref's name from 41.
        if (line.starts_with("-"))
            h.prerequisites.push_back(line.substr(1, 40));
        else
            h.refs[line.substr(41)] = line.substr(0, 40);
    }
    return h;
}

class Bundles : public Claims {
public:
    // Pushes a second commit to main and fetches it, as the mirror sees only what was pushed. The
    // tests go on using main_sha() for the first commit, which is the parent of second_sha.
    Bundles() {
        second_sha = repo().commit({{"b.txt", "b\n"}}, "second commit");
        repo().push("main");
        EXPECT_TRUE(run(e().loops().fetch(*e().projects()->find("demo"))));
    }
    std::string second_sha;

    // The job stays queued in the store; bundles are asked for directly, without a claim. Each
    // call replaces run_, so bundle() belongs to the latest job made. The newer commit is set in
    // run_ alone, while the stored run keeps main_sha().
    store::Job running_job(const std::function<void(model::JobSpec&)>& edit = {}, const std::string& project = "demo") {
        auto r = queued_run({{"j", {}, edit}}, project);
        // The run's commit is the newer one, so a have of the first leaves something to send.
        auto j = job(r.id, "j");
        run_ = *store().run(r.id);
        run_.sha = second_sha;
        return j;
    }
    Result<files::Fd> bundle(const store::Job& j, std::vector<std::string> haves) {
        return run(e().agent_bundle(run_, j, std::move(haves)));
    }
    // The mirror's job refs and the tmp folder's bundle files: there are none between requests.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        auto refs = git_sync(data / "mirrors" / "demo.git",
                             {"for-each-ref", "--format=%(refname)", "refs/tarnwell/jobs"}, repo().env());
        // All refs found come back in one string, so they make a single entry however many there
        // are.
        if (!refs.empty()) out.push_back(refs);
        // The folder may not exist yet, and directory_iterator throws when it is missing.
        if (std::filesystem::exists(data / "tmp"))
            for (const auto& entry : std::filesystem::directory_iterator(data / "tmp"))
                out.push_back(entry.path().filename().string());
        return out;
    }
    store::Run run_;
};

TEST(EngineBundle, HavesLeaveOutOnlyCommitsTheMirrorKnows) {
    Bundles f;
    const std::string first = f.main_sha();
    std::string upper = first;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        std::vector<std::string> haves;
        std::vector<std::string> prerequisites;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"the first commit", {first}, {first}},
        {"in upper case", {upper}, {first}},
        {"39 characters", {first.substr(0, 39)}, {}},
        {"41 characters", {first + "0"}, {}},
        {"not hex", {first.substr(0, 39) + "g"}, {}},
        {"unknown to the mirror", {std::string(40, 'a')}, {}},
        {"with a blank", {" " + first.substr(1)}, {}},
        {"good after bad", {"x", first}, {first}},
        // The job's own commit (a kept clone's second job of a run, a retry): its parents stand in for it, so
        // the bundle still carries the job's ref.
        {"the job's commit", {f.second_sha}, {first}},
        {"the job's commit and its parent", {first, f.second_sha}, {first}},
    };
    // One job serves all the cases, so they share the name of its ref, and something left by one
    // bundle would meet the next.
    const auto j = f.running_job();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fd = f.bundle(j, c.haves);
        ASSERT_OK(fd);
        auto head = read_head(*fd);
        EXPECT_EQ(head.prerequisites, c.prerequisites);
        // The job's ref must be there whatever the agent already has, as the ref is what it
        // fetches by.
        EXPECT_EQ(head.refs, (std::map<std::string, std::string>{{git::job_ref(j.id), f.second_sha}}));
        EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
    }
}

TEST(EngineBundle, ManyHavesAreCheckedInOneGitRun) {
    Bundles f;
    const auto j = f.running_job();
    std::vector<std::string> haves;
    // Makes well-formed ids that the mirror does not know, counting from 1 in hex padded to 40
    // digits; the last is 1500, which ends in 5dc. The buffer's 41st byte holds the terminating
    // null.
    for (int i = 0; i < 1500; ++i) {
        char id[41];
        std::snprintf(id, sizeof id, "%040x", i + 1);
        haves.push_back(id);
    }
    // The one known commit comes last, so it is found only if the whole list is looked at.
    haves.push_back(f.main_sha());
    // Drops the git runs of the setup, leaving those of the bundle to be counted. One run per have
    // would make over 1500.
    f.git_log.clear();
    auto fd = f.bundle(j, haves);
    ASSERT_OK(fd);
    EXPECT_EQ(read_head(*fd).prerequisites, std::vector<std::string>{f.main_sha()});
    // The refs made and dropped, the bundle, and one look at the haves.
    EXPECT_LE(f.git_log.subcommands().size(), 6u);
}

TEST(EngineBundle, TheTrustedBranchHeadComesAlongWhenItStillResolves) {
    Bundles f;
    struct Case {
        std::string branch;
        bool carried;
    };
    // A trusted branch that is gone does not fail the bundle; its ref is just left out. The claim,
    // in contrast, fails such a job.
    for (const Case& c : {Case{"main", true}, Case{"gone", false}}) {
        SCOPED_TRACE(c.branch);
        const auto j = f.running_job([&](model::JobSpec& s) { s.trusted = model::TrustedCheckout{c.branch, "p"}; });
        auto fd = f.bundle(j, {});
        ASSERT_OK(fd);
        EXPECT_EQ(read_head(*fd).prerequisites, std::vector<std::string>{});
        std::map<std::string, std::string> want{{git::job_ref(j.id), f.second_sha}};
        if (c.carried) want[git::trusted_ref(j.id)] = f.second_sha;
        EXPECT_EQ(read_head(*fd).refs, want);
        EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
        // An agent that has the trusted head (here also the job's commit) still gets both refs.
        fd = f.bundle(j, {f.second_sha});
        ASSERT_OK(fd);
        // The agent's have is the tip of both refs, so its parent is named as the prerequisite
        // instead.
        EXPECT_EQ(read_head(*fd).prerequisites, std::vector<std::string>{f.main_sha()});
        EXPECT_EQ(read_head(*fd).refs, want);
        EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
    }
}

TEST(EngineBundle, RefusalsLeaveNothingBehind) {
    Bundles f;
    const auto gone = f.running_job({}, "gone");
    auto r = f.bundle(gone, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no project");

    // A commit the mirror lacks: git's own error, no ref and no file left.
    auto j = f.running_job();
    // Set after running_job, which would otherwise put second_sha back into run_.
    f.run_.sha = std::string(40, 'b');
    r = f.bundle(j, {});
    ASSERT_FALSE(r);
    // Only the prefix is compared, as the rest is git's own wording.
    EXPECT_TRUE(r.error().text().starts_with("git update-ref: ")) << r.error().text();
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
}

TEST(EngineBundle, TwoBundlesOfOneJobAtOnceEachGetTheirOwn) {
    Bundles f;
    const auto j = f.running_job();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Both requests work for the same job at the same time, so neither may use or remove the
        // other's ref or file. The first has no haves and must get a full bundle; the second has
        // the first commit and must get the thin one.
        std::vector<std::future<Result<files::Fd>>> both;
        std::vector<std::string> have{f.main_sha()};
        both.push_back(asio::co_spawn(f.runtime.strand(), f.e().agent_bundle(f.run_, j, {}), asio::use_future));
        both.push_back(asio::co_spawn(f.runtime.strand(), f.e().agent_bundle(f.run_, j, have), asio::use_future));
        auto full = both[0].get();
        auto thin = both[1].get();
        ASSERT_OK(full);
        ASSERT_OK(thin);
        EXPECT_EQ(read_head(*full).prerequisites, std::vector<std::string>{});
        EXPECT_EQ(read_head(*thin).prerequisites, std::vector<std::string>{f.main_sha()});
        EXPECT_EQ(read_head(*full).refs.size(), 1u);
        // Checked once both are finished, since a request still running may have its ref and file
        // in place.
        EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tarnwell::testing::claim_cases
