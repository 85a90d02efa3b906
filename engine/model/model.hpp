// The records that say what a pipeline runs: pipelines, their triggers, jobs and steps.
// Static pipelines of project files and generated pipelines of release chains both end in these
// records and pass the same checks. A job's spec is stored as JSON beside the job and read back
// whenever the job is worked on.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "doc/doc.hpp"

namespace tarnwell::model {

// Why a run started. Written and read as "push", "pull_request" and "manual".
struct Event {
    enum Value : std::uint8_t { push, pull_request, manual };
    Value value = push;

    constexpr Event() = default;
    constexpr Event(Value v) : value(v) {}  // NOLINT: implicit, so `Event e = Event::push` reads naturally

    std::string_view as_str() const;
    // Exact, case-sensitive match of the word; nothing for any other text.
    static std::optional<Event> parse(std::string_view word);

    friend constexpr auto operator<=>(Event, Event) = default;
};

struct StepSpec {
    std::string name;  // the step's title in logs and the web app
    std::string run;   // the step's script
    friend bool operator==(const StepSpec&, const StepSpec&) = default;
};

// A second checkout of a trusted branch next to the commit under test.
struct TrustedCheckout {
    std::string branch;
    std::string dir;  // folder inside the workspace that receives it
    friend bool operator==(const TrustedCheckout&, const TrustedCheckout&) = default;
};

// Kept files of a needed job, restored before this job's steps.
struct UseArtifacts {
    std::string job;   // id of a job named in `needs`
    std::string rule;  // artifact rule selecting which of that job's kept files to restore
    bool clean = false;
    friend bool operator==(const UseArtifacts&, const UseArtifacts&) = default;
};

// One job of a pipeline. The default value (empty texts and lists, timeout 0, nothing optional)
// stands in for a stored spec that cannot be read.
struct JobSpec {
    std::string id;
    std::string name;
    std::vector<std::string> needs;
    std::vector<std::string> runs_on;
    std::uint32_t timeout_min = 0;
    std::vector<StepSpec> steps;
    std::map<std::string, std::string> env;
    std::vector<std::string> secrets;
    bool clean = false;
    std::optional<TrustedCheckout> trusted;
    std::vector<std::string> artifacts;
    std::vector<UseArtifacts> uses;
    std::vector<std::string> paths;
    std::vector<Event> events;  // empty means every event
    std::optional<std::string> status_context;

    friend bool operator==(const JobSpec&, const JobSpec&) = default;
};

// What starts a pipeline by itself. Neither a push branch nor pull requests: only by hand.
struct Trigger {
    std::optional<std::string> push;
    bool pull_requests = false;
    bool drafts = false;

    // The trigger of pushes to `branch` alone: no pull requests, no drafts.
    static Trigger on_push(std::string branch);

    friend bool operator==(const Trigger&, const Trigger&) = default;
};

struct Pipeline {
    std::string id;
    std::string name;
    std::string description;
    std::string default_branch;
    std::vector<JobSpec> jobs;
    Trigger trigger;
    // Set only on a release chain's pipelines that cannot run; such a pipeline has no jobs.
    std::optional<std::string> error;
    bool pull_request_only = false;

    // Nothing, or the first failure as plain text without the pipeline's name (callers add it).
    Status validate() const;
    // The given ids that name jobs, together with every job they need directly or not, in the
    // pipeline's job order. Ids naming no job are ignored.
    std::vector<std::string> with_needs(const std::vector<std::string>& ids) const;
    // The first job with that id; nullptr when there is none. Valid while the pipeline is unchanged.
    const JobSpec* job(std::string_view id) const;

    friend bool operator==(const Pipeline&, const Pipeline&) = default;
};

// A job id: non-empty, ASCII letters, digits, '-' or '_'.
bool is_job_id(std::string_view id);

// JSON in declaration order (stored specs, work orders). Every key is always written; absent
// optionals are null; `env` keys come out sorted.
void to_json(nlohmann::ordered_json& j, const Event& e);
void to_json(nlohmann::ordered_json& j, const StepSpec& s);
void to_json(nlohmann::ordered_json& j, const TrustedCheckout& t);
void to_json(nlohmann::ordered_json& j, const UseArtifacts& u);
void to_json(nlohmann::ordered_json& j, const JobSpec& spec);

// The compact JSON text of a spec, as stored with its job. Invalid UTF-8 is written as U+FFFD.
std::string spec_json(const JobSpec& spec);

// Readers for the doc module's typed layer. Event reads its word in either dialect ("unknown variant
// `x`, expected one of `push`, `pull_request`, `manual`"); the records read the stored JSON form:
// unknown keys ignored, a repeated known key refused, required keys as `parse_spec` says.
Status decode(const doc::Value& v, Event& out);
Status decode(const doc::Value& v, StepSpec& out);         // `name`, `run` required
Status decode(const doc::Value& v, TrustedCheckout& out);  // `branch`, `dir` required
Status decode(const doc::Value& v, UseArtifacts& out);     // `job`, `rule` required; `clean` false when absent
Status decode(const doc::Value& v, JobSpec& out);

// Reads a spec written by `spec_json` (or by an older or newer engine): `id`, `name`, `steps` and
// `timeout_min` are required, unknown keys are ignored, a repeated known key is refused. The error
// is the reader's message, e.g. "missing field `timeout_min` at line 1 column 40".
Result<JobSpec> parse_spec(std::string_view json_text);

// The trigger as the overview sends it: keys `push` (or null), `pull_requests`, `drafts`, sorted.
nlohmann::json trigger_json(const Trigger& t);

}  // namespace tarnwell::model
