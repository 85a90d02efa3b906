// The crash loop: hosts the engine in the tests' host program on one data directory, lets its jobs print,
// keep files and move through their steps, kills the host with SIGKILL at a random moment, starts it again
// and checks what a restart must leave behind. Shared by the short loop in the tests and the long one in
// the benchmarks. Header-only: the test support library is linked before the engine's libraries.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/api_harness.hpp"
#include "support/children.hpp"
#include "support/engine_fixture.hpp"
#include "support/http_server.hpp"
#include "support/wait.hpp"

namespace tarnwell::testing {

// Three jobs in a line; each prints a line every few milliseconds over two steps and keeps what it made, so
// a kill lands in a step, between steps, in a job's start or finish, or while a run is being created.
inline const char* const kCrashLoopJobs = R"(    - id: build
      artifacts: ["out/** => build"]
      steps:
        - for i in $(seq 1 40); do echo "build line $i"; sleep 0.01; done
        - mkdir -p out && for i in $(seq 1 20); do echo "file $i" > out/f$i.txt; echo "kept $i"; done
    - id: test
      needs: [build]
      artifacts: ["out/** => test"]
      steps:
        - for i in $(seq 1 30); do echo "test line $i" >&2; sleep 0.01; done
        - mkdir -p out && echo done > out/report.txt
    - id: ship
      needs: [test]
      steps:
        - for i in $(seq 1 30); do echo "ship line $i"; sleep 0.01; done
        - echo shipped
)";

struct CrashLoopTally {
    int restarts = 0;
    int integrity_failures = 0;
    int lost_runs = 0;
    std::int64_t slowest_answer_ms = 0;  // from the host's spawn to its first health answer
    int interrupted_jobs = 0;            // jobs a kill left running, for the restart to fail
    int passed_jobs = 0;                 // at the end: how far the work got between the kills
    int kept_files = 0;                  // at the end: the kept files' rows, each checked against its file
    std::vector<std::string> problems;   // every other check that failed, with its round
};

// One hosted engine: the host program's process and what it printed.
struct HostProcess {
    pid_t pid = 0;
    std::uint16_t port = 0;
    std::string token;
};

class CrashLoop {
public:
    // `host_program` is the tests' host program; the fixture gives the repository, the data directory and a
    // quick login shell.
    CrashLoop(EngineFixture& f, std::filesystem::path host_program, std::uint32_t seed)
        : f_(f), program_(std::move(host_program)), rng_(seed) {
        std::filesystem::create_directories(f_.data);
        // Port 0: the port changes at every restart, so a stale lock file names a dead port. No run is
        // pruned during the loop, so any run that goes missing was lost.
        std::ofstream(f_.data / "config.yml") << "min_free_gb: 0\nport: 0\nkeep_runs: 1000\n";
        f_.write_project("demo.yml", project_yaml("demo", f_.repo().origin_url(), kCrashLoopJobs));
        shell_ = *f_.options().login.shell;
    }

    // Runs killed rounds until `rounds` are done or the deadline passes, whichever comes first, then one
    // more start that checks what the last kill left and stops the host the ordinary way. `restarts` counts
    // the starts that followed a kill.
    CrashLoopTally run(int rounds, std::chrono::steady_clock::time_point deadline) {
        CrashLoopTally t;
        int round = 0;
        for (; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
            if (!one_round(round, t, true)) return t;
            if (round > 0) ++t.restarts;
        }
        if (round > 0 && one_round(round, t, false)) ++t.restarts;
        with_db(db_path(), [&](sqlite3* db) {
            return query(db, "SELECT count(*) FROM jobs WHERE state = 'success'",
                         [&](auto& c) { t.passed_jobs = std::stoi(c[0]); }) &&
                   query(db, "SELECT count(*) FROM artifacts", [&](auto& c) { t.kept_files = std::stoi(c[0]); });
        });
        return t;
    }

private:
    void problem(CrashLoopTally& t, int round, const std::string& text) {
        t.problems.push_back("round " + std::to_string(round) + ": " + text);
    }

    std::filesystem::path db_path() const { return f_.data / "tarnwell.db"; }

