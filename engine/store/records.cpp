#include "store/records.hpp"

#include <chrono>

namespace tarnwell::store {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

// The stored words, indexed by the enums' values (declared in the same order).
constexpr std::string_view kJobWords[] = {"pending", "queued", "running", "success", "failed", "skipped", "cancelled"};
constexpr std::string_view kRunWords[] = {"queued", "running", "success", "failed", "cancelled"};

// Any word that is not one of the table's reads as the last entry, cancelled.
template <std::size_t N>
std::size_t index_of(const std::string_view (&words)[N], std::string_view word) {
    for (std::size_t i = 0; i + 1 < N; ++i)
        if (words[i] == word) return i;
    return N - 1;
}

static_assert(std::size(kJobWords) == JobState::cancelled + 1 && std::size(kRunWords) == RunState::cancelled + 1,
              "a state word for every state, cancelled last");

}  // namespace

std::string_view JobState::as_str() const {
    return value < std::size(kJobWords) ? kJobWords[value] : kJobWords[cancelled];
}

JobState JobState::parse(std::string_view word) {
    return static_cast<Value>(index_of(kJobWords, word));
}

std::string_view RunState::as_str() const {
    return value < std::size(kRunWords) ? kRunWords[value] : kRunWords[cancelled];
}

RunState RunState::parse(std::string_view word) {
    return static_cast<Value>(index_of(kRunWords, word));
}

const SpecPtr& empty_spec() {
    static const SpecPtr empty = std::make_shared<const model::JobSpec>();
    return empty;
}

bool operator==(const Job& a, const Job& b) {
    const auto fields = [](const Job& j) {
        return std::tie(j.id, j.run_id, j.key, j.name, j.position, j.state, j.needs, j.runs_on, j.steps, j.step_index,
                        j.summary, j.problem, j.warnings, j.executor, j.waiting, j.log_bytes, j.started_at,
                        j.finished_at);
    };
    if (fields(a) != fields(b)) return false;
    if (a.spec == b.spec) return true;
    return a.spec && b.spec && *a.spec == *b.spec;
}

namespace {

template <class T>
nlohmann::json optional_json(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

void to_json(nlohmann::json& j, const JobState& s) {
    j = std::string(s.as_str());
}
void to_json(nlohmann::json& j, const RunState& s) {
    j = std::string(s.as_str());
}

void to_json(nlohmann::json& j, const Run& r) {
    j = nlohmann::json{
        {"id", r.id},
        {"project", r.project},
        {"pipeline", r.pipeline},
        {"number", r.number},
        {"event", r.event},
        {"branch", r.branch},
        {"pr", optional_json(r.pr)},
        {"sha", r.sha},
        {"message", r.message},
        {"author", r.author},
        {"state", r.state},
        {"label", optional_json(r.label)},
        {"note", r.note},
        {"live", r.live},
        {"params", nlohmann::json(r.params)},
        {"created_at", r.created_at},
        {"started_at", optional_json(r.started_at)},
        {"finished_at", optional_json(r.finished_at)},
    };
}

void to_json(nlohmann::json& j, const Job& r) {
    j = nlohmann::json{
        {"id", r.id},
        {"run_id", r.run_id},
        {"key", r.key},
        {"name", r.name},
        {"position", r.position},
        {"state", r.state},
        {"needs", r.needs},
        {"runs_on", r.runs_on},
        {"steps", r.steps},
        {"step_index", optional_json(r.step_index)},
        {"summary", r.summary},
        {"problem", r.problem},
        {"warnings", r.warnings},
        {"executor", r.executor},
        {"waiting", r.waiting},
        {"log_bytes", r.log_bytes},
        {"started_at", optional_json(r.started_at)},
        {"finished_at", optional_json(r.finished_at)},
    };
}

void to_json(nlohmann::json& j, const Token& r) {
    j = nlohmann::json{
        {"id", r.id},
        {"name", r.name},
        {"scope", r.scope},
        {"labels", r.labels},
        {"created_at", r.created_at},
        {"last_used_at", optional_json(r.last_used_at)},
        {"last_used_by", r.last_used_by},
    };
}

void to_json(nlohmann::json& j, const Artifact& r) {
    j = nlohmann::json{{"id", r.id}, {"job_id", r.job_id}, {"path", r.path}, {"size", r.size}};
}

}  // namespace tarnwell::store
