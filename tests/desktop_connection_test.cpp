// The connection state the shell page asks for: waiters woken by the start's outcome, a failed start retried
// by exactly one new start however many pages ask at once, and a connection that never changes once there.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <thread>

#include "base/runtime.hpp"
#include "desktop/connection.hpp"
#include "support/wait.hpp"

namespace tarnwell::desktop {
namespace {

using testing::wait_until;

using Answer = Result<Connection>;

// Each test gets its own runtime, started before and stopped after it, so calls run on real
// threads while the test thread publishes outcomes and inspects the shared state.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { runtime.start(); }
    void TearDown() override { runtime.stop(); }

    // Starts one `connection` call on the runtime; `start` counts the new starts it asks for.
    std::future<Answer> ask() {
        // The counter stands in for really starting an engine. It is atomic because it is raised
        // from the thread that runs the call and read by the test thread.
        std::function<void()> start = [this] { ++starts; };
        return asio::co_spawn(runtime.strand(), connection(shared, std::move(start)), asio::use_future);
    }
    static Answer get(std::future<Answer>& f) {
        // Bounds the wait, so a lost wake-up fails with a message instead of hanging. It aborts
        // the whole test program because a plain return would need an answer that doesn't exist.
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not answer";
            std::abort();
        }
        return f.get();
    }

    Runtime runtime{4, 1};
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::atomic<int> starts{0};
    const Connection a{"http://127.0.0.1:7777", "tok-a"};
    const Connection b{"http://127.0.0.1:8888", "tok-b"};
};

TEST_F(ConnectionTest, EveryWaiterWakesWithTheOutcome) {
    struct Case {
        std::string name;
        ConnectionValue outcome;
        std::string want;  // "url token" or "error: text"
    };
    const Case cases[] = {
        {"hosted or attached", Connection{"http://127.0.0.1:7777", "tok"}, "http://127.0.0.1:7777 tok"},
        {"a failed start", StartFailed{"is something else using port 7777?: cannot listen"},
         "error: is something else using port 7777?: cannot listen"},
    };
    constexpr int kWaiters = 8;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A published connection is final, so the second case needs a new state; on the old one
        // its failure would be ignored.
        shared = std::make_shared<Shared>();
        std::vector<std::future<Answer>> waiting;
        for (int i = 0; i < kWaiters; ++i)
            waiting.push_back(ask());
        // All eight calls must be waiting before the outcome is published. A call arriving after
        // the failure would find it in place and ask for a new start, which would break the zero
        // count below.
        ASSERT_TRUE(wait_until([&] { return shared->state.waiting() == kWaiters; }));
        shared->state.publish(c.outcome);
        for (auto& w : waiting) {
            auto got = get(w);
            EXPECT_EQ(got ? got->url + " " + got->token : "error: " + got.error().text(), c.want);
        }
        EXPECT_EQ(shared->state.waiting(), 0);
        EXPECT_EQ(starts.load(), 0) << "no call saw a failure before it waited";
    }
}

TEST_F(ConnectionTest, AFailureSeenByManyCallersStartsExactlyOneNewStart) {
    constexpr int kCallers = 16;
    // A race may slip through a single attempt, so the contest is repeated on a fresh state each
    // round.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        ConnectionState state;
        state.publish(StartFailed{"the port is taken"});
        std::atomic<int> started{0}, retried{0};
        // Holds the threads until all 16 have arrived, so that their `retry` calls overlap as much
        // as possible.
        std::barrier go(kCallers);
        std::vector<std::thread> threads;
        for (int i = 0; i < kCallers; ++i) {
            threads.emplace_back([&] {
                go.arrive_and_wait();
                // `retry` returns true to the caller whose callback was run. Both counters being 1
                // shows that the losers neither start anything nor believe they did.
                if (state.retry([&] { ++started; })) ++retried;
            });
        }
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(started.load(), 1);
        EXPECT_EQ(retried.load(), 1);
        EXPECT_EQ(state.value(), ConnectionValue(Starting{}));
    }
}

TEST_F(ConnectionTest, ConcurrentCallsAfterAFailureShareOneRetryAndItsOutcome) {
    constexpr int kCallers = 16;
    shared->state.publish(StartFailed{"the port is taken"});
    std::barrier go(kCallers);
    // Sized in advance so that each thread writes its own slot; growing the vector from several
    // threads would be a data race.
    std::vector<std::future<Answer>> calls(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            calls[static_cast<std::size_t>(i)] = ask();
        });
    }
    for (auto& t : threads)
        t.join();
    // All 16 calls end up waiting, including the one that triggered the retry, so none of them is
    // answered with the old failure.
    ASSERT_TRUE(wait_until([&] { return shared->state.waiting() == kCallers; }));
    EXPECT_EQ(starts.load(), 1);
    shared->state.publish(a);
    for (auto& c : calls) {
        auto got = get(c);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, a);
    }
    EXPECT_EQ(starts.load(), 1);
}

TEST_F(ConnectionTest, ACallAfterAFailureRetriesAndGetsTheNextOutcome) {
    shared->state.publish(StartFailed{"first"});
    auto call = ask();
    ASSERT_TRUE(wait_until([&] { return shared->state.waiting() == 1; }));
    EXPECT_EQ(starts.load(), 1);
    // The call has already used its retry, so this second failure is its answer. Retrying again on
    // each failure would keep the page waiting for as long as starts keep failing.
    shared->state.publish(StartFailed{"second"});
    auto got = get(call);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "second");
    EXPECT_EQ(starts.load(), 1);
}

TEST_F(ConnectionTest, AConnectionNeverChangesAfterwards) {
    shared->state.publish(a);
    // From here on each publish must be dropped, whether it is another connection, a failure or a
    // return to starting.
    shared->state.publish(b);
    shared->state.publish(StartFailed{"late"});
    shared->state.publish(Starting{});
    EXPECT_EQ(shared->state.value(), ConnectionValue(a));
    for (int i = 0; i < 3; ++i) {
        auto call = ask();
        auto got = get(call);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, a) << "a reload gets the same connection at once";
    }
    EXPECT_EQ(starts.load(), 0);
}

TEST_F(ConnectionTest, AClosedChannelAnswersWaiters) {
    auto call = ask();
    ASSERT_TRUE(wait_until([&] { return shared->state.waiting() == 1; }));
    // Closing without an outcome must still release the waiting call, with an error in place of a
    // connection.
    shared->state.close();
    auto got = get(call);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "channel closed");
}

TEST(ConnectionJson, KeysInOrderUrlThenToken) {
    // The order is fixed and not alphabetical, which would put `token` first. The quote inside the
    // token checks that values are escaped.
    EXPECT_EQ(connection_json({"http://127.0.0.1:1", "t\"k"}), R"({"url":"http://127.0.0.1:1","token":"t\"k"})");
}

}  // namespace
}  // namespace tarnwell::desktop
