/*
 * Asks the Tailscale command-line program whether a loopback port is served or funnelled, and
 * switches that on or off. Each command goes through `cli`, which turns a missing program, a
 * timeout or a failing exit into an error text; `cli_json` parses the output on top of it. `probe`
 * joins two such answers into one record, leaving `serve_state` to read the serve part.
 * `set_serving` probes, runs only the commands that state calls for, then probes again and judges
 * by the second reading. Nothing is kept between calls.
 */
#include "tailnet/tailnet.hpp"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/process.hpp"
#include "base/utf8.hpp"

namespace tarnwell::tailnet {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::string first_arg(const std::vector<std::string>& args) {
    return args.empty() ? std::string() : args.front();
}

// Used both to set up serving and to recognise it in `serve_state`, so the two must keep sharing
// this exact text.
std::string serve_target(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}
std::string https_flag(std::uint16_t port) {
    return "--https=" + std::to_string(port);
}

// Keys look like "host:port". With no known host the port alone decides; the colon in the suffix
// keeps port 443 from matching a key that ends in ":8443".
bool key_matches(const std::string& key, const std::optional<std::string>& host, std::uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    if (host) return key == *host + suffix;
    return key.ends_with(suffix);
}

// Gives null for a non-object as well as for a missing key, so lookups can be chained over JSON of
// unexpected shape without throwing.
const json* member(const json& object, const std::string& key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Argument lists are built in statements of their own (base/async.hpp: temporaries inside a co_await).
asio::awaitable<Status> run_step(Cli c, std::vector<std::string> args) {
    auto r = co_await cli(std::move(c), std::move(args));
    if (!r) co_return fail(std::move(r.error()));
    co_return Status{};
}

}  // namespace

json to_json(const Tailnet& t) {
    auto text = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
    return json{{"error", text(t.error)},
                {"funnel", t.funnel},
                {"host", text(t.host)},
                {"serving", t.serving},
                {"url", text(t.url)}};
}

std::optional<std::filesystem::path> binary(const Cli& cli) {
    for (const auto& p : cli.candidates) {
        struct stat st;
        // `stat` follows symbolic links, so a link whose target is gone is passed over.
        if (::stat(p.c_str(), &st) == 0) return p;
    }
    return std::nullopt;
}

bool keep_line(std::string_view line) {
    return !utf8::is_blank(line) && !line.starts_with("Warning: client version");
}

asio::awaitable<Result<std::string>> cli(Cli c, std::vector<std::string> args) {
    // Copied now because `args` is moved into the spec below, while the messages still need the
    // command's name.
    const std::string what = first_arg(args);
    auto program = binary(c);
    if (!program) co_return fail("Tailscale isn't installed");
    process::Spec spec{.program = program->string(), .args = std::move(args), .env = process::current_environment()};
    auto ex = co_await asio::this_coro::executor;
    auto done = co_await process::run(ex, std::move(spec), {.timeout = c.answer_limit});
    if (!done) co_return fail(done.error().text());
    if (done->timed_out) co_return fail("tailscale " + what + " did not answer");
    if (done->exit.success()) co_return std::move(done->out);

    // Standard error comes first, so its lines lead the message; on success it is dropped and only
    // standard output is returned.
    std::string all = utf8::lossy(done->err) + utf8::lossy(done->out);
    std::string kept;
    std::string_view rest(all);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        // Without a newline `nl` is npos and `substr` takes all that is left, so an unterminated
        // last line is still read.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!keep_line(line)) continue;
        if (!kept.empty()) kept += ' ';
        kept += line;
    }
    co_return fail("tailscale " + what + " failed: " + std::string(utf8::trim(kept)));
}

asio::awaitable<Result<json>> cli_json(Cli c, std::vector<std::string> args) {
    const std::string what = first_arg(args);
    auto out = co_await cli(std::move(c), std::move(args));
    if (!out) co_return fail(std::move(out.error()));
    std::string text = utf8::lossy(*out);
    // Text printed ahead of the object is skipped. With no brace the whole text goes to the
    // parser, so empty output ends as a parse error instead of `substr` throwing an out-of-range
    // exception that the handler below does not catch.
    auto brace = text.find('{');
    try {
        co_return json::parse(brace == std::string::npos ? text : text.substr(brace));
    } catch (const json::exception& e) {
        co_return fail("tailscale " + what + ": " + e.what());
    }
}

