// The runs API: health, the caller, run lists and runs, starting and acting on runs, live switches and
// the push hook.
#include <algorithm>

#include "api/api.hpp"
#include "base/utf8.hpp"
#include "doc/json_text.hpp"

namespace tarnwell::api {

using nlohmann::json;

// The router finds this overload by its signature, which is what makes `StartBody` a JSON body
// record and not a query record. Decoding comes before the scope check, so a body without
// `project` or `pipeline` answers 422 even to a token that may not start runs. The other three may
// be absent.
Status decode(const doc::Value& v, StartBody& out) {
    return doc::read_struct(
        v, "StartBody", doc::Unknown::ignore,
        {doc::required("project", out.project), doc::required("pipeline", out.pipeline), doc::field("ref", out.ref),
         doc::field("jobs", out.jobs), doc::field("params", out.params)});
}

// `live` is required, so a body that leaves it out is refused with 422 instead of being taken as a
// switch either way.
Status decode(const doc::Value& v, LiveBody& out) {
    return doc::read_struct(v, "LiveBody", doc::Unknown::ignore,
                            {doc::required("project", out.project), doc::required("pipeline", out.pipeline),
                             doc::required("live", out.live)});
}

asio::awaitable<Answer> health() {
    // The same text on every call, and the route that load balancers and start-up probes hammer.
    static const std::string body = doc::json::dump(json{{"name", "tarnwell"}, {"ok", true}, {"version", kVersion}});
    co_return json_text_answer(200, body);
}

// The route lists no scopes, so a token of whatever scope may ask. `user` is read from the
// request's headers, the other values from the authenticated token.
asio::awaitable<Answer> me(Auth auth, TailnetUser user) {
    co_return ok(json{{"name", auth.token.name},
                      {"scope", auth.token.scope},
                      {"tailnet", auth.forwarded},
                      {"user", user.login},
                      {"version", kVersion}});
}

asio::awaitable<Answer> runs(EnginePtr e, RunsQuery q) {
    store::RunFilter f;
    f.project = q.project;
    f.pipeline = q.pipeline;
    f.before = q.before;
    // An absent limit gives 40 runs; a given one is pulled into 1 to 200, so 0 becomes 1 and 500
    // becomes 200 instead of an error.
    f.limit = q.limit ? std::clamp<std::int64_t>(*q.limit, 1, 200) : 40;
    // The list is written over on each of this thread's requests, so the runs keep their texts' room rather
    // than every request allocating each of them anew. Nothing between the read and the body's writing
    // suspends, so no other request on this thread touches the list meanwhile.
    thread_local std::vector<store::Run> list;
    e->store().runs(f, list);
    std::string body;
    // An estimate, not a bound: 40 runs reserve 16 + 40 * 512 = 20,496 bytes, and longer texts
    // just make the string grow.
    body.reserve(16 + list.size() * 512);
    doc::json::Writer(body).object().member("runs", list).end_object();
    co_return json_text_answer(200, std::move(body));
}

asio::awaitable<Answer> run(EnginePtr e, std::int64_t id) {
    auto r = e->store().run(id);
    // Checked before the lists are read, so an unknown id answers 404 and not a run with empty
    // lists.
    if (!r) co_return ApiError::not_found("run").answer();
    auto jobs = e->store().jobs(id);
    auto artifacts = e->store().artifacts(id);
    const auto seq = e->changes().value();
    std::string body;
    body.reserve(1024 + jobs.size() * 512 + artifacts.size() * 128);
    doc::json::Writer(body)
        .object()
        .member("artifacts", artifacts)
        .member("jobs", jobs)
        .member("run", *r)
        .member("seq", seq)
        .end_object();
    co_return json_text_answer(200, std::move(body));
}

asio::awaitable<Answer> start_run(EnginePtr e, Auth auth, StartBody body) {
    engine::StartRun req;
    req.project = std::move(body.project);
    req.pipeline = std::move(body.pipeline);
    // A blank ref stays unset, so an empty or all-space one starts the run just as a missing one
    // does.
    if (body.ref && !utf8::is_blank(*body.ref)) req.ref = std::move(body.ref);
    req.jobs = std::move(body.jobs);
    req.params = std::move(body.params);
    req.note = "started by " + auth.token.name;
    auto started = co_await e->start_run(std::move(req));
    if (!started) co_return ApiError::from(started.error()).answer();
    co_return ok(json{{"run", *started}});
}

// `id` and `action` are filled by their place in the route's pattern, so their order here must
// follow it. The run is looked up first: an unknown run is reported as such whatever the action.
asio::awaitable<Answer> run_action(EnginePtr e, std::int64_t id, std::string action) {
    if (!e->store().run(id)) co_return ApiError::not_found("run").answer();
    if (action == "retry") {
        auto r = e->retry_run(id);
        if (!r) co_return ApiError::from(r.error()).answer();
        co_return ok(json{{"run", *r}});
    }
    if (action == "rerun") {
        auto r = co_await e->rerun(id);
        if (!r) co_return ApiError::from(r.error()).answer();
        co_return ok(json{{"run", *r}});
    }
    if (action == "cancel") {
        // The run is known to exist by now, so a false answer is reported as a run already over.
        if (!e->cancel_run(id)) co_return ApiError::bad("the run has already finished").answer();
        // Read again after the cancel so that the answer shows the run as it now stands, or null
        // when it can't be found any more.
        auto r = e->store().run(id);
        co_return ok(json{{"run", r ? json(*r) : json(nullptr)}});
    }
    // The pattern lets through whatever non-empty text stands in the action's place, so
    // `/api/runs/7/pause` gets as far as this 404.
    co_return ApiError::not_found("action").answer();
}

asio::awaitable<Answer> set_live(EnginePtr e, LiveBody body) {
    auto project = e->projects()->find(body.project);
    if (!project) co_return ApiError::not_found("project").answer();
    auto pipelines = co_await e->pipelines(*project);
    // `it` points into the local `pipelines`, which must outlive its last use below.
    auto it = std::find_if(pipelines.begin(), pipelines.end(), [&](const auto& p) { return p.id == body.pipeline; });
    if (it == pipelines.end()) co_return ApiError::not_found("pipeline").answer();
    // Only switching on is refused for a pipeline with neither trigger; switching off passes, so a
    // live flag can still be cleared after its triggers are gone.
    if (body.live && !it->trigger.push && !it->trigger.pull_requests)
        co_return ApiError::bad(it->name + " watches nothing: it only runs when started").answer();
    e->set_live(body.project, body.pipeline, body.live);
    co_return ok(json{{"ok", true}});
}

asio::awaitable<Answer> notify(EnginePtr e, std::string project) {
    if (!e->projects()->find(project)) co_return ApiError::not_found("project").answer();
    e->poke(project);
    co_return ok(json{{"ok", true}});
}

}  // namespace tarnwell::api
