// Job environments and work orders: what the engine gathers for a job from the project, the run, the
// settings, the vault and the keychain.
#include <algorithm>

#include "base/address.hpp"
#include "base/async.hpp"
#include "engine/engine.hpp"

namespace tarnwell::engine {

asio::awaitable<exec::JobEnv> Engine::job_env(config::Project p, store::Run run, model::JobSpec spec,
                                              std::map<std::string, RemoteSecret> remote) {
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
    if (exec::wants_signing(spec)) signing = co_await signing_.identity(pool());

    // The vault's answers first; every other name is looked up in one go on the pool, where the keychain
    // tool may take its whole time limit for each scope.
    std::map<std::string, std::optional<secrets::Found>> found;
    std::vector<std::string> local;
    for (const auto& name : spec.secrets) {
        if (auto it = remote.find(name); it != remote.end())
            found.insert_or_assign(name, secrets::Found{it->second.value, it->second.origin});
        else
            local.push_back(name);
    }
    if (!local.empty()) {
        auto look = [tools = tools(), names = std::move(local), project = p.id, pipeline = run.pipeline,
                     values = p.values, refs = p.secrets] {
            std::map<std::string, std::optional<secrets::Found>> out;
            for (const auto& name : names)
                out.insert_or_assign(name, secrets::lookup(tools, name, project, pipeline, values, refs));
            return out;
        };
        auto looked = co_await offload(pool(), std::move(look));
        found.merge(looked);
    }

    exec::SecretFinder find = [&found](const std::string& name) -> std::optional<secrets::Found> {
        auto it = found.find(name);
        return it == found.end() ? std::nullopt : it->second;
    };
    auto out = exec::job_env(facts, spec, signing, find, run.params);
    // TARNWELL_JOB names the job as its pipeline does (its id there, the one thing of the job a spec carries);
    // a job variable, a secret or a run parameter of that name still replaces it.
    const std::string kJobVar = "TARNWELL_JOB";
    bool replaced = spec.env.contains(kJobVar) || run.params.contains(kJobVar) ||
                    std::find(spec.secrets.begin(), spec.secrets.end(), kJobVar) != spec.secrets.end();
    if (!replaced) out.env.insert_or_assign(kJobVar, spec.id);
    co_return out;
}

asio::awaitable<Result<exec::Work>> Engine::work_for(config::Project p, store::Run run, store::Job job) {
    // Its empty stand-in would run no step and pass.
    if (spec_unreadable(job)) co_return fail(std::string(kUnreadableSpec));
    RemoteSecrets remote;
    if (!job.spec->secrets.empty()) remote = co_await remote_secrets(p, run.pipeline);

    // Named first: base/async.hpp.
    model::JobSpec spec = *job.spec;
    auto env = co_await job_env(p, run, std::move(spec), std::move(remote.secrets));

    exec::Work w;
    if (const auto& trusted = job.spec->trusted) {
        // Named first: base/async.hpp.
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
    // The address's credentials are for the mirror's fetch alone; a step that finds them anyway (the mirror
    // is on the same machine as a local job) prints them masked.
    w.origin = address::without_credentials(p.repo);
    w.sha = run.sha;
    w.clean = job.spec->clean;
    w.steps = job.spec->steps;
    w.env = std::move(env.env);
    w.mask = std::move(env.mask);
    for (auto& secret : address::credentials(p.repo))
        w.mask.push_back(std::move(secret));
    w.timeout_min = job.spec->timeout_min;
    w.min_free_gb = settings().min_free_gb;
    w.artifacts = job.spec->artifacts;
    if (remote.warning) w.notes.push_back(std::move(*remote.warning));
    co_return w;
}

}  // namespace tarnwell::engine
