// The crash loop: hosts the engine in the tests' host program on one data directory, lets its jobs print,
// keep files and move through their steps, kills the host with SIGKILL at a chosen or random moment, starts
// it again and checks what a restart must leave behind. Then it stops killing and checks that the work left
// over ends and that new work passes. Shared by the short loop in the tests and the long one in the
// benchmarks. Header-only: the test support library is linked before the engine's libraries.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// Three jobs in a line; each prints numbered lines over two steps and keeps what it made, so a kill lands
// in a step, between steps, in a job's start or finish, or while a run is being created, and every log can
// be read back line by line.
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

// The lines each job prints, in their order: a log holds one such series per attempt, each a prefix of it,
// and the whole of it for the attempt that passed.
inline std::vector<std::string> crash_loop_series(const std::string& job_key) {
    std::vector<std::string> out;
    auto numbered = [&](const std::string& stem, int n) {
        for (int i = 1; i <= n; ++i)
            out.push_back(stem + " " + std::to_string(i));
    };
    if (job_key == "build") {
        numbered("build line", 40);
        numbered("kept", 20);
    } else if (job_key == "test") {
        numbered("test line", 30);
    } else if (job_key == "ship") {
        numbered("ship line", 30);
        out.push_back("shipped");
    }
    return out;
}

// What one log holds against its job's series; `problem` is empty when it is sound.
struct LogReading {
    int attempts = 0;
    bool last_complete = false;
    std::string problem;
};

// Reads a log ("<epoch ms>\t<kind>\t<text>" lines) against a series. A new attempt starts where the series
// starts again; anything else out of order is a gap or a repeat. A log still being written may end in part of
// a line (`live`); one the engine no longer writes ends with a whole line.
inline LogReading read_log_lines(const std::string& text, const std::vector<std::string>& series, bool live) {
    LogReading r;
    const std::set<std::string> known(series.begin(), series.end());
    std::size_t due = 0;
    std::size_t at = 0;
    int line_no = 0;
    while (at < text.size()) {
        auto lf = text.find('\n', at);
        if (lf == std::string::npos) {
            if (!live) r.problem = "ends in part of a line: '" + text.substr(at) + "'";
            break;
        }
        std::string_view line(text.data() + at, lf - at);
        at = lf + 1;
        ++line_no;
        auto tab1 = line.find('\t');
        auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab1 == 0 || tab2 == std::string_view::npos ||
            !std::all_of(line.begin(), line.begin() + static_cast<long>(tab1),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            r.problem = "line " + std::to_string(line_no) + " is not a log line: '" + std::string(line) + "'";
            return r;
        }
        const std::string said(line.substr(tab2 + 1));
        if (!known.contains(said)) continue;
        if (due < series.size() && said == series[due]) {
            if (due == 0) ++r.attempts;
            ++due;
        } else if (said == series[0]) {
            ++r.attempts;
            due = 1;
        } else {
            r.problem = "line " + std::to_string(line_no) + " says '" + said + "' where '" +
                        (due < series.size() ? series[due] : std::string("nothing more")) + "' was due";
            return r;
        }
    }
    r.last_complete = due == series.size();
    return r;
}

struct CrashLoopTally {
    int restarts = 0;
    int integrity_failures = 0;
    int lost_runs = 0;
    std::int64_t slowest_answer_ms = 0;  // from the host's spawn to its first health answer
    int interrupted_jobs = 0;            // jobs a kill left running, for the restart to fail
    int passed_jobs = 0;                 // jobs seen passed after a kill: the work done between the kills
    int kept_files = 0;                  // at the end: the kept files' rows, each checked against its file
    int logs_read = 0;                   // job logs read line by line, over all the checks
    std::map<std::string, int> kills;    // how many kills of each kind
    bool fresh_run_passed = false;       // the run started after the last restart passed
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
    // Pruning keeps this many runs: small, so that runs are pruned while the loop kills.
    static constexpr int kKeepRuns = 5;

