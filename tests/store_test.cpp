// Opening, the schema, row reading, state words, JSON forms, tokens, live pipelines and seen heads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "store/store.hpp"
#include "support/ok.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarnwell::store {
namespace {

using testing::TempDir;

// A second, plain connection to the same file, for seeding rows the store would never write.
class Raw {
public:
    explicit Raw(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "raw open failed";
        // Waits up to two seconds for a lock that the store holds, where the default would be to
        // fail at once with SQLITE_BUSY.
        sqlite3_busy_timeout(db_, 2000);
    }
    // SQLite wants the handle closed even when opening failed, and closing a null handle does
    // nothing, so no check is needed.
    ~Raw() { sqlite3_close(db_); }
    // Runs all statements in the text. The message is allocated by SQLite and has to go back
    // through sqlite3_free, which accepts the null left by a success.
    void exec(const std::string& sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) ADD_FAILURE() << sql << ": " << msg;
        sqlite3_free(msg);
    }
    // The first column of the first row as text; "<none>" without a row.
    std::string one(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        std::string out = "<none>";
        // After a failed prepare the statement is still null, so this early return leaves nothing
        // to finalize.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "<error>";
        if (sqlite3_step(st) == SQLITE_ROW) {
            const auto* t = sqlite3_column_text(st, 0);
            // The text belongs to the statement and is gone after finalize, so it is copied into
            // out before that. A null pointer here means SQL NULL, which is kept apart from the
            // empty text.
            out = t ? reinterpret_cast<const char*>(t) : "<null>";
        }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// Members are built in the order written and destroyed in reverse. open() reads path and path is
// made from dir, so the three must stay in this order; it also destroys the store before the
// folder object it lives in.
struct StoreFixture : ::testing::Test {
    TempDir dir;
    std::filesystem::path path = dir / "data" / "tarnwell.db";
    Store store = open();

    // Throws on failure because it runs as a member initialiser, where the ASSERT macros cannot be
    // used; GoogleTest reports the exception as a failed test. A test that assigns the result to
    // store opens the new one while the old one is still open.
    Store open() {
        auto s = Store::open(path);
        if (!s) throw std::runtime_error(s.error().text());
        return std::move(*s);
    }

    // Fills more than one field so that tests can tell a decoded spec from a default one, and can
    // compare the copies of needs, runs_on and the step names that a job carries.
    static model::JobSpec spec(std::string id, std::vector<std::string> needs = {}) {
        model::JobSpec s;
        s.id = id;
        s.name = "Job " + id;
        s.needs = std::move(needs);
        s.runs_on = {"mac", "release"};
        s.timeout_min = 30;
        s.steps = {{"build", "make"}, {"test", "make test"}};
        return s;
    }

    // Makes a run of app/main with one pending job per key, at positions in the order given.
    // Repeated calls count up within that one pipeline. The type is written store::Run because
    // GoogleTest's Test class has a member function named Run, which would be found first in here.
    store::Run make_run(std::vector<std::string> keys = {"build"}) {
        NewRun nr{.project = "app",
                  .pipeline = "main",
                  .event = "push",
                  .branch = "main",
                  .sha = "abc",
                  .message = "subject",
                  .author = "ann",
                  .note = "push to main"};
        std::vector<NewJob> jobs;
        for (const auto& k : keys)
            jobs.push_back({k, "Job " + k, JobState::pending, spec(k), ""});
        auto r = store.create_run(nr, jobs);
        if (!r) throw std::runtime_error(r.error().text());
        return *r;
    }
};

TEST_F(StoreFixture, OpeningCreatesTheFolderTheSchemaAndKeepsRowsOnReopen) {
    Raw raw(path);
    // The WAL mode is recorded in the database file itself, so this other connection reports what
    // the store has set.
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
    for (const char* name : {"runs", "jobs", "artifacts", "tokens", "live", "seen"})
        EXPECT_EQ(raw.one(std::string("SELECT name FROM sqlite_master WHERE type = 'table' AND name = '") + name + "'"),
                  name);
    for (const char* name : {"runs_by_pipeline", "jobs_by_run", "artifacts_by_job"})
        EXPECT_EQ(raw.one(std::string("SELECT name FROM sqlite_master WHERE type = 'index' AND name = '") + name + "'"),
                  name);

    const store::Run run = make_run();
    store = open();
    ASSERT_TRUE(store.run(run.id).has_value());
    EXPECT_EQ(store.run(run.id)->number, 1);
    // Number 2 after reopening shows that the count comes from the stored rows and not from the
    // memory of the store that was replaced.
    EXPECT_EQ(make_run().number, 2);
}

TEST(StoreOpen, FailuresNameThePlace) {
    TempDir dir;
    // With a folder where the database file belongs, the parent is in order and it is SQLite that
    // fails, so the error carries SQLite's words.
    std::filesystem::create_directories(dir / "folder.db");
    auto on_folder = Store::open(dir / "folder.db");
    ASSERT_FALSE(on_folder.has_value());
    EXPECT_EQ(on_folder.error().text(), "opening " + (dir / "folder.db").string() + ": unable to open database file");

    dir.write("file", "x");
    // Here the parent is a plain file, so the failure comes earlier, while the folder is being
    // created, and names that parent and not the database.
    auto under_file = Store::open(dir / "file" / "tarnwell.db");
    ASSERT_FALSE(under_file.has_value());
    EXPECT_EQ(under_file.error().message(), "creating " + (dir / "file").string());
}

TEST(StoreStates, WordsRoundTripAndEverythingElseIsCancelled) {
    for (auto s : {JobState::pending, JobState::queued, JobState::running, JobState::success, JobState::failed,
                   JobState::skipped, JobState::cancelled})
        EXPECT_EQ(JobState::parse(JobState(s).as_str()), s);
    for (auto s : {RunState::queued, RunState::running, RunState::success, RunState::failed, RunState::cancelled})
        EXPECT_EQ(RunState::parse(RunState(s).as_str()), s);
    // Words match exactly: another case, a stray blank or the spelling with one l are all unknown.
    // They read as cancelled, which is a final state, so a row with an unknown word is not taken
    // for unfinished work.
    for (const char* word : {"Running", "QUEUED", "", " pending", "success ", "cancel", "canceled"}) {
        EXPECT_EQ(JobState::parse(word), JobState::cancelled) << word;
        EXPECT_EQ(RunState::parse(word), RunState::cancelled) << word;
    }
    // These two are words for jobs but not for runs, so a run that holds them falls under the same
    // rule as an unknown word.
    EXPECT_EQ(RunState::parse("skipped"), RunState::cancelled);
    EXPECT_EQ(RunState::parse("pending"), RunState::cancelled);

    const JobState finals[] = {JobState::success, JobState::failed, JobState::skipped, JobState::cancelled};
    for (auto s : finals)
        EXPECT_TRUE(s.is_final());
    for (auto s : {JobState::pending, JobState::queued, JobState::running})
        EXPECT_FALSE(JobState(s).is_final());
}

TEST_F(StoreFixture, StoredStateWordsAreReadStrictly) {
    const store::Run run = make_run({"a"});
    const std::int64_t job_id = store.jobs(run.id).at(0).id;
    Raw raw(path);
    // One word goes into both tables because they may read it differently: skipped stays skipped
    // for a job but becomes cancelled for a run.
    struct Case {
        std::string word;
        JobState job;
        RunState run;
    };
    const Case cases[] = {
        {"queued", JobState::queued, RunState::queued},        {"running", JobState::running, RunState::running},
        {"success", JobState::success, RunState::success},     {"failed", JobState::failed, RunState::failed},
        {"skipped", JobState::skipped, RunState::cancelled},   {"pending", JobState::pending, RunState::cancelled},
        {"Running", JobState::cancelled, RunState::cancelled}, {"cancelled", JobState::cancelled, RunState::cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        raw.exec("UPDATE jobs SET state = '" + c.word + "' WHERE id = " + std::to_string(job_id));
        raw.exec("UPDATE runs SET state = '" + c.word + "' WHERE id = " + std::to_string(run.id));
        EXPECT_EQ(store.job(job_id)->state, c.job);
        EXPECT_EQ(store.run(run.id)->state, c.run);
    }
}

TEST_F(StoreFixture, MalformedRowsAreSkippedAndBadJsonReadsEmpty) {
    const store::Run good = make_run({"a", "b"});
    const store::Run other = make_run({"c"});
    const auto jobs = store.jobs(good.id);
    Raw raw(path);
    // params and spec that do not decode: the row still reads, with nothing from them (all or nothing).
    raw.exec("UPDATE runs SET params = 'not json' WHERE id = " + std::to_string(good.id));
    // B is a number where a text is expected, so A is dropped too although it is fine by itself.
    raw.exec("UPDATE runs SET params = '{\"A\":\"1\",\"B\":2}' WHERE id = " + std::to_string(other.id));
    // This is valid JSON but lacks the fields of a spec; the next line is not JSON at all. Both
    // must read as an empty spec.
    raw.exec("UPDATE jobs SET spec = '{}' WHERE id = " + std::to_string(jobs[0].id));
    raw.exec("UPDATE jobs SET spec = '{\"id\":' WHERE id = " + std::to_string(jobs[1].id));
    // Well-formed, with every field readable but one: nothing of it is kept, not the fields that did read.
    raw.exec("UPDATE jobs SET spec = json_set(spec, '$.runs_on', 'mac') WHERE run_id = " + std::to_string(other.id));
    ASSERT_TRUE(store.run(good.id).has_value());
    EXPECT_TRUE(store.run(good.id)->params.empty());
    EXPECT_TRUE(store.run(other.id)->params.empty());
    for (const Job& j : store.jobs(good.id)) {
        EXPECT_TRUE(j.needs.empty());
        EXPECT_TRUE(j.runs_on.empty());
        EXPECT_TRUE(j.steps.empty());
        // A spec that did not decode is a default JobSpec and not a null, so code that reads it
        // may dereference without a check.
        EXPECT_EQ(*j.spec, model::JobSpec{});
    }
    const Job half = store.jobs(other.id).at(0);
    EXPECT_TRUE(half.steps.empty());
    EXPECT_EQ(*half.spec, model::JobSpec{});
    // The key has a column of its own, so it survives a spec that cannot be read.
    EXPECT_EQ(half.key, "c");

    // A column of the wrong type fails the row: lists leave it out, single reads answer none.
    raw.exec("UPDATE runs SET number = 'x' WHERE id = " + std::to_string(good.id));
    raw.exec("UPDATE jobs SET warnings = 'many' WHERE id = " + std::to_string(jobs[0].id));
    EXPECT_FALSE(store.run(good.id).has_value());
    EXPECT_FALSE(store.job(jobs[0].id).has_value());
    const auto listed = store.runs({});
    // The run with the bad number is left out and the other still comes, so one damaged row does
    // not cost the whole list.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, other.id);
    const auto left = store.jobs(good.id);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, jobs[1].id);
    // Affinity turns '12' into an integer, which reads fine.
    raw.exec("UPDATE runs SET number = '12' WHERE id = " + std::to_string(good.id));
    EXPECT_EQ(store.run(good.id)->number, 12);
}

TEST_F(StoreFixture, JobsCarryTheirSpecAndItsCopies) {
    NewRun nr{.project = "app", .pipeline = "main", .event = "manual"};
    // Differs from the first job's spec in needs, env and status_context, so a mix-up between the
    // two rows would show.
    model::JobSpec deploy = spec("deploy", {"build"});
    deploy.env = {{"A", "1"}};
    deploy.status_context = "ctx";
    auto run = store.create_run(nr, {{"build", "Build", JobState::pending, spec("build"), ""},
                                     {"deploy", "Deploy", JobState::pending, deploy, ""}});
    ASSERT_OK(run);
    const auto jobs = store.jobs(run->id);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1].key, "deploy");
    EXPECT_EQ(jobs[1].name, "Deploy");
    // The position is the place in the list given to create_run, counted from 0.
    EXPECT_EQ(jobs[1].position, 1);
    EXPECT_EQ(*jobs[1].spec, deploy);
    // needs, runs_on and steps are taken from the spec for convenience. Of the steps only the
    // names are copied: {"build", "make"} becomes "build", and the command stays in the spec.
    EXPECT_EQ(jobs[1].needs, std::vector<std::string>{"build"});
    EXPECT_EQ(jobs[1].runs_on, (std::vector<std::string>{"mac", "release"}));
    EXPECT_EQ(jobs[1].steps, (std::vector<std::string>{"build", "test"}));
}

