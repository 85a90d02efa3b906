#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/children.hpp"
#include "support/ok.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarnwell::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwell::testing::gone;
using tarnwell::testing::state_of;
using tarnwell::testing::TempDir;
using tarnwell::testing::wait_until;

template <class T, class Make>
T run_io(Make make, int threads = 1) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e, T v) {
        failure = e;
        if (!e) out = std::move(v);
    });
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i)
        extra.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : extra)
        t.join();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

Result<Completed> run_one(Spec spec, RunLimits limits = {}) {
    return run_io<Result<Completed>>([&](asio::any_io_executor ex) { return run(ex, spec, limits); });
}

Spec shell(std::string script, Env env = {{"PATH", "/usr/bin:/bin"}}) {
    return Spec{.program = "/bin/sh", .args = {"-c", std::move(script)}, .env = std::move(env)};
}

// Fields of /proc/<pid>/stat after the command name: state is [0], ppid [1], pgrp [2], session [3].
std::vector<std::string> stat_fields(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text.substr(text.rfind(')') + 2));
    for (std::string f; in >> f;)
        out.push_back(f);
    return out;
}

pid_t read_pid(const fs::path& file) {
    pid_t pid = 0;
    EXPECT_TRUE(wait_until([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid);
    }));
    return pid;
}

TEST(Process, ExitStatuses) {
    struct Case {
        std::string script;
        Exit want;
    };
    const Case cases[] = {
        {"exit 0", {false, 0}},
        {"exit 3", {false, 3}},
        {"exit 255", {false, 255}},
        {"kill -TERM $$", {true, SIGTERM}},
        {"kill -KILL $$", {true, SIGKILL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = run_one(shell(c.script));
        ASSERT_OK(r);
        EXPECT_FALSE(r->timed_out);
        EXPECT_EQ(r->exit, c.want);
    }
}

TEST(Process, CollectsBothOutputsBeyondThePipeSize) {
    // 1 MiB on each pipe: a runner that reads only after the exit would hang here.
    auto r = run_one(shell("head -c 1048576 /dev/zero; head -c 1048577 /dev/zero >&2; printf end"), {.timeout = 60s});
    ASSERT_OK(r);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->out.size(), 1048576u + 3);
    EXPECT_EQ(r->out.substr(r->out.size() - 3), "end");
    EXPECT_EQ(r->err.size(), 1048577u);
}

TEST(Process, InputIsAPipeOrNothing) {
    std::string big(300000, 'x');
    big += "\nlast";
    auto piped = run_one(Spec{.program = "/bin/cat", .input = big}, {.timeout = 60s});
    ASSERT_OK(piped);
    EXPECT_EQ(piped->out, big);
    EXPECT_EQ(piped->input_error, std::nullopt);

    // Without input the child reads end of file at once.
    auto none = run_one(Spec{.program = "/bin/cat"}, {.timeout = 60s});
    ASSERT_OK(none);
    EXPECT_FALSE(none->timed_out);
    EXPECT_EQ(none->out, "");

    // A child that never reads its input still finishes; the failed write is not an error of the run, but the
    // caller learns that the input never arrived (more than a pipe holds, so the write cannot have succeeded).
    auto ignored = run_one(Spec{.program = "/bin/true", .input = std::string(1 << 20, 'y')});
    ASSERT_OK(ignored);
    EXPECT_TRUE(ignored->exit.success());
    ASSERT_TRUE(ignored->input_error);
    EXPECT_EQ(ignored->input_error->text(), "Broken pipe (os error 32)");
}

TEST(Process, EnvironmentIsExactlyTheGivenOne) {
    ::setenv("TW_PROCESS_TEST_LEAK", "1", 1);
    auto r = run_one(Spec{.program = "/usr/bin/env", .env = {{"A", "1"}, {"B", "two words"}, {"A", "3"}, {"C", ""}}});
    ::unsetenv("TW_PROCESS_TEST_LEAK");
    ASSERT_OK(r);
    EXPECT_EQ(r->out, "A=3\nB=two words\nC=\n");
}

TEST(Process, LooksUpTheProgramOnTheChildsPath) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    dir.write("bin/tw-tool", "#!/bin/sh\necho mine\n");
    fs::permissions(dir / "bin/tw-tool", fs::perms::owner_all);
    dir.write("bin/not-executable", "#!/bin/sh\necho no\n");

    struct Case {
        std::string program;
        Env env;
        std::string want;  // output, or "error: " and the message
    };
    const std::string mine = (dir / "bin").string();
    const Case cases[] = {
        {"tw-tool", {{"PATH", "/nonexistent:" + mine}}, "mine\n"},
        {"tw-tool", {{"PATH", "/usr/bin:/bin"}}, "error: No such file or directory (os error 2)"},
        {"not-executable", {{"PATH", mine}}, "error: No such file or directory (os error 2)"},
        // Found on the engine's PATH only: the child's own PATH decides.
        {"true", {{"PATH", mine}}, "error: No such file or directory (os error 2)"},
        // Without a PATH of its own the engine's is searched.
        {"true", {}, ""},
        {(dir / "bin/tw-tool").string(), {}, "mine\n"},
        {(dir / "bin/missing").string(), {}, "error: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto r = run_one(Spec{.program = c.program, .env = c.env});
        EXPECT_EQ(r ? r->out : "error: " + r.error().text(), c.want);
    }
}

TEST(Process, ChildSeesOnlyStandardDescriptorsAndDefaultSignals) {
    int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as some libraries open theirs
    ASSERT_GE(leaked, 3);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);

    ASSERT_LT(leaked, 64);
    // Probed one by one: listing the folder would open a descriptor of its own.
    auto fds = run_one(shell("for f in $(seq 0 63); do [ -e /proc/$$/fd/$f ] && printf '%s ' $f; done; true"));
    auto status = run_one(Spec{.program = "/usr/bin/grep", .args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
    // SIGPIPE is back to its default: the writer dies quietly of it instead of reporting a broken pipe.
    auto pipe = run_one(Spec{.program = "/bin/bash",
                             .args = {"-o", "pipefail", "-c", "yes | head -n 1 >/dev/null"},
                             .env = {{"PATH", "/usr/bin:/bin"}}});

    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(leaked);
    ASSERT_TRUE(fds && status && pipe);
    EXPECT_EQ(fds->out, "0 1 2 ");
    // glibc's spawn leaves its two internal signals (32 and 33) ignored; every other one is at its default.
    EXPECT_EQ(status->out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000180000000\n");
    EXPECT_EQ(pipe->exit, (Exit{false, 128 + SIGPIPE}));
    EXPECT_EQ(pipe->err, "");
}

TEST(Process, SessionOrProcessGroup) {
    struct Case {
        Group group;
        bool own_session;
    };
    for (auto c : {Case{Group::session, true}, Case{Group::process_group, false}}) {
        SCOPED_TRACE(c.own_session);
        auto spec = shell("echo $$; cat /proc/$$/stat");
        spec.group = c.group;
        auto r = run_one(spec);
        ASSERT_OK(r);
        auto nl = r->out.find('\n');
        std::string pid = r->out.substr(0, nl);
        auto f = stat_fields(r->out.substr(nl + 1));
        ASSERT_GE(f.size(), 4u);
        EXPECT_EQ(f[2], pid);  // leads its own group
        if (c.own_session) {
            EXPECT_EQ(f[3], pid);
        } else {
            EXPECT_EQ(f[3], std::to_string(::getsid(0)));
        }
    }
}

TEST(Process, WorkingFolder) {
    TempDir dir;
    auto spec = Spec{.program = "/bin/pwd", .cwd = dir.path()};
    auto r = run_one(spec);
    ASSERT_OK(r);
    EXPECT_EQ(r->out, fs::canonical(dir.path()).string() + "\n");

    spec.cwd = dir / "missing";
    auto missing = run_one(spec);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(Process, TimeOutKillsTheWholeGroupAndReapsIt) {
    TempDir dir;
    // The grandchild holds both pipes open: only killing the group ends the run.
    auto spec = shell("echo $$ > '" + (dir / "leader").string() + "'; sleep 30 & echo $! > '" +
                      (dir / "grandchild").string() + "'; echo started; wait");
    // Long enough for a loaded machine to get the script to its grandchild before the limit strikes.
    auto r = run_one(spec, {.timeout = 5s});
    ASSERT_OK(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->out, "started\n");
    pid_t leader = read_pid(dir / "leader");
    pid_t grandchild = read_pid(dir / "grandchild");
    EXPECT_EQ(state_of(leader), 0) << "the leader was not reaped";
    EXPECT_TRUE(gone(grandchild));
}

TEST(Process, ExitWithOutputStillHeldOpenIsNoTimeOut) {
    TempDir dir;
    auto spec = shell("echo done; sleep 30 & echo $! > '" + (dir / "bg").string() + "'; exit 4");
    auto r = run_one(spec, {.timeout = 60s, .drain = 200ms});
    pid_t bg = read_pid(dir / "bg");
    ASSERT_OK(r);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit, (Exit{false, 4}));
    EXPECT_EQ(r->out, "done\n");
    // What the child left running is not the run's to stop.
    EXPECT_NE(state_of(bg), 0);
    ::kill(bg, SIGKILL);
    EXPECT_TRUE(gone(bg));
}

TEST(Process, CancelledRunKillsAndReaps) {
    using namespace asio::experimental::awaitable_operators;
    TempDir dir;
    auto spec = shell("echo $$ > '" + (dir / "leader").string() + "'; sleep 30 & echo $! > '" +
                      (dir / "grandchild").string() + "'; wait");
    fs::path started_file = dir / "grandchild";
    auto won = run_io<int>([&](asio::any_io_executor ex) -> asio::awaitable<int> {
        return [](asio::any_io_executor ex, Spec spec, fs::path started_file) -> asio::awaitable<int> {
            // Give up once the script has started its grandchild (the last file it writes holds a pid), not
            // after a guessed time: on a loaded machine the shell may take long to get there.
            auto watch = [](asio::any_io_executor ex, fs::path file) -> asio::awaitable<void> {
                asio::steady_timer tick(ex);
                const auto deadline = std::chrono::steady_clock::now() + 60s;
                for (pid_t pid = 0; std::chrono::steady_clock::now() < deadline;) {
                    if (std::ifstream in(file); in >> pid && pid > 0) break;
                    tick.expires_after(2ms);
                    co_await tick.async_wait(asio::use_awaitable);
                }
            };
            auto r = co_await (run(ex, spec) || watch(ex, started_file));
            co_return static_cast<int>(r.index());
        }(ex, spec, started_file);
    });
    EXPECT_EQ(won, 1);
    pid_t leader = read_pid(dir / "leader");
    pid_t grandchild = read_pid(dir / "grandchild");
    // The io_context ran dry, so the reaper task has finished too.
    EXPECT_EQ(state_of(leader), 0) << "the leader was not reaped";
    EXPECT_TRUE(gone(grandchild));
}

TEST(Process, ChildHandleSignalsItsGroupAndWaits) {
    TempDir dir;
    // "ready" only once the background child runs sleep: a SIGTERM that meets it between its fork and its exec
    // lands on the shell's inherited trap instead, and sleep then runs its full 30 s.
    auto spec = shell("trap 'echo term; exit 7' TERM; sleep 30 & bg=$!; echo $bg > '" + (dir / "bg").string() +
                      "'; until [ \"$(cat /proc/$bg/comm)\" = sleep ]; do :; done; echo ready; wait");
    spec.group = Group::process_group;
    struct Seen {
        std::string out;
        Exit exit;
        pid_t pid;
    };
    auto seen = run_io<Seen>([&](asio::any_io_executor ex) -> asio::awaitable<Seen> {
        return [](asio::any_io_executor ex, Spec spec) -> asio::awaitable<Seen> {
            auto child = Child::start(ex, spec);
            if (!child) throw std::runtime_error(child.error().text());
            Seen s{.pid = child->pid()};
            char buf[256];
            // Signal only once the trap is set, so the group's SIGTERM meets it.
            while (s.out.find("ready\n") == std::string::npos) {
                auto [ec, n] = co_await child->stdout_pipe().async_read_some(asio::buffer(buf),
                                                                             asio::as_tuple(asio::use_awaitable));
                if (ec) break;
                s.out.append(buf, n);
            }
            if (auto st = child->signal_group(SIGTERM); !st) throw std::runtime_error(st.error().text());
            for (;;) {
                auto [ec, n] = co_await child->stdout_pipe().async_read_some(asio::buffer(buf),
                                                                             asio::as_tuple(asio::use_awaitable));
                s.out.append(buf, n);
                if (ec) break;
            }
            auto e = co_await child->wait();
            if (!e) throw std::runtime_error(e.error().text());
            s.exit = *e;
            // The exited leader is still a zombie, so its group id is still its own to signal.
            EXPECT_EQ(child->exit(), *e);
            EXPECT_TRUE(child->signal_group(SIGKILL));
            child->reap();
            co_return s;
        }(ex, spec);
    });
    EXPECT_EQ(seen.out, "ready\nterm\n");
    EXPECT_EQ(seen.exit, (Exit{false, 7}));
    EXPECT_EQ(state_of(seen.pid), 0);
    EXPECT_TRUE(gone(read_pid(dir / "bg")));
}

TEST(Process, DroppedChildIsKilledAndReaped) {
    pid_t pid = run_io<pid_t>([](asio::any_io_executor ex) -> asio::awaitable<pid_t> {
        return [](asio::any_io_executor ex) -> asio::awaitable<pid_t> {
            auto child = Child::start(ex, shell("sleep 30"));
            if (!child) throw std::runtime_error(child.error().text());
            co_return child->pid();
        }(ex);
    });
    EXPECT_EQ(state_of(pid), 0);
}

asio::awaitable<void> run_into(asio::any_io_executor ex, int i, std::string* out) {
    // Built before the co_await: base/async.hpp.
    Spec spec = shell("printf %s " + std::to_string(i) + "; head -c 100000 /dev/zero");
    auto r = co_await run(ex, std::move(spec));
    if (r && r->out.size() >= 100000) *out = r->out.substr(0, r->out.size() - 100000);
}

TEST(Process, ManyRunsAtOnceOnSeveralThreads) {
    constexpr int kRuns = 24;
    asio::io_context io;
    std::vector<std::string> outs(kRuns);
    for (int i = 0; i < kRuns; ++i)
        asio::co_spawn(io, run_into(io.get_executor(), i, &outs[i]), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] { io.run(); });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kRuns; ++i)
        EXPECT_EQ(outs[i], std::to_string(i));
}

TEST(Process, EnvironmentHelpers) {
    Env env{{"A", "1"}, {"B", "2"}, {"A", "3"}};
    EXPECT_EQ(get_var(env, "A"), "3");
    EXPECT_EQ(get_var(env, "Z"), std::nullopt);
    set_var(env, "A", "4");
    EXPECT_EQ(env, (Env{{"A", "4"}, {"B", "2"}}));
    set_var(env, "C", "");
    EXPECT_EQ(env, (Env{{"A", "4"}, {"B", "2"}, {"C", ""}}));

    ::setenv("TW_PROCESS_TEST_OWN", "x=y", 1);
    EXPECT_EQ(get_var(current_environment(), "TW_PROCESS_TEST_OWN"), "x=y");
    ::unsetenv("TW_PROCESS_TEST_OWN");
}

}  // namespace
}  // namespace tarnwell::process
