// Job secrets from the vault, the GitHub token of a project, and commit statuses.
#include "base/async.hpp"
#include "engine/engine.hpp"
#include "github/github.hpp"

namespace tarnwell::engine {

// Finds the secrets and the GitHub token a job can use, and posts a job's state to GitHub as a
// commit status. The identity file named in the settings opens the vault; its folders are merged
// into one map that keeps an origin beside each value. The token lookup draws on that map before
// its other sources, and the status call draws on the token lookup. Trouble with the vault or with
// GitHub comes back as a warning, an error field or a notice.
nlohmann::json to_json(const InfisicalStatus& s) {
    nlohmann::json j = nlohmann::json::object();
    j["domain"] = s.domain;
    j["error"] = s.error ? nlohmann::json(*s.error) : nlohmann::json(nullptr);
    j["file"] = s.file;
    j["shared"] = s.shared;
    return j;
}

nlohmann::json to_json(const SecretStatus& s) {
    nlohmann::json j = nlohmann::json::object();
    j["jobs"] = s.jobs;
    j["name"] = s.name;
    j["origin"] = s.origin;
    j["pipeline"] = s.pipeline;
    return j;
}

// Three answers: an error when the identity file cannot be read, an empty optional when there is
// no such file, and otherwise the identity. Callers must test both layers before they dereference.
Result<std::optional<infisical::Identity>> Engine::infisical_identity() const {
    auto file = infisical::identity_file(settings().infisical_file);
    if (!file) return std::optional<infisical::Identity>();
    auto id = infisical::Identity::read(*file);
    if (!id) return fail(std::move(id.error()));
    return std::optional<infisical::Identity>(std::move(*id));
}

void Engine::forget_vault() {
    infisical_->forget();
}

asio::awaitable<RemoteSecrets> Engine::remote_secrets(config::Project p, std::string pipeline) {
    RemoteSecrets out;
    auto id = infisical_identity();
    // An unreadable identity costs the vault's secrets, not the call: the caller gets an empty map
    // and a warning.
    if (!id) {
        out.warning = "Infisical is not used: " + id.error().text();
        co_return out;
    }
    if (!*id) co_return out;
    const infisical::Identity identity = std::move(**id);

    struct Source {
        std::string project, environment, folder, origin;
    };
    std::vector<Source> sources;
    // Order matters: the shared folder goes in first so that the project's own folder, merged
    // later, can override it.
    if (identity.shared_project) sources.push_back({*identity.shared_project, "prod", "/ci", "infisical:shared"});
    if (p.infisical) {
        auto environment = p.infisical_env(pipeline);
        sources.push_back({p.infisical->project, environment, p.infisical->path, "infisical:" + environment});
    }
    for (const auto& src : sources) {
        auto listed = co_await infisical_->folder(identity, src.project, src.environment, src.folder);
        if (!listed) {
            // Only the last failure is told; the other source still counts.
            out.warning = listed.error().text() + "; the keychain stands in for the keys it holds";
            continue;
        }
        // A later source replaces both value and origin. If both folders hold KEY, the project's
        // value stays, marked "infisical:" plus its environment instead of "infisical:shared".
        for (const auto& [name, value] : **listed)
            out.secrets.insert_or_assign(name, RemoteSecret{value, src.origin});
    }
    co_return out;
}

asio::awaitable<std::optional<InfisicalStatus>> Engine::infisical_status() {
    auto file = infisical::identity_file(settings().infisical_file);
    if (!file) co_return std::nullopt;
    InfisicalStatus status;
    status.file = file->string();
    auto id = infisical::Identity::read(*file);
    if (!id) {
        status.error = id.error().text();
        co_return status;
    }
    status.domain = id->domain;
    status.shared = id->shared_project.has_value();
    // Asking for a token tests the identity against the vault; on failure the domain and shared
    // fields stay filled beside the error.
    auto token = co_await infisical_->token(*id);
    if (!token) status.error = token.error().text();
    co_return status;
}

// A named token is looked for in the vault, then through the local lookup. If neither has it, or
// the project names none, gh_token_ is asked.
asio::awaitable<std::optional<std::string>> Engine::github_token(config::Project p, std::string pipeline) {
    if (p.github_token) {
        const std::string name = *p.github_token;
        auto remote = co_await remote_secrets(p, pipeline);
        if (auto it = remote.secrets.find(name); it != remote.secrets.end()) co_return it->second.value;
        // A named token is read afresh every time, so a changed secret takes effect at once. The keychain
        // tool blocks while it runs: on the pool.
        auto look = [tools = tools(), name, project = p.id, pipeline, values = p.values, refs = p.secrets] {
            return secrets::lookup(tools, name, project, pipeline, values, refs);
        };
        if (auto found = co_await offload(pool(), std::move(look))) co_return std::move(found->value);
    }
    // Named first: base/async.hpp.
    auto ex = executor();
    auto env = exec::git_env(env_);
    co_return co_await gh_token_.token(ex, std::move(env), tools().timeout);
}

asio::awaitable<void> Engine::status_to_github(config::Project p, store::Run run, store::Job job, std::string state,
                                               std::string description) {
    // Leaves before any token is fetched; the last test also makes the dereference of
    // status_context below valid.
    if (!run.live || p.github_repo.empty() || !job.spec->status_context) co_return;
    auto token = co_await github_token(p, run.pipeline);
    if (!token) co_return;
    std::optional<std::string> link;
    if (auto url = exec::run_link(settings().public_url, run.id); !url.empty()) link = std::move(url);
    auto posted = co_await github::post_status(http_, tools().github_api, *token, p.github_repo, run.sha, state,
                                               *job.spec->status_context, description, link);
    // A refused post ends as a notice on the project, so it does not alter the job's outcome.
    if (!posted) notice(p.id, posted.error().text());
}

}  // namespace tarnwell::engine
