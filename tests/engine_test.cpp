// The engine object: opening, settings changes, notices, project status, live switching, pokes, paths.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "support/children.hpp"
#include "support/engine_fixture.hpp"
#include "support/ok.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using engine::Engine;
using store::JobState;

// The indentation is part of the value: the text is pasted below a `jobs:` line, where the list
// items must sit at this depth.
constexpr const char* kJobs = "    - id: build\n      steps: [make]\n";

// A project with one chain, `rel`, and one ordinary pipeline, `ci`. The jobs come last because
// they belong to `ci`; text added after them would be read as part of that job list.
std::string chain_project(const std::string& repo) {
    return "id: demo\nname: Demo\nrepo: " + repo +
           "\nchains:\n  - id: rel\n    name: App\n    r2_bucket: b\n    downloads_url: https://downloads.example\n"
           "    toggles: ci/toggles\n"
           "pipelines:\n  - id: ci\n    jobs:\n" +
           kJobs;
}

TEST(EngineOpen, RefusesWhiteSpaceBeforeCreatingAnything) {
    EngineFixture f;
    // The second name holds U+00A0, which is two bytes in UTF-8 and neither of them an ASCII
    // space, so a check for plain spaces alone would let it through.
    for (const char* name : {"with space", "no\u00a0break"}) {
        // The white space sits in the parent folder and not in "data", so this also shows that the
        // whole path is checked and not just its last part.
        auto dir = f.tmp / name / "data";
        auto opened = Engine::open(dir, f.runtime, f.options());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text(),
                  dir.string() + " has a space in it, which breaks build tools: use a folder without one");
        EXPECT_FALSE(fs::exists(f.tmp / name));
    }
}

TEST(EngineOpen, CreatesTheDirectoryAndDatabaseAndKeepsThePathAbsolute) {
    EngineFixture f;
    auto nested = f.tmp / "a" / "b" / "data";
    auto relative = fs::relative(nested, fs::current_path());
    // Guards the test itself: with an absolute path here, the checks on absolute paths below would
    // prove nothing.
    ASSERT_TRUE(relative.is_relative());
    auto opened = Engine::open(relative, f.runtime, f.options());
    ASSERT_OK(opened);
    auto& e = **opened;
    EXPECT_TRUE(fs::is_regular_file(nested / "tarnwell.db"));
    EXPECT_TRUE(e.data_dir().is_absolute());
    // Compares the folders themselves and not their spelling, since the absolute form of a
    // relative path may be written differently, for example through a symbolic link.
    EXPECT_TRUE(fs::equivalent(e.data_dir(), nested));
    // Every path built from it is absolute too, so git runs in other folders still find the mirror.
    config::Project p;
    p.id = "demo";
    EXPECT_TRUE(e.loops().mirror(p).path.is_absolute());
    EXPECT_TRUE(e.loops().local().workspace("demo", "ci").is_absolute());
}

TEST(EngineOpen, RecoversJobsLeftRunning) {
    EngineFixture f;
    std::int64_t running = 0, queued = 0;
    {
        // The store is opened without an engine and closed at the end of this block, which leaves
        // the rows as a stopped engine would: one job running, one queued. The engine opened
        // afterwards has to sort them out.
        auto st = store::Store::open(f.data / "tarnwell.db");
        ASSERT_OK(st);
        store::NewRun run{
            .project = "demo", .pipeline = "ci", .event = "manual", .branch = "main", .sha = f.main_sha()};
        std::vector<store::NewJob> jobs(2);
        jobs[0].key = "a";
        jobs[1].key = "b";
        auto r = st->create_run(run, jobs);
        ASSERT_TRUE(r);
        auto stored = st->jobs(r->id);
        running = stored[0].id;
        queued = stored[1].id;
        ASSERT_TRUE(st->move_job(running, {JobState::pending}, JobState::running));
        ASSERT_TRUE(st->move_job(queued, {JobState::pending}, JobState::queued));
    }
    auto& e = f.open();
    auto r = e.store().job(running);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, JobState::failed);
    EXPECT_EQ(r->problem, "interrupted: the engine stopped while this job was running");
    // Only the running job lost its work. A queued one had not started, so it keeps its place and
    // can still be run.
    EXPECT_EQ(e.store().job(queued)->state, JobState::queued);
}

