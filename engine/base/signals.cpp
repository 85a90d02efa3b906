#include "base/signals.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tarnwell {

namespace detail {

namespace {

// A cancelled channel operation reports channel_cancelled; callers see what every other cancelled Asio
// operation reports.
boost::system::error_code as_aborted(boost::system::error_code ec) {
    return ec == asio::experimental::error::channel_cancelled ? asio::error::operation_aborted : ec;
}

}  // namespace

asio::awaitable<void> Wakeup::sleep(std::shared_ptr<Wakeup> self, Deadline deadline) {
    // The timer knocks on the same channel as the signals do, so there is one thing to wait on and no race of
    // two operations whose loser's result would be thrown away. Only this coroutine touches the timer.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([self](boost::system::error_code ec) {
        if (!ec) self->wake();
    });
    auto [ec] = co_await self->ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(as_aborted(ec));
}

namespace {

bool contains(const WaiterList& list, const std::shared_ptr<Wakeup>& w) {
    return std::find(list.begin(), list.end(), w) != list.end();
}

void remove(WaiterList& list, const std::shared_ptr<Wakeup>& w) {
    auto it = std::find(list.begin(), list.end(), w);
    if (it != list.end()) list.erase(it);
}

}  // namespace

}  // namespace detail

// ---- Notify ----

void Notify::fire() {
    std::shared_ptr<detail::Wakeup> w;
    {
        MutexLock lock(mu_);
        permit_ = true;
        if (!waiters_.empty()) {
            w = std::move(waiters_.front());
            waiters_.erase(waiters_.begin());
        }
    }
    if (w) w->wake();
}

asio::awaitable<bool> Notify::wait(Deadline deadline) {
    auto w = std::make_shared<detail::Wakeup>(co_await asio::this_coro::executor);

    // However the wait ends (answer, exception, the frame destroyed), w leaves the list. A waiter that was
    // knocked for a permit but leaves without it (cancelled) passes the knock on to the next waiter.
    struct Leave {
        Notify* n;
        std::shared_ptr<detail::Wakeup>* w;
        ~Leave() {
            std::shared_ptr<detail::Wakeup> next;
            {
                MutexLock lock(n->mu_);
                detail::remove(n->waiters_, *w);
                if (n->permit_ && !n->waiters_.empty()) {
                    next = std::move(n->waiters_.front());
                    n->waiters_.erase(n->waiters_.begin());
                }
            }
            if (next) next->wake();
        }
    } leave{this, &w};

    for (;;) {
        bool taken = false;
        bool expired = false;
        {
            MutexLock lock(mu_);
            taken = std::exchange(permit_, false);
            expired = !taken && std::chrono::steady_clock::now() >= deadline;
            if (!taken && !expired && !detail::contains(waiters_, w)) waiters_.push_back(w);
        }
        if (taken) co_return true;
        if (expired) co_return false;
        co_await detail::Wakeup::sleep(w, deadline);
    }
}

// ---- Watch ----

std::uint64_t Watch::value() const {
    MutexLock lock(mu_);
    return value_;
}

std::uint64_t Watch::bump() {
    detail::WaiterList woken;
    std::uint64_t v;
    {
        MutexLock lock(mu_);
        v = ++value_;
        woken.swap(waiters_);
    }
    for (auto& w : woken)
        w->wake();
    return v;
}

std::optional<std::uint64_t> Watch::check_or_register(std::uint64_t seen, const std::shared_ptr<detail::Wakeup>& w) {
    MutexLock lock(mu_);
    if (value_ != seen) return value_;
    if (!detail::contains(waiters_, w)) waiters_.push_back(w);
    return std::nullopt;
}

void Watch::unregister(const std::shared_ptr<detail::Wakeup>& w) {
    MutexLock lock(mu_);
    detail::remove(waiters_, w);
}

asio::awaitable<std::uint64_t> Watch::wait_changed(std::uint64_t seen, Deadline deadline) {
    auto w = std::make_shared<detail::Wakeup>(co_await asio::this_coro::executor);
    struct Leave {
        Watch* s;
        std::shared_ptr<detail::Wakeup>* w;
        ~Leave() { s->unregister(*w); }
    } leave{this, &w};

    for (;;) {
        // Registered under the same lock that reads the value, so a bump after this check knocks on w.
        if (auto v = check_or_register(seen, w)) co_return *v;
        if (std::chrono::steady_clock::now() >= deadline) co_return value();
        co_await detail::Wakeup::sleep(w, deadline);
    }
}

asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> Watch::wait_either(Watch& a, std::uint64_t seen_a, Watch& b,
                                                                            std::uint64_t seen_b, Deadline deadline) {
    // One waiter registered in both signals; each lock is taken on its own, never both at once.
    auto w = std::make_shared<detail::Wakeup>(co_await asio::this_coro::executor);
    struct Leave {
        Watch* a;
        Watch* b;
        std::shared_ptr<detail::Wakeup>* w;
        ~Leave() {
            a->unregister(*w);
            b->unregister(*w);
        }
    } leave{&a, &b, &w};

    for (;;) {
        bool changed = a.check_or_register(seen_a, w).has_value();
        changed = b.check_or_register(seen_b, w).has_value() || changed;
        if (changed || std::chrono::steady_clock::now() >= deadline) co_return std::pair(a.value(), b.value());
        co_await detail::Wakeup::sleep(w, deadline);
    }
}

// ---- AsyncMutex ----

void AsyncMutex::Guard::release() {
    if (!m_) return;
    // Emptying the slot lets the first queued sender (the next waiter) fill it and go on.
    m_->slot_.try_receive([](boost::system::error_code) {});
    m_ = nullptr;
    keep_.reset();
}

AsyncMutex::Held::Held(AsyncMutex& mu, const Guard& guard) {
    if (guard.m_ != &mu) {
        std::fprintf(stderr, "AsyncMutex::Held: the guard does not hold this mutex\n");
        std::abort();
    }
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto [ec] = co_await slot_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(detail::as_aborted(ec));
    co_return Guard(this);
}

std::shared_ptr<AsyncMutex> AsyncMutexMap::get(const std::string& key) {
    MutexLock lock(mu_);
    auto& m = map_[key];
    if (!m) m = std::make_shared<AsyncMutex>(ex_);
    return m;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutexMap::lock(std::string key) {
    auto m = get(key);
    auto guard = co_await m->lock();
    guard.keep_ = std::move(m);
    co_return guard;
}

}  // namespace tarnwell
