/*
 * Runs the HTTP client against small servers on the loopback address and checks both sides of an
 * exchange: the Outcome the caller gets and the requests the server logged. Requests are built
 * from a Client and go out either through the fixture's send(), which drives the awaitable path,
 * or straight through perform(). Routes are registered before the request, and logs are read after
 * the Outcome is back. The proxy variables of the process environment are the state the tests
 * share, so the fixture clears them around each test.
 */
#include "base/http.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace tarnwell::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpServer;

class HttpClientTest : public ::testing::Test {
protected:
    // setenv changes the whole process, so a proxy left over from the caller's shell or from
    // another test would reroute requests here. Clearing on both sides covers both directions.
    void SetUp() override { testing::clear_proxy_env(); }
    void TearDown() override { testing::clear_proxy_env(); }

    // Sends through the awaitable path, as the engine does: the work runs on the pool and the caller
    // resumes on its own executor.
    Outcome send(Request req) {
        asio::io_context io;
        std::optional<Outcome> out;
        // An exception rethrown in this handler leaves through io.run() into the test, so the
        // dereference of an empty `out` below is not reached.
        asio::co_spawn(io, std::move(req).send(), [&](std::exception_ptr e, Outcome o) {
            if (e) std::rethrow_exception(e);
            out = std::move(o);
        });
        // The spawned coroutine counts as work for `io` even while the transfer is on the pool, so
        // run() returns after the handler has filled `out`.
        io.run();
        return std::move(*out);
    }

    // Must stay above `client`, which is built from it: members are initialised in this order and
    // destroyed in reverse.
    asio::thread_pool pool{2};
    Client client{pool, 5s};
};

TEST_F(HttpClientTest, SendsMethodTargetHeadersAndBody) {
    HttpServer server;
    server.on("GET", "/items", HttpReply{200, R"([1,2])"});
    server.on("POST", "/items", HttpReply{201, R"({"ok":true})"});

    auto got = send(client.request("GET", server.url() + "/items?a=" + escape("x/y z")).header("X-One", "1"));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "[1,2]");

    std::string big(5000, 'b');  // above curl's threshold for waiting on "100 Continue"
    auto posted = send(client.request("POST", server.url() + "/items")
                           .header("Authorization", "Bearer t")
                           .json(R"({"v":")" + big + R"("})"));
    ASSERT_TRUE(posted) << posted.error().text;
    EXPECT_EQ(posted->status, 201);
    EXPECT_TRUE(posted->success());

    auto log = server.requests();
    // Fatal on purpose: the lines below index log[0] and log[1].
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, "/items?a=x%2Fy%20z");
    // Sent as X-One and looked up as x-one, so the lookup must ignore case.
    EXPECT_EQ(log[0].header("x-one"), "1");
    EXPECT_EQ(log[0].body, "");
    EXPECT_EQ(log[1].method, "POST");
    // The test sets no content type itself; json() adds it along with the body.
    EXPECT_EQ(log[1].header("Content-Type"), "application/json");
    EXPECT_EQ(log[1].header("Authorization"), "Bearer t");
    // nullopt means the header is absent, not empty. With an Expect header the client would hold
    // the 5008-byte body back until the server answered or a wait ran out.
    EXPECT_EQ(log[1].header("Expect"), std::nullopt);
    EXPECT_EQ(log[1].body, R"({"v":")" + big + R"("})");
}

