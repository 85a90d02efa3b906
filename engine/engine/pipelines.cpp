// A project's pipelines (with the toggles files read from its mirror, cached per snapshot and head) and
// the serialised fetch of its mirror with its notices.
#include "engine/engine.hpp"

namespace tarnwell::engine {

namespace {

// What `Project::pipelines` depends on, besides the toggles files.
bool same_definition(const config::Project& a, const config::Project& b) {
    return a.id == b.id && a.repo == b.repo && a.settings_branch == b.settings_branch && a.env == b.env &&
           a.chains == b.chains && a.static_pipelines == b.static_pipelines;
}

config::TogglesReader answer_error(std::string text) {
    return [text = std::move(text)](const chain::ChainConfig&) -> config::TogglesText { return std::unexpected(text); };
}

}  // namespace

std::optional<std::uint64_t> Engine::generation_of(const config::Project& p) const {
    auto snapshot = projects();
    for (const auto& q : snapshot->projects) {
        if (q.id == p.id) {
            if (same_definition(p, q)) return snapshot->generation;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void Engine::store_cache(const std::string& project, std::string key, const std::vector<model::Pipeline>& list) {
    MutexLock lock(status_mu_);
    status_[project].cache = std::pair{std::move(key), list};
}

asio::awaitable<std::vector<model::Pipeline>> Engine::pipelines(config::Project p) {
    auto m = mirror(p);
    if (p.chains.empty()) {
        co_return p.pipelines([](const chain::ChainConfig&) -> config::TogglesText { return std::nullopt; });
    }
    if (!m.exists()) co_return p.pipelines(answer_error("the repository has not been fetched yet"));
    auto head = co_await m.resolve(p.settings_branch);
    if (!head) {
        co_return p.pipelines(
            answer_error("the repository has no branch '" + p.settings_branch + "' to read the toggles from"));
    }
    // The key names the snapshot the project came from as well as the head: a caller still holding a
    // copy from before a reload must not store its (older) definition where the current one is looked up.
    // A copy that matches no current project is served without the cache.
    auto generation = generation_of(p);
    std::optional<std::string> key;
    if (generation) key = std::to_string(*generation) + " " + *head;
    if (key) {
        MutexLock lock(status_mu_);
        if (auto it = status_.find(p.id); it != status_.end() && it->second.cache && it->second.cache->first == *key) {
            co_return it->second.cache->second;
        }
    }
    std::map<std::string, std::string> texts;
    for (const auto& chain : p.chains) {
        if (auto text = co_await m.show(*head, chain.toggles)) texts.emplace(chain.id, std::move(*text));
    }
    auto list = p.pipelines([&texts](const chain::ChainConfig& chain) -> config::TogglesText {
        if (auto it = texts.find(chain.id); it != texts.end()) return it->second;
        return std::nullopt;
    });
    if (key) store_cache(p.id, std::move(*key), list);
    co_return list;
}

asio::awaitable<Status> Engine::fetch(config::Project p, git::FetchWhen when) {
    auto guard = co_await fetch_locks_.lock(p.id);
    auto m = mirror(p);
    auto outcome = co_await m.fetch(runtime_->pool(), when);
    std::optional<std::string> previous, current;
    {
        MutexLock lock(status_mu_);
        auto& entry = status_[p.id];
        previous = entry.error;
        if (outcome) {
            entry.fetched_at = options_.clock->wall_ms();
            entry.error.reset();
        } else {
            entry.error = outcome.error().text();
        }
        current = entry.error;
    }
    if (!previous && current) {
        notice(p.id, "could not fetch the repository: " + *current);
        changes_.bump();
    } else if (previous && !current) {
        changes_.bump();
    } else if (previous && current && *previous != *current) {
        notice(p.id, "could not fetch the repository: " + *current);
        changes_.bump();
    }
    co_return outcome;
}

}  // namespace tarnwell::engine
