// Hostile HTTP clients against a real engine on 127.0.0.1: what it answers them, that `/api/health` keeps
// answering meanwhile, that no descriptor is left once they are gone, and the limits on a connection that
// sends no request. The bench runs the same clients in their thousands (bench/hostile_http).
#include <gtest/gtest.h>

#include "support/api_harness.hpp"
#include "support/hostile_http.hpp"
#include "support/wait.hpp"

namespace tarnwell::api {
namespace {

using namespace std::chrono_literals;
namespace hostile = testing::hostile;
using testing::wait_until;

class HostileHttp : public ::testing::Test, public testing::ApiHarness {};

TEST_F(HostileHttp, MalformedRequestsAreAnsweredAndClosed) {
    serve();
    for (const auto& c : hostile::malformed_cases(tokens.at("admin"))) {
        EXPECT_EQ(hostile::run_case(port, c), "") << c.name;
    }
}

TEST_F(HostileHttp, HealthAnswersThroughoutAndNoDescriptorIsLeft) {
    serve();
    double first_ms = 0;
    ASSERT_TRUE(hostile::health_once(port, first_ms));
    const auto before = hostile::open_descriptors();

    hostile::HealthProbe probe(port, 5ms);
    hostile::Plan plan;  // 200 idle, 50 slow, 5 endless bodies, a byte every 20 ms
    auto outcome = hostile::run(port, plan, tokens.at("admin"));
    probe.stop();
    for (const auto& f : outcome.faults)
        ADD_FAILURE() << f;
    EXPECT_EQ(outcome.idle_open, plan.idle) << "an idle connection was closed within its limit";
    EXPECT_GT(probe.probes(), 0);
    EXPECT_EQ(probe.failures(), 0);
    // The engine's goal is 50 ms; this bound only catches health stuck behind the clients.
    EXPECT_LT(probe.worst_ms(), 10'000.0);
    RecordProperty("health_worst_ms", std::to_string(probe.worst_ms()));

    EXPECT_TRUE(wait_until([&] { return hostile::open_descriptors() <= before; }, 60s))
        << hostile::open_descriptors() << " descriptors open, " << before << " before the clients";
}

// A client that opens connections and never finishes a header must not hold them for ever.
TEST_F(HostileHttp, AnUnfinishedHeaderIsClosedAtItsLimit) {
    connection_limits.header = 200ms;
    serve();
    struct Shape {
        std::string name;
        std::string sent;
        bool trickle;  // then a byte every 50 ms for as long as the server listens
    };
    const std::vector<Shape> shapes{
        {"nothing at all", "", false},
        {"half a request line", "GET /api/hea", false},
        {"a header without its blank line", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n", false},
        {"a header a byte at a time", "GET /api/health HTTP/1.1\r\n", true},
    };
    for (const auto& s : shapes) {
        int fd = hostile::connect_to(port, 20s);
        ASSERT_GE(fd, 0);
        hostile::send_all(fd, s.sent);
        if (s.trickle) {
            // Bounded at 30 s: the limit covers the whole header, not each read.
            for (int i = 0; i < 600 && hostile::send_all(fd, "X"); ++i)
                std::this_thread::sleep_for(50ms);
        }
        auto got = hostile::read_to_close(fd);
        ::close(fd);
        EXPECT_TRUE(got.closed) << s.name;
        EXPECT_EQ(got.bytes, "") << s.name;
    }
}

TEST_F(HostileHttp, AnIdleKeepAliveConnectionIsClosedAtItsLimit) {
    connection_limits.idle = 200ms;
    serve();
    int fd = hostile::connect_to(port, 20s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(hostile::send_all(fd, hostile::health_request() + hostile::health_request()));
    auto got = hostile::read_to_close(fd);
    ::close(fd);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(hostile::statuses(got.bytes), (std::vector<int>{200, 200}));
}

// The limit moves from the header's to the idle one: a connection kept between requests outlives the
// header limit of the request before it.
TEST_F(HostileHttp, AKeptConnectionOutlivesTheHeaderLimitOfItsLastRequest) {
    connection_limits.header = 200ms;
    connection_limits.idle = 20s;
    serve();
    int fd = hostile::connect_to(port, 20s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(hostile::send_all(fd, hostile::health_request()));
    std::this_thread::sleep_for(600ms);  // the client's own pace, past the header limit
    EXPECT_TRUE(hostile::send_all(fd, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    auto got = hostile::read_to_close(fd);
    ::close(fd);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(hostile::statuses(got.bytes), (std::vector<int>{200, 200}));
}

// Neither limit covers what comes after a header: a handler's wait, or a body.
TEST_F(HostileHttp, NoLimitCutsALongPollOrABody) {
    connection_limits.header = 300ms;
    connection_limits.idle = 300ms;
    serve();
    const auto seq = engine->changes().value();
    int poll = hostile::connect_to(port);
    ASSERT_GE(poll, 0);
    ASSERT_TRUE(hostile::send_all(poll, "GET /api/changes?after=" + std::to_string(seq) +
                                            "&wait=2 HTTP/1.1\r\nAuthorization: Bearer " + tokens.at("view") +
                                            "\r\nConnection: close\r\n\r\n"));
    auto polled = hostile::read_to_close(poll);
    ::close(poll);
    EXPECT_TRUE(polled.closed);
    EXPECT_EQ(hostile::statuses(polled.bytes), std::vector<int>{200}) << polled.bytes;

    int post = hostile::connect_to(port);
    ASSERT_GE(post, 0);
    ASSERT_TRUE(hostile::send_all(post, "POST /api/tokens HTTP/1.1\r\nAuthorization: Bearer " + tokens.at("admin") +
                                            "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                            "Connection: close\r\n\r\n{"));
    std::this_thread::sleep_for(1s);  // the client's own pace, well past both limits
    ASSERT_TRUE(hostile::send_all(post, "}"));
    auto posted = hostile::read_to_close(post);
    ::close(post);
    EXPECT_TRUE(posted.closed);
    EXPECT_EQ(hostile::statuses(posted.bytes), std::vector<int>{422}) << posted.bytes;
}

}  // namespace
}  // namespace tarnwell::api
