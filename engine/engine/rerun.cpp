// Re-running a run: a new start request built from an old run.
#include "engine/engine.hpp"

namespace tarnwell::engine {

asio::awaitable<Result<store::Run>> Engine::rerun(std::int64_t run_id) {
    auto old = store_.run(run_id);
    if (!old) co_return fail("no run " + std::to_string(run_id));
    std::vector<std::string> subset;
    for (const auto& j : store_.jobs(run_id)) {
        // The reason start_run gives the jobs a subset leaves out; every other skip is decided anew.
        if (j.summary != "not part of this run") subset.push_back(j.key);
    }
    std::string ref = old->sha;
    if (old->pr) {
        const std::string pull = "pull/" + std::to_string(*old->pr);
        if (auto p = project(old->project)) {
            auto m = mirror(*p);
            auto head = co_await m.resolve(pull);
            // Only while the pull request's head is still this commit does the new run belong to it.
            if (head && *head == old->sha) ref = pull;
        }
    }
    StartRun req;
    req.project = old->project;
    req.pipeline = old->pipeline;
    req.ref = std::move(ref);
    req.jobs = std::move(subset);
    req.params = old->params;
    req.event = model::Event::manual;
    req.note = "run #" + std::to_string(old->number) + " again";
    co_return co_await start_run(std::move(req));
}

}  // namespace tarnwell::engine
