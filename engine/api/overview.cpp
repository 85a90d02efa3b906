// The overview: everything the web app's overview and pipeline pages show, in one answer.
//
// Every open web app fetches it after each change, and it is the largest answer the API gives (hundreds of
// runs, jobs and pipelines), so it is written as text straight from the records, keys in ascending byte order
// as the compact dump writes them; only its small parts go through a JSON tree.
#include <algorithm>

#include "api/api.hpp"
#include "base/address.hpp"

namespace tarnwell::api {

using nlohmann::json;

namespace {

void append_key(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

// "key":"text", with the comma that the next field needs.
void text_field(std::string& out, std::string_view key, std::string_view text) {
    append_key(out, key);
    store::append_json(out, text);
    out += ',';
}

void append_dump(std::string& out, const json& value) {
    out += doc::json::dump(value);
}

void append_pipeline(std::string& out, const model::Pipeline& p, const std::vector<store::Run>& latest,
                     const std::string& project, bool live) {
    out += '{';
    text_field(out, "default_branch", p.default_branch);
    text_field(out, "description", p.description);
    append_key(out, "error");
    if (p.error)
        store::append_json(out, *p.error);
    else
        out += "null";
    out += ',';
    text_field(out, "id", p.id);
    append_key(out, "jobs");
    out += '[';
    for (std::size_t i = 0; i < p.jobs.size(); ++i) {
        const auto& j = p.jobs[i];
        if (i) out += ',';
        out += '{';
        text_field(out, "id", j.id);
        text_field(out, "name", j.name);
        append_key(out, "needs");
        append_list(out, j.needs);
        out += ',';
        append_key(out, "runs_on");
        append_list(out, j.runs_on);
        out += '}';
    }
    out += "],";
    append_key(out, "latest");
    const auto last = std::find_if(latest.begin(), latest.end(),
                                   [&](const store::Run& r) { return r.project == project && r.pipeline == p.id; });
    if (last != latest.end())
        store::append_json(out, *last);
    else
        out += "null";
    out += ',';
    append_key(out, "live");
    out += live ? "true" : "false";
    out += ',';
    text_field(out, "name", p.name);
    append_key(out, "trigger");
    append_dump(out, model::trigger_json(p.trigger));
    out += '}';
}

}  // namespace

asio::awaitable<Answer> overview(EnginePtr e) {
    auto loaded = e->projects();
    auto latest = e->store().latest_runs();
    store::RunFilter active_filter;
    active_filter.active = true;
    active_filter.limit = 100;
    store::RunFilter recent_filter;
    recent_filter.limit = 12;

    std::string out;
    out.reserve(64 * 1024);
    out += '{';
    // Read in the order the tree-built answer read them: the projects' pipelines, then the runs, then the
    // change sequence after the runs.
    std::string projects = "[";
    for (std::size_t i = 0; i < loaded->projects.size(); ++i) {
        const auto& p = loaded->projects[i];
        auto pipelines = co_await e->pipelines(p);
        if (i) projects += ',';
        projects += '{';
        text_field(projects, "description", p.description);
        text_field(projects, "github_repo", p.github_repo);
        text_field(projects, "id", p.id);
        text_field(projects, "name", p.name);
        append_key(projects, "pipelines");
        projects += '[';
        for (std::size_t k = 0; k < pipelines.size(); ++k) {
            if (k) projects += ',';
            append_pipeline(projects, pipelines[k], latest, p.id, e->store().is_live(p.id, pipelines[k].id));
        }
        projects += "],";
        // Every view token reads this, through the share too: a token in the address is for the mirror alone.
        text_field(projects, "repo", address::without_credentials(p.repo));
        append_key(projects, "status");
        append_dump(projects, engine::to_json(e->project_status(p.id)));
        projects += '}';
    }
    projects += ']';

    append_key(out, "active");
    out += '[';
    const auto active = e->store().runs(active_filter);
    for (std::size_t i = 0; i < active.size(); ++i) {
        if (i) out += ',';
        out += '{';
        append_key(out, "jobs");
        append_list(out, e->store().jobs(active[i].id));
        out += ',';
        append_key(out, "run");
        store::append_json(out, active[i]);
        out += '}';
    }
    out += "],";
    const auto recent = e->store().runs(recent_filter);
    const auto seq = e->changes().value();

    json agents = json::array();
    for (const auto& a : e->agents())
        agents.push_back(engine::to_json(a));
    append_key(out, "executors");
    append_dump(
        out, json{{"agents", std::move(agents)}, {"local", json{{"labels", e->settings().labels}, {"name", "local"}}}});
    out += ',';
    json notices = json::array();
    for (const auto& n : e->notices())
        notices.push_back(engine::to_json(n));
    append_key(out, "notices");
    append_dump(out, notices);
    out += ',';
    json errors = json::array();
    for (const auto& err : loaded->errors)
        errors.push_back(err.to_json());
    append_key(out, "project_errors");
    append_dump(out, errors);
    out += ',';
    append_key(out, "projects");
    out += projects;
    out += ',';
    append_key(out, "recent");
    append_list(out, recent);
    out += ',';
    append_key(out, "seq");
    out += std::to_string(seq);
    out += '}';
    co_return json_text_answer(200, std::move(out));
}

}  // namespace tarnwell::api
