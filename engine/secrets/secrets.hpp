// The secrets jobs need: kept as generic passwords in the login keychain through the `security` tool on macOS,
// as items of the desktop's Secret Service through `secret-tool` elsewhere (`Tools::security` empty), or, when
// TARNWELL_SECRETS_FILE is set (to anything, even empty), in that JSON file instead of either; and found by
// name for a job, most specific scope first. Also the machine's one Developer ID code-signing identity (macOS
// only).
//
// Every operation but SigningCache's is synchronous: it blocks the calling thread while the tool runs or the file
// is read or written, so callers on an I/O thread hand it to the blocking pool. One run of the keychain tool lasts at
// most `Tools::timeout`: then its group is killed and the run counts as the tool's failure. The keychain tools get
// secret values only on their standard input (`security` hex-encoded), never as arguments. Both keep the same
// item: service "tarnwell", account "<scope>/<name>", label "Tarnwell: <account>", data "b64:<base64 value>".
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/signals.hpp"
#include "base/tools.hpp"
#include "secrets/masker.hpp"

namespace tarnwell::secrets {

// The keychain service of every secret this system keeps.
inline constexpr std::string_view kService = "tarnwell";

struct Found {
    std::string value;
    // "project file", the scope the value was found in, or the keychain reference text.
    std::string source;
    friend bool operator==(const Found&, const Found&) = default;
};

struct SigningIdentity {
    std::string name;     // "Developer ID Application: Some One (TEAM123)"
    std::string team_id;  // "TEAM123"
    friend bool operator==(const SigningIdentity&, const SigningIdentity&) = default;
};

// An ASCII letter or "_", then ASCII letters, digits or "_".
bool valid_name(std::string_view name);
// One or two "/"-separated parts (a part may be empty) of ASCII letters, digits, ".", "-" and "_"; not empty.
bool valid_scope(std::string_view scope);

// The secrets file when file mode is on (TARNWELL_SECRETS_FILE set), read anew at every call.
std::optional<std::filesystem::path> secrets_file();

// Stores the value under scope and name; an empty value removes the secret. Errors: "'{}' is not a variable
// name", "'{}' is not a scope (shared, <project> or <project>/<pipeline>)", "'{}' cannot name a keychain
// item", "keychain: {}", or the file's error. A secrets file that exists but cannot be read or parsed is left
// untouched and answered as an error. Changes of the file are serialised within the process.
Status set(const Tools& tools, const std::string& scope, const std::string& name, const std::string& value);
// Removes the secret; the checks are set's. Nothing runs when the keychain holds no such item.
Status unset(const Tools& tools, const std::string& scope, const std::string& name);

// A job's secret: the project file's `values`, then the scopes "<project>/<pipeline>", "<project>" and
// "shared", then the project file's reference ("keychain:<service>/<account>"). Empty stored values are
// skipped; every failure counts as not found.
std::optional<Found> lookup(const Tools& tools, const std::string& name, const std::string& project,
                            const std::string& pipeline, const std::map<std::string, std::string>& values,
                            const std::map<std::string, std::string>& refs);

// The one Developer ID Application identity the keychain holds; none in file mode, with the Secret Service,
// or with zero or several.
std::optional<SigningIdentity> signing_identity(const Tools& tools);

// signing_identity's answer kept for kFresh on the given clock (also when there is none): every job's
// environment asks for it, and the keychain tool is slow.
class SigningCache {
public:
    static constexpr std::chrono::seconds kFresh{600};

    // The lock lives on `ex`; the clock must outlive the cache.
    SigningCache(boost::asio::any_io_executor ex, const Clock& clock, Tools tools)
        : lock_(std::move(ex)), clock_(&clock), tools_(std::move(tools)) {}
    SigningCache(const SigningCache&) = delete;
    SigningCache& operator=(const SigningCache&) = delete;

    // The kept identity while it is fresh, else a lookup on the pool. The lock is held across the lookup so
    // that concurrent callers wait, holding no thread, for one answer.
    boost::asio::awaitable<std::optional<SigningIdentity>> identity(boost::asio::thread_pool& pool);

private:
    struct Entry {
        Clock::Instant at;
        std::optional<SigningIdentity> identity;
    };
    AsyncMutex lock_;
    const Clock* clock_;
    const Tools tools_;
    std::optional<Entry> entry_ TW_GUARDED_BY(lock_);
};
// The names between the first and last double quote of each line that begin "Developer ID Application: ",
// in the order listed.
std::vector<std::string> developer_ids(std::string_view listing);

// A generic password's data, with one trailing newline removed (the Secret Service's: exactly as stored); none
// when the tool fails or has no item.
std::optional<std::string> keychain_read(const Tools& tools, std::string_view service, std::string_view account);
// Runs `security`'s interactive mode with the script on standard input. Success only when it exits 0 and prints
// nothing on standard error; else "keychain: {}" with what it printed, or "keychain: {tool} timed out after {}".
Status keychain_script(const Tools& tools, std::string_view script);

// The text in double quotes, for a keychain script; refused ("'{}' cannot name a keychain item") when it holds
// a double quote, a backslash or any control character (line breaks, NUL, ...).
Result<std::string> quote(std::string_view text);

// The secrets file as a map from account to value; empty when it is missing, unreadable or malformed.
std::map<std::string, std::string> read_file(const std::filesystem::path& path);
// Writes the map as two-space indented JSON, keys sorted, no final newline, with permissions 0600, through a
// temporary file in the same folder that is flushed to disk and renamed over the path. On failure the old file
// stays whole.
Status write_file(const std::filesystem::path& path, const std::map<std::string, std::string>& entries);

}  // namespace tarnwell::secrets
