// Hosting: finding the engine that already serves a data directory, or becoming it.
//
// The lock file `engine.json` in the data directory names the serving process: compact JSON with the
// keys port, token, pid in that order, mode 0600 from its first byte. It exists from a successful
// `host` until `stopped`; a process that dies leaves it behind, and the next `running` sees no admin
// answer on its port and counts it as no engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "engine/engine.hpp"

namespace tarnwell::host {

namespace asio = boost::asio;

// The content of engine.json.
struct Local {
    std::uint16_t port = 0;
    std::string token;
    std::uint32_t pid = 0;
    friend bool operator==(const Local&, const Local&) = default;
};

// {"port":…,"token":…,"pid":…}
std::string local_json(const Local& l);
// Any key order, other keys ignored; a missing key or a wrong type is an error.
Result<Local> parse_local(std::string_view text);

struct Hosted {
    std::shared_ptr<engine::Engine> engine;
    std::uint16_t port = 0;
    std::string token;  // the admin token named kThisMachine
};

// The engine that serves the data directory, when one answers /api/me (3 s at most) with scope admin
// for the lock file's token. Never fails: every trouble is none.
asio::awaitable<std::optional<Local>> running(std::filesystem::path data_dir, asio::thread_pool& pool);

// Hosts the engine on the data directory: opens it (on the blocking pool: it waits for the login
// environment), binds 127.0.0.1 on the configured port, replaces the admin token kThisMachine (and one
// of the name earlier versions gave it), writes the
// lock file, starts the loops and spawns the API server. Raises the soft limit of open files to the
// hard one first. The runtime must be running and outlive the engine.
asio::awaitable<Result<Hosted>> host(std::filesystem::path data_dir, Runtime& runtime, engine::Options options = {});

// Removes the lock file, ignoring every error.
void stopped(const std::filesystem::path& data_dir);

}  // namespace tarnwell::host
