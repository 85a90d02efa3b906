/*
 * Builds the surroundings an engine needs and opens it on them. The constructor only lays out
 * folders; open calls options, which writes a fake login shell that prints login_env, then
 * overlays some of the caller's settings, opens the engine on the data directory and starts the
 * runtime. make_run, job, states and stored_agent reach the store through the engine pointer, so
 * they need open first, while extra_env has to be filled before it.
 */
#include "support/engine_fixture.hpp"

#include <cstdlib>
#include <fstream>

#include "base/strings.hpp"

namespace tarnwell::testing {

// extra lands between the repo line and "pipelines:", so it must be whole top-level lines, each
// ending in a newline; an empty string adds nothing.
std::string project_yaml(const std::string& id, const std::string& repo, const std::string& jobs_yaml,
                         const std::string& extra) {
    return "id: " + id + "\nname: Demo\nrepo: " + repo + "\n" + extra +
           "pipelines:\n  - id: ci\n    name: CI\n    branch: main\n    jobs:\n" + jobs_yaml;
}

std::filesystem::path git_logging_script() {
    // This file lives in tests/support; the stand-in scripts in tests/fakes.
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "fakes" / "git-logging.sh";
}

EngineFixture::EngineFixture() : data(tmp / "data"), git_log(tmp / "gitlog", git_logging_script()) {
    // The login environment's HOME, there whether or not a repository is built.
    std::filesystem::create_directories(tmp / "git" / "home");
}

GitRepo& EngineFixture::repo() {
    if (!repo_) {
        repo_.emplace(tmp / "git");
        // The sha is kept once, so main_sha still names the first commit after a test has added
        // more.
        main_sha_ = repo_->commit({{"README.md", "demo\n"}}, "first commit");
        repo_->push("main");
    }
    return *repo_;
}

const std::string& EngineFixture::main_sha() {
    // Called for its effect: it fills main_sha_ if the repository isn't built yet.
    repo();
    return main_sha_;
}

EngineFixture::~EngineFixture() {
    // Members are destroyed only after this body, so the runtime is stopped while the engine, the
    // clock and the folders still exist.
    runtime.stop();
    if (secrets_file_) ::unsetenv("TARNWELL_SECRETS_FILE");
}

void EngineFixture::use_secrets_file() {
    ::setenv("TARNWELL_SECRETS_FILE", (tmp / "secrets.json").c_str(), 1);
    ::unsetenv("TARNWELL_INFISICAL_FILE");
    std::ofstream(tmp / "secrets.json") << "{}";
    secrets_file_ = true;
}

void EngineFixture::write_project(const std::string& file, const std::string& yaml) const {
    std::filesystem::create_directories(data / "projects");
    std::ofstream(data / "projects" / file) << yaml;
}

std::map<std::string, std::string> EngineFixture::login_env() const {
    std::map<std::string, std::string> env;
    // Later loops win. The wrapper's PATH is added second, so a PATH in extra_env would replace it
    // and calls would no longer go through the logging script.
    for (const auto& [k, v] : isolated_git_env(tmp / "git" / "home"))
        env[k] = v;
    for (const auto& [k, v] : git_log.env())
        env[k] = v;
    for (const auto& [k, v] : extra_env)
        env[k] = v;
    return env;
}

engine::Options EngineFixture::options() const {
    engine::Options o;
    o.clock = clock;
    // A login shell that prints the fixture's environment, so opening takes milliseconds.
    std::string text;
    // Each pair ends in a NUL rather than a newline, so a value may itself hold line breaks.
    for (const auto& [k, v] : login_env())
        text += k + "=" + v + '\0';
    tmp.write("login/env", text);
    // The script ignores its arguments: whatever command the shell is asked to run, it prints the
    // prepared file.
    auto shell = tmp.write("login/shell", "#!/bin/sh\nexec cat '" + (tmp / "login" / "env").string() + "'\n");
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    o.login.shell = shell.string();
    return o;
}

engine::Engine& EngineFixture::open(engine::Options extra) {
    auto o = options();
    // Only these five fields are taken from the caller. A clock or login shell set in extra is
    // dropped in favour of the fixture's own.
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
        // The function must return a reference and there is no engine to refer to, so the whole
        // test program ends here, not just the test.
        std::abort();
    }
    engine = *opened;
    runtime.start();
    return *engine;
}

store::Run EngineFixture::make_run(const std::vector<JobRow>& jobs, const std::string& project,
                                   const std::string& pipeline) {
    store::NewRun run;
    run.project = project;
    run.pipeline = pipeline;
    run.event = "manual";
    run.branch = "main";
    // This builds the repository on first use, so the run names a commit that the remote really
    // has.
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

store::Job EngineFixture::job(std::int64_t run_id, const std::string& key) {
    for (auto& j : store().jobs(run_id)) {
        if (j.key == key) return j;
    }
    // Unlike make_run, this records a failure and lets the test go on with a default Job.
    ADD_FAILURE() << "no job " << key;
    return {};
}

std::map<std::string, std::string> EngineFixture::states(std::int64_t run_id) {
    std::map<std::string, std::string> out;
    for (const auto& j : store().jobs(run_id))
        out[j.key] = std::string(j.state.as_str());
    return out;
}

store::Token EngineFixture::stored_agent(const std::string& name, const std::vector<std::string>& labels) {
    // The counter makes every text differ ("stored agent 1", "stored agent 2"), so two tokens with
    // the same name still get different hashes.
    const std::string text = "stored agent " + std::to_string(++stored_agents_);
    auto made = store().create_token(name, "agent", join(labels, ","), engine::token_hash(text));
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    return made ? *made : store::Token{};
}

}  // namespace tarnwell::testing