TEST_F(StoreFixture, RecordsAsJsonHaveSortedKeysAndNulls) {
    const store::Run run = make_run();
    const nlohmann::json j = run;
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items())
        keys.push_back(k);
    // nlohmann::json keeps an object's keys in a sorted map, so walking it gives them in
    // alphabetical order, whatever order they were written in. A field that is added or renamed
    // has to be changed here too.
    EXPECT_EQ(keys, (std::vector<std::string>{"author", "branch", "created_at", "event", "finished_at", "id", "label",
                                              "live", "message", "note", "number", "params", "pipeline", "pr",
                                              "project", "sha", "started_at", "state"}));
    // An optional without a value is written as null and not left out, so a reader finds the same
    // keys in any run.
    EXPECT_TRUE(j["pr"].is_null());
    EXPECT_TRUE(j["label"].is_null());
    EXPECT_EQ(j["state"], "queued");
    EXPECT_EQ(j["live"], false);
    EXPECT_TRUE(j["params"].is_object());

    const Job job = store.jobs(run.id).at(0);
    const nlohmann::json jj = job;
    // The whole spec is held back from the JSON, commands included; needs, runs_on and the step
    // names stand in for it.
    EXPECT_FALSE(jj.contains("spec"));
    // Comparing the full text also fixes the types: log_bytes is a number, step_index is null
    // before any step, and summary is an empty text and not null.
    EXPECT_EQ(jj.dump(),
              "{\"executor\":\"\",\"finished_at\":null,\"id\":" + std::to_string(job.id) +
                  ",\"key\":\"build\",\"log_bytes\":0,\"name\":\"Job build\",\"needs\":[],\"position\":0,"
                  "\"problem\":\"\",\"run_id\":" +
                  std::to_string(run.id) +
                  ",\"runs_on\":[\"mac\",\"release\"],\"started_at\":null,\"state\":\"pending\",\"step_index\":null,"
                  "\"steps\":[\"build\",\"test\"],\"summary\":\"\",\"waiting\":\"\",\"warnings\":0}");

    // The seven values here are the seven keys below, and the hash by which a token is looked up
    // is not among them.
    const Token t{7, "ci", "agent", "mac,linux", 5, std::nullopt, ""};
    EXPECT_EQ(nlohmann::json(t).dump(),
              "{\"created_at\":5,\"id\":7,\"labels\":\"mac,linux\",\"last_used_at\":null,\"last_used_by\":\"\","
              "\"name\":\"ci\",\"scope\":\"agent\"}");
    EXPECT_EQ(nlohmann::json(Artifact{1, 2, "./a.zip", 3}).dump(),
              "{\"id\":1,\"job_id\":2,\"path\":\"./a.zip\",\"size\":3}");
}

