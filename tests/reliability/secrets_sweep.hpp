// The secrets sweep: a full run of jobs that print secrets from every source (the secrets file under a
// job's scopes, the secrets file through a reference in the project's `secrets` map, the vault played by an
// in-process server), one split across a line's cut, one written with carriage returns, one in an error
// text and one in the name of a file the job keeps; then every log file, every column of every table, the
// database's raw files (the write-ahead log holds pages that no query reads any more), every kept file's
// name, every API answer but the agent's work order, every notice and the web app's built files the engine
// serves are searched for any of the values. Shared by the test and the benchmark's figure. Header-only: the
// test support library is linked before the engine's libraries.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/ui_files.hpp"
#include "runner/lines.hpp"
#include "support/api_harness.hpp"
#include "support/http_server.hpp"
#include "support/wait.hpp"

namespace tarnwell::testing {

class SecretsSweep : public ApiHarness {
public:
    // Every value longer than five bytes that must be found nowhere, by what it is.
    std::map<std::string, std::string> secrets = {
        {"FILE_SECRET", "file-secret-7f3a91"},
        {"REF_SECRET", "ref-secret-c02e55"},
        {"VAULT_SECRET", "vault-secret-b81d04"},
        {"SPLIT_SECRET", "split-secret-across-the-cut-4e9b"},
        {"CR_SECRET", "carriage-secret-d3a7"},
        {"ERROR_SECRET", "error-secret-90fe12"},
        {"client secret", "vault-client-secret-5c1e"},
        {"vault access token", "vault-access-token-aa73"},
        // A value with Windows line ends, as a secret pasted from a file may be: every line of it is a secret.
        {"CRLF_SECRET", "crlf-secret-first-line\r\ncrlf-secret-second-line"},
    };

    // A project file's `values` entry is found by the same lookup but is a plain value, never masked: the
    // steps print it too, and it must come out as it is.
    static constexpr const char* kPlainValue = "plain-value-61d0";

    // Where a value was found: "<place>: <name>".
    std::vector<std::string> found;
    // The parts of the sweep this build cannot do, with the reason.
    std::vector<std::string> skipped;

    // Runs the pipeline to its end and sweeps; answers false when the run did not end (nothing was swept).
    bool run_and_sweep() {
        clear_proxy_env();
        use_secrets_file();
        const nlohmann::json file = {{"demo/ci/FILE_SECRET", secrets["FILE_SECRET"]},
                                     {"demo/ERROR_SECRET", secrets["ERROR_SECRET"]},
                                     {"signing/key", secrets["REF_SECRET"]}};
        std::ofstream(tmp / "secrets.json") << file.dump();
        vault_.on("POST", "/api/v1/auth/universal-auth/login",
                  HttpReply{200, nlohmann::json{{"accessToken", secrets["vault access token"]},
                                                {"expiresIn", 600},
                                                {"tokenType", "Bearer"}}
                                     .dump()});
        vault_.on("GET", "/api/v3/secrets/raw", [this](const HttpRequest&) {
            nlohmann::json list = nlohmann::json::array();
            for (std::string name : {"VAULT_SECRET", "SPLIT_SECRET", "CR_SECRET", "CRLF_SECRET"})
                list.push_back({{"secretKey", name}, {"secretValue", secrets[name]}});
            return HttpReply{200, nlohmann::json{{"secrets", list}}.dump()};
        });

        const std::string extra = std::string("values:\n  PLAIN_VALUE: ") + kPlainValue +
                                  "\nsecrets:\n  REF_SECRET: keychain:signing/key\ninfisical:\n  project: own-1\n  "
                                  "environments:\n    ci: staging\n";
        write_project("demo.yml", project_yaml("demo", repo().origin_url(), jobs_yaml(), extra));
        serve_written();
        auto id = tmp.write("vault/infisical.env",
                            "INFISICAL_DOMAIN=" + vault_.url() + "\nINFISICAL_UNIVERSAL_AUTH_CLIENT_ID=client-1\n" +
                                "INFISICAL_UNIVERSAL_AUTH_CLIENT_SECRET=" + secrets["client secret"] +
                                "\nINFISICAL_SHARED_PROJECT_ID=shared-1\n");
        if (!e().update_settings([&](config::Settings& s) { s.infisical_file = id; })) return false;
        e().loops().start();

        auto started = call("POST", "/api/runs", "operate", R"({"project":"demo","pipeline":"ci"})");
        if (started.status != 200) {
            found.push_back("the run did not start: " + started.body);
            for (const auto& err : e().projects()->errors)
                found.push_back("project file: " + err.error);
            return false;
        }
        run_id_ = started.json()["run"]["id"].get<std::int64_t>();
        if (!wait_until([&] { return store().run(run_id_)->state.is_final(); }, std::chrono::minutes(2))) {
            found.push_back("the run did not end");
            return false;
        }
        sweep_logs();
        sweep_database();
        sweep_database_files();
        sweep_kept_names();
        sweep_api();
        sweep_notices();
        sweep_web_app();
        return true;
    }

