// The road that must never break: a push to a watched branch becomes a run whose jobs run here, with
// their logs, labels, summaries, warnings and kept files; and an engine killed in the middle of a job
// fails that job when it starts again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/children.hpp"
#include "support/engine_fixture.hpp"
#include "support/wait.hpp"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;
using store::JobState;
using store::RunState;

// The repository's own release script: what each job of the chain does.
constexpr const char* kStageScript = R"sh(#!/bin/bash
set -eo pipefail
case "$1" in
  verify)
    echo "##teamcity[buildNumber '1.2.3']"
    echo "##teamcity[buildStatus text='checked fine']"
    echo "##teamcity[message text='careful now' status='WARNING']"
    echo "verify says hello"
    if [ -n "$ROAD_HOLD" ]; then
      echo $$ > "$ROAD_HOLD.tmp" && mv "$ROAD_HOLD.tmp" "$ROAD_HOLD"
      sleep 300
    fi
    ;;
  bundle)
    mkdir -p dist/release/bundle-1
    echo "bundle of $TARNWELL_SHA" > dist/release/bundle-1/app.txt
    ;;
  publish)
    echo "publishing: $(cat dist/release/bundle-1/app.txt)"
    ;;
esac
)sh";

// One live pipeline, the chain's release pipeline, run on pushes to main: verify, then bundle, then
// publish, which takes bundle's kept files back into its checkout.
constexpr const char* kProject = R"(id: demo
name: Demo
repo: {repo}
chains:
  - id: rel
    name: App
    branch: main
    r2_bucket: bucket
    downloads_url: https://downloads.example
    toggles: ci/toggles
)";

std::string project_file(const std::string& repo) {
    std::string text = kProject;
    text.replace(text.find("{repo}"), 6, repo);
    return text;
}

void prepare_repository(EngineFixture& f) {
    f.repo().commit({{"ci/toggles", "bundle=on\ntrigger=on\n"}, {"ci/release/stage.sh", kStageScript}},
                    "release setup");
    f.repo().push("main");
    f.write_project("demo.yml", project_file(f.repo().origin_url()));
}

// The log's lines as "kind<TAB>text", without their times.
std::vector<std::string> log_lines(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        auto tab = line.find('\t');
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return out;
}

bool holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Starts the engine's loops and waits for the poll loop's first sighting of the branch.
void start_watching(EngineFixture& f) {
    f.e().set_live("demo", "rel", true);
    f.e().loops().start();
    ASSERT_TRUE(wait_until([&] { return f.store().seen("demo", "rel").contains("main"); }, 60s));
}

TEST(Road, APushBecomesAPassedRunWithItsLogsLabelAndKeptFiles) {
    EngineFixture f;
    prepare_repository(f);
    f.open();
    start_watching(f);

    auto sha = f.repo().commit({{"README.md", "a change\n"}}, "change the readme");
    f.repo().push("main");
    f.e().poke("demo");

    std::optional<store::Run> run;
    ASSERT_TRUE(wait_until(
        [&] {
            auto list = f.store().runs({.project = "demo", .pipeline = "rel", .limit = 10});
            if (list.empty()) return false;
            run = list.front();
            return run->state.is_final();
        },
        120s));
    EXPECT_EQ(run->sha, sha);
    EXPECT_EQ(run->note, "push to main");
    EXPECT_EQ(run->event, "push");
    EXPECT_EQ(run->state, RunState::success);
    EXPECT_EQ(run->label, "1.2.3");

    auto jobs = f.store().jobs(run->id);
    ASSERT_EQ(jobs.size(), 3u);
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.key);
        EXPECT_EQ(job.state, JobState::success);
        EXPECT_EQ(job.executor, "local");
        auto path = f.e().log_path(run->id, job.id);
        EXPECT_EQ(job.log_bytes, static_cast<std::int64_t>(std::filesystem::file_size(path)));
        auto lines = log_lines(path);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "e\tpassed") << "the outcome line comes last";
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("s\t"); }))
            << "a step header";
    }

    auto verify = f.job(run->id, "verify");
    EXPECT_EQ(verify.summary, "checked fine");
    EXPECT_EQ(verify.warnings, 1);
    auto verify_log = log_lines(f.e().log_path(run->id, verify.id));
    EXPECT_TRUE(holds(verify_log, "o\tverify says hello"));
    EXPECT_TRUE(holds(verify_log, "w\tcareful now"));

    // bundle's file was kept, and publish got it back into its own checkout.
    auto bundle = f.job(run->id, "bundle");
    std::vector<std::string> kept;
    for (const auto& a : f.store().artifacts(run->id)) {
        if (a.job_id == bundle.id) kept.push_back(a.path);
    }
    EXPECT_EQ(kept, std::vector<std::string>{"release/bundle-1/app.txt"});
    EXPECT_EQ(read_file(f.e().artifact_dir(run->id, "bundle") / "release/bundle-1/app.txt"), "bundle of " + sha + "\n");
    auto publish_log = log_lines(f.e().log_path(run->id, f.job(run->id, "publish").id));
    EXPECT_TRUE(holds(publish_log, "e\t1 file(s) of bundle put back (release/** => dist/release)"));
    EXPECT_TRUE(holds(publish_log, "o\tpublishing: bundle of " + sha));
    // The job task empties the slot just after its run has become final.
    EXPECT_TRUE(wait_until([&] { return !f.e().loops().local().local_slot(); }));
}