TEST_F(StoreFixture, Tokens) {
    auto a = store.create_token("ci", "agent", "mac,linux", "h1");
    ASSERT_OK(a);
    EXPECT_EQ(a->name, "ci");
    EXPECT_EQ(a->scope, "agent");
    EXPECT_EQ(a->labels, "mac,linux");
    EXPECT_FALSE(a->last_used_at.has_value());
    EXPECT_EQ(a->last_used_by, "");

    // The hash identifies a token, so a second one with h1 is refused even under another name and
    // scope. The message is SQLite's own.
    auto dup = store.create_token("other", "view", "", "h1");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: tokens.hash");

    // Names need not be unique: this token and the next share one and differ in scope, which the
    // delete by name further down depends on.
    auto b = store.create_token("this Mac", "admin", "", "h2");
    auto c = store.create_token("this Mac", "view", "", "h3");
    ASSERT_TRUE(b && c);

    EXPECT_EQ(store.token_by_hash("h2")->id, b->id);
    EXPECT_FALSE(store.token_by_hash("nope").has_value());

    struct Touch {
        std::string user, want;
    };
    const Touch touches[] = {{"ann@example.com", "ann@example.com"}, {"", "ann@example.com"}, {"bob", "bob"}};
    for (const auto& t : touches) {
        SCOPED_TRACE(t.user);
        // Taken before the call, so the stamp can be checked from below without knowing the exact
        // millisecond.
        const std::int64_t before = now_ms();
        store.touch_token(a->id, t.user);
        const Token got = *store.token_by_hash("h1");
        EXPECT_EQ(got.last_used_by, t.want);
        ASSERT_TRUE(got.last_used_at.has_value());
        EXPECT_GE(*got.last_used_at, before);
    }

    store.delete_tokens_named("admin", "this Mac");
    EXPECT_FALSE(store.token_by_hash("h2").has_value());
    EXPECT_TRUE(store.token_by_hash("h3").has_value());  // same name, other scope

    EXPECT_TRUE(store.delete_token(c->id));
    // The answer tells whether a row was deleted, so the second call for the same id says false
    // and is not an error.
    EXPECT_FALSE(store.delete_token(c->id));
    const auto all = store.tokens();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, a->id);
}

// A token's last use is answered at once by every token read; its row gets it soon after, without any
// further use, and the stamps not yet written get there when the store closes, so a reopened store answers
// them again.
TEST_F(StoreFixture, LastUseReachesTheRowsSoonAndAtClose) {
    auto a = store.create_token("ci", "agent", "", "h1");
    auto b = store.create_token("phone", "view", "", "h2");
    ASSERT_TRUE(a && b);
    Raw raw(path);
    // In SQL, joining anything with NULL gives NULL, so a row without a stamp reads as "<null>"
    // and cannot be mistaken for a written one.
    const auto row = [&](std::int64_t id) {
        return raw.one("SELECT last_used_at || ' ' || last_used_by FROM tokens WHERE id = " + std::to_string(id));
    };
    store.touch_token(a->id, "ann");
    const Token used = *store.token(a->id);
    ASSERT_TRUE(used.last_used_at.has_value());
    EXPECT_EQ(used.last_used_by, "ann");
    // The three ways of reading a token must agree at once, although the row itself may not have
    // been written yet.
    EXPECT_EQ(*store.token_by_hash("h1"), used);
    EXPECT_EQ(store.tokens().at(0), used);
    const std::string want = std::to_string(*used.last_used_at) + " ann";
    // Watches the row through the other connection, since the store's own reads would answer from
    // the pending stamp. The minute is just an upper bound; the wait ends as soon as the row
    // matches.
    EXPECT_TRUE(testing::wait_until([&] { return row(a->id) == want; }, std::chrono::seconds(60))) << row(a->id);

    store.touch_token(a->id, "");
    store.touch_token(b->id, "bob");
    // Read while the last two stamps may still be waiting to be written, so it holds what the
    // reopened store has to answer again.
    const std::vector<Token> before = store.tokens();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[1].last_used_by, "bob");
    { const Store closed = std::move(store); }
    // The block above moved the store into a local object, whose destruction closed it and wrote
    // what was pending. The member is left moved from and must be assigned before it is used
    // again.
    store = open();
    EXPECT_EQ(store.tokens(), before);
    // Looks at the row itself as well, to show that the stamp was really written and not just
    // remembered.
    EXPECT_EQ(row(b->id), std::to_string(before[1].last_used_at.value_or(0)) + " bob");
}

// Reads on several threads while others write: each thread reads back at once what it has just written, and
// every reader's list holds at least the runs written before it began.
TEST_F(StoreFixture, ReadsOnOtherThreadsSeeEveryWriteBeforeThem) {
    constexpr int kThreads = 6, kRuns = 40;
    std::atomic<int> committed{0};
    // Threads count failures here and the main thread checks the sum once at the end, after the
    // joins, in place of an assertion in each loop.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRuns; ++i) {
                // Each thread has a pipeline of its own, so its numbers must run 1, 2, 3 and so
                // on, whatever the others do. That is why i + 1 can be expected below.
                auto made = store.create_run({.project = "app", .pipeline = "p" + std::to_string(t), .event = "manual"},
                                             {{"build", "Build", JobState::pending, spec("build"), ""}});
                if (!made) {
                    ++failures;
                    continue;
                }
                // Counted after create_run has returned, so the runs in this figure are in the
                // store before the reads below begin. Taking the count after the list was read
                // could demand runs that came later.
                const int before = ++committed;
                const auto back = store.run(made->id);
                const auto jobs = store.jobs(made->id);
                if (!back || back->number != i + 1 || jobs.size() != 1) ++failures;
                // The limit is 240, the number of runs that all threads make together. With the
                // default limit the list would be cut short and the comparison would fail for no
                // reason.
                if (store.runs({.limit = kThreads * kRuns}).size() < static_cast<std::size_t>(before)) ++failures;
                store.set_run_label(made->id, "v" + std::to_string(i));
                // If the run is missing, value_or gives an empty Run, whose label differs from the
                // expected one, so this counts as a failure and does not crash.
                if (store.run(made->id).value_or(store::Run{}).label != "v" + std::to_string(i)) ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(store.runs({.limit = 1000}).size(), static_cast<std::size_t>(kThreads * kRuns));
}

// A default-constructed view has no bytes at all; it must still be stored as the empty text, not as NULL.
TEST_F(StoreFixture, EmptyTextWithoutBytesIsStoredAsEmptyNotNull) {
    const std::string_view none;
    // SQLite binds NULL when it is given a null text pointer, whatever length comes with it. This
    // check makes sure the view really has such a pointer, since one made from "" would not.
    ASSERT_EQ(none.data(), nullptr);

    auto token = store.create_token("ci", "agent", none, "h1");
    ASSERT_OK(token);
    EXPECT_EQ(token->labels, "");
    store.touch_token(token->id, "ann");
    Raw(path).exec("UPDATE tokens SET last_used_at = 1");
    store.touch_token(token->id, none);
    const Token touched = *store.token_by_hash("h1");
    // The view without bytes counts as an empty user, so the name stays ann while the time moves
    // on.
    EXPECT_EQ(touched.last_used_by, "ann");
    EXPECT_GT(touched.last_used_at.value_or(0), 1);

    const store::Run run = make_run();
    const std::int64_t job_id = store.jobs(run.id).at(0).id;
    store.set_run_label(run.id, none);
    // A label is optional, so the empty text and no label are different answers, and this must be
    // the first of them.
    EXPECT_EQ(store.run(run.id)->label, std::optional<std::string>(""));
    store.set_job_summary(job_id, "old");
    ASSERT_TRUE(store.set_job_waiting(job_id, "busy"));
    // Clearing a waiting text is a change, so the answer is true. A NULL in the comparison would
    // make it unknown and the row would not match.
    EXPECT_TRUE(store.set_job_waiting(job_id, none));
    EXPECT_EQ(store.job(job_id)->waiting, "");
    // The summary argument is given, though empty, so it replaces "old". Left out, it would have
    // kept the summary.
    ASSERT_TRUE(store.move_job(job_id, {JobState::pending}, JobState::queued, none));
    EXPECT_EQ(store.job(job_id)->summary, "");
    store.set_job_summary(job_id, "again");
    store.set_job_summary(job_id, none);
    EXPECT_EQ(store.job(job_id)->summary, "");
}

