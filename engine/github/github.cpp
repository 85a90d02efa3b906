// Requests common to every call, commit statuses and the gh program's token.
#include "github/github.hpp"

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "base/utf8.hpp"

namespace tarnwell::github {

namespace {

bool plain_part(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

http::Request client(const http::Client& http, std::string method, std::string url, const std::string& token) {
    auto req = http.request(std::move(method), std::move(url));
    req.header("Authorization", "Bearer " + token)
        .header("Accept", "application/vnd.github+json")
        .header("X-GitHub-Api-Version", "2022-11-28")
        .header("User-Agent", "tarnwell")
        .timeout(kTimeout);
    return req;
}

bool valid_repo(std::string_view repo) {
    auto slash = repo.find('/');
    if (slash == std::string_view::npos) return false;
    return plain_part(repo.substr(0, slash)) && plain_part(repo.substr(slash + 1));
}

bool valid_commit(std::string_view sha) {
    if (sha.empty()) return false;
    for (unsigned char c : sha)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string status_body(const std::string& state, const std::string& context, const std::string& description,
                        const std::optional<std::string>& link) {
    nlohmann::ordered_json body;
    body["context"] = context;
    body["description"] = std::string(utf8::first_chars(description, kMaxDescription));
    body["state"] = state;
    if (link) body["target_url"] = *link;
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<Status> post_status(const http::Client& http, std::string api, std::string token, std::string repo,
                                    std::string sha, std::string state, std::string context, std::string description,
                                    std::optional<std::string> link) {
    // Both go into the URL path.
    if (!valid_repo(repo)) co_return fail("'" + repo + "' is not a GitHub repository (owner/name)");
    if (!valid_commit(sha)) co_return fail("'" + sha + "' is not a commit id");
    auto req = client(http, "POST", api + "/repos/" + repo + "/statuses/" + sha, token);
    req.json(status_body(state, context, description, link));
    auto sent = co_await std::move(req).send();
    if (!sent) co_return fail(sent.error().error());
    if (!sent->success())
        co_return fail("GitHub answered " + http::status_text(sent->status) + " for the status '" + context + "'");
    co_return Status{};
}

asio::awaitable<std::optional<std::string>> gh_cli_token(asio::any_io_executor ex,
                                                         std::vector<std::pair<std::string, std::string>> env,
                                                         std::chrono::milliseconds limit) {
    process::Spec spec;
    spec.program = "gh";
    spec.args = {"auth", "token"};
    spec.env = std::move(env);
    spec.err = process::Output::null;
    process::RunLimits limits;
    limits.timeout = limit;
    auto done = co_await process::run(ex, std::move(spec), limits);
    if (!done || done->timed_out || !done->exit.success()) co_return std::nullopt;
    auto token = std::string(utf8::trim(utf8::lossy(done->out)));
    if (token.empty()) co_return std::nullopt;
    co_return token;
}

asio::awaitable<std::optional<std::string>> GhTokenCache::token(asio::any_io_executor ex,
                                                                std::vector<std::pair<std::string, std::string>> env,
                                                                std::chrono::milliseconds limit) {
    {
        MutexLock lock(mu_);
        if (entry_ && std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - entry_->at) < kFresh) {
            co_return entry_->token;
        }
    }
    auto token = co_await gh_cli_token(ex, std::move(env), limit);
    {
        MutexLock lock(mu_);
        entry_ = Entry{clock_->now(), token};
    }
    co_return token;
}

}  // namespace tarnwell::github
