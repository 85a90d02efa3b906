#include "store/records.hpp"

#include <charconv>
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

namespace {

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

void append_opt(std::string& out, const std::optional<std::int64_t>& v) {
    if (v) {
        append_int(out, *v);
    } else {
        out += "null";
    }
}

void append_texts(std::string& out, const std::vector<std::string>& texts) {
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ',';
        append_json(out, texts[i]);
    }
    out += ']';
}

}  // namespace

void append_json(std::string& out, std::string_view text) {
    constexpr char kHex[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out += '"';
    std::size_t plain = 0;  // the start of the bytes not yet written
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
        if (c >= 0x80) {
            // Only the dump's own decoder replaces invalid UTF-8 exactly as the rest of the API does.
            out.resize(start);
            try {
                out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            } catch (const std::exception&) {
                out += "null";  // only allocation failure remains after the `replace` handler
            }
            return;
        }
        out.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
                out.append(escape, sizeof escape);
            }
        }
    }
    out.append(text, plain, text.size() - plain);
    out += '"';
}

void append_json(std::string& out, const Run& r) {
    out += "{\"author\":";
    append_json(out, r.author);
    out += ",\"branch\":";
    append_json(out, r.branch);
    out += ",\"created_at\":";
    append_int(out, r.created_at);
    out += ",\"event\":";
    append_json(out, r.event);
    out += ",\"finished_at\":";
    append_opt(out, r.finished_at);
    out += ",\"id\":";
    append_int(out, r.id);
    out += ",\"label\":";
    if (r.label) {
        append_json(out, *r.label);
    } else {
        out += "null";
    }
    out += ",\"live\":";
    out += r.live ? "true" : "false";
    out += ",\"message\":";
    append_json(out, r.message);
    out += ",\"note\":";
    append_json(out, r.note);
    out += ",\"number\":";
    append_int(out, r.number);
    out += ",\"params\":";
    out += '{';
    bool first = true;
    for (const auto& [k, v] : r.params) {
        if (!first) out += ',';
        first = false;
        append_json(out, k);
        out += ':';
        append_json(out, v);
    }
    out += '}';
    out += ",\"pipeline\":";
    append_json(out, r.pipeline);
    out += ",\"pr\":";
    append_opt(out, r.pr);
    out += ",\"project\":";
    append_json(out, r.project);
    out += ",\"sha\":";
    append_json(out, r.sha);
    out += ",\"started_at\":";
    append_opt(out, r.started_at);
    out += ",\"state\":";
    append_json(out, r.state.as_str());
    out += '}';
}

void append_json(std::string& out, const Job& r) {
    out += "{\"executor\":";
    append_json(out, r.executor);
    out += ",\"finished_at\":";
    append_opt(out, r.finished_at);
    out += ",\"id\":";
    append_int(out, r.id);
    out += ",\"key\":";
    append_json(out, r.key);
    out += ",\"log_bytes\":";
    append_int(out, r.log_bytes);
    out += ",\"name\":";
    append_json(out, r.name);
    out += ",\"needs\":";
    append_texts(out, r.needs);
    out += ",\"position\":";
    append_int(out, r.position);
    out += ",\"problem\":";
    append_json(out, r.problem);
    out += ",\"run_id\":";
    append_int(out, r.run_id);
    out += ",\"runs_on\":";
    append_texts(out, r.runs_on);
    out += ",\"started_at\":";
    append_opt(out, r.started_at);
    out += ",\"state\":";
    append_json(out, r.state.as_str());
    out += ",\"step_index\":";
    append_opt(out, r.step_index);
    out += ",\"steps\":";
    append_texts(out, r.steps);
    out += ",\"summary\":";
    append_json(out, r.summary);
    out += ",\"waiting\":";
    append_json(out, r.waiting);
    out += ",\"warnings\":";
    append_int(out, r.warnings);
    out += '}';
}

void append_json(std::string& out, const Artifact& r) {
    out += "{\"id\":";
    append_int(out, r.id);
    out += ",\"job_id\":";
    append_int(out, r.job_id);
    out += ",\"path\":";
    append_json(out, r.path);
    out += ",\"size\":";
    append_int(out, r.size);
    out += '}';
}

}  // namespace tarnwell::store