// With the tables gone every statement fails: results and a job move carry SQLite's message, booleans
// answer false, readers answer nothing, and setters neither fail nor throw.
TEST_F(StoreFixture, FailedStatementsFollowEachMethodsPolicy) {
    const store::Run run = make_run();
    const std::int64_t job_id = store.jobs(run.id).at(0).id;
    Raw raw(path);
    // The tables go through the other connection, so the open store learns of it from its next
    // statement, which is the moment under test.
    for (const char* table : {"artifacts", "jobs", "runs", "tokens", "live", "seen"})
        raw.exec(std::string("DROP TABLE ") + table);

    auto created = store.create_run({.project = "app", .pipeline = "main", .event = "manual"}, {});
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().text(), "no such table: runs");
    auto token = store.create_token("ci", "agent", "", "h");
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().text(), "no such table: tokens");
    auto recovered = store.recover();
    ASSERT_FALSE(recovered.has_value());
    EXPECT_EQ(recovered.error().text(), "no such table: jobs");
    EXPECT_TRUE(store.running_job_ids().empty());

    const JobMove move = store.move_job(job_id, {JobState::pending}, JobState::queued);
    EXPECT_FALSE(move);
    // A move that converts to false may have lost a race or failed to run. failed() tells the two
    // apart, and error() has the message in the second case.
    ASSERT_TRUE(move.failed()) << "a failed statement must not pass for a lost race";
    EXPECT_EQ(move.error().text(), "no such table: jobs");
    EXPECT_FALSE(store.reset_job(job_id));
    EXPECT_FALSE(store.set_job_waiting(job_id, "x"));
    EXPECT_FALSE(store.delete_token(1));
    EXPECT_FALSE(store.is_live("app", "main"));

    EXPECT_FALSE(store.run(run.id).has_value());
    EXPECT_FALSE(store.job(job_id).has_value());
    EXPECT_FALSE(store.artifact(1).has_value());
    EXPECT_FALSE(store.token_by_hash("h").has_value());
    EXPECT_TRUE(store.runs({}).empty());
    EXPECT_TRUE(store.latest_runs().empty());
    EXPECT_TRUE(store.jobs(run.id).empty());
    EXPECT_TRUE(store.artifacts(run.id).empty());
    EXPECT_TRUE(store.tokens().empty());
    EXPECT_TRUE(store.seen("app", "main").empty());
    // With the table gone, prune answers an empty list, the same as when there was nothing to
    // delete.
    EXPECT_TRUE(store.prune("app", "main", 0).empty());

    // These calls return nothing, so the check is simply that none of them throws and the test
    // reaches its end.
    store.set_run_state(run.id, RunState::success);
    store.set_run_label(run.id, "1.0");
    store.set_job_step(job_id, 1);
    store.set_job_summary(job_id, "s");
    store.set_job_problem(job_id, "p");
    store.set_job_executor(job_id, "local");
    store.set_job_log_bytes(job_id, 1);
    store.add_job_warning(job_id);
    store.add_artifacts(job_id, std::vector<std::pair<std::string, std::int64_t>>{{"./a", 1}});
    store.touch_token(1, "ann");
    store.delete_tokens_named("admin", "this Mac");
    store.set_live("app", "main", true);
    store.set_live("app", "main", false);
    store.set_seen("app", "main", "refs/heads/main", "a1");
    store.forget_seen("app", "main", "refs/heads/main");

    // Reopening lays the schema again, and the store works as before.
    store = open();
    // The tables are new and empty, so the numbering begins at 1 again.
    EXPECT_EQ(make_run().number, 1);
}

TEST_F(StoreFixture, LiveAndSeen) {
    EXPECT_FALSE(store.is_live("app", "main"));
    store.set_live("app", "main", true);
    // Switching on twice is allowed and leaves the pipeline live.
    store.set_live("app", "main", true);
    EXPECT_TRUE(store.is_live("app", "main"));
    EXPECT_FALSE(store.is_live("app", "other"));

    store.set_seen("app", "main", "refs/heads/main", "a1");
    // A second head for the same ref replaces the first, so refs/heads/main ends at a2 and not at
    // both.
    store.set_seen("app", "main", "refs/heads/main", "a2");
    store.set_seen("app", "main", "pull/4", "b1");
    // Heads are kept per project, pipeline and ref. The same ref under another pipeline is a
    // separate entry, and it outlives the switch-off of main below.
    store.set_seen("app", "other", "refs/heads/main", "c1");
    EXPECT_EQ(store.seen("app", "main"),
              (std::map<std::string, std::string>{{"pull/4", "b1"}, {"refs/heads/main", "a2"}}));
    store.forget_seen("app", "main", "pull/4");
    EXPECT_EQ(store.seen("app", "main"), (std::map<std::string, std::string>{{"refs/heads/main", "a2"}}));

    // Switching off forgets the pipeline's heads, and only its own; even a never-live pipeline's.
    store.set_live("app", "main", false);
    EXPECT_FALSE(store.is_live("app", "main"));
    EXPECT_TRUE(store.seen("app", "main").empty());
    EXPECT_EQ(store.seen("app", "other").size(), 1u);
    store.set_live("app", "other", false);
    EXPECT_TRUE(store.seen("app", "other").empty());
}

// ---- runs and jobs ----

TEST_F(StoreFixture, CreateRunStoresTheRunAndItsJobs) {
    NewRun nr{.project = "app",
              .pipeline = "main",
              .event = "pull_request",
              .branch = "pull/7",
              .pr = 7,
              .sha = "abc",
              .message = "subject",
              .author = "ann",
              .note = "pull request #7",
              .live = true,
              .params = {{"B", "2"}, {"A", "1"}}};
    // Read before the run is made, as a lower bound for created_at.
    const std::int64_t before = now_ms();
    auto run = store.create_run(nr, {{"build", "Build", JobState::pending, spec("build"), ""},
                                     {"docs", "Docs", JobState::skipped, spec("docs"), "no changes under docs/**"}});
    ASSERT_OK(run);
    EXPECT_EQ(run->number, 1);
    EXPECT_EQ(run->state, RunState::queued);
    EXPECT_EQ(run->pr, 7);
    EXPECT_TRUE(run->live);
    EXPECT_EQ(run->params, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
    EXPECT_GE(run->created_at, before);
    EXPECT_FALSE(run->label || run->started_at || run->finished_at);
    EXPECT_EQ(store.run(run->id), run);
    // Parameters are stored as one JSON object with sorted keys, so B given before A still comes
    // out as A, B.
    EXPECT_EQ(Raw(path).one("SELECT params FROM runs"), "{\"A\":\"1\",\"B\":\"2\"}");

    const auto jobs = store.jobs(run->id);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].state, JobState::pending);
    EXPECT_FALSE(jobs[0].finished_at.has_value());
    EXPECT_EQ(jobs[1].state, JobState::skipped);
    EXPECT_EQ(jobs[1].summary, "no changes under docs/**");
    // A job that is created skipped is final from the start. It gets the run's creation time as
    // its end and no start time, while the pending job has neither.
    EXPECT_EQ(jobs[1].finished_at, run->created_at);
    EXPECT_FALSE(jobs[1].started_at.has_value());
    EXPECT_EQ(store.job(jobs[1].id), jobs[1]);
    EXPECT_FALSE(store.job(jobs[1].id + 100).has_value());
    EXPECT_FALSE(store.run(run->id + 100).has_value());
}