    // Starts the host and reads its two lines; none when it did not print them within a minute.
    std::optional<HostProcess> spawn_host(std::string& failure) {
        int out[2];
        if (::pipe(out) != 0) return std::nullopt;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = program_.string(), data = f_.data.string(), flag = "--login-shell", shell = shell_;
        char* args[] = {program.data(), data.data(), flag.data(), shell.data(), nullptr};
        HostProcess h;
        int rc = posix_spawn(&h.pid, program.c_str(), &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            failure = "cannot start the host program";
            return std::nullopt;
        }
        std::string text;
        auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::count(text.begin(), text.end(), '\n') < 2 && std::chrono::steady_clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buf[256];
            auto n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        auto token_at = text.find("\ntoken=");
        if (!text.starts_with("port=") || token_at == std::string::npos) {
            failure = "the host printed no port and token: '" + text + "'";
            ::kill(h.pid, SIGKILL);
            ::waitpid(h.pid, nullptr, 0);
            return std::nullopt;
        }
        h.port = static_cast<std::uint16_t>(std::stoul(text.substr(5, token_at - 5)));
        auto end = text.find('\n', token_at + 1);
        h.token = text.substr(token_at + 7, end - token_at - 7);
        return h;
    }

    std::string url(const HostProcess& h, const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(h.port) + path;
    }

    // The database as the killed host left it: the running jobs, every run and each job's counted bytes.
    struct Snapshot {
        std::set<std::int64_t> runs;
        std::map<std::int64_t, std::string> running_problem;  // running job -> its problem then
        bool ok = false;
    };

