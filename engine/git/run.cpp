#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.hpp"
#include "git/git.hpp"

namespace tarnwell::git {

namespace {

// The last line of git's error output that holds something, trimmed; empty when there is none.
std::string last_error_line(const std::string& err) {
    std::string text = utf8::lossy(err);
    std::string_view rest(text);
    while (!rest.empty()) {
        auto nl = rest.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto trimmed = utf8::trim(line);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return {};
}

}  // namespace

asio::awaitable<Result<std::string>> run(std::optional<std::filesystem::path> dir, std::vector<std::string> args,
                                         Env env, std::chrono::seconds timeout) {
    process::Spec spec{.program = "git", .env = process::current_environment()};
    if (dir) {
        spec.args.push_back("-C");
        spec.args.push_back(dir->string());
    }
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    for (auto& [name, value] : env)
        process::set_var(spec.env, name, std::move(value));
    process::set_var(spec.env, "GIT_TERMINAL_PROMPT", "0");
    process::set_var(spec.env, "GCM_INTERACTIVE", "never");

    const std::string sub = args.empty() ? std::string() : args.front();
    auto ex = co_await asio::this_coro::executor;
    auto done = co_await process::run(ex, std::move(spec), {.timeout = timeout});
    if (!done) co_return fail(std::move(done.error()).context("could not run git"));
    if (done->timed_out) co_return fail("git " + sub + " timed out after " + std::to_string(timeout.count()) + "s");
    if (done->exit.success()) co_return std::string(utf8::trim_end(utf8::lossy(done->out)));
    std::string line = last_error_line(done->err);
    co_return fail("git " + sub + ": " + (line.empty() ? std::string("failed") : line));
}

}  // namespace tarnwell::git
