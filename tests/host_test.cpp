// Hosting: the lock file, the admin token named after this machine, a taken port, and finding a running engine.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "base/machine.hpp"
#include "host/host.hpp"
#include "support/api_harness.hpp"
#include "support/http_server.hpp"
#include "support/ok.hpp"

namespace tarnwell::host {
namespace {

using testing::EngineFixture;

class Hosting : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_proxy_env();
        std::filesystem::create_directories(f.data);
        std::ofstream(f.data / "config.yml") << "min_free_gb: 0\nport: " << port << "\n";
    }

    // Hosts on the given runtime (started here when it is not yet).
    Result<Hosted> host_on(Runtime& rt) {
        rt.start();
        auto fut = asio::co_spawn(rt.strand(), host(f.data, rt, f.options()), asio::use_future);
        EXPECT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return fut.get();
    }
    std::optional<Local> probe(Runtime& rt) {
        rt.start();
        auto fut = asio::co_spawn(rt.strand(), running(f.data, rt.pool()), asio::use_future);
        EXPECT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return fut.get();
    }
    std::string lock_text() const { return testing::read_file(f.data / "engine.json"); }
    void write_lock(const Local& l) const { std::ofstream(f.data / "engine.json") << local_json(l); }

    std::uint16_t port = 0;
    EngineFixture f;
};

TEST_F(Hosting, WritesTheLockFileAndServes) {
    auto hosted = host_on(f.runtime);
    ASSERT_OK(hosted);
    EXPECT_NE(hosted->port, 0);
    const std::string want = R"({"port":)" + std::to_string(hosted->port) + R"(,"token":")" + hosted->token +
                             R"(","pid":)" + std::to_string(::getpid()) + "}";
    EXPECT_EQ(lock_text(), want);
    struct stat st {};
    ASSERT_EQ(::stat((f.data / "engine.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto me = testing::curl_request("GET", "http://127.0.0.1:" + std::to_string(hosted->port) + "/api/me",
                                    {"Authorization: Bearer " + hosted->token});
    EXPECT_EQ(me.json()["scope"], "admin");
    EXPECT_EQ(me.json()["name"], std::string(kThisMachine));
    auto found = probe(f.runtime);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (Local{hosted->port, hosted->token, static_cast<std::uint32_t>(::getpid())}));

    // A second host in the same place refuses, naming the first.
    auto again = host_on(f.runtime);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "Tarnwell is already running here (process " + std::to_string(::getpid()) +
                                        ", port " + std::to_string(hosted->port) + ")");

    rlimit r{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    EXPECT_EQ(r.rlim_cur, r.rlim_max);

    stopped(f.data);
    EXPECT_FALSE(std::filesystem::exists(f.data / "engine.json"));
}

TEST_F(Hosting, TwiceLeavesOneAdminTokenAndReplacesAStaleLockFile) {
    std::string first_lock;
    {
        auto first = std::make_unique<Runtime>(2, 2);
        auto hosted = host_on(*first);
        ASSERT_OK(hosted);
        first_lock = lock_text();
        // An admin token under the name an earlier version gave it, as such a version left the store.
        ASSERT_OK(hosted->engine->create_token(kEarlierMachineName, "admin", {}));
        hosted->engine.reset();
        // The process dies without removing its lock file: its port stops answering.
        first->stop();
    }
    auto hosted = host_on(f.runtime);
    ASSERT_OK(hosted);
    EXPECT_NE(lock_text(), first_lock);
    EXPECT_NE(lock_text().find(hosted->token), std::string::npos);
    int admins = 0;
    for (const auto& t : hosted->engine->store().tokens()) {
        if (t.scope != "admin") continue;
        ++admins;
        EXPECT_EQ(t.name, kThisMachine);
    }
    EXPECT_EQ(admins, 1) << "no admin token is left from the first host or an earlier version";
}

TEST_F(Hosting, TakenPortWritesNothing) {
    asio::io_context io;
    auto taken = api::bind(io.get_executor(), 0);
    ASSERT_TRUE(taken);
    port = taken->local_endpoint().port();
    SetUp();
    auto hosted = host_on(f.runtime);
    ASSERT_FALSE(hosted);
    const auto p = std::to_string(port);
    EXPECT_EQ(hosted.error().text(), "is something else using port " + p + "? (set another in " + f.data.string() +
                                         "/config.yml): cannot listen on 127.0.0.1:" + p +
                                         ": Address already in use (os error 98)");
    EXPECT_FALSE(std::filesystem::exists(f.data / "engine.json"));
    auto store = store::Store::open(f.data / "tarnwell.db");
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->tokens().empty());
}