TEST_F(HttpClientTest, AnswersStatusesAndDoesNotFollowRedirects) {
    HttpServer server;
    server.on("GET", "/gone", HttpReply{404, "nope", "text/plain"});
    server.on("GET", "/moved", HttpReply{301, "", "text/plain", {{"Location", "/elsewhere"}}});
    auto gone = client.perform(client.request("GET", server.url() + "/gone"));
    // A 404 is still an answer, so the Outcome holds a value; success() is what tells good
    // statuses from bad ones.
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    EXPECT_FALSE(gone->success());
    auto moved = client.perform(client.request("GET", server.url() + "/moved"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 301);
    EXPECT_EQ(server.count("GET", "/elsewhere"), 0u);
}

TEST(HttpStatus, ReasonPhrasesComeFromTheTable) {
    struct Case {
        int code;
        std::string_view text;
    };
    // Codes without a phrase give the bare number, with no trailing space: 418 becomes "418", and
    // so do 299 and 0 in their turn.
    const Case cases[] = {
        {200, "200 OK"},
        {404, "404 Not Found"},
        {422, "422 Unprocessable Entity"},
        {500, "500 Internal Server Error"},
        {418, "418"},
        {299, "299"},
        {0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(status_text(c.code), c.text);
    }
}

TEST(HttpEscape, KeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(escape("aZ09-._~"), "aZ09-._~");
    // A space turns into %20, not the "+" of form encoding.
    EXPECT_EQ(escape("/ci x&y=z"), "%2Fci%20x%26y%3Dz");
    // The two UTF-8 bytes of one letter are escaped separately. Where char is signed both are
    // negative, so a sign-extended conversion to hex would show up here.
    EXPECT_EQ(escape("\xc3\xa9"), "%C3%A9");
}

TEST_F(HttpClientTest, RefusesHeaderValuesWithLineBreaks) {
    HttpServer server;
    // Sent as it stands, this value would end its own line and add X-B as a second header. The
    // empty log below shows the refusal comes before anything is sent.
    auto got = client.perform(client.request("GET", server.url() + "/").header("X-A", "a\r\nX-B: b"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FailureKind::other);
    EXPECT_TRUE(server.requests().empty());
}

// A port with nothing listening: bound once, then released.
std::uint16_t free_port() {
    asio::io_context io;
    // Port 0 makes the kernel pick a free port, which local_endpoint() then reports; the acceptor
    // closes on return.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

TEST_F(HttpClientTest, KeepsTheKindOfTransportFailures) {
    HttpServer server;
    server.on("GET", "/slow", HttpReply{.hang = true});
    Client quick(pool, 300ms);

    struct Case {
        std::string url;
        FailureKind kind;
        std::string text;
    };
    // The texts are compared whole, so they also prove that neither the token in the query nor the
    // one in the Authorization header gets into a message.
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(free_port()) + "/x?token=s3cret", FailureKind::connect,
         "could not connect (Couldn't connect to server)"},
        {server.url() + "/slow?token=s3cret", FailureKind::timed_out, "timed out after 300ms"},
        {"file:///etc/passwd", FailureKind::other, "request failed (Unsupported protocol)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = quick.perform(quick.request("GET", c.url).header("Authorization", "Bearer s3cret"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().text, c.text);
        // Turning the failure into the general error type must keep the same text.
        EXPECT_EQ(got.error().error().text(), c.text);
    }

    // A request's own bound replaces the client's, also where the client has none.
    Client unbounded(pool, 0ms);
    auto req = unbounded.request("GET", server.url() + "/slow");
    // 0ms stands for no limit. If the request's own 300ms were lost, the call below would wait on
    // the hanging route.
    EXPECT_EQ(req.timeout(), 0ms);
    req.timeout(300ms);
    auto got = unbounded.perform(req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FailureKind::timed_out);
    EXPECT_EQ(got.error().text, "timed out after 300ms");
}

TEST_F(HttpClientTest, FailsEachRequestWhileLibcurlCannotBeOpened) {
    HttpServer server;
    server.on("GET", "/x", HttpReply{200, "ok"});
    struct Case {
        std::string library;
        // The middle of the message is left unchecked, because the loader may name the path it
        // resolved there, which differs between systems.
        std::string_view starts, ends;
    };
    const Case cases[] = {
        {"libtarnwell-absent.so.4", "request failed (the HTTP client could not be loaded: libtarnwell-absent.so.4: ",
         "cannot open shared object file: No such file or directory)"},
        // A library that opens but is not libcurl (libcurl itself needs it, so it is here).
        {"libz.so.1", "request failed (the HTTP client could not be loaded: ", "undefined symbol: curl_global_init)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        Client broken(pool, 5s, c.library);
        // Tried again by each request, through both paths, and answered the same way.
        for (int i = 0; i < 2; ++i) {
            auto got = i == 0 ? broken.perform(broken.request("GET", server.url() + "/x"))
                              : send(broken.request("GET", server.url() + "/x"));
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, FailureKind::other);
            EXPECT_TRUE(got.error().text.starts_with(c.starts)) << got.error().text;
            EXPECT_TRUE(got.error().text.ends_with(c.ends)) << got.error().text;
        }
    }
    // None of the four attempts reached the server. The fixture's client then succeeds in the same
    // process, so a failed load does not spoil other clients.
    EXPECT_TRUE(server.requests().empty());
    auto got = client.perform(client.request("GET", server.url() + "/x"));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->body, "ok");
}

TEST_F(HttpClientTest, RefusesAServerWhoseCertificateTheSystemDoesNotTrust) {
    testing::TempDir dir;
    testing::SelfSignedServer tls(dir.path());
    ASSERT_GT(tls.port(), 0) << "openssl s_server did not start";
    auto got = send(client.request("GET", tls.url() + "/"));
    ASSERT_FALSE(got) << "answered " << got->status;
    // The TLS handshake fails before any request is sent, so this counts as a connect failure.
    EXPECT_EQ(got.error().kind, FailureKind::connect);
    EXPECT_EQ(got.error().text, "could not connect (SSL peer certificate or SSH remote key was not OK)");
}

// A proxy named by the environment must never see a plain-http request: it would read the vault's
// sign-in, client secret included, in the clear. The fake proxy answers everything it gets.
TEST_F(HttpClientTest, PlainHttpNeverGoesThroughAProxy) {
    HttpServer proxy;
    // A login sent to the proxy would succeed too, so the body, "t" or "from-proxy", tells who
    // answered.
    proxy.otherwise([](const testing::HttpRequest&) { return HttpReply{200, R"({"accessToken":"from-proxy"})"}; });
    HttpServer vault;
    vault.on("POST", "/api/v1/auth/universal-auth/login", HttpReply{200, R"({"accessToken":"t"})"});
    for (const char* var : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
        SCOPED_TRACE(var);
        testing::clear_proxy_env();
        ::unsetenv("NO_PROXY");
        ::unsetenv("no_proxy");
        ::setenv(var, proxy.url().c_str(), 1);
        auto got = send(client.request("POST", vault.url() + "/api/v1/auth/universal-auth/login")
                            .json(R"({"clientId":"id","clientSecret":"the-client-secret"})"));
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->body, R"({"accessToken":"t"})");
        // The streamed part is evaluated when the check fails, and then the log has a front().
        EXPECT_TRUE(proxy.requests().empty()) << "the proxy got " << proxy.requests().front().target;
    }
    EXPECT_EQ(vault.count("POST", "/api/v1/auth/universal-auth/login"), 3u);
}

// https keeps the proxy the environment names: the proxy is asked for a tunnel, and sees nothing else.
TEST_F(HttpClientTest, HttpsGoesThroughTheProxyTheEnvironmentNames) {
    HttpServer proxy;  // refuses every tunnel (404)
    const std::string target = "127.0.0.1:" + std::to_string(free_port());
    for (const char* var : {"https_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(var);
        testing::clear_proxy_env();
        ::unsetenv("NO_PROXY");
        ::unsetenv("no_proxy");
        ::setenv(var, proxy.url().c_str(), 1);
        proxy.clear_log();
        auto got = send(client.request("GET", "https://" + target + "/x"));
        // Proves little alone, since a direct connection to the closed port would fail as well;
        // the proxy's log below decides.
        EXPECT_FALSE(got);
        const auto log = proxy.requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].method, "CONNECT");
        // The tunnel request names host and port but not the path, so /x stays hidden from the
        // proxy.
        EXPECT_EQ(log[0].target, target);
    }
}

