// Hostile HTTP clients against a real engine on 127.0.0.1: what it answers them, that `/api/health` keeps
// answering meanwhile, that no descriptor is left once they are gone, the limits on a connection that
// sends no request or holds back a body, and the cap on open connections. The bench runs the same clients in their
// thousands (bench/hostile_http).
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
    // Far above the pace of the bodies that keep coming, so that only the ones that stop are cut.
    connection_limits.body = 2s;
    serve();
    double first_ms = 0;
    ASSERT_TRUE(hostile::health_once(port, first_ms));
    const auto before = hostile::open_descriptors();

    hostile::HealthProbe probe(port, 5ms);
    hostile::Plan plan;  // 200 idle, 50 slow, 5 endless bodies, 5 + 5 held bodies, a byte every 20 ms
    plan.body_limit = connection_limits.body;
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

// Neither the header's nor the idle limit covers what comes after a header: a handler's wait, or a body.
TEST_F(HostileHttp, NoLimitCutsALongPollOrABody) {
    connection_limits.header = 300ms;
    connection_limits.idle = 300ms;
    serve();
    const auto seq = engine->changes().value();
    int poll = hostile::connect_to(port);
    ASSERT_GE(poll, 0);
    ASSERT_TRUE(hostile::send_all(poll, "GET /api/changes?after=" + std::to_string(seq) +
                                            "&wait=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                            tokens.at("view") + "\r\nConnection: close\r\n\r\n"));
    auto polled = hostile::read_to_close(poll);
    ::close(poll);
    EXPECT_TRUE(polled.closed);
    EXPECT_EQ(hostile::statuses(polled.bytes), std::vector<int>{200}) << polled.bytes;

    int post = hostile::connect_to(port);
    ASSERT_GE(post, 0);
    ASSERT_TRUE(hostile::send_all(post, "POST /api/tokens HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                            tokens.at("admin") +
                                            "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                            "Connection: close\r\n\r\n{"));
    std::this_thread::sleep_for(1s);  // the client's own pace, well past both limits
    ASSERT_TRUE(hostile::send_all(post, "}"));
    auto posted = hostile::read_to_close(post);
    ::close(post);
    EXPECT_TRUE(posted.closed);
    EXPECT_EQ(hostile::statuses(posted.bytes), std::vector<int>{422}) << posted.bytes;
}

// A request answered before its handler is answered at once, whatever body it announced: the body is never
// read, so a client that holds it back holds nothing, and the connection closes after the answer.
TEST_F(HostileHttp, ARequestRefusedBeforeItsHandlerIsAnsweredAtOnce) {
    serve();  // the body limit at its minute: an answer that waited for it would come too late
    struct Case {
        std::string name;
        std::string head;
        int status;
    };
    const std::string body = "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
    const std::vector<Case> cases{
        {"no token", "POST /api/tokens HTTP/1.1\r\nHost: 127.0.0.1\r\n" + body, 401},
        {"no such route", "POST /api/nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\n" + body, 404},
        {"a method the path does not serve", "DELETE /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + body, 405},
        {"a body that is not JSON",
         "POST /api/tokens HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + tokens.at("admin") +
             "\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n",
         415},
    };
    for (const auto& c : cases) {
        int fd = hostile::connect_to(port, 20s);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(hostile::send_all(fd, c.head));
        auto got = hostile::read_to_close(fd);
        ::close(fd);
        EXPECT_TRUE(got.closed) << c.name;
        EXPECT_EQ(hostile::statuses(got.bytes), std::vector<int>{c.status}) << c.name << ": " << got.bytes;
        EXPECT_NE(got.bytes.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << ": " << got.bytes;
    }
}

// A body the server reads that stops coming ends the connection at the body limit, unanswered; one that keeps
// coming, however slowly, is read whole.
TEST_F(HostileHttp, ABodyThatStopsComingIsClosedAtItsLimit) {
    // The slow bodies below move a byte per 50 ms, thirty times within the limit, so a loaded machine that
    // delays a byte or its read never cuts them; each takes more than twice the limit in all.
    connection_limits.body = 1500ms;
    serve();
    auto agent = store().token_by_hash(engine::token_hash(tokens.at("agent")));
    ASSERT_TRUE(agent);
    make_run({{.key = "build", .state = store::JobState::queued, .artifacts = {"out/** => out"}}});
    auto work = run(e().claim(*agent));
    ASSERT_TRUE(work);
    const std::string upload = "PUT /agent/jobs/" + std::to_string(work->job_id) +
                               "/artifact?path=out/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                               tokens.at("agent") + "\r\nConnection: close\r\n";
    const std::string json = "POST /api/tokens HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             tokens.at("admin") + "\r\nContent-Type: application/json\r\nConnection: close\r\n";
    const std::string token_body = R"({"name":"a slow client that sends its body a byte at a time","scope":"view"})";
    struct Case {
        std::string name;
        std::string head;
        std::string body;  // as much of the body as is ever sent
        bool stops;        // the body stops after its first half; else it all comes, a byte per 50 ms
        std::vector<int> answers;
    };
    const std::vector<Case> cases{
        // No token needed: the route takes no body, so it is drained before the answer.
        {"a drained body",
         "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n",
         std::string(10, 'x'),
         true,
         {}},
        {"a JSON body", json + "Content-Length: 1000\r\n\r\n", "{\"name\":", true, {}},
        {"an upload", upload + "Content-Length: 1000\r\n\r\n", std::string(10, 'u'), true, {}},
        {"a slow JSON body",
         json + "Content-Length: " + std::to_string(token_body.size()) + "\r\n\r\n",
         token_body,
         false,
         {200}},
        {"a slow upload", upload + "Content-Length: 80\r\n\r\n", std::string(80, 'u'), false, {200}},
    };
    for (const auto& c : cases) {
        int fd = hostile::connect_to(port, 20s);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(hostile::send_all(fd, c.head));
        if (c.stops) {
            hostile::send_all(fd, c.body);
        } else {
            // The client's own pace: the whole body takes several times the limit, no pause comes near it.
            for (char byte : c.body) {
                std::this_thread::sleep_for(50ms);
                ASSERT_TRUE(hostile::send_all(fd, std::string_view(&byte, 1))) << c.name;
            }
        }
        auto got = hostile::read_to_close(fd);
        ::close(fd);
        EXPECT_TRUE(got.closed) << c.name;
        EXPECT_EQ(hostile::statuses(got.bytes), c.answers) << c.name << ": " << got.bytes;
    }
}

// At its cap the server takes no more connections until one ends: what it holds never reaches the descriptor
// limit, and a client beyond the cap is served once there is room.
TEST_F(HostileHttp, ConnectionsBeyondTheCapWaitForRoom) {
    connection_limits.connections = 2;
    connection_limits.header = 1s;
    serve();
    int held[2];
    for (int& fd : held) {
        fd = hostile::connect_to(port, 20s);
        ASSERT_GE(fd, 0);
    }
    int late = hostile::connect_to(port, 20s);
    ASSERT_GE(late, 0);
    ASSERT_TRUE(hostile::send_all(late, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    auto got = hostile::read_to_close(late);
    ::close(late);
    EXPECT_EQ(hostile::statuses(got.bytes), std::vector<int>{200}) << got.bytes;
    // Served only after the header limit closed one of the two that came first.
    EXPECT_FALSE(hostile::silent_and_open(held[0]) && hostile::silent_and_open(held[1]));
    for (int fd : held)
        ::close(fd);
}

}  // namespace
}  // namespace tarnwell::api