TEST_F(StoreFixture, RunNumbersAreConsecutiveUnderConcurrentStartsAndRestartAfterPruning) {
    constexpr int kThreads = 4, kEach = 10;
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<std::int64_t> numbers;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                // Creating the run stays outside the lock, so the transactions really compete; the
                // lock guards just the shared list.
                const std::int64_t n = make_run().number;
                std::lock_guard lock(mu);
                numbers.push_back(n);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // The order in which threads add their numbers is open, so they are sorted. The 40 numbers
    // must then be exactly 1 to 40: a gap or a repeat breaks the comparison.
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::int64_t> want(kThreads * kEach);
    std::iota(want.begin(), want.end(), 1);
    EXPECT_EQ(numbers, want);

    // Another pipeline counts on its own.
    auto other = store.create_run({.project = "app", .pipeline = "nightly", .event = "manual"}, {});
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->number, 1);

    // prune passes over unfinished runs, so they are made final first. The limit of 100 is above
    // the 40 runs there are and above the default of 50.
    for (const auto& r : store.runs({.project = "app", .pipeline = "main", .limit = 100}))
        store.set_run_state(r.id, RunState::success);
    EXPECT_EQ(store.prune("app", "main", 0).size(), static_cast<std::size_t>(kThreads * kEach));
    // With no run of the pipeline left, the numbering starts over at 1.
    EXPECT_EQ(make_run().number, 1);
}

TEST_F(StoreFixture, AFailedCreateRunLeavesNothing) {
    // Parameters that cannot be written as JSON.
    NewRun bad{.project = "app", .pipeline = "main", .event = "manual", .params = {{"X", "\xFF"}}};
    auto r = store.create_run(bad, {{"build", "Build", JobState::pending, spec("build"), ""}});
    ASSERT_FALSE(r.has_value());
    Raw raw(path);
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM runs"), "0");
    // Had the failed call left its transaction open or its row behind, this run could not be made
    // or would be number 2.
    EXPECT_EQ(make_run().number, 1);  // the failed transaction did not linger

    // A job insert that fails after the run row was written.
    raw.exec("DROP TABLE artifacts");
    raw.exec("DROP TABLE jobs");
    auto r2 = store.create_run({.project = "app", .pipeline = "main", .event = "manual"},
                               {{"build", "Build", JobState::pending, spec("build"), ""}});
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().text(), "no such table: jobs");
    // The one row left is the run made just above. The row that the failed call wrote before its
    // job insert has been rolled back.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM runs"), "1");
}

// The move happens if the job's state is in the from list, and an empty list matches nothing.
// Going to running stamps the start, going to a final state stamps the end, and the waiting text
// is cleared except on the way to queued. A refused move changes nothing.
TEST_F(StoreFixture, MoveJobIsACompareAndSet) {
    // kept means the seeded time, 100 for the start and 200 for the end, is still there; fresh
    // means it was replaced by one no older than t0.
    enum class Stamp { kept, fresh };
    struct Case {
        std::string name;
        JobState initial;
        std::vector<JobState> from;
        JobState to;
        // No value leaves the old summary alone, while an empty text replaces it. The case "empty
        // summary replaces" covers the difference.
        std::optional<std::string> summary;
        bool moved;
        std::string want_summary, want_waiting;
        Stamp started, finished;
    };
    using S = JobState;
    const Case cases[] = {
        {"not in from",
         S::running,
         {S::queued},
         S::cancelled,
         std::nullopt,
         false,
         "old",
         "busy",
         Stamp::kept,
         Stamp::kept},
        {"empty from", S::queued, {}, S::running, std::nullopt, false, "old", "busy", Stamp::kept, Stamp::kept},
        {"running to failed",
         S::running,
         {S::running},
         S::failed,
         std::nullopt,
         true,
         "old",
         "",
         Stamp::kept,
         Stamp::fresh},
        {"queued to running", S::queued, {S::queued}, S::running, "go", true, "go", "", Stamp::fresh, Stamp::kept},
        {"to queued keeps waiting",
         S::pending,
         {S::pending, S::queued},
         S::queued,
         std::nullopt,
         true,
         "old",
         "busy",
         Stamp::kept,
         Stamp::kept},
        {"to pending stamps nothing",
         S::running,
         {S::running},
         S::pending,
         std::nullopt,
         true,
         "old",
         "",
         Stamp::kept,
         Stamp::kept},
        {"final from final",
         S::success,
         {S::queued, S::running},
         S::cancelled,
         "x",
         false,
         "old",
         "busy",
         Stamp::kept,
         Stamp::kept},
        {"any of several",
         S::queued,
         {S::pending, S::queued, S::running},
         S::cancelled,
         "cancelled",
         true,
         "cancelled",
         "",
         Stamp::kept,
         Stamp::fresh},
        {"empty summary replaces", S::running, {S::running}, S::success, "", true, "", "", Stamp::kept, Stamp::fresh},
    };
    const std::int64_t job_id = store.jobs(make_run().id).at(0).id;
    Raw raw(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the same row back to known values before each case, including times that a job in
        // that state would not normally have, so any field the move touches stands out.
        raw.exec("UPDATE jobs SET state = '" + std::string(c.initial.as_str()) +
                 "', summary = 'old', waiting = 'busy', executor = 'local', problem = 'p', started_at = 100, "
                 "finished_at = 200 WHERE id = " +
                 std::to_string(job_id));
        const std::int64_t t0 = now_ms();
        std::optional<std::string_view> summary;
        // The view points into the case's own string, which outlives the call, so nothing dangles.
        if (c.summary) summary = *c.summary;
        const JobMove move = store.move_job(job_id, std::span<const JobState>(c.from), c.to, summary);
        EXPECT_EQ(static_cast<bool>(move), c.moved);
        EXPECT_FALSE(move.failed());
        const Job j = *store.job(job_id);
        EXPECT_EQ(j.state, c.moved ? c.to : c.initial);
        EXPECT_EQ(j.summary, c.want_summary);
        EXPECT_EQ(j.waiting, c.want_waiting);
        // No problem is passed to the move, so it must leave this one as it is, and the executor
        // too.
        EXPECT_EQ(j.executor, "local");
        EXPECT_EQ(j.problem, "p");
        if (c.started == Stamp::kept)
            EXPECT_EQ(j.started_at, 100);
        else
            EXPECT_GE(j.started_at.value_or(0), t0);
        if (c.finished == Stamp::kept)
            EXPECT_EQ(j.finished_at, 200);
        else
            EXPECT_GE(j.finished_at.value_or(0), t0);
    }
    // An id without a row is answered like a state that did not match: not moved, and not a
    // failure.
    const JobMove no_row = store.move_job(job_id + 1000, {JobState::running}, JobState::failed);
    EXPECT_FALSE(no_row);
    EXPECT_FALSE(no_row.failed());
    // The last case left the job in success. A final state is not protected as such; it can be
    // left when the caller lists it in from.
    EXPECT_TRUE(store.move_job(job_id, {JobState::success}, JobState::failed));
}

