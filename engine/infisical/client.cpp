// Sign-in with one cached session, and folder listings with a short cache.
#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "infisical/infisical.hpp"

namespace tarnwell::infisical {

namespace {

using nlohmann::json;

// Bounds, in seconds, on how long a session is reused. token takes kMargin off the lifetime the
// server states, so a session is given up before the server ends it, then clamps the rest to
// kMinLife and kMaxLife.
constexpr std::uint64_t kMinLife = 60;
constexpr std::uint64_t kMaxLife = 3600;
constexpr std::uint64_t kMargin = 60;

// The address as messages show it: a user part (credentials) is left out.
std::string shown(std::string_view domain) {
    auto scheme = domain.find("://");
    if (scheme == std::string_view::npos) return std::string(domain);
    auto start = scheme + 3;
    // The authority ends at the first "/", "?" or "#", so an "@" further along in a path or query
    // is not taken for the end of a user part.
    auto end = domain.find_first_of("/?#", start);
    auto authority = domain.substr(start, end == std::string_view::npos ? end : end - start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(domain);
    return std::string(domain.substr(0, start)) + std::string(domain.substr(start + at + 1));
}

// Turns the parser's exception into an empty result, so the readers below report bad JSON the same
// way as a wrong shape.
std::optional<json> parse(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct Login {
    std::string token;
    std::uint64_t expires_in = 0;
};

std::optional<Login> read_login(const std::string& body) {
    auto doc = parse(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto token = doc->find("accessToken");
    auto expires = doc->find("expiresIn");
    // The parser stores a whole number without a sign as unsigned, so a negative or fractional
    // expiresIn is refused here instead of being converted to a wrong lifetime.
    if (token == doc->end() || !token->is_string() || expires == doc->end() || !expires->is_number_unsigned())
        return std::nullopt;
    return Login{token->get<std::string>(), expires->get<std::uint64_t>()};
}

// Entries with a non-empty value go into out, replacing earlier ones; false when the list is malformed.
bool add_entries(const json& obj, std::map<std::string, std::string>& out) {
    auto list = obj.find("secrets");
    // A missing list counts as an empty one, so the document {} reads as a folder without secrets,
    // not as an error.
    if (list == obj.end()) return true;
    if (!list->is_array()) return false;
    for (const auto& e : *list) {
        if (!e.is_object()) return false;
        auto key = e.find("secretKey");
        if (key == e.end() || !key->is_string()) return false;
        auto value = e.find("secretValue");
        // A missing or null value skips the entry, while a value of another type makes the whole
        // list malformed. Entries added before a false return stay in out; read_listing then
        // discards the map.
        if (value == e.end() || value->is_null()) continue;
        if (!value->is_string()) return false;
        auto text = value->get<std::string>();
        // An empty value is skipped rather than stored, so it does not hide an earlier one: an
        // import with A=1 and a folder with an empty A give A=1.
        if (!text.empty()) out[key->get<std::string>()] = std::move(text);
    }
    return true;
}

std::optional<std::map<std::string, std::string>> read_listing(const std::string& body) {
    auto doc = parse(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    // Imports first, in order, then the folder's own secrets: the later wins.
    if (auto imports = doc->find("imports"); imports != doc->end()) {
        if (!imports->is_array()) return std::nullopt;
        for (const auto& imp : *imports)
            if (!imp.is_object() || !add_entries(imp, out)) return std::nullopt;
    }
    if (!add_entries(*doc, out)) return std::nullopt;
    return out;
}

}  // namespace

std::string brief(const http::Failure& failure) {
    switch (failure.kind) {
        case http::FailureKind::timed_out:
            return "timed out";
        case http::FailureKind::connect:
            return "connection refused";
        case http::FailureKind::other:
            break;
    }
    // Reached for kind other, and also for a value outside the enumeration, so there is always a
    // text to return.
    return "request failed";
}

Infisical::Infisical(asio::any_io_executor ex, asio::thread_pool& pool, std::shared_ptr<const Clock> clock)
    : http_(pool, kTimeout), clock_(std::move(clock)), session_lock_(std::move(ex)) {}

asio::awaitable<Result<std::string>> Infisical::token(Identity id) {
    // Held across the sign-in, so concurrent callers make one sign-in and the rest reuse its session.
    auto guard = co_await session_lock_.lock();
    AsyncMutex::Held held(session_lock_, guard);
    // The domain is compared as well as the client id, so a token one server issued is never sent
    // to another.
    if (session_ && clock_->now() < session_->expires && session_->client_id == id.client_id &&
        session_->domain == id.domain)
        co_return session_->token;

    nlohmann::ordered_json body;
    body["clientId"] = id.client_id;
    body["clientSecret"] = id.client_secret;
    auto req = http_.request("POST", id.domain + "/api/v1/auth/universal-auth/login");
    // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw out
    // of the coroutine instead of giving a Result.
    req.json(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    auto sent = co_await std::move(req).send();
    if (!sent) co_return fail(shown(id.domain) + " did not answer (" + brief(sent.error()) + ")");
    if (!sent->success())
        co_return fail(shown(id.domain) + " refused the sign-in (HTTP " + std::to_string(sent->status) + ")");
    auto login = read_login(sent->body);
    if (!login) co_return fail(shown(id.domain) + " answered the sign-in with something else than a token");

    // Comparing first keeps the unsigned subtraction from wrapping round. An expiresIn of 7200
    // gives 7140, cut to 3600; 1800 gives 1740 and stays; 90 gives 30, raised to 60.
    auto life = login->expires_in > kMargin ? login->expires_in - kMargin : 0;
    life = std::clamp(life, kMinLife, kMaxLife);
    // The only place that stores a session, reached after every check has passed, so a failed
    // sign-in leaves the old one in place. The token is copied here because the next line moves it
    // out to the caller.
    session_ = Session{login->token, id.client_id, id.domain, clock_->now() + std::chrono::seconds(life)};
    co_return std::move(login->token);
}

asio::awaitable<Result<Secrets>> Infisical::folder(Identity id, std::string project, std::string environment,
                                                   std::string path) {
    // The line breaks keep the parts apart, so that project "a" with environment "bc" does not
    // share an entry with "ab" and "c".
    auto key = id.domain + "\n" + project + "\n" + environment + "\n" + path;
    {
        // The block ends the lock before the first co_await: a coroutine may resume on another
        // thread, and a mutex must be released by the thread that took it.
        MutexLock lock(cache_mu_);
        auto it = cache_.find(key);
        if (it != cache_.end() && clock_->now() - it->second.fetched < kFolderFresh) co_return it->second.secrets;
    }

    auto token = co_await this->token(id);
    if (!token) co_return fail(std::move(token.error()));

    auto url = id.domain + "/api/v3/secrets/raw?workspaceId=" + http::escape(project) +
               "&environment=" + http::escape(environment) + "&secretPath=" + http::escape(path) +
               "&expandSecretReferences=true&include_imports=true&viewSecretValue=true";
    auto req = http_.request("GET", std::move(url));
    req.header("Authorization", "Bearer " + *token);
    auto sent = co_await std::move(req).send();
    if (!sent) co_return fail(shown(id.domain) + " did not answer (" + brief(sent.error()) + ")");
    // Runs before the general failure check, which returns. This call still fails with the 401 and
    // does not retry; the next one finds no session and signs in. The session lock is free here,
    // since token released it on return.
    if (sent->status == 401) {
        auto guard = co_await session_lock_.lock();
        AsyncMutex::Held held(session_lock_, guard);
        session_.reset();
    }
    if (!sent->success())
        co_return fail("Infisical would not list " + environment + path + " of project " + project + " (HTTP " +
                       std::to_string(sent->status) + ")");
    auto listing = read_listing(sent->body);
    if (!listing) co_return fail("Infisical answered with something else than secrets for " + environment + path);

    // The cache entry and the caller share this one map, so a hit copies a pointer and not the
    // secrets. It is const because several holders may read it at once.
    auto secrets = std::make_shared<const std::map<std::string, std::string>>(std::move(*listing));
    {
        MutexLock lock(cache_mu_);
        // Freshness counts from the arrival of the answer, not from the request. The assignment
        // also replaces an expired entry; a failed listing returns earlier and is not cached.
        cache_[key] = Cached{clock_->now(), secrets};
    }
    co_return secrets;
}

void Infisical::forget() {
    MutexLock lock(cache_mu_);
    // Listings already handed out stay valid, since their holders share ownership of the maps.
    cache_.clear();
}

}  // namespace tarnwell::infisical
