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
#include "support/children.hpp"
#include "support/http_server.hpp"
#include "support/ok.hpp"
#include "support/wait.hpp"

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

    // The project "demo" with one job whose step writes its pid to `pid` in the workspace, and the id of a
    // background process of its group to `bg`, then runs until it is killed; it ignores SIGTERM.
    std::filesystem::path write_holding_project() {
        f.use_secrets_file();
        f.write_project("demo.yml",
                        testing::project_yaml("demo", f.repo().origin_url(),
                                              "    - id: build\n      steps: [\"trap '' TERM; echo $$ > pid; "
                                              "sleep 1000 & echo $! > bg; while :; do sleep 1; done\"]\n"));
        return f.data / "work" / "demo" / "ci";
    }

    // The tests' host program on the data directory: its pid and the port and token it printed.
    struct Program {
        pid_t pid = 0;
        std::string port;
        std::string token;
    };
    Program start_program() {
        auto shell = *f.options().login.shell;
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = TW_HOST_PROGRAM, data = f.data.string(), flag = "--login-shell";
        char* args[] = {program.data(), data.data(), flag.data(), shell.data(), nullptr};
        Program p;
        EXPECT_EQ(posix_spawn(&p.pid, program.c_str(), &actions, nullptr, args, environ), 0);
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
        auto token_at = text.find("\ntoken=");
        EXPECT_TRUE(text.starts_with("port=")) << text;
        EXPECT_NE(token_at, std::string::npos) << text;
        if (token_at == std::string::npos) return p;
        p.port = text.substr(5, token_at - 5);
        p.token = text.substr(token_at + 7, text.find('\n', token_at + 1) - token_at - 7);
        return p;
    }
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
    auto p = start_program();
    ASSERT_FALSE(p.token.empty());
    auto me =
        testing::curl_request("GET", "http://127.0.0.1:" + p.port + "/api/me", {"Authorization: Bearer " + p.token});
    EXPECT_EQ(me.json()["scope"], "admin") << me.body;
    EXPECT_TRUE(probe(f.runtime));
    ::kill(p.pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(p.pid, &status, 0), p.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(f.data / "engine.json"));
}

// Stopped with SIGTERM, the host program ends its builds before it exits, even a step that ignores SIGTERM
// (it is killed at the end of its grace): nothing it started runs on without an engine.
TEST_F(Hosting, NoStepOutlivesTheHostProgram) {
    const auto workspace = write_holding_project();
    auto p = start_program();
    ASSERT_FALSE(p.token.empty());
    auto started = testing::curl_request("POST", "http://127.0.0.1:" + p.port + "/api/runs",
                                         {"Authorization: Bearer " + p.token, "Content-Type: application/json"},
                                         std::string(R"({"project":"demo","pipeline":"ci"})"));
    ASSERT_EQ(started.status, 200) << started.body;
    const pid_t step = testing::pid_in(workspace / "pid", std::chrono::seconds(60));
    const pid_t bg = testing::pid_in(workspace / "bg", std::chrono::seconds(60));
    ASSERT_GT(step, 0);
    ASSERT_GT(bg, 0);
    ::kill(p.pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(p.pid, &status, 0), p.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(testing::gone_now(step)) << "the step outlived the host";
    EXPECT_TRUE(testing::gone_now(bg)) << "a process of the step's group outlived the host";
    EXPECT_FALSE(std::filesystem::exists(f.data / "engine.json"));
    ::kill(-step, SIGKILL);
    testing::gone(step);
    testing::gone(bg);
    auto store = store::Store::open(f.data / "tarnwell.db");
    ASSERT_OK(store);
    auto runs = store->runs({});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(store->jobs(runs[0].id).at(0).state, store::JobState::cancelled);
}

// A second host whose look for the first one fails must still leave the first engine alone: its running
// job's step goes on and the job stays running, whatever the lock file says.
TEST_F(Hosting, ASecondHostLeavesALiveEngineAlone) {
    const auto workspace = write_holding_project();
    auto hosted = host_on(f.runtime);
    ASSERT_OK(hosted);
    auto& e = *hosted->engine;
    auto run = f.run(e.start_run({.project = "demo", .pipeline = "ci"}));
    ASSERT_OK(run);
    const pid_t step = testing::pid_in(workspace / "pid", std::chrono::seconds(60));
    ASSERT_GT(step, 0);
    const auto job_id = e.store().jobs(run->id).at(0).id;
    const std::string lock = lock_text();
    std::uint16_t dead = 0;
    {
        asio::io_context io;
        auto l = api::bind(io.get_executor(), 0);
        ASSERT_TRUE(l);
        dead = l->local_endpoint().port();
    }
    struct Case {
        std::string name;
        std::function<void()> make_the_probe_fail;
    };
    const Case cases[] = {
        {"engine.json moved aside",
         [&] { std::filesystem::rename(f.data / "engine.json", f.data / "engine.json.aside"); }},
        {"engine.json unreadable", [&] { std::ofstream(f.data / "engine.json") << "{"; }},
        {"engine.json names a port where no engine answers",
         [&] {
             write_lock({dead, hosted->token, static_cast<std::uint32_t>(::getpid())});
         }},
        // Last: the first engine cannot be found through its lock file from here on.
        {"the admin token deleted", [&] { e.store().delete_tokens_named("admin", kThisMachine); }},
    };
    Runtime second(2, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make_the_probe_fail();
        EXPECT_FALSE(probe(f.runtime));
        const std::string left = std::filesystem::exists(f.data / "engine.json") ? lock_text() : "";
        auto again = host_on(second);
        EXPECT_EQ(again ? std::string("a second engine hosted") : again.error().text(),
                  "Tarnwell is already running here");
        EXPECT_FALSE(testing::gone_now(step)) << "the first engine's step was killed";
        auto job = e.store().job(job_id);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->state, store::JobState::running);
        EXPECT_EQ(job->problem, "");
        EXPECT_EQ(std::filesystem::exists(f.data / "engine.json") ? lock_text() : "", left)
            << "the second host wrote the lock file";
        std::filesystem::remove(f.data / "engine.json");
        if (std::filesystem::exists(f.data / "engine.json.aside"))
            std::filesystem::rename(f.data / "engine.json.aside", f.data / "engine.json");
        else
            std::ofstream(f.data / "engine.json") << lock;
    }
    auto stopped = f.run(e.stop_builds());
    EXPECT_TRUE(stopped.slot_empty);
    EXPECT_TRUE(testing::gone(step, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace tarnwell::host