// Hosting runs on an io thread, and the first scheduler pass (which reads every active run) must not run
// inside it: here the pass starts a job and, in doing so, waits for hosting to have returned.
TEST_F(Hosting, ReturnsBeforeTheFirstSchedulerPass) {
    {
        auto store = store::Store::open(f.data / "tarnwell.db");
        ASSERT_OK(store);
        store::NewRun run{"demo", "ci", "manual", "main", std::nullopt, std::string(40, 'a'), "m", "a", "n", false, {}};
        std::vector<store::NewJob> jobs(1);
        jobs[0].key = jobs[0].name = jobs[0].spec.id = "build";
        jobs[0].spec.steps = {{"step", "true"}};
        ASSERT_OK(store->create_run(run, jobs));
    }
    struct Seen {
        std::promise<void> hosted;
        std::shared_future<void> hosted_done = hosted.get_future().share();
        std::promise<bool> pass;
        std::atomic<bool> once{false};
    };
    auto seen = std::make_shared<Seen>();
    auto passed = seen->pass.get_future();
    auto options = f.options();
    options.hooks.before_local_move = [seen](std::int64_t) {
        if (seen->once.exchange(true)) return;
        seen->pass.set_value(seen->hosted_done.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
    };
    f.runtime.start();
    auto fut = asio::co_spawn(f.runtime.strand(), host(f.data, f.runtime, std::move(options)), asio::use_future);
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto hosted = fut.get();
    ASSERT_OK(hosted);
    seen->hosted.set_value();
    ASSERT_EQ(passed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(passed.get()) << "the first pass ran before hosting returned";
}

TEST_F(Hosting, RunningAnswersNoneUnlessAnAdminAnswers) {
    // No lock file.
    EXPECT_FALSE(probe(f.runtime));
    // Unreadable lock files.
    for (std::string text : {"", "{", R"({"port":1,"token":"x"})", R"({"port":"1","token":"x","pid":1})", "[1,2,3]"}) {
        SCOPED_TRACE(text);
        std::ofstream(f.data / "engine.json") << text;
        EXPECT_FALSE(probe(f.runtime));
    }
    // A dead port.
    std::uint16_t dead = 0;
    {
        asio::io_context io;
        auto l = api::bind(io.get_executor(), 0);
        ASSERT_TRUE(l);
        dead = l->local_endpoint().port();
    }
    write_lock({dead, "vek_x", 1});
    EXPECT_FALSE(probe(f.runtime));
    // Another program on the port.
    testing::HttpServer other;
    other.otherwise([](const testing::HttpRequest&) {
        return testing::HttpReply{404, "<html>nope</html>", "text/html"};
    });
    write_lock({other.port(), "vek_x", 1});
    EXPECT_FALSE(probe(f.runtime));
    EXPECT_EQ(other.count("GET", "/api/me"), 1u);

    // A real engine, asked with a token that is not an admin's, and then with one it no longer knows.
    auto hosted = host_on(f.runtime);
    ASSERT_OK(hosted);
    auto view = hosted->engine->create_token("v", "view", {});
    ASSERT_TRUE(view);
    write_lock({hosted->port, view->second, 1});
    EXPECT_FALSE(probe(f.runtime));
    write_lock({hosted->port, "vek_" + std::string(64, '0'), 1});
    EXPECT_FALSE(probe(f.runtime));
    write_lock({hosted->port, hosted->token, 1});
    EXPECT_TRUE(probe(f.runtime));
}

TEST_F(Hosting, TheHostProgramServesAndCleansUp) {
    auto shell = *f.options().login.shell;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = TW_HOST_PROGRAM, data = f.data.string(), flag = "--login-shell";
    char* args[] = {program.data(), data.data(), flag.data(), shell.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[256];
    while (std::count(text.begin(), text.end(), '\n') < 2) {
        auto n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    auto port_at = text.find("port="), token_at = text.find("\ntoken=");
    ASSERT_NE(port_at, std::string::npos) << text;
    ASSERT_NE(token_at, std::string::npos) << text;
    const std::string port_text = text.substr(5, token_at - 5);
    const std::string token = text.substr(token_at + 7, text.find('\n', token_at + 1) - token_at - 7);
    auto me =
        testing::curl_request("GET", "http://127.0.0.1:" + port_text + "/api/me", {"Authorization: Bearer " + token});
    EXPECT_EQ(me.json()["scope"], "admin") << me.body;
    EXPECT_TRUE(probe(f.runtime));
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(f.data / "engine.json"));
}

}  // namespace
}  // namespace tarnwell::host
