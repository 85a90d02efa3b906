// The poll loop's work: which projects a pass looks at, and for each the new pushes, new pull-request
// heads and closed pull requests of its live pipelines.
#include <algorithm>
#include <exception>

#include "base/async.hpp"
#include "engine/engine.hpp"
#include "github/github.hpp"

namespace tarnwell::engine {

namespace {

constexpr const char* kPullsListed = "@pulls";
constexpr std::int64_t kPullRunsScanned = 200;

bool has_pipeline(const std::vector<model::Pipeline>& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const model::Pipeline& p) { return p.id == id; });
}

}  // namespace

asio::awaitable<void> Engine::poll_pass(bool first) {
    auto poked = take_poked();
    auto snapshot = projects();
    for (const auto& p : snapshot->projects) {
        if (!first && !poked.contains(p.id) && !has_live_pipeline(p)) continue;
        // One project's trouble must not keep the others from being looked at.
        try {
            co_await check_project(p);
        } catch (...) {
            report_escaped("checking the project '" + p.id + "'", std::current_exception());
        }
    }
}

asio::awaitable<void> Engine::check_project(config::Project p) {
    // The fetch records its own failure and notice; the pass skips the project without a bump. A pass that
    // finds the origin's refs where the mirror has them costs no fetch.
    if (auto fetched = co_await fetch(p, git::FetchWhen::moved); !fetched) co_return;
    auto list = co_await pipelines(p);
    auto m = mirror(p);

    // Listed at most once per check, by the first pipeline that needs them.
    std::optional<github::OpenPulls> listing;

    for (const auto& pipeline : list) {
        if (pipeline.error || !store_.is_live(p.id, pipeline.id)) continue;
        const auto seen = store_.seen(p.id, pipeline.id);

        if (pipeline.trigger.push) co_await check_pushes(p, pipeline, m, seen);

        if (!pipeline.trigger.pull_requests || p.github_repo.empty()) continue;
        if (!listing) {
            auto token = co_await github_token(p, pipeline.id);
            if (!token) {
                notice(p.id, "no GitHub token: pull requests cannot be listed");
                continue;
            }
            auto listed =
                co_await github::open_pulls_capped(http_, options_.tools.github_api, std::move(*token), p.github_repo);
            if (!listed) {
                notice(p.id, listed.error().text());
                continue;
            }
            listing = std::move(*listed);
        }

        std::vector<github::PullRequest> kept;
        for (const auto& pr : listing->pulls) {
            if (pr.trusted && (pipeline.trigger.drafts || !pr.draft)) kept.push_back(pr);
        }
        const bool first_listing = !seen.contains(kPullsListed);
        store_.set_seen(p.id, pipeline.id, kPullsListed, "seen");

        co_await check_open_pulls(p, pipeline, kept, seen, first_listing);

        // A listing cut at its cap leaves out open pull requests; counting them closed would prune their
        // previews and start them again on the next pass.
        if (listing->cut) continue;
        std::optional<std::string> prune;
        if (const auto* chain = p.chain_of(pipeline.id)) prune = chain->id + "-prune";
        if (prune && !has_pipeline(list, *prune)) prune.reset();
        co_await check_closed_pulls(p, pipeline, std::move(kept), seen, first_listing, std::move(prune));
    }
    changes_.bump();
}

asio::awaitable<void> Engine::check_pushes(config::Project p, model::Pipeline pipeline, git::Mirror m,
                                           std::map<std::string, std::string> seen) {
    const std::string& branch = *pipeline.trigger.push;
    // Read with its subject and author in one git run where the name allows: a new head's run needs them.
    auto head = co_await m.head(branch);
    auto last = seen.find(branch);
    if (!head) {
        // Deleted or not fetched: its seen head stays for when it comes back.
    } else if (last == seen.end()) {
        // The first sighting: switching a pipeline live does not run what is already there.
        store_.set_seen(p.id, pipeline.id, branch, head->sha);
    } else if (last->second != head->sha) {
        // Recorded before the start, so a start that fails is not tried again for this head.
        store_.set_seen(p.id, pipeline.id, branch, head->sha);
        // Only path filters read the changed paths: a pipeline without any needs no diff.
        std::optional<std::vector<std::string>> changed;
        const bool filtered = std::any_of(pipeline.jobs.begin(), pipeline.jobs.end(),
                                          [](const model::JobSpec& j) { return !j.paths.empty(); });
        if (filtered) changed = co_await m.changed_paths(last->second, head->sha);
        StartRun req;
        req.project = p.id;
        req.pipeline = pipeline.id;
        req.note = "push to " + branch;
        req.ref = branch;
        req.sha = head->sha;
        req.info = std::move(head->info);
        req.changed = std::move(changed);
        req.fetched = true;
        req.event = model::Event::push;
        auto started = co_await start_run(std::move(req));
        if (!started) {
            auto text = started.error().text();
            if (!text.starts_with("nothing to run")) notice(p.id, pipeline.name + ": " + text);
        }
    }
}

asio::awaitable<void> Engine::check_open_pulls(config::Project p, model::Pipeline pipeline,
                                               std::vector<github::PullRequest> kept,
                                               std::map<std::string, std::string> seen, bool first_listing) {
    for (const auto& pr : kept) {
        auto ref = git::pull_ref(pr.number);
        if (auto it = seen.find(ref); it != seen.end() && it->second == pr.sha) continue;
        store_.set_seen(p.id, pipeline.id, ref, pr.sha);
        if (first_listing) continue;
        if (pipeline.pull_request_only || pipeline.trigger.push) {
            store::RunFilter filter{
                .project = p.id, .pipeline = pipeline.id, .limit = kPullRunsScanned, .active = true};
            for (const auto& run : store_.runs(filter)) {
                if (run.pr == pr.number) cancel_run(run.id);
            }
        }
        StartRun req;
        req.project = p.id;
        req.pipeline = pipeline.id;
        req.note = "#" + std::to_string(pr.number) + " " + pr.title;
        req.ref = ref;
        req.fetched = true;
        req.event = model::Event::pull_request;
        auto started = co_await start_run(std::move(req));
        if (!started) notice(p.id, pipeline.name + ": " + started.error().text());
    }
}

asio::awaitable<void> Engine::check_closed_pulls(config::Project p, model::Pipeline pipeline,
                                                 std::vector<github::PullRequest> kept,
                                                 std::map<std::string, std::string> seen, bool first_listing,
                                                 std::optional<std::string> prune) {
    for (const auto& [ref, sha] : seen) {
        if (!ref.starts_with(git::kPullPrefix)) continue;
        auto number = git::pull_number(ref);
        if (number && std::any_of(kept.begin(), kept.end(), [&](const auto& pr) { return pr.number == *number; }))
            continue;
        store_.forget_seen(p.id, pipeline.id, ref);
        if (!number || first_listing || !prune) continue;
        StartRun req;
        req.project = p.id;
        req.pipeline = *prune;
        req.note = "pull request #" + std::to_string(*number) + " closed";
        req.params = {{"PR_NUMBER", std::to_string(*number)}};
        req.fetched = true;
        req.event = model::Event::manual;
        auto started = co_await start_run(std::move(req));
        if (!started)
            notice(p.id, "removing the preview of #" + std::to_string(*number) + ": " + started.error().text());
    }
}

}  // namespace tarnwell::engine
