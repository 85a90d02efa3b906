/*
 * Exercises listing pull requests, posting commit statuses, parsing GitHub's JSON and fetching a
 * token from the gh command line tool. The network tests drive the real coroutines to completion
 * through run() and send them to a local HttpServer, whose request log is then checked against the
 * exact paths, headers and bodies expected. The parser tests need no server and feed text straight
 * to parse_pulls. The token tests put a fake gh script on PATH and steer it through environment
 * variables. Error texts are compared in full, so rewording a message in the client means changing
 * it here too.
 */
#include "github/github.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "support/children.hpp"
#include "support/http_server.hpp"
#include "support/ok.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace tarnwell::github {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

// Bridges the coroutine API to plain test code: the awaitable is moved in, run on the given
// context, and its result comes back as an ordinary value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
    return testing::run_on(io, std::move(aw));
}

// A repository with `total` open pull requests numbered from 1, served a page at a time as GitHub does.
HttpServer::Handler pulls_of(int total) {
    // Works out the page from the query and builds just that slice. With total 250, page 3 gives
    // 201 to 250, and page 4 would start past the total and give an empty array.
    return [total](const HttpRequest& req) {
        auto q = req.query();
        // The leading '&' matters: searching for "page=" alone would stop at per_page=100 and read
        // every request as page 100.
        int page = std::stoi(q.substr(q.find("&page=") + 6));
        nlohmann::json list = nlohmann::json::array();
        // Even numbers are drafts, and the "ref" and "extra" keys are ones the client has to skip
        // without complaint.
        for (int n = (page - 1) * 100 + 1; n <= std::min(total, page * 100); ++n)
            list.push_back({{"number", n},
                            {"title", "pr " + std::to_string(n)},
                            {"draft", n % 2 == 0},
                            {"author_association", "MEMBER"},
                            {"head", {{"sha", "c0ffee" + std::to_string(n)}, {"ref", "b"}}},
                            {"extra", {{"ignored", true}}}});
        return HttpReply{200, list.dump()};
    };
}

class GithubTest : public ::testing::Test {
protected:
    void SetUp() override { testing::clear_proxy_env(); }

    // Unwraps nothing: callers get the Result itself, so the same helper serves the success and
    // the failure tests.
    Result<std::vector<PullRequest>> list(const std::string& api, const std::string& repo = "octo/cat") {
        return run(io, open_pulls(http, api, "tok", repo));
    }
    // State and context are fixed to "success" and "tarnwell/build"; the default sha matches the
    // route that the tests register, so a test passing another sha must not expect that route to
    // answer.
    Status status(const std::string& api, std::string description, std::optional<std::string> link,
                  std::string sha = "abc123") {
        return run(io, post_status(http, api, "tok", "octo/cat", sha, "success", "tarnwell/build", description,
                                   std::move(link)));
    }

    asio::io_context io;
    // Declared before http, which is built on it, so the pool is constructed first and destroyed
    // after the client.
    asio::thread_pool pool{2};
    // As the engine's: no bound of its own, every call brings its own.
    http::Client http{pool, 0ms};
    HttpServer server;
};

