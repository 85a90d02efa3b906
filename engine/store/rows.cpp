/*
 * Turns the rows of a `SELECT *` result into records. Column positions are looked up by name once
 * per statement. A `Reader` then copies the columns into the fields and keeps the first error,
 * which is checked once at the end of the row. Only after that check are the `params` and `spec`
 * texts decoded, so a failing row costs no decoding. Job rows take their spec from a `SpecCache`,
 * which changes on lookups too and so needs the lock of the connection it belongs to.
 */
#include <nlohmann/json.hpp>

#include "store/state.hpp"

namespace tarnwell::store {

// A text that does not decode is cached as well, as the shared empty spec, so it is parsed once
// and not again for each row that holds it.
SpecPtr SpecCache::get(std::string_view text) {
    for (const Map::value_type* entry : recent_) {
        if (entry != nullptr && entry->first == text) return entry->second;
    }
    auto it = specs_.find(text);
    if (it == specs_.end()) {
        auto decoded = model::parse_spec(text);
        SpecPtr spec = decoded ? std::make_shared<const model::JobSpec>(std::move(*decoded)) : empty_spec();
        // The check comes before the insert, so the map never holds more than `kMaxEntries`. The
        // pointers in `recent_` point at map nodes and must be reset together with the map. Jobs
        // already handed out keep their specs alive through their own `SpecPtr`.
        if (specs_.size() >= kMaxEntries) {
            specs_.clear();
            recent_.fill(nullptr);
        }
        it = specs_.emplace(std::string(text), std::move(spec)).first;
    }
    // `recent_` is a ring: after slot 15 the next write goes to slot 0 and replaces the oldest
    // entry. A hit in the loop above returns early and does not move its entry.
    recent_[next_recent_] = &*it;
    next_recent_ = (next_recent_ + 1) % kRecent;
    return it->second;
}

RunColumns::RunColumns(const sql::Columns& c)
    : id(c["id"]),
      project(c["project"]),
      pipeline(c["pipeline"]),
      number(c["number"]),
      event(c["event"]),
      branch(c["branch"]),
      pr(c["pr"]),
      sha(c["sha"]),
      message(c["message"]),
      author(c["author"]),
      state(c["state"]),
      label(c["label"]),
      note(c["note"]),
      live(c["live"]),
      params(c["params"]),
      created_at(c["created_at"]),
      started_at(c["started_at"]),
      finished_at(c["finished_at"]) {}

JobColumns::JobColumns(const sql::Columns& c)
    : id(c["id"]),
      run_id(c["run_id"]),
      key(c["key"]),
      name(c["name"]),
      position(c["position"]),
      state(c["state"]),
      spec(c["spec"]),
      step_index(c["step_index"]),
      summary(c["summary"]),
      problem(c["problem"]),
      warnings(c["warnings"]),
      executor(c["executor"]),
      waiting(c["waiting"]),
      log_bytes(c["log_bytes"]),
      started_at(c["started_at"]),
      finished_at(c["finished_at"]) {}

TokenColumns::TokenColumns(const sql::Columns& c)
    : id(c["id"]),
      name(c["name"]),
      scope(c["scope"]),
      labels(c["labels"]),
      created_at(c["created_at"]),
      last_used_at(c["last_used_at"]),
      last_used_by(c["last_used_by"]) {}

namespace {

// Reads each column into its field, stopping at the first failure.
class Reader {
public:
    explicit Reader(const sql::Stmt& row) : row_(row) {}

    void get(int col, std::int64_t& out) { take(row_.int64(col), out); }
    void get(int col, bool& out) { take(row_.boolean(col), out); }
    // Straight from the column's bytes into the field, without a string in between.
    void get(int col, std::string& out) { take(row_.text_view(col), out); }
    void get(int col, std::optional<std::int64_t>& out) { take(row_.opt_int64(col), out); }
    void get(int col, std::optional<std::string>& out) { take(row_.opt_text(col), out); }
    // The view points into the row's own bytes, so it has to be used before the statement steps
    // again. It is empty when the read failed.
    std::string_view view(int col) {
        std::string_view out;
        take(row_.text_view(col), out);
        return out;
    }

