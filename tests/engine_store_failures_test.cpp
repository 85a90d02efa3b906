// Store writes that fail where nothing else would show it: the end of a job and the cancel of one that has
// not started. Each becomes one notice of the project and one line on standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "support/engine_fixture.hpp"

namespace tarnwell::testing {
namespace {

using store::JobState;
using ::testing::HasSubstr;
using ::testing::Not;

// From now on the database refuses every change of a job's state, as a full disk would.
void refuse_state_changes(const std::filesystem::path& db_file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE UPDATE OF state ON jobs "
                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                           nullptr, nullptr, &msg),
              SQLITE_OK)
        << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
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
    const std::string text = "could not store the end of Job build in run #1: database or disk is full";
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
        f.run(e.finish_job(run, job, runner::Outcome::success));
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

TEST(StoreFailures, ACancelTheStoreRefusesIsSaid) {
    EngineFixture f;
    auto& e = f.open();
    const auto run = f.make_run({{"a"}, {"b", {"a"}}});
    refuse_state_changes(f.data / "tarnwell.db");

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(e.cancel_run(run.id));
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(f.job(run.id, "a").state, JobState::pending);
    const auto notices = e.notices();
    ASSERT_EQ(notices.size(), 2u);
    // Newest first.
    EXPECT_EQ(notices[0].text, "could not cancel Job b in run #1: database or disk is full");
    EXPECT_EQ(notices[1].text, "could not cancel Job a in run #1: database or disk is full");
    EXPECT_EQ(count(err, "tarnwell: demo: could not cancel Job a in run #1: database or disk is full\n"), 1u) << err;
}

}  // namespace
}  // namespace tarnwell::testing
