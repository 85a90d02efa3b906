// HTTP API figures on 127.0.0.1, with a trivial Beast server on the same runtime size as the baseline.
// Load comes from an in-process Asio client on threads of its own. Prints name=value lines.
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/api.hpp"
#include "base/async.hpp"
#include "host_child.hpp"
#include "serve.hpp"
#include "stats.hpp"
#include "support/engine_fixture.hpp"
#include "support/git_repo.hpp"
#include "support/hostile_http.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using namespace tarnwell;
using bench::percentile;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The kernel gives VmRSS in kB with padding before the number, which stod skips, so "VmRSS:
// 20480 kB" gives 20.0. Pid 0 means this process. A process that is gone, or has no such line,
// gives 0.
double rss_mib(pid_t pid = 0) {
    std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// A client runtime: one io_context per thread, each run by that thread alone, so that the load generator's
// threads never take turns at one scheduler's lock (with one context shared by three threads, that lock, not
// the server, bounded the figures). `next()` hands out the contexts in turn.
struct ClientPool {
    // The guards keep run() from returning while a context has no work yet. Threads start in a
    // second loop, once every context and guard exists, and each holds a plain pointer to its
    // context, which stays put however the vector grows.
    explicit ClientPool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) {
            contexts.push_back(std::make_unique<asio::io_context>(1));
            guards.emplace_back(contexts.back()->get_executor());
        }
        for (auto& io : contexts)
            workers.emplace_back([io = io.get()] { io->run(); });
    }
    // stop() drops whatever is still pending, so callers wait for their futures before the pool
    // goes out of scope. The joins must come last: a thread still joinable when its std::thread is
    // destroyed ends the program.
    ~ClientPool() {
        guards.clear();
        for (auto& io : contexts)
            io->stop();
        for (auto& t : workers)
            t.join();
    }
    // `turn` has no lock, so call this from one thread, as the callers here do while they spawn.
    // Over 3 contexts, 64 connections split 22, 21 and 21.
    asio::io_context& next() { return *contexts[turn++ % contexts.size()]; }

    // Declared before the guards and workers, which refer to the contexts and so must be destroyed
    // first.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> workers;
    std::size_t turn = 0;
};

// The latencies lie grouped by connection, in the order the connections finished, not sorted.
struct LoadResult {
    double req_per_s = 0;
    std::vector<double> latencies_ms;
};

// `connections` keep-alive connections send `request` one after another for `seconds`.
LoadResult load(std::uint16_t port, std::string request, int connections, double seconds) {
    ClientPool clients(3);
    std::atomic<std::uint64_t> done{0};
    std::mutex mu;
    std::vector<double> latencies;
    // The deadline is set before any connection is opened, so connecting uses up part of the
    // window. A request begun just before it is still read to its end.
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::future<void>> running;
    for (int c = 0; c < connections; ++c) {
        // The lambda captures nothing and takes everything as parameters, because parameters are
        // copied into the coroutine's frame while captures would die with the temporary lambda.
        // The pointers are to locals of load(), which stay alive until the futures below are done.
        running.push_back(asio::co_spawn(
            asio::make_strand(clients.next()),
            [](std::uint16_t port, std::string request, Clock::time_point end, std::atomic<std::uint64_t>* done,
               std::mutex* mu, std::vector<double>* latencies) -> asio::awaitable<void> {
                beast::tcp_stream s(co_await asio::this_coro::executor);
                tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
                co_await s.async_connect(ep, asio::use_awaitable);
                // Without this, Nagle's algorithm could hold a small write back until an earlier
                // one is acknowledged, and the latency would show that wait.
                s.socket().set_option(tcp::no_delay(true));
                // Kept across requests, since a read may take in bytes beyond the answer it
                // completes.
                beast::flat_buffer buf;
                // Collected per connection and merged once at the end, so that connections do not
                // meet at the mutex during the measurement.
                std::vector<double> mine;
                while (Clock::now() < end) {
                    auto t0 = Clock::now();
                    co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
                    bhttp::response<bhttp::string_body> res;
                    co_await bhttp::async_read(s, buf, res, asio::use_awaitable);
                    mine.push_back(ms_between(t0, Clock::now()));
                    // Relaxed is enough: the total is read after every future has been waited for,
                    // and that wait makes the additions visible.
                    done->fetch_add(1, std::memory_order_relaxed);
                }
                // No co_await may follow while this lock is held, or the coroutine could resume
                // with the mutex still taken.
                std::lock_guard l(*mu);
                latencies->insert(latencies->end(), mine.begin(), mine.end());
            }(port, request, end, &done, &mu, &latencies),
            asio::use_future));
    }
    const auto start = Clock::now();
    // get() also rethrows what ended a connection's coroutine, such as a refused connect or a
    // broken read.
    for (auto& r : running)
        r.get();
    LoadResult out;
    // Divides by the time measured up to the last connection's end rather than by `seconds`, since
    // the last requests run past the deadline.
    out.req_per_s = static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - start).count();
    out.latencies_ms = std::move(latencies);
    return out;
}