    std::int64_t run_id() const { return run_id_; }

private:
    // The split secret starts a few bytes before a line's cut, so its two halves land on two lines.
    std::string jobs_yaml() const {
        // Each step as a block scalar, so the shell's quotes and colons stay the shell's.
        auto step = [](const std::string& cmd) { return "        - |-\n          " + cmd + "\n"; };
        const auto filler = std::to_string(runner::kMaxLine - 10);
        return "    - id: build\n"
               "      secrets: [FILE_SECRET, PLAIN_VALUE, REF_SECRET, VAULT_SECRET, SPLIT_SECRET, CR_SECRET, "
               "CRLF_SECRET]\n"
               "      artifacts: [\"out/** => out\"]\n"
               "      steps:\n" +
               step("echo \"file $FILE_SECRET ref $REF_SECRET vault $VAULT_SECRET plain $PLAIN_VALUE\"") +
               step("head -c " + filler + " /dev/zero | tr '\\0' x; printf '%s tail\\n' \"$SPLIT_SECRET\"") +
               step(
                   "printf 'working\\r%s\\r\\n%s\\r' \"$CR_SECRET\" \"$CR_SECRET\"; echo; echo \"$FILE_SECRET\" >&2; "
                   "printf '%s\\n' \"$CRLF_SECRET\"") +
               // A file named after a secret, under a rule that keeps the whole folder.
               step("mkdir -p out && echo kept > \"out/$FILE_SECRET.txt\" && echo kept > out/plain.txt") +
               "    - id: sign\n"
               "      secrets: [ERROR_SECRET]\n"
               "      steps:\n" +
               step("echo \"##teamcity[buildStatus text='signing with $ERROR_SECRET']\"") +
               step(
                   "echo \"##teamcity[buildProblem description='could not sign with $ERROR_SECRET']\"; "
                   "echo \"error: $ERROR_SECRET refused\" >&2; exit 3");
    }

    // A value is found whole, or by any of its lines (cut at CR and LF) longer than five bytes.
    void look(const std::string& place, const std::string& text) {
        for (const auto& [name, value] : secrets) {
            bool seen = text.find(value) != std::string::npos;
            for (std::size_t from = 0; !seen && from < value.size();) {
                auto end = value.find_first_of("\r\n", from);
                if (end == std::string::npos) end = value.size();
                seen = end - from > 5 && text.find(value.substr(from, end - from)) != std::string::npos;
                from = end + 1;
            }
            if (seen) found.push_back(place + ": " + name);
        }
    }

