// Access tokens and the engine's face to agents: presence (presence.cpp), their jobs, lost agents, cancels
// and the paths an agent may upload to.
#include <algorithm>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "engine/engine.hpp"

namespace tarnwell::engine {

namespace {

constexpr std::string_view kScopes[] = {"admin", "operate", "view", "agent", "notify"};
constexpr std::size_t kMaxNameChars = 60;

bool is_label(std::string_view label) {
    return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace

Result<std::pair<store::Token, std::string>> Engine::create_token(std::string_view name, std::string_view scope,
                                                                  const std::vector<std::string>& labels) {
    for (const auto& l : labels) {
        if (!is_label(l)) return fail("a label is letters, digits, - or _");
    }
    if (scope == "agent" && labels.empty()) return fail("an agent needs at least one label");
    if (scope == "agent") {
        // Jobs belong to an agent by its name, so two agents of one name would report into and finish
        // each other's jobs.
        const std::string same(utf8::trim(name));
        for (const auto& t : store_.tokens()) {
            if (t.scope == "agent" && t.name == same) return fail("an agent named '" + same + "' already exists");
        }
    }
    if (std::find(std::begin(kScopes), std::end(kScopes), scope) == std::end(kScopes)) {
        return fail("a token's scope is admin, operate, view, agent or notify");
    }
    auto trimmed = utf8::trim(name);
    auto chars = utf8::count(trimmed);
    if (chars < 1 || chars > kMaxNameChars) return fail("a token needs a name of at most 60 characters");
    // An agent's name is the executor of the jobs it claims; "local" would make this machine's running job
    // the agent's own, so losing that agent would fail it.
    if (scope == "agent" && trimmed == store::kLocalExecutor) return fail("an agent token needs a name other than local");
    auto text = new_token();
    if (!text) return fail(std::move(text.error()));
    auto stored = store_.create_token(trimmed, scope, join(labels, ","), token_hash(*text));
    if (!stored) return fail(std::move(stored.error()));
    changes_.bump();
    return std::pair{std::move(*stored), std::move(*text)};
}

bool Engine::delete_token(std::int64_t token_id) {
    const bool deleted = store_.delete_token(token_id);
    if (deleted) changes_.bump();
    return deleted;
}

void Engine::touch_token(std::int64_t token_id, std::string_view login) {
    store_.touch_token(token_id, login);
}

void Engine::agent_seen(const store::Token& token) {
    if (presence_.seen(token)) {
        changes_.bump();
        wake_.fire();
    }
}

std::vector<AgentInfo> Engine::agents() {
    return presence_.agents();
}

std::vector<std::vector<std::string>> Engine::online_agent_labels() {
    return presence_.online_labels();
}

void Engine::reap_lost_agents() {
    (void)reap_lost_agents(store_.active_jobs(store::JobState::running, kActiveRunsPerPass));
}

bool Engine::reap_lost_agents(std::span<const store::Job> active) {
    bool reaped = false;
    // The move is conditional, so a job that ended since it was read is left as it is.
    for (const auto& [job_id, name] : presence_.lost_jobs(active)) {
        if (!store_.move_job(job_id, {store::JobState::running}, store::JobState::failed)) continue;
        reaped = true;
        store_.set_job_problem(job_id, "the agent " + name + " stopped answering while it ran this job");
        // This job never reaches finish_job, which would otherwise close its log.
        close_log(job_id);
        forget_agent_cancel(job_id);
        changes_.bump();
    }
    return reaped;
}

std::optional<std::pair<store::Run, store::Job>> Engine::agent_job(const store::Token& token, std::int64_t job_id) {
    auto job = store_.job(job_id);
    if (!job || job->state != store::JobState::running || job->executor != token.name) return std::nullopt;
    auto run = store_.run(job->run_id);
    if (!run) return std::nullopt;
    return std::pair{std::move(*run), std::move(*job)};
}

bool Engine::agent_should_cancel(std::int64_t job_id) const {
    return presence_.should_cancel(job_id);
}

void Engine::forget_agent_cancel(std::int64_t job_id) {
    presence_.forget_cancel(job_id);
}

std::optional<std::filesystem::path> Engine::agent_artifact_path(const store::Run& run, const store::Job& job,
                                                                 std::string_view path) const {
    auto rel = kept_file_path(path, job.spec->artifacts);
    if (!rel) return std::nullopt;
    return artifact_dir(run.id, job.key) / *rel;
}

void Engine::add_artifacts(std::int64_t job_id, std::span<const std::pair<std::string, std::int64_t>> files) {
    store_.add_artifacts(job_id, files);
}

asio::awaitable<void> Engine::finish_agent_job(store::Run run, store::Job job, runner::Outcome outcome) {
    forget_agent_cancel(job.id);
    co_await finish_job(std::move(run), std::move(job), outcome);
}

asio::awaitable<std::shared_ptr<const secrets::Masker>> Engine::agent_job_masker(store::Run run, store::Job job) {
    {
        MutexLock lock(job_maskers_mu_);
        if (auto it = job_maskers_.find(job.id); it != job_maskers_.end()) co_return it->second;
    }
    std::vector<std::string> values;
    if (auto p = project(run.project); p && !spec_unreadable(job)) {
        RemoteSecrets remote;
        if (!job.spec->secrets.empty()) remote = co_await remote_secrets(*p, run.pipeline);
        // Named first: base/async.hpp.
        model::JobSpec spec = *job.spec;
        auto env = co_await job_env(*p, run, std::move(spec), std::move(remote.secrets));
        values = std::move(env.mask);
    }
    auto masker = std::make_shared<const secrets::Masker>(values);

    // The ended jobs' entries go; the store is read without the table's lock, which stays a leaf.
    std::vector<std::int64_t> ids;
    {
        MutexLock lock(job_maskers_mu_);
        for (const auto& [id, _] : job_maskers_)
            ids.push_back(id);
    }
    std::erase_if(ids, [this](std::int64_t id) {
        auto j = store_.job(id);
        return j && !j->state.is_final();
    });
    MutexLock lock(job_maskers_mu_);
    for (auto id : ids)
        job_maskers_.erase(id);
    // A lookup that ran alongside and stored first wins, so every upload of a job is judged alike.
    co_return job_maskers_.try_emplace(job.id, std::move(masker)).first->second;
}

}  // namespace tarnwell::engine
