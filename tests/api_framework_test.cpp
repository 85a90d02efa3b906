// The API's framework: the lenient decoder, authentication and the order of checks over every route, the
// framework's own refusals, and the connection's shape (keep-alive, pipelining, limits) on a real socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api.hpp"
#include "support/api_harness.hpp"

namespace tarnwell::api {
namespace {

using testing::ApiHarness;
using testing::curl_request;
using testing::raw_exchange;

TEST(ApiDecode, PercentQueryAndIntegers) {
    struct Case {
        std::string_view in;
        bool plus;
        std::string want;
    };
    const Case pct[] = {
        {"a%20b", false, "a b"}, {"%zz", false, "%zz"}, {"50%", false, "50%"}, {"%4", false, "%4"},
        {"a+b", true, "a b"},    {"a+b", false, "a+b"}, {"%2B", true, "+"},    {"%e2%82%ac", false, "\xe2\x82\xac"},
    };
    for (const auto& c : pct) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(pct_decode(c.in, c.plus), c.want);
    }

    const Query q = parse_query("a=1&&b=x+y&c&%zz=%ff&project=&d=1=2");
    const Query want{{"a", "1"}, {"b", "x y"}, {"c", ""}, {"%zz", "\xef\xbf\xbd"}, {"project", ""}, {"d", "1=2"}};
    EXPECT_EQ(q, want);

    struct Int {
        std::string_view in;
        std::string want;  // the value, or the error
    };
    const Int ints[] = {
        {"+5", "5"},
        {"-0", "0"},
        {"007", "7"},
        {"", "cannot parse integer from empty string"},
        {"+-5", "invalid digit found in string"},
        {" 5", "invalid digit found in string"},
        {"5 ", "invalid digit found in string"},
        {"0x10", "invalid digit found in string"},
        {"+", "invalid digit found in string"},
        {"9223372036854775808", "number too large to fit in target type"},
        {"-9223372036854775809", "number too small to fit in target type"},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.in);
        auto v = parse_i64(c.in);
        EXPECT_EQ(v ? std::to_string(*v) : v.error(), c.want);
    }
    EXPECT_EQ(parse_u64("-0").error(), "invalid digit found in string");
    EXPECT_EQ(*parse_u64("18446744073709551615"), 18446744073709551615ull);
}

