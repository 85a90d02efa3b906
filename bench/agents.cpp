// Agent protocol figures on 127.0.0.1, with the test agent as the client. Prints name=value lines:
//   claim_to_work_ms_p50   20 agents waiting on claims, one run of 20 agent jobs started: the time from the
//                          start until every job has been handed out (median of several runs)
//   agent_lines_per_s      one agent job printing 2,000,000 lines of about 90 bytes (read out of a file made
//                          beforehand), through reports into the engine's log
//   agent_lines_step_alone_per_s  the same step alone into a pipe: the ceiling of the figure above here
//   upload_mib_per_s       one 1 GiB kept file uploaded over loopback
//   upload_rss_growth_mib  the process's resident memory at its highest during that upload, less before it
//   claim_flood_runs_ms    GET /api/runs right after an agent's summary report, while 300 claims of one agent
//                          token and 100 queued runs that no agent may take wait (median)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api.hpp"
#include "base/async.hpp"
#include "serve.hpp"
#include "stats.hpp"
#include "support/engine_fixture.hpp"
#include "support/test_agent.hpp"

namespace {

using namespace tarnwell;
using bench::median;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnwell::testing::TestAgent;

constexpr int kAgents = 20;
constexpr int kClaimRounds = 7;
constexpr std::size_t kLines = 2'000'000;
constexpr std::uint64_t kUploadBytes = 1ull << 30;
constexpr int kFloodClaims = 300;
constexpr int kFloodRuns = 100;
constexpr int kFloodRounds = 41;

double rss_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// ~90 bytes a line: a fixed text and the line's number, written once before any figure is taken so that the
// step only reads them out (a program that makes them costs more than the whole protocol path).
std::string make_lines(const std::filesystem::path& path) {
    const std::string command = "awk 'BEGIN { for (i = 0; i < " + std::to_string(kLines) +
                                "; i++) printf \"%08d the quick brown fox jumps over the lazy dog while the build goes "
                                "on and on\\n\", i }' > '" +
                                path.string() + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "writing the lines failed\n");
    return "cat '" + path.string() + "'";
}

std::string jobs_yaml() {
    std::string out;
    for (int i = 0; i < kAgents; ++i) {
        out += "    - id: j" + std::to_string(i) + "\n      runs_on: [linux]\n      steps: [\"true\"]\n";
    }
    return out;
}

using tarnwell::bench::serve;

struct Bench {
    Bench() {
        std::string yaml = jobs_yaml();
        lines_step = make_lines(f.tmp / "lines.txt");
        yaml += "    - id: lines\n      runs_on: [linux]\n      steps:\n        - name: print\n          run: " +
                lines_step + "\n";
        yaml +=
            "    - id: upload\n      runs_on: [linux]\n      artifacts: [\"out/** => dist\"]\n      steps: "
            "[\"true\"]\n";
        f.write_project("demo.yml", tarnwell::testing::project_yaml("demo", f.repo().origin_url(), yaml));
        engine::Options options;
        // Short enough that the waiting agents let go soon after the claims' figure is taken.
        options.claim_wait = 3s;
        f.open(std::move(options));
        port = serve(f);
        f.e().loops().start();
        for (int i = 0; i < kAgents; ++i) {
            auto made = f.e().create_token("agent " + std::to_string(i), "agent", {"linux"});
            agents.emplace_back(url(), made->second, f.tmp / ("agent" + std::to_string(i)));
            for (const auto& [k, v] : tarnwell::testing::isolated_git_env(f.tmp / "git" / "home"))
                agents.back().git_env[k] = v;
        }
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    store::Run start(std::vector<std::string> jobs) {
        engine::StartRun req;
        req.project = "demo";
        req.pipeline = "ci";
        req.note = "bench";
        req.jobs = std::move(jobs);
        auto run = f.run(f.e().start_run(std::move(req)));
        if (!run) {
            std::fprintf(stderr, "start_run: %s\n", run.error().text().c_str());
            std::exit(1);
        }
        return *run;
    }

    void settle(std::int64_t run_id) {
        for (;;) {
            auto r = f.store().run(run_id);
            if (r && r->state != store::RunState::queued && r->state != store::RunState::running) return;
            std::this_thread::sleep_for(1ms);
        }
    }

    tarnwell::testing::EngineFixture f;
    std::uint16_t port = 0;
    std::string lines_step;  // the step that prints the lines
    std::vector<TestAgent> agents;
};

double claim_to_work_ms_p50(Bench& b) {
    std::vector<std::string> names;
    for (int i = 0; i < kAgents; ++i)
        names.push_back("j" + std::to_string(i));
    std::mutex mu;
    std::condition_variable cv;
    int handed = 0;
    Clock::time_point last;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& a : b.agents) {
        threads.emplace_back([&, agent = &a] {
            while (!stop.load()) {
                auto work = agent->claim();
                if (!work) continue;
                {
                    std::lock_guard lock(mu);
                    ++handed;
                    last = Clock::now();
                }
                cv.notify_all();
                const auto job = std::to_string((*work)["job_id"].get<std::int64_t>());
                agent->request("POST", "/agent/jobs/" + job + "/finish", R"({"outcome":"success"})");
            }
        });
    }
    // Every agent waits on its claim before the run starts.
    for (;;) {
        const auto seen = b.f.e().agents();
        if (std::count_if(seen.begin(), seen.end(), [](const auto& a) { return a.online; }) == kAgents) break;
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(200ms);
    std::vector<double> times;
    for (int round = 0; round < kClaimRounds; ++round) {
        {
            std::lock_guard lock(mu);
            handed = 0;
        }
        const auto t0 = Clock::now();
        auto run = b.start(names);
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return handed == kAgents; });
            times.push_back(std::chrono::duration<double, std::milli>(last - t0).count());
        }
        b.settle(run.id);
        // The agents are back on their claims.
        std::this_thread::sleep_for(200ms);
    }
    stop = true;
    // The claims answer 204 within the engine's claim wait; jobs started now would be claimed, so none is.
    for (auto& t : threads)
        t.join();
    return median(std::move(times));
}

