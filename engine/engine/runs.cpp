// Starting runs: checking the request, resolving the ref, choosing the jobs and storing the run.
#include <algorithm>
#include <set>

#include "base/strings.hpp"
#include "engine/engine.hpp"
#include "secrets/secrets.hpp"

namespace tarnwell::engine {

namespace {

using model::Event;

// The text becomes the summary of a job that the event leaves out. The return after the switch
// answers for a value outside the three cases.
std::string_view not_for(Event e) {
    switch (e.value) {
        case Event::manual:
            return "not when started by hand";
        case Event::pull_request:
            return "not for a pull request";
        case Event::push:
            return "not on a push";
    }
    return "not on a push";
}

}  // namespace

// Each refusal returns before create_run, so a refused request leaves no run behind.
asio::awaitable<Result<store::Run>> Engine::start_run(StartRun req) {
    auto project = this->project(req.project);
    if (!project) co_return fail("no project '" + req.project + "'");
    // Before the fetch: a request refused for its parameters costs no git run.
    for (const auto& [name, value] : req.params) {
        if (!secrets::valid_name(name)) co_return fail("'" + name + "' is not a variable name");
        // Parameters win over every other variable of a job, so these would let whoever starts a run
        // change how the shell, the loader or git behave instead of what is built.
        if (reserved_parameter(name)) {
            co_return fail("'" + name +
                           "' cannot be a run parameter: it changes how the job's shell, loader or git run");
        }
    }

    // rerun sets this after fetching the mirror itself, which spares a second fetch.
    if (!req.fetched) {
        if (auto fetched = co_await fetch(*project); !fetched) co_return fail(std::move(fetched.error()));
    }
    auto list = co_await pipelines(*project);
    // Points into `list`, which must therefore stay alive and unchanged until the run is built.
    const model::Pipeline* pipeline = nullptr;
    for (const auto& p : list) {
        if (p.id == req.pipeline) {
            pipeline = &p;
            break;
        }
    }
    if (!pipeline) co_return fail(project->name + " has no pipeline '" + req.pipeline + "'");
    if (pipeline->error) co_return fail(pipeline->name + " cannot run: " + *pipeline->error);

    auto ref = req.ref.value_or(pipeline->default_branch);
    auto m = mirror(*project);
    std::optional<std::string> sha = std::move(req.sha);
    // The caller's commit info counts only together with its sha; without one the ref is resolved
    // here and may name another commit.
    std::optional<git::CommitInfo> known = sha ? std::move(req.info) : std::nullopt;
    if (!sha) sha = co_await m.resolve(ref);
    if (!sha) co_return fail(project->name + " has no branch, pull request or commit '" + ref + "'");

    // Two events are kept apart: run_event is recorded with the run, while `tested` is matched
    // against each job's events. Re-running pull request 7 by hand records manual, yet jobs
    // limited to pull requests still run.
    Event run_event = req.event.value_or(Event::manual);
    Event tested = run_event;
    const std::optional<std::int64_t> pr = git::pull_number(ref);
    if (pr) tested = Event::pull_request;
    // A ref that is itself the full sha, as rerun passes for a run without a pull request, is
    // shown as its first ten characters.
    std::string branch = ref == *sha ? sha->substr(0, 10) : ref;
    // A commit's subject and author never change, so those read with the caller's resolve are the ones a read
    // here would give.
    git::CommitInfo info = known ? std::move(*known) : git::CommitInfo{};
    if (!known) info = co_await m.commit_info(*sha);

    std::set<std::string> chosen;
    // An empty list means the same as no list: the whole pipeline.
    if (req.jobs && !req.jobs->empty()) {
        for (const auto& id : *req.jobs) {
            if (!pipeline->job(id)) co_return fail(pipeline->name + " has no job '" + id + "'");
        }
        auto with = pipeline->with_needs(*req.jobs);
        chosen.insert(with.begin(), with.end());
    } else {
        for (const auto& j : pipeline->jobs)
            chosen.insert(j.id);
    }

    std::vector<store::NewJob> jobs;
    jobs.reserve(pipeline->jobs.size());
    bool any_pending = false;
    for (const auto& spec : pipeline->jobs) {
        std::string reason;
        if (!chosen.contains(spec.id)) {
            // rerun compares summaries with this exact text to leave the same jobs out again, so
            // the two must change together.
            reason = "not part of this run";
        } else if (!spec.events.empty() &&
                   std::find(spec.events.begin(), spec.events.end(), tested) == spec.events.end()) {
            // Without a list of changed files the path filter is not applied, and the job runs.
            reason = std::string(not_for(tested));
        } else if (!spec.paths.empty() && req.changed && !paths_match(spec.paths, *req.changed)) {
            reason = "no changes under " + join(spec.paths, ", ");
        }
        store::NewJob job;
        job.key = spec.id;
        job.name = spec.name;
        job.state = reason.empty() ? store::JobState::pending : store::JobState::skipped;
        job.spec = spec;
        // The reason goes into the summary, not the problem: a skipped job with a problem blocks
        // the jobs that need it and makes the run end as failed.
        job.summary = std::move(reason);
        any_pending = any_pending || job.state == store::JobState::pending;
        jobs.push_back(std::move(job));
    }
    // Also refuses a pipeline without jobs, which keeps the rule Engine::advance relies on, that a
    // stored run has jobs. The message quotes only the first job's reason.
    if (!any_pending) {
        co_return fail("nothing to run: every job of " + pipeline->name + " is left out (" +
                       (jobs.empty() ? std::string() : jobs.front().summary) + ")");
    }

    store::NewRun run;
    run.project = project->id;
    run.pipeline = pipeline->id;
    run.event = std::string(run_event.as_str());
    run.branch = std::move(branch);
    run.pr = pr;
    run.sha = *sha;
    run.message = std::move(info.subject);
    run.author = std::move(info.author);
    run.note = std::move(req.note);
    // A run started by hand is never live, and since rerun sends manual, neither is a repeated
    // one.
    run.live = store_.is_live(project->id, pipeline->id) && run_event != Event::manual;
    run.params = std::move(req.params);
    auto stored = store_.create_run(run, jobs);
    if (!stored) co_return fail(std::move(stored.error()));
    // Signalled only after the run is stored, so the scheduler pass this wakes can find it.
    changes_.bump();
    wake_.fire();
    co_return std::move(*stored);
}

}  // namespace tarnwell::engine
