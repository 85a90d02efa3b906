/*
 * Turns job and run states into their stored words and back, compares jobs, and renders the
 * store's records as JSON. The `to_json` and `write_json` of a record both go through its
 * `members` overload, which feeds the values either to an nlohmann tree or straight to the text
 * writer, so a key added there appears in both. An unknown state word is not refused but becomes
 * cancelled.
 */
#include "store/records.hpp"

#include <chrono>

namespace tarnwell::store {

// Wall-clock time, so it can step backwards when the system clock is set; a difference of two
// values may be negative.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

// The stored words, indexed by the enums' values (declared in the same order).
constexpr std::string_view kJobWords[] = {"pending", "queued", "running", "success", "failed", "skipped", "cancelled"};
// Indexes are not shared between the tables: "queued" is 1 for a job and 0 for a run.
constexpr std::string_view kRunWords[] = {"queued", "running", "success", "failed", "cancelled"};

// Any word that is not one of the table's reads as the last entry, cancelled.
template <std::size_t N>
std::size_t index_of(const std::string_view (&words)[N], std::string_view word) {
    // The last word need not be compared, since a miss gives its index anyway. With kRunWords,
    // "failed" gives 3, while "paused" matches nothing and gives 4.
    for (std::size_t i = 0; i + 1 < N; ++i)
        if (words[i] == word) return i;
    return N - 1;
}

// Checks the counts only; two words in the wrong order would still build and give states each
// other's words.
static_assert(std::size(kJobWords) == JobState::cancelled + 1 && std::size(kRunWords) == RunState::cancelled + 1,
              "a state word for every state, cancelled last");

}  // namespace

std::string_view JobState::as_str() const {
    // A value outside the table reads as cancelled rather than indexing past its end.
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

// One immutable spec shared by all callers, built on the first call; a local static is initialised
// once even when threads race.
const SpecPtr& empty_spec() {
    static const SpecPtr empty = std::make_shared<const model::JobSpec>();
    return empty;
}

bool operator==(const Job& a, const Job& b) {
    const auto fields = [](const Job& j) {
        // Ties references, so nothing is copied. A field added to `Job` must be added here too, or
        // jobs differing only in it compare equal.
        return std::tie(j.id, j.run_id, j.key, j.name, j.position, j.state, j.needs, j.runs_on, j.steps, j.step_index,
                        j.summary, j.problem, j.warnings, j.executor, j.waiting, j.log_bytes, j.started_at,
                        j.finished_at);
    };
    if (fields(a) != fields(b)) return false;
    // Same object or both null, which spares the deep comparison. With just one null the next line
    // answers false.
    if (a.spec == b.spec) return true;
    return a.spec && b.spec && *a.spec == *b.spec;
}

namespace {

// Each record's members in ascending key order: the one list that both JSON forms, the tree and the text,
// are made from. `f(key, value)` is called once per member; a `Job`'s spec is not one.
template <class F>
void members(const Run& r, F&& f) {
    // `text_of` hands the keys to the writer in call order while the nlohmann object sorts its
    // own, so a key out of place here would make the two forms differ.
    f("author", r.author);
    f("branch", r.branch);
    f("created_at", r.created_at);
    f("event", r.event);
    f("finished_at", r.finished_at);
    f("id", r.id);
    f("label", r.label);
    f("live", r.live);
    f("message", r.message);
    f("note", r.note);
    f("number", r.number);
    f("params", r.params);
    f("pipeline", r.pipeline);
    f("pr", r.pr);
    f("project", r.project);
    f("sha", r.sha);
    f("started_at", r.started_at);
    f("state", r.state.as_str());
}

template <class F>
void members(const Job& r, F&& f) {
    f("executor", r.executor);
    f("finished_at", r.finished_at);
    f("id", r.id);
    f("key", r.key);
    f("log_bytes", r.log_bytes);
    f("name", r.name);
    f("needs", r.needs);
    f("position", r.position);
    f("problem", r.problem);
    f("run_id", r.run_id);
    f("runs_on", r.runs_on);
    f("started_at", r.started_at);
    f("state", r.state.as_str());
    f("step_index", r.step_index);
    f("steps", r.steps);
    f("summary", r.summary);
    f("waiting", r.waiting);
    f("warnings", r.warnings);
}

template <class F>
void members(const Token& r, F&& f) {
    f("created_at", r.created_at);
    f("id", r.id);
    f("labels", r.labels);
    f("last_used_at", r.last_used_at);
    f("last_used_by", r.last_used_by);
    f("name", r.name);
    f("scope", r.scope);
}

template <class F>
void members(const Artifact& r, F&& f) {
    f("id", r.id);
    f("job_id", r.job_id);
    f("path", r.path);
    f("size", r.size);
}

nlohmann::json tree(std::string_view text) {
    return std::string(text);
}
template <class T>
nlohmann::json tree(const T& v) {
    return v;
}
template <class T>
nlohmann::json tree(const std::optional<T>& v) {
    // An empty optional keeps its key, with the value null.
    return v ? tree(*v) : nlohmann::json(nullptr);
}

template <class R>
void tree_of(nlohmann::json& j, const R& r) {
    j = nlohmann::json::object();
    members(r, [&](const char* key, const auto& v) { j[key] = tree(v); });
}

template <class R>
void text_of(doc::json::Writer& w, const R& r) {
    w.object();
    members(r, [&](const char* key, const auto& v) { w.key(key).value(v); });
    w.end_object();
}

}  // namespace

// nlohmann finds these by argument-dependent lookup, so they must stay in the namespace of the
// types. A record's own `state` does not pass here: `members` already gives the word.
void to_json(nlohmann::json& j, const JobState& s) {
    j = std::string(s.as_str());
}
void to_json(nlohmann::json& j, const RunState& s) {
    j = std::string(s.as_str());
}

void to_json(nlohmann::json& j, const Run& r) {
    tree_of(j, r);
}
void to_json(nlohmann::json& j, const Job& r) {
    tree_of(j, r);
}
void to_json(nlohmann::json& j, const Token& r) {
    tree_of(j, r);
}
void to_json(nlohmann::json& j, const Artifact& r) {
    tree_of(j, r);
}

void write_json(doc::json::Writer& w, const Run& r) {
    text_of(w, r);
}
void write_json(doc::json::Writer& w, const Job& r) {
    text_of(w, r);
}
void write_json(doc::json::Writer& w, const Token& r) {
    text_of(w, r);
}
void write_json(doc::json::Writer& w, const Artifact& r) {
    text_of(w, r);
}

}  // namespace tarnwell::store
