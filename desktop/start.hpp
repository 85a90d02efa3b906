// The engine start task (attach to the engine that serves the data directory, or host it) and the quit task.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio.hpp>

#include "base/runtime.hpp"
#include "desktop/announce.hpp"
#include "desktop/connection.hpp"

namespace tarnwell::desktop {

namespace asio = boost::asio;

struct StartContext {
    std::shared_ptr<Shared> shared;
    std::filesystem::path data_dir;
    Runtime* runtime = nullptr;  // outlives every task
    Show show;                   // a finished run's notification; called on an io thread, must not block
    engine::Options options;     // how a hosted engine is opened
    // Told on an io thread, before a hosted engine is opened, whether this copy attached (true) or hosts; once
    // per start, so again after a failed start is tried anew. Must not block.
    std::function<void(bool attached)> decided;
};

// Attaches (the lock file's engine answers) or hosts, and publishes the outcome. When hosting, then sets
// the hosted flag, fills the engine slot and announces finished runs for the rest of the process.
asio::awaitable<void> start_task(std::shared_ptr<const StartContext> ctx);
// Spawns start_task and returns at once; never runs any of it on the calling thread.
void start_engine(std::shared_ptr<const StartContext> ctx);
// The connection command with its retry through start_engine.
asio::awaitable<Result<Connection>> connection_command(std::shared_ptr<const StartContext> ctx);

// Stops the builds of a hosted engine (nothing when attached or not started), then calls exit(0).
asio::awaitable<void> quit_task(std::shared_ptr<Shared> shared, std::function<void(int)> exit);

}  // namespace tarnwell::desktop