// A move's problem is written by the move itself: it fills an empty problem, keeps one already there, and
// is not written at all when the move does not happen.
TEST_F(StoreFixture, AMovesProblemLandsWithItOrNotAtAll) {
    struct Case {
        std::string name;
        JobState initial;
        // Seeds the problem column, so the cases can tell filling an empty problem from keeping an
        // earlier one.
        std::string problem_before;
        bool moved;
        std::string want;
    };
    const Case cases[] = {
        {"fills an empty problem", JobState::running, "", true, "step 'make' failed"},
        {"the first problem wins", JobState::running, "out of memory", true, "out of memory"},
        {"a lost move writes nothing", JobState::success, "", false, ""},
    };
    const std::int64_t job_id = store.jobs(make_run().id).at(0).id;
    Raw raw(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw.exec("UPDATE jobs SET state = '" + std::string(c.initial.as_str()) + "', problem = '" + c.problem_before +
                 "' WHERE id = " + std::to_string(job_id));
        const JobMove move =
            store.move_job(job_id, {JobState::running}, JobState::failed, std::nullopt, "step 'make' failed");
        EXPECT_EQ(static_cast<bool>(move), c.moved);
        EXPECT_EQ(store.job(job_id)->problem, c.want);
    }
    // Refused, the move leaves both the state and the problem as they were.
    raw.exec("UPDATE jobs SET state = 'running', problem = '' WHERE id = " + std::to_string(job_id));
    // Makes SQLite refuse any update that sets state. The row had to be seeded before this, since
    // that update sets state too. If the problem were written by a statement of its own, the text
    // "lost" would stay behind here.
    raw.exec("CREATE TRIGGER refuse BEFORE UPDATE OF state ON jobs BEGIN SELECT RAISE(ABORT, 'full'); END");
    EXPECT_TRUE(store.move_job(job_id, {JobState::running}, JobState::failed, std::nullopt, "lost").failed());
    EXPECT_EQ(store.job(job_id)->state, JobState::running);
    EXPECT_EQ(store.job(job_id)->problem, "");
}

// A job can be put back to pending from failed, cancelled or skipped. One that is still to run or
// is running is left alone, and so is one that succeeded.
TEST_F(StoreFixture, ResetJobOnlyFromFailedCancelledOrSkipped) {
    const std::int64_t job_id = store.jobs(make_run().id).at(0).id;
    Raw raw(path);
    struct Case {
        JobState initial;
        bool reset;
    };
    const Case cases[] = {{JobState::pending, false}, {JobState::queued, false}, {JobState::running, false},
                          {JobState::success, false}, {JobState::failed, true},  {JobState::cancelled, true},
                          {JobState::skipped, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial.as_str());
        raw.exec("UPDATE jobs SET state = '" + std::string(c.initial.as_str()) +
                 "', summary = 's', problem = 'p', warnings = 3, executor = 'local', waiting = 'w', step_index = 1, "
                 "log_bytes = 99, started_at = 100, finished_at = 200 WHERE id = " +
                 std::to_string(job_id));
        store.add_artifacts(job_id, std::vector<std::pair<std::string, std::int64_t>>{{"./a", 1}});
        EXPECT_EQ(store.reset_job(job_id), c.reset);
        EXPECT_TRUE(store.artifacts(store.job(job_id)->run_id).empty());  // gone whatever the state
        const Job j = *store.job(job_id);
        // The log size stays at 99 in both outcomes; reset_job does not clear it.
        EXPECT_EQ(j.log_bytes, 99);
        if (c.reset) {
            EXPECT_EQ(j.state, JobState::pending);
            // Joined, the four texts are empty just when each of them is, so one check covers
            // them.
            EXPECT_EQ(j.summary + j.problem + j.executor + j.waiting, "");
            EXPECT_EQ(j.warnings, 0);
            EXPECT_FALSE(j.step_index || j.started_at || j.finished_at);
        } else {
            // When refused, the row keeps its state, summary and times.
            EXPECT_EQ(j.state, c.initial);
            EXPECT_EQ(j.summary, "s");
            EXPECT_EQ(j.started_at, 100);
        }
    }
    EXPECT_FALSE(store.reset_job(job_id + 1000));
}

TEST_F(StoreFixture, RecoverFailsRunningJobsAndKeepsAProblemAlreadySet) {
    const store::Run run = make_run({"a", "b", "c"});
    const auto jobs = store.jobs(run.id);
    // Goes from pending straight to running. move_job checks the from list and not the usual path,
    // which makes this a short way to seed a running job.
    ASSERT_TRUE(store.move_job(jobs[0].id, {JobState::pending}, JobState::running));
    ASSERT_TRUE(store.move_job(jobs[1].id, {JobState::pending}, JobState::running));
    store.set_job_problem(jobs[1].id, "step 'x' failed");
    ASSERT_TRUE(store.move_job(jobs[2].id, {JobState::pending}, JobState::queued));
    store.set_run_state(run.id, RunState::running);

    EXPECT_EQ(store.running_job_ids(), (std::vector<std::int64_t>{jobs[0].id, jobs[1].id}));
    const std::int64_t t0 = now_ms();
    auto n = store.recover();
    ASSERT_OK(n);
    // Counts the jobs that were failed: a and b were running, while c was queued and stays so.
    EXPECT_EQ(*n, 2);
    const auto after = store.jobs(run.id);
    EXPECT_EQ(after[0].state, JobState::failed);
    EXPECT_EQ(after[0].problem, "interrupted: the engine stopped while this job was running");
    EXPECT_GE(after[0].finished_at.value_or(0), t0);
    EXPECT_EQ(after[1].state, JobState::failed);
    // The problem set before recovery tells more than the general message, so that message fills
    // only an empty problem, as job a shows.
    EXPECT_EQ(after[1].problem, "step 'x' failed");
    EXPECT_EQ(after[2].state, JobState::queued);
    EXPECT_EQ(after[2].problem, "");
    EXPECT_EQ(store.run(run.id)->state, RunState::running);  // runs are the scheduler's to settle
    // A second recovery finds no running job. The -1 would show an error, which must not pass for
    // a count of 0.
    EXPECT_EQ(store.recover().value_or(-1), 0);
    EXPECT_TRUE(store.running_job_ids().empty());
}

