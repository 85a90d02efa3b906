/*
 * Runs real git commands for tests, waiting for each one to end. git_sync is the base of every
 * call and throws on failure, so a broken set-up stops the test early. GitRepo pairs a working
 * tree with a bare origin under one root; commits stay in the working tree until push sends them
 * over. LoggingGit places a script called git ahead of the real one on PATH and reads back the
 * log.
 */
#include "support/git_repo.hpp"

#include <fstream>
#include <stdexcept>

#include <boost/asio.hpp>

namespace tarnwell::testing {

namespace fs = std::filesystem;

// Pointing the global configuration at /dev/null and skipping the system one keeps the machine's
// git settings out. The fixed names let commits succeed without any configuration.
process::Env isolated_git_env(const fs::path& home) {
    return {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_AUTHOR_NAME", "Ada Builder"},
        {"GIT_AUTHOR_EMAIL", "ada@example.com"},
        {"GIT_COMMITTER_NAME", "Ada Builder"},
        {"GIT_COMMITTER_EMAIL", "ada@example.com"},
    };
}

std::string git_sync(const fs::path& dir, std::vector<std::string> args, const process::Env& env) {
    // The given pairs are laid over the process's own environment, so PATH and the rest survive
    // unless replaced.
    process::Spec spec{.program = "git", .env = process::current_environment()};
    spec.args = {"-C", dir.string()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    for (const auto& [name, value] : env)
        process::set_var(spec.env, name, value);
    // The private io_context makes this synchronous: run() returns once the coroutine has
    // finished, so capturing locals by reference is sound.
    boost::asio::io_context io;
    std::optional<Result<process::Completed>> done;
    boost::asio::co_spawn(io, process::run(io.get_executor(), spec, {.timeout = std::chrono::seconds(120)}),
                          [&](std::exception_ptr e, Result<process::Completed> r) {
                              if (!e) done = std::move(r);
                          });
    io.run();
    std::string what = "git";
    for (const auto& a : args)
        what += " " + a;
    // An empty done means the coroutine threw; an error inside it means the run itself failed. A
    // timeout or a non-zero exit is reported next, with git's stderr.
    if (!done || !*done) throw std::runtime_error(what + ": could not run");
    if ((*done)->timed_out || !(*done)->exit.success()) throw std::runtime_error(what + ": " + (*done)->err);
    std::string out = std::move((*done)->out);
    // Without this, the sha from rev-parse would carry a line break into later arguments and
    // comparisons.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

GitRepo::GitRepo(fs::path root) : root_(std::move(root)), env_(isolated_git_env(root_ / "home")) {
    fs::create_directories(root_ / "home");
    fs::create_directories(work());
    fs::create_directories(origin());
    git_sync(origin(), {"init", "--quiet", "--bare", "-b", "main"}, env_);
    git({"init", "--quiet", "-b", "main"});
    git({"remote", "add", "origin", origin_url()});
}

std::string GitRepo::git(std::vector<std::string> args) const {
    return git_sync(work(), std::move(args), env_);
}

std::string GitRepo::commit(const std::map<std::string, std::optional<std::string>>& files, const std::string& message,
                            const std::string& author) {
    for (const auto& [name, text] : files) {
        auto p = work() / name;
        // No value means delete the file, whereas an empty string writes an empty one. Files not
        // named stay as they were.
        if (!text) {
            fs::remove(p);
            continue;
        }
        fs::create_directories(p.parent_path());
        // The stream closes at the end of each pass, so the text is on disk before "git add" reads
        // it.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << *text;
    }
    git({"add", "--all"});
    auto env = env_;
    // Only the author changes; the committer stays the one in env_. With --allow-empty, an empty
    // map still makes a commit.
    process::set_var(env, "GIT_AUTHOR_NAME", author);
    git_sync(work(), {"commit", "--quiet", "--allow-empty", "-m", message}, env);
    return git({"rev-parse", "HEAD"});
}

void GitRepo::branch(const std::string& name) {
    // -B creates the branch at the current commit, or moves it there if it exists; switch_to needs
    // an existing one.
    git({"checkout", "--quiet", "-B", name});
}
void GitRepo::switch_to(const std::string& name) {
    git({"checkout", "--quiet", name});
}
void GitRepo::push(const std::string& branch) {
    // Full ref names keep a tag of the same name from making the push ambiguous, and --force
    // accepts rewritten history.
    git({"push", "--quiet", "--force", "origin", "refs/heads/" + branch + ":refs/heads/" + branch});
}
void GitRepo::delete_remote_branch(const std::string& branch) {
    git({"push", "--quiet", "origin", "--delete", branch});
}
void GitRepo::pull_request(int number, const std::string& sha) {
    // Number 7 writes refs/pull/7/head. The commit must already be in the origin, so push it
    // first: update-ref refuses an unknown object.
    git_sync(origin(), {"update-ref", "refs/pull/" + std::to_string(number) + "/head", sha}, env_);
}
void GitRepo::tag(const std::string& name) {
    git({"tag", name});
    git({"push", "--quiet", "origin", "refs/tags/" + name});
}

LoggingGit::LoggingGit(const fs::path& folder, const fs::path& script)
    : bin_(folder / "bin"), log_(folder / "git.log") {
    fs::create_directories(bin_);
    fs::copy_file(script, bin_ / "git", fs::copy_options::overwrite_existing);
    fs::permissions(bin_ / "git", fs::perms::owner_all);
}

process::Env LoggingGit::env() const {
    const char* own = std::getenv("PATH");
    return {{"PATH", bin_.string() + ":" + (own ? own : "/usr/bin:/bin")}, {"TW_GIT_LOG", log_.string()}};
}

std::vector<std::string> LoggingGit::calls() const {
    std::vector<std::string> lines;
    // With no log file yet, the stream fails to open and the result is empty.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> LoggingGit::subcommands() const {
    auto lines = calls();
    for (auto& line : lines) {
        // "-C /tmp/x fetch origin" becomes "fetch origin": the search starts at 3, past "-C ".
        // Other lines are kept whole.
        if (!line.starts_with("-C ")) continue;
        // The folder holds no blank in tests (temporary folders), so the next blank ends it.
        auto end = line.find(' ', 3);
        line = end == std::string::npos ? std::string() : line.substr(end + 1);
    }
    return lines;
}

void LoggingGit::clear() const {
    // Removing a log that doesn't exist is no error, so this may come before the first git call.
    fs::remove(log_);
}

}  // namespace tarnwell::testing