// The same step alone, into a pipe: the most the figure above can reach on this machine.
double step_alone_lines_per_s(const Bench& b) {
    const auto t0 = Clock::now();
    const std::string command = b.lines_step + " | cat > /dev/null";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "the lines step alone failed\n");
    return static_cast<double>(kLines) / std::chrono::duration<double>(Clock::now() - t0).count();
}

double agent_lines_per_s(Bench& b) {
    auto& agent = b.agents[0];
    agent.batch_lines = 10'000;
    auto run = b.start({"lines"});
    const auto t0 = Clock::now();
    TestAgent::Ran ran;
    while (!agent.run_one(&ran)) {
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    b.settle(run.id);
    if (ran.outcome != "success" || ran.lines < kLines)
        std::fprintf(stderr, "the lines job: %s, %zu lines\n", ran.outcome.c_str(), ran.lines);
    return static_cast<double>(kLines) / s;
}

std::pair<double, double> upload(Bench& b) {
    auto& agent = b.agents[1];
    auto run = b.start({"upload"});
    std::optional<nlohmann::json> work;
    while (!(work = agent.claim())) {
    }
    const auto job = std::to_string((*work)["job_id"].get<std::int64_t>());
    std::atomic<bool> done{false};
    const double before = rss_mib();
    double peak = before;
    std::thread sampler([&] {
        while (!done.load()) {
            peak = std::max(peak, rss_mib());
            std::this_thread::sleep_for(5ms);
        }
    });
    std::uint64_t sent = 0;
    const auto t0 = Clock::now();
    auto r = agent.upload(job, "dist/big.bin", kUploadBytes, [&](char* p, std::size_t n) -> std::size_t {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, kUploadBytes - sent));
        std::memset(p, 'x', n);
        sent += n;
        return n;
    });
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    sampler.join();
    if (r.status != 200) std::fprintf(stderr, "upload: %ld %s %s\n", r.status, r.body.c_str(), r.error.c_str());
    agent.request("POST", "/agent/jobs/" + job + "/finish", R"({"outcome":"success"})");
    b.settle(run.id);
    std::filesystem::remove(b.f.e().artifact_dir(run.id, "upload") / "dist" / "big.bin");
    return {static_cast<double>(kUploadBytes) / (1 << 20) / s, peak - before};
}