    // `host_program` is the tests' host program; the fixture gives the repository, the data directory and a
    // quick login shell.
    CrashLoop(EngineFixture& f, std::filesystem::path host_program, std::uint32_t seed)
        : f_(f), program_(std::move(host_program)), rng_(seed) {
        std::filesystem::create_directories(f_.data);
        // Port 0: the port changes at every restart, so a stale lock file names a dead port.
        std::ofstream(f_.data / "config.yml") << "min_free_gb: 0\nport: 0\nkeep_runs: " << kKeepRuns << "\n";
        f_.write_project("demo.yml", project_yaml("demo", f_.repo().origin_url(), kCrashLoopJobs));
        shell_ = *f_.options().login.shell;
    }

    // Runs killed rounds until `rounds` are done or the deadline passes, whichever comes first, then one
    // more start that checks what the last kill left, waits for every run to end, starts a fresh run that
    // must pass, and stops the host the ordinary way. `restarts` counts the starts that followed a kill.
    CrashLoopTally run(int rounds, std::chrono::steady_clock::time_point deadline) {
        CrashLoopTally t;
        deadline_ = deadline;
        int round = 0;
        for (; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
            if (!one_round(round, t, true)) return t;
            if (round > 0) ++t.restarts;
            // A fault is shown once: more kills would only wait out the same deadlines again.
            if (!t.problems.empty()) {
                ++round;
                break;
            }
        }
        if (round > 0 && one_round(round, t, false)) ++t.restarts;
        t.passed_jobs = static_cast<int>(passed_.size());
        with_db(db_path(), [&](sqlite3* db) {
            return query(db, "SELECT count(*) FROM artifacts", [&](auto& c) { t.kept_files = std::stoi(c[0]); });
        });
        return t;
    }

private:
    // Where a round's kill lands.
    enum class Kill { at_random, in_finish, after_a_pass, in_pruning, in_api_writes, in_retry };
    static constexpr std::array kKinds{Kill::at_random,  Kill::in_finish,     Kill::after_a_pass,
                                       Kill::in_pruning, Kill::in_api_writes, Kill::in_retry};
    static const char* name_of(Kill k) {
        switch (k) {
            case Kill::at_random:
                return "at_random";
            case Kill::in_finish:
                return "in_finish";
            case Kill::after_a_pass:
                return "after_a_pass";
            case Kill::in_pruning:
                return "in_pruning";
            case Kill::in_api_writes:
                return "in_api_writes";
            case Kill::in_retry:
                return "in_retry";
        }
        return "?";
    }

    // Every kind once in each stretch of six rounds, in a shuffled order: a short loop covers them all.
    Kill next_kind(int round) {
        if (round % static_cast<int>(kKinds.size()) == 0) {
            order_.assign(kKinds.begin(), kKinds.end());
            std::shuffle(order_.begin(), order_.end(), rng_);
        }
        return order_[static_cast<std::size_t>(round) % kKinds.size()];
    }

