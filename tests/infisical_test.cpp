#include "infisical/infisical.hpp"

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "support/http_server.hpp"
#include "support/ok.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarnwell::infisical {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

constexpr const char* kSecret = "cs-very-secret-value";
constexpr const char* kLoginPath = "/api/v1/auth/universal-auth/login";
constexpr const char* kListPath = "/api/v3/secrets/raw";

// Sets or unsets environment variables for one test and puts them back afterwards.
class EnvScope {
public:
    void set(const char* name, std::optional<std::string> value) {
        if (!saved_.count(name)) {
            const char* old = ::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvScope() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(InfisicalIdentityFile, FollowsTheRulesInOrder) {
    testing::TempDir home;
    auto ours = home / ".config/tarnwell/infisical.env";
    auto older = home / ".config/quenmarsh/infisical.env";
    std::optional<std::filesystem::path> none;
    std::optional<std::filesystem::path> setting = std::filesystem::path("/etc/set.env");
    struct Case {
        std::string name;
        std::optional<std::string> infisical_file, secrets_file;
        std::optional<std::filesystem::path> setting;
        bool write_ours, write_older;
        std::optional<std::filesystem::path> want;
    };
    const Case cases[] = {
        {"variable wins", "/x/id.env", std::nullopt, setting, true, true, std::filesystem::path("/x/id.env")},
        {"empty variable switches off", "", std::nullopt, setting, true, true, none},
        {"setting", std::nullopt, "/s.json", setting, true, true, setting},
        {"secrets file switches off", std::nullopt, "", none, true, true, none},
        {"home, ours first", std::nullopt, std::nullopt, none, true, true, ours},
        {"home, the older name", std::nullopt, std::nullopt, none, false, true, older},
        {"nothing", std::nullopt, std::nullopt, none, false, false, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home / ".config");
        if (c.write_ours) home.write(".config/tarnwell/infisical.env", "x");
        if (c.write_older) home.write(".config/quenmarsh/infisical.env", "x");
        EnvScope env;
        env.set("TARNWELL_INFISICAL_FILE", c.infisical_file);
        env.set("TARNWELL_SECRETS_FILE", c.secrets_file);
        env.set("HOME", home.path().string());
        EXPECT_EQ(identity_file(c.setting), c.want);
    }
    // A folder of that name is no identity file.
    std::filesystem::remove_all(home / ".config");
    std::filesystem::create_directories(ours);
    EnvScope env;
    env.set("TARNWELL_INFISICAL_FILE", std::nullopt);
    env.set("TARNWELL_SECRETS_FILE", std::nullopt);
    env.set("HOME", home.path().string());
    EXPECT_EQ(identity_file(none), none);
}

TEST(InfisicalIdentity, ReadsTheFile) {
    testing::TempDir dir;
    auto path = dir.write("id.env",
                          "# the vault\r\n"
                          "export INFISICAL_DOMAIN = 'https://vault.example//'\r\n"
                          "INFISICAL_UNIVERSAL_AUTH_CLIENT_ID=\"first\"\n"
                          "INFISICAL_UNIVERSAL_AUTH_CLIENT_ID=\"id-1\"\n"
                          "no equals sign here\n"
                          "   \n"
                          "INFISICAL_UNIVERSAL_AUTH_CLIENT_SECRET=\"sec=ret\n"
                          "INFISICAL_SHARED_PROJECT_ID=\n"
                          "OTHER=1");
    auto id = Identity::read(path);
    ASSERT_OK(id);
    EXPECT_EQ(id->file, path);
    EXPECT_EQ(id->domain, "https://vault.example");
    EXPECT_EQ(id->client_id, "id-1");
    EXPECT_EQ(id->client_secret, "\"sec=ret");
    EXPECT_EQ(id->shared_project, std::nullopt);

    dir.write("shared.env",
              "INFISICAL_DOMAIN=http://127.0.0.1:8080\nINFISICAL_UNIVERSAL_AUTH_CLIENT_ID=a\n"
              "INFISICAL_UNIVERSAL_AUTH_CLIENT_SECRET=b\nINFISICAL_SHARED_PROJECT_ID=\"shared-1\"\n");
    auto shared = Identity::read(dir / "shared.env");
    ASSERT_OK(shared);
    EXPECT_EQ(shared->shared_project, "shared-1");
}

TEST(InfisicalIdentity, NamesWhatIsMissingOrWrong) {
    testing::TempDir dir;
    const std::string full_id = "INFISICAL_UNIVERSAL_AUTH_CLIENT_ID=a\nINFISICAL_UNIVERSAL_AUTH_CLIENT_SECRET=b\n";
    struct Case {
        std::string text, want;  // "{}" stands for the path
    };
    const Case cases[] = {
        {full_id, "{} has no INFISICAL_DOMAIN"},
        {"INFISICAL_DOMAIN=\"\"\n" + full_id, "{} has no INFISICAL_DOMAIN"},
        {"INFISICAL_DOMAIN=ftp://x\n" + full_id, "{}: INFISICAL_DOMAIN must be https://, or http:// on this machine"},
        {"INFISICAL_DOMAIN=https://x\nINFISICAL_UNIVERSAL_AUTH_CLIENT_SECRET=b\n",
         "{} has no INFISICAL_UNIVERSAL_AUTH_CLIENT_ID"},
        {"INFISICAL_DOMAIN=https://"
         "x\nINFISICAL_UNIVERSAL_AUTH_CLIENT_ID=a\nINFISICAL_UNIVERSAL_AUTH_CLIENT_SECRET=''\n",
         "{} has no INFISICAL_UNIVERSAL_AUTH_CLIENT_SECRET"},
        {"INFISICAL_DOMAIN=https://x\xff\n" + full_id, "reading {}: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto path = dir.write("id.env", c.text);
        auto got = Identity::read(path);
        ASSERT_FALSE(got);
        auto want = c.want;
        want.replace(want.find("{}"), 2, path.string());
        EXPECT_EQ(got.error().text(), want);
    }
    auto missing = Identity::read(dir / "nope.env");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "reading " + (dir / "nope.env").string() + ": No such file or directory (os error 2)");
}

TEST(InfisicalIdentity, PlainHttpOnlyToThisMachine) {
    struct Case {
        std::string_view domain;
        bool ok;
    };
    const Case cases[] = {
        {"https://vault.example", true},
        {"https://vault.example:8443/base", true},
        {"http://127.0.0.1", true},
        {"http://localhost", true},
        {"http://[::1]", true},
        {"http://localhost:8080", true},
        {"http://127.0.0.1:1/vault/api", true},
        {"http://[::1]:99", true},
        {"http://localhost/base", true},
        {"http://localhost:1@other-host", false},
        {"http://localhost@other-host", false},
        {"http://user@localhost", false},
        {"http://localhost.other-host", false},
        {"http://localhost:", false},
        {"http://localhost:80x", false},
        {"http://localhost:-1", false},
        {"http://localhost:8080?x", false},
        {"http://localhost#x", false},
        {"http://127.0.0.10", false},
        {"http://vault.example", false},
        {"http://", false},
        {"HTTP://localhost", false},
        {"vault.example", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valid_domain(c.domain), c.ok) << c.domain;
}

TEST(InfisicalBrief, WordsTheKindOfFailure) {
    EXPECT_EQ(brief({http::FailureKind::timed_out, "x"}), "timed out");
    EXPECT_EQ(brief({http::FailureKind::connect, "x"}), "connection refused");
    EXPECT_EQ(brief({http::FailureKind::other, "x"}), "request failed");
}

std::string login_answer(const std::string& token, long expires_in) {
    return nlohmann::json{{"accessToken", token}, {"expiresIn", expires_in}, {"tokenType", "Bearer"}}.dump();
}

class InfisicalClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_proxy_env();
        id.domain = server.url();
        id.client_id = "client-1";
        id.client_secret = kSecret;
        server.on("POST", kLoginPath, [this](const HttpRequest&) {
            return HttpReply{200, login_answer("tok-" + std::to_string(++logins), expires_in)};
        });
    }

    template <class T>
    T run(asio::awaitable<T> aw) {
        return testing::run_on(io, std::move(aw));
    }
    Result<std::string> token() { return run(vault.token(id)); }
    Result<Secrets> folder(std::string project = "p1", std::string env = "prod", std::string path = "/ci") {
        return run(vault.folder(id, project, env, path));
    }
    // Remembers every error text, to prove none carries the secret or a token.
    template <class T>
    std::string error_of(const Result<T>& r) {
        EXPECT_FALSE(r);
        if (r) return "";
        errors.push_back(r.error().text());
        return r.error().text();
    }

    HttpServer server;
    std::atomic<int> logins{0};
    std::atomic<long> expires_in{600};
    asio::io_context io;
    asio::thread_pool pool{2};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    Infisical vault{io.get_executor(), pool, clock};
    Identity id;
    std::vector<std::string> errors;
};

TEST_F(InfisicalClientTest, SignsInAndKeepsTheSessionForItsLife) {
    struct Case {
        long expires_in;
        std::chrono::seconds life;
    };
    const Case cases[] = {{30, 60s}, {600, 540s}, {7200, 3600s}, {0, 60s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expires_in);
        expires_in = c.expires_in;
        clock->advance(10000s);  // any session from before has expired
        int before = logins;
        auto first = token();
        ASSERT_OK(first);
        clock->advance(c.life - 1s);
        EXPECT_EQ(token(), first);
        EXPECT_EQ(logins, before + 1);
        clock->advance(1s);
        auto renewed = token();
        ASSERT_TRUE(renewed);
        EXPECT_NE(*renewed, *first);
        EXPECT_EQ(logins, before + 2);
    }
    auto log = server.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(log[0].body),
              (nlohmann::json{{"clientId", "client-1"}, {"clientSecret", kSecret}}));
}

TEST_F(InfisicalClientTest, AnotherIdentitySignsInAgain) {
    ASSERT_TRUE(token());
    ASSERT_TRUE(token());
    EXPECT_EQ(logins, 1);
    id.client_id = "client-2";
    ASSERT_TRUE(token());
    EXPECT_EQ(logins, 2);
    id.domain = "http://localhost:" + std::to_string(server.port());
    ASSERT_TRUE(token());
    EXPECT_EQ(logins, 3);
}

TEST_F(InfisicalClientTest, ConcurrentCallersShareOneSignIn) {
    // The sign-in is held at the server until every caller has asked for a token: callers that do not wait
    // for the one sign-in in progress would each send their own.
    constexpr int kCallers = 6;
    std::atomic<int> entered{0};
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    server.on("POST", kLoginPath, [&](const HttpRequest&) {
        std::unique_lock l(mu);
        cv.wait_for(l, 10s, [&] { return release; });
        return HttpReply{200, login_answer("tok-" + std::to_string(++logins), 600)};
    });
    std::vector<Result<std::string>> got(kCallers);
    std::atomic<int> done{0};
    for (int i = 0; i < kCallers; ++i) {
        asio::co_spawn(
            asio::make_strand(io),
            [&, i]() -> asio::awaitable<void> {
                ++entered;
                got[i] = co_await vault.token(id);
                ++done;
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] { io.run(); });
    EXPECT_TRUE(testing::wait_until([&] { return entered == kCallers && server.count("POST", kLoginPath) >= 1; }));
    {
        std::lock_guard l(mu);
        release = true;
    }
    cv.notify_all();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(done, kCallers);
    EXPECT_EQ(server.count("POST", kLoginPath), 1u);
    for (const auto& g : got)
        EXPECT_EQ(g ? *g : g.error().text(), "tok-1");
}

TEST_F(InfisicalClientTest, SignInErrorsKeepTheOldSession) {
    ASSERT_TRUE(token());
    clock->advance(541s);
    std::uint16_t closed;
    {
        HttpServer gone;
        closed = gone.port();
    }
    struct Case {
        std::string name;
        std::optional<HttpReply> reply;  // none: nothing listens
        std::string want;                // after the domain
    };
    const Case cases[] = {
        {"refused", HttpReply{401, R"({"message":"bad secret cs-very-secret-value"})"},
         " refused the sign-in (HTTP 401)"},
        {"no token", HttpReply{200, R"({"accessToken":"tok-x"})"},
         " answered the sign-in with something else than a token"},
        {"negative life", HttpReply{200, R"({"accessToken":"tok-x","expiresIn":-5})"},
         " answered the sign-in with something else than a token"},
        {"not json", HttpReply{200, "<html>"}, " answered the sign-in with something else than a token"},
        {"nothing listens", std::nullopt, " did not answer (connection refused)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reply) {
            server.on("POST", kLoginPath, *c.reply);
            id.domain = server.url();
        } else {
            id.domain = "http://127.0.0.1:" + std::to_string(closed);
        }
        EXPECT_EQ(error_of(token()), id.domain + c.want);
    }
    // The expired session was not replaced by any of these; a good sign-in replaces it.
    id.domain = server.url();
    server.on("POST", kLoginPath, HttpReply{200, login_answer("tok-new", 600)});
    EXPECT_EQ(token(), Result<std::string>("tok-new"));
    for (const auto& e : errors) {
        EXPECT_EQ(e.find(kSecret), std::string::npos) << e;
        EXPECT_EQ(e.find("tok-"), std::string::npos) << e;
    }
}

TEST_F(InfisicalClientTest, ListsAFolderMergingImportsFirst) {
    server.on("GET", kListPath, HttpReply{200, R"({
        "imports": [
            {"secretPath": "/a", "secrets": [{"secretKey": "A", "secretValue": "from-a"},
                                             {"secretKey": "B", "secretValue": "from-a"},
                                             {"secretKey": "C", "secretValue": "from-a"}]},
            {"secretPath": "/b", "secrets": [{"secretKey": "B", "secretValue": "from-b"}]},
            {"secretPath": "/none"}
        ],
        "secrets": [{"secretKey": "C", "secretValue": "own"},
                    {"secretKey": "A", "secretValue": ""},
                    {"secretKey": "D"},
                    {"secretKey": "E", "secretValue": null},
                    {"secretKey": "F", "secretValue": "own-f", "version": 3}]
    })"});
    auto got = folder("proj 1", "prod", "/ci/x");
    ASSERT_OK(got);
    const std::map<std::string, std::string> want = {{"A", "from-a"}, {"B", "from-b"}, {"C", "own"}, {"F", "own-f"}};
    EXPECT_EQ(**got, want);

    auto list = server.requests().back();
    EXPECT_EQ(list.target,
              "/api/v3/secrets/raw?workspaceId=proj%201&environment=prod&secretPath=%2Fci%2Fx"
              "&expandSecretReferences=true&include_imports=true&viewSecretValue=true");
    EXPECT_EQ(list.header("Authorization"), "Bearer tok-1");

    server.on("GET", kListPath, HttpReply{200, "{}"});
    auto empty = folder("p2");
    ASSERT_TRUE(empty);
    EXPECT_TRUE((*empty)->empty());
}

TEST_F(InfisicalClientTest, CachesFoldersForThirtySeconds) {
    server.on("GET", kListPath, [](const HttpRequest&) {
        static std::atomic<int> n{0};
        return HttpReply{200, R"({"secrets":[{"secretKey":"N","secretValue":")" + std::to_string(++n) + R"("}]})"};
    });
    auto lists = [&] { return server.count("GET", kListPath); };
    auto first = folder();
    ASSERT_TRUE(first);
    clock->advance(29s);
    auto again = folder();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), first->get());  // the same shared map
    EXPECT_EQ(lists(), 1u);

