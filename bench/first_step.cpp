// From a poke after a push to the moment the run's first step runs: the poll loop's fetch and start, the
// scheduler's placement, the job task's preparation and checkout, and the step's shell. The step writes
// the wall time in nanoseconds; the time is taken from the poke.
//
// Beside it, for the same pushes, the floor: the least that any engine learning of pushes by fetching must
// do, one fetch of the push into a bare copy of the mirror (no maintenance, no FETCH_HEAD) followed by
// spawning the step's shell (bash, with the options a step runs under) on the step.
//
// Then a few more pushes with git's event trace switched on (through the global configuration the engine's
// git runs read), which split the road: mirror fetch (poke to the end of the mirror's fetch), start of the
// run (to the run's row), scheduler (to the job's move to running), work order (to the first git run in the
// workspace), checkout (to the last one's end) and spawn (to the step's stamp). The trace costs a little
// itself, so these pushes are not counted in the percentiles.
//
// Each push is also fetched into more bare copies of the mirror, one per way of running the fetch, each adding
// one change to the one before: the engine's fetch as it was (maintenance off), then gc and the commit-graph
// write off too, then no FETCH_HEAD, then protocol version 2 asked for. After each push the same copies take
// a poll with nothing new: a whole fetch, against the mirror's compare of its refs with the origin's in place.
//
// Prints first_step_p50_ms, first_step_p95_ms over 20 pushes, first_step_floor_ms,
// first_step_ratio_to_floor, first_step_split_<part>_ms (medians over the traced pushes), and the medians
// first_step_fetch_<way>_ms, first_step_noop_fetch_ms and first_step_noop_refs_first_ms.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "git/git.hpp"
#include "stats.hpp"
#include "support/engine_fixture.hpp"
#include "support/git_repo.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace {

using namespace tarnwell;
using bench::median;
using bench::percentile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kPushes = 20;
constexpr int kTraced = 10;

std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs a program to its end with the given environment; answers whether it exited 0.
bool run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// trace2's "time" ("2026-12-16T19:30:00.123456Z") in nanoseconds since the epoch.
std::int64_t trace_time_ns(const std::string& t) {
    std::tm tm{};
    int micros = 0;
    if (std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &micros) != 7)
        return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&tm)) * 1'000'000'000 + static_cast<std::int64_t>(micros) * 1000;
}

// One top-level git run of the trace: its arguments, start and end.
struct GitRun {
    std::vector<std::string> argv;
    std::int64_t start = 0, end = 0;
};

std::vector<GitRun> read_trace(const fs::path& path) {
    std::map<std::string, GitRun> by_sid;
    std::vector<std::string> order;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        auto ev = nlohmann::json::parse(line, nullptr, false);
        if (ev.is_discarded() || !ev.contains("sid") || !ev.contains("event")) continue;
        const std::string sid = ev["sid"];
        if (sid.find('/') != std::string::npos) continue;  // a child of another git run
        const std::string what = ev["event"];
        if (what == "start") {
            GitRun& r = by_sid[sid];
            order.push_back(sid);
            r.start = trace_time_ns(ev.value("time", ""));
            for (const auto& a : ev["argv"])
                r.argv.push_back(a.get<std::string>());
        } else if (what == "exit" || what == "atexit") {
            by_sid[sid].end = std::max(by_sid[sid].end, trace_time_ns(ev.value("time", "")));
        }
    }
    std::vector<GitRun> runs;
    for (const auto& sid : order)
        runs.push_back(by_sid[sid]);
    return runs;
}

bool has_arg(const GitRun& r, const std::string& arg) {
    return std::find(r.argv.begin(), r.argv.end(), arg) != r.argv.end();
}

}  // namespace

