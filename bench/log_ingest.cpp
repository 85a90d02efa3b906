// How fast a step's output becomes a job log: a job whose step is `cat` of 2,000,000 lines of about 90
// bytes goes through the real runner, line cutter, masker, report pump and Engine::apply_reports; once
// without secrets and once with 20 (some of whose values appear in the lines). The same file through
// `cat lines | cat > out` in this run is the baseline. A job's time runs from its move to running to its
// final state, so its checkout counts against it. Then the engine's resident memory while a step floods
// its output with `yes` for 10 seconds. Between the two, the plain job again with `stress-ng --cpu <cores>`
// running beside it, as on a busy build machine.
// Prints lines_per_s, lines_per_s_20_secrets, baseline_lines_per_s, ratio_to_baseline, lines_per_s_under_load,
// flood_rss_growth_mib.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "secrets/secrets.hpp"
#include "stats.hpp"
#include "support/engine_fixture.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace {

using namespace tarnwell;
using bench::median;
using namespace std::chrono_literals;

constexpr std::size_t kLines = 2'000'000;
constexpr int kSecrets = 20;

std::string secret_name(int i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "S%02d", i);
    return buf;
}

std::string secret_value(int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "tok-%02d-9f8e7d6c5b4a3210", i);
    return buf;
}

// Lines of about 90 bytes; every 997th holds one of the secret values.
void write_lines(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::string line;
    for (std::size_t i = 0; i < kLines; ++i) {
        char head[32];
        std::snprintf(head, sizeof head, "%08zu ", i);
        line = head;
        if (i % 997 == 0) {
            line += "auth " + secret_value(static_cast<int>(i % kSecrets)) + " ";
        }
        while (line.size() < 89)
            line += "lorem ipsum dolor sit amet ";
        line.resize(89);
        line += '\n';
        out << line;
    }
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

struct LogFacts {
    std::string outcome;  // the last line's text
    std::size_t output_lines = 0;
    bool leaked = false;  // an output line holds a secret value
};

LogFacts read_log(const std::filesystem::path& path) {
    LogFacts facts;
    std::ifstream in(path, std::ios::binary);
    std::string last;
    for (std::string line; std::getline(in, line);) {
        auto kind = line.find('\t');
        if (kind != std::string::npos && kind + 2 < line.size() && line[kind + 1] == 'o') {
            ++facts.output_lines;
            if (line.find("9f8e7d6c5b4a3210") != std::string::npos) facts.leaked = true;
        }
        last = std::move(line);
    }
    if (!last.empty()) facts.outcome = last.substr(last.rfind('\t') + 1);
    return facts;
}

}  // namespace