// How many threads this process runs; forking is only sound while it is one.
int thread_count() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
}

// The engine's own process for the test below: it watches, takes the push's first job, and writes where
// its data directory lies once that job's step runs (the step itself writes its process id). It never
// returns: the test kills it.
[[noreturn]] void engine_process(const std::filesystem::path& handshake) {
    EngineFixture f;
    f.extra_env["ROAD_HOLD"] = (handshake / "step.pid").string();
    prepare_repository(f);
    f.open();
    start_watching(f);
    if (::testing::Test::HasFailure()) ::_exit(1);
    f.repo().commit({{"README.md", "a change\n"}}, "change the readme");
    f.repo().push("main");
    f.e().poke("demo");
    std::ofstream(handshake / "data.tmp") << f.data.string() << "\n" << f.tmp.path().string();
    std::filesystem::rename(handshake / "data.tmp", handshake / "data");
    for (;;)
        ::pause();
}

// Whether a job log under the data directory named in the handshake already holds the text.
bool a_log_holds(const std::filesystem::path& handshake, const std::string& text) {
    std::ifstream where(handshake / "data");
    std::string data_dir;
    if (!std::getline(where, data_dir) || data_dir.empty()) return false;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(std::filesystem::path(data_dir) / "logs", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && read_file(it->path()).find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(Road, AJobOfAnEngineKilledMidStepFailsAsInterruptedAtTheNextStart) {
    TempDir handshake;
    ASSERT_EQ(thread_count(), 1) << "the engine's process is forked from this one and must start from one thread";
    pid_t engine_pid = ::fork();
    ASSERT_GE(engine_pid, 0);
    if (engine_pid == 0) engine_process(handshake.path());

    bool exited = false;
    bool held = wait_until(
        [&] {
            int status = 0;
            if (::waitpid(engine_pid, &status, WNOHANG) == engine_pid) exited = true;
            // The step's line must be in the log before the kill: the check below reads it back.
            return exited ||
                   (std::filesystem::exists(handshake / "step.pid") && std::filesystem::exists(handshake / "data") &&
                    a_log_holds(handshake.path(), "verify says hello"));
        },
        120s);
    if (!exited) {
        ::kill(engine_pid, SIGKILL);
        ::waitpid(engine_pid, nullptr, 0);
    }
    // The step outlives the engine in its own process group, as after a real kill.
    if (std::filesystem::exists(handshake / "step.pid")) {
        pid_t group = std::stoi(read_file(handshake / "step.pid"));
        ::kill(-group, SIGKILL);
        // Orphans come to this process (see support/children.hpp): reap the group's.
        wait_until([&] { return ::waitpid(-group, nullptr, WNOHANG) < 0; }, 10s);
    }
    ASSERT_TRUE(held && !exited) << "the engine's process ended or its job's step never ran";

    std::istringstream where(read_file(handshake / "data"));
    std::string data_dir, root;
    std::getline(where, data_dir);
    std::getline(where, root);
    {
        EngineFixture f;
        f.data = data_dir;
        f.open();
        auto list = f.store().runs({.project = "demo", .pipeline = "rel", .limit = 10});
        ASSERT_EQ(list.size(), 1u);
        auto verify = f.job(list[0].id, "verify");
        EXPECT_EQ(verify.state, JobState::failed);
        EXPECT_EQ(verify.problem, "interrupted: the engine stopped while this job was running");
        EXPECT_TRUE(verify.finished_at);
        // Nothing is written to the log on recovery: the last line is still the step's own.
        auto lines = log_lines(f.e().log_path(list[0].id, verify.id));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "o\tverify says hello");

        // The scheduler then gives the run its final state.
        f.e().loops().schedule();
        EXPECT_EQ(f.store().run(list[0].id)->state, RunState::failed);
        EXPECT_EQ(f.job(list[0].id, "publish").state, JobState::skipped);
    }
    // The killed process could not remove its own folders.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace tarnwell::testing