// Checks both where paging stops and that entries keep their order across pages.
TEST_F(GithubTest, ListsOpenPullRequestsPageByPage) {
    struct Case {
        int total;
        std::size_t requests, listed;
    };
    // A page with fewer than 100 entries ends the listing. 99 needs one request, while 100 needs a
    // second, empty page to learn there is no more; 250 ends on the third page with 50. 600 shows
    // the cap: five full pages are read and the last 100 pull requests are left out.
    const Case cases[] = {{0, 1, 0}, {99, 1, 99}, {100, 2, 100}, {250, 3, 250}, {600, 5, 500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        // Without this the request count of one case would include those of the cases before it.
        server.clear_log();
        server.on("GET", "/repos/octo/cat/pulls", pulls_of(c.total));
        auto got = list(server.url());
        ASSERT_OK(got);
        EXPECT_EQ(got->size(), c.listed);
        auto log = server.requests();
        ASSERT_EQ(log.size(), c.requests);
        // The whole target is pinned, including oldest-first order and pages counted from 1.
        for (std::size_t i = 0; i < log.size(); ++i)
            EXPECT_EQ(log[i].target, "/repos/octo/cat/pulls?state=open&sort=created&direction=asc&per_page=100&page=" +
                                         std::to_string(i + 1));
        for (std::size_t i = 0; i < got->size(); ++i)
            EXPECT_EQ((*got)[i].number, static_cast<std::int64_t>(i + 1));
    }
    // The handler of the last case, with a total of 600, is still registered, so this listing ends
    // at number 500.
    auto got = list(server.url());
    ASSERT_TRUE(got);
    // 500 is even, hence a draft, and the final true comes from the MEMBER association that
    // pulls_of gives each entry.
    EXPECT_EQ(got->back(), (PullRequest{500, "pr 500", true, "c0ffee500", true}));
}

TEST_F(GithubTest, SendsTheApiHeaders) {
    server.on("GET", "/repos/octo/cat/pulls", pulls_of(1));
    ASSERT_TRUE(list(server.url()));
    server.on("POST", "/repos/octo/cat/statuses/abc123", HttpReply{201, "{}"});
    ASSERT_TRUE(status(server.url(), "ok", std::nullopt));
    // The log holds one GET and one POST, so both kinds of call are held to the same headers.
    for (const auto& req : server.requests()) {
        SCOPED_TRACE(req.method);
        EXPECT_EQ(req.header("Authorization"), "Bearer tok");
        EXPECT_EQ(req.header("Accept"), "application/vnd.github+json");
        EXPECT_EQ(req.header("X-GitHub-Api-Version"), "2022-11-28");
        EXPECT_EQ(req.header("User-Agent"), "tarnwell");
    }
    // Bounded even though the client that sends it is not.
    EXPECT_EQ(client(http, "GET", server.url(), "tok").timeout(), 20s);
}

TEST_F(GithubTest, ListingErrorsNameWhatFailed) {
    testing::TempDir dir;
    testing::SelfSignedServer tls(dir.path());
    // Stops here if the TLS server is not running, since the certificate case below would
    // otherwise fail with a misleading connection error.
    ASSERT_GT(tls.port(), 0) << "openssl s_server did not start";

    server.on("GET", "/repos/octo/gone/pulls", HttpReply{404, R"({"message":"Not Found"})"});
    // Valid JSON with status 200 but no head, so the failure comes from the parser and not from
    // the HTTP status.
    server.on("GET", "/repos/octo/bad/pulls", HttpReply{200, R"([{"number":1,"title":"x"}])"});
    // The first page is full and fine, the second fails: the caller gets the error only.
    server.on("GET", "/repos/octo/half/pulls", [](const HttpRequest& req) {
        // The page number is the last thing in the query, so this matches page 1 only. Its 100
        // entries make a full page, which forces the request for page 2 that gets the 502.
        if (req.query().ends_with("page=1")) return pulls_of(100)(req);
        return HttpReply{502, ""};
    });
    struct Case {
        std::string api, repo, want;
    };
    // Each layer words its own failure: HTTP status errors name the repository, parse errors name
    // the list, and transport errors carry the underlying reason in brackets.
    const Case cases[] = {
        {server.url(), "octo/gone", "GitHub answered 404 Not Found for the pull requests of octo/gone"},
        {server.url(), "octo/half", "GitHub answered 502 Bad Gateway for the pull requests of octo/half"},
        {server.url(), "octo/bad", "GitHub's list of pull requests: missing field `head`"},
        {tls.url(), "octo/cat",
         "asking GitHub for pull requests: could not connect (SSL peer certificate or SSH remote key was not OK)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo);
        auto got = list(c.api, c.repo);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.want);
    }
}

TEST_F(GithubTest, RefusesRepositoriesAndCommitsThatAreNotPlainBeforeAnyRequest) {
    // Covers a missing or extra slash, dot segments, empty halves, and characters such as '?',
    // '#', '%' and whitespace that would change the request path or split it.
    const std::string repos[] = {"octo",        "octo/cat/pulls", "../cat", "octo/..",   "./cat",      "octo/ca?t",
                                 "octo/c%2Fat", "/cat",           "octo/",  "oc to/cat", "octo/cat#x", "",
                                 "é/cat",       "octo\n/cat"};
    for (const auto& repo : repos) {
        SCOPED_TRACE(repo);
        EXPECT_FALSE(valid_repo(repo));
        // valid_repo is checked on its own above; this shows that open_pulls applies the same rule
        // itself and does not rely on its caller.
        auto got = list(server.url(), repo);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), "'" + repo + "' is not a GitHub repository (owner/name)");
    }
    for (const auto& repo : {"octo/cat", "my-org.x/re_po.js", "a/b"})
        EXPECT_TRUE(valid_repo(repo)) << repo;

    // "abcq" is refused for its non-hex letter alone. The loop variable is a std::string, not a
    // const char*, so that the expected message can be built with +.
    for (const std::string sha : {"", "abc/../x", "abcq", "12 34", "abc?x=1"}) {
        SCOPED_TRACE(sha);
        auto got = status(server.url(), "d", std::nullopt, sha);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), "'" + sha + "' is not a commit id");
    }
    // Covers both loops: each refusal happened before anything was sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST(GithubParse, ReadsEntriesWithDefaults) {
    auto got = parse_pulls(R"([
        {"number": 1, "head": {"sha": "a"}},
        {"number": 2, "title": null, "draft": null, "author_association": null, "head": {"sha": "b"}},
        {"number": 3, "title": "T", "draft": true, "author_association": "COLLABORATOR", "head": {"sha": "c"}},
        {"number": 4, "author_association": "OWNER", "head": {"sha": "d"}},
        {"number": 5, "author_association": "collaborator", "head": {"sha": "e"}},
        {"number": 6, "author_association": "CONTRIBUTOR", "head": {"sha": "f"}},
        {"number": 7, "author_association": "NONE", "head": {"sha": "g"}, "unknown": [1]}
    ])");
    ASSERT_OK(got);
    // An absent key and an explicit null give the same defaults: empty title, not a draft. The
    // last flag is set for COLLABORATOR and OWNER here, but not for CONTRIBUTOR, NONE or the
    // lower-case "collaborator", so the match is exact.
    const std::vector<PullRequest> want = {
        {1, "", false, "a", false}, {2, "", false, "b", false}, {3, "T", true, "c", true},  {4, "", false, "d", true},
        {5, "", false, "e", false}, {6, "", false, "f", false}, {7, "", false, "g", false},
    };
    EXPECT_EQ(*got, want);
}