    int random_ms(int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng_); }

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

    Reply call(const HostProcess& h, const std::string& method, const std::string& path,
               const std::optional<std::string>& body = std::nullopt, const std::string& token = {}) const {
        return curl_request(
            method, url(h, path),
            {"Authorization: Bearer " + (token.empty() ? h.token : token), "Content-Type: application/json"}, body);
    }

    // The database as the killed host left it: the running jobs, every run and the jobs that had passed.
    struct Snapshot {
        std::set<std::int64_t> runs;
        std::map<std::int64_t, std::string> running_problem;  // running job -> its problem then
        std::set<std::int64_t> passed;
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
    static bool query(sqlite3* db, const std::string& sql, Row row) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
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

    std::set<std::int64_t> run_ids() {
        std::set<std::int64_t> ids;
        with_db(db_path(), [&](sqlite3* db) {
            return query(db, "SELECT id FROM runs", [&](auto& c) { ids.insert(std::stoll(c[0])); });
        });
        return ids;
    }

    // The first column of the first row, or empty.
    std::string scalar(const std::string& sql) {
        std::string out;
        with_db(db_path(), [&](sqlite3* db) {
            return query(db, sql, [&](auto& c) {
                if (out.empty()) out = c[0];
            });
        });
        return out;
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
                         [&](auto& c) { s.running_problem[std::stoll(c[0])] = c[1]; }) &&
                   query(db, "SELECT id FROM jobs WHERE state = 'success'",
                         [&](auto& c) { s.passed.insert(std::stoll(c[0])); });
        });
        return s;
    }

    // Every log read line by line: whole numbered lines, no repeat and no gap, as many attempts as the run
    // was retried at most, and the whole series in a job that passed. Every byte the store counts is in the
    // file. `live` while a host writes them; a log of a run pruned meanwhile is passed over.
    void check_logs(CrashLoopTally& t, int round, const char* when, bool live) {
        struct Row {
            std::string run, job, key, state;
            std::int64_t counted;
        };
        std::vector<Row> rows;
        with_db(db_path(), [&](sqlite3* db) {
            return query(db, "SELECT run_id, id, key, state, log_bytes FROM jobs", [&](auto& c) {
                rows.push_back({c[0], c[1], c[2], c[3], std::stoll(c[4])});
            });
        });
        for (const auto& r : rows) {
            const auto path = f_.data / "logs" / r.run / (r.job + ".log");
            std::error_code ec;
            const bool exists = std::filesystem::exists(path, ec);
            const std::string text = exists ? read_file(path) : std::string();
            auto pruned = [&] { return live && scalar("SELECT count(*) FROM runs WHERE id = " + r.run) == "0"; };
            const std::string about = std::string(when) + ": job " + r.job + " (" + r.key + ", " + r.state + ") ";
            if (static_cast<std::int64_t>(text.size()) < r.counted) {
                if (!pruned())
                    problem(t, round,
                            about + "counts " + std::to_string(r.counted) + " log bytes, its file has " +
                                (exists ? std::to_string(text.size()) : std::string("none")));
                continue;
            }
            if (!exists) continue;
            ++t.logs_read;
            const auto reading = read_log_lines(text, crash_loop_series(r.key), live);
            const int allowed = 1 + retried_[std::stoll(r.run)];
            if (!reading.problem.empty())
                problem(t, round, about + "log " + reading.problem);
            else if (reading.attempts > allowed)
                problem(t, round,
                        about + "log holds " + std::to_string(reading.attempts) + " attempts, the run was tried " +
                            std::to_string(allowed) + " times");
            else if (r.state == "success" && !reading.last_complete)
                problem(t, round, about + "passed with its last attempt's lines not all in its log");
        }
    }

    // Every kept file the store lists is on disk with its size: a download must never find a row and no file.
    void check_kept_files(CrashLoopTally& t, int round) {
        std::vector<std::vector<std::string>> rows;
        with_db(db_path(), [&](sqlite3* db) {
            return query(db, "SELECT j.run_id, j.key, a.path, a.size FROM artifacts a JOIN jobs j ON j.id = a.job_id",
                         [&](auto& c) { rows.push_back(c); });
        });
        for (const auto& c : rows) {
            auto path = f_.data / "artifacts" / c[0] / c[1] / c[2];
            std::error_code ec;
            auto size = std::filesystem::file_size(path, ec);
            if ((ec || std::to_string(size) != c[3]) && scalar("SELECT count(*) FROM runs WHERE id = " + c[0]) != "0")
                problem(t, round, "kept file " + path.string() + " is missing or not " + c[3] + " bytes");
        }
    }

    // What is left in tmp/, logs/ and artifacts/ that no running job or stored run owns; empty when nothing.
    // The folders are listed before the store is read, so a job that starts meanwhile is not taken for a
    // leftover; a job that ends or a run that is pruned meanwhile may be, which is why this is waited for.
    std::string leftovers() {
        auto names = [&](const char* folder) {
            std::vector<std::string> out;
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(f_.data / folder, ec))
                out.push_back(e.path().filename().string());
            return out;
        };
        const auto tmp = names("tmp"), logs = names("logs"), kept = names("artifacts");
        std::set<std::string> running, runs;
        with_db(db_path(), [&](sqlite3* db) {
            return query(db, "SELECT id FROM jobs WHERE state = 'running'", [&](auto& c) { running.insert(c[0]); }) &&
                   query(db, "SELECT id FROM runs", [&](auto& c) { runs.insert(c[0]); });
        });
        std::string left;
        for (auto name : tmp) {
            std::string owner = name;
            if (owner.starts_with("job-") && owner.ends_with(".bundle")) owner = owner.substr(4, owner.size() - 11);
            if (!running.contains(owner)) left += " tmp/" + name;
        }
        for (const auto& name : logs)
            if (!runs.contains(name)) left += " logs/" + name;
        for (const auto& name : kept)
            if (!runs.contains(name)) left += " artifacts/" + name;
        return left;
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
        return scalar(
                   "SELECT count(*) FROM runs r WHERE r.state IN ('queued', 'running') AND NOT EXISTS "
                   "(SELECT 1 FROM jobs j WHERE j.run_id = r.id AND j.state IN "
                   "('pending', 'queued', 'running'))") == "0";
    }

    // A finished run with a job still waiting: a change of a run (a retry, a cancel) cut short. Nothing
    // would ever move it.
    std::string finished_with_waiting_jobs() {
        std::string found;
        with_db(db_path(), [&](sqlite3* db) {
            return query(db,
                         "SELECT r.id, r.state, j.key, j.state FROM runs r JOIN jobs j ON j.run_id = r.id WHERE "
                         "r.state NOT IN ('queued', 'running') AND j.state IN ('pending', 'queued', 'running')",
                         [&](auto& c) { found += " run " + c[0] + " " + c[1] + " with " + c[2] + " " + c[3]; });
        });
        return found;
    }

    void reap_orphans() {
        // The killed host's steps come to this process (see children.hpp) once their pipes break.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // A run is lost when it is gone without pruning to explain it: pruning keeps the newest kKeepRuns runs,
    // so a pruned run has at least that many stored runs after it.
    void count_lost(CrashLoopTally& t, int round, const std::set<std::int64_t>& now) {
        for (auto id : known_runs_) {
            if (now.contains(id)) continue;
            auto newer = std::distance(now.upper_bound(id), now.end());
            if (newer < kKeepRuns) {
                ++t.lost_runs;
                problem(t, round,
                        "run " + std::to_string(id) + " is gone with " + std::to_string(newer) + " runs after it");
            }
        }
        for (auto id : now)
            known_runs_.insert(id);
        std::erase_if(known_runs_, [&](std::int64_t id) { return !now.contains(id); });
    }

    // What the API answered before the kill stays true after it: a token it made lets its bearer in, and
    // the settings hold a value that was saved or in flight.
    void check_api_writes(CrashLoopTally& t, int round, const HostProcess& h) {
        for (const auto& token : tokens_) {
            auto me = call(h, "GET", "/api/me", std::nullopt, token);
            if (me.status != 200)
                problem(t, round, "a token made before the kill is refused with " + std::to_string(me.status));
        }
        auto got = call(h, "GET", "/api/settings").json();
        if (got.is_discarded() || !got.contains("settings")) {
            problem(t, round, "the settings cannot be read");
            return;
        }
        const auto& s = got["settings"];
        const int keep = s.value("keep_runs", -1);
        if (!keep_allowed_.contains(keep))
            problem(t, round, "the settings keep " + std::to_string(keep) + " runs, which was never saved");
        if (s.value("min_free_gb", -1) != 0 || s.value("port", -1) != 0)
            problem(t, round, "a settings save lost the other settings: " + s.dump());
        keep_allowed_ = {keep};
    }

    // Starts a run; its id when the API answered.
    std::optional<std::int64_t> start_run(CrashLoopTally& t, int round, const HostProcess& h) {
        auto started = call(h, "POST", "/api/runs", std::string(R"({"project":"demo","pipeline":"ci"})"));
        auto body = started.json();
        if (started.status == 200 && body.contains("run")) {
            auto id = body["run"]["id"].get<std::int64_t>();
            known_runs_.insert(id);
            return id;
        }
        problem(t, round, "starting a run answered " + std::to_string(started.status) + ": " + started.body);
        return std::nullopt;
    }

    // Whether any log of the run holds an outcome line.
    bool outcome_logged(std::int64_t run) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(f_.data / "logs" / std::to_string(run), ec)) {
            const auto text = read_file(e.path());
            if (text.find("\tpassed\n") != std::string::npos || text.find("\tfailed\n") != std::string::npos)
                return true;
        }
        return false;
    }

    // The API writes sent together, with the kill while they are in flight. Each answered one is kept to
    // be checked after the restart.
    void kill_in_api_writes(int round, const HostProcess& h) {
        const int keep = keep_allowed_.contains(kKeepRuns) ? kKeepRuns + 1 : kKeepRuns;
        Reply run, token, settings;
        std::vector<std::thread> writes;
        writes.emplace_back(
            [&] { run = call(h, "POST", "/api/runs", std::string(R"({"project":"demo","pipeline":"ci"})")); });
        writes.emplace_back([&] {
            token =
                call(h, "POST", "/api/tokens", R"({"name":"crash )" + std::to_string(round) + R"(","scope":"view"})");
        });
        writes.emplace_back(
            [&] { settings = call(h, "PUT", "/api/settings", R"({"keep_runs":)" + std::to_string(keep) + "}"); });
        // Not a wait for a condition: the moment of the kill is what the loop varies.
        std::this_thread::sleep_for(std::chrono::milliseconds(random_ms(0, 40)));
        ::kill(h.pid, SIGKILL);
        for (auto& w : writes)
            w.join();
        if (auto body = run.json(); run.status == 200 && body.contains("run"))
            known_runs_.insert(body["run"]["id"].get<std::int64_t>());
        if (auto body = token.json(); token.status == 200 && body.contains("token"))
            tokens_.push_back(body["token"].get<std::string>());
        if (settings.status == 200)
            keep_allowed_ = {keep};
        else
            keep_allowed_.insert(keep);
    }

    // A retry of the newest run with a job to try again, with the kill in flight or in the retried jobs;
    // false when there is no such run.
    bool kill_in_retry(const HostProcess& h) {
        const std::string id = scalar(
            "SELECT r.id FROM runs r WHERE r.state NOT IN ('queued', 'running') AND EXISTS (SELECT 1 FROM jobs j "
            "WHERE j.run_id = r.id AND j.state IN ('failed', 'cancelled')) ORDER BY r.id DESC LIMIT 1");
        if (id.empty()) return false;
        ++retried_[std::stoll(id)];
        Reply answer;
        std::thread retry([&] { answer = call(h, "POST", "/api/runs/" + id + "/retry"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(random_ms(0, 400)));
        ::kill(h.pid, SIGKILL);
        retry.join();
        return true;
    }

    // The work left over once the killing stops: every run ends, and a fresh run passes whole.
    void finish_the_work(CrashLoopTally& t, int round, const HostProcess& h) {
        // However long the work left over takes, as long as it moves: a stuck run fails a minute after the
        // last line a job wrote or the last job that moved.
        auto progress = [&] {
            return scalar(
                "SELECT sum(log_bytes) || '/' || sum(state IN ('pending', 'queued', 'running')) || '/' || "
                "count(*) FROM jobs");
        };
        auto moved = progress();
        auto idle_since = std::chrono::steady_clock::now();
        auto all_ended = [&] {
            if (scalar("SELECT count(*) FROM runs WHERE state IN ('queued', 'running')") == "0") return true;
            if (auto now = progress(); now != moved) {
                moved = now;
                idle_since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - idle_since > std::chrono::minutes(1);
        };
        wait_until(all_ended, std::chrono::minutes(10));
        if (scalar("SELECT count(*) FROM runs WHERE state IN ('queued', 'running')") != "0")
            problem(t, round,
                    "runs never ended after the last restart:" + scalar("SELECT group_concat(id || ' ' || "
                                                                        "state, ', ') FROM runs WHERE state "
                                                                        "IN ('queued', 'running')"));
        auto fresh = start_run(t, round, h);
        if (!fresh) return;
        const std::string id = std::to_string(*fresh);
        wait_until(
            [&] {
                return scalar("SELECT state FROM runs WHERE id = " + id) != "queued" &&
                       scalar("SELECT state FROM runs WHERE id = " + id) != "running";
            },
            std::chrono::minutes(2));
        const auto state = scalar("SELECT state FROM runs WHERE id = " + id);
        const auto passed = scalar("SELECT count(*) FROM jobs WHERE state = 'success' AND run_id = " + id);
        const auto kept = scalar(
            "SELECT count(DISTINCT j.key) FROM artifacts a JOIN jobs j ON j.id = a.job_id WHERE j.run_id = " + id);
        t.fresh_run_passed = state == "success" && passed == "3" && kept == "2";
        if (!t.fresh_run_passed)
            problem(t, round,
                    "the run started after the last restart is " + state + " with " + passed + " jobs passed and " +
                        kept + " of its 2 jobs that keep files kept some");
    }

    bool one_round(int round, CrashLoopTally& t, bool kill) {
        const auto before = snapshot();
        t.interrupted_jobs += static_cast<int>(before.running_problem.size());
        passed_.insert(before.passed.begin(), before.passed.end());
        if (!before.ok) problem(t, round, "the database cannot be read after the kill");
        if (round > 0) {
            check_logs(t, round, "after the kill", false);
            if (auto stuck = finished_with_waiting_jobs(); !stuck.empty()) problem(t, round, "after the kill:" + stuck);
        }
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
                query(db, sql, [&](auto& c) {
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
        count_lost(t, round, run_ids());
        check_api_writes(t, round, *h);

        if (!wait_until([&] { return runs_settled(); }, std::chrono::minutes(1)))
            problem(t, round, "a run stays active with all its jobs final");
        std::string left;
        if (!wait_until([&] { return (left = leftovers()).empty(); }, std::chrono::seconds(30)))
            problem(t, round, "left behind after the restart:" + left);
        check_logs(t, round, "after the restart", true);
        check_kept_files(t, round);
        if (!kill) {
            finish_the_work(t, round, *h);
            check_logs(t, round, "at the end", true);
            check_kept_files(t, round);
            ::kill(h->pid, SIGTERM);
            ::waitpid(h->pid, nullptr, 0);
            reap_orphans();
            return true;
        }

        // New work, then the kill at the round's moment. The waits for a condition only pick the moment:
        // when one is not met the kill comes anyway, and the checks after the restart judge what was left.
        auto kind = next_kind(round);
        if (kind == Kill::in_retry && !kill_in_retry(*h)) kind = Kill::at_random;
        if (kind == Kill::in_api_writes) kill_in_api_writes(round, *h);
        if (kind != Kill::in_retry && kind != Kill::in_api_writes) {
            auto run = start_run(t, round, *h);
            const std::string id = run ? std::to_string(*run) : "0";
            // Within the loop's deadline, a few seconds at least: a slow machine stops killing sooner.
            const auto limit = std::max<std::chrono::milliseconds>(
                std::chrono::seconds(5),
                std::min<std::chrono::milliseconds>(std::chrono::minutes(1),
                                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline_ - std::chrono::steady_clock::now())));
            switch (kind) {
                case Kill::in_finish:
                    // Just after a job's outcome line, inside the finish that stores its end.
                    if (run) wait_until([&] { return outcome_logged(*run); }, limit);
                    break;
                case Kill::after_a_pass:
                    // Some way into the jobs after the first one passed: work is done between the kills.
                    if (run)
                        wait_until(
                            [&] {
                                return scalar("SELECT count(*) FROM jobs WHERE state = 'success' AND run_id = " + id) !=
                                       "0";
                            },
                            limit);
                    std::this_thread::sleep_for(std::chrono::milliseconds(random_ms(0, 1500)));
                    break;
                case Kill::in_pruning:
                    // The run's end prunes the oldest runs; their files are removed after their rows.
                    if (run)
                        wait_until(
                            [&] {
                                auto s = scalar("SELECT state FROM runs WHERE id = " + id);
                                return s != "queued" && s != "running";
                            },
                            limit);
                    std::this_thread::sleep_for(std::chrono::milliseconds(random_ms(0, 20)));
                    break;
                default:
                    // Not a wait for a condition: the moment of the kill is what the loop varies.
                    std::this_thread::sleep_for(std::chrono::milliseconds(random_ms(0, 2500)));
                    break;
            }
            ::kill(h->pid, SIGKILL);
        }
        ++t.kills[name_of(kind)];
        ::waitpid(h->pid, nullptr, 0);
        reap_orphans();
        return true;
    }

    EngineFixture& f_;
    std::filesystem::path program_;
    std::string shell_;
    std::mt19937 rng_;
    std::vector<Kill> order_;
    std::chrono::steady_clock::time_point deadline_;
    std::set<std::int64_t> known_runs_;      // every run stored or answered, until it is pruned
    std::set<std::int64_t> passed_;          // jobs seen passed after a kill
    std::map<std::int64_t, int> retried_;    // retries sent, by run
    std::vector<std::string> tokens_;        // tokens the API answered
    std::set<int> keep_allowed_{kKeepRuns};  // the keep_runs values that may be stored
};

}  // namespace tarnwell::testing