TEST(ApiDecode, HeaderValues) {
    EXPECT_TRUE(header_value_ok("attachment; filename=\"a\tb\xc3\xa9\""));
    for (std::string bad : {std::string("a\r\nSet-Cookie: x"), std::string("a\nb"), std::string("a\x01"),
                            std::string("a\x7f"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(header_value_ok(bad));
    }
}

// Every route with a request that passes its inputs, and the scopes the route admits.
struct RouteCase {
    std::string method, path;
    std::optional<std::string> body;
    std::vector<std::string> scopes;  // empty: any valid token
};

std::vector<RouteCase> route_cases() {
    const std::vector<std::string> view{"view", "operate", "admin"};
    const std::vector<std::string> operate{"operate", "admin"};
    const std::vector<std::string> admin{"admin"};
    return {
        {"GET", "/api/me", std::nullopt, {}},
        {"GET", "/api/overview", std::nullopt, view},
        {"GET", "/api/changes", std::nullopt, view},
        {"GET", "/api/runs", std::nullopt, view},
        {"POST", "/api/runs", R"({"project":"nope","pipeline":"ci"})", operate},
        {"GET", "/api/runs/999", std::nullopt, view},
        {"POST", "/api/runs/999/cancel", std::nullopt, operate},
        {"GET", "/api/jobs/999/log", std::nullopt, view},
        {"GET", "/api/artifacts/999", std::nullopt, view},
        {"POST", "/api/notify/nope", std::nullopt, {"notify", "operate", "admin"}},
        {"PUT", "/api/live", R"({"project":"nope","pipeline":"ci","live":true})", admin},
        {"GET", "/api/tokens", std::nullopt, admin},
        {"POST", "/api/tokens", R"({"name":"","scope":"view"})", admin},
        {"DELETE", "/api/tokens/999", std::nullopt, admin},
        {"GET", "/api/secrets?project=nope", std::nullopt, admin},
        // Refused by its checks before any keychain is asked.
        {"PUT", "/api/secrets", R"({"scope":"not a scope","name":"X","value":"v"})", admin},
        {"GET", "/api/settings", std::nullopt, admin},
        {"PUT", "/api/settings", R"({})", admin},
        {"POST", "/api/reload", std::nullopt, admin},
        {"GET", "/api/tailnet", std::nullopt, admin},
        {"POST", "/api/tailnet", R"({"serving":false})", admin},
        {"POST", "/agent/claim", std::nullopt, {"agent"}},
        {"GET", "/agent/jobs/999/bundle", std::nullopt, {"agent"}},
        {"POST", "/agent/jobs/999/reports", R"({"reports":[]})", {"agent"}},
        {"PUT", "/agent/jobs/999/artifact?path=out/a", "bytes", {"agent"}},
        {"POST", "/agent/jobs/999/finish", R"({"outcome":"success"})", {"agent"}},
    };
}

TEST(ApiAuth, EveryRouteAndScope) {
    ApiHarness h;
    // The sharing routes must never reach this machine's own Tailscale.
    h.open_options.tools.tailscale = {h.tmp / "no-tailscale"};
    // The agent's claim answers 204 once its wait is over.
    h.open_options.claim_wait = std::chrono::milliseconds(20);
    h.serve();
    for (const auto& rc : route_cases()) {
        for (std::string scope : {"", "view", "operate", "admin", "notify", "agent"}) {
            SCOPED_TRACE(rc.method + " " + rc.path + " as " + (scope.empty() ? "nobody" : scope));
            auto r = h.call(rc.method, rc.path, scope, rc.body);
            ASSERT_TRUE(r.error.empty()) << r.error;
            if (scope.empty()) {
                EXPECT_EQ(r.status, 401);
                EXPECT_EQ(r.body, R"({"error":"a valid access token is required"})");
                continue;
            }
            const bool allowed =
                rc.scopes.empty() || std::find(rc.scopes.begin(), rc.scopes.end(), scope) != rc.scopes.end();
            if (allowed) {
                EXPECT_NE(r.status, 401);
                EXPECT_NE(r.status, 403) << r.body;
            } else {
                EXPECT_EQ(r.status, 403);
                EXPECT_EQ(r.body, R"({"error":"this token ()" + scope + R"() may not do that"})");
            }
        }
        // A forwarded admin is refused everywhere, /api/me included; an empty header value still counts.
        auto fwd = h.call(rc.method, rc.path, "admin", rc.body, {"X-Forwarded-Host;"});
        EXPECT_EQ(fwd.status, 403) << rc.path;
        EXPECT_EQ(fwd.body, R"({"error":"an admin token only works on the machine Tarnwell runs on"})");
    }
}

TEST(ApiAuth, AuthorizationForms) {
    ApiHarness h;
    h.serve();
    const std::string view = h.tokens["view"];
    struct Case {
        std::string header;
        long want;
    };
    const Case cases[] = {
        {"Authorization: Bearer " + view, 200},
        {"Authorization: Bearer " + view + "   ", 200},
        {"Authorization: bearer " + view, 401},
        {"Authorization: Bearer", 401},
        {"Authorization: Bearer  ", 401},
        {"Authorization: Token " + view, 401},
        {"Authorization: Bearer " + view + "\xc3\xa9", 401},
        {"Authorization: Bearer vek_0000", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto r = curl_request("GET", h.url("/api/me"), {c.header});
        EXPECT_EQ(r.status, c.want) << r.body;
    }
    // A forwarded view token: tailnet true, the login as sent.
    auto r = curl_request("GET", h.url("/api/me"),
                          {"Authorization: Bearer " + view, "Tailscale-User-Login: ann@example.com"});
    EXPECT_EQ(r.body,
              R"({"name":"view token","scope":"view","tailnet":true,"user":"ann@example.com","version":"0.1.0"})");
}

TEST(ApiAuth, OrderOfChecksAndRecordedUse) {
    ApiHarness h;
    h.serve();
    // The path is read before the scope; a wrong token is reported before the path.
    auto r = h.call("GET", "/api/runs/abc", "notify");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Invalid URL: Cannot parse `abc` to a `i64`");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    auto wrong = curl_request("GET", h.url("/api/runs/abc"), {"Authorization: Bearer vek_nope"});
    EXPECT_EQ(wrong.status, 401);
    // The body is read before the scope: a view token posting a body of the wrong shape gets 422.
    r = h.call("POST", "/api/runs", "view", R"({"project":"demo"})");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body,
              "Failed to deserialize the JSON body into the target type: missing field `pipeline` at line 1 column 2");

    // A refused request still records the use; an empty login keeps the last one, a login is stored.
    auto fresh = h.engine->create_token("fresh", "view", {});
    ASSERT_TRUE(fresh);
    h.tokens["fresh"] = fresh->second;
    auto id = fresh->first.id;
    auto token_of = [&] {
        for (const auto& t : h.store().tokens())
            if (t.id == id) return t;
        return store::Token{};
    };
    EXPECT_FALSE(token_of().last_used_at);
    r = h.call("PUT", "/api/live", "fresh", R"({"project":"demo","pipeline":"ci","live":true})",
               {"Tailscale-User-Login: bob@example.com"});
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(token_of().last_used_at);
    EXPECT_EQ(token_of().last_used_by, "bob@example.com");
    r = h.call("GET", "/api/me", "fresh", std::nullopt, {"Tailscale-User-Login;"});
    EXPECT_EQ(r.json()["tailnet"], true);
    EXPECT_EQ(token_of().last_used_by, "bob@example.com");
    // A forwarded admin's use is not recorded.
    auto admin_id = h.token_ids["admin"];
    h.call("GET", "/api/me", "admin", std::nullopt, {"X-Forwarded-For: 1.2.3.4"});
    for (const auto& t : h.store().tokens())
        if (t.id == admin_id) {
            EXPECT_FALSE(t.last_used_at);
        }
}

TEST(ApiFramework, Refusals) {
    ApiHarness h;
    h.serve();
    struct Case {
        std::string method, path;
        std::optional<std::string> body;
        std::vector<std::string> headers;
        long status;
        std::string want;
    };
    const std::string big(kJsonLimit + 1, ' ');
    const UiEntry* page = Ui::embedded().get("index.html");
    const Case cases[] = {
        {"GET",
         "/api/runs?limit=abc",
         {},
         {},
         400,
         "Failed to deserialize query string: limit: invalid digit found in string"},
        {"GET",
         "/api/runs?limit=",
         {},
         {},
         400,
         "Failed to deserialize query string: limit: cannot parse integer from empty string"},
        {"GET",
         "/api/runs?limit=1&limit=2",
         {},
         {},
         400,
         "Failed to deserialize query string: duplicate field `limit`"},
        {"GET",
         "/api/changes?after=-1",
         {},
         {},
         400,
         "Failed to deserialize query string: after: invalid digit found in string"},
        {"GET", "/api/runs?limit=%2B5&other=1&other=2&%zz", {}, {}, 200, R"({"runs":[]})"},
        {"GET", "/api/runs/%FF", {}, {}, 400, "Invalid URL: \xef\xbf\xbd is not valid UTF-8 after percent-decoding"},
        {"GET",
         "/api/runs/99999999999999999999",
         {},
         {},
         400,
         "Invalid URL: Cannot parse `99999999999999999999` to a `i64`"},
        {"POST",
         "/api/tokens",
         R"({"name":"x","scope":"view"})",
         {"Content-Type: text/plain"},
         415,
         "Expected request with `Content-Type: application/json`"},
        {"POST",
         "/api/tokens",
         R"({"name":"x","scope":"view"})",
         {"Content-Type: application/vnd.x+json; charset=utf-8"},
         200,
         ""},
        {"POST",
         "/api/tokens",
         R"({"name":"x","scope":"view"} x)",
         {"Content-Type: application/json"},
         400,
         "Failed to parse the request body as JSON: parse error at line 1, column 29: syntax error while parsing value "
         "- "
         "invalid literal; last read: '\"view\"} x'; expected end of input"},
        {"POST",
         "/api/tokens",
         R"({"name":5,"scope":"view"})",
         {"Content-Type: Application/JSON"},
         422,
         "Failed to deserialize the JSON body into the target type: name: invalid type: integer `5`, expected a string "
         "at line 1 column 11"},
        {"POST",
         "/api/tokens",
         R"({"name":"a","name":"b","scope":"view"})",
         {"Content-Type: application/json"},
         422,
         "Failed to deserialize the JSON body into the target type: duplicate field `name` at line 1 column 2"},
        {"POST",
         "/api/tokens",
         big,
         {"Content-Type: application/json"},
         413,
         "Failed to buffer the request body: length limit exceeded"},
        {"GET", "/api/nothing", {}, {}, 404, R"({"error":"no such route"})"},
        {"GET", "/agent/x", {}, {}, 404, R"({"error":"no such route"})"},
        // The web app's fallback, whether or not this engine was built with the app.
        {"POST",
         "/settings",
         {},
         {},
         page ? 200 : 404,
         page ? std::string(page->bytes) : "the web app was not built into this engine (make ui)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto headers = c.headers;
        headers.push_back("Authorization: Bearer " + h.tokens["admin"]);
        auto r = curl_request(c.method, h.url(c.path), headers, c.body);
        EXPECT_EQ(r.status, c.status);
        if (!c.want.empty()) {
            EXPECT_EQ(r.body, c.want);
        }
    }

    // 405: an empty body and the served methods, HEAD wherever GET is.
    auto r = h.call("DELETE", "/api/runs");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("allow"), "GET,HEAD,POST");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(h.call("PUT", "/api/health", "").header("allow"), "GET,HEAD");

    // HEAD: the GET's header, no body.
    auto get = curl_request("GET", h.url("/api/health"));
    auto head = curl_request("HEAD", h.url("/api/health"));
    EXPECT_EQ(get.body, R"({"name":"tarnwell","ok":true,"version":"0.1.0"})");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "");
}

// Finds every "HTTP/1.1 " status line in a raw exchange.
std::vector<std::string> statuses(const std::string& raw) {
    std::vector<std::string> out;
    for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1))
        out.push_back(raw.substr(at + 9, 3));
    return out;
}

