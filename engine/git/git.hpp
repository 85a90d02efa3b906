// Git: the one runner every git command goes through, the per-project bare mirrors, and workspace checkouts.
//
// Every operation here is a coroutine that runs its git children on the executor it is awaited on. Folder
// creation goes to the blocking pool the caller hands in.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/error.hpp"
#include "base/process.hpp"

namespace tarnwell::git {

namespace asio = boost::asio;

using Env = process::Env;

inline constexpr std::chrono::seconds kReadTimeout{60};
inline constexpr std::chrono::seconds kLongTimeout{600};  // fetches, checkouts and bundles

// Runs git with "-C dir" (when given) and args; the environment is the engine's own, then env in order, less
// the variables that point git at another repository than the one it finds in its folder (GIT_DIR,
// GIT_WORK_TREE, GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY, GIT_ALTERNATE_OBJECT_DIRECTORIES, GIT_COMMON_DIR,
// GIT_NAMESPACE, GIT_IMPLICIT_WORK_TREE, GIT_SHALLOW_FILE, GIT_GRAFT_FILE, GIT_REPLACE_REF_BASE), then
// GIT_TERMINAL_PROMPT=0 and GCM_INTERACTIVE=never. Answers standard output (lossy UTF-8, trailing white space
// removed) or an error: "git {} timed out after {}s" (the whole group killed and reaped), "could not run git"
// with the system error as cause, "git {}: {}" with git's last non-blank error line, or "git {}: failed".
asio::awaitable<Result<std::string>> run(std::optional<std::filesystem::path> dir, std::vector<std::string> args,
                                         Env env, std::chrono::seconds timeout);

// `env` with git's automatic maintenance after a fetch switched off (a process of its own after every fetch),
// and with it gc --auto and the commit-graph write, and protocol version 2 asked for, through the
// configuration variables (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n, GIT_CONFIG_VALUE_n) so the arguments stay as
// they are; entries that env or the engine's own environment already carry are kept.
// Without maintenance nothing prunes a mirror's objects either, which the workspaces that read them in
// place rely on.
Env without_upkeep(Env env);

// How a target, a run's ref and the poll's records name a pull request's head: "pull/<n>".
inline constexpr std::string_view kPullPrefix = "pull/";
std::string pull_ref(std::int64_t number);
// The n of "pull/<n>" when n is a 64-bit signed decimal (parse_int64 in base/strings.hpp); none for anything
// else.
std::optional<std::int64_t> pull_number(std::string_view ref);

// Subject and author name of a commit; empty texts when unknown.
struct CommitInfo {
    std::string subject;
    std::string author;
    friend bool operator==(const CommitInfo&, const CommitInfo&) = default;
};

// Whether `s` is a full commit id as %H prints it: 40 lower-case hex digits, or 64 in a SHA-256 repository.
bool full_commit_id(std::string_view s);

// The commit a target names, with its subject and author.
struct Head {
    std::string sha;
    CommitInfo info;
    friend bool operator==(const Head&, const Head&) = default;
};

// Whether a mirror's fetch runs every time or only when the origin's refs have moved.
enum class FetchWhen { always, moved };

// One project's bare mirror: every branch and pull-request head of `url`, no tags. A plain value.
struct Mirror {
    std::filesystem::path path;  // <data>/mirrors/<project id>.git, absolute
    std::string url;             // the project's repository address
    Env env;                     // given to every git run in the mirror

    // `git::run` in the mirror with its env and the 60 s bound.
    asio::awaitable<Result<std::string>> git(std::vector<std::string> args) const;

    // Whether the mirror has been set up: a regular file "HEAD" in its folder.
    bool exists() const;

    // Creates the mirror when needed, then fetches branches and pull-request heads with pruning. The address
    // always follows "--", so an address that looks like an option is refused by git rather than obeyed.
    // With `moved`, an existing mirror first compares its own branches and pull-request heads with the
    // origin's, read in place from a local origin (an absolute path) whose refs are in git's plain forms, else
    // asked with one `git ls-remote`; when they are the same there is nothing to fetch, and none of git's
    // fetch runs. Whatever cannot be told that way (a failing ls-remote too) fetches, with the fetch's errors.
    asio::awaitable<Status> fetch(asio::thread_pool& pool, FetchWhen when = FetchWhen::always) const;

