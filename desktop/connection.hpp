// The connection state between the engine start task and the window's page: none while a start is under
// way, then the engine's address and admin token, or the text of the start's failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio.hpp>

#include "base/error.hpp"
#include "base/signals.hpp"
#include "engine/engine.hpp"

namespace tarnwell::desktop {

namespace asio = boost::asio;

struct Connection {
    std::string url;  // "http://127.0.0.1:<port>"
    std::string token;
    friend bool operator==(const Connection&, const Connection&) = default;
};
// {"url":…,"token":…} in that order.
std::string connection_json(const Connection& c);

struct Starting {
    friend bool operator==(const Starting&, const Starting&) = default;
};
struct StartFailed {
    std::string text;  // the whole cause chain
    friend bool operator==(const StartFailed&, const StartFailed&) = default;
};
using ConnectionValue = std::variant<Starting, Connection, StartFailed>;

// A latest-value channel of ConnectionValue. Every operation may be called from any thread.
// - publish(v): replaces the value and wakes every waiter, except that a Connection, once there, stays for
//   the rest of the process (a late outcome is dropped).
// - retry(start): when the value is a failure, replaces it with Starting and calls `start` while still
//   holding the lock, so of several callers that saw the same failure exactly one starts again. `start`
//   must only spawn (it must not publish before it returns). Answers whether it called `start`.
// - close(): waiters answer "channel closed".
class ConnectionState {
public:
    ConnectionValue value() const;
    void publish(ConnectionValue v);
    bool retry(const std::function<void()>& start);
    void close();

    // The value once it is not Starting: the connection, or the failure's text ("channel closed" when
    // closed first). Waits as long as it takes.
    asio::awaitable<Result<Connection>> settled();
    // How many settled() calls are waiting now (for tests and checks).
    int waiting() const;

private:
    mutable std::mutex mu_;
    ConnectionValue value_;  // guarded by mu_
    bool closed_ = false;    // guarded by mu_
    int waiting_ = 0;        // guarded by mu_
    Watch changed_{0};
};

// The application's shared state, one per process.
struct Shared {
    ConnectionState state;
    // Set (release) once this process hosts the engine, before the engine slot is filled.
    std::shared_ptr<std::atomic<bool>> hosted = std::make_shared<std::atomic<bool>>(false);

    std::shared_ptr<engine::Engine> engine() const;
    void set_engine(std::shared_ptr<engine::Engine> e);

private:
    mutable std::mutex engine_mu_;            // held only to copy or store the handle
    std::shared_ptr<engine::Engine> engine_;  // guarded by engine_mu_; set only when hosting
};

// The page command "connection": a failed start is retried first (through `start`, see
// ConnectionState::retry), then the answer is the settled value.
asio::awaitable<Result<Connection>> connection(std::shared_ptr<Shared> shared, std::function<void()> start);

}  // namespace tarnwell::desktop
