// Signals shared across the engine's tasks: a notify signal with one pending wake-up, a latest-value
// counter, a broadcast ring, and an asynchronous mutex.
//
// Common rules:
// - Every operation that does not return an awaitable may be called from any thread.
// - Waits take a deadline on the real steady clock (see base/clock.hpp: waiting is never faked).
// - Cancelling a waiting coroutine makes its wait throw boost::system::system_error (operation_aborted) and
//   takes nothing from the signal: a permit, a value or a lock stays for the next waiter.
// - No plain mutex is held across a co_await; the mutexes below guard a few statements each.
// - The signals must outlive every wait on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/locks.hpp"

namespace tarnwell {

namespace asio = boost::asio;

using Deadline = std::chrono::steady_clock::time_point;

namespace detail {

// Asio's channel keeps values beyond the first in a std::deque, which allocates a block of several hundred
// bytes as soon as it is made. A one-slot channel of equal knocks never stores beyond the first, and a list
// allocates only when used, so each waiter (one per long poll) carries none of it.
template <class... Signatures>
struct KnockTraits : asio::experimental::channel_traits<Signatures...> {
    template <class... New>
    struct rebind {
        using other = KnockTraits<New...>;
    };
    template <class Element>
    struct container {
        using type = std::list<Element>;
    };
};

// One suspended waiter. Signals and the waiter's own timer only knock on its one-slot channel; the waiter
// then re-reads the signal's state under its lock, so a knock that is lost or doubled changes nothing.
class Wakeup {
public:
    explicit Wakeup(asio::any_io_executor ex) : ch_(std::move(ex), 1) {}
    void wake() { ch_.try_send(boost::system::error_code{}); }
    // Returns after a knock or at the deadline, whichever is first; may return early without cause.
    static asio::awaitable<void> sleep(std::shared_ptr<Wakeup> self, Deadline deadline);

private:
    asio::experimental::basic_concurrent_channel<asio::any_io_executor, KnockTraits<>, void(boost::system::error_code)>
        ch_;
};

using WaiterList = std::vector<std::shared_ptr<Wakeup>>;

}  // namespace detail

// The notify signal (the scheduler's wake, the poll loop's poke).
// - fire(): stores the permit (at most one: firing again before a wait adds nothing) and wakes the waiter
//   that has waited longest, if any.
// - wait(deadline): takes the permit and answers true, at once when one is stored; answers false at the
//   deadline when none came. A fire raced against the deadline is never lost: either this wait answers true
//   or the permit stays for the next wait. Several waiters may wait; each permit releases one of them.
class Notify {
public:
    void fire();
    asio::awaitable<bool> wait(Deadline deadline);

private:
    Mutex mu_;
    bool permit_ TW_GUARDED_BY(mu_) = false;
    detail::WaiterList waiters_ TW_GUARDED_BY(mu_);  // oldest first
};

// The latest-value signal (the change sequence from 1, the log signal from 0): a 64-bit counter.
// - bump(): adds 1 and wakes every waiter; answers the new value.
// - wait_changed(seen, deadline): answers the current value as soon as it differs from `seen` (at once when it
//   already does), or the value it has at the deadline. Waiters see the newest value and may skip values in
//   between; a bump after the call began is never missed.
// - wait_either: the same over two signals at once (the job-log long poll waits on the log signal and the change
//   sequence); answers both current values when either differs from its `seen`, or at the deadline.
class Watch {
public:
    explicit Watch(std::uint64_t initial) : value_(initial) {}

    std::uint64_t value() const;
    std::uint64_t bump();
    asio::awaitable<std::uint64_t> wait_changed(std::uint64_t seen, Deadline deadline);
    static asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> wait_either(Watch& a, std::uint64_t seen_a,
                                                                                Watch& b, std::uint64_t seen_b,
                                                                                Deadline deadline);

private:
    // Answers the value when it differs from `seen`; otherwise registers w (once) and answers nothing.
    std::optional<std::uint64_t> check_or_register(std::uint64_t seen, const std::shared_ptr<detail::Wakeup>& w);
    void unregister(const std::shared_ptr<detail::Wakeup>& w);