int main() {
    tarnwell::testing::EngineFixture f;
    auto stamps = f.tmp / "stamps";
    fs::create_directories(stamps);
    f.extra_env["FIRST_STEP_STAMPS"] = stamps.string();
    // The real git, not the fixture's logging wrapper around it: a shell per git run is no part of the road.
    if (const char* path = std::getenv("PATH")) f.extra_env["PATH"] = path;
    // A global configuration of the bench's own (empty at first), where the traced pushes switch the trace on.
    const fs::path gitconfig = f.tmp / "gitconfig";
    std::ofstream(gitconfig).flush();
    f.extra_env["GIT_CONFIG_GLOBAL"] = gitconfig.string();
    const std::string step = "date +%s%N > \"$FIRST_STEP_STAMPS/$TARNWELL_RUN_ID\"";
    f.write_project("demo.yml",
                    tarnwell::testing::project_yaml("demo", f.repo().origin_url(),
                                                    "    - id: first\n      steps:\n        - " + step + "\n"));
    auto& e = f.open();
    e.set_live("demo", "ci", true);
    e.loops().start();
    if (!tarnwell::testing::wait_until([&] { return f.store().seen("demo", "ci").contains("main"); }, 60s)) {
        std::fprintf(stderr, "the poll loop never saw the branch\n");
        return 1;
    }
    const auto project = e.projects()->find("demo");
    if (!project) {
        std::fprintf(stderr, "the project is not loaded\n");
        return 1;
    }
    const fs::path mirror = e.loops().mirror(*project).path;
    const fs::path workspace = e.loops().local().workspace("demo", "ci");

    // The floor's bare copy of the mirror, and the environment of its runs: the engine's own git setting.
    const fs::path copy = f.tmp / "floor.git";
    const fs::path floor_stamps = f.tmp / "floor-stamps";
    fs::create_directories(floor_stamps);
    if (std::system(("cp -a '" + mirror.string() + "' '" + copy.string() + "'").c_str()) != 0) {
        std::fprintf(stderr, "copying the mirror failed\n");
        return 1;
    }
    std::vector<std::string> floor_env;
    for (const auto& [k, v] : f.login_env())
        floor_env.push_back(k + "=" + v);
    floor_env.push_back("FIRST_STEP_STAMPS=" + floor_stamps.string());
    floor_env.push_back("TARNWELL_RUN_ID=floor");
    floor_env.push_back("GIT_TERMINAL_PROMPT=0");
    const std::vector<std::string> floor_fetch{"git",
                                               "-C",
                                               copy.string(),
                                               "-c",
                                               "maintenance.auto=false",
                                               "fetch",
                                               "--quiet",
                                               "--force",
                                               "--prune",
                                               "--no-tags",
                                               "--no-write-fetch-head",
                                               "--",
                                               f.repo().origin_url(),
                                               "+refs/heads/*:refs/heads/*",
                                               "+refs/pull/*/head:refs/pull/*/head"};
    const std::vector<std::string> floor_step{"/bin/bash", "-eo", "pipefail", "-c", step};

    // The ways of fetching, each in a copy of its own: its configuration, through the environment as the
    // engine gives it, and whether FETCH_HEAD is written.
    struct Way {
        const char* name;
        std::vector<std::pair<const char*, const char*>> config;
        bool fetch_head;
        fs::path copy;
        std::vector<std::string> env;
        std::vector<double> ms;
    };
    std::vector<Way> ways = {
        {"before", {{"maintenance.auto", "false"}}, true, {}, {}, {}},
        {"upkeep_off",
         {{"maintenance.auto", "false"}, {"gc.auto", "0"}, {"fetch.writeCommitGraph", "false"}},
         true,
         {},
         {},
         {}},
        {"no_fetch_head",
         {{"maintenance.auto", "false"}, {"gc.auto", "0"}, {"fetch.writeCommitGraph", "false"}},
         false,
         {},
         {},
         {}},
        {"protocol_v2",
         {{"maintenance.auto", "false"},
          {"gc.auto", "0"},
          {"fetch.writeCommitGraph", "false"},
          {"protocol.version", "2"}},
         false,
         {},
         {},
         {}},
    };
    for (auto& w : ways) {
        w.copy = f.tmp / (std::string("way-") + w.name + ".git");
        if (std::system(("cp -a '" + mirror.string() + "' '" + w.copy.string() + "'").c_str()) != 0) {
            std::fprintf(stderr, "copying the mirror failed\n");
            return 1;
        }
        w.env = floor_env;
        w.env.push_back("GIT_CONFIG_COUNT=" + std::to_string(w.config.size()));
        for (std::size_t i = 0; i < w.config.size(); ++i) {
            w.env.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + w.config[i].first);
            w.env.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + w.config[i].second);
        }
    }
    auto way_fetch = [&](const Way& w) {
        std::vector<std::string> argv{"git",     "-C",      w.copy.string(), "fetch",
                                      "--quiet", "--force", "--prune",       "--no-tags"};
        if (!w.fetch_head) argv.push_back("--no-write-fetch-head");
        for (const auto& a : {std::string("--"), f.repo().origin_url(), std::string("+refs/heads/*:refs/heads/*"),
                              std::string("+refs/pull/*/head:refs/pull/*/head")})
            argv.push_back(a);
        return argv;
    };
    // The poll with nothing new through the engine's own mirror code, on the last way's copy.
    boost::asio::thread_pool pool(1);
    git::Mirror polled = e.loops().mirror(*project);
    polled.path = ways.back().copy;
    std::vector<double> noop_fetch, noop_refs_first;

    struct Push {
        std::int64_t poked = 0;  // ns
        store::Run run;
        std::int64_t stamp = 0;  // ns
    };
    // One push through the engine; nullopt (with a message) when it goes wrong.
    int number = 0;
    auto push = [&](int i) -> std::optional<Push> {
        f.repo().commit({{"counter.txt", std::to_string(i) + "\n"}}, "push " + std::to_string(i));
        f.repo().push("main");
        Push p;
        p.poked = wall_ns();
        e.poke("demo");
        ++number;
        bool done = tarnwell::testing::wait_until(
            [&] {
                auto list = f.store().runs({.project = "demo", .pipeline = "ci", .limit = 1});
                if (list.empty() || list.front().number != number) return false;
                p.run = list.front();
                return p.run.state.is_final();
            },
            60s);
        if (!done) {
            std::fprintf(stderr, "push %d: the run did not finish\n", i);
            return std::nullopt;
        }
        auto stamp = tarnwell::testing::read_file(stamps / std::to_string(p.run.id));
        if (stamp.empty()) {
            std::fprintf(stderr, "push %d: the step wrote no time (run %s)\n", i,
                         std::string(p.run.state.as_str()).c_str());
            return std::nullopt;
        }
        p.stamp = std::stoll(stamp);
        // The slot is freed after the run's last job finished; the next push must find it free.
        tarnwell::testing::wait_until([&] { return !e.loops().local().local_slot(); }, 10s);
        return p;
    };

    std::vector<double> ms, floors;
    for (int i = 0; i < kPushes; ++i) {
        auto p = push(i);
        if (!p) return 1;
        ms.push_back(static_cast<double>(p->stamp - p->poked) / 1e6);
        // The same push through the floor.
        const std::int64_t t0 = wall_ns();
        if (!run_program(floor_fetch, floor_env) || !run_program(floor_step, floor_env)) {
            std::fprintf(stderr, "push %d: the floor's fetch or step failed\n", i);
            return 1;
        }
        auto stamp = tarnwell::testing::read_file(floor_stamps / "floor");
        floors.push_back(static_cast<double>(std::stoll(stamp) - t0) / 1e6);
        // The ways, in turns that start at another way each push, so none always runs first.
        for (std::size_t k = 0; k < ways.size(); ++k) {
            Way& w = ways[(k + static_cast<std::size_t>(i)) % ways.size()];
            const std::int64_t w0 = wall_ns();
            if (!run_program(way_fetch(w), w.env)) {
                std::fprintf(stderr, "push %d: the fetch of the way %s failed\n", i, w.name);
                return 1;
            }
            w.ms.push_back(static_cast<double>(wall_ns() - w0) / 1e6);
        }
        // Nothing new now: a whole fetch, then the compare of the refs that the poll makes first.
        const std::int64_t n0 = wall_ns();
        if (!run_program(way_fetch(ways.back()), ways.back().env)) {
            std::fprintf(stderr, "push %d: the fetch with nothing new failed\n", i);
            return 1;
        }
        noop_fetch.push_back(static_cast<double>(wall_ns() - n0) / 1e6);
        const std::int64_t r0 = wall_ns();
        if (!tarnwell::testing::await_sync(polled.fetch(pool, git::FetchWhen::moved))) {
            std::fprintf(stderr, "push %d: the poll with nothing new failed\n", i);
            return 1;
        }
        noop_refs_first.push_back(static_cast<double>(wall_ns() - r0) / 1e6);
    }

    const fs::path trace = f.tmp / "trace.json";
    std::ofstream(gitconfig) << "[trace2]\n\teventTarget = " << trace.string() << "\n";
    std::map<std::string, std::vector<double>> split;
    for (int i = 0; i < kTraced; ++i) {
        std::error_code ec;
        fs::remove(trace, ec);
        auto p = push(kPushes + i);
        if (!p) return 1;
        auto job = f.job(p->run.id, "first");
        auto runs = read_trace(trace);
        std::int64_t fetched = 0, first_ws = 0, last_ws = 0;
        for (const auto& r : runs) {
            if (r.start < p->poked) continue;
            if (has_arg(r, mirror.string()) && has_arg(r, "fetch") && !fetched) fetched = r.end;
            if (has_arg(r, workspace.string())) {
                if (!first_ws) first_ws = r.start;
                last_ws = std::max(last_ws, r.end);
            }
        }
        const std::int64_t created = p->run.created_at * 1'000'000;
        const std::int64_t started = job.started_at.value_or(0) * 1'000'000;
        if (!fetched || !first_ws || !started) {
            std::fprintf(stderr, "traced push %d: the trace lacks the mirror's fetch or the checkout\n", i);
            return 1;
        }
        auto part = [&](const char* name, std::int64_t from, std::int64_t to) {
            split[name].push_back(static_cast<double>(to - from) / 1e6);
        };
        part("mirror_fetch", p->poked, fetched);
        part("start_of_run", fetched, created);
        part("scheduler", created, started);
        part("work_order", started, first_ws);
        part("checkout", first_ws, last_ws);
        part("spawn", last_ws, p->stamp);
    }
    std::ofstream(gitconfig).flush();

    const double p50 = percentile(ms, 0.50);
    const double floor = median(floors);
    std::printf("first_step_p50_ms=%.1f\n", p50);
    std::printf("first_step_p95_ms=%.1f\n", percentile(ms, 0.95));
    std::printf("first_step_floor_ms=%.1f\n", floor);
    std::printf("first_step_ratio_to_floor=%.2f\n", p50 / floor);
    for (const char* name : {"mirror_fetch", "start_of_run", "scheduler", "work_order", "checkout", "spawn"})
        std::printf("first_step_split_%s_ms=%.1f\n", name, median(split[name]));
    for (const auto& w : ways)
        std::printf("first_step_fetch_%s_ms=%.1f\n", w.name, median(w.ms));
    std::printf("first_step_noop_fetch_ms=%.1f\n", median(noop_fetch));
    std::printf("first_step_noop_refs_first_ms=%.2f\n", median(noop_refs_first));
    return 0;
}