// An engine of its own, whose claims wait longer than the figure takes: every claim sent is still waiting (or
// was answered) while the reports go.
double claim_flood_runs_ms() {
    tarnwell::testing::EngineFixture f;
    f.write_project("demo.yml", tarnwell::testing::project_yaml("demo", f.repo().origin_url(),
                                                                "    - id: build\n      steps: [\"true\"]\n"));
    engine::Options options;
    options.claim_wait = 60s;
    f.open(std::move(options));
    const auto port = serve(f);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);

    auto make_run = [&](store::JobState state, std::vector<std::string> runs_on, int jobs) {
        store::NewRun run{.project = "demo",
                          .pipeline = "ci",
                          .event = "manual",
                          .branch = "main",
                          .sha = f.main_sha(),
                          .note = "bench"};
        std::vector<store::NewJob> rows;
        for (int i = 0; i < jobs; ++i) {
            store::NewJob j{.key = "j" + std::to_string(i), .name = "Job", .state = state, .spec = {}, .summary = {}};
            j.spec.id = j.key;
            j.spec.name = j.name;
            j.spec.runs_on = runs_on;
            j.spec.steps = {{"step", "true"}};
            rows.push_back(std::move(j));
        }
        auto stored = f.store().create_run(run, rows);
        if (!stored) {
            std::fprintf(stderr, "create_run: %s\n", stored.error().text().c_str());
            std::exit(1);
        }
        return *stored;
    };
    // Queued for labels no agent has: every claim's scan reads them and takes none.
    for (int i = 0; i < kFloodRuns; ++i)
        make_run(store::JobState::queued, {"gpu"}, 3);
    // Another agent's running job, whose summary reports are the changes.
    auto reporter_token = f.e().create_token("reporter", "agent", {"linux"});
    auto reporting = make_run(store::JobState::running, {"linux"}, 1);
    const auto job_id = f.store().jobs(reporting.id).front().id;
    f.store().set_job_executor(job_id, "reporter");
    auto flood_token = f.e().create_token("flood", "agent", {"linux"});
    auto view_token = f.e().create_token("viewer", "view", {});
    f.e().changes().bump();

    TestAgent reporter(url, reporter_token->second, f.tmp / "reporter");
    TestAgent viewer(url, view_token->second, f.tmp / "viewer");
    std::vector<std::thread> claims;
    for (int i = 0; i < kFloodClaims; ++i) {
        claims.emplace_back([&, i] {
            TestAgent agent(url, flood_token->second, f.tmp / ("flood" + std::to_string(i)));
            (void)agent.claim();
        });
    }
    // The claims are in (a benchmark may wait a while; nothing here is asserted).
    std::this_thread::sleep_for(2s);
    const std::string reports = "/agent/jobs/" + std::to_string(job_id) + "/reports";
    std::vector<double> times;
    for (int round = 0; round < kFloodRounds; ++round) {
        auto r = reporter.request("POST", reports,
                                  R"({"reports":[{"t":"summary","text":"round )" + std::to_string(round) + R"("}]})");
        if (r.status != 200) std::fprintf(stderr, "report: %ld %s\n", r.status, r.body.c_str());
        const auto t0 = Clock::now();
        auto runs = viewer.request("GET", "/api/runs", std::nullopt);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (runs.status != 200) std::fprintf(stderr, "runs: %ld\n", runs.status);
    }
    // A deleted token's waiting claim ends; the others answered long ago or end within the claim wait.
    (void)f.store().delete_token(flood_token->first.id);
    f.e().changes().bump();
    for (auto& t : claims)
        t.join();
    return median(std::move(times));
}

}  // namespace

// With arguments, only the figures named ("claim", "lines", "upload", "flood").
int main(int argc, char** argv) {
    auto wanted = [&](std::string_view name) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (name == argv[i]) return true;
        return false;
    };
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (wanted("flood")) {
        std::printf("claim_flood_runs_ms=%.1f\n", claim_flood_runs_ms());
        std::fflush(stdout);
        if (argc >= 2 && !wanted("claim") && !wanted("lines") && !wanted("upload")) return 0;
    }
    Bench b;
    if (wanted("claim")) {
        std::printf("claim_to_work_ms_p50=%.1f\n", claim_to_work_ms_p50(b));
        std::fflush(stdout);
    }
    if (wanted("lines")) {
        std::printf("agent_lines_per_s=%.0f\n", agent_lines_per_s(b));
        std::printf("agent_lines_step_alone_per_s=%.0f\n", step_alone_lines_per_s(b));
        std::fflush(stdout);
    }
    if (wanted("upload")) {
        auto [mib_s, growth] = upload(b);
        std::printf("upload_mib_per_s=%.0f\n", mib_s);
        std::printf("upload_rss_growth_mib=%.1f\n", growth);
    }
    return 0;
}