TEST_F(StoreFixture, RunsFiltersAndOrder) {
    // ids 1..60: app/main, app/other and lib/main in turn; every fourth run finished.
    std::vector<store::Run> all;
    const char* pipelines[][2] = {{"app", "main"}, {"app", "other"}, {"lib", "main"}};
    for (int i = 0; i < 60; ++i) {
        auto r =
            store.create_run({.project = pipelines[i % 3][0], .pipeline = pipelines[i % 3][1], .event = "push"}, {});
        ASSERT_TRUE(r.has_value());
        // Of every four runs one becomes failed, one running, and two stay queued. That leaves 45
        // of the 60 active, enough to tell the active filter from the plain one.
        if (i % 4 == 0) store.set_run_state(r->id, RunState::failed);
        if (i % 4 == 1) store.set_run_state(r->id, RunState::running);
        // Read again after the state change, so the predicates below see the stored state and not
        // the one from creation.
        all.push_back(*store.run(r->id));
    }
    const auto ids = [](const std::vector<store::Run>& runs) {
        std::vector<std::int64_t> out;
        for (const auto& r : runs)
            out.push_back(r.id);
        return out;
    };
    // Works out the expected ids by plain filtering: keep, then order, then cut. The cut comes
    // last, so a limit of 3 with the newest first gives 60, 59, 58 and not the three oldest.
    const auto pick = [&](auto keep, bool ascending, std::size_t limit) {
        std::vector<std::int64_t> out;
        for (const auto& r : all)
            if (keep(r)) out.push_back(r.id);
        if (!ascending) std::reverse(out.begin(), out.end());
        if (out.size() > limit) out.resize(limit);
        return out;
    };
    // Active means not final, so queued and running runs both count.
    const auto active = [](const store::Run& r) { return !r.state.is_final(); };
    struct Case {
        std::string name;
        RunFilter filter;
        std::vector<std::int64_t> want;
    };
    const Case cases[] = {
        {"everything, limit 0 means 50", {}, pick([](auto&) { return true; }, false, 50)},
        {"limit", {.limit = 3}, pick([](auto&) { return true; }, false, 3)},
        {"project", {.project = "app", .limit = 100}, pick([](auto& r) { return r.project == "app"; }, false, 100)},
        {"project and pipeline",
         {.project = "app", .pipeline = "main", .limit = 100},
         pick([](auto& r) { return r.project == "app" && r.pipeline == "main"; }, false, 100)},
        {"pipeline alone",
         {.pipeline = "main", .limit = 100},
         pick([](auto& r) { return r.pipeline == "main"; }, false, 100)},
        {"before", {.before = 10, .limit = 100}, pick([](auto& r) { return r.id < 10; }, false, 100)},
        {"active, oldest first", {.limit = 500, .active = true}, pick(active, true, 500)},
        {"active before 10",
         {.before = 10, .active = true},
         pick([&](auto& r) { return active(r) && r.id < 10; }, true, 50)},
        {"active of a pipeline, limited",
         {.project = "lib", .pipeline = "main", .limit = 2, .active = true},
         pick([&](auto& r) { return active(r) && r.project == "lib"; }, true, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(store.runs(c.filter)), c.want);
    }

    // Sorted because this test does not fix the order of latest_runs. Each pipeline contributes
    // its newest run: indexes 57, 58 and 59 are the last of app/main, app/other and lib/main.
    std::vector<std::int64_t> latest = ids(store.latest_runs());
    std::sort(latest.begin(), latest.end());
    EXPECT_EQ(latest, (std::vector<std::int64_t>{all[57].id, all[58].id, all[59].id}));
}

TEST_F(StoreFixture, ActiveJobsAreThoseOfTheOldestActiveRuns) {
    const store::Run finished = make_run({"a", "b"});
    const store::Run first = make_run({"a", "b", "c"});
    const store::Run second = make_run({"a", "b"});
    const store::Run third = make_run({"a"});
    // Its jobs a and b stay unfinished, so their absence below shows that the run's state decides
    // and not the job's.
    store.set_run_state(finished.id, RunState::success);
    // Queued out of position order within a run, so the answer's order is the store's, not the moves'.
    for (const store::Run* r : {&finished, &first, &second, &third}) {
        const auto jobs = store.jobs(r->id);
        for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
            // Job b stays pending, so each run that has one holds jobs in two states, and the
            // filter by state has something to leave out.
            if (it->key != "b") (void)store.move_job(it->id, {JobState::pending}, JobState::queued);
        }
    }

    auto keys = [](const std::vector<Job>& jobs) {
        std::vector<std::pair<std::int64_t, std::string>> out;
        for (const auto& j : jobs)
            out.emplace_back(j.run_id, j.key);
        return out;
    };
    using Keys = std::vector<std::pair<std::int64_t, std::string>>;
    EXPECT_EQ(keys(store.active_jobs(JobState::queued, 500)),
              (Keys{{first.id, "a"}, {first.id, "c"}, {second.id, "a"}, {third.id, "a"}}));
    // The limit counts runs and not jobs: 2 takes in first and second, which together have three
    // queued jobs, and leaves out third.
    EXPECT_EQ(keys(store.active_jobs(JobState::queued, 2)), (Keys{{first.id, "a"}, {first.id, "c"}, {second.id, "a"}}));
    EXPECT_EQ(keys(store.active_jobs(JobState::pending, 500)), (Keys{{first.id, "b"}, {second.id, "b"}}));
    EXPECT_TRUE(store.active_jobs(JobState::running, 500).empty());
    std::vector<Job> every = store.jobs(finished.id);  // what the list held before is gone
    // This form takes no state, so pending b and queued a and c come together, by run and then by
    // position. It fills the caller's list.
    store.active_jobs(2, every);
    EXPECT_EQ(keys(every),
              (Keys{{first.id, "a"}, {first.id, "b"}, {first.id, "c"}, {second.id, "a"}, {second.id, "b"}}));

    // The same rows as the per-run read answers.
    const auto all = store.jobs(first.id);
    const auto queued = store.active_jobs(JobState::queued, 1);
    ASSERT_EQ(queued.size(), 2u);
    // Whole records are compared, so both ways of reading must fill each field alike. With a limit
    // of one run, the queued jobs are a and c, at positions 0 and 2.
    EXPECT_EQ(queued[0], all[0]);
    EXPECT_EQ(queued[1], all[2]);
}

TEST_F(StoreFixture, PruneKeepsActiveRunsAndAnswersTheDeletedNewestFirst) {
    std::vector<std::int64_t> finished, running;
    for (int i = 0; i < 47; ++i) {
        const store::Run r = make_run();
        // Two of the 47 runs stay active, one of them among the oldest, so a prune that went by
        // age alone would delete it.
        if (i == 3 || i == 20) {
            store.set_run_state(r.id, RunState::running);
            running.push_back(r.id);
        } else {
            store.set_run_state(r.id, RunState::success);
            finished.push_back(r.id);
        }
    }
    const store::Run elsewhere = make_run();  // another pipeline's old run is never touched
    // make_run works on app/main, so the row is moved to another pipeline by hand. It is finished
    // and could be pruned, were it not for the pipeline.
    Raw(path).exec("UPDATE runs SET pipeline = 'other', state = 'failed' WHERE id = " + std::to_string(elsewhere.id));
    const std::int64_t oldest_job = store.jobs(finished[0]).at(0).id;
    // Gives the oldest run an artifact, so the checks below show that deleting a run also takes
    // its jobs and their artifacts.
    store.add_artifacts(oldest_job, std::vector<std::pair<std::string, std::int64_t>>{{"./a", 1}});

    const auto deleted = store.prune("app", "main", 40);
    // 45 runs are finished and the newest 40 of them are kept, which leaves the five oldest,
    // answered from newer to older. The two running ones do not count towards the 40.
    EXPECT_EQ(deleted, (std::vector<std::int64_t>{finished[4], finished[3], finished[2], finished[1], finished[0]}));
    for (auto id : deleted)
        EXPECT_FALSE(store.run(id).has_value());
    for (auto id : running)
        EXPECT_TRUE(store.run(id).has_value());
    EXPECT_TRUE(store.run(elsewhere.id).has_value());
    EXPECT_FALSE(store.job(oldest_job).has_value());
    Raw raw(path);
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM artifacts"), "0");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM jobs WHERE run_id = " + std::to_string(finished[0])), "0");
    // Exactly 40 finished runs are left, so a second call has nothing to delete.
    EXPECT_TRUE(store.prune("app", "main", 40).empty());
}

TEST_F(StoreFixture, PruneAnswersOnlyTheRunsItDeleted) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(make_run().id);
        store.set_run_state(ids.back(), RunState::failed);
    }
    Raw raw(path);
    // One delete refused: the others still go, and only they are answered.
    raw.exec("CREATE TRIGGER keep_one BEFORE DELETE ON runs WHEN OLD.id = " + std::to_string(ids[1]) +
             " BEGIN SELECT RAISE(ABORT, 'kept'); END");
    // Keeping one saves ids[3], which leaves three to delete. RAISE(ABORT) undoes only the refused
    // statement, so the deletes of ids[2] and ids[0] stand.
    EXPECT_EQ(store.prune("app", "main", 1), (std::vector<std::int64_t>{ids[2], ids[0]}));
    EXPECT_TRUE(store.run(ids[1]).has_value());
    EXPECT_TRUE(store.run(ids[3]).has_value());

    // A failure that undoes the whole transaction answers nothing, and nothing is gone.
    raw.exec("DROP TRIGGER keep_one");
    // RAISE(ROLLBACK) ends the whole transaction and not just the statement. Any id listed after
    // that would name a run that is still there, so the answer has to be empty.
    raw.exec("CREATE TRIGGER undo BEFORE DELETE ON runs BEGIN SELECT RAISE(ROLLBACK, 'undone'); END");
    EXPECT_TRUE(store.prune("app", "main", 0).empty());
    EXPECT_TRUE(store.run(ids[1]).has_value());
    EXPECT_TRUE(store.run(ids[3]).has_value());
    raw.exec("DROP TRIGGER undo");
    // Shows that the store still works after a transaction was ended under it: both remaining runs
    // go, the newer first.
    EXPECT_EQ(store.prune("app", "main", 0), (std::vector<std::int64_t>{ids[3], ids[1]}));
}