// The baseline: a Beast server of the same shape answering a fixed body, on its own runtime.
asio::awaitable<void> trivial_session(tcp::socket socket) {
    beast::tcp_stream s(std::move(socket));
    beast::flat_buffer buf;
    for (;;) {
        bhttp::request<bhttp::string_body> req;
        auto [ec, n] = co_await bhttp::async_read(s, buf, req, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
        res.set(bhttp::field::content_type, "application/json");
        res.body() = R"({"name":"tarnwell","ok":true,"version":"0.1.0"})";
        // Sets Content-Length from the body, so it must follow the assignment above. On a
        // kept-open connection the client finds the end of the answer by it.
        res.prepare_payload();
        res.keep_alive(req.keep_alive());
        auto [wec, wn] = co_await bhttp::async_write(s, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !req.keep_alive()) break;
    }
}

// Each connection is accepted onto a strand of its own: its handlers never run at the same time,
// while different connections can use different threads of the runtime.
asio::awaitable<void> trivial_server(tcp::acceptor a) {
    for (;;) {
        asio::any_io_executor strand = asio::make_strand(a.get_executor());
        auto [ec, socket] = co_await a.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (ec) continue;
        // The error_code overload keeps a peer that has already gone from throwing out of the
        // accept loop.
        socket.set_option(tcp::no_delay(true), ec);
        spawn(strand, trivial_session(std::move(socket)), "a trivial connection");
    }
}

// HTTP/1.1 without a Connection header means keep-alive, which load() relies on to send the same
// text again and again. An empty token leaves the Authorization header out.
std::string get(const std::string& target, const std::string& token = "") {
    std::string r = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
    return r + "\r\n";
}

using tarnwell::bench::serve;

// The engine and the baseline get the same request, connections and duration, one after the other
// so that they do not compete for the machine. Health at 90,000 requests a second against a
// baseline of 120,000 prints a ratio of 0.75. The runs are added after that, and their figures are
// set against the engine's own health figure.
void throughput() {
    tarnwell::testing::EngineFixture f;  // two io threads
    f.open();
    const auto port = serve(f);
    Runtime base(2, 1);
    base.start();
    auto a = api::bind(base.executor(), 0);
    // Read here because the acceptor is moved into the server on the next line. Port 0 in the bind
    // leaves the choice to the system.
    const auto base_port = a->local_endpoint().port();
    spawn(base.strand(), trivial_server(std::move(*a)), "the trivial server");

    auto ours = load(port, get("/api/health"), 64, 3.0);
    auto theirs = load(base_port, get("/api/health"), 64, 3.0);
    std::printf("health_req_per_s=%.0f\n", ours.req_per_s);
    std::printf("baseline_req_per_s=%.0f\n", theirs.req_per_s);
    std::printf("health_ratio_to_baseline=%.2f\n", ours.req_per_s / theirs.req_per_s);

    for (int i = 0; i < 40; ++i)
        f.make_run({{"build"}, {"test", {"build"}}});
    auto token = f.engine->create_token("bench", "view", {});
    auto runs = load(port, get("/api/runs", token->second), 32, 3.0);
    std::printf("runs_req_per_s=%.0f\n", runs.req_per_s);
    std::printf("runs_p99_ms=%.2f\n", percentile(runs.latencies_ms, 0.99));
    std::printf("runs_ratio_to_health=%.2f\n", runs.req_per_s / ours.req_per_s);
    // One run with its two jobs (and no kept files): three reads and the run page's whole answer.
    auto run = load(port, get("/api/runs/1", token->second), 32, 3.0);
    std::printf("run_req_per_s=%.0f\n", run.req_per_s);
    std::printf("run_p99_ms=%.2f\n", percentile(run.latencies_ms, 0.99));
    std::printf("run_ratio_to_health=%.2f\n", run.req_per_s / ours.req_per_s);
    base.stop();
}

// The long-poll clients, run in a process of their own (this program started again with
// "--longpoll-clients") so that the engine's RSS is measured without them. Prints "sent" once every request
// is written, reads the steady clock's reading at the bump (nanoseconds) from stdin, and, when all are
// answered, prints the reading at the last answer and how many were answered before the bump.
int longpoll_clients(std::uint16_t port, int n, const std::string& request) {
    // Stdout is a pipe here and would be fully buffered: "sent" would stay in the buffer while the
    // parent waits for it and this process waits for the parent.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ClientPool clients(2);
    std::atomic<int> sent{0};
    std::mutex mu;
    std::vector<Clock::time_point> answers;
    std::vector<std::future<void>> waiting;
    for (int i = 0; i < n; ++i) {
        waiting.push_back(asio::co_spawn(
            asio::make_strand(clients.next()),
            [](std::uint16_t port, std::string request, std::atomic<int>* sent, std::mutex* mu,
               std::vector<Clock::time_point>* answers) -> asio::awaitable<void> {
                beast::tcp_stream s(co_await asio::this_coro::executor);
                co_await s.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                         asio::use_awaitable);
                co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
                // Counted after the write has completed, so a count of n means that every request
                // has been handed to the kernel.
                sent->fetch_add(1);
                beast::flat_buffer buf;
                bhttp::response<bhttp::string_body> res;
                co_await bhttp::async_read(s, buf, res, asio::use_awaitable);
                // Taken before the lock, so that waiting for the mutex does not count as wake
                // time.
                const auto now = Clock::now();
                std::lock_guard l(*mu);
                answers->push_back(now);
            }(port, request, &sent, &mu, &answers),
            asio::use_future));
    }
    while (sent.load() < n)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("sent\n");
    long long bump_ns = 0;
    // Blocks until the parent has bumped. Answers that come in meanwhile are stamped by the pool's
    // threads, so a late read here does not shift the figures.
    if (std::scanf("%lld", &bump_ns) != 1) return 1;
    for (auto& w : waiting)
        w.get();
    // The parent's reading can be compared with the ones taken here because on Linux the steady
    // clock is the same for all processes.
    const Clock::time_point bump{std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(bump_ns))};
    const auto last = *std::max_element(answers.begin(), answers.end());
    // An answer before the bump was not caused by it. With the bump at 1000 and answers at 900,
    // 1200 and 1500, this prints last=1500 early=1.
    const auto early = std::count_if(answers.begin(), answers.end(), [&](auto t) { return t < bump; });
    // long_polls() parses this line with sscanf, so the two formats must change together.
    std::printf(
        "last=%lld early=%d\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(last.time_since_epoch()).count()),
        static_cast<int>(early));
    return 0;
}

