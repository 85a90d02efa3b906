// Access tokens and what the engine knows of agents: sightings, presence, their jobs, lost agents,
// cancels and the paths an agent may upload to.
#include <algorithm>
#include <set>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "engine/engine.hpp"

namespace tarnwell::engine {

namespace {

constexpr std::string_view kScopes[] = {"admin", "operate", "view", "agent", "notify"};
constexpr std::size_t kMaxNameChars = 60;
// The executor name of jobs that run on this machine.
constexpr std::string_view kLocal = "local";

}  // namespace

Result<std::pair<store::Token, std::string>> Engine::create_token(std::string_view name, std::string_view scope,
                                                                  const std::vector<std::string>& labels) {
    if (std::find(std::begin(kScopes), std::end(kScopes), scope) == std::end(kScopes)) {
        return fail("a token's scope is admin, operate, view, agent or notify");
    }
    auto trimmed = utf8::trim(name);
    auto chars = utf8::count(trimmed);
    if (chars < 1 || chars > kMaxNameChars) return fail("a token needs a name of at most 60 characters");
    // An agent's name is the executor of the jobs it claims; "local" would make this machine's running job
    // the agent's own, so losing that agent would fail it.
    if (scope == "agent" && trimmed == kLocal) return fail("an agent token needs a name other than local");
    auto text = new_token();
    if (!text) return fail(std::move(text.error()));
    auto stored = store_.create_token(trimmed, scope, join(labels, ","), token_hash(*text));
    if (!stored) return fail(std::move(stored.error()));
    changes_.bump();
    return std::pair{std::move(*stored), std::move(*text)};
}

bool Engine::fresh(const Sighting& s) const {
    // Online while the sighting is less than 90 whole seconds old.
    return options_.clock->now() - s.at < kAgentWindow;
}

void Engine::agent_seen(const store::Token& token) {
    bool back = false;
    {
        std::lock_guard lock(sightings_mu_);
        Sighting now{options_.clock->now(), options_.clock->wall_ms()};
        auto it = sightings_.find(token.id);
        if (it == sightings_.end()) {
            back = true;
            sightings_.emplace(token.id, now);
        } else {
            back = !fresh(it->second);
            it->second = now;
        }
    }
    if (back) {
        changes_.bump();
        wake_.fire();
    }
}

std::vector<AgentInfo> Engine::agents() {
    std::lock_guard lock(sightings_mu_);
    return agents_locked();
}

std::vector<AgentInfo> Engine::agents_locked() {
    // Running jobs in the order the rule needs: runs oldest first, jobs by position.
    std::vector<store::Job> running;
    store::RunFilter filter;
    filter.active = true;
    filter.limit = 500;
    for (const auto& run : store_.runs(filter)) {
        for (auto& job : store_.jobs(run.id)) {
            if (job.state == store::JobState::running) running.push_back(std::move(job));
        }
    }
    std::vector<AgentInfo> out;
    for (const auto& token : store_.tokens()) {
        if (token.scope != "agent") continue;
        AgentInfo info;
        info.token_id = token.id;
        info.name = token.name;
        info.labels = split_labels(token.labels);
        if (auto it = sightings_.find(token.id); it != sightings_.end()) {
            info.online = fresh(it->second);
            info.last_seen = it->second.wall_ms;
        } else {
            info.last_seen = token.last_used_at;
        }
        for (const auto& job : running) {
            if (job.executor == token.name) {
                info.job_id = job.id;
                break;
            }
        }
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<std::vector<std::string>> Engine::online_agent_labels() {
    std::vector<std::vector<std::string>> out;
    for (auto& a : agents()) {
        if (a.online) out.push_back(std::move(a.labels));
    }
    return out;
}

void Engine::reap_lost_agents() {
    // A running job is lost when no online agent carries its executor's name. Names are not unique, so
    // an offline token must not take the job of an online one of the same name; and a job whose token
    // was deleted (its name now belongs to no agent) would otherwise run for ever. "local" is this machine's
    // own, and an empty executor is a claim that has moved the job but not yet recorded its agent.
    std::vector<std::pair<std::int64_t, std::string>> lost;
    {
        std::lock_guard lock(sightings_mu_);
        std::set<std::string> online;
        for (const auto& token : store_.tokens()) {
            if (token.scope != "agent") continue;
            auto it = sightings_.find(token.id);
            if (it != sightings_.end() && fresh(it->second)) online.insert(token.name);
        }
        for (const auto& job : store_.active_jobs(store::JobState::running, 500)) {
            if (job.executor.empty() || job.executor == kLocal || online.contains(job.executor)) continue;
            lost.emplace_back(job.id, job.executor);
        }
    }
    for (const auto& [job_id, name] : lost) {
        if (!store_.move_job(job_id, {store::JobState::running}, store::JobState::failed)) continue;
        store_.set_job_problem(job_id, "the agent " + name + " stopped answering while it ran this job");
        // This job never reaches finish_job, which would otherwise close its log.
        close_log(job_id);
        forget_agent_cancel(job_id);
        changes_.bump();
    }
}

std::optional<std::pair<store::Run, store::Job>> Engine::agent_job(const store::Token& token, std::int64_t job_id) {
    auto job = store_.job(job_id);
    if (!job || job->state != store::JobState::running || job->executor != token.name) return std::nullopt;
    auto run = store_.run(job->run_id);
    if (!run) return std::nullopt;
    return std::pair{std::move(*run), std::move(*job)};
}

bool Engine::agent_should_cancel(std::int64_t job_id) const {
    std::lock_guard lock(agent_cancel_mu_);
    return agent_cancel_.contains(job_id);
}

void Engine::forget_agent_cancel(std::int64_t job_id) {
    std::lock_guard lock(agent_cancel_mu_);
    agent_cancel_.erase(job_id);
}

std::optional<std::filesystem::path> Engine::agent_artifact_path(const store::Run& run, const store::Job& job,
                                                                 std::string_view path) const {
    auto rel = kept_file_path(path, job.spec->artifacts);
    if (!rel) return std::nullopt;
    return artifact_dir(run.id, job.key) / *rel;
}

}  // namespace tarnwell::engine
