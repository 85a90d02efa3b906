// Access tokens, agents' presence, lost agents and the checks on an agent's requests.
#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"
#include "support/ok.hpp"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;
using store::JobState;

// The length in bytes is n times that of s: 60 copies of a two-byte character make 120 bytes but
// 60 characters.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Runs each name and scope through create_token, then checks both the answer and the change
// sequence. The rows show that blanks are trimmed before the length and the reserved name are
// checked, that a full-width space counts as blank, and that "local" is refused for agents alone
// and only in that exact case.
TEST(EngineTokens, NameScopeAndLabelRules) {
    EngineFixture f;
    auto& e = f.open();
    struct Case {
        std::string name, scope;
        std::string want;  // the stored name, or the error
        bool ok;
    };
    const Case cases[] = {
        {"phone", "Admin", "a token's scope is admin, operate, view, agent or notify", false},
        {"phone", "", "a token's scope is admin, operate, view, agent or notify", false},
        {"  phone  ", "view", "phone", true},
        {repeat("a", 60), "operate", repeat("a", 60), true},
        {repeat("a", 61), "operate", "a token needs a name of at most 60 characters", false},
        {repeat("\xc3\xa9", 60), "notify", repeat("\xc3\xa9", 60), true},  // counted in characters, not bytes
        {repeat("\xc3\xa9", 61), "notify", "a token needs a name of at most 60 characters", false},
        {"", "view", "a token needs a name of at most 60 characters", false},
        {" \t\u3000", "view", "a token needs a name of at most 60 characters", false},
        {"local", "agent", "an agent token needs a name other than local", false},
        {" local ", "agent", "an agent token needs a name other than local", false},
        {"local", "admin", "local", true},
        {"Local", "agent", "Local", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.scope);
        // Read afresh for every row, because each accepted row before it has moved the sequence.
        auto seq = e.changes().value();
        auto made = e.create_token(c.name, c.scope, {"linux"});
        if (!c.ok) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().text(), c.want);
            // A refused token must not look like a change to those who follow the sequence.
            EXPECT_EQ(e.changes().value(), seq);
            continue;
        }
        ASSERT_OK(made);
        auto& [token, text] = *made;
        EXPECT_EQ(token.name, c.want);
        EXPECT_EQ(token.scope, c.scope);
        EXPECT_EQ(text.size(), 68u);
        EXPECT_EQ(e.changes().value(), seq + 1);
        // The text itself is looked up through its hash, the same way back from a presented token
        // to its stored row.
        auto found = e.store().token_by_hash(engine::token_hash(text));
        ASSERT_TRUE(found) << "the stored hash is the text's";
        EXPECT_EQ(found->id, token.id);
    }
}

// Labels are stored as one comma-joined string and split again by agents(). An empty string must
// come back as an empty list, not as a list with one empty label.
TEST(EngineTokens, LabelsAreJoinedAndComeBackAsAList) {
    EngineFixture f;
    auto& e = f.open();
    auto arm = e.create_token("builder", "agent", {"mac", "arm"});
    ASSERT_TRUE(arm);
    EXPECT_EQ(arm->first.labels, "mac,arm");
    auto bare = f.stored_agent("bare");
    ASSERT_TRUE(e.create_token("viewer", "view", {"x"}));  // not an agent: not listed
    auto list = e.agents();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].labels, (std::vector<std::string>{"mac", "arm"}));
    EXPECT_TRUE(list[1].labels.empty());
    // Compares the whole text, so a renamed, added or missing key fails here. Values not yet known
    // are written as null instead of being left out.
    EXPECT_EQ(engine::to_json(list[1]).dump(),
              R"({"job_id":null,"labels":[],"last_seen":null,"name":"bare","online":false,"token_id":)" +
                  std::to_string(bare.id) + "}");
}