// The engine runs in this process and the clients in a child. The order is a handshake: the child
// reports "sent", the memory is read while the polls wait, the counter is bumped, the bump's time
// goes to the child, and the child answers with the time of the last wake.
void long_polls() {
    // What earlier parts of this run freed is not the engine's to carry.
    ::malloc_trim(0);
    tarnwell::testing::EngineFixture f;
    f.open();
    const auto port = serve(f);
    auto token = f.engine->create_token("bench", "view", {})->second;
    // Read before the clients start: each poll asks for changes after this value, so it has
    // nothing to be answered with until the bump.
    const auto seq = f.engine->changes().value();
    const int n = 5000;
    int to_child[2], from_child[2];
    // Index 0 is the read end and 1 the write end: the child reads to_child[0] as its stdin and
    // writes from_child[1] as its stdout.
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // The child drops the parent's ends. If it kept the write end of its own stdin, it could not
    // see end of file there.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string program = std::filesystem::read_symlink("/proc/self/exe").string(), mode = "--longpoll-clients",
                port_text = std::to_string(port), count = std::to_string(n),
                target = "/api/changes?after=" + std::to_string(seq) + "&wait=30";
    // The order must match what main() takes apart: port, count, target, token. With the program
    // and the mode that makes the argc of 6 it checks for.
    char* args[] = {program.data(), mode.data(), port_text.data(), count.data(), target.data(), token.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent's copy of the write end is closed by now, so a child that dies gives end of file
    // and the fgets calls below fail instead of waiting on.
    std::FILE* in = ::fdopen(from_child[0], "r");
    char line[128];
    if (!std::fgets(line, sizeof line, in)) std::exit(1);  // "sent"
    // Time for the server to read every request and start waiting; a bench may sleep, a test may not.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double rss = rss_mib();
    // Taken before the bump, so the figure includes the time bump() itself takes.
    const auto t0 = Clock::now();
    f.engine->changes().bump();
    // The newline matters: scanf in the child reads digits until something else follows, and the
    // pipe stays open.
    const auto bump_text =
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count()) + "\n";
    if (::write(to_child[1], bump_text.data(), bump_text.size()) != static_cast<ssize_t>(bump_text.size()))
        std::exit(1);
    long long last_ns = 0;
    int early = 0;
    if (!std::fgets(line, sizeof line, in) || std::sscanf(line, "last=%lld early=%d", &last_ns, &early) != 2)
        std::exit(1);
    std::fclose(in);
    ::close(to_child[1]);
    ::waitpid(pid, nullptr, 0);
    const Clock::time_point last{std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(last_ns))};
    std::printf("longpoll_5000_wake_ms=%.1f\n", ms_between(t0, last));
    std::printf("longpoll_rss_mib=%.1f\n", rss);
    // Printed only when it is not zero, as a sign that the wake figure covers fewer than 5000
    // woken clients.
    if (early) std::printf("longpoll_answered_before_bump=%d\n", early);
}

