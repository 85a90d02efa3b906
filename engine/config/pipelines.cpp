// A project's pipelines: the static ones of its file, and the ones its release chains generate from their
// toggles; and the lookups of a pipeline's chain and Infisical environment.
#include <algorithm>

#include "artifacts/artifacts.hpp"
#include "base/glob.hpp"
#include "config/project.hpp"

namespace tarnwell::config {

// Copies the jobs into the model, then test-parses their patterns and artifact rules, then
// validates the pipeline as a whole. The first failure is returned; Project::parse puts the
// pipeline id in front of it.
Result<model::Pipeline> static_pipeline(const PipelineFile& file, const std::map<std::string, std::string>& project_env,
                                        std::string_view project_name) {
    std::vector<model::JobSpec> jobs;
    jobs.reserve(file.jobs.size());
    for (const auto& jf : file.jobs) {
        model::JobSpec j;
        j.id = jf.id;
        j.name = jf.name.value_or(jf.id);
        j.needs = jf.needs;
        j.runs_on = jf.runs_on;
        j.timeout_min = jf.timeout;
        for (const auto& step : jf.steps)
            j.steps.push_back({step.name ? *step.name : first_line(step.run), step.run});
        // The job's own variables are laid over the project's, so with MODE=a in the project and
        // MODE=b in the job, the job gets b.
        j.env = project_env;
        for (const auto& [k, v] : jf.env)
            j.env[k] = v;
        j.secrets = jf.secrets;
        j.clean = jf.clean;
        j.artifacts = jf.artifacts;
        j.paths = jf.paths;
        j.events = jf.on;
        // Every static job posts a commit status, under a name of its own unless it gives one.
        j.status_context = jf.status ? *jf.status : j.name + " (" + std::string(project_name) + ")";
        jobs.push_back(std::move(j));
    }

    // The parsed globs and rules are thrown away. They are parsed here only so that a bad one is
    // reported when the project loads, with the job's id.
    for (const auto& j : jobs) {
        for (const auto& pattern : j.paths) {
            if (auto g = Glob::parse(pattern); !g) {
                return fail("job '" + j.id + "': path '" + pattern + "': " + g.error().text());
            }
        }
        for (const auto& rule : j.artifacts) {
            if (auto r = artifacts::Rule::parse(rule); !r) return fail("job '" + j.id + "': " + r.error().text());
        }
    }

    model::Pipeline p;
    p.id = file.id;
    p.name = file.name.value_or(file.id);
    p.description = file.description;
    // The trigger branch wins over `default_branch`, and "main" is the last resort. A file with
    // pull_requests on, no branch and default_branch "dev" gets "dev" and is pull-request only.
    p.default_branch = file.branch ? *file.branch : file.default_branch.value_or("main");
    p.jobs = std::move(jobs);
    p.trigger = model::Trigger{file.branch, file.pull_requests, file.pull_requests};
    p.pull_request_only = file.pull_requests && !file.branch;
    if (auto st = p.validate(); !st) return std::unexpected(std::move(st.error()));
    return p;
}

// The reader's answer has three cases: an error gives the placeholder, no text gives the fallback
// toggles, and a text is parsed. Chains come first in file order, then the static pipelines, which
// were built and checked when the file was parsed.
std::vector<model::Pipeline> Project::pipelines(const TogglesReader& toggles) const {
    std::vector<model::Pipeline> out;
    for (const auto& c : chains) {
        const TogglesText answer = toggles(c);
        if (!answer) {
            out.push_back(chain::broken(c, answer.error()));
            continue;
        }
        Result<chain::Toggles> t = *answer ? chain::parse_toggles(**answer, c.channel) : chain::fallback_toggles(c);
        if (!t) {
            out.push_back(chain::broken(c, t.error().text()));
            continue;
        }
        for (auto& p : chain::expand(c, *t, repo, env)) {
            // A generated pipeline that fails the check stays in the list without jobs and with
            // its error, so the chain's other pipelines are unaffected.
            if (auto st = p.validate(); !st) {
                p.jobs.clear();
                p.error = st.error().text();
            }
            out.push_back(std::move(p));
        }
    }
    out.insert(out.end(), static_pipelines.begin(), static_pipelines.end());
    return out;
}

// The three forms are the ids that Project::parse reserves for each chain, so at most one chain of
// a parsed project matches. A static pipeline gives null.
const chain::ChainConfig* Project::chain_of(std::string_view pipeline_id) const {
    for (const auto& c : chains) {
        if (pipeline_id == c.id || pipeline_id == c.id + "-preview" || pipeline_id == c.id + "-prune") return &c;
    }
    return nullptr;
}

// An explicit entry for the pipeline wins, then the chain's channel unless it is "stable", then
// "prod". For a chain "app" on channel "beta" without entries, "app-preview" gives "beta".
std::string Project::infisical_env(std::string_view pipeline_id) const {
    if (infisical) {
        if (const auto it = infisical->environments.find(std::string(pipeline_id)); it != infisical->environments.end())
            return it->second;
    }
    if (const auto* c = chain_of(pipeline_id); c != nullptr && c->channel != "stable") return c->channel;
    return "prod";
}

}  // namespace tarnwell::config