TEST(GithubParse, RefusesWrongShapesWithTheReadersMessage) {
    struct Case {
        std::string_view text, want;
    };
    const Case cases[] = {
        {R"([{"head": {"sha": "a"}}])", "missing field `number`"},
        {R"([{"number": 1}])", "missing field `head`"},
        {R"([{"number": 1, "head": {}}])", "missing field `sha`"},
        {R"([{"number": 1, "head": null}])", "invalid type: null, expected struct RawHead"},
        {R"([{"number": "1", "head": {"sha": "a"}}])", "invalid type: string \"1\", expected i64"},
        {R"([{"number": 1.5, "head": {"sha": "a"}}])", "invalid type: floating point `1.5`, expected i64"},
        {R"([{"number": 1, "title": 5, "head": {"sha": "a"}}])", "invalid type: integer `5`, expected a string"},
        {R"([{"number": 1, "draft": "no", "head": {"sha": "a"}}])", "invalid type: string \"no\", expected a boolean"},
        {R"({"message": "x"})", "invalid type: map, expected a sequence"},
        {R"([1])", "invalid type: integer `1`, expected struct RawPull"},
        {"[{\"number\": 1,\n  }]", "invalid JSON at line 2 column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_pulls(c.text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), "GitHub's list of pull requests: " + std::string(c.want));
    }
}

TEST_F(GithubTest, ReplacesInvalidUtf8InTheAnswer) {
    // The byte 0xff cannot occur in UTF-8. The literal is split after it because a hex escape
    // takes every hex digit that follows, and 'b' is one.
    server.on("GET", "/repos/octo/cat/pulls",
              HttpReply{200,
                        "[{\"number\":1,\"title\":\"a\xff"
                        "b\",\"head\":{\"sha\":\"s\"}}]"});
    auto got = list(server.url());
    ASSERT_OK(got);
    // The bad byte becomes U+FFFD, three bytes in UTF-8, and the characters around it survive.
    EXPECT_EQ(got->at(0).title,
              "a\xEF\xBF\xBD"
              "b");
}

TEST_F(GithubTest, PostsTheStatusBody) {
    server.on("POST", "/repos/octo/cat/statuses/abc123", HttpReply{201, "{}"});
    std::string long_text(200, 'd');
    std::string bullets;
    for (int i = 0; i < 150; ++i)
        bullets += "\xE2\x80\xA2";  // three bytes each
    struct Case {
        std::string description;
        std::optional<std::string> link;
        std::string want;
    };
    // Descriptions are cut to 140 characters, not bytes: 150 bullets of three bytes shrink to 140,
    // which is 420 bytes, and no bullet is split. Without a link the target_url key is left out
    // instead of being sent as null. Bodies are compared as text, so key order counts as well.
    const Case cases[] = {
        {"built", "https://x/run/1",
         R"({"context":"tarnwell/build","description":"built","state":"success","target_url":"https://x/run/1"})"},
        {"built", std::nullopt, R"({"context":"tarnwell/build","description":"built","state":"success"})"},
        {long_text, std::nullopt,
         R"({"context":"tarnwell/build","description":")" + std::string(140, 'd') + R"(","state":"success"})"},
        {bullets, std::nullopt,
         R"({"context":"tarnwell/build","description":")" + bullets.substr(0, 420) + R"(","state":"success"})"},
    };
    for (const auto& c : cases) {
        server.clear_log();
        ASSERT_TRUE(status(server.url(), c.description, c.link));
        auto log = server.requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].method, "POST");
        EXPECT_EQ(log[0].header("Content-Type"), "application/json");
        EXPECT_EQ(log[0].body, c.want);
    }
}

