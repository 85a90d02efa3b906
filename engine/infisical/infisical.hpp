// The vault client: signs in as a machine identity (universal auth) and lists the secrets of a project's
// environment and folder. The identity lives only in a KEY=VALUE file outside the program; the access token
// lives only in memory. Neither the client secret nor a token ever appears in a message.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/http.hpp"
#include "base/locks.hpp"
#include "base/signals.hpp"

namespace tarnwell::infisical {

namespace asio = boost::asio;

// Where the identity file is, from the engine process's environment and the `infisical_file` setting:
// TARNWELL_INFISICAL_FILE (empty: switched off), the setting, TARNWELL_SECRETS_FILE set (off), then the first
// existing regular file of $HOME/.config/tarnwell/infisical.env and $HOME/.config/quenmarsh/infisical.env.
std::optional<std::filesystem::path> identity_file(const std::optional<std::filesystem::path>& setting);

// Whether a server address (trailing "/" already removed) may carry the client secret: "https://" and
// anything, or plain "http://" to exactly 127.0.0.1, localhost or [::1], optionally with ":" and a numeric port
// and then a path; never a user part or another host.
bool valid_domain(std::string_view domain);

struct Identity {
    std::filesystem::path file;  // where it was read from
    std::string domain;          // trailing "/" removed
    std::string client_id;
    std::string client_secret;
    std::optional<std::string> shared_project;

    static Result<Identity> read(const std::filesystem::path& path);
};

// "timed out", "connection refused" or "request failed".
std::string brief(const http::Failure& failure);

// A folder's secrets by name; shared and never changed once made.
using Secrets = std::shared_ptr<const std::map<std::string, std::string>>;

class Infisical {
public:
    static constexpr std::chrono::seconds kTimeout{8};
    static constexpr std::chrono::seconds kFolderFresh{30};

    // Requests run on `pool`; the session lock lives on `ex`. All three must outlive the client.
    Infisical(asio::any_io_executor ex, asio::thread_pool& pool, std::shared_ptr<const Clock> clock = Clock::system());

    // An access token for the identity: the cached session's while it lives and belongs to the same client id
    // and domain, else a new sign-in. Sign-ins never overlap: a caller that waited reuses the session the one
    // before it made. On an error the session stays as it was.
    asio::awaitable<Result<std::string>> token(Identity id);

    // The secrets of a project's environment and folder, imports first and the folder's own last (the later
    // wins; empty values are left out). Answered from the cache when fetched less than 30 s ago. A 401 drops
    // the session so that the next call signs in again.
    asio::awaitable<Result<Secrets>> folder(Identity id, std::string project, std::string environment,
                                            std::string path);

    // Empties the folder cache; the next listing asks the server.
    void forget();

private:
    struct Session {
        std::string token;
        std::string client_id;
        std::string domain;
        Clock::Instant expires;
    };
    struct Cached {
        Clock::Instant fetched;
        Secrets secrets;
    };

    http::Client http_;
    std::shared_ptr<const Clock> clock_;
    AsyncMutex session_lock_;
    std::optional<Session> session_ TW_GUARDED_BY(session_lock_);
    Mutex cache_mu_;  // held for a lookup or an insert only, never across a request
    std::map<std::string, Cached> cache_ TW_GUARDED_BY(cache_mu_);
};

}  // namespace tarnwell::infisical