    // The full commit id that a target names: "pull/N" is that pull request's head; anything else is a branch
    // name first, then whatever git understands. None when nothing matches (or git fails).
    asio::awaitable<std::optional<std::string>> resolve(std::string target) const;

    // The file at path (relative, "/"-separated) in the commit; none on any failure.
    asio::awaitable<std::optional<std::string>> show(std::string commit, std::string path) const;

    // Never fails: an unknown commit gives empty texts.
    asio::awaitable<CommitInfo> commit_info(std::string commit) const;

    // What `resolve` answers for the target, with `commit_info` of it; none when resolve gives none. A branch
    // name that git's revision syntax can only read as itself, and that the mirror has, takes one git run (a
    // show of the branch's ref, whose output carries the id before the texts); any other target, or output
    // that does not open with a full commit id, takes the two operations' own runs.
    asio::awaitable<std::optional<Head>> head(std::string target) const;

    // Paths changed from old_commit to new_commit, in git's order, each as the tree holds it (never quoted); a
    // moved file is there under its old and its new name. None on any failure.
    asio::awaitable<std::optional<std::vector<std::string>>> changed_paths(std::string old_commit,
                                                                           std::string new_commit) const;

    // Writes a bundle of `sha` (and of `trusted` when given) to `file`, leaving out what the haves hold: a
    // have counts only when it is 40 hex digits naming a commit the mirror has; any other is skipped. All are
    // looked up in one git run. A have that is `sha` or `trusted` itself leaves out only that commit's
    // parents, so the bundle still carries the ref (git refuses a bundle that would carry none). The
    // refs it bundles, job_ref(job_id) and trusted_ref(job_id), exist only while it runs (a failure to set
    // the trusted ref leaves the job ref until the next bundle of that job). Errors are the git runs' own;
    // `bundle create` may take kLongTimeout.
    asio::awaitable<Status> bundle(std::int64_t job_id, std::string sha, std::optional<std::string> trusted,
                                   std::vector<std::string> haves, std::filesystem::path file) const;
};

// The refs a job's bundle carries: its run's commit, and its trusted branch's head.
std::string job_ref(std::int64_t job_id);
std::string trusted_ref(std::int64_t job_id);

// The ref that keeps a checked-out commit in its workspace: "refs/tarnwell/have/" and the id's first 12 characters.
std::string have_ref(const std::string& sha);

// Creates the workspace repository (with remote origin) unless it has a ".git" already.
asio::awaitable<Status> init_checkout(std::filesystem::path workspace, std::string origin, Env env,
                                      asio::thread_pool& pool);

// Fetches sha from the mirror into the workspace unless the workspace holds it already.
asio::awaitable<Status> fetch_commit(std::filesystem::path workspace, std::string sha, Env env,
                                     std::filesystem::path mirror);

// Brings the workspace to exactly sha: init, the mirror's objects shared with it (its alternates file), fetch
// when still missing, optionally wipe untracked and ignored files, forced detached checkout, have ref. Errors are the
// failing git run's own (or the folder's creation error), without context. Relative paths are taken from the engine's
// working folder.
asio::awaitable<Status> checkout(std::filesystem::path workspace, std::string origin, std::string sha, Env env,
                                 std::filesystem::path mirror, bool clean, asio::thread_pool& pool);

// `checkout` into the folder `folder` beneath the workspace (a job's trusted checkout), once every component of
// the way from the workspace to it is a real folder: an entry that the workspace's own checkout laid there as a
// symbolic link or a file is removed (the entry, never what a link points to) and a folder made in its place,
// so no git run of this checkout works through a committed link outside the workspace. A folder that is
// absolute, holds a ".." or ".git" component, or names the workspace itself is refused with "'{folder}' is not
// a folder inside the workspace" before anything changes. Other errors are checkout's, or the system's error
// from making the folders.
asio::awaitable<Status> checkout_inside(std::filesystem::path workspace, std::string folder, std::string origin,
                                        std::string sha, Env env, std::filesystem::path mirror, bool clean,
                                        asio::thread_pool& pool);

}  // namespace tarnwell::git
