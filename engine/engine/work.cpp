// Job environments and work orders: what the engine gathers for a job from the project, the run, the
// settings, the vault and the keychain.
#include <algorithm>

#include "engine/engine.hpp"

namespace tarnwell::engine {

namespace {

constexpr std::chrono::seconds kSigningFresh{600};

}  // namespace

exec::JobEnv Engine::job_env(const config::Project& p, const store::Run& run, const model::JobSpec& spec,
                             const std::map<std::string, RemoteSecret>& remote) {
    const auto s = settings();
    exec::JobFacts facts;
    facts.project_id = p.id;
    facts.project_name = p.name;
    facts.pipeline = run.pipeline;
    facts.run_id = run.id;
    facts.run_number = run.number;
    facts.job_name = spec.name;
    facts.event = model::Event::parse(run.event).value_or(model::Event::manual);
    facts.branch = run.branch;
    facts.sha = run.sha;
    facts.pr = run.pr;
    facts.live = run.live;
    facts.public_url = s.public_url;

    std::optional<secrets::SigningIdentity> signing;
    if (exec::wants_signing(spec)) {
        // Held across the lookup: callers that come meanwhile wait for this one's answer.
        std::lock_guard lock(signing_mu_);
        if (!signing_ ||
            std::chrono::duration_cast<std::chrono::seconds>(clock().now() - signing_->at) >= kSigningFresh) {
            signing_ = SigningEntry{clock().now(), secrets::signing_identity(tools())};
        }
        signing = signing_->identity;
    }

    exec::SecretFinder find = [&](const std::string& name) -> std::optional<secrets::Found> {
        if (auto it = remote.find(name); it != remote.end()) return secrets::Found{it->second.value, it->second.origin};
        return secrets::lookup(tools(), name, p.id, run.pipeline, p.values, p.secrets);
    };
    auto out = exec::job_env(facts, spec, signing, find, run.params);
    // TARNWELL_JOB names the job as its pipeline does (its id there, the one thing of the job a spec carries);
    // a job variable, a secret or a run parameter of that name still replaces it.
    const std::string kJobVar = "TARNWELL_JOB";
    bool replaced = spec.env.contains(kJobVar) || run.params.contains(kJobVar) ||
                    std::find(spec.secrets.begin(), spec.secrets.end(), kJobVar) != spec.secrets.end();
    if (!replaced) out.env.insert_or_assign(kJobVar, spec.id);
    return out;
}

asio::awaitable<Result<exec::Work>> Engine::work_for(config::Project p, store::Run run, store::Job job) {
    RemoteSecrets remote;
    if (!job.spec->secrets.empty()) remote = co_await remote_secrets(p, run.pipeline);

    auto env = job_env(p, run, *job.spec, remote.secrets);

    exec::Work w;
    if (const auto& trusted = job.spec->trusted) {
        // Named, not a temporary inside the co_await: g++ 12 mishandles temporaries there.
        const auto m = mirror(p);
        auto commit = co_await m.resolve(trusted->branch);
        if (!commit) co_return fail("the repository has no branch '" + trusted->branch + "' to take the pipeline from");
        w.trusted = std::pair{trusted->dir, std::move(*commit)};
    }
    w.job_id = job.id;
    w.run_id = run.id;
    w.project = p.id;
    w.pipeline = run.pipeline;
    w.job_name = job.name;
    w.origin = p.repo;
    w.sha = run.sha;
    w.clean = job.spec->clean;
    w.steps = job.spec->steps;
    w.env = std::move(env.env);
    w.mask = std::move(env.mask);
    w.timeout_min = job.spec->timeout_min;
    w.min_free_gb = settings().min_free_gb;
    w.artifacts = job.spec->artifacts;
    if (remote.warning) w.notes.push_back(std::move(*remote.warning));
    co_return w;
}

}  // namespace tarnwell::engine
