/*
 * Carries the outcome of an engine start from the task that publishes it to the coroutines waiting
 * in settled(). Each change is made under the mutex and the counter is bumped after the lock is
 * released, so a woken waiter finds the new value in place. A failure stays, and answers every
 * waiter, until retry() puts Starting back.
 */
#include "desktop/connection.hpp"

#include <nlohmann/json.hpp>

namespace tarnwell::desktop {

std::string connection_json(const Connection& c) {
    nlohmann::ordered_json j;
    j["url"] = c.url;
    j["token"] = c.token;
    return j.dump();
}

ConnectionValue ConnectionState::value() const {
    std::lock_guard lock(mu_);
    return value_;
}

void ConnectionState::publish(ConnectionValue v) {
    {
        std::lock_guard lock(mu_);
        if (std::holds_alternative<Connection>(value_)) return;
        value_ = std::move(v);
    }
    changed_.bump();
}

bool ConnectionState::retry(const std::function<void()>& start) {
    {
        std::lock_guard lock(mu_);
        if (!std::holds_alternative<StartFailed>(value_)) return false;
        value_ = Starting{};
        // mu_ is not recursive: a publish() from inside start would lock a mutex its own thread
        // already holds.
        start();
    }
    changed_.bump();
    return true;
}

void ConnectionState::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    changed_.bump();
}

asio::awaitable<Result<Connection>> ConnectionState::settled() {
    for (;;) {
        // Read the counter before the value: a publish after the look bumps it, so the wait returns.
        const auto seen = changed_.value();
        {
            std::lock_guard lock(mu_);
            if (auto* c = std::get_if<Connection>(&value_)) co_return *c;
            if (auto* f = std::get_if<StartFailed>(&value_)) co_return fail(f->text);
            // Tested last, so a connection or failure that is already there is still answered
            // after close().
            if (closed_) co_return fail("channel closed");
            ++waiting_;
        }
        // This bounds one wait, not the whole call: when it passes, the loop looks again and waits
        // anew.
        const auto until = std::chrono::steady_clock::now() + std::chrono::hours(24);
        co_await changed_.wait_changed(seen, until);
        {
            std::lock_guard lock(mu_);
            --waiting_;
        }
    }
}

int ConnectionState::waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
}

std::shared_ptr<engine::Engine> Shared::engine() const {
    std::lock_guard lock(engine_mu_);
    return engine_;
}

void Shared::set_engine(std::shared_ptr<engine::Engine> e) {
    std::lock_guard lock(engine_mu_);
    engine_ = std::move(e);
}

asio::awaitable<Result<Connection>> connection(std::shared_ptr<Shared> shared, std::function<void()> start) {
    // The result is not needed: when nothing had failed, settled() waits or answers at once.
    shared->state.retry(start);
    co_return co_await shared->state.settled();
}

}  // namespace tarnwell::desktop
