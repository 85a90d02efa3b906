#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/runtime.hpp"
#include "base/signals.hpp"
#include "support/wait.hpp"

namespace tarnwell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every wait in these tests ends well before this; reaching it means a wake-up was lost.
constexpr auto kLimit = 60s;

// A hung coroutine would leave frames pointing at this test's locals, so a result that never comes ends the
// program rather than the test.
template <class T>
T get(std::future<T>& f) {
    if (f.wait_for(kLimit) != std::future_status::ready) {
        std::fprintf(stderr, "a coroutine did not finish in time\n");
        std::abort();
    }
    return f.get();
}

asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

class Signals : public ::testing::Test {
protected:
    Signals() { rt_.start(); }

    // Takes an awaitable, or a function answering one (a capturing lambda coroutine is safe only when co_spawn
    // moves it into the frame).
    template <class A>
    auto spawn_on(A aw) {
        return asio::co_spawn(rt_.strand(), std::move(aw), asio::use_future);
    }
    template <class A>
    auto run(A aw) {
        auto f = spawn_on(std::move(aw));
        return get(f);
    }

    // A coroutine on a strand of its own, with a cancellation signal that is emitted on that strand.
    template <class T>
    struct Cancellable {
        asio::strand<asio::io_context::executor_type> strand;
        std::unique_ptr<asio::cancellation_signal> sig = std::make_unique<asio::cancellation_signal>();
        std::future<T> result;
        void cancel() {
            std::promise<void> done;
            asio::post(strand, [&] {
                sig->emit(asio::cancellation_type::terminal);
                done.set_value();
            });
            done.get_future().wait();
        }
    };
    template <class A>
    auto spawn_cancellable(A aw) {
        using Fut = decltype(spawn_on(std::move(aw)));
        using T = decltype(std::declval<Fut>().get());
        Cancellable<T> c{rt_.strand()};
        c.result =
            asio::co_spawn(c.strand, std::move(aw), asio::bind_cancellation_slot(c.sig->slot(), asio::use_future));
        return c;
    }

    static bool aborted(std::future<bool>& f) {
        if (f.wait_for(kLimit) != std::future_status::ready) std::abort();
        try {
            f.get();
        } catch (const boost::system::system_error& e) {
            return e.code() == asio::error::operation_aborted;
        }
        return false;
    }

    Runtime rt_{4};
};

// ---- Notify ----

TEST_F(Signals, NotifyKeepsOnePermit) {
    Notify n;
    n.fire();
    n.fire();
    EXPECT_TRUE(run(n.wait(Clock::now() + 20ms)));
    EXPECT_FALSE(run(n.wait(Clock::now() + 20ms)));  // the second fire added nothing
    // A permit fired after a wait gave up is kept for the next wait.
    n.fire();
    EXPECT_TRUE(run(n.wait(Clock::now())));
    EXPECT_FALSE(run(n.wait(Clock::now())));
}

TEST_F(Signals, NotifyWakesWaitersOnePermitEach) {
    Notify n;
    std::atomic<int> woken{0};
    auto waiter = [&]() -> asio::awaitable<bool> {
        bool got = co_await n.wait(Clock::now() + kLimit);
        ++woken;
        co_return got;
    };
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(spawn_on(waiter));
    for (int i = 1; i <= 3; ++i) {
        n.fire();
        ASSERT_TRUE(testing::wait_until([&] { return woken.load() >= i; }));
        EXPECT_EQ(woken.load(), i);
    }
    for (auto& w : waiters)
        EXPECT_TRUE(get(w));
}

struct Tally {
    int lost = 0;   // a fire that no wait took
    int extra = 0;  // a wait that answered true without a fire
    int stuck = 0;  // the posted fire never ran
};

// Each round fires from another io thread while this lane waits with a deadline of a few microseconds, so
// the fire, the timer and the wait's own checks interleave in every order.
asio::awaitable<Tally> notify_lane(asio::io_context& io, int rounds) {
    Notify n;
    std::atomic<int> fired{0};
    Tally t;
    for (int i = 0; i < rounds; ++i) {
        asio::post(io, [&] {
            n.fire();
            fired.fetch_add(1, std::memory_order_release);
        });
        bool got = co_await n.wait(Clock::now() + std::chrono::microseconds((i * 7) % 60));
        for (int spins = 0; fired.load(std::memory_order_acquire) <= i; ++spins) {
            if (spins > 1'000'000) {
                ++t.stuck;
                co_return t;
            }
            co_await yield();
        }
        if (!got) got = co_await n.wait(Clock::now());
        if (!got) ++t.lost;
        if (co_await n.wait(Clock::now())) ++t.extra;
    }
    co_return t;
}