TEST_F(StoreFixture, SetRunStateStampsTimes) {
    const store::Run run = make_run();
    Raw raw(path);
    raw.exec("UPDATE runs SET state = 'success', started_at = 100, finished_at = 200 WHERE id = " +
             std::to_string(run.id));
    // Going back to queued changes the state alone; both old times stay.
    store.set_run_state(run.id, RunState::queued);
    auto r = *store.run(run.id);
    EXPECT_EQ(r.state, RunState::queued);
    EXPECT_EQ(r.started_at, 100);
    EXPECT_EQ(r.finished_at, 200);

    store.set_run_state(run.id, RunState::running);
    r = *store.run(run.id);
    EXPECT_EQ(r.state, RunState::running);
    EXPECT_EQ(r.started_at, 100);  // the first start stays

    // Clears the start so that the next move to running has to stamp it, after the case above in
    // which an existing start was kept.
    raw.exec("UPDATE runs SET started_at = NULL WHERE id = " + std::to_string(run.id));
    const std::int64_t t0 = now_ms();
    store.set_run_state(run.id, RunState::running);
    EXPECT_GE(store.run(run.id)->started_at.value_or(0), t0);

    for (auto s : {RunState::success, RunState::failed, RunState::cancelled}) {
        // Puts the old end time back for each state, so each of the three has to replace it by
        // itself. Unlike the start, the end is written anew each time.
        raw.exec("UPDATE runs SET finished_at = 200 WHERE id = " + std::to_string(run.id));
        store.set_run_state(run.id, s);
        r = *store.run(run.id);
        EXPECT_EQ(r.state, s);
        EXPECT_GE(r.finished_at.value_or(0), t0);
    }
    store.set_run_label(run.id, "1.2.3");
    EXPECT_EQ(store.run(run.id)->label, "1.2.3");
}

TEST_F(StoreFixture, SmallSetters) {
    const std::int64_t job_id = store.jobs(make_run().id).at(0).id;
    store.set_job_problem(job_id, "first");
    // The first problem is kept, since later ones are often consequences of it; the second call
    // changes nothing and reports nothing.
    store.set_job_problem(job_id, "second");
    EXPECT_EQ(store.job(job_id)->problem, "first");

    struct Wait {
        std::string text;
        bool changed;
    };
    // The steps build on each other. A new job waits for nothing, so "" is no change; the text is
    // then set, repeated without effect, and cleared, which is a change again.
    const Wait waits[] = {{"", false}, {"waiting for this Mac", true}, {"waiting for this Mac", false}, {"", true}};
    for (const auto& w : waits) {
        SCOPED_TRACE(w.text);
        EXPECT_EQ(store.set_job_waiting(job_id, w.text), w.changed);
        EXPECT_EQ(store.job(job_id)->waiting, w.text);
    }
    // No such job, so nothing changed and the answer is false.
    EXPECT_FALSE(store.set_job_waiting(job_id + 1000, "x"));

    store.set_job_step(job_id, 2);
    store.set_job_summary(job_id, "3 passed");
    store.set_job_executor(job_id, "builder-1");
    store.set_job_log_bytes(job_id, 4096);
    store.add_job_warning(job_id);
    // Warnings add up by one per call, unlike the setters above, which replace what was there.
    store.add_job_warning(job_id);
    const Job j = *store.job(job_id);
    EXPECT_EQ(j.step_index, 2);
    EXPECT_EQ(j.summary, "3 passed");
    EXPECT_EQ(j.executor, "builder-1");
    EXPECT_EQ(j.log_bytes, 4096);
    EXPECT_EQ(j.warnings, 2);
}

TEST_F(StoreFixture, AReportBatchWritesWhatTheSettersWould) {
    const store::Run run = make_run();
    const std::int64_t job_id = store.jobs(run.id).at(0).id;
    // Seeds a problem and one warning, so the batch has something to keep and something to add to.
    store.set_job_problem(job_id, "earlier");
    store.add_job_warning(job_id);

    Store::ReportUpdate batch;
    batch.step = 1;
    batch.summary = "12 passed";
    batch.problem = "later";
    batch.label = "1.4.2";
    batch.warnings = 3;
    batch.log_bytes = 512;
    // Takes both ids because the label belongs to the run and the other fields to the job.
    store.record_reports(run.id, job_id, batch);

    const Job j = *store.job(job_id);
    EXPECT_EQ(j.step_index, 1);
    EXPECT_EQ(j.summary, "12 passed");
    EXPECT_EQ(j.problem, "earlier") << "the first problem stands";
    // The batch's 3 warnings are added to the one already there, which makes 4, while log_bytes is
    // the new total and simply replaces the old.
    EXPECT_EQ(j.warnings, 4);
    EXPECT_EQ(j.log_bytes, 512);
    EXPECT_EQ(store.run(run.id)->label, "1.4.2");

    // Sets one field and leaves the rest of the batch without values, which must not be taken for
    // empty texts or zeros.
    store.record_reports(run.id, job_id, Store::ReportUpdate{.log_bytes = 600});
    EXPECT_EQ(store.job(job_id)->summary, "12 passed") << "fields not in a batch stay";
    EXPECT_EQ(store.job(job_id)->log_bytes, 600);
}

TEST_F(StoreFixture, Artifacts) {
    const store::Run run = make_run({"build", "sign"});
    const auto jobs = store.jobs(run.id);
    // Refuses one path by name, so a single call can hold both good and refused files. The good
    // ones on either side of it must still be stored.
    Raw(path).exec(
        "CREATE TRIGGER no_bad BEFORE INSERT ON artifacts WHEN NEW.path = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    using Files = std::vector<std::pair<std::string, std::int64_t>>;
    store.add_artifacts(jobs[1].id, Files{{"./z.pkg", 5}});
    store.add_artifacts(jobs[0].id, Files{{"./b.zip", 2}, {"bad", 0}, {"./a.zip", 1}});
    store.add_artifacts(jobs[0].id + 1000, Files{{"./orphan", 1}});  // no such job: refused by the foreign key
    // An empty list is allowed and adds nothing.
    store.add_artifacts(jobs[0].id, Files{});

    const auto listed = store.artifacts(run.id);
    std::vector<std::string> paths;
    for (const auto& a : listed)
        paths.push_back(a.path);
    // The listing does not follow the order of insertion: ./z.pkg went in first and comes last,
    // and ./a.zip comes before ./b.zip.
    EXPECT_EQ(paths, (std::vector<std::string>{"./a.zip", "./b.zip", "./z.pkg"}));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].job_id, jobs[0].id);
    EXPECT_EQ(listed[0].size, 1);
    EXPECT_EQ(store.artifact(listed[2].id), listed[2]);
    EXPECT_FALSE(store.artifact(listed[2].id + 1000).has_value());
    EXPECT_TRUE(store.artifacts(run.id + 1000).empty());
}

}  // namespace
}  // namespace tarnwell::store