    void sweep_logs() {
        if (!std::filesystem::exists(data / "logs")) return;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(data / "logs")) {
            if (!entry.is_regular_file()) continue;
            const auto text = read_file(entry.path());
            look(entry.path().string(), text);
            // A value cut in two is found again by joining the lines' texts ("<time>\t<kind>\t<text>").
            std::string joined;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) {
                auto second = line.find('\t', line.find('\t') + 1);
                if (second != std::string::npos) joined += line.substr(second + 1);
            }
            look(entry.path().string() + " (lines joined)", joined);
        }
    }

    void sweep_database() {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((data / "tarnwell.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            found.push_back("the database cannot be opened");
            sqlite3_close(db);
            return;
        }
        std::vector<std::string> tables;
        auto each_row = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& row) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
                found.push_back("cannot read: " + sql);
                return;
            }
            while (sqlite3_step(st) == SQLITE_ROW)
                row(st);
            sqlite3_finalize(st);
        };
        each_row("SELECT name FROM sqlite_master WHERE type = 'table'", [&](sqlite3_stmt* st) {
            tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        });
        for (const auto& table : tables) {
            each_row("SELECT * FROM \"" + table + "\"", [&](sqlite3_stmt* st) {
                for (int i = 0; i < sqlite3_column_count(st); ++i) {
                    const void* bytes = sqlite3_column_blob(st, i);
                    const int n = sqlite3_column_bytes(st, i);
                    if (!bytes) continue;
                    look("table " + table + " column " + sqlite3_column_name(st, i),
                         std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(n)));
                }
            });
        }
        sqlite3_close(db);
    }

    // The database file, its write-ahead log and its index, byte for byte, as the engine left them.
    void sweep_database_files() {
        for (const char* name : {"tarnwell.db", "tarnwell.db-wal", "tarnwell.db-shm"}) {
            const auto path = data / name;
            if (std::filesystem::exists(path)) look(path.string(), read_file(path));
        }
    }

    // The names below every job's artifact folder: each is read back by a listing and a download.
    void sweep_kept_names() {
        for (const auto& j : store().jobs(run_id_)) {
            const auto dir = e().artifact_dir(run_id_, j.key);
            std::error_code ec;
            if (!std::filesystem::exists(dir, ec)) continue;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec))
                look("a kept file's name in " + dir.string(), entry.path().lexically_relative(dir).string());
        }
    }

    // Nothing of a run's secrets may be built into the web app the engine hands out.
    void sweep_web_app() {
        if (api::kUiFiles.empty()) {
            skipped.push_back("the web app's built files: this engine is built without the web app");
            return;
        }
        for (const auto& f : api::kUiFiles)
            look("web app file " + std::string(f.path), std::string(f.bytes));
    }

    void sweep_api() {
        std::vector<std::string> paths = {"/api/health",
                                          "/api/me",
                                          "/api/overview",
                                          "/api/changes?after=0&wait=0",
                                          "/api/runs",
                                          "/api/runs?project=demo&pipeline=ci",
                                          "/api/runs/" + std::to_string(run_id_),
                                          "/api/tokens",
                                          "/api/secrets?project=demo",
                                          "/api/settings",
                                          "/api/tailnet"};
        for (const auto& j : store().jobs(run_id_)) {
            // Every page of the log, as the web app reads it.
            std::uint64_t offset = 0;
            for (int page = 0; page < 100; ++page) {
                auto path = "/api/jobs/" + std::to_string(j.id) + "/log?offset=" + std::to_string(offset);
                auto r = call("GET", path, "view");
                look("GET " + path, r.head + r.body);
                auto body = r.json();
                if (r.status != 200 || !body.is_object() || body.value("done", true)) break;
                auto next = body.value("offset", offset);
                if (next == offset) break;
                offset = next;
            }
        }
        for (const auto& a : store().artifacts(run_id_))
            paths.push_back("/api/artifacts/" + std::to_string(a.id));
        for (const auto& path : paths) {
            auto r = call("GET", path, "admin");
            look("GET " + path, r.head + r.body);
        }
    }

    void sweep_notices() {
        for (const auto& n : e().notices())
            look("notice", n.project + " " + n.text);
    }

    HttpServer vault_;
    std::int64_t run_id_ = 0;
};

}  // namespace tarnwell::testing