TEST_F(Signals, NotifyLosesNoPermitRacingItsDeadline) {
    std::vector<std::future<Tally>> lanes;
    for (int lane = 0; lane < 4; ++lane)
        lanes.push_back(spawn_on(notify_lane(rt_.io(), 5000)));
    for (auto& f : lanes) {
        auto t = get(f);
        EXPECT_EQ(t.lost, 0);
        EXPECT_EQ(t.extra, 0);
        EXPECT_EQ(t.stuck, 0);
    }
}

TEST_F(Signals, NotifyCancelledWaiterTakesNothing) {
    Notify n;
    auto c = spawn_cancellable(n.wait(Clock::now() + kLimit));
    c.cancel();
    EXPECT_TRUE(aborted(c.result));
    n.fire();
    EXPECT_TRUE(run(n.wait(Clock::now())));
}

TEST_F(Signals, NotifyCancelledWaiterPassesTheWakeOn) {
    // A fire knocks on the oldest waiter; when that waiter is being cancelled at the same moment, the permit
    // must still wake the other waiter rather than wait for its deadline.
    int late = 0;
    for (int round = 0; round < 2000 && late == 0; ++round) {
        Notify n;
        auto strand = rt_.strand();
        asio::cancellation_signal sig;
        auto a = asio::co_spawn(strand, n.wait(Clock::now() + kLimit),
                                asio::bind_cancellation_slot(sig.slot(), asio::use_future));
        const auto b_deadline = Clock::now() + 10s;
        auto b = asio::co_spawn(strand, n.wait(b_deadline), asio::use_future);
        // Both have registered, a first, once a handler posted after them has run on their strand.
        std::promise<void> registered;
        asio::post(strand, [&] { registered.set_value(); });
        registered.get_future().wait();

        asio::post(strand, [&] { sig.emit(asio::cancellation_type::terminal); });
        n.fire();
        if (a.wait_for(kLimit) != std::future_status::ready) std::abort();
        bool a_got = false;
        try {
            a_got = a.get();
        } catch (const boost::system::system_error&) {
        }
        if (a_got) n.fire();  // a took the permit before its cancel: b needs one of its own
        EXPECT_TRUE(get(b));
        if (Clock::now() >= b_deadline) ++late;  // woken only by its own deadline
    }
    EXPECT_EQ(late, 0);
}

// ---- Watch ----

TEST_F(Signals, WatchAnswersTheNewestValue) {
    Watch seq(1);
    Watch log(0);
    EXPECT_EQ(seq.value(), 1u);
    EXPECT_EQ(log.value(), 0u);
    seq.bump();
    seq.bump();
    EXPECT_EQ(seq.bump(), 4u);
    EXPECT_EQ(run(seq.wait_changed(1, Clock::now() + kLimit)), 4u);  // skips 2 and 3
    EXPECT_EQ(run(seq.wait_changed(4, Clock::now() + 20ms)), 4u);    // the deadline, unchanged
}

asio::awaitable<int> watch_lane(asio::io_context& io, int rounds) {
    Watch w(1);
    int missed = 0;
    for (int i = 0; i < rounds; ++i) {
        auto seen = w.value();
        // The bump lands anywhere from before the waiter registers to after it sleeps.
        asio::post(io, [&] { w.bump(); });
        auto deadline = Clock::now() + 10s;
        co_await w.wait_changed(seen, deadline);
        // Only a missed bump lets the wait run into its deadline (the bump itself comes within microseconds).
        if (Clock::now() >= deadline) {
            ++missed;
            break;
        }
    }
    co_return missed;
}

TEST_F(Signals, WatchMissesNoBumpRacingTheWait) {
    std::vector<std::future<int>> lanes;
    for (int lane = 0; lane < 4; ++lane)
        lanes.push_back(spawn_on(watch_lane(rt_.io(), 2500)));
    for (auto& f : lanes)
        EXPECT_EQ(get(f), 0);
}

