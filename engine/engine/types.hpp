// The engine's value types: what it answers and what it is asked, apart from the object that does the work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/tools.hpp"
#include "config/config.hpp"
#include "env/env.hpp"
#include "git/git.hpp"
#include "model/model.hpp"
#include "runner/runner.hpp"

namespace tarnwell::engine {

// The projects of the projects folder as one immutable snapshot. A reload replaces it whole; holders
// keep using theirs. `generation` counts snapshots from 1 so caches can tell which one they were built
// from.
struct Loaded {
    std::vector<config::Project> projects;
    std::vector<config::ProjectError> errors;
    std::uint64_t generation = 0;
    // The project of that id, copied; none when the snapshot has no such project.
    std::optional<config::Project> find(std::string_view id) const;
};

// What the engine knows of one project's mirror. The JSON form leaves the pipelines cache out.
struct ProjectStatus {
    std::optional<std::int64_t> fetched_at;  // Unix ms of the last successful fetch
    std::optional<std::string> error;        // the whole cause chain of the last failed fetch
    // (key, pipelines): the key names the projects snapshot and the settings branch's head it was built for.
    std::optional<std::pair<std::string, std::vector<model::Pipeline>>> cache;
};
nlohmann::json to_json(const ProjectStatus& s);

struct Notice {
    std::int64_t at = 0;  // Unix ms
    std::string project;
    std::string text;
    friend bool operator==(const Notice&, const Notice&) = default;
};
nlohmann::json to_json(const Notice& n);

// A request to start a run; see Engine::start_run.
struct StartRun {
    std::string project;
    std::string pipeline;
    std::string note;
    std::optional<std::string> ref;                   // none: the pipeline's default branch
    std::optional<std::vector<std::string>> jobs;     // none or empty: every job
    std::optional<std::vector<std::string>> changed;  // none: unknown
    std::map<std::string, std::string> params;
    bool fetched = false;  // the caller has just fetched the mirror
    // The commit `ref` names, when the caller has just resolved it in the fetched mirror; none: resolved here.
    std::optional<std::string> sha;
    // The subject and author of `sha`, when the caller read them with it; none (or no `sha`): read here.
    std::optional<git::CommitInfo> info;
    std::optional<model::Event> event;  // none: manual
};

// The API's settings edit: each field only when given, held to the engine's ranges.
struct SettingsEdit {
    std::optional<std::string> public_url;      // trailing "/" removed
    std::optional<std::uint64_t> poll_seconds;  // 10 ..= 3600
    std::optional<std::uint64_t> min_free_gb;   // at most 500
    std::optional<std::uint64_t> keep_runs;     // 5 ..= 1000
    std::optional<std::string> projects_dir;    // trimmed; blank means the default folder
    void apply(config::Settings& s) const;
};

// ---- job secrets (jobsecrets.cpp) -------------------------------------------------------------------
// A pipeline's secrets from the vault: name to (value, origin), and why the vault could not serve, if so.
struct RemoteSecret {
    std::string value;
    std::string origin;  // "infisical:shared" or "infisical:<environment>"
    friend bool operator==(const RemoteSecret&, const RemoteSecret&) = default;
};
struct RemoteSecrets {
    std::map<std::string, RemoteSecret> secrets;
    std::optional<std::string> warning;
};

// The vault sign-in as the settings and secrets pages show it. JSON keys sorted; `error` null when absent.
struct InfisicalStatus {
    std::string file;
    std::string domain;  // empty when the file could not be read
    bool shared = false;
    std::optional<std::string> error;
    friend bool operator==(const InfisicalStatus&, const InfisicalStatus&) = default;
};
nlohmann::json to_json(const InfisicalStatus& s);

// Where one secret of a pipeline comes from (never its value). JSON keys sorted.
struct SecretStatus {
    std::string name;
    std::string pipeline;
    std::vector<std::string> jobs;
    std::string origin;  // empty when found nowhere
    friend bool operator==(const SecretStatus&, const SecretStatus&) = default;
};
nlohmann::json to_json(const SecretStatus& s);
// ---- end of job secrets ------------------------------------------------------------------------------

// How an engine is opened. The defaults are the real machine; tests replace the seams.
struct Options {
    Tools tools;
    std::shared_ptr<const Clock> clock = Clock::system();
    // How the login shell's environment is captured (the shell, its time limit).
    env::CaptureOptions login;
    // The step runner's durations (supervision tick, SIGKILL grace, output drain, one minute of a job's
    // time limit); tests shorten them.
    runner::StepTimes step_times;
    // The scheduler's longest wait for the wake signal between passes; tests shorten it.
    std::chrono::milliseconds scheduler_tick{2000};
    // How long an agent's claim waits for a job before it answers that there is none; tests shorten it.
    std::chrono::milliseconds claim_wait{25000};

    // Test-only hooks, each called at one point of a race so that a test can play the race out
    // deterministically. All unset in production.
    struct Hooks {
        // In Engine::cancel_run, after it read a run's jobs and before it moves them.
        std::function<void(std::int64_t run_id)> before_cancel_moves;
        // In Engine::start_local, after it made the job's cancel token and before it moves the job.
        std::function<void(std::int64_t job_id)> before_local_move;
    };
    Hooks hooks;
};

}  // namespace tarnwell::engine
