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

}  // namespace tarnwell::testing
