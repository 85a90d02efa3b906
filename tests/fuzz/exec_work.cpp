// Work orders and stored job specs built from any bytes: the JSON written for an agent reads back (as an
// agent reads it) to the same order, keys in declaration order, and a stored spec reads back equal. Texts
// that are not UTF-8 come back with U+FFFD in place of each ill-formed sequence, as the writer promises.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "exec/exec.hpp"
#include "fuzz/fuzz.hpp"
#include "model/model.hpp"

using namespace tarnwell;

namespace {

// The result is at most 40 bytes of any value, NUL and ill-formed UTF-8 included, and is empty
// once the input is used up.
std::string text(FuzzedDataProvider& in) {
    return in.ConsumeRandomLengthString(40);
}

std::vector<std::string> texts(FuzzedDataProvider& in) {
    std::vector<std::string> out(in.ConsumeIntegralInRange<std::size_t>(0, 3));
    for (auto& t : out)
        t = text(in);
    return out;
}

// Draws up to three pairs; a key drawn twice keeps its later value, so the map can hold fewer
// entries than were drawn.
std::map<std::string, std::string> env(FuzzedDataProvider& in) {
    std::map<std::string, std::string> out;
    for (auto n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
        // The key gets its own statement so that it is drawn before the value; in a single
        // assignment the right side would be evaluated first.
        auto k = text(in);
        out[k] = text(in);
    }
    return out;
}

std::vector<model::StepSpec> steps(FuzzedDataProvider& in) {
    std::vector<model::StepSpec> out(in.ConsumeIntegralInRange<std::size_t>(0, 3));
    for (auto& s : out) {
        s.name = text(in);
        s.run = text(in);
    }
    return out;
}

std::string lossy(const std::string& s) {
    return utf8::lossy(s);
}
std::vector<std::string> lossy(const std::vector<std::string>& v) {
    std::vector<std::string> out;
    for (const auto& s : v)
        out.push_back(lossy(s));
    return out;
}
// Keys that differ only in ill-formed bytes become one key; the last written wins, as a reader keeps it.
std::map<std::string, std::string> lossy(const std::map<std::string, std::string>& m) {
    std::map<std::string, std::string> out;
    // The map is walked in byte order, so keys "\xFE" and "\xFF" both become U+FFFD and the value
    // of "\xFF" stays; a plain insert would keep the first instead.
    for (const auto& [k, v] : m)
        out.insert_or_assign(lossy(k), lossy(v));
    return out;
}

// Fills an order with drawn values, then parses its JSON twice: once keeping the key order, once
// to compare each value with its lossy form.
void work_reads_back(FuzzedDataProvider& in) {
    exec::Work w;
    w.job_id = in.ConsumeIntegral<std::int64_t>();
    w.run_id = in.ConsumeIntegral<std::int64_t>();
    w.project = text(in);
    w.pipeline = text(in);
    w.job_name = text(in);
    w.origin = text(in);
    w.sha = text(in);
    w.clean = in.ConsumeBool();
    if (in.ConsumeBool()) w.trusted.emplace(text(in), text(in));
    w.steps = steps(in);
    w.env = env(in);
    w.mask = texts(in);
    w.timeout_min = in.ConsumeIntegral<std::uint32_t>();
    w.min_free_gb = in.ConsumeIntegral<std::uint64_t>();
    w.artifacts = texts(in);
    w.notes = texts(in);

    const std::string written = exec::work_json(w);
    // ordered_json keeps the keys as written, where nlohmann::json would sort them. With
    // exceptions off, malformed text gives a discarded value, which the next check reports along
    // with the text.
    const auto ordered = nlohmann::ordered_json::parse(written, nullptr, false);
    fuzz::check(ordered.is_object(), "a work order is a JSON object", written);
    // A field added to the written order needs its name here, at its place, and a comparison
    // below.
    static const std::vector<std::string> kKeys = {
        "job_id",  "run_id", "project", "pipeline", "job_name",    "origin",      "sha",       "clean",
        "trusted", "steps",  "env",     "mask",     "timeout_min", "min_free_gb", "artifacts", "notes"};
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered.items())
        keys.push_back(k);
    fuzz::check(keys == kKeys, "a work order's keys come in declaration order", written);

