// The access token API: list, create (the text is shown once), revoke.
#include "api/api.hpp"

namespace tarnwell::api {

using nlohmann::json;

// Token handlers that turn an engine call into a JSON answer. decode fills the body create_token
// takes: name and scope must be present, labels may be missing, and unknown fields are ignored.
Status decode(const doc::Value& v, TokenBody& out) {
    return doc::read_struct(
        v, "TokenBody", doc::Unknown::ignore,
        {doc::required("name", out.name), doc::required("scope", out.scope), doc::field("labels", out.labels)});
}

asio::awaitable<Answer> tokens(EnginePtr e) {
    co_return ok(json{{"tokens", e->store().tokens()}});
}

asio::awaitable<Answer> create_token(EnginePtr e, TokenBody body) {
    auto made = e->create_token(body.name, body.scope, body.labels);
    if (!made) co_return ApiError::from(made.error()).answer();
    co_return ok(json{{"row", made->first}, {"token", made->second}});
}

asio::awaitable<Answer> delete_token(EnginePtr e, Auth auth, std::int64_t id) {
    // Checked before the delete, so a request cannot revoke the token it came in with.
    if (id == auth.token.id) co_return ApiError::bad("that is the token this request was made with").answer();
    const bool deleted = e->delete_token(id);
    // A false result still gives an ok answer; only the flag tells the caller.
    co_return ok(json{{"ok", deleted}});
}

}  // namespace tarnwell::api
