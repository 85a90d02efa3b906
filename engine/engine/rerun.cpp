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
    StartRun req;
    req.project = old->project;
    req.pipeline = old->pipeline;
    req.ref = old->sha;
    if (old->pr) {
        if (auto p = project(old->project)) {
            // Fetched before the pull request's head is read: a mirror that has not seen the pull request move
            // would still name this commit (and start_run, fetching first, would then run the new head), or
            // would name another commit after it came back here.
            if (auto fetched = co_await fetch(*p); !fetched) co_return fail(std::move(fetched.error()));
            req.fetched = true;
            const std::string pull = git::pull_ref(*old->pr);
            auto m = mirror(*p);
            auto head = co_await m.resolve(pull);
            // Only while the pull request's head is still this commit does the new run belong to it. The commit
            // goes along, so a fetch between here and the start cannot change what runs.
            if (head && *head == old->sha) {
                req.ref = pull;
                req.sha = old->sha;
            }
        }
    }
    req.jobs = std::move(subset);
    req.params = old->params;
    req.event = model::Event::manual;
    req.note = "run #" + std::to_string(old->number) + " again";
    co_return co_await start_run(std::move(req));
}

}  // namespace tarnwell::engine
