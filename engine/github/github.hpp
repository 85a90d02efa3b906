// GitHub's REST API for the two things the engine needs: listing a repository's open pull requests and
// creating commit statuses; and asking the `gh` program for its signed-in user's token.
//
// Every call takes the API's base address (no trailing "/") and goes out through the given HTTP client, which
// must outlive the call. Nothing is retried here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/locks.hpp"

namespace tarnwell::github {

namespace asio = boost::asio;

struct PullRequest {
    std::int64_t number = 0;
    std::string title;
    bool draft = false;
    std::string sha;       // the head commit id
    bool trusted = false;  // the author is a collaborator, member or owner

    friend bool operator==(const PullRequest&, const PullRequest&) = default;
};

// Every request's bound as a whole (connect, send and receive), whatever the HTTP client's own is.
inline constexpr std::chrono::seconds kTimeout{20};
// At most this many pull requests are listed (five pages of 100).
inline constexpr std::size_t kMaxPulls = 500;
// The longest status description GitHub is sent, in characters.
inline constexpr std::size_t kMaxDescription = 140;

// A request to the API with the headers every call carries (bearer token, Accept, API version, User-Agent)
// and the kTimeout bound.
http::Request client(const http::Client& http, std::string method, std::string url, const std::string& token);

// Whether the text is an owner/name that is safe in a URL path: two non-empty parts of ASCII letters,
// digits, ".", "-" and "_", neither "." nor "..".
bool valid_repo(std::string_view repo);
// Whether the text is a commit id: non-empty, hexadecimal digits only.
bool valid_commit(std::string_view sha);

// The open pull requests of `repo`, oldest first, at most kMaxPulls. An error on any page drops the pages
// already read.
asio::awaitable<Result<std::vector<PullRequest>>> open_pulls(const http::Client& http, std::string api,
                                                             std::string token, std::string repo);

// A listing that also says whether it stopped at the cap: `cut` is set when every page it may read came back
// full, so open pull requests beyond the kMaxPulls listed ones may exist (and must not count as closed).
struct OpenPulls {
    std::vector<PullRequest> pulls;
    bool cut = false;
};
// open_pulls with the cap reported.
asio::awaitable<Result<OpenPulls>> open_pulls_capped(const http::Client& http, std::string api, std::string token,
                                                     std::string repo);

// Reads one page of GitHub's answer (a JSON array of pull requests).
Result<std::vector<PullRequest>> parse_pulls(std::string_view text);

// Creates a commit status; `state` is one of GitHub's words ("pending", "success", "failure", "error").
// The description is cut to its first kMaxDescription characters.
asio::awaitable<Status> post_status(const http::Client& http, std::string api, std::string token, std::string repo,
                                    std::string sha, std::string state, std::string context, std::string description,
                                    std::optional<std::string> link);

// The commit status body as sent: keys context, description, state and target_url (only with a link), in
// that order.
std::string status_body(const std::string& state, const std::string& context, const std::string& description,
                        const std::optional<std::string>& link);

// How long `gh auth token` may run.
inline constexpr std::chrono::seconds kGhTimeout{15};

// Runs `gh auth token` with exactly the given environment (the program is looked up on its PATH) and answers
// the trimmed output; nothing when gh cannot start, fails, prints nothing or is still running at the limit
// (then its group is killed). Never an error.
asio::awaitable<std::optional<std::string>> gh_cli_token(asio::any_io_executor ex,
                                                         std::vector<std::pair<std::string, std::string>> env,
                                                         std::chrono::milliseconds limit = kGhTimeout);

// gh's token, kept for kFresh on the given clock (also when gh has none), so that the statuses and listings of a
// busy engine do not each run gh. Two callers that find it stale at once both run gh; the later answer stays.
class GhTokenCache {
public:
    static constexpr std::chrono::seconds kFresh{300};

    // The clock must outlive the cache.
    explicit GhTokenCache(const Clock& clock) : clock_(&clock) {}
    GhTokenCache(const GhTokenCache&) = delete;
    GhTokenCache& operator=(const GhTokenCache&) = delete;

    // The kept token while it is fresh, else gh_cli_token's answer, kept.
    asio::awaitable<std::optional<std::string>> token(asio::any_io_executor ex,
                                                      std::vector<std::pair<std::string, std::string>> env,
                                                      std::chrono::milliseconds limit);

private:
    struct Entry {
        Clock::Instant at;
        std::optional<std::string> token;
    };
    const Clock* clock_;
    // A leaf, never held while gh runs.
    Mutex mu_;
    std::optional<Entry> entry_ TW_GUARDED_BY(mu_);
};

}  // namespace tarnwell::github