// In each round ten clients wait at the log's present end, one line is added, and the round's
// value is the time until the slowest of the ten has its answer.
void log_latency() {
    tarnwell::testing::EngineFixture f;
    f.open();
    const auto port = serve(f);
    auto token = f.engine->create_token("bench", "view", {})->second;
    auto run = f.make_run({{"build"}});
    auto job = f.job(run.id, "build");
    (void)f.store().move_job(job.id, {store::JobState::pending}, store::JobState::running);
    // Gives the log a first line ahead of round 0, which takes the file's size as its offset. For
    // a missing file, file_size would return the largest uintmax_t.
    f.engine->apply_reports(run.id, job.id, {runner::Report::log("o", "start")});
    ClientPool clients(2);
    std::vector<double> rounds;
    for (int round = 0; round < 40; ++round) {
        std::error_code ec;
        // Taken anew each round: the line added in the round before has moved the end, and a poll
        // at the old offset would have data to return at once.
        const auto offset = std::filesystem::file_size(f.engine->log_path(run.id, job.id), ec);
        const auto request =
            get("/api/jobs/" + std::to_string(job.id) + "/log?offset=" + std::to_string(offset) + "&wait=30", token);
        std::vector<std::future<Clock::time_point>> polls;
        for (int i = 0; i < 10; ++i) {
            polls.push_back(asio::co_spawn(
                asio::make_strand(clients.next()),
                [](std::uint16_t port, std::string request) -> asio::awaitable<Clock::time_point> {
                    beast::tcp_stream s(co_await asio::this_coro::executor);
                    co_await s.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                             asio::use_awaitable);
                    co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
                    beast::flat_buffer buf;
                    bhttp::response<bhttp::string_body> res;
                    co_await bhttp::async_read(s, buf, res, asio::use_awaitable);
                    co_return Clock::now();
                }(port, request),
                asio::use_future));
        }
        // Time for the ten polls to connect and reach the server. One that came after t0 would add
        // its connection time to the round.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto t0 = Clock::now();
        f.engine->apply_reports(run.id, job.id, {runner::Report::log("o", "line " + std::to_string(round))});
        Clock::time_point last = t0;
        for (auto& p : polls)
            last = std::max(last, p.get());
        rounds.push_back(ms_between(t0, last));
    }
    std::printf("log_latency_p95_ms=%.2f\n", percentile(rounds, 0.95));
}

using tarnwell::bench::start_host;

// A refused connection throws and counts as "not yet", the usual case while a host is starting.
// Each call opens a connection of its own.
bool health_answers(std::uint16_t port) {
    try {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
        auto req = get("/api/health");
        asio::write(s, asio::buffer(req));
        beast::flat_buffer buf;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buf, res);
        return res.result_int() == 200;
    } catch (const std::exception&) {
        return false;
    }
}

std::filesystem::path quick_shell(const tarnwell::testing::TempDir& tmp) {
    // The doubled backslash reaches the script as \000, which the shell's printf writes as a NUL
    // byte after the PATH entry. The script also needs the execute permission set below.
    auto shell = tmp.write("login/shell", "#!/bin/sh\nprintf 'PATH=/usr/bin:/bin\\000'\n");
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    return shell;
}

