// The overview: everything the web app's overview and pipeline pages show, in one answer.
//
// Every open web app fetches it after each change, and it is the largest answer the API gives (hundreds of
// runs, jobs and pipelines), so it is written as text straight from the records by `doc::json::Writer`; only
// its small parts go through a JSON tree.
#include <algorithm>

#include "api/api.hpp"
#include "base/address.hpp"
#include "doc/json_text.hpp"

namespace tarnwell::api {

using nlohmann::json;

namespace {

void write_pipeline(doc::json::Writer& w, const model::Pipeline& p, const std::vector<store::Run>& latest,
                    const std::string& project, bool live) {
    w.object().member("default_branch", p.default_branch).member("description", p.description);
    w.member("error", p.error).member("id", p.id);
    w.key("jobs").array();
    for (const auto& j : p.jobs)
        w.object()
            .member("id", j.id)
            .member("name", j.name)
            .member("needs", j.needs)
            .member("runs_on", j.runs_on)
            .end_object();
    w.end_array();
    const auto last = std::find_if(latest.begin(), latest.end(),
                                   [&](const store::Run& r) { return r.project == project && r.pipeline == p.id; });
    w.key("latest");
    if (last != latest.end())
        w.value(*last);
    else
        w.value(nullptr);
    w.member("live", live).member("name", p.name);
    w.key("trigger").raw(doc::json::dump(model::trigger_json(p.trigger)));
    w.end_object();
}

}  // namespace

asio::awaitable<Answer> overview(EnginePtr e) {
    // The sequence before anything it describes: every change bumps it after its write, so each change the
    // sequence counts is in what is read below. One that lands meanwhile shows twice (here and in the change
    // feed), never not at all.
    const auto seq = e->changes().value();
    auto loaded = e->projects();
    auto latest = e->store().latest_runs();
    store::RunFilter active_filter;
    active_filter.active = true;
    active_filter.limit = 100;
    store::RunFilter recent_filter;
    recent_filter.limit = 12;

    // The projects come last in the answer, so they are written apart first.
    std::string projects;
    doc::json::Writer pw(projects);
    pw.array();
    for (const auto& p : loaded->projects) {
        auto pipelines = co_await e->pipelines(p);
        pw.object();
        pw.member("description", p.description).member("github_repo", p.github_repo).member("id", p.id);
        pw.member("name", p.name);
        pw.key("pipelines").array();
        for (const auto& pipeline : pipelines)
            write_pipeline(pw, pipeline, latest, p.id, e->store().is_live(p.id, pipeline.id));
        pw.end_array();
        // Every view token reads this, through the share too: a token in the address is for the mirror alone.
        pw.member("repo", address::without_credentials(p.repo));
        pw.key("status").raw(doc::json::dump(engine::to_json(e->project_status(p.id))));
        pw.end_object();
    }
    pw.end_array();

    std::string out;
    out.reserve(64 * 1024);
    doc::json::Writer w(out);
    w.object();
    w.key("active").array();
    const auto active = e->store().runs(active_filter);
    for (const auto& run : active)
        w.object().member("jobs", e->store().jobs(run.id)).member("run", run).end_object();
    w.end_array();
    const auto recent = e->store().runs(recent_filter);

    json agents = json::array();
    for (const auto& a : e->agents())
        agents.push_back(engine::to_json(a));
    w.key("executors")
        .raw(doc::json::dump(json{{"agents", std::move(agents)},
                                  {"local", json{{"labels", e->settings().labels}, {"name", store::kLocalExecutor}}}}));
    json notices = json::array();
    for (const auto& n : e->notices())
        notices.push_back(engine::to_json(n));
    w.key("notices").raw(doc::json::dump(notices));
    json errors = json::array();
    for (const auto& err : loaded->errors)
        errors.push_back(err.to_json());
    w.key("project_errors").raw(doc::json::dump(errors));
    w.key("projects").raw(projects);
    w.member("recent", recent).member("seq", seq);
    w.end_object();
    co_return json_text_answer(200, std::move(out));
}

}  // namespace tarnwell::api
