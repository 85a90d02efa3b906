// The overview: everything the web app's overview and pipeline pages show, in one answer.
#include "api/api.hpp"

namespace tarnwell::api {

using nlohmann::json;

namespace {

json pipeline_json(const model::Pipeline& p, const std::vector<store::Run>& latest, const std::string& project,
                   bool live) {
    json jobs = json::array();
    for (const auto& j : p.jobs)
        jobs.push_back(json{{"id", j.id}, {"name", j.name}, {"needs", j.needs}, {"runs_on", j.runs_on}});
    json last = nullptr;
    for (const auto& r : latest) {
        if (r.project == project && r.pipeline == p.id) {
            last = r;
            break;
        }
    }
    return json{{"default_branch", p.default_branch},
                {"description", p.description},
                {"error", p.error ? json(*p.error) : json(nullptr)},
                {"id", p.id},
                {"jobs", std::move(jobs)},
                {"latest", std::move(last)},
                {"live", live},
                {"name", p.name},
                {"trigger", model::trigger_json(p.trigger)}};
}

}  // namespace

asio::awaitable<Answer> overview(EnginePtr e) {
    auto loaded = e->projects();
    auto latest = e->store().latest_runs();
    json projects = json::array();
    for (const auto& p : loaded->projects) {
        auto pipelines = co_await e->pipelines(p);
        json list = json::array();
        for (const auto& pl : pipelines)
            list.push_back(pipeline_json(pl, latest, p.id, e->store().is_live(p.id, pl.id)));
        projects.push_back(json{{"description", p.description},
                                {"github_repo", p.github_repo},
                                {"id", p.id},
                                {"name", p.name},
                                {"pipelines", std::move(list)},
                                {"repo", p.repo},
                                {"status", engine::to_json(e->project_status(p.id))}});
    }
    json errors = json::array();
    for (const auto& err : loaded->errors)
        errors.push_back(err.to_json());

    store::RunFilter active_filter;
    active_filter.active = true;
    active_filter.limit = 100;
    json active = json::array();
    for (const auto& r : e->store().runs(active_filter))
        active.push_back(run_with_jobs(e->store(), r));
    store::RunFilter recent_filter;
    recent_filter.limit = 12;
    json recent = e->store().runs(recent_filter);
    const auto seq = e->changes().value();

    json agents = json::array();
    for (const auto& a : e->agents())
        agents.push_back(engine::to_json(a));
    json notices = json::array();
    for (const auto& n : e->notices())
        notices.push_back(engine::to_json(n));
    co_return ok(json{{"active", std::move(active)},
                      {"executors", json{{"agents", std::move(agents)},
                                         {"local", json{{"labels", e->settings().labels}, {"name", "local"}}}}},
                      {"notices", std::move(notices)},
                      {"project_errors", std::move(errors)},
                      {"projects", std::move(projects)},
                      {"recent", std::move(recent)},
                      {"seq", seq}});
}

}  // namespace tarnwell::api
