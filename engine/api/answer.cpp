// Answers, errors and the caller's authentication.

#include <algorithm>

#include "api/api.hpp"
#include "engine/tokens.hpp"

namespace tarnwell::api {

// Names compare without regard to case and the first match in order wins. The pointer refers into
// `headers`, so it holds only until that list changes or the answer goes away.
const std::string* Answer::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (boost::beast::iequals(k, name)) return &v;
    }
    return nullptr;
}

Answer json_answer(unsigned status, const nlohmann::json& value) {
    Answer a;
    a.status = status;
    a.headers.emplace_back("Content-Type", "application/json");
    a.body = doc::json::dump(value);
    return a;
}

Answer json_text_answer(unsigned status, std::string json) {
    Answer a;
    a.status = status;
    a.headers.emplace_back("Content-Type", "application/json");
    a.body = std::move(json);
    return a;
}

Answer text_answer(unsigned status, std::string text) {
    Answer a;
    a.status = status;
    a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    a.body = std::move(text);
    return a;
}

Answer empty_answer(unsigned status) {
    Answer a;
    a.status = status;
    return a;
}

Answer no_content() {
    Answer a;
    a.status = 204;
    a.no_content = true;
    return a;
}

ApiError ApiError::not_found(std::string_view what) {
    return {"no such " + std::string(what), 404};
}

Answer ApiError::answer() const {
    return json_answer(status, nlohmann::json{{"error", message}});
}

// The scope must match an entry exactly. An empty list refuses every token, so a route open to any
// valid token must not be asked about here.
std::optional<ApiError> Auth::need(std::span<const std::string_view> scopes) const {
    if (std::find(scopes.begin(), scopes.end(), token.scope) != scopes.end()) return std::nullopt;
    return ApiError{"this token (" + token.scope + ") may not do that", 403};
}

std::string tailnet_login(const bhttp::fields& headers) {
    auto it = headers.find("tailscale-user-login");
    if (it == headers.end()) return {};
    auto v = it->value();
    // A login with other bytes reads as no login, yet `is_forwarded` still counts the header as
    // present.
    if (!visible_ascii(std::string_view(v.data(), v.size()))) return {};
    return std::string(v);
}

bool is_forwarded(const bhttp::fields& headers) {
    for (std::string_view name :
         {"x-forwarded-for", "x-forwarded-host", "tailscale-user-login", "tailscale-user-name"}) {
        if (headers.find(name) != headers.end()) return true;
    }
    return false;
}

std::expected<Auth, ApiError> authenticate(engine::Engine& engine, const bhttp::fields& headers) {
    // One refusal serves a missing header, a malformed one and an unknown token, so the answer
    // does not tell which it was.
    const ApiError refused = token_refused();
    auto it = headers.find(bhttp::field::authorization);
    if (it == headers.end()) return std::unexpected(refused);
    std::string_view value(it->value().data(), it->value().size());
    // The scheme is case-sensitive, and 7 is the length of "Bearer " with its blank, which keeps
    // the `substr(7)` below in range.
    if (!visible_ascii(value) || value.size() < 7 || !value.starts_with("Bearer ")) return std::unexpected(refused);
    std::string_view text = value.substr(7);
    // Blanks and tabs are trimmed at both ends before hashing: "Bearer   abc" looks up "abc".
    // Blanks inside the token stay.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    auto token = engine.store().token_by_hash(engine::token_hash(text));
    if (!token) return std::unexpected(refused);
    const bool forwarded = is_forwarded(headers);
    // Judged after the lookup, as the scope comes from the stored token, and before `touch_token`,
    // so this refusal records no use.
    if (token->scope == "admin" && forwarded)
        return std::unexpected(ApiError{"an admin token only works on the machine Tarnwell runs on", 403});
    // Must come before the token is moved into the result.
    engine.touch_token(token->id, tailnet_login(headers));
    return Auth{std::move(*token), forwarded};
}

}  // namespace tarnwell::api