    // Opens the database with SQLite itself, as an outside reader would.
    template <class Fn>
    static bool with_db(const std::filesystem::path& path, Fn fn) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return false;
        }
        sqlite3_busy_timeout(db, 10000);
        bool ok = fn(db);
        sqlite3_close(db);
        return ok;
    }

    // Runs a query and hands each row's columns as texts to `row`.
    template <class Row>
    static bool query(sqlite3* db, const char* sql, Row row) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
        int rc = 0;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::vector<std::string> cols;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                auto* p = sqlite3_column_text(st, i);
                cols.emplace_back(p ? reinterpret_cast<const char*>(p) : "");
            }
            row(cols);
        }
        sqlite3_finalize(st);
        return rc == SQLITE_DONE;
    }

    Snapshot snapshot() {
        Snapshot s;
        if (!std::filesystem::exists(db_path())) {
            s.ok = true;
            return s;
        }
        s.ok = with_db(db_path(), [&](sqlite3* db) {
            return query(db, "SELECT id FROM runs", [&](auto& c) { s.runs.insert(std::stoll(c[0])); }) &&
                   query(db, "SELECT id, problem FROM jobs WHERE state = 'running'",
                         [&](auto& c) { s.running_problem[std::stoll(c[0])] = c[1]; });
        });
        return s;
    }

    // Every byte the store counts for a job's log is in its file.
    void check_logs(CrashLoopTally& t, int round, const char* when) {
        with_db(db_path(), [&](sqlite3* db) {
            return query(db, "SELECT run_id, id, log_bytes FROM jobs WHERE log_bytes > 0", [&](auto& c) {
                auto path = f_.data / "logs" / c[0] / (c[1] + ".log");
                std::error_code ec;
                auto size = std::filesystem::file_size(path, ec);
                auto counted = std::stoll(c[2]);
                if (ec || static_cast<std::int64_t>(size) < counted)
                    problem(t, round,
                            std::string(when) + ": job " + c[1] + " counts " + c[2] + " log bytes, its file has " +
                                (ec ? std::string("none") : std::to_string(size)));
            });
        });
    }

    // Every kept file the store lists is on disk with its size: a download must never find a row and no file.
    void check_kept_files(CrashLoopTally& t, int round) {
        with_db(db_path(), [&](sqlite3* db) {
            return query(db, "SELECT j.run_id, j.key, a.path, a.size FROM artifacts a JOIN jobs j ON j.id = a.job_id",
                         [&](auto& c) {
                             auto path = f_.data / "artifacts" / c[0] / c[1] / c[2];
                             std::error_code ec;
                             auto size = std::filesystem::file_size(path, ec);
                             if (ec || std::to_string(size) != c[3])
                                 problem(t, round,
                                         "kept file " + path.string() + " is missing or not " + c[3] + " bytes");
                         });
        });
    }

    bool integrity_ok() {
        std::string answer;
        bool ran = with_db(db_path(), [&](sqlite3* db) {
            return query(db, "PRAGMA integrity_check", [&](auto& c) { answer += c[0]; });
        });
        return ran && answer == "ok";
    }

    // No run stays queued or running once every one of its jobs is final. A run whose last job just
    // finished is advanced by the next scheduler pass, so this is waited for.
    bool runs_settled() {
        bool settled = true;
        with_db(db_path(), [&](sqlite3* db) {
            return query(db,
                         "SELECT r.id FROM runs r WHERE r.state IN ('queued', 'running') AND NOT EXISTS "
                         "(SELECT 1 FROM jobs j WHERE j.run_id = r.id AND j.state IN "
                         "('pending', 'queued', 'running'))",
                         [&](auto&) { settled = false; });
        });
        return settled;
    }

    void reap_orphans() {
        // The killed host's steps come to this process (see children.hpp) once their pipes break.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    bool one_round(int round, CrashLoopTally& t, bool kill) {
        const auto before = snapshot();
        t.interrupted_jobs += static_cast<int>(before.running_problem.size());
        if (!before.ok) problem(t, round, "the database cannot be read after the kill");
        if (round > 0) check_logs(t, round, "after the kill");
        const std::string stale_lock = read_file(f_.data / "engine.json");

        const auto spawned_at = std::chrono::steady_clock::now();
        std::string failure;
        auto h = spawn_host(failure);
        if (!h) {
            problem(t, round, failure);
            return false;
        }
        // The first answer is waited for with a generous deadline; how long it took is a figure.
        bool answered = wait_until([&] { return curl_request("GET", url(*h, "/api/health")).status == 200; },
                                   std::chrono::minutes(1));
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - spawned_at)
                        .count();
        t.slowest_answer_ms = std::max<std::int64_t>(t.slowest_answer_ms, took);
        if (!answered) problem(t, round, "the API did not answer after the restart");

        if (!integrity_ok()) ++t.integrity_failures;

        // The lock file names the new process, whatever the killed one left.
        auto lock = nlohmann::json::parse(read_file(f_.data / "engine.json"), nullptr, false);
        if (lock.is_discarded() || lock.value("pid", 0) != h->pid || lock.value("port", 0) != h->port ||
            lock.value("token", std::string()) != h->token)
            problem(t, round, "engine.json was not replaced (before: '" + stale_lock + "')");

        // Every job the killed host left running is failed, with the interrupted problem unless it had one.
        with_db(db_path(), [&](sqlite3* db) {
            for (const auto& [id, was] : before.running_problem) {
                std::string sql = "SELECT state, problem FROM jobs WHERE id = " + std::to_string(id);
                bool seen = false;
                query(db, sql.c_str(), [&](auto& c) {
                    seen = true;
                    const std::string want =
                        was.empty() ? "interrupted: the engine stopped while this job was running" : was;
                    if (c[0] != "failed" || c[1] != want)
                        problem(t, round,
                                "job " + std::to_string(id) + " left running is now " + c[0] + " ('" + c[1] + "')");
                });
                if (!seen) problem(t, round, "job " + std::to_string(id) + " left running is gone");
            }
            return true;
        });

        // No run is lost: every run stored before the kill, and every run whose start the API answered.
        std::set<std::int64_t> now;
        with_db(db_path(), [&](sqlite3* db) {
            return query(db, "SELECT id FROM runs", [&](auto& c) { now.insert(std::stoll(c[0])); });
        });
        for (auto id : before.runs)
            if (!now.contains(id)) ++t.lost_runs;
        for (auto id : started_)
            if (!now.contains(id) && !before.runs.contains(id)) ++t.lost_runs;

        if (!wait_until([&] { return runs_settled(); }, std::chrono::minutes(1)))
            problem(t, round, "a run stays active with all its jobs final");
        check_logs(t, round, "after the restart");
        check_kept_files(t, round);
        if (!kill) {
            ::kill(h->pid, SIGTERM);
            ::waitpid(h->pid, nullptr, 0);
            reap_orphans();
            return true;
        }

        // New work, then the kill at a random moment: at once, within the run's start, or within its jobs.
        auto started = curl_request("POST", url(*h, "/api/runs"),
                                    {"Authorization: Bearer " + h->token, "Content-Type: application/json"},
                                    std::string(R"({"project":"demo","pipeline":"ci"})"));
        auto body = started.json();
        if (started.status == 200 && body.contains("run"))
            started_.insert(body["run"]["id"].get<std::int64_t>());
        else
            problem(t, round, "starting a run answered " + std::to_string(started.status) + ": " + started.body);
        // Not a wait for a condition: the moment of the kill is what the loop varies.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(rng_)));
        ::kill(h->pid, SIGKILL);
        ::waitpid(h->pid, nullptr, 0);
        reap_orphans();
        return true;
    }

    EngineFixture& f_;
    std::filesystem::path program_;
    std::string shell_;
    std::mt19937 rng_;
    std::set<std::int64_t> started_;
};

}  // namespace tarnwell::testing