std::pair<bool, bool> serve_state(const json& status, const std::optional<std::string>& host, std::uint16_t port) {
    bool serving = false;
    bool funnel = false;
    const std::string target = serve_target(port);
    const json* tcp = member(status, "TCP");
    const json* entry = tcp ? member(*tcp, std::to_string(port)) : nullptr;
    const json* https = entry ? member(*entry, "HTTPS") : nullptr;
    if (https && https->is_boolean() && https->get<bool>()) {
        if (const json* web = member(status, "Web"); web && web->is_object()) {
            for (const auto& [key, site] : web->items()) {
                if (!key_matches(key, host, port)) continue;
                const json* handlers = member(site, "Handlers");
                if (!handlers || !handlers->is_object()) continue;
                for (const auto& [path, handler] : handlers->items()) {
                    const json* proxy = member(handler, "Proxy");
                    if (!proxy || !proxy->is_string()) continue;
                    std::string p = proxy->get<std::string>();
                    while (!p.empty() && p.back() == '/')
                        p.pop_back();
                    if (p == target) serving = true;
                }
            }
        }
    }
    if (const json* allow = member(status, "AllowFunnel"); allow && allow->is_object()) {
        for (const auto& [key, value] : allow->items())
            if (key_matches(key, host, port) && value.is_boolean() && value.get<bool>()) funnel = true;
    }
    return {serving, funnel};
}

asio::awaitable<Tailnet> probe(Cli c, std::uint16_t port) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::string> status_args{"status", "--json"};
    std::vector<std::string> serve_args{"serve", "status", "--json"};
    // Both commands run at the same time, each with its own copy of `c`. A failed command comes
    // back as a value, not an exception, so it does not cancel the other.
    auto [status, serve] = co_await (cli_json(c, std::move(status_args)) && cli_json(c, std::move(serve_args)));

    Tailnet t;
    if (!status) {
        t.error = status.error().text();
        co_return t;
    }
    // "Running" leaves the error unset. Any other state sets it, "Stopped" for instance giving
    // "Tailscale is stopped", but reading goes on, so a record can carry both an error and a host.
    const json* state = member(*status, "BackendState");
    if (!state || !state->is_string()) {
        t.error = "Tailscale isn't running";
    } else if (auto s = state->get<std::string>(); s == "Running") {
    } else if (s == "NoState" || s == "NeedsLogin") {
        t.error = "Tailscale isn't signed in";
    } else {
        t.error = "Tailscale is " + utf8::to_lower(s);
    }
    const json* self = member(*status, "Self");
    const json* dns = self ? member(*self, "DNSName") : nullptr;
    if (dns && dns->is_string()) {
        std::string host = dns->get<std::string>();
        // The final dot has to go before the host is compared with the serve keys and put in the
        // URL. A name of nothing but dots leaves both unset.
        while (!host.empty() && host.back() == '.')
            host.pop_back();
        if (!host.empty()) {
            t.url = "https://" + host + ":" + std::to_string(port);
            t.host = std::move(host);
        }
    }
    if (!serve) {
        // An error from the backend state is kept in preference to this one.
        if (!t.error) t.error = serve.error().text();
    } else {
        std::tie(t.serving, t.funnel) = serve_state(*serve, t.host, port);
    }
    co_return t;
}

asio::awaitable<Result<Tailnet>> set_serving(Cli c, std::uint16_t port, bool want) {
    const std::string flag = https_flag(port);
    Tailnet before = co_await probe(c, port);
    // Funnel goes off first whichever way the switch goes, and a failure here stops before any
    // serve command.
    if (before.funnel) {
        std::vector<std::string> args{"funnel", flag, "off"};
        if (auto st = co_await run_step(c, std::move(args)); !st) co_return fail(std::move(st.error()));
    }
    if (want) {
        if (!before.host)
            co_return fail(before.error ? *before.error
                                        : "Tailscale is not reporting this machine's name (is MagicDNS on?)");
        // `before` was read ahead of the funnel command, so once that has run its `serving` no
        // longer counts as proof and serve is issued again.
        if (!before.serving || before.funnel) {
            std::vector<std::string> args{"serve", "--bg", flag, serve_target(port)};
            if (auto st = co_await run_step(c, std::move(args)); !st) co_return fail(std::move(st.error()));
        }
    } else if (before.serving || before.funnel) {
        std::vector<std::string> args{"serve", flag, "off"};
        if (auto st = co_await run_step(c, std::move(args)); !st) co_return fail(std::move(st.error()));
    }
    // A command that exits with success is not taken as proof; the state is read afresh, and
    // Funnel still being on is an error for either value of `want`.
    Tailnet after = co_await probe(c, port);
    if (after.funnel)
        co_return fail("Funnel is still exposing the port to the internet: run 'tailscale serve reset' by hand");
    if (want && !after.serving)
        co_return fail("the port is not being served; if HTTPS certificates are off, enable them at " +
                       std::string(kDnsSettings));
    co_return after;
}

}  // namespace tarnwell::tailnet