    const auto j = nlohmann::json::parse(written);
    // j is const, so looking up an absent key is not allowed; the key check above has already
    // ensured that each one is there.
    bool same = j["job_id"] == w.job_id && j["run_id"] == w.run_id && j["project"] == lossy(w.project) &&
                j["pipeline"] == lossy(w.pipeline) && j["job_name"] == lossy(w.job_name) &&
                j["origin"] == lossy(w.origin) && j["sha"] == lossy(w.sha) && j["clean"] == w.clean &&
                j["timeout_min"] == w.timeout_min && j["min_free_gb"] == w.min_free_gb && j["mask"] == lossy(w.mask) &&
                j["artifacts"] == lossy(w.artifacts) && j["notes"] == lossy(w.notes);
    // A present pair is written as an array of two texts; an absent one is null, and its key still
    // appears.
    if (w.trusted)
        same = same && j["trusted"] == nlohmann::json::array({lossy(w.trusted->first), lossy(w.trusted->second)});
    else
        same = same && j["trusted"].is_null();
    // Starts as an array because an order without steps must compare equal to [], which a default
    // null value would not.
    nlohmann::json want_steps = nlohmann::json::array();
    for (const auto& s : w.steps)
        want_steps.push_back({{"name", lossy(s.name)}, {"run", lossy(s.run)}});
    same = same && j["steps"] == want_steps && j["env"] == nlohmann::json(lossy(w.env));
    fuzz::check(same, "a work order reads back as written", written);
}

// Unlike the work order, the stored spec goes back through the model's own parser, so whole
// JobSpec values are compared.
void spec_reads_back(FuzzedDataProvider& in) {
    model::JobSpec s;
    s.id = text(in);
    s.name = text(in);
    s.needs = texts(in);
    s.runs_on = texts(in);
    s.timeout_min = in.ConsumeIntegral<std::uint32_t>();
    s.steps = steps(in);
    s.env = env(in);
    s.secrets = texts(in);
    s.clean = in.ConsumeBool();
    if (in.ConsumeBool()) s.trusted = model::TrustedCheckout{text(in), text(in)};
    s.artifacts = texts(in);
    for (auto n = in.ConsumeIntegralInRange<int>(0, 2); n > 0; --n)
        s.uses.push_back({text(in), text(in), in.ConsumeBool()});
    s.paths = texts(in);
    // Events can repeat and come in any order.
    for (auto n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n)
        s.events.push_back(static_cast<model::Event::Value>(in.ConsumeIntegralInRange<int>(0, 2)));
    if (in.ConsumeBool()) s.status_context = text(in);

    // Numbers, flags and events carry over with the copy; each text must then be made lossy below,
    // or a drawn ill-formed byte would fail the comparison.
    model::JobSpec want = s;
    want.id = lossy(s.id);
    want.name = lossy(s.name);
    want.needs = lossy(s.needs);
    want.runs_on = lossy(s.runs_on);
    for (auto& step : want.steps) {
        step.name = lossy(step.name);
        step.run = lossy(step.run);
    }
    want.env = lossy(s.env);
    want.secrets = lossy(s.secrets);
    if (want.trusted) want.trusted = model::TrustedCheckout{lossy(s.trusted->branch), lossy(s.trusted->dir)};
    want.artifacts = lossy(s.artifacts);
    for (auto& u : want.uses) {
        u.job = lossy(u.job);
        u.rule = lossy(u.rule);
    }
    want.paths = lossy(s.paths);
    if (want.status_context) want.status_context = lossy(*s.status_context);

    const std::string written = model::spec_json(s);
    auto back = model::parse_spec(written);
    // The message is built even when the check holds, hence the guard around error(). A failed
    // check aborts, so back can be dereferenced on the next line.
    fuzz::check(back.has_value(), "a stored spec reads back", written + "\n" + (back ? "" : back.error().text()));
    fuzz::check(*back == want, "a stored spec reads back equal", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // One drawn bit picks the property to test. Empty input draws false, so it tests a spec with
    // empty texts and lists and a zero timeout.
    if (in.ConsumeBool())
        work_reads_back(in);
    else
        spec_reads_back(in);
    return 0;
}
