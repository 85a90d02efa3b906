// A git repository builder on the real git, isolated from the machine's git configuration, for tests of the
// mirrors, checkouts and anything that reads commits.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/process.hpp"

namespace tarnwell::testing {

// Pairs that keep git away from the machine's configuration: HOME set to `home`, GIT_CONFIG_GLOBAL=/dev/null,
// GIT_CONFIG_NOSYSTEM=1, and a fixed author and committer. Give them to every git run of a test.
process::Env isolated_git_env(const std::filesystem::path& home);

// Runs git in dir with the engine's environment plus env, to completion; throws std::runtime_error with git's
// error output when it fails. Answers standard output with trailing line feeds removed.
std::string git_sync(const std::filesystem::path& dir, std::vector<std::string> args, const process::Env& env);

// A working repository (branch "main") with a bare "origin" beside it:
//   <root>/home     HOME of every git run
//   <root>/work     the working repository
//   <root>/origin.git  the bare repository that the work pushes to, playing the project's remote
class GitRepo {
public:
    explicit GitRepo(std::filesystem::path root);

    const process::Env& env() const { return env_; }
    std::filesystem::path work() const { return root_ / "work"; }
    std::filesystem::path origin() const { return root_ / "origin.git"; }
    std::string origin_url() const { return origin().string(); }

    // Writes (or, for none, deletes) files of the work tree and commits all changes on the current branch;
    // answers the new commit's id.
    std::string commit(const std::map<std::string, std::optional<std::string>>& files, const std::string& message,
                       const std::string& author = "Ada Builder");
    // Creates (or moves) the branch to HEAD and switches to it.
    void branch(const std::string& name);
    void switch_to(const std::string& name);
    // Pushes the branch to origin (forced).
    void push(const std::string& branch);
    void delete_remote_branch(const std::string& branch);
    // Sets refs/pull/<number>/head in origin, as GitHub keeps pull-request heads.
    void pull_request(int number, const std::string& sha);
    // Tags HEAD and pushes the tag to origin.
    void tag(const std::string& name);

    // git in the work tree.
    std::string git(std::vector<std::string> args) const;

private:
    std::filesystem::path root_;
    process::Env env_;
};

// The logging git wrapper (tests/fakes/git-logging.sh) installed as "git" in <folder>/bin. `env()` puts it first
// on PATH and names its log; add those pairs after the isolation pairs.
class LoggingGit {
public:
    LoggingGit(const std::filesystem::path& folder, const std::filesystem::path& script);
    process::Env env() const;
    // The calls logged since the last clear(), one line each: the arguments joined by blanks.
    std::vector<std::string> calls() const;
    // The logged calls with their leading "-C <folder>" dropped.
    std::vector<std::string> subcommands() const;
    void clear() const;

private:
    std::filesystem::path bin_, log_;
};

// Runs a coroutine to completion on an io_context of its own; an escaped exception is rethrown.
template <class T>
T await_sync(boost::asio::awaitable<T> aw) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        failure = e;
        if (!e) out.emplace(std::move(v));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace tarnwell::testing
