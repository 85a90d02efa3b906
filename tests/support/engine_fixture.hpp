// An engine opened on a temporary data directory, with a local bare repository as its project's remote,
// a hand-moved clock and a login environment given as a fixture (so opening takes milliseconds).
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/strings.hpp"
#include "engine/engine.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tarnwell::testing {

// A project file for the fixture's repository, with one static pipeline "ci" whose jobs are given as
// YAML list items (already indented by four blanks, e.g. "    - id: build\n      steps: [make]\n").
std::string project_yaml(const std::string& id, const std::string& repo, const std::string& jobs_yaml,
                         const std::string& extra = "");

// The logging git wrapper's script in the source tree.
std::filesystem::path git_logging_script();

// Everything here is defined in the header: the test support library is linked before the engine's
// libraries, so its own objects could not call into them.
class EngineFixture {
public:
    // Sets up the folders; builds no repository and opens nothing yet.
    EngineFixture();
    ~EngineFixture();

    TempDir tmp;
    std::filesystem::path data;  // the data directory
    LoggingGit git_log;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    Runtime runtime{2, 2};
    std::shared_ptr<engine::Engine> engine;

    // The project's remote, built on first use with one commit on main, pushed: it costs several git runs,
    // and most tests never need one. Call from the test's own thread.
    GitRepo& repo();
    // The first commit on main (builds the repository).
    const std::string& main_sha();
    // Set before open: pairs that replace the login environment's own.
    std::map<std::string, std::string> extra_env;

    // Stands an empty secrets file in for the keychain and hides any vault identity file, for the life of
    // the fixture (the process environment is shared, so the fixture undoes it when it goes).
    void use_secrets_file();

    // Writes a project file into the data directory's projects folder.
    void write_project(const std::string& file, const std::string& yaml) const;
    // The login environment the engine is opened with: git isolated from the machine, through the
    // logging git wrapper.
    std::map<std::string, std::string> login_env() const;
    // Opens the engine (kept in `engine`); fails the test on an error.
    engine::Engine& open(engine::Options extra = {});
    engine::Options options() const;

    engine::Engine& e() { return *engine; }
    store::Store& store() { return engine->store(); }

    // Runs a coroutine on the runtime's io threads and waits for it (at most a minute).
    template <class T>
    T run(boost::asio::awaitable<T> aw) {
        auto fut = boost::asio::co_spawn(runtime.strand(), std::move(aw), boost::asio::use_future);
        if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            std::fprintf(stderr, "a coroutine did not finish within a minute\n");
            std::abort();
        }
        return fut.get();
    }

    // Stores a run of the project's pipeline directly, jobs given as (key, needs, state) in order.
    struct JobRow {
        std::string key;
        std::vector<std::string> needs = {};
        store::JobState state = store::JobState::pending;
        std::vector<std::string> artifacts = {};
        std::vector<std::string> runs_on = {};
        std::vector<std::string> secrets = {};
    };
    store::Run make_run(const std::vector<JobRow>& jobs, const std::string& project = "demo",
                        const std::string& pipeline = "ci");
    // The run's jobs by key.
    store::Job job(std::int64_t run_id, const std::string& key);
    std::map<std::string, std::string> states(std::int64_t run_id);
    // An agent token stored as it is, past the rules create_token holds new tokens to: an earlier version let
    // agents have no label or share a name, and the engine still serves such tokens.
    store::Token stored_agent(const std::string& name, const std::vector<std::string>& labels = {});

private:
    std::optional<GitRepo> repo_;
    std::string main_sha_;
    bool secrets_file_ = false;
    int stored_agents_ = 0;
};

inline store::Token EngineFixture::stored_agent(const std::string& name, const std::vector<std::string>& labels) {
    const std::string text = "stored agent " + std::to_string(++stored_agents_);
    auto made = store().create_token(name, "agent", join(labels, ","), engine::token_hash(text));
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    return made ? *made : store::Token{};
}

inline EngineFixture::EngineFixture() : data(tmp / "data"), git_log(tmp / "gitlog", git_logging_script()) {
    // The login environment's HOME, there whether or not a repository is built.
    std::filesystem::create_directories(tmp / "git" / "home");
}

