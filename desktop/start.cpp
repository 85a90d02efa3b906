/*
 * Brings up the connection that the page waits for, by attaching to a running engine or hosting
 * one, and publishes the address and token or the failure. When hosting, the same task goes on to
 * announce what the engine finishes; when attached or failed, it ends after publishing. A retry
 * from connection_command() runs the whole task again, and quit_task() stops builds through the
 * engine handle stored here.
 */
#include "desktop/start.hpp"

#include <cstdio>

#include "base/async.hpp"
#include "host/host.hpp"

namespace tarnwell::desktop {

namespace {

std::string loopback(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace

asio::awaitable<void> start_task(std::shared_ptr<const StartContext> ctx) {
    auto& shared = *ctx->shared;
    if (auto local = co_await host::running(ctx->data_dir, ctx->runtime->pool())) {
        // Another process hosts the engine: this one only shows it, and never notifies or stops its builds.
        std::fprintf(stderr, "tarnwell: attached to the engine at %s (process %u)\n", loopback(local->port).c_str(),
                     static_cast<unsigned>(local->pid));
        // Called before the outcome is published, and once per start, so a retry calls it again.
        if (ctx->decided) ctx->decided(true);
        shared.state.publish(Connection{loopback(local->port), local->token});
        co_return;
    }
    if (ctx->decided) ctx->decided(false);
    auto hosted = co_await host::host(ctx->data_dir, *ctx->runtime, ctx->options);
    if (!hosted) {
        std::fprintf(stderr, "tarnwell: the engine did not start: %s\n", hosted.error().text().c_str());
        shared.state.publish(StartFailed{hosted.error().text()});
        co_return;
    }
    std::fprintf(stderr, "tarnwell: hosting the engine at %s\n", loopback(hosted->port).c_str());
    shared.state.publish(Connection{loopback(hosted->port), hosted->token});
    shared.hosted->store(true, std::memory_order_release);
    shared.set_engine(hosted->engine);
    auto rx = hosted->engine->finished().subscribe();
    // The name lookup takes no ownership of the engine: once the engine is gone it answers
    // nullopt, as it does for an unknown id.
    std::weak_ptr<engine::Engine> weak = hosted->engine;
    ProjectName name = [weak](const std::string& id) -> std::optional<std::string> {
        auto e = weak.lock();
        if (!e) return std::nullopt;
        auto p = e->projects()->find(id);
        if (!p) return std::nullopt;
        return p->name;
    };
    co_await announce(std::move(rx), std::move(name), ctx->show);
}

void start_engine(std::shared_ptr<const StartContext> ctx) {
    auto strand = ctx->runtime->strand();
    // Posted, so the caller (which may hold the connection state's lock) never runs the task inline.
    asio::post(strand, [ctx, strand] { spawn(strand, start_task(ctx), "the engine start"); });
}

asio::awaitable<Result<Connection>> connection_command(std::shared_ptr<const StartContext> ctx) {
    // Used only if the last start failed. It looks for a running engine afresh, so a retry can
    // attach where the earlier attempt tried to host.
    std::function<void()> again = [ctx] { start_engine(ctx); };
    co_return co_await connection(ctx->shared, std::move(again));
}

asio::awaitable<void> quit_task(std::shared_ptr<Shared> shared, std::function<void(int)> exit) {
    // The handle is empty when attached, before hosting has begun and after a failed start; then
    // there are no builds of this process to stop and exit follows at once.
    if (auto e = shared->engine()) co_await e->stop_builds();
    exit(0);
}

}  // namespace tarnwell::desktop
