// The keychain through the `security` tool, and the code-signing identity. The Secret Service's backend is
// secret_tool.cpp.
#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "secrets/detail.hpp"
#include "secrets/secrets.hpp"

namespace tarnwell::secrets {

namespace {

// Runs the keyring's command-line programs and makes sense of their answers. The detail version of
// run_tool drives one child process to its end while the caller waits, and the local overload
// fixes the program to tools.security. Changes go in as a script whose words quote has prepared,
// while reads use plain arguments. The identity listing is cut down to at most one answer, which
// SigningCache keeps for a while so that the tool is not started for each request.
constexpr std::string_view kDeveloperId = "Developer ID Application: ";

}  // namespace

namespace detail {

namespace asio = boost::asio;

// 1500 ms is no multiple of 1000 and gives "1500ms"; 0 gives "0s".
std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
    return std::to_string(limit.count()) + "ms";
}

Result<process::Completed> run_tool(const Tools& tools, const std::filesystem::path& program,
                                    std::vector<std::string> args, std::optional<std::string> input,
                                    process::Output out, process::Output err) {
    process::Spec spec;
    spec.program = program.string();
    spec.args = std::move(args);
    spec.env = process::current_environment();
    spec.input = std::move(input);
    spec.out = out;
    spec.err = err;
    process::RunLimits limits;
    limits.timeout = tools.timeout;
    // A private loop lets this blocking function drive the coroutine: run() works on this thread
    // until nothing is left to do, so the handler, which writes to the local `done` by reference,
    // runs before this frame ends.
    asio::io_context io;
    std::optional<Result<process::Completed>> done;
    asio::co_spawn(io, process::run(io.get_executor(), std::move(spec), limits),
                   [&](std::exception_ptr e, Result<process::Completed> r) {
                       if (e)
                           done = fail("the keychain tool could not be run");
                       else
                           done = std::move(r);
                   });
    io.run();
    if (!done) return fail("the keychain tool could not be run");
    return std::move(*done);
}

}  // namespace detail

namespace {

using detail::limit_text;

Result<process::Completed> run_tool(const Tools& tools, std::vector<std::string> args, std::optional<std::string> input,
                                    process::Output out, process::Output err) {
    return detail::run_tool(tools, tools.security, std::move(args), std::move(input), out, err);
}

}  // namespace

// Makes one quoted word for a line of the tool's script. Bytes that could end the word or the line
// are refused, not escaped. The loop variable must be unsigned: as negative chars, the bytes of a
// UTF-8 name from 0x80 up would count as below 0x20 and be refused.
Result<std::string> quote(std::string_view text) {
    for (unsigned char c : text)
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f)
            return fail("'" + std::string(text) + "' cannot name a keychain item");
    return "\"" + std::string(text) + "\"";
}

Status keychain_script(const Tools& tools, std::string_view script) {
    // With -i the tool takes its commands from standard input, which keeps them out of the
    // argument list that other processes can see.
    auto done = run_tool(tools, {"-i"}, std::string(script), process::Output::null, process::Output::pipe);
    if (!done) return fail(std::move(done.error()));
    if (done->timed_out)
        return fail("keychain: " + tools.security.filename().string() + " timed out after " +
                    limit_text(tools.timeout));
    // A tool that quit before it had the whole script may still exit 0 with nothing to say.
    if (done->input_error) return fail(std::move(*done->input_error));
    // The tool may report a failed command on standard error and still exit 0.
    auto err = std::string(utf8::trim(utf8::lossy(done->err)));
    if (done->exit.success() && err.empty()) return {};
    return fail("keychain: " + err);
}

// None covers a missing item, a failed start, a timeout and a failing exit alike; the caller
// cannot tell them apart.
std::optional<std::string> keychain_read(const Tools& tools, std::string_view service, std::string_view account) {
    if (detail::secret_service(tools)) return detail::secret_tool_lookup(tools, service, account);
    auto done = run_tool(tools, {"find-generic-password", "-s", std::string(service), "-a", std::string(account), "-w"},
                         std::nullopt, process::Output::pipe, process::Output::null);
    if (!done || done->timed_out || !done->exit.success()) return std::nullopt;
    auto text = utf8::lossy(done->out);
    // Takes off only the one line feed that the tool prints after the value: "abc\n\n" becomes
    // "abc\n".
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

std::vector<std::string> developer_ids(std::string_view listing) {
    std::vector<std::string> out;
    while (!listing.empty()) {
        auto nl = listing.find('\n');
        auto line = listing.substr(0, nl);
        // The test for npos ends the loop: npos + 1 is 0, so a last line without a line feed would
        // otherwise come back for ever.
        listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
        auto first = line.find('"');
        auto last = line.rfind('"');
        // With a single quote mark on the line both positions are equal, and the length computed
        // below would wrap round.
        if (first == std::string_view::npos || last == first) continue;
        auto name = line.substr(first + 1, last - first - 1);
        if (name.starts_with(kDeveloperId)) out.emplace_back(name);
    }
    return out;
}

std::optional<SigningIdentity> signing_identity(const Tools& tools) {
    // Code signing identities live only in the macOS keychain.
    if (secrets_file() || detail::secret_service(tools)) return std::nullopt;
    // The exit status is not looked at: the listing is what counts.
    auto done = run_tool(tools, {"find-identity", "-v", "-p", "codesigning"}, std::nullopt, process::Output::pipe,
                         process::Output::null);
    if (!done || done->timed_out) return std::nullopt;
    auto names = developer_ids(utf8::lossy(done->out));
    // Sorting brings equal names together, since std::unique drops only adjacent repeats. A name
    // listed twice thus counts once, while two different names give no identity rather than an
    // arbitrary pick.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() != 1) return std::nullopt;
    const auto& name = names.front();
    // Searching from the end skips earlier brackets: "Developer ID Application: X (Y) (AB12)"
    // gives "AB12". The 2 taken off the length stands for the two brackets.
    auto open = name.rfind('(');
    if (open == std::string::npos || !name.ends_with(')')) return std::nullopt;
    auto team = name.substr(open + 1, name.size() - open - 2);
    return SigningIdentity{name, team};
}

asio::awaitable<std::optional<SigningIdentity>> SigningCache::identity(asio::thread_pool& pool) {
    // Held across the query as well, so callers that arrive meanwhile wait and then find the new
    // entry instead of each starting the tool.
    auto guard = co_await lock_.lock();
    AsyncMutex::Held held(lock_, guard);
    if (entry_ && std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - entry_->at) < kFresh) {
        co_return entry_->identity;
    }
    // The query blocks its thread, so it goes to the pool, with its own copy of the tools.
    auto ask = [tools = tools_] { return signing_identity(tools); };
    auto identity = co_await offload(pool, std::move(ask));
    // Stamped after the query, so the time the tool took does not age the entry. An answer of none
    // is kept just like an identity.
    entry_ = Entry{clock_->now(), identity};
    co_return identity;
}

}  // namespace tarnwell::secrets