// Walks the fake clock across the edge of the 90-second presence window. A sighting of an agent
// that is already online only moves its last-seen time; one of an agent that was offline also
// bumps the sequence and wakes the loops.
TEST(EngineAgents, PresenceWindowsBumpOnlyWhenAnAgentComesBack) {
    EngineFixture f;
    auto& e = f.open();
    auto made = e.create_token("builder", "agent", {"mac"});
    ASSERT_TRUE(made);
    auto token = made->first;
    (void)f.run(e.loops().wake().wait(std::chrono::steady_clock::now()));  // drop any earlier wake-up

    // Whether a sighting now bumped the change sequence and fired the wake signal.
    auto seen = [&] {
        // Read before the sighting, so the comparison below covers this one call.
        auto seq = e.changes().value();
        e.agent_seen(token);
        // The deadline is already reached, so this only asks whether the signal has fired and does
        // not wait for one.
        bool woke = f.run(e.loops().wake().wait(std::chrono::steady_clock::now()));
        return std::pair{e.changes().value() != seq, woke};
    };
    EXPECT_EQ(seen(), std::pair(true, true)) << "first sighting";
    auto first_wall = f.clock->wall_ms();
    f.clock->advance(60s);
    EXPECT_EQ(seen(), std::pair(false, false)) << "seen again within the window";
    // The clock now stands 149 s after the first sighting but 89 s after the second, so the agent
    // is online only if the quiet sighting was recorded too.
    f.clock->advance(89s);
    auto list = e.agents();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].online) << "89 s after the last request";
    EXPECT_EQ(list[0].last_seen, first_wall + 60'000);
    // Exactly 90 s is already outside the window.
    f.clock->advance(1s);
    EXPECT_FALSE(e.agents()[0].online) << "90 s after the last request";
    // The labels offered to the loops must follow the same window as the agent list, or work could
    // be matched to an agent that has gone.
    EXPECT_TRUE(e.loops().online_agent_labels().empty());
    EXPECT_EQ(seen(), std::pair(true, true)) << "came back";
    EXPECT_EQ(e.loops().online_agent_labels(), std::vector<std::vector<std::string>>{{"mac"}});
    // Only whole seconds count: just under 90 s after the last request the agent never left.
    f.clock->advance(89'999ms);
    // 89.999 s is cut to 89, which is below 90, so this sighting is not a return.
    EXPECT_EQ(seen(), std::pair(false, false)) << "89.999 s after the last request";
}

// With no sighting in this engine, last_seen falls back to the token's stored last use. That
// fallback informs only: it doesn't make the agent online.
TEST(EngineAgents, AnAgentNeverSeenShowsItsTokensLastUse) {
    EngineFixture f;
    auto& e = f.open();
    auto made = e.create_token("builder", "agent", {"linux"});
    ASSERT_TRUE(made);
    EXPECT_EQ(e.agents()[0].last_seen, std::nullopt);
    e.store().touch_token(made->first.id, "");
    auto used = e.store().tokens()[0].last_used_at;
    ASSERT_TRUE(used);
    EXPECT_EQ(e.agents()[0].last_seen, used);
    EXPECT_FALSE(e.agents()[0].online);
}

// The run is the record make_run returned, taken before the job was moved, so later states must be
// read from the store.
struct Running {
    store::Run run;
    std::int64_t job_id;
};

// Takes the job through pending, queued and running, as move_job is given the states it may leave.
// The executor is set afterwards, and may be empty to mimic a claim half done. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
Running running_job(EngineFixture& f, const std::string& executor, const std::string& problem = "") {
    auto run = f.make_run({{"build"}});
    auto job = f.job(run.id, "build");
    EXPECT_TRUE(f.store().move_job(job.id, {JobState::pending}, JobState::queued));
    EXPECT_TRUE(f.store().move_job(job.id, {JobState::queued}, JobState::running));
    f.store().set_job_executor(job.id, executor);
    if (!problem.empty()) f.store().set_job_problem(job.id, problem);
    return {run, job.id};
}

// The job is matched to its agent by executor name; an agent with nothing running has no job id.
TEST(EngineAgents, ListsEachAgentsRunningJob) {
    EngineFixture f;
    auto& e = f.open();
    ASSERT_TRUE(e.create_token("alpha", "agent", {"linux"}));
    ASSERT_TRUE(e.create_token("beta", "agent", {"linux"}));
    auto a = running_job(f, "alpha");
    auto list = e.agents();
    EXPECT_EQ(list[0].job_id, a.job_id);
    EXPECT_EQ(list[1].job_id, std::nullopt);
}

// Sets up one running job for each case, reaps once and compares all of them, then reaps again to
// show that the first pass left nothing over.
TEST(EngineAgents, ReapsOnlyJobsNoOnlineAgentCanFinish) {
    EngineFixture f;
    auto& e = f.open();
    auto lost = e.create_token("lost", "agent", {"linux"});
    auto live = e.create_token("live", "agent", {"linux"});
    auto twin_old = e.create_token("twin", "agent", {"linux"});
    // A second token under the same name. Only this one is seen after the clock moves, so the name
    // counts as online although the older token is silent.
    const auto twin_new = f.stored_agent("twin", {"linux"});
    auto gone = e.create_token("gone", "agent", {"linux"});
    ASSERT_TRUE(lost && live && twin_old && gone);
    e.agent_seen(lost->first);
    e.agent_seen(twin_old->first);
    // 100 s is past the 90-second window; the two sightings that follow happen at the new time and
    // stay inside it.
    f.clock->advance(100s);  // lost and the old twin fall silent
    e.agent_seen(live->first);
    e.agent_seen(twin_new);

    auto of_lost = running_job(f, "lost");
    auto of_lost_with_problem = running_job(f, "lost", "disk on fire");
    auto of_live = running_job(f, "live");
    auto of_twin = running_job(f, "twin");
    auto of_gone = running_job(f, "gone");
    // Deleted only after its job is running, so the job names an executor that no longer has a
    // token.
    ASSERT_TRUE(e.store().delete_token(gone->first.id));
    auto of_local = running_job(f, "local");
    auto claiming = running_job(f, "");  // moved by a claim that has not recorded its agent yet

    // The job is running on an agent, so the cancel is only noted for that agent to ask about. The
    // entry would outlive the job if reaping did not drop it.
    e.cancel_run(of_lost.run.id);
    ASSERT_TRUE(e.agent_should_cancel(of_lost.job_id));
    // The lost agent had reported output, so its job's log is open.
    e.apply_reports(of_lost.run.id, of_lost.job_id, {runner::Report::log("o", "compiling")});
    ASSERT_TRUE(e.loops().local().log_open(of_lost.job_id));
    // Taken after the cancel and the report, so that only the reaping is counted.
    auto seq = e.changes().value();
    e.loops().reap_lost_agents();
    EXPECT_FALSE(e.loops().local().log_open(of_lost.job_id)) << "a reaped job never reaches finish_job, so reaping closes its log";

    struct Case {
        const char* what;
        std::int64_t job;
        JobState state;
        std::string problem;
    };
    const Case cases[] = {
        {"offline agent", of_lost.job_id, JobState::failed, "the agent lost stopped answering while it ran this job"},
        {"earlier problem kept", of_lost_with_problem.job_id, JobState::failed, "disk on fire"},
        {"online agent", of_live.job_id, JobState::running, ""},
        {"an online token shares the name", of_twin.job_id, JobState::running, ""},
        {"token deleted", of_gone.job_id, JobState::failed, "the agent gone stopped answering while it ran this job"},
        {"this machine", of_local.job_id, JobState::running, ""},
        {"claim in progress", claiming.job_id, JobState::running, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto j = e.store().job(c.job);
        ASSERT_TRUE(j);
        EXPECT_EQ(j->state, c.state);
        EXPECT_EQ(j->problem, c.problem);
    }
    // One bump for each job that failed: the two of lost and the one of gone.
    EXPECT_EQ(e.changes().value(), seq + 3);
    EXPECT_FALSE(e.agent_should_cancel(of_lost.job_id)) << "a reaped job leaves the cancel set";
    seq = e.changes().value();
    // Reaped jobs are no longer running, so a second pass finds none of them and must stay silent.
    e.loops().reap_lost_agents();
    EXPECT_EQ(e.changes().value(), seq) << "nothing more to reap";
}

// Each refused job breaks one condition: another agent's name, a state before running, a state
// after it, or an id that does not exist.
TEST(EngineAgents, AgentJobIsOnlyARunningJobUnderThatName) {
    EngineFixture f;
    auto& e = f.open();
    auto tok = e.create_token("alpha", "agent", {"linux"});
    ASSERT_TRUE(tok);
    auto mine = running_job(f, "alpha");
    auto other = running_job(f, "beta");
    auto queued_run = f.make_run({{"build"}});
    auto queued = f.job(queued_run.id, "build");
    ASSERT_TRUE(f.store().move_job(queued.id, {JobState::pending}, JobState::queued));
    // The executor is set although the job is only queued, so the refusal below can come only from
    // its state.
    f.store().set_job_executor(queued.id, "alpha");
    auto done = running_job(f, "alpha");
    ASSERT_TRUE(f.store().move_job(done.job_id, {JobState::running}, JobState::success));

    auto got = e.agent_job(tok->first, mine.job_id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first.id, mine.run.id);
    EXPECT_EQ(got->second.id, mine.job_id);
    EXPECT_FALSE(e.agent_job(tok->first, other.job_id));
    EXPECT_FALSE(e.agent_job(tok->first, queued.id));
    EXPECT_FALSE(e.agent_job(tok->first, done.job_id));
    EXPECT_FALSE(e.agent_job(tok->first, 999999));
}

// An agent names its own upload paths, so each is checked against the job's declared artifacts and
// must stay inside the job's folder.
TEST(EngineAgents, ArtifactPathsLieInTheJobsFolder) {
    EngineFixture f;
    auto& e = f.open();
    auto run = f.make_run({{.key = "build", .artifacts = {"out/*.zip => dist"}}, {.key = "none"}});
    auto build = f.job(run.id, "build");
    EXPECT_EQ(e.agent_artifact_path(run, build, "dist/app.zip"), e.artifact_dir(run.id, "build") / "dist" / "app.zip");
    // The first ".." undoes dist and the second leaves the job's folder, although the path begins
    // with the allowed dist.
    EXPECT_FALSE(e.agent_artifact_path(run, build, "dist/../../escape"));
    // The length of 11 keeps the zero byte and what follows it; without it the string would end at
    // "dist/a" and test something else.
    EXPECT_FALSE(e.agent_artifact_path(run, build, std::string("dist/a\0.zip", 11)));
    // The same path that build may use is refused here, because this job declares no artifacts.
    EXPECT_FALSE(e.agent_artifact_path(run, f.job(run.id, "none"), "dist/app.zip"));
}

}  // namespace
}  // namespace tarnwell::testing