TEST_F(GithubTest, StatusErrors) {
    // The body says "Validation Failed" but the expected error says "Unprocessable Entity", so the
    // wording comes from the status code and not from GitHub's message.
    server.on("POST", "/repos/octo/cat/statuses/abc123", HttpReply{422, R"({"message":"Validation Failed"})"});
    auto refused = status(server.url(), "d", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "GitHub answered 422 Unprocessable Entity for the status 'tarnwell/build'");

    std::uint16_t closed;
    {
        // Lives just long enough to learn a port; once the block ends nothing listens there, and
        // the connection is refused at once.
        HttpServer gone;
        closed = gone.port();
    }
    auto unsent = status("http://127.0.0.1:" + std::to_string(closed), "d", std::nullopt);
    ASSERT_FALSE(unsent);
    EXPECT_EQ(unsent.error().text(), "could not connect (Couldn't connect to server)");
}

// Gives each test its own directory holding an executable fake gh, and a marker variable in the
// test process's environment that the child must not inherit.
class GhTokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto gh = dir / "bin/gh";
        std::filesystem::create_directories(gh.parent_path());
        std::filesystem::copy_file(std::filesystem::path(TW_FAKES_SRC) / "gh.sh", gh);
        // Sets the mode outright, so the copy is executable whatever mode the source script has.
        std::filesystem::permissions(gh, std::filesystem::perms::owner_all);
        ::setenv("FAKE_GH_LEAK", "1", 1);
    }
    // The variable belongs to the whole test process, so it is removed before other tests run.
    void TearDown() override { ::unsetenv("FAKE_GH_LEAK"); }

    // Uses a fresh io_context for each call; env is the complete environment for the child, not an
    // addition to the current one.
    std::optional<std::string> token(std::vector<std::pair<std::string, std::string>> env,
                                     std::chrono::milliseconds limit = kGhTimeout) {
        asio::io_context io;
        return run(io, gh_cli_token(io.get_executor(), std::move(env), limit));
    }
    // The fake's directory comes first so that it is found ahead of an installed gh.
    std::string path() const { return (dir / "bin").string() + ":/usr/bin:/bin"; }

    testing::TempDir dir;
};

TEST_F(GhTokenTest, AnswersTheTrimmedTokenOrNothing) {
    auto log = (dir / "gh.log").string();
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> env;
        std::optional<std::string> want;
    };
    // Blanks around the token are trimmed. A failing exit code discards the token even though one
    // is configured, and empty output counts as no token, not as an empty string.
    const Case cases[] = {
        {"signed in", {{"PATH", path()}, {"FAKE_GH_TOKEN", "  gho_abc \t"}, {"FAKE_GH_LOG", log}}, "gho_abc"},
        {"signed out", {{"PATH", path()}, {"FAKE_GH_TOKEN", "gho_abc"}, {"FAKE_GH_EXIT", "1"}}, std::nullopt},
        {"prints nothing", {{"PATH", path()}}, std::nullopt},
        {"not installed", {{"PATH", "/usr/bin:/bin"}, {"FAKE_GH_TOKEN", "gho_abc"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(token(c.env), c.want);
    }
    // Run as "gh auth token" with exactly the given environment.
    auto logged = testing::read_file(log);
    EXPECT_TRUE(logged.starts_with("auth token |")) << logged;
    // Finding this name proves that the log records the environment, which gives the check for the
    // absent marker its meaning.
    EXPECT_NE(logged.find("FAKE_GH_TOKEN"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("FAKE_GH_LEAK"), std::string::npos) << logged;
}

TEST_F(GhTokenTest, AGhThatHangsIsKilledAtTheLimit) {
    // The hold file is never removed: gh waits until it is killed.
    auto hold = dir.write("hold", "");
    // A token is configured, so an empty answer here can only come from the limit cutting the run
    // short.
    EXPECT_EQ(token({{"PATH", path()}, {"FAKE_GH_TOKEN", "gho_abc"}, {"FAKE_GH_HOLD", hold.string()}}, 250ms),
              std::nullopt);
    // If gh got as far as waiting, it and its group were killed and reaped before the answer.
    std::istringstream pids(testing::read_file(hold.string() + ".pids"));
    // Reading stops at the first failed extraction, so with no pids recorded the body is not
    // entered.
    for (pid_t pid; pids >> pid;) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(testing::gone_now(pid));
    }
}

}  // namespace
}  // namespace tarnwell::github