inline GitRepo& EngineFixture::repo() {
    if (!repo_) {
        repo_.emplace(tmp / "git");
        main_sha_ = repo_->commit({{"README.md", "demo\n"}}, "first commit");
        repo_->push("main");
    }
    return *repo_;
}

inline const std::string& EngineFixture::main_sha() {
    repo();
    return main_sha_;
}

inline EngineFixture::~EngineFixture() {
    runtime.stop();
    if (secrets_file_) ::unsetenv("TARNWELL_SECRETS_FILE");
}

inline void EngineFixture::use_secrets_file() {
    ::setenv("TARNWELL_SECRETS_FILE", (tmp / "secrets.json").c_str(), 1);
    ::unsetenv("TARNWELL_INFISICAL_FILE");
    std::ofstream(tmp / "secrets.json") << "{}";
    secrets_file_ = true;
}

inline void EngineFixture::write_project(const std::string& file, const std::string& yaml) const {
    std::filesystem::create_directories(data / "projects");
    std::ofstream(data / "projects" / file) << yaml;
}

inline std::map<std::string, std::string> EngineFixture::login_env() const {
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : isolated_git_env(tmp / "git" / "home"))
        env[k] = v;
    for (const auto& [k, v] : git_log.env())
        env[k] = v;
    for (const auto& [k, v] : extra_env)
        env[k] = v;
    return env;
}

inline engine::Options EngineFixture::options() const {
    engine::Options o;
    o.clock = clock;
    // A login shell that prints the fixture's environment, so opening takes milliseconds.
    std::string text;
    for (const auto& [k, v] : login_env())
        text += k + "=" + v + '\0';
    tmp.write("login/env", text);
    auto shell = tmp.write("login/shell", "#!/bin/sh\nexec cat '" + (tmp / "login" / "env").string() + "'\n");
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    o.login.shell = shell.string();
    return o;
}

inline engine::Engine& EngineFixture::open(engine::Options extra) {
    auto o = options();
    o.tools = extra.tools;
    o.step_times = extra.step_times;
    o.scheduler_tick = extra.scheduler_tick;
    o.claim_wait = extra.claim_wait;
    o.hooks = std::move(extra.hooks);
    // Jobs here must not depend on how full the test machine's disk is; a test that brings its own
    // settings file keeps it.
    if (!std::filesystem::exists(data / "config.yml")) {
        std::filesystem::create_directories(data);
        std::ofstream(data / "config.yml") << "min_free_gb: 0\n";
    }
    auto opened = engine::Engine::open(data, runtime, std::move(o));
    if (!opened) {
        ADD_FAILURE() << "open: " << opened.error().text();
        std::abort();
    }
    engine = *opened;
    runtime.start();
    return *engine;
}

inline store::Run EngineFixture::make_run(const std::vector<JobRow>& jobs, const std::string& project,
                                          const std::string& pipeline) {
    store::NewRun run;
    run.project = project;
    run.pipeline = pipeline;
    run.event = "manual";
    run.branch = "main";
    run.sha = main_sha();
    run.note = "test";
    std::vector<store::NewJob> rows;
    for (const auto& j : jobs) {
        store::NewJob row;
        row.key = j.key;
        row.name = "Job " + j.key;
        row.state = j.state;
        row.spec.id = j.key;
        row.spec.name = row.name;
        row.spec.needs = j.needs;
        row.spec.artifacts = j.artifacts;
        row.spec.runs_on = j.runs_on;
        row.spec.secrets = j.secrets;
        row.spec.steps = {{"step", "true"}};
        rows.push_back(std::move(row));
    }
    auto stored = store().create_run(run, rows);
    if (!stored) {
        ADD_FAILURE() << "create_run: " << stored.error().text();
        std::abort();
    }
    return *stored;
}

inline store::Job EngineFixture::job(std::int64_t run_id, const std::string& key) {
    for (auto& j : store().jobs(run_id)) {
        if (j.key == key) return j;
    }
    ADD_FAILURE() << "no job " << key;
    return {};
}

inline std::map<std::string, std::string> EngineFixture::states(std::int64_t run_id) {
    std::map<std::string, std::string> out;
    for (const auto& j : store().jobs(run_id))
        out[j.key] = std::string(j.state.as_str());
    return out;
}

}  // namespace tarnwell::testing
