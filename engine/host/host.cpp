// The lock file and hosting.
#include "host/host.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "api/api.hpp"
#include "base/async.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/machine.hpp"

namespace tarnwell::host {

namespace fs = std::filesystem;

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(3);

fs::path lock_path(const fs::path& data_dir) {
    return data_dir / "engine.json";
}

// Soft to hard, so that the API's connection cap (a share of the soft limit) is as high as it may be. Where
// the soft limit may not pass OPEN_MAX whatever the hard one says (macOS, with an unlimited hard limit), it
// goes to OPEN_MAX; a refusal leaves the limit as it was.
void raise_file_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
    [[maybe_unused]] const rlim_t was = r.rlim_cur;
    r.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &r) == 0) return;
#ifdef OPEN_MAX
    if (was < OPEN_MAX && OPEN_MAX < r.rlim_max) {
        r.rlim_cur = OPEN_MAX;
        setrlimit(RLIMIT_NOFILE, &r);
    }
#endif
}

// Created new with mode 0600 from the first byte, so the token is never readable by others.
Status write_lock(const fs::path& path, const std::string& text) {
    std::error_code ignored;
    fs::remove(path, ignored);
    auto fd = files::create_new(path, 0600);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (auto written = files::write_all(fd->get(), text); !written) return written;
    return fd->close();
}

}  // namespace

std::string local_json(const Local& l) {
    nlohmann::ordered_json j;
    j["port"] = l.port;
    j["token"] = l.token;
    j["pid"] = l.pid;
    return doc::json::dump(j);
}

Result<Local> parse_local(std::string_view text) {
    try {
        auto j = nlohmann::json::parse(text);
        if (!j.is_object()) return fail("engine.json is not an object");
        const auto& port = j.at("port");
        const auto& token = j.at("token");
        const auto& pid = j.at("pid");
        if (!port.is_number_unsigned() || port.get<std::uint64_t>() > 65535 || !token.is_string() ||
            !pid.is_number_unsigned() || pid.get<std::uint64_t>() > 0xffffffffu)
            return fail("engine.json holds a value of the wrong type");
        return Local{port.get<std::uint16_t>(), token.get<std::string>(), pid.get<std::uint32_t>()};
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

asio::awaitable<std::optional<Local>> running(fs::path data_dir, asio::thread_pool& pool) {
    auto read_lock = [p = lock_path(data_dir)]() -> std::optional<std::string> {
        auto text = files::read_all(p);
        if (!text) return std::nullopt;
        return std::move(*text);
    };
    auto text = co_await offload(pool, std::move(read_lock));
    if (!text) co_return std::nullopt;
    auto local = parse_local(*text);
    if (!local) co_return std::nullopt;
    http::Client client(pool, std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit));
    auto req = client.request("GET", "http://127.0.0.1:" + std::to_string(local->port) + "/api/me");
    req.header("Authorization", "Bearer " + local->token);
    auto answer = co_await std::move(req).send();
    if (!answer) co_return std::nullopt;
    try {
        auto j = nlohmann::json::parse(answer->body);
        if (j.is_object() && j.contains("scope") && j["scope"] == "admin") co_return *local;
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

asio::awaitable<Result<Hosted>> host(fs::path data_dir, Runtime& runtime, engine::Options options) {
    raise_file_limit();
    if (auto other = co_await running(data_dir, runtime.pool())) {
        co_return fail("Tarnwell is already running here (process " + std::to_string(other->pid) + ", port " +
                       std::to_string(other->port) + ")");
    }
    auto open_engine = [&data_dir, &runtime, &options] {
        return engine::Engine::open(data_dir, runtime, std::move(options));
    };
    auto opened = co_await offload(runtime.pool(), std::move(open_engine));
    if (!opened) co_return fail(std::move(opened.error()));
    auto engine = std::move(*opened);
    const auto port = engine->settings().port;
    auto listener = api::bind(runtime.executor(), port);
    if (!listener) {
        co_return fail(std::move(listener.error())
                           .context("is something else using port " + std::to_string(port) + "? (set another in " +
                                    engine->data_dir().string() + "/config.yml)"));
    }
    // A data directory from an earlier version may hold the admin token under the name it gave it then.
    engine->store().delete_tokens_named("admin", kThisMachine);
    if (kEarlierMachineName != kThisMachine) engine->store().delete_tokens_named("admin", kEarlierMachineName);
    auto made = engine->create_token(kThisMachine, "admin", {});
    if (!made) co_return fail(std::move(made.error()));
    const auto bound = listener->local_endpoint().port();
    Local local{bound, made->second, static_cast<std::uint32_t>(::getpid())};
    const auto path = lock_path(engine->data_dir());
    const auto text = local_json(local);
    auto write = [path, text] { return write_lock(path, text); };
    auto written = co_await offload(runtime.pool(), std::move(write));
    if (!written) co_return fail(std::move(written.error()));
    engine->loops().start();
    spawn(
        runtime.strand(),
        [](asio::ip::tcp::acceptor l, std::shared_ptr<engine::Engine> e) -> asio::awaitable<void> {
            auto err = co_await api::serve(std::move(l), std::move(e));
            std::fprintf(stderr, "tarnwell: the API stopped: %s\n", err.text().c_str());
        }(std::move(*listener), engine),
        "the API server");
    co_return Hosted{std::move(engine), bound, std::move(made->second)};
}

void stopped(const fs::path& data_dir) {
    std::error_code ignored;
    fs::remove(lock_path(data_dir), ignored);
}

}  // namespace tarnwell::host