    ASSERT_TRUE(folder("p1", "dev"));  // another key
    EXPECT_EQ(lists(), 2u);

    clock->advance(1s);
    auto stale = folder();
    ASSERT_TRUE(stale);
    EXPECT_EQ(lists(), 3u);
    EXPECT_NE((*stale)->at("N"), (*first)->at("N"));

    vault.forget();
    ASSERT_TRUE(folder());
    EXPECT_EQ(lists(), 4u);
    EXPECT_EQ(logins, 1);
}

TEST_F(InfisicalClientTest, ListingErrors) {
    struct Case {
        std::string name;
        HttpReply reply;
        std::string want;
    };
    const Case cases[] = {
        {"forbidden", HttpReply{403, R"({"message":"no"})"},
         "Infisical would not list prod/ci of project p1 (HTTP 403)"},
        {"not a listing", HttpReply{200, R"({"secrets": {"A": "b"}})"},
         "Infisical answered with something else than secrets for prod/ci"},
        {"entry without key", HttpReply{200, R"({"secrets": [{"secretValue": "v"}]})"},
         "Infisical answered with something else than secrets for prod/ci"},
        {"not json", HttpReply{200, "tok-1"}, "Infisical answered with something else than secrets for prod/ci"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("GET", kListPath, c.reply);
        EXPECT_EQ(error_of(folder()), c.want);
    }
    EXPECT_EQ(logins, 1);
    for (const auto& e : errors) {
        EXPECT_EQ(e.find(kSecret), std::string::npos) << e;
        EXPECT_EQ(e.find("tok-"), std::string::npos) << e;
    }
}

TEST_F(InfisicalClientTest, UnauthorizedListingDropsTheSession) {
    server.on("GET", kListPath, HttpReply{401, "{}"});
    EXPECT_EQ(error_of(folder()), "Infisical would not list prod/ci of project p1 (HTTP 401)");
    EXPECT_EQ(logins, 1);
    server.on("GET", kListPath, HttpReply{200, R"({"secrets":[]})"});
    ASSERT_TRUE(folder());
    EXPECT_EQ(logins, 2);
    auto log = server.requests();
    EXPECT_EQ(log.back().header("Authorization"), "Bearer tok-2");
    // A sign-in failure ends the listing unchanged.
    vault.forget();
    clock->advance(10000s);
    server.on("POST", kLoginPath, HttpReply{500, ""});
    EXPECT_EQ(error_of(folder()), server.url() + " refused the sign-in (HTTP 500)");
}

TEST_F(InfisicalClientTest, MessagesLeaveOutAUserPartOfTheAddress) {
    std::uint16_t closed;
    {
        HttpServer gone;
        closed = gone.port();
    }
    id.domain = "https://user:pa55@127.0.0.1:" + std::to_string(closed) + "/base";
    EXPECT_EQ(error_of(token()),
              "https://127.0.0.1:" + std::to_string(closed) + "/base did not answer (connection refused)");
}

}  // namespace
}  // namespace tarnwell::infisical