TEST(ApiFramework, ConnectionShape) {
    ApiHarness h;
    h.serve();
    // Pipelining: three requests in one write, answered in order on one connection; the unread body of
    // the second is drained.
    const std::string auth = "Authorization: Bearer " + h.tokens["view"] + "\r\n";
    auto raw = raw_exchange(h.port,
                            "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /api/me HTTP/1.1\r\nHost: x\r\n" +
                                auth +
                                "Content-Length: 5\r\n\r\nhello"
                                "GET /api/runs/1 HTTP/1.1\r\nHost: x\r\n" +
                                auth + "Connection: close\r\n\r\n");
    EXPECT_EQ(statuses(raw), (std::vector<std::string>{"200", "200", "404"})) << raw;

    // A malformed request line or header: 400 and closed (nothing after it is answered).
    raw = raw_exchange(h.port, "GET /api/health HTTP/1.1\r\nBad Header\r\n\r\nGET /api/health HTTP/1.1\r\n\r\n");
    EXPECT_EQ(statuses(raw), std::vector<std::string>{"400"}) << raw;
    raw = raw_exchange(h.port, "NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(statuses(raw), std::vector<std::string>{"400"}) << raw;

    // A header block over its limit: 431 and closed.
    raw = raw_exchange(h.port, "GET /api/health HTTP/1.1\r\nX-Big: " + std::string(kHeaderLimit, 'a') + "\r\n\r\n");
    EXPECT_EQ(statuses(raw), std::vector<std::string>{"431"});

    // Expect: 100-continue is answered before a body that will be read.
    const std::string body = R"({"name":"x","scope":"view"})";
    raw = raw_exchange(h.port, "POST /api/tokens HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + h.tokens["admin"] +
                                   "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nConnection: close\r\n"
                                   "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(statuses(raw), (std::vector<std::string>{"100", "200"})) << raw;

    // A body the route does not take: over 2 MiB it is not drained, the connection closes after the answer.
    raw = raw_exchange(h.port, "GET /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\nabc");
    EXPECT_EQ(statuses(raw), std::vector<std::string>{"200"}) << raw;
    // Refused before a body that waits for 100 Continue: answered and closed, no 100 sent.
    raw = raw_exchange(h.port,
                       "POST /api/tokens HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n");
    EXPECT_EQ(statuses(raw), std::vector<std::string>{"401"}) << raw;

    // A body over the limit is refused at the header and the connection closes, the rest unread.
    raw = raw_exchange(h.port, "POST /api/tokens HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + h.tokens["admin"] +
                                   "\r\nContent-Type: application/json\r\nContent-Length: 2097153\r\n\r\n{");
    EXPECT_EQ(statuses(raw), std::vector<std::string>{"413"});
    // ... also when the client has sent the whole body already: the answer is not lost to a reset.
    raw = raw_exchange(h.port, "POST /api/tokens HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + h.tokens["admin"] +
                                   "\r\nContent-Type: application/json\r\nContent-Length: 3145728\r\n\r\n" +
                                   std::string(3 << 20, ' '));
    EXPECT_EQ(statuses(raw), std::vector<std::string>{"413"});
    // The same size on the upload route is accepted: it streams its body with no limit.
    {
        auto agent = h.store().token_by_hash(engine::token_hash(h.tokens["agent"]));
        ASSERT_TRUE(agent);
        h.make_run({{.key = "build", .state = store::JobState::queued, .artifacts = {"out/** => out"}}});
        auto work = h.run(h.e().claim(*agent));
        ASSERT_TRUE(work);
        raw = raw_exchange(h.port, "PUT /agent/jobs/" + std::to_string(work->job_id) +
                                       "/artifact?path=out/big HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                       h.tokens["agent"] + "\r\nConnection: close\r\nContent-Length: 3145728\r\n\r\n" +
                                       std::string(3 << 20, ' '));
        EXPECT_EQ(statuses(raw), std::vector<std::string>{"200"});
        EXPECT_NE(raw.find(R"({"ok":true,"size":3145728})"), std::string::npos) << raw.substr(0, 400);
    }
    // A chunked body over the limit is judged as it comes.
    std::string chunk(1 << 20, ' ');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    std::string chunked;
    for (int i = 0; i < 3; ++i)
        chunked += size_line + chunk + "\r\n";
    raw = raw_exchange(h.port, "POST /api/tokens HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + h.tokens["admin"] +
                                   "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                   chunked + "0\r\n\r\n");
    EXPECT_EQ(statuses(raw), std::vector<std::string>{"413"});
}

}  // namespace
}  // namespace tarnwell::api
