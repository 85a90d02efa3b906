// Which secrets a project's jobs name, and where each value would come from.
#include <algorithm>

#include "base/async.hpp"
#include "engine/engine.hpp"

namespace tarnwell::engine {

asio::awaitable<std::vector<SecretStatus>> Engine::secret_names(config::Project p) {
    std::vector<SecretStatus> rows;
    auto pipelines = co_await this->pipelines(p);
    for (const auto& pipeline : pipelines) {
        // The names in order of first use, each with the jobs that name it.
        std::vector<std::pair<std::string, std::vector<std::string>>> named;
        for (const auto& job : pipeline.jobs) {
            for (const auto& name : job.secrets) {
                auto it = std::find_if(named.begin(), named.end(), [&](const auto& n) { return n.first == name; });
                if (it == named.end()) {
                    named.push_back({name, {job.id}});
                } else if (std::find(it->second.begin(), it->second.end(), job.id) == it->second.end()) {
                    it->second.push_back(job.id);
                }
            }
        }
        if (named.empty()) continue;

        const std::string pipeline_id = pipeline.id;
        auto remote = co_await remote_secrets(p, pipeline_id);
        std::vector<std::string> unsupplied;
        for (const auto& [name, jobs] : named)
            if (!remote.secrets.contains(name)) unsupplied.push_back(name);
        // The keychain tool blocks while it runs: all of the pipeline's lookups in one task on the pool.
        auto look = [tools = tools(), unsupplied, project = p.id, pipeline_id, values = p.values, refs = p.secrets] {
            std::map<std::string, std::string> sources;
            for (const auto& name : unsupplied) {
                if (auto found = secrets::lookup(tools, name, project, pipeline_id, values, refs))
                    sources[name] = std::move(found->source);
            }
            return sources;
        };
        auto sources = co_await offload(pool(), std::move(look));

        for (auto& [name, jobs] : named) {
            std::string origin;
            if (auto it = remote.secrets.find(name); it != remote.secrets.end()) {
                origin = it->second.origin;
            } else if (auto found = sources.find(name); found != sources.end()) {
                origin = found->second;
            }
            rows.push_back(SecretStatus{name, pipeline_id, std::move(jobs), std::move(origin)});
        }
    }
    co_return rows;
}

}  // namespace tarnwell::engine
