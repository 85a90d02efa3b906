// The access token API: list, create (the text is shown once), revoke.
#include <algorithm>

#include "api/api.hpp"
#include "base/utf8.hpp"

namespace tarnwell::api {

using nlohmann::json;

Status decode(const doc::Value& v, TokenBody& out) {
    return doc::read_struct(
        v, "TokenBody", doc::Unknown::ignore,
        {doc::required("name", out.name), doc::required("scope", out.scope), doc::field("labels", out.labels)});
}

namespace {

bool is_label(std::string_view label) {
    return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace

asio::awaitable<Answer> tokens(EnginePtr e) {
    co_return ok(json{{"tokens", e->store().tokens()}});
}

asio::awaitable<Answer> create_token(EnginePtr e, TokenBody body) {
    for (const auto& l : body.labels) {
        if (!is_label(l)) co_return ApiError::bad("a label is letters, digits, - or _").answer();
    }
    if (body.scope == "agent" && body.labels.empty())
        co_return ApiError::bad("an agent needs at least one label").answer();
    if (body.scope == "agent") {
        // Jobs belong to an agent by its name, so two agents of one name would report into and finish
        // each other's jobs.
        const std::string name(utf8::trim(body.name));
        for (const auto& t : e->store().tokens()) {
            if (t.scope == "agent" && t.name == name)
                co_return ApiError::bad("an agent named '" + name + "' already exists").answer();
        }
    }
    auto made = e->create_token(body.name, body.scope, body.labels);
    if (!made) co_return ApiError::from(made.error()).answer();
    co_return ok(json{{"row", made->first}, {"token", made->second}});
}

asio::awaitable<Answer> delete_token(EnginePtr e, Auth auth, std::int64_t id) {
    if (id == auth.token.id) co_return ApiError::bad("that is the token this request was made with").answer();
    const bool deleted = e->store().delete_token(id);
    // News for the token list, and the end of every wait of a request made with it.
    if (deleted) e->bump();
    co_return ok(json{{"ok", deleted}});
}

}  // namespace tarnwell::api