// A step's process group as an engine that was killed leaves it behind: bash leads it, a background sleep
// shares it, and no Child owns either. Answers the leader; the sleep's id is written to `bg`.
pid_t start_orphaned_step(const fs::path& bg) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child the leader of a new group whose id is its own pid. That is why the
    // test can later signal the group as -leader without hitting itself.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // With `bash -c`, the first argument after the script becomes $0, so the path is passed
    // without being quoted into the script. The final `wait` keeps bash alive as the leader;
    // without it only the sleep would remain.
    const std::string script = "sleep 1000 & echo $! > \"$0\"; wait";
    const std::string where = bg.string();
    char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(where.c_str()), nullptr};
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, "/bin/bash", nullptr, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns an error number and does not set errno; a failure is answered as 0,
    // which the caller's check for a pid above 0 catches.
    return rc == 0 ? pid : 0;
}

// Killed while a job's step ran, an engine leaves the step's process group running in the workspace and
// its record in the job's script folder. The next engine opened on the data directory ends that group
// before it fails the job, but only while the record still names the step's own process.
TEST(EngineOpen, EndsTheStepAnInterruptedJobLeftRunning) {
    struct Case {
        std::string name;
        // What the killed engine left in the script folder for the group.
        std::function<void(const fs::path& dir, runner::StepGroup group)> leave;
        bool killed;
    };
    // Only a record that matches in full may end the group. The last case writes the group's id
    // alone, without the start time, so nothing proves that the id still belongs to the step.
    const Case cases[] = {
        {"the record names the step's group",
         [](const fs::path& dir, runner::StepGroup g) { ASSERT_TRUE(runner::record_group(dir, g)); }, true},
        {"the id now names a later process",
         [](const fs::path& dir, runner::StepGroup g) {
             // `g` is a copy, so the real group is not touched. The same id with another start
             // time stands for a pid that the system has given to a new process.
             g.started += 1;
             ASSERT_TRUE(runner::record_group(dir, g));
         },
         false},
        {"a record cut short", [](const fs::path& dir, runner::StepGroup g) { std::ofstream(dir / "group") << g.pgid; },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture f;
        std::int64_t job_id = 0;
        {
            auto st = store::Store::open(f.data / "tarnwell.db");
            ASSERT_OK(st);
            store::NewRun run{
                .project = "demo", .pipeline = "ci", .event = "manual", .branch = "main", .sha = f.main_sha()};
            std::vector<store::NewJob> jobs(1);
            jobs[0].key = "a";
            auto r = st->create_run(run, jobs);
            ASSERT_TRUE(r);
            job_id = st->jobs(r->id).at(0).id;
            ASSERT_TRUE(st->move_job(job_id, {JobState::pending}, JobState::running));
        }
        const pid_t leader = start_orphaned_step(f.tmp / "bg");
        ASSERT_GT(leader, 0);
        // The id is written after the sleep has been started, so from here on both processes are
        // known to be in the group when the engine opens.
        const pid_t background = pid_in(f.tmp / "bg");
        ASSERT_GT(background, 0);
        // Read while the leader is alive, so that the first case records the start time the
        // process really has.
        auto group = runner::group_of(leader);
        ASSERT_TRUE(group);
        const fs::path scripts = f.data / "tmp" / std::to_string(job_id);
        fs::create_directories(scripts);
        c.leave(scripts, *group);

        auto& e = f.open();
        // The job fails in every case; the record only decides whether the processes are ended.
        EXPECT_EQ(e.store().job(job_id)->problem, "interrupted: the engine stopped while this job was running");
        EXPECT_FALSE(fs::exists(scripts)) << "the failed job's script folder goes with it";
        // The sleep is checked as well as bash, because ending only the leader would leave the
        // background process running in the workspace.
        if (c.killed) {
            EXPECT_TRUE(gone(leader));
            EXPECT_TRUE(gone(background));
            continue;
        }
        // The group was to be spared, so both must still be there now. The test then ends them
        // itself, since the sleep would otherwise go on for 1000 seconds.
        EXPECT_FALSE(gone_now(leader));
        EXPECT_FALSE(gone_now(background));
        ::kill(-leader, SIGKILL);
        EXPECT_TRUE(gone(leader));
        EXPECT_TRUE(gone(background));
    }
}

// A killed engine leaves files that nothing reaches any more: the script folders of the jobs it had running,
// a bundle made for an agent, and the logs and kept files of runs whose rows a prune had already deleted.
TEST(EngineOpen, RemovesWhatAKilledEngineLeftBehind) {
    EngineFixture f;
    std::int64_t kept_run = 0, interrupted = 0;
    {
        auto st = store::Store::open(f.data / "tarnwell.db");
        ASSERT_OK(st);
        store::NewRun run{
            .project = "demo", .pipeline = "ci", .event = "manual", .branch = "main", .sha = f.main_sha()};
        std::vector<store::NewJob> jobs(1);
        jobs[0].key = "a";
        auto r = st->create_run(run, jobs);
        ASSERT_TRUE(r);
        kept_run = r->id;
        interrupted = st->jobs(r->id).at(0).id;
        ASSERT_TRUE(st->move_job(interrupted, {JobState::pending}, JobState::running));
    }
    // The store holds a single run, so the next id has no row, just like a run that a prune has
    // deleted.
    const auto gone_run = std::to_string(kept_run + 1);
    const auto job = std::to_string(interrupted);
    f.tmp.write("data/tmp/" + job + "/step-0.sh", "sleep 1\n");
    // This job id has no row at all: the folder must go even though no interrupted job leads to
    // it.
    f.tmp.write("data/tmp/" + std::to_string(interrupted + 1) + "/step-0.sh", "sleep 1\n");
    f.tmp.write("data/tmp/job-" + job + ".bundle", "bundle");
    f.tmp.write("data/tmp/stray", "x");
    f.tmp.write("data/logs/" + std::to_string(kept_run) + "/" + job + ".log", "kept\n");
    f.tmp.write("data/logs/" + gone_run + "/9.log", "pruned\n");
    f.tmp.write("data/artifacts/" + std::to_string(kept_run) + "/a/out.txt", "kept");
    f.tmp.write("data/artifacts/" + gone_run + "/a/out.txt", "pruned");
    // Not a run's folder: left alone.
    f.tmp.write("data/logs/notes/readme", "mine");
    // The leading zero is the point. If the kept run is 1, the folder "2" belongs to a deleted run
    // and goes, while "02" reads as the same number but is not how an id is written, so it must
    // stay.
    f.tmp.write("data/artifacts/0" + std::to_string(kept_run + 1) + "/x", "not a name the engine writes");

    auto& e = f.open();
    EXPECT_EQ(e.store().job(interrupted)->state, JobState::failed);
    // The folder itself must survive its clearing: is_empty throws when the path does not exist.
    EXPECT_TRUE(fs::is_empty(f.data / "tmp"));
    EXPECT_TRUE(fs::exists(f.data / "logs" / std::to_string(kept_run) / (job + ".log")));
    EXPECT_TRUE(fs::exists(f.data / "artifacts" / std::to_string(kept_run) / "a" / "out.txt"));
    EXPECT_FALSE(fs::exists(f.data / "logs" / gone_run));
    EXPECT_FALSE(fs::exists(f.data / "artifacts" / gone_run));
    EXPECT_TRUE(fs::exists(f.data / "logs" / "notes" / "readme"));
    EXPECT_TRUE(fs::exists(f.data / "artifacts" / ("0" + gone_run) / "x"));
}

// Under the usual umask every file would be readable by every local user; the data directory holds admin
// tokens, logs and kept files, so what the engine makes there is its owner's alone, and an older data
// directory is closed at open.
TEST(EngineOpen, TheDataDirectoryIsItsOwnersAlone) {
    // With this mask a file asked for as 0666 comes out as 0644 and a folder asked for as 0777 as
    // 0755, so tighter modes below must come from the engine. The mask belongs to the whole
    // process, so the old one is kept and put back at the end.
    const mode_t umask_was = ::umask(022);
    struct Case {
        std::string name;
        bool older;  // left by an earlier version, every folder 0755 and every file 0644
    };
    for (const Case& c : {Case{"a new data directory", false}, Case{"an older data directory", true}}) {
        SCOPED_TRACE(c.name);
        EngineFixture f;
        std::int64_t run_id = 0, job_id = 0;
        if (c.older) {
            auto st = store::Store::open(f.data / "tarnwell.db");
            ASSERT_OK(st);
            store::NewRun run{
                .project = "demo", .pipeline = "ci", .event = "manual", .branch = "main", .sha = f.main_sha()};
            std::vector<store::NewJob> jobs(1);
            jobs[0].key = "a";
            auto r = st->create_run(run, jobs);
            ASSERT_TRUE(r);
            run_id = r->id;
            job_id = st->jobs(r->id).at(0).id;
            f.tmp.write("data/config.yml", "min_free_gb: 0\n");
            f.tmp.write("data/logs/" + std::to_string(run_id) + "/" + std::to_string(job_id) + ".log", "old\n");
            f.tmp.write("data/artifacts/" + std::to_string(run_id) + "/a/tool", "#!/bin/sh\n");
            fs::create_directories(f.data / "work" / "demo" / "ci");
            fs::create_directories(f.data / "mirrors");
            // The iterator visits what is inside the folder but not the folder itself, which is
            // why f.data gets its mode separately below.
            for (const auto& entry : fs::recursive_directory_iterator(f.data))
                fs::permissions(entry.path(), fs::perms(entry.is_directory() ? 0755 : 0644));
            // Has to follow the loop, which has just set this file to 0644. An executable is
            // needed to see that closing a file keeps its owner's execute bit.
            fs::permissions(f.data / "artifacts" / std::to_string(run_id) / "a" / "tool", fs::perms(0755));
            fs::permissions(f.data, fs::perms(0755));
        }
        auto& e = f.open();
        if (!c.older) {
            auto run = f.make_run({{"a"}});
            run_id = run.id;
            job_id = f.job(run.id, "a").id;
        }
        // Files made after the open: a log, the settings, the database's journal.
        e.apply_reports(run_id, job_id, {runner::Report::log("o", "hello")});
        // Saving writes config.yml, so in the older case this also shows that a rewritten settings
        // file stays closed.
        ASSERT_OK(e.update_settings([](config::Settings& s) { s.poll_seconds = 60; }));
        const auto d = e.data_dir();
        const auto run = std::to_string(run_id);
        // The -wal and -shm files are SQLite's own and normally exist only while a connection is
        // open, so the modes are read while the engine still runs.
        std::vector<std::pair<fs::path, mode_t>> want = {
            {d, 0700},
            {d / "tarnwell.db", 0600},
            {d / "tarnwell.db-wal", 0600},
            {d / "tarnwell.db-shm", 0600},
            {d / "tarnwell.lock", 0600},
            {d / "config.yml", 0600},
            {d / "logs", 0700},
            {d / "logs" / run, 0700},
            {d / "logs" / run / (std::to_string(job_id) + ".log"), 0600},
        };
        if (c.older) {
            // Closing drops the rights of group and others and keeps the owner's: the tool goes
            // from 0755 to 0700, while the log in the list above goes from 0644 to 0600.
            want.insert(want.end(), {{d / "artifacts", 0700},
                                     {d / "artifacts" / run / "a", 0700},
                                     {d / "artifacts" / run / "a" / "tool", 0700},
                                     {d / "work", 0700},
                                     {d / "mirrors", 0700}});
        }
        for (const auto& [path, mode] : want) {
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
            // The mask 07777 takes in the setuid, setgid and sticky bits, so a stray one of those
            // fails the check as well.
            EXPECT_EQ(st.st_mode & 07777, mode) << path;
        }
        if (c.older) {
            struct stat st {};
            // Only `work` itself is closed. At 0700 it already keeps other users from reaching
            // anything below it, so the folders inside can keep the modes that the jobs gave them.
            ASSERT_EQ(::stat((d / "work" / "demo").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0755u) << "the jobs' workspaces are theirs";
        }
    }
    ::umask(umask_was);
}

TEST(EngineOpen, FailsOnABrokenSettingsFileAndLoadsProjects) {
    EngineFixture f;
    fs::create_directories(f.data);
    // Valid YAML with a key that the settings do not know: it must stop the open, so that a
    // misspelt setting is not silently passed over.
    std::ofstream(f.data / "config.yml") << "polls: 3\n";
    auto opened = Engine::open(f.data, f.runtime, f.options());
    ASSERT_FALSE(opened);
    // The front of the chain is the outermost context, here the path of the file to mend.
    EXPECT_EQ(opened.error().chain().front(), (f.data / "config.yml").string());
    EXPECT_FALSE(fs::exists(f.data / "tarnwell.db")) << "the settings are loaded before the store is opened";

    fs::remove(f.data / "config.yml");
    f.write_project("demo.yml", project_yaml("demo", f.repo().origin_url(), kJobs));
    // The bracket is never closed, so this file cannot be parsed. Unlike a broken settings file it
    // does not stop the open: it becomes one entry in `errors`, and demo is loaded beside it.
    f.write_project("bad.yml", "name: [\n");
    auto& e = f.open();
    auto loaded = e.projects();
    ASSERT_EQ(loaded->projects.size(), 1u);
    EXPECT_EQ(loaded->projects[0].id, "demo");
    ASSERT_EQ(loaded->errors.size(), 1u);
    EXPECT_EQ(loaded->errors[0].file, "bad.yml");
    EXPECT_TRUE(e.projects()->find("demo"));
    EXPECT_FALSE(e.projects()->find("nope"));
    EXPECT_EQ(e.changes().value(), 1u);
    EXPECT_EQ(e.log_signal().value(), 0u);
}

TEST(EngineSettings, TheApiEditIsHeldToItsRanges) {
    EngineFixture f;
    auto& e = f.open();
    struct Case {
        engine::SettingsEdit edit;
        std::function<void(const config::Settings&)> check;
    };
    const Case cases[] = {
        {{.poll_seconds = 5}, [](const auto& s) { EXPECT_EQ(s.poll_seconds, 10u); }},
        {{.poll_seconds = 7200}, [](const auto& s) { EXPECT_EQ(s.poll_seconds, 3600u); }},
        {{.poll_seconds = 30}, [](const auto& s) { EXPECT_EQ(s.poll_seconds, 30u); }},
        {{.keep_runs = 0}, [](const auto& s) { EXPECT_EQ(s.keep_runs, 5u); }},
        {{.keep_runs = 5000}, [](const auto& s) { EXPECT_EQ(s.keep_runs, 1000u); }},
        {{.keep_runs = 1ull << 40}, [](const auto& s) { EXPECT_EQ(s.keep_runs, 1000u); }},
        {{.min_free_gb = 0}, [](const auto& s) { EXPECT_EQ(s.min_free_gb, 0u); }},
        {{.min_free_gb = 900}, [](const auto& s) { EXPECT_EQ(s.min_free_gb, 500u); }},
        {{.public_url = "https://mac.example.ts.net//"},
         [](const auto& s) { EXPECT_EQ(s.public_url, "https://mac.example.ts.net"); }},
        {{.public_url = " https://x/ "}, [](const auto& s) { EXPECT_EQ(s.public_url, " https://x/ "); }},
        {{.projects_dir = "  "}, [](const auto& s) { EXPECT_FALSE(s.projects_dir); }},
        {{.projects_dir = " /srv/projects "},
         [](const auto& s) { EXPECT_EQ(s.projects_dir, fs::path("/srv/projects")); }},
    };
    for (const auto& c : cases) {
        auto saved = e.update_settings([&](config::Settings& s) { c.edit.apply(s); });
        ASSERT_OK(saved);
        // The same check runs on the answer, on the engine's live settings and on the file read
        // back, so the three cannot drift apart.
        c.check(*saved);
        c.check(e.settings());
        auto reread = config::Settings::load(e.data_dir());
        ASSERT_TRUE(reread);
        c.check(*reread);
    }
    // A field not given stays as it was.
    auto before = e.settings();
    auto same = e.update_settings([](config::Settings& s) { engine::SettingsEdit{}.apply(s); });
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, before);
}

TEST(EngineSettings, AFailedSaveStillAppliesTheEdit) {
    EngineFixture f;
    auto& e = f.open();
    auto seq = e.changes().value();
    fs::remove(e.data_dir() / "config.yml");
    fs::create_directories(e.data_dir() / "config.yml");  // nothing can be written over a folder
    auto saved = e.update_settings([](config::Settings& s) { s.poll_seconds = 77; });
    EXPECT_FALSE(saved);
    // The caller gets the error, yet the engine goes on with 77. The value then lives in memory
    // only, since the file could not be written.
    EXPECT_EQ(e.settings().poll_seconds, 77u);
    EXPECT_EQ(e.changes().value(), seq) << "a settings change does not bump the change sequence";
}

TEST(EngineNotices, KeepsTheNewestThirtyNewestFirst) {
    EngineFixture f;
    auto& e = f.open();
    auto seq = e.changes().value();
    // One more than the list holds: the 31st pushes out "notice 1", which leaves 31 down to 2.
    for (int i = 1; i <= 31; ++i) {
        // The clock moves before each notice, so each has its own time and the newest one's equals
        // the clock's present time.
        f.clock->advance(std::chrono::milliseconds(1));
        e.loops().notice("demo", "notice " + std::to_string(i));
    }
    EXPECT_EQ(e.changes().value(), seq + 31);
    auto list = e.notices();
    ASSERT_EQ(list.size(), 30u);
    EXPECT_EQ(list.front().text, "notice 31");
    EXPECT_EQ(list.back().text, "notice 2");
    EXPECT_EQ(list.front().at, f.clock->wall_ms());
    // Comparing the dumped text also fixes the names and the order of the keys, which a comparison
    // of values would not.
    EXPECT_EQ(engine::to_json(list.front()).dump(),
              R"({"at":)" + std::to_string(f.clock->wall_ms()) + R"(,"project":"demo","text":"notice 31"})");

    // The clock stands still between these two, so they agree in project, text and time. Both are
    // kept: notices are not merged.
    e.loops().notice("demo", "again");
    e.loops().notice("demo", "again");
    list = e.notices();
    EXPECT_EQ(list[0].text, "again");
    EXPECT_EQ(list[1].text, "again");
}

TEST(EngineStatus, AProjectNeverFetchedHasAnEmptyStatus) {
    EngineFixture f;
    auto& e = f.open();
    // Both keys are present with null and not left out, so a reader need not tell a missing key
    // from an empty one.
    EXPECT_EQ(engine::to_json(e.project_status("demo")).dump(), R"({"error":null,"fetched_at":null})");
}

TEST(EngineLive, WatchedPipelinesIncludeAChainsReleaseAndPreviewButNotPrune) {
    EngineFixture f;
    f.write_project("demo.yml", chain_project(f.repo().origin_url()));
    auto& e = f.open();
    auto p = e.projects()->find("demo");
    ASSERT_TRUE(p);
    struct Case {
        std::string live;
        bool want;
    };
    const Case cases[] = {{"", false}, {"rel-prune", false}, {"rel-preview", true}, {"rel", true}, {"ci", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.live);
        // Live switches are stored and would carry over from the case before, so all four are
        // turned off first. Each case then has at most one live pipeline, and the answer depends
        // on that one alone.
        for (auto id : {"rel", "rel-preview", "rel-prune", "ci"})
            e.set_live("demo", id, false);
        if (!c.live.empty()) e.set_live("demo", c.live, true);
        EXPECT_EQ(e.loops().has_live_pipeline(*p), c.want);
    }
}

TEST(EngineLive, SwitchingPokesAndBumpsAndOffForgetsSeenHeads) {
    EngineFixture f;
    auto& e = f.open();
    (void)e.loops().take_poked();
    auto seq = e.changes().value();
    e.store().set_seen("demo", "ci", "main", f.main_sha());
    e.set_live("demo", "ci", true);
    EXPECT_TRUE(e.store().is_live("demo", "ci"));
    EXPECT_EQ(e.changes().value(), seq + 1);
    // Taking the pokes hands over the set and empties it, which is why the next call finds
    // nothing.
    EXPECT_EQ(e.loops().take_poked(), std::set<std::string>{"demo"});
    EXPECT_TRUE(e.loops().take_poked().empty());
    // The deadline is already reached, so a true answer means that the signal was pending before
    // the call. Taking the names above did not use it up: the set and the signal are separate.
    EXPECT_TRUE(f.run(e.loops().poke_signal().wait(std::chrono::steady_clock::now())));
    EXPECT_EQ(e.store().seen("demo", "ci").size(), 1u);
    e.set_live("demo", "ci", false);
    EXPECT_FALSE(e.store().is_live("demo", "ci"));
    // The seen head outlived switching on but not switching off, so a pipeline that is switched on
    // again does not start from the heads of its earlier live time.
    EXPECT_TRUE(e.store().seen("demo", "ci").empty());
}

TEST(EnginePoke, TwoPokesBeforeAWaitWakeItOnce) {
    EngineFixture f;
    auto& e = f.open();
    auto seq = e.changes().value();
    e.poke("demo");
    e.poke("other");
    EXPECT_EQ(e.changes().value(), seq) << "a poke does not bump the change sequence";
    EXPECT_TRUE(f.run(e.loops().poke_signal().wait(std::chrono::steady_clock::now() + std::chrono::seconds(5))));
    // The first wait used up the signal of both pokes, so this one runs to its deadline and
    // answers false.
    EXPECT_FALSE(f.run(e.loops().poke_signal().wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(20))));
    // The wakes merge but the names do not: whoever wakes once still learns of both projects.
    EXPECT_EQ(e.loops().take_poked(), (std::set<std::string>{"demo", "other"}));
}

