// The admin routes: which secrets a project's jobs use, storing or removing one, the engine settings, reading
// the project files again, and the engine's share on the tailnet. Thin layers over the engine, the secret
// stores and the tailnet client.
#include <exception>

#include "api/api.hpp"
#include "base/async.hpp"
#include "secrets/secrets.hpp"
#include "tailnet/tailnet.hpp"

namespace tarnwell::api {

using nlohmann::json;

namespace {

json infisical_json(const std::optional<engine::InfisicalStatus>& status) {
    return status ? engine::to_json(*status) : json(nullptr);
}

}  // namespace

Status decode(const doc::Value& v, SecretBody& out) {
    return doc::read_struct(
        v, "SecretBody", doc::Unknown::ignore,
        {doc::required("scope", out.scope), doc::required("name", out.name), doc::required("value", out.value)});
}

Status decode(const doc::Value& v, SettingsBody& out) {
    return doc::read_struct(v, "SettingsBody", doc::Unknown::ignore,
                            {doc::field("public_url", out.public_url), doc::field("poll_seconds", out.poll_seconds),
                             doc::field("min_free_gb", out.min_free_gb), doc::field("keep_runs", out.keep_runs),
                             doc::field("projects_dir", out.projects_dir)});
}

Status decode(const doc::Value& v, ServeBody& out) {
    return doc::read_struct(v, "ServeBody", doc::Unknown::ignore, {doc::required("serving", out.serving)});
}

asio::awaitable<Answer> list_secrets(EnginePtr e, SecretsQuery q) {
    auto project = e->projects()->find(q.project);
    if (!project) co_return ApiError::not_found("project").answer();
    // A listing shows what the vault holds now, not what it held up to 30 s ago.
    e->forget_vault();
    auto rows = co_await e->secret_names(std::move(*project));
    auto status = co_await e->infisical_status();
    json list = json::array();
    for (const auto& row : rows)
        list.push_back(engine::to_json(row));
    co_return ok(json{{"infisical", infisical_json(status)}, {"secrets", std::move(list)}});
}

asio::awaitable<Answer> set_secret(EnginePtr e, SecretBody body) {
    auto write = [tools = e->options().tools, scope = std::move(body.scope), name = std::move(body.name),
                  value = std::move(body.value)] { return secrets::set(tools, scope, name, value); };
    std::optional<Status> done;
    std::string failure;
    try {
        done = co_await offload(e->pool(), std::move(write));
    } catch (const std::exception& ex) {
        failure = ex.what();
    } catch (...) {
        failure = "the keychain task failed";
    }
    if (!done) co_return ApiError{failure, 500}.answer();
    if (!*done) co_return ApiError::from(done->error()).answer();
    co_return ok(json{{"ok", true}});
}

asio::awaitable<Answer> get_settings(EnginePtr e) {
    auto settings = e->settings();
    auto status = co_await e->infisical_status();
    co_return ok(json{{"data_dir", e->data_dir().string()},
                      {"infisical", infisical_json(status)},
                      {"projects_dir", settings.projects_dir_in(e->data_dir()).string()},
                      {"settings", settings.to_json()}});
}

asio::awaitable<Answer> put_settings(EnginePtr e, SettingsBody body) {
    // Byte for byte: neither plain http nor an upper-case scheme.
    if (body.public_url && !body.public_url->empty() && !body.public_url->starts_with("https://"))
        co_return ApiError::bad("the address must start with https://").answer();
    engine::SettingsEdit edit;
    edit.public_url = body.public_url;
    edit.poll_seconds = body.poll_seconds;
    edit.min_free_gb = body.min_free_gb;
    edit.keep_runs = body.keep_runs;
    edit.projects_dir = body.projects_dir;
    auto saved = e->update_settings([&edit](config::Settings& s) { edit.apply(s); });
    if (!saved) co_return ApiError::from(saved.error()).answer();
    // Also when the folder did not change: asking for it is how the owner says the files changed.
    if (body.projects_dir) e->reload();
    co_return ok(json{{"settings", saved->to_json()}});
}

asio::awaitable<Answer> reload(EnginePtr e) {
    e->reload();
    e->forget_vault();
    json errors = json::array();
    for (const auto& err : e->projects()->errors)
        errors.push_back(err.to_json());
    co_return ok(json{{"errors", std::move(errors)}, {"ok", true}});
}

asio::awaitable<Answer> get_tailnet(EnginePtr e) {
    auto cli = tailnet::Cli::from(e->options().tools);
    const std::uint16_t port = e->settings().port;
    auto state = co_await tailnet::probe(std::move(cli), port);
    co_return ok(json{{"tailnet", tailnet::to_json(state)}});
}

asio::awaitable<Answer> set_tailnet(EnginePtr e, ServeBody body) {
    auto cli = tailnet::Cli::from(e->options().tools);
    const std::uint16_t port = e->settings().port;
    auto state = co_await tailnet::set_serving(std::move(cli), port, body.serving);
    if (!state) co_return ApiError::from(state.error()).answer();
    if (body.serving && state->url && e->settings().public_url.empty()) {
        const std::string url = *state->url;
        // Checked again under the settings lock: an address set meanwhile is never replaced.
        auto saved = e->update_settings([&url](config::Settings& s) {
            if (s.public_url.empty()) s.public_url = url;
        });
        if (!saved) co_return ApiError::from(saved.error()).answer();
    }
    co_return ok(json{{"tailnet", tailnet::to_json(*state)}});
}

}  // namespace tarnwell::api