    // Moves the error out, so it is to be called once, after the last column.
    Status status() { return ok_ ? Status() : fail(std::move(error_)); }

private:
    template <class T, class U>
    void take(Result<T> r, U& out) {
        // After a failure the later columns are still fetched, but their results are dropped and
        // their fields keep what they held.
        if (!ok_) return;
        if (!r) {
            ok_ = false;
            error_ = std::move(r.error());
            return;
        }
        out = std::move(*r);
    }

    const sql::Stmt& row_;
    bool ok_ = true;
    Error error_;
};

// A JSON object of texts, or an empty map: all or nothing.
std::map<std::string, std::string> decode_params(std::string_view text) {
    std::map<std::string, std::string> out;
    if (text == "{}") return out;  // what most runs store
    // With exceptions off, a text that is not JSON gives a discarded value, which is not an object
    // and so ends in the empty map.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) return out;
    for (const auto& [key, value] : doc.items()) {
        // One value of another type drops the whole map: {"a":"1","b":2} reads as empty, not as a
        // alone.
        if (!value.is_string()) return {};
        out.emplace(key, value.get<std::string>());
    }
    return out;
}

}  // namespace

Result<Run> run_from(const sql::Stmt& row, const RunColumns& c) {
    Run r;
    if (auto s = run_into(row, c, r); !s) return std::unexpected(std::move(s.error()));
    return r;
}

// On failure `r` may hold a mix of this row and an earlier one, so callers must not use it then.
Status run_into(const sql::Stmt& row, const RunColumns& c, Run& r) {
    Reader in(row);
    const std::string_view params = in.view(c.params);
    in.get(c.id, r.id);
    in.get(c.project, r.project);
    in.get(c.pipeline, r.pipeline);
    in.get(c.number, r.number);
    in.get(c.event, r.event);
    in.get(c.branch, r.branch);
    in.get(c.pr, r.pr);
    in.get(c.sha, r.sha);
    in.get(c.message, r.message);
    in.get(c.author, r.author);
    // A failed read gives an empty word here, which parses as cancelled; the status check below
    // rejects the row before that state can count.
    r.state = RunState::parse(in.view(c.state));
    in.get(c.label, r.label);
    in.get(c.note, r.note);
    in.get(c.live, r.live);
    in.get(c.created_at, r.created_at);
    in.get(c.started_at, r.started_at);
    in.get(c.finished_at, r.finished_at);
    if (auto s = in.status(); !s) return s;
    r.params = decode_params(params);
    return {};
}

Status job_into(const sql::Stmt& row, const JobColumns& c, SpecCache& specs, Job& j) {
    Reader in(row);
    const std::string_view spec = in.view(c.spec);
    in.get(c.id, j.id);
    in.get(c.run_id, j.run_id);
    in.get(c.key, j.key);
    in.get(c.name, j.name);
    in.get(c.position, j.position);
    j.state = JobState::parse(in.view(c.state));
    in.get(c.step_index, j.step_index);
    in.get(c.summary, j.summary);
    in.get(c.problem, j.problem);
    in.get(c.warnings, j.warnings);
    in.get(c.executor, j.executor);
    in.get(c.waiting, j.waiting);
    in.get(c.log_bytes, j.log_bytes);
    in.get(c.started_at, j.started_at);
    in.get(c.finished_at, j.finished_at);
    if (auto s = in.status(); !s) return s;
    j.spec = specs.get(spec);
    j.needs = j.spec->needs;
    j.runs_on = j.spec->runs_on;
    // Resizing instead of clearing lets the strings already in the list keep their buffers when
    // the record is read over again.
    j.steps.resize(j.spec->steps.size());
    for (std::size_t i = 0; i < j.steps.size(); ++i)
        j.steps[i] = j.spec->steps[i].name;
    return {};
}

Result<Job> job_from(const sql::Stmt& row, const JobColumns& c, SpecCache& specs) {
    Job j;
    if (auto s = job_into(row, c, specs, j); !s) return std::unexpected(std::move(s.error()));
    return j;
}

Result<Token> token_from(const sql::Stmt& row, const TokenColumns& c) {
    Token t;
    Reader in(row);
    in.get(c.id, t.id);
    in.get(c.name, t.name);
    in.get(c.scope, t.scope);
    in.get(c.labels, t.labels);
    in.get(c.created_at, t.created_at);
    in.get(c.last_used_at, t.last_used_at);
    in.get(c.last_used_by, t.last_used_by);
    if (auto s = in.status(); !s) return std::unexpected(std::move(s.error()));
    return t;
}

}  // namespace tarnwell::store