TEST(EnginePaths, FoldersUnderTheDataDirectory) {
    EngineFixture f;
    auto& e = f.open();
    auto d = e.data_dir();
    EXPECT_EQ(e.loops().local().workspace("demo", "ci"), d / "work" / "demo" / "ci");
    // Logs are filed by run id and then job id, whereas kept files are filed by run id and then
    // the job's key.
    EXPECT_EQ(e.log_path(12, 345), d / "logs" / "12" / "345.log");
    EXPECT_EQ(e.artifact_dir(12, "build"), d / "artifacts" / "12" / "build");
    config::Project p;
    // This project was never loaded from a file. The mirror's path comes from the id alone and its
    // url from `repo`, so changing the repository's address keeps the same folder.
    p.id = "demo";
    p.repo = f.repo().origin_url();
    auto m = e.loops().mirror(p);
    EXPECT_EQ(m.path, d / "mirrors" / "demo.git");
    EXPECT_EQ(m.url, f.repo().origin_url());
    // The captured environment (the fixture's login shell printed it), in name order.
    EXPECT_TRUE(std::is_sorted(m.env.begin(), m.env.end()));
    // Checked one by one and not as a whole, so the mirror's environment may hold more than the
    // login shell printed, but nothing from it may be lost.
    for (const auto& [k, v] : f.login_env()) {
        EXPECT_NE(std::find(m.env.begin(), m.env.end(), std::pair{k, v}), m.env.end()) << k;
    }
    EXPECT_FALSE(fs::exists(d / "work")) << "paths are only built, never created";
}

}  // namespace
}  // namespace tarnwell::testing
