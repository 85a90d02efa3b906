// Store writes that fail: the end of a job, a cancel, a skip and a retry. Each change of a run lands whole or
// not at all; the ones that nothing else would show become one notice of the project and one line on
// standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "support/engine_fixture.hpp"

namespace tarnwell::testing {
namespace {

using store::JobState;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs statements on the database through a connection of its own, as another process would.
void exec_sql(const std::filesystem::path& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
    sqlite3_free(msg);
    sqlite3_close(db);
}

// From now on the database refuses the writes that `what` names ("UPDATE OF state ON jobs", "DELETE ON
// artifacts", ...), optionally only for rows that `when` picks, as a full disk would; `allow` takes every
// refusal back, as freeing space does.
void refuse(const std::filesystem::path& db_file, const std::string& name, const std::string& what,
            const std::string& when = "") {
    exec_sql(db_file, "CREATE TRIGGER " + name + " BEFORE " + what + (when.empty() ? "" : " WHEN " + when) +
                          " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
}
void allow(const std::filesystem::path& db_file) {
    exec_sql(db_file,
             "DROP TRIGGER IF EXISTS refuse; DROP TRIGGER IF EXISTS refuse_jobs; DROP TRIGGER IF EXISTS refuse_runs;");
}

// Every change of a job's state refused.
void refuse_state_changes(const std::filesystem::path& db_file) {
    refuse(db_file, "refuse", "UPDATE OF state ON jobs");
}

// Every change of a job or a run refused.
void refuse_run_writes(const std::filesystem::path& db_file) {
    refuse(db_file, "refuse_jobs", "UPDATE ON jobs");
    refuse(db_file, "refuse_runs", "UPDATE ON runs");
}

std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++n;
    return n;
}

TEST(StoreFailures, AnEndTheStoreRefusesIsSaidOnceAndALostRaceIsNot) {
    struct Case {
        std::string name;
        JobState before;  // the job's state when it ends
        bool refused;
        JobState after;
        std::string notice;  // empty: none
    };
    const std::string text =
        "could not store the end of Job build in run #1: database or disk is full; it is tried again until it is "
        "stored";
    const Case cases[] = {
        {"the write fails", JobState::running, true, JobState::running, text},
        {"ended elsewhere meanwhile", JobState::failed, false, JobState::failed, ""},
        {"the end is stored", JobState::running, false, JobState::success, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture f;
        auto& e = f.open();
        const auto run = f.make_run({{"build", {}, c.before}});
        const auto job = f.job(run.id, "build");
        if (c.refused) refuse_state_changes(f.data / "tarnwell.db");

        ::testing::internal::CaptureStderr();
        f.run(e.loops().local().finish_job(run, job, runner::Outcome::success));
        const std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(f.job(run.id, "build").state, c.after);
        const auto notices = e.notices();
        if (c.notice.empty()) {
            EXPECT_TRUE(notices.empty()) << notices.front().text;
            EXPECT_THAT(err, Not(HasSubstr("could not store")));
        } else {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices.front().project, "demo");
            EXPECT_EQ(notices.front().text, c.notice);
            EXPECT_EQ(count(err, "tarnwell: demo: " + c.notice + "\n"), 1u) << err;
        }
    }
}

// A cancel is one change of the run: a refusal of any of its jobs' moves leaves every job waiting, each said.
TEST(StoreFailures, ACancelTheStoreRefusesIsSaidAndLeavesNoJobCancelled) {
    struct Case {
        std::string name;
        std::string when;  // the rows refused; empty: every job
    };
    const Case cases[] = {{"every job refused", ""}, {"only the second job refused", "NEW.key = 'b'"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture f;
        auto& e = f.open();
        const auto run = f.make_run({{"a"}, {"b", {"a"}}});
        refuse(f.data / "tarnwell.db", "refuse", "UPDATE OF state ON jobs", c.when);

        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(e.cancel_run(run.id));
        const std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(f.states(run.id), (std::map<std::string, std::string>{{"a", "pending"}, {"b", "pending"}}));
        const auto notices = e.notices();
        ASSERT_EQ(notices.size(), 2u);
        // Newest first.
        EXPECT_EQ(notices[0].text, "could not cancel Job b in run #1: database or disk is full");
        EXPECT_EQ(notices[1].text, "could not cancel Job a in run #1: database or disk is full");
        EXPECT_EQ(count(err, "tarnwell: demo: could not cancel Job a in run #1: database or disk is full\n"), 1u)
            << err;

        allow(f.data / "tarnwell.db");
        EXPECT_TRUE(e.cancel_run(run.id));
        EXPECT_EQ(f.states(run.id), (std::map<std::string, std::string>{{"a", "cancelled"}, {"b", "cancelled"}}));
    }
}

// A job's end that the store refuses is kept and written again at every scheduler pass: once the store takes
// writes again the job ends as it did, with its problem, and the jobs after it move on. The engine says both.
TEST(StoreFailures, AnEndTheStoreRefusedIsStoredOnceItTakesWritesAgain) {
    using namespace std::chrono_literals;
    struct Case {
        std::string name;
        runner::Outcome outcome;
        std::string executor;
        JobState after;
        std::string problem;
        JobState next;  // the job that needs it
        store::RunState run;
    };
    const Case cases[] = {
        {"a local job passed", runner::Outcome::success, "local", JobState::success, "", JobState::queued,
         store::RunState::running},
        {"a local job failed", runner::Outcome::failed, "local", JobState::failed, "failed before its first step",
         JobState::skipped, store::RunState::failed},
        // Its agent has gone quiet since: what it said of the job stands.
        {"an agent's job passed", runner::Outcome::success, "box", JobState::success, "", JobState::queued,
         store::RunState::running},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture f;
        auto& e = f.open();
        auto agent = e.create_token("box", "agent", {"linux"});
        ASSERT_TRUE(agent);
        e.agent_seen(agent->first);
        // The next job waits for an agent, so no pass here starts it.
        const auto run = f.make_run(
            {{.key = "build", .state = JobState::running}, {.key = "test", .needs = {"build"}, .runs_on = {"linux"}}});
        f.store().set_run_state(run.id, store::RunState::running);
        const auto job = f.job(run.id, "build");
        f.store().set_job_executor(job.id, c.executor);
        refuse_run_writes(f.data / "tarnwell.db");

        ::testing::internal::CaptureStderr();
        f.run(e.loops().local().finish_job(run, job, c.outcome));
        e.loops().schedule();
        f.clock->advance(91s);  // the agent is no longer online
        e.loops().schedule();
        (void)::testing::internal::GetCapturedStderr();
        EXPECT_EQ(f.job(run.id, "build").state, JobState::running);
        EXPECT_EQ(f.job(run.id, "test").state, JobState::pending);
        ASSERT_EQ(e.notices().size(), 1u) << "the passes that fail again say nothing more";

        allow(f.data / "tarnwell.db");
        e.loops().schedule();
        const auto build = f.job(run.id, "build");
        EXPECT_EQ(build.state, c.after);
        EXPECT_EQ(build.problem, c.problem);
        EXPECT_NE(build.finished_at, std::nullopt);
        EXPECT_EQ(f.job(run.id, "test").state, c.next);
        EXPECT_EQ(f.store().run(run.id)->state, c.run);
        const auto notices = e.notices();
        ASSERT_EQ(notices.size(), 2u);
        EXPECT_EQ(notices.front().project, "demo");
        EXPECT_EQ(notices.front().text, "stored the end of Job build in run #1 after all");

        e.loops().schedule();
        EXPECT_EQ(e.notices().size(), 2u) << "an end is stored once";
    }
}

// A job skipped behind a need that failed carries the reason; the skip and its reason land together or not
// at all, since a skipped job without a problem counts as passed.
TEST(StoreFailures, ASkipTheStoreRefusesLeavesTheJobWaiting) {
    EngineFixture f;
    auto& e = f.open();
    const auto run = f.make_run({{"a", {}, JobState::failed}, {"b", {"a"}}});
    refuse(f.data / "tarnwell.db", "refuse", "UPDATE OF problem ON jobs");
    e.loops().advance(run);
    EXPECT_EQ(f.job(run.id, "b").state, JobState::pending);
    EXPECT_EQ(f.store().run(run.id)->state, store::RunState::queued);

    allow(f.data / "tarnwell.db");
    e.loops().advance(run);
    EXPECT_EQ(f.job(run.id, "b").state, JobState::skipped);
    EXPECT_EQ(f.job(run.id, "b").problem, "not started: Job a did not pass");
    EXPECT_EQ(f.store().run(run.id)->state, store::RunState::failed);
}

// A retry is one change of the run: refused anywhere, it leaves the run as it was, kept files included, and
// answers the store's error; once the store takes writes it goes through whole.
TEST(StoreFailures, ARetryTheStoreRefusesHalfwayLeavesTheRunAsItWas) {
    struct Case {
        std::string name;
        std::string what, when;
    };
    const Case cases[] = {
        {"the second job's reset", "UPDATE OF state ON jobs", "NEW.key = 'b'"},
        {"the kept files' rows", "DELETE ON artifacts", ""},
        {"the run queued again", "UPDATE OF state ON runs", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture f;
        auto& e = f.open();
        const auto run =
            f.make_run({{"a", {}, JobState::failed}, {"b", {}, JobState::cancelled}, {"c", {}, JobState::success}});
        const std::vector<std::pair<std::string, std::int64_t>> kept = {{"out.txt", 3}};
        f.store().add_artifacts(f.job(run.id, "a").id, kept);
        f.store().set_job_problem(f.job(run.id, "a").id, "step 'make' failed");
        f.store().set_run_state(run.id, store::RunState::failed);
        refuse(f.data / "tarnwell.db", "refuse", c.what, c.when);

        auto refused = e.retry_run(run.id);
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error().text(), HasSubstr("database or disk is full"));
        EXPECT_EQ(f.states(run.id),
                  (std::map<std::string, std::string>{{"a", "failed"}, {"b", "cancelled"}, {"c", "success"}}));
        EXPECT_EQ(f.job(run.id, "a").problem, "step 'make' failed");
        EXPECT_EQ(f.store().artifacts(run.id).size(), 1u);
        EXPECT_EQ(f.store().run(run.id)->state, store::RunState::failed);

        allow(f.data / "tarnwell.db");
        auto retried = e.retry_run(run.id);
        ASSERT_TRUE(retried) << retried.error().text();
        EXPECT_EQ(retried->state, store::RunState::queued);
        EXPECT_EQ(f.states(run.id),
                  (std::map<std::string, std::string>{{"a", "pending"}, {"b", "pending"}, {"c", "success"}}));
        EXPECT_EQ(f.job(run.id, "a").problem, "");
        EXPECT_TRUE(f.store().artifacts(run.id).empty());
    }
}

}  // namespace
}  // namespace tarnwell::testing
