// The records the store hands out and takes in, the state words, and their JSON form for the HTTP API.
// Records read from the store are copies; a change goes back only through a `Store` operation.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "doc/json_text.hpp"
#include "model/model.hpp"

namespace tarnwell::store {

// Wall-clock milliseconds since the Unix epoch: the unit of every stored time.
std::int64_t now_ms();

// The executor name of jobs that run on this machine.
inline constexpr std::string_view kLocalExecutor = "local";

// pending → queued → running → one of the final states (success, failed, skipped, cancelled).
struct JobState {
    enum Value : std::uint8_t { pending, queued, running, success, failed, skipped, cancelled };
    Value value = pending;

    constexpr JobState() = default;
    constexpr JobState(Value v) : value(v) {}  // NOLINT: implicit, so `JobState s = JobState::queued` reads naturally

    // The stored and sent word: "pending", "queued", ...
    std::string_view as_str() const;
    // Exact, case-sensitive; every text that is not one of the first six words (the word "cancelled"
    // included) reads as cancelled, so a row never fails to load because of its state.
    static JobState parse(std::string_view word);
    // success, failed, skipped and cancelled.
    constexpr bool is_final() const { return value > running; }

    friend constexpr auto operator<=>(JobState, JobState) = default;
};

struct RunState {
    enum Value : std::uint8_t { queued, running, success, failed, cancelled };
    Value value = queued;

    constexpr RunState() = default;
    constexpr RunState(Value v) : value(v) {}  // NOLINT: see JobState

    std::string_view as_str() const;
    // "queued", "running", "success", "failed"; every other text reads as cancelled.
    static RunState parse(std::string_view word);
    constexpr bool is_final() const { return value > running; }

    friend constexpr auto operator<=>(RunState, RunState) = default;
};

struct Run {
    std::int64_t id = 0;
    std::string project;
    std::string pipeline;
    std::int64_t number = 0;  // per (project, pipeline), from 1
    std::string event;        // "push", "pull_request" or "manual"
    std::string branch;
    std::optional<std::int64_t> pr;
    std::string sha;
    std::string message;
    std::string author;
    RunState state;
    std::optional<std::string> label;
    std::string note;
    bool live = false;
    std::map<std::string, std::string> params;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> finished_at;

    friend bool operator==(const Run&, const Run&) = default;
};

// The spec a `Job` carries. Stored specs never change after the insert, so jobs read from the store share
// one decoded value per distinct spec text instead of decoding and copying it for every row.
using SpecPtr = std::shared_ptr<const model::JobSpec>;
// A shared empty spec (every text, list and map empty, numbers zero): what a stored spec that does not
// decode reads as, and the job spec of a default-constructed `Job`.
const SpecPtr& empty_spec();

struct Job {
    std::int64_t id = 0;
    std::int64_t run_id = 0;
    std::string key;  // the job's id within its pipeline
    std::string name;
    std::int64_t position = 0;  // 0-based place in the pipeline's job order
    JobState state;
    std::vector<std::string> needs;    // copy of spec->needs
    std::vector<std::string> runs_on;  // copy of spec->runs_on
    std::vector<std::string> steps;    // the job spec's step names, in step order
    std::optional<std::int64_t> step_index;
    std::string summary;
    std::string problem;  // the first problem reported; empty when none
    std::int64_t warnings = 0;
    std::string executor;  // "local", an agent token's name, or empty before a start
    std::string waiting;   // why a queued job has not started; empty otherwise
    std::int64_t log_bytes = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> finished_at;
    SpecPtr spec = empty_spec();  // never null

    // Equal when every field is and the specs hold equal values.
    friend bool operator==(const Job& a, const Job& b);
};

struct Token {
    std::int64_t id = 0;
    std::string name;
    std::string scope;   // "view", "operate", "admin", "notify" or "agent"
    std::string labels;  // the labels joined with ","
    std::int64_t created_at = 0;
    std::optional<std::int64_t> last_used_at;
    std::string last_used_by;  // the tailnet login of the last request that named one

    friend bool operator==(const Token&, const Token&) = default;
};

struct Artifact {
    std::int64_t id = 0;
    std::int64_t job_id = 0;
    std::string path;  // relative to the job's artifact folder
    std::int64_t size = 0;

    friend bool operator==(const Artifact&, const Artifact&) = default;
};

// The input of `Store::create_run`; state, number and creation time are the store's to set.
struct NewRun {
    std::string project;
    std::string pipeline;
    std::string event;
    std::string branch;
    std::optional<std::int64_t> pr;
    std::string sha;
    std::string message;
    std::string author;
    std::string note;
    bool live = false;
    std::map<std::string, std::string> params;
};

// One job of a new run, in pipeline order.
struct NewJob {
    std::string key;
    std::string name;
    JobState state;  // pending, or skipped for a job that will not run
    model::JobSpec spec;
    std::string summary;  // empty, or the skip reason
};

// The argument of `Store::runs`.
struct RunFilter {
    std::optional<std::string> project;
    std::optional<std::string> pipeline;
    std::optional<std::int64_t> before;  // only runs whose id is below it
    std::int64_t limit = 0;              // 0 or less means 50
    bool active = false;                 // only queued and running runs, oldest first
};

// JSON for the HTTP API: one key per field (a `Job` leaves out its spec), states as their words, absent
// optionals as null. Built as `nlohmann::json`, so keys come out in ascending byte order.
void to_json(nlohmann::json& j, const JobState& s);
void to_json(nlohmann::json& j, const RunState& s);
void to_json(nlohmann::json& j, const Run& r);
void to_json(nlohmann::json& j, const Job& r);
void to_json(nlohmann::json& j, const Token& r);
void to_json(nlohmann::json& j, const Artifact& r);

// The same value written as text, without building a tree first: exactly the compact dump of `to_json`'s
// tree. The lists the API answers most often are written this way.
void write_json(doc::json::Writer& w, const Run& r);
void write_json(doc::json::Writer& w, const Job& r);
void write_json(doc::json::Writer& w, const Token& r);
void write_json(doc::json::Writer& w, const Artifact& r);

}  // namespace tarnwell::store