// A server on 127.0.0.1 that answers one request with `size` bytes of body, announcing the length or not
// (then the end of the connection ends the body). Writes stop once the client has gone.
class RawServer {
public:
    RawServer(std::size_t size, bool announce) {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        // Listening before the thread starts means url() is valid once the constructor returns,
        // and an early connection waits in the backlog.
        acceptor_.listen();
        thread_ = std::thread([this, size, announce] {
            boost::system::error_code ec;
            auto socket = acceptor_.accept(ec);
            if (ec) return;
            std::string head;
            char c;
            // Reads bytewise up to the blank line that ends the headers; a closed or failed
            // connection yields 0 and ends the loop too.
            while (!head.ends_with("\r\n\r\n") && socket.read_some(asio::buffer(&c, 1), ec) == 1)
                head.push_back(c);
            std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
            if (announce) reply += "Content-Length: " + std::to_string(size) + "\r\n";
            reply += "\r\n";
            reply.append(size, 'x');
            for (std::size_t at = 0; at < reply.size();) {
                // send() may take less than it is offered, so `at` advances by what it took.
                // Without MSG_NOSIGNAL, a client that hangs up on an oversized answer would kill
                // the test process with SIGPIPE.
                const ssize_t n = ::send(socket.native_handle(), reply.data() + at,
                                         std::min<std::size_t>(reply.size() - at, 1 << 16), MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            // Without a Content-Length this end of stream is what tells the client that the body
            // is complete.
            socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        });
    }
    ~RawServer() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes an accept that nobody came to
        // The thread uses `this`, so it has to finish before the members go; destroying a joinable
        // std::thread would also terminate the process.
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

TEST_F(HttpClientTest, RefusesAnswersAbove16MiB) {
    struct Case {
        std::size_t size;
        bool announce;
        bool ok;
    };
    // The limit is inclusive: kMaxAnswer bytes pass and one more fails. Unannounced sizes cannot
    // be refused from the headers, so the client has to count what arrives.
    const Case cases[] = {
        {kMaxAnswer, true, true},       {kMaxAnswer + 1, true, false},  {kMaxAnswer, false, true},
        {kMaxAnswer + 1, false, false}, {kMaxAnswer * 4, false, false},
    };
    // Tens of megabytes through a sanitized build on a busy machine can take longer than the fixture's 5 s,
    // and this test is about the size, not the time.
    Client patient{pool, 120s};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.announce ? " announced" : " not announced"));
        // Made anew for each case, because a RawServer accepts a single connection.
        RawServer server(c.size, c.announce);
        auto got = send(patient.request("GET", server.url() + "/big"));
        if (c.ok) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(got->body.size(), c.size);
        } else {
            ASSERT_FALSE(got) << "answered " << got->body.size() << " bytes";
            EXPECT_EQ(got.error().kind, FailureKind::other);
            EXPECT_EQ(got.error().text, "request failed (the answer is larger than 16 MiB)");
        }
    }
}

}  // namespace
}  // namespace tarnwell::http
