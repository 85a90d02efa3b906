#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.hpp"
#include "git/git.hpp"
#include "git/in_place.hpp"

namespace tarnwell::git {

namespace {

// Addresses in git's messages lose their user and password ("https://user:token@host/x" gives
// "https://host/x"): an error is shown and kept, and must never carry a credential.
std::string addresses_without_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (auto at = text.find("://"); at != std::string_view::npos; at = text.find("://", from)) {
        const std::size_t host = at + 3;
        const std::size_t end = text.find_first_of("/ \t'\"", host);
        const std::string_view authority = text.substr(host, end == std::string_view::npos ? end : end - host);
        out.append(text.substr(from, host - from));
        const auto user_end = authority.rfind('@');
        from = user_end == std::string_view::npos ? host : host + user_end + 1;
    }
    out.append(text.substr(from));
    return out;
}

// The line of git's error output that says why: its first "fatal:" line, else its first line that holds
// something, trimmed; empty when there is none. Git writes the cause first ("fatal: '/x' does not appear to
// be a git repository") and advice after it ("... and the repository exists.").
std::string error_line(const std::string& err) {
    std::string text = utf8::lossy(err);
    std::string_view rest(text);
    std::string_view first;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        auto trimmed = utf8::trim(line);
        if (trimmed.starts_with("fatal:")) return addresses_without_credentials(trimmed);
        if (first.empty()) first = trimmed;
    }
    return addresses_without_credentials(first);
}

// Variables that take git to another repository, work tree, index or object store than the one it finds in its
// folder, or show it a different history. The engine names its repositories by folder, so any of these, set
// in the engine's own or the login environment, could only mislead its runs: "clean -ffdxq" aimed at another
// work tree. Configuration variables (GIT_CONFIG_*) stay: they carry settings, not a repository.
constexpr std::string_view kRepositoryVars[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_SHALLOW_FILE",
    "GIT_GRAFT_FILE",
    "GIT_REPLACE_REF_BASE",
};

bool names_a_repository(std::string_view name) {
    return std::ranges::find(kRepositoryVars, name) != std::end(kRepositoryVars);
}

process::Spec git_spec(const std::optional<std::filesystem::path>& dir, const std::vector<std::string>& args, Env env) {
    process::Spec spec{.program = "git"};
    if (dir) {
        spec.args.push_back("-C");
        spec.args.push_back(dir->string());
    }
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    for (auto& pair : process::current_environment())
        if (!names_a_repository(pair.first)) spec.env.push_back(std::move(pair));
    for (auto& [name, value] : env)
        if (!names_a_repository(name)) process::set_var(spec.env, name, std::move(value));
    process::set_var(spec.env, "GIT_TERMINAL_PROMPT", "0");
    process::set_var(spec.env, "GCM_INTERACTIVE", "never");
    return spec;
}

}  // namespace

std::string output_text(std::string_view bytes) {
    return std::string(utf8::trim_end(utf8::lossy(bytes)));
}

Env without_upkeep(Env env) {
    // The run's environment is the engine's own with env over it, so env's count is the one git sees.
    std::optional<std::string> given = process::get_var(env, "GIT_CONFIG_COUNT");
    if (!given) {
        if (const char* own = std::getenv("GIT_CONFIG_COUNT")) given = own;
    }
    std::size_t count = 0;
    if (given && !given->empty()) {
        const char* end = given->data() + given->size();
        auto [at, ec] = std::from_chars(given->data(), end, count);
        // git refuses to run with a count it cannot read; adding to it would not change that.
        if (ec != std::errc() || at != end) return env;
    }
    auto add = [&](const char* key, const char* value) {
        process::set_var(env, "GIT_CONFIG_KEY_" + std::to_string(count), key);
        process::set_var(env, "GIT_CONFIG_VALUE_" + std::to_string(count), value);
        ++count;
    };
    add("maintenance.auto", "false");
    // Older gits run gc --auto instead, and a commit-graph written after every fetch is a process and a file
    // for each push: the mirror is read a few commits at a time.
    add("gc.auto", "0");
    add("fetch.writeCommitGraph", "false");
    // The protocol that sends only the refs asked for, whatever older default a user's configuration names.
    add("protocol.version", "2");
    process::set_var(env, "GIT_CONFIG_COUNT", std::to_string(count));
    return env;
}

asio::awaitable<Result<std::string>> run(std::optional<std::filesystem::path> dir, std::vector<std::string> args,
                                         Env env, std::chrono::seconds timeout) {
    process::Spec spec = git_spec(dir, args, std::move(env));
    const std::string sub = args.empty() ? std::string() : args.front();
    auto ex = co_await asio::this_coro::executor;
    auto done = co_await process::run(ex, std::move(spec), {.timeout = timeout});
    if (!done) co_return fail(std::move(done.error()).context("could not run git"));
    if (done->timed_out) co_return fail("git " + sub + " timed out after " + std::to_string(timeout.count()) + "s");
    if (done->exit.success()) co_return output_text(done->out);
    std::string line = error_line(done->err);
    co_return fail("git " + sub + ": " + (line.empty() ? std::string("failed") : line));
}

}  // namespace tarnwell::git