void restart() {
    tarnwell::testing::TempDir tmp;
    const auto data = tmp / "data";
    std::filesystem::create_directories(data);
    std::ofstream(data / "config.yml") << "min_free_gb: 0\nport: 0\n";
    {
        // The enclosing block closes the store before a host opens the same database.
        auto store = store::Store::open(data / "tarnwell.db");
        store::NewRun run{"demo", "ci", "push", "main", std::nullopt, std::string(40, 'a'), "m", "a", "n", false, {}};
        std::vector<store::NewJob> jobs(1);
        jobs[0].key = "build";
        jobs[0].name = "build";
        jobs[0].state = store::JobState::skipped;
        jobs[0].spec.id = "build";
        jobs[0].spec.steps = {{"step", "true"}};
        // A history of finished runs, as a database that has served for a while holds.
        for (int i = 0; i < 10'000; ++i) {
            if (auto r = store->create_run(run, jobs)) store->set_run_state(r->id, store::RunState::success);
        }
    }
    const auto shell = quick_shell(tmp);
    // SIGKILL leaves the first host no chance to shut down, so the second one starts from what a
    // crash leaves behind. The waitpid makes sure the first is gone before the clock starts.
    auto first = start_host(data, shell);
    ::kill(first.pid, SIGKILL);
    ::waitpid(first.pid, nullptr, 0);
    // Covers everything from launching the process to its first 200 on the health route.
    const auto t0 = Clock::now();
    auto second = start_host(data, shell);
    // A port of 0 skips the wait, as there is nothing to ask.
    while (second.port && !health_answers(second.port))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("restart_to_serving_ms=%.1f\n", ms_between(t0, Clock::now()));
    tarnwell::bench::stop_host(second);
}

void idle() {
    tarnwell::testing::TempDir tmp;
    tarnwell::testing::GitRepo repo(tmp / "git");
    repo.commit({{"README.md", "x\n"}}, "first");
    repo.push("main");
    const auto data = tmp / "data";
    std::filesystem::create_directories(data / "projects");
    std::ofstream(data / "config.yml") << "min_free_gb: 0\nport: 0\n";
    for (std::string id : {"one", "two", "three"}) {
        std::ofstream(data / "projects" / (id + ".yml"))
            << tarnwell::testing::project_yaml(id, repo.origin_url(), "    - id: build\n      steps: [\"true\"]\n");
    }
    auto child = start_host(data, quick_shell(tmp));
    // Lets the work of starting up die down before the idle figure is read.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::printf("idle_rss_mib=%.1f\n", rss_mib(child.pid));

    // A burst of idle connections, opened and closed: what the engine keeps of it afterwards.
    namespace hostile = tarnwell::testing::hostile;
    // The level both waits below compare with: at 40 descriptors before and 10,000 connections
    // opened, the first waits for 10,040 and the second for 40 again.
    const auto before = hostile::open_descriptors(child.pid);
    std::vector<int> burst;
    for (int i = 0; i < 10'000; ++i) {
        int fd = hostile::connect_to(child.port);
        if (fd < 0) break;
        burst.push_back(fd);
    }
    // The number really opened, which is lower than 10,000 if a connect failed. The first wait
    // uses it so as not to expect connections that do not exist.
    const auto opened = burst.size();
    // The kernel completes a connect before the server accepts it, so open client sockets do not
    // prove that the host holds them. Its own descriptor count does.
    tarnwell::testing::wait_until([&] { return hostile::open_descriptors(child.pid) >= before + opened; },
                                  std::chrono::seconds(60));
    std::printf("rss_burst_peak_mib=%.1f\n", rss_mib(child.pid));
    for (int fd : burst)
        ::close(fd);
    tarnwell::testing::wait_until([&] { return hostile::open_descriptors(child.pid) <= before; },
                                  std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (opened != 10'000) std::printf("burst_connections=%zu\n", opened);
    std::printf("rss_after_burst_mib=%.1f\n", rss_mib(child.pid));
    tarnwell::bench::stop_host(child);
}

}  // namespace

// With names given ("throughput", "long_polls", "log_latency", "restart", "idle"), only those run.
int main(int argc, char** argv) {
    // A common soft limit of 1024 descriptors is too low for 5000 polls or 10,000 burst
    // connections. This runs before anything is started because child processes inherit the limit.
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
    // Must come before the parts: this is the child started by long_polls(), which has to run the
    // clients and nothing else.
    if (argc == 6 && std::string_view(argv[1]) == "--longpoll-clients")
        return longpoll_clients(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoi(argv[3]),
                                get(argv[4], argv[5]));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<std::pair<std::string, void (*)()>> parts{
        {"throughput", throughput},
        {"long_polls", long_polls},
        {"log_latency", log_latency},
        {"restart", restart},
        {"idle", idle},
    };
    for (const auto& [name, fn] : parts) {
        // Parts run in the table's order, whatever the order of the arguments, and once even if
        // named twice. A name that is not in the table is ignored.
        if (argc == 1 || std::find(argv + 1, argv + argc, name) != argv + argc) fn();
    }
    return 0;
}
