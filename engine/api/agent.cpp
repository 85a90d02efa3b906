// The agent protocol: claim, bundle, reports, uploads and finish. Thin: each job route checks that the job
// runs under this agent before anything else, then hands the work to the engine's own operations.
#include "api/api.hpp"
#include "artifacts/artifacts.hpp"
#include "base/async.hpp"
#include "base/files.hpp"

namespace tarnwell::api {

using nlohmann::json;

Status decode(const doc::Value& v, ReportsBody& out) {
    return doc::read_struct(v, "ReportsBody", doc::Unknown::ignore, {doc::required("reports", out.reports)});
}

Status decode(const doc::Value& v, FinishBody& out) {
    return doc::read_struct(v, "FinishBody", doc::Unknown::ignore, {doc::required("outcome", out.outcome)});
}

namespace {

constexpr std::string_view kNotKept = "not a path this job keeps";

// The job when it runs under this agent; a job that ended, was taken away or is another's reads the same.
// Only a request that passes counts as the agent's sighting.
std::expected<std::pair<store::Run, store::Job>, Answer> agents_job(engine::Engine& e, const Auth& auth,
                                                                    std::int64_t id) {
    auto found = e.agent_job(auth.token, id);
    if (!found) return std::unexpected(ApiError::not_found("job").answer());
    e.agent_seen(auth.token);
    return std::move(*found);
}

}  // namespace

asio::awaitable<Answer> agent_claim(EnginePtr e, Auth auth) {
    const auto deadline = std::chrono::steady_clock::now() + e->options().claim_wait;
    // An agent waits on one claim at a time: one that asks again has given up on the claim before (its
    // connection dropped, say), which ends here rather than wait on, or take a job for nobody.
    const auto turn = e->take_claim_turn(auth.token.id);
    for (;;) {
        // Taken before the scan, so a change made while it reads ends the wait below at once.
        const auto seen = e->changes().value();
        if (!e->token_exists(auth.token.id)) co_return token_refused().answer();
        if (!turn.current()) break;
        e->agent_seen(auth.token);
        if (auto work = co_await e->claim(auth.token, turn)) {
            Answer a;
            a.headers.emplace_back("Content-Type", "application/json");
            a.body = exec::work_json(*work);
            co_return a;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        const auto [changes, turns] = co_await Watch::wait_either(e->changes(), seen, *turn.turn, turn.mine, deadline);
        if (changes == seen && turns == turn.mine) break;  // the deadline
    }
    e->agent_seen(auth.token);
    co_return no_content();
}

asio::awaitable<Answer> agent_bundle(EnginePtr e, Auth auth, std::int64_t id, BundleQuery q) {
    auto job = agents_job(*e, auth, id);
    if (!job) co_return std::move(job.error());
    auto& [run, j] = *job;
    auto haves = engine::split_labels(q.have.value_or(""));
    auto fd = co_await e->agent_bundle(run, j, std::move(haves));
    if (!fd) co_return ApiError::from(fd.error()).answer();
    auto size = fd->size();
    if (!size) co_return ApiError{size.error().text(), 500}.answer();
    Answer a;
    a.headers.emplace_back("Content-Type", "application/octet-stream");
    a.file = std::make_shared<OpenFile>(std::move(*fd), *size);
    co_return a;
}

asio::awaitable<Answer> agent_reports(EnginePtr e, Auth auth, std::int64_t id, ReportsBody body) {
    auto job = agents_job(*e, auth, id);
    if (!job) co_return std::move(job.error());
    const auto& [run, j] = *job;
    if (body.batch)
        e->apply_batch(run.id, j.id, std::move(*body.batch));
    else
        e->apply_reports(run.id, j.id, std::move(body.reports));
    co_return ok(json{{"cancel", e->agent_should_cancel(j.id)}});
}

asio::awaitable<Answer> agent_artifact(EnginePtr e, Auth auth, std::int64_t id, ArtifactQuery q,
                                       std::shared_ptr<BodyReader> body) {
    auto job = agents_job(*e, auth, id);
    if (!job) co_return std::move(job.error());
    const auto& [run, j] = *job;
    auto where = e->agent_artifact_path(run, j, q.path);
    if (!where) co_return ApiError::bad(std::string(kNotKept)).answer();
    // The path goes into the store and every answer that lists kept files, where no secret value may go.
    auto masker = co_await e->agent_job_masker(run, j);
    if (auto why = artifacts::refusal(q.path, *masker)) {
        e->apply_reports(
            run.id, j.id,
            {runner::Report::warning(), runner::Report::log(runner::kWarningOutput, "artifacts: " + *why)});
        co_return ApiError::bad(std::string(kNotKept)).answer();
    }
    auto& pool = e->pool();
    auto create = [dest = *where] { return artifacts::Incoming::create(dest); };
    auto created = co_await offload(pool, std::move(create));
    if (!created) {
        if (created.error().path_fault) co_return ApiError::bad(std::string(kNotKept)).answer();
        co_return ApiError{created.error().error.text(), 500}.answer();
    }
    // Shared with the pool's tasks; whatever is not kept is removed there, off the I/O thread.
    auto file = std::make_shared<artifacts::Incoming>(std::move(*created));
    auto discard = [file] {
        file->discard();
        return 0;
    };
    for (;;) {
        auto frame = co_await body->next();
        if (!frame) {
            co_await offload(pool, discard);
            co_return ApiError::bad("the upload broke off: " + frame.error()).answer();
        }
        if (frame->empty()) break;
        auto write = [file, data = *frame] { return file->write(data); };
        if (auto wrote = co_await offload(pool, std::move(write)); !wrote) {
            co_await offload(pool, discard);
            co_return ApiError{wrote.error().text(), 500}.answer();
        }
    }
    auto keep = [file] { return file->keep(); };
    if (auto kept = co_await offload(pool, std::move(keep)); !kept)
        co_return ApiError{kept.error().text(), 500}.answer();
    const std::int64_t size = file->size();
    const std::pair<std::string, std::int64_t> row{q.path, size};
    e->add_artifacts(j.id, std::span(&row, 1));
    co_return ok(json{{"ok", true}, {"size", size}});
}

asio::awaitable<Answer> agent_finish(EnginePtr e, Auth auth, std::int64_t id, FinishBody body) {
    auto job = agents_job(*e, auth, id);
    if (!job) co_return std::move(job.error());
    auto [run, j] = std::move(*job);
    co_await e->finish_agent_job(std::move(run), std::move(j), body.outcome);
    co_return ok(json{{"ok", true}});
}

}  // namespace tarnwell::api
