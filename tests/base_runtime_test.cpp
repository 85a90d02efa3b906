/*
 * Exercises the io runtime, the hand-over of work to its thread pool, the teardown of coroutines
 * that never finish, and the clocks. The test thread posts handlers or spawns coroutines, then
 * polls an atomic or waits on a future with a time limit, so lost work fails a test instead of
 * hanging it. Handlers write to locals of the test by reference, and the atomics they raise last
 * tell the test thread that the rest may be read. A gate that opens only when enough threads block
 * in it together shows how many io threads are really alive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/async.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/signals.hpp"
#include "support/wait.hpp"

namespace tarnwell {
namespace {

using namespace std::chrono_literals;

// Blocks each arriving thread until `count` threads are inside at once; answers false if that never happens.
class Gate {
public:
    explicit Gate(int count) : count_(count) {}
    // The wait releases mu_, which lets the next thread in. With a count of 3, arrivals 1 and 2
    // sleep, and the third makes inside_ 3, wakes both and finds its own condition already true.
    bool arrive() {
        std::unique_lock lock(mu_);
        if (++inside_ == count_) cv_.notify_all();
        return cv_.wait_for(lock, 10s, [&] { return inside_ >= count_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_;
    // Guarded by mu_ and never lowered, even after a timeout, so a gate serves one group: once
    // open it stays open.
    int inside_ = 0;
};

TEST(Runtime, RunsItsIoThreadsAtOnce) {
    EXPECT_EQ(Runtime::default_io_threads(), 2u);

    constexpr unsigned kThreads = 3;
    Runtime rt(kThreads);
    EXPECT_EQ(rt.io_threads(), kThreads);

    // Work posted before start waits for it: no io thread runs yet.
    std::atomic<bool> early{false};
    asio::post(rt.io(), [&] { early = true; });
    EXPECT_FALSE(early.load());
    rt.start();
    ASSERT_TRUE(testing::wait_until([&] { return early.load(); }));

    Gate gate(kThreads);
    std::mutex mu;
    std::set<std::thread::id> ids;
    std::atomic<int> passed{0}, on_io{0};
    for (unsigned i = 0; i < kThreads; ++i) {
        asio::post(rt.io(), [&] {
            // Both the io flag and the id are recorded before the gate, so they are complete by
            // the time `passed` is raised.
            if (rt.on_io_thread()) ++on_io;
            {
                std::lock_guard lock(mu);
                ids.insert(std::this_thread::get_id());
            }
            // Without the gate one quick thread could run all three handlers, and `ids` would hold
            // a single entry.
            if (gate.arrive()) ++passed;
        });
    }
    // The 20s limit outlasts the gate's own 10s. Once `passed` is 3 no handler touches `ids`
    // again, so it is read below without the lock.
    ASSERT_TRUE(testing::wait_until([&] { return passed.load() == static_cast<int>(kThreads); }, 20s));
    EXPECT_EQ(ids.size(), kThreads);
    EXPECT_EQ(on_io.load(), static_cast<int>(kThreads));
    EXPECT_FALSE(rt.on_io_thread());
    rt.stop();
    rt.stop();  // idempotent
}

TEST(Runtime, OffloadRunsOnThePoolAndResumesOnAnIoThread) {
    Runtime rt(2);
    rt.start();
    // Each flag starts as the opposite of what is expected, so a step that never ran fails its
    // check.
    struct Seen {
        bool before = false, in_pool = false, in_io = true, after = false;
        std::string error;
    };
    auto task = [&rt]() -> asio::awaitable<Seen> {
        Seen s;
        s.before = rt.on_io_thread();
        // Both answers are taken inside the pool function and travel back as its result.
        auto where = co_await offload(rt.pool(), [&rt] {
            return std::pair(rt.pool().get_executor().running_in_this_thread(), rt.on_io_thread());
        });
        s.in_pool = where.first;
        s.in_io = where.second;
        s.after = rt.on_io_thread();
        try {
            // The exception leaves the function on the pool and comes out of this co_await. The
            // explicit int is needed because a body that only throws would deduce void.
            co_await offload(rt.pool(), []() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::exception& e) {
            s.error = e.what();
        }
        co_return s;
    };
    auto f = asio::co_spawn(rt.strand(), task, asio::use_future);
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto s = f.get();
    EXPECT_TRUE(s.before);
    EXPECT_TRUE(s.in_pool);
    EXPECT_FALSE(s.in_io);
    EXPECT_TRUE(s.after);
    EXPECT_EQ(s.error, "disk gone");
}

TEST(Runtime, KeepsRunningAfterAHandlerThrows) {
    Runtime rt(2);
    rt.start();
    // Ten throws against two threads: if a throw ended its thread, none would be left for the gate
    // below.
    for (int i = 0; i < 10; ++i)
        asio::post(rt.io(), [] { throw std::runtime_error("handler fault"); });
    // Both threads are still there: two handlers that each need the other to be running at once.
    Gate gate(2);
    std::atomic<int> passed{0};
    for (int i = 0; i < 2; ++i)
        asio::post(rt.io(), [&] { passed += gate.arrive() ? 1 : 0; });
    ASSERT_TRUE(testing::wait_until([&] { return passed.load() == 2; }, 20s));
}

TEST(Runtime, StopDestroysAbandonedCoroutines) {
    // Declared before the runtime: the frames destroyed with it still refer to it.
    Notify never;
    // Counts live frames: each coroutine holds a copy as a parameter, so the count is 1 here, 3
    // with both suspended, and 1 again once both frames are destroyed.
    auto alive = std::make_shared<int>(0);
    std::atomic<int> started{0};
    {
        Runtime rt(2);
        rt.start();
        // The lambda captures nothing. All the coroutine needs is passed in and lives in its
        // frame, so the frame does not depend on the lambda object.
        auto on_timer = [](std::shared_ptr<int> /*keep*/, std::atomic<int>* started) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            ++*started;
            co_await t.async_wait(asio::use_awaitable);
        };
        auto on_signal = [](std::shared_ptr<int> /*keep*/, std::atomic<int>* started,
                            Notify* n) -> asio::awaitable<void> {
            ++*started;
            co_await n->wait(std::chrono::steady_clock::now() + std::chrono::hours(1));
        };
        spawn(rt.strand(), on_timer(alive, &started), "timer task");
        spawn(rt.strand(), on_signal(alive, &started, &never), "signal task");
        // Both must have begun before the stop, or the test would not cover frames suspended in a
        // wait. Their one-hour deadlines keep them from ending by themselves.
        ASSERT_TRUE(testing::wait_until([&] { return started.load() == 2; }));
        EXPECT_EQ(alive.use_count(), 3);
        rt.stop();
    }
    // Read only after the runtime's scope has closed, when its destructor has run too.
    EXPECT_EQ(alive.use_count(), 1);
    // The abandoned waiter left the signal: a fire now is simply kept.
    never.fire();
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
    FakeClock clock(1'000);
    const auto t0 = clock.now();
    EXPECT_EQ(clock.now(), t0);
    clock.advance(89s);
    EXPECT_EQ(clock.now() - t0, 89s);
    EXPECT_EQ(clock.wall_ms(), 1'000 + 89'000);
    // Only wall time is replaced; the steady reading keeps its 89s. The next advance then counts
    // from 5, so 5 + 1500 gives 1505.
    clock.set_wall_ms(5);  // the machine's time was set back
    EXPECT_EQ(clock.wall_ms(), 5);
    EXPECT_EQ(clock.now() - t0, 89s);
    clock.advance(1500ms);
    EXPECT_EQ(clock.wall_ms(), 1'505);

    // Engine code holds a Clock; through it both read the same.
    std::shared_ptr<const Clock> seam = std::make_shared<FakeClock>(42);
    EXPECT_EQ(seam->wall_ms(), 42);

    auto sys = Clock::system();
    // Taken before the clock under test is read and cut to whole milliseconds, so the later
    // reading cannot be smaller unless the machine's time steps back in between.
    auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto wall = sys->wall_ms();
    EXPECT_GE(wall, before);
}

}  // namespace
}  // namespace tarnwell