    mutable Mutex mu_;
    std::uint64_t value_ TW_GUARDED_BY(mu_);
    detail::WaiterList waiters_ TW_GUARDED_BY(mu_);
};

// The broadcast ring (finished runs): keeps the newest `capacity` entries.
// - send(v): appends v, dropping the oldest entry beyond the capacity, and wakes the receivers.
// - subscribe(): a receiver that sees only entries sent after this call.
// - Receiver::recv(deadline): the receiver's next entry, waiting for one until the deadline (nothing then). A
//   receiver that fell behind by more than the capacity skips to the oldest kept entry.
// Receivers may outlive the broadcast; a receiver is used by one task at a time and outlives its recv.
template <class T>
class Broadcast {
    struct State {
        explicit State(std::size_t cap) : capacity(cap) {}
        const std::size_t capacity;
        Mutex mu;
        std::deque<T> ring TW_GUARDED_BY(mu);
        std::uint64_t first_seq TW_GUARDED_BY(mu) = 0;  // sequence number of ring.front()
        Watch sent{0};                                  // bumped after each send, once the entry is in the ring
    };

public:
    static constexpr std::size_t kKept = 32;

    explicit Broadcast(std::size_t capacity = kKept) : state_(std::make_shared<State>(capacity)) {}

    void send(T value) {
        {
            MutexLock lock(state_->mu);
            state_->ring.push_back(std::move(value));
            while (state_->ring.size() > state_->capacity) {
                state_->ring.pop_front();
                ++state_->first_seq;
            }
        }
        state_->sent.bump();
    }

    class Receiver {
    public:
        // The next entry without waiting, or nothing.
        std::optional<T> try_recv() {
            MutexLock lock(state_->mu);
            if (next_ < state_->first_seq) next_ = state_->first_seq;
            if (next_ >= state_->first_seq + state_->ring.size()) return std::nullopt;
            return state_->ring[static_cast<std::size_t>(next_++ - state_->first_seq)];
        }

        asio::awaitable<std::optional<T>> recv(Deadline deadline) {
            for (;;) {
                // Read the count before looking: a send after the look bumps it, so the wait below returns.
                auto seen = state_->sent.value();
                if (auto v = try_recv()) co_return v;
                if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
                co_await state_->sent.wait_changed(seen, deadline);
            }
        }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<State> s, std::uint64_t next) : state_(std::move(s)), next_(next) {}
        std::shared_ptr<State> state_;
        std::uint64_t next_;  // sequence number of the next entry this receiver takes
    };

    Receiver subscribe() {
        MutexLock lock(state_->mu);
        return Receiver(state_, state_->first_seq + state_->ring.size());
    }

private:
    std::shared_ptr<State> state_;
};

// The asynchronous mutex (the per-project fetch lock, the vault's sign-in lock), held across co_await.
// - lock(): waits until the mutex is free and answers a guard; waiters are served in order.
// - The guard releases when destroyed, on every path: return, exception, cancellation of the holder.
// - A waiter cancelled before it got the mutex never holds it.
// - Not reentrant: locking it again while holding it waits forever.
// - Members it guards are annotated TW_GUARDED_BY it; a scope that holds a guard declares a Held just after
//   it, which is how the analysis learns of a lock that a co_await answered.
class TW_CAPABILITY("async mutex") AsyncMutex {
public:
    explicit AsyncMutex(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    class [[nodiscard]] Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), keep_(std::move(o.keep_)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
                keep_ = std::move(o.keep_);
            }
            return *this;
        }
        ~Guard() { release(); }
        bool owns() const { return m_ != nullptr; }

    private:
        friend class AsyncMutex;
        friend class AsyncMutexMap;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        void release();
        AsyncMutex* m_ = nullptr;
        std::shared_ptr<AsyncMutex> keep_;  // set when the mutex lives in a map
    };

    asio::awaitable<Guard> lock();

    // Declares to the analysis, for its scope, that `guard` holds `mu`; aborts when it does not. Declared after
    // the guard, it ends before the guard does. Moving the guard out or resetting it inside that scope is
    // beyond what the analysis sees.
    class TW_SCOPED_CAPABILITY Held {
    public:
        Held(AsyncMutex& mu, const Guard& guard) TW_ACQUIRE(mu);
        ~Held() TW_RELEASE() {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
    };

private:
    // Holding the mutex is the one slot being full; waiters are senders queued on the channel.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// One asynchronous mutex per key (per project id), made on first use and never removed, so two tasks locking
// the same key always share one mutex.
class AsyncMutexMap {
public:
    explicit AsyncMutexMap(asio::any_io_executor ex) : ex_(std::move(ex)) {}

    std::shared_ptr<AsyncMutex> get(const std::string& key);
    // The key's mutex, locked; the guard keeps the mutex alive.
    asio::awaitable<AsyncMutex::Guard> lock(std::string key);

private:
    asio::any_io_executor ex_;
    Mutex mu_;  // held only for the lookup
    std::map<std::string, std::shared_ptr<AsyncMutex>> map_ TW_GUARDED_BY(mu_);
};

}  // namespace tarnwell