TEST_F(Signals, WatchBumpWakesEveryWaiter) {
    Watch w(1);
    constexpr int kWaiters = 50;
    std::vector<std::future<std::uint64_t>> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.push_back(spawn_on(w.wait_changed(1, Clock::now() + kLimit)));
    w.bump();
    for (auto& f : waiters)
        EXPECT_EQ(get(f), 2u);
}

TEST_F(Signals, WatchWaitsOnTwoAtOnce) {
    struct Case {
        std::string name;
        int bump_log, bump_seq;
        std::pair<std::uint64_t, std::uint64_t> want;
    };
    const Case cases[] = {
        {"log output", 1, 0, {1, 7}},
        {"a change", 0, 1, {0, 8}},
        {"both", 2, 1, {2, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watch log(0);
        Watch seq(7);
        auto f = spawn_on(Watch::wait_either(log, 0, seq, 7, Clock::now() + kLimit));
        for (int i = 0; i < c.bump_log; ++i)
            log.bump();
        for (int i = 0; i < c.bump_seq; ++i)
            seq.bump();
        auto got = get(f);
        // The waiter may return after the first bump of several; it never misses the first.
        EXPECT_TRUE(got.first > 0 || got.second > 7);
        EXPECT_LE(got.first, c.want.first);
        EXPECT_LE(got.second, c.want.second);
        EXPECT_EQ(run(Watch::wait_either(log, c.want.first, seq, c.want.second, Clock::now())), c.want);
    }
    Watch log(0);
    Watch seq(1);
    auto quiet = run(Watch::wait_either(log, 0, seq, 1, Clock::now() + 20ms));
    EXPECT_EQ(quiet.first, 0u);
    EXPECT_EQ(quiet.second, 1u);
}

TEST_F(Signals, WatchCancelledWaiterLeavesNoTrace) {
    Watch w(1);
    auto c = spawn_cancellable(w.wait_changed(1, Clock::now() + kLimit));
    c.cancel();
    if (c.result.wait_for(kLimit) != std::future_status::ready) std::abort();
    EXPECT_THROW(c.result.get(), boost::system::system_error);
    EXPECT_EQ(w.bump(), 2u);  // nothing left registered to wake
}

// ---- Broadcast ----

TEST_F(Signals, BroadcastReceiverSeesOnlyLaterEntries) {
    Broadcast<int> b;
    b.send(1);
    b.send(2);
    auto r = b.subscribe();
    EXPECT_EQ(r.try_recv(), std::nullopt);
    b.send(3);
    auto other = b.subscribe();
    b.send(4);
    EXPECT_EQ(run(r.recv(Clock::now() + kLimit)), 3);
    EXPECT_EQ(run(r.recv(Clock::now() + kLimit)), 4);
    EXPECT_EQ(run(r.recv(Clock::now() + 20ms)), std::nullopt);
    EXPECT_EQ(other.try_recv(), 4);
    EXPECT_EQ(other.try_recv(), std::nullopt);
}

TEST_F(Signals, BroadcastLaggingReceiverSkipsToOldestKept) {
    struct Case {
        int sent;
        int first;  // what the lagging receiver reads first
    };
    const Case cases[] = {{32, 0}, {33, 1}, {40, 8}, {100, 68}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        Broadcast<int> b;
        auto r = b.subscribe();
        for (int i = 0; i < c.sent; ++i)
            b.send(i);
        std::vector<int> got;
        while (auto v = r.try_recv())
            got.push_back(*v);
        ASSERT_EQ(got.size(), 32u);
        EXPECT_EQ(got.front(), c.first);
        EXPECT_EQ(got.back(), c.sent - 1);
        // After catching up it reads new entries in order again.
        b.send(1000);
        EXPECT_EQ(r.try_recv(), 1000);
    }
}

TEST_F(Signals, BroadcastReachesWaitingReceiversFromAnotherThread) {
    constexpr int kSent = 2000;
    Broadcast<int> b;
    // Each receiver reads until the last entry; whatever it skips by lagging, what it reads only rises.
    auto reader = [](Broadcast<int>::Receiver r) -> asio::awaitable<bool> {
        int last = -1;
        while (last < kSent - 1) {
            auto v = co_await r.recv(Clock::now() + kLimit);
            if (!v || *v <= last) co_return false;
            last = *v;
        }
        co_return true;
    };
    std::vector<std::future<bool>> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(spawn_on(reader(b.subscribe())));
    std::thread sender([&] {
        for (int i = 0; i < kSent; ++i)
            b.send(i);
    });
    sender.join();
    for (auto& f : readers)
        EXPECT_TRUE(get(f));
}

// ---- AsyncMutex ----

asio::awaitable<void> locked_sections(AsyncMutex& m, asio::thread_pool& pool, std::atomic<int>& inside,
                                      std::atomic<int>& most, std::atomic<int>& done) {
    for (int i = 0; i < 200; ++i) {
        auto g = co_await m.lock();
        int now = ++inside;
        int prev = most.load();
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        // Hop to the pool and back while holding the lock: the holder resumes on another thread.
        co_await offload(pool, [] { return 0; });
        co_await yield();
        --inside;
        ++done;
    }
}

TEST_F(Signals, AsyncMutexAdmitsOneHolderAtATime) {
    AsyncMutex m(rt_.executor());
    std::atomic<int> inside{0}, most{0}, done{0};
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < 8; ++i)
        tasks.push_back(spawn_on(locked_sections(m, rt_.pool(), inside, most, done)));
    for (auto& t : tasks)
        get(t);
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(done.load(), 8 * 200);
}

TEST_F(Signals, AsyncMutexGuardReleasesWhenHolderIsCancelled) {
    AsyncMutex m(rt_.executor());
    Notify never;
    std::atomic<bool> holding{false};
    auto holder = [&]() -> asio::awaitable<bool> {
        auto g = co_await m.lock();
        holding = true;
        co_return co_await never.wait(Clock::now() + kLimit);
    };
    auto h = spawn_cancellable(holder);
    ASSERT_TRUE(testing::wait_until([&] { return holding.load(); }));
    h.cancel();
    EXPECT_TRUE(aborted(h.result));
    auto next = [&]() -> asio::awaitable<bool> {
        auto g = co_await m.lock();
        co_return g.owns();
    };
    EXPECT_TRUE(run(next));
}

TEST_F(Signals, AsyncMutexCancelledWaiterNeverHolds) {
    AsyncMutex m(rt_.executor());
    auto first = run(m.lock());
    auto waiter = [&]() -> asio::awaitable<bool> {
        auto g = co_await m.lock();
        co_return true;
    };
    auto w = spawn_cancellable(waiter);
    w.cancel();
    EXPECT_TRUE(aborted(w.result));
    first = AsyncMutex::Guard();  // release
    auto again = [&]() -> asio::awaitable<bool> {
        auto g = co_await m.lock();
        co_return g.owns();
    };
    EXPECT_TRUE(run(again));
}

TEST_F(Signals, AsyncMutexMapSharesOneMutexPerKey) {
    AsyncMutexMap locks(rt_.executor());
    EXPECT_EQ(locks.get("app"), locks.get("app"));
    EXPECT_NE(locks.get("app"), locks.get("site"));

    auto held = run(locks.lock("app"));
    EXPECT_TRUE(run(locks.lock("site")).owns());  // another key is free
    std::atomic<bool> got{false};
    auto second = spawn_on([&]() -> asio::awaitable<void> {
        auto g = co_await locks.lock("app");
        got = true;
    });
    EXPECT_FALSE(got.load());
    held = AsyncMutex::Guard();
    get(second);
    EXPECT_TRUE(got.load());
}

// A Held tells the lock analysis that its scope holds the mutex; a guard that does not hold that mutex is a
// broken invariant and ends the program rather than pass unseen.
TEST(SignalsDeathTest, AsyncMutexHeldNeedsTheGuardOfItsMutex) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    asio::io_context io;
    AsyncMutex a(io.get_executor());
    AsyncMutex b(io.get_executor());
    auto locked = asio::co_spawn(io, a.lock(), asio::use_future);
    io.run();
    auto guard = locked.get();
    { AsyncMutex::Held held(a, guard); }
    EXPECT_DEATH({ AsyncMutex::Held held(b, guard); }, "the guard does not hold this mutex");
    EXPECT_DEATH({ AsyncMutex::Held held(a, AsyncMutex::Guard()); }, "the guard does not hold this mutex");
}

}  // namespace
}  // namespace tarnwell