int main() {
    tarnwell::testing::EngineFixture f;
    auto lines = f.tmp / "lines.txt";
    write_lines(lines);
    // File mode for the job's secrets: this program's own keychain stand-in.
    ::setenv("TARNWELL_SECRETS_FILE", (f.tmp / "secrets.json").c_str(), 1);
    for (int i = 0; i < kSecrets; ++i) {
        if (auto ok = secrets::set(Tools{}, "demo", secret_name(i), secret_value(i)); !ok) {
            std::fprintf(stderr, "storing a secret: %s\n", ok.error().text().c_str());
            return 1;
        }
    }
    std::string names;
    for (int i = 0; i < kSecrets; ++i)
        names += (i ? ", " : "") + secret_name(i);

    f.extra_env["INGEST_LINES"] = lines.string();
    f.write_project("demo.yml", tarnwell::testing::project_yaml("demo", f.repo().origin_url(),
                                                                "    - id: plain\n"
                                                                "      steps: [\"cat \\\"$INGEST_LINES\\\"\"]\n"
                                                                "    - id: masked\n"
                                                                "      secrets: [" +
                                                                    names +
                                                                    "]\n"
                                                                    "      steps: [\"cat \\\"$INGEST_LINES\\\"\"]\n"
                                                                    "    - id: flood\n"
                                                                    "      steps: [\"timeout 10 yes || true\"]\n"));
    auto& e = f.open();
    e.loops().start();

    // Runs one job by hand and answers its job record once the run is over.
    auto run_job = [&](const std::string& key, const std::function<void()>& meanwhile) -> std::optional<store::Job> {
        engine::StartRun req;
        req.project = "demo";
        req.pipeline = "ci";
        req.jobs = std::vector<std::string>{key};
        req.note = "bench";
        auto run = f.run(e.start_run(std::move(req)));
        if (!run) {
            std::fprintf(stderr, "starting %s: %s\n", key.c_str(), run.error().text().c_str());
            return std::nullopt;
        }
        auto deadline = std::chrono::steady_clock::now() + 10min;
        while (std::chrono::steady_clock::now() < deadline) {
            auto now = f.store().run(run->id);
            if (now && now->state.is_final()) return f.job(run->id, key);
            meanwhile();
            std::this_thread::sleep_for(50ms);
        }
        std::fprintf(stderr, "%s did not finish\n", key.c_str());
        return std::nullopt;
    };
    auto ingest = [&](const std::string& key, bool masks) -> double {
        auto job = run_job(key, [] {});
        if (!job) return -1;
        auto facts = read_log(e.log_path(job->run_id, job->id));
        if (job->state != store::JobState::success || facts.outcome != "passed" || facts.output_lines != kLines ||
            (masks && facts.leaked)) {
            std::fprintf(stderr, "%s: state %s (%s), %zu output lines, leaked %d\n", key.c_str(),
                         std::string(job->state.as_str()).c_str(), job->problem.c_str(), facts.output_lines,
                         facts.leaked);
            return -1;
        }
        // From the move to running to the final state (the store's own wall times; the log's lines carry the
        // fixture's hand-moved clock): the checkout is in it too, so the figure errs low.
        auto ms = std::max<std::int64_t>(1, job->finished_at.value_or(0) - job->started_at.value_or(0));
        std::error_code ec;
        std::filesystem::remove(e.log_path(job->run_id, job->id), ec);  // hundreds of MB
        return static_cast<double>(kLines) * 1000.0 / static_cast<double>(ms);
    };

    // Medians of three, as the page cache and the machine's other work move single figures.
    std::vector<double> plains, maskeds, baselines;
    for (int i = 0; i < 3; ++i) {
        plains.push_back(ingest("plain", false));
        maskeds.push_back(ingest("masked", true));
    }
    // A failed attempt (-1) makes the figure -1.
    auto figure = [&](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end()) < 0 ? -1.0 : median(v);
    };
    double plain = figure(plains);
    double masked = figure(maskeds);

    auto out = f.tmp / "baseline.out";
    std::string cmd = "cat '" + lines.string() + "' | cat > '" + out.string() + "'";
    for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        int rc = std::system(cmd.c_str());
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        baselines.push_back(rc == 0 ? static_cast<double>(kLines) / secs : -1);
    }
    double baseline = figure(baselines);

    // Under load: stress-ng on every core; -1 when it cannot be started.
    double loaded = -1;
    {
        const std::string cores = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
        std::vector<std::string> argv{"stress-ng", "--cpu", cores, "--timeout", "900", "--quiet"};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "stress-ng", nullptr, nullptr, args.data(), environ) == 0) {
            std::this_thread::sleep_for(1s);  // its workers start
            std::vector<double> v;
            for (int i = 0; i < 3; ++i)
                v.push_back(ingest("plain", false));
            loaded = figure(v);
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        } else {
            std::fprintf(stderr, "stress-ng could not be started\n");
        }
    }

    long before = rss_kib();
    long peak = before;
    auto flood = run_job("flood", [&] { peak = std::max(peak, rss_kib()); });
    if (flood) {
        std::error_code ec;
        std::filesystem::remove(e.log_path(flood->run_id, flood->id), ec);
    }

    std::printf("lines_per_s=%.0f\n", plain);
    std::printf("lines_per_s_20_secrets=%.0f\n", masked);
    std::printf("baseline_lines_per_s=%.0f\n", baseline);
    std::printf("ratio_to_baseline=%.2f\n", plain > 0 ? baseline / plain : -1.0);
    std::printf("lines_per_s_under_load=%.0f\n", loaded);
    std::printf("flood_rss_growth_mib=%.1f\n", flood ? static_cast<double>(peak - before) / 1024.0 : -1.0);
    return plain > 0 && masked > 0 && flood ? 0 : 1;
}
