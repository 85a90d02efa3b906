/*
 * Checks that a pipeline's jobs can run in some order, works out which jobs a selection pulls in,
 * and writes specs and triggers as JSON. validate comes first in spirit: the lookups by id take
 * the first match, so they are unambiguous only once it has ruled out duplicate ids. The to_json
 * overloads build on each other, the one for a job spec using those for its steps, artifacts and
 * events, and spec_json turns the result into text. Nothing here keeps state between calls.
 */
#include "model/model.hpp"

#include <algorithm>
#include <set>

namespace tarnwell::model {

std::string_view Event::as_str() const {
    switch (value) {
        case push:
            return "push";
        case pull_request:
            return "pull_request";
        case manual:
            return "manual";
    }
    // Reached only when value holds a number outside the enumeration, which a cast can produce.
    return "push";
}

std::optional<Event> Event::parse(std::string_view word) {
    if (word == "push") return Event::push;
    if (word == "pull_request") return Event::pull_request;
    if (word == "manual") return Event::manual;
    return std::nullopt;
}

Trigger Trigger::on_push(std::string branch) {
    return Trigger{std::move(branch), false, false};
}

bool is_job_id(std::string_view id) {
    if (id.empty()) return false;
    return std::ranges::all_of(id, [](char c) {
        // Plain ranges instead of isalnum, whose answer depends on the locale and which is
        // undefined for negative char values. Bytes of non-ASCII characters fail each range.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

namespace {

bool contains(const std::vector<std::string>& list, std::string_view s) {
    return std::ranges::find(list, s) != list.end();
}

std::string quoted_job(std::string_view id) {
    return "job '" + std::string(id) + "'";
}

}  // namespace

Status Pipeline::validate() const {
    // Every job's own shape is judged before any reference between jobs, so a duplicate id is
    // reported ahead of a dangling need further up.
    std::set<std::string, std::less<>> seen;
    for (const auto& j : jobs) {
        if (!is_job_id(j.id)) return fail("job id '" + j.id + "' must be letters, digits, - or _");
        // insert reports false in second when the id is already there, so one call both checks and
        // records it.
        if (!seen.insert(j.id).second) return fail(quoted_job(j.id) + " is defined twice");
        if (j.steps.empty()) return fail(quoted_job(j.id) + " has no steps");
        if (j.runs_on.empty()) return fail(quoted_job(j.id) + " has no runs_on");
        if (j.timeout_min == 0) return fail(quoted_job(j.id) + " has no timeout");
    }
    for (const auto& j : jobs) {
        for (const auto& n : j.needs) {
            if (!seen.contains(n)) return fail(quoted_job(j.id) + " needs '" + n + "', which does not exist");
        }
        for (const auto& u : j.uses) {
            // Only a direct need counts. If c needs b and b needs a, c must still list a in its
            // own needs to use a's artifacts.
            if (!contains(j.needs, u.job)) {
                return fail(quoted_job(j.id) + " uses artifacts of '" + u.job + "' without needing it");
            }
        }
    }
    // Looks for cycles by settling, pass after pass, the jobs whose needs are all settled. With a
    // needing b, and b needing nothing, the first pass settles b and the second a. Each pass
    // settles at least one job or returns the error, so the loop ends; a pipeline without jobs
    // skips it.
    std::vector<bool> settled(jobs.size(), false);
    std::set<std::string, std::less<>> settled_ids;
    std::size_t left = jobs.size();
    while (left > 0) {
        bool moved = false;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (settled[i]) continue;
            const bool ready =
                std::ranges::all_of(jobs[i].needs, [&](const std::string& n) { return settled_ids.contains(n); });
            if (!ready) continue;
            settled[i] = true;
            // Recorded at once, so a later job in the same pass can already build on it; jobs
            // listed after their needs settle in a single pass.
            settled_ids.insert(jobs[i].id);
            --left;
            moved = true;
        }
        // What remains is a cycle, a job that needs itself, or jobs that wait behind one, so the
        // message may also name jobs outside the cycle.
        if (!moved) {
            std::string waiting;
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                if (settled[i]) continue;
                if (!waiting.empty()) waiting += ", ";
                waiting += jobs[i].id;
            }
            return fail("jobs wait on each other: " + waiting);
        }
    }
    return {};
}

std::vector<std::string> Pipeline::with_needs(const std::vector<std::string>& ids) const {
    std::vector<std::string> stack(ids.begin(), ids.end());
    std::set<std::string, std::less<>> wanted;
    while (!stack.empty()) {
        std::string id = std::move(stack.back());
        stack.pop_back();
        // Skips an id reached by a second path, and also ends the walk when needs form a cycle, so
        // this works on a pipeline that was not validated.
        if (wanted.contains(id)) continue;
        const JobSpec* j = job(id);
        if (j == nullptr) continue;
        stack.insert(stack.end(), j->needs.begin(), j->needs.end());
        wanted.insert(std::move(id));
    }
    std::vector<std::string> out;
    for (const auto& j : jobs) {
        // Walking jobs restores the pipeline's order whatever order the ids came in. With jobs
        // build, lint and test, where test needs build, asking for test gives build, test. Erasing
        // the id lets it appear once even if two jobs share it.
        if (wanted.erase(j.id) > 0) out.push_back(j.id);
    }
    return out;
}

const JobSpec* Pipeline::job(std::string_view id) const {
    auto it = std::ranges::find_if(jobs, [&](const JobSpec& j) { return j.id == id; });
    return it == jobs.end() ? nullptr : &*it;
}

void to_json(nlohmann::ordered_json& j, const Event& e) {
    j = std::string(e.as_str());
}

void to_json(nlohmann::ordered_json& j, const StepSpec& s) {
    j = nlohmann::ordered_json::object();
    j["name"] = s.name;
    j["run"] = s.run;
}

void to_json(nlohmann::ordered_json& j, const TrustedCheckout& t) {
    j = nlohmann::ordered_json::object();
    j["branch"] = t.branch;
    j["dir"] = t.dir;
}

void to_json(nlohmann::ordered_json& j, const UseArtifacts& u) {
    j = nlohmann::ordered_json::object();
    j["job"] = u.job;
    j["rule"] = u.rule;
    j["clean"] = u.clean;
}

void to_json(nlohmann::ordered_json& j, const JobSpec& s) {
    using oj = nlohmann::ordered_json;
    j = oj::object();
    j["id"] = s.id;
    j["name"] = s.name;
    j["needs"] = s.needs;
    j["runs_on"] = s.runs_on;
    j["timeout_min"] = s.timeout_min;
    j["steps"] = s.steps;
    // Created as an object so that an empty env is written as {} and not as null.
    oj env = oj::object();
    for (const auto& [k, v] : s.env)
        env[k] = v;  // std::map iterates in key order
    j["env"] = std::move(env);
    j["secrets"] = s.secrets;
    j["clean"] = s.clean;
    // Both branches are wrapped in oj because the conditional operator needs a common type.
    j["trusted"] = s.trusted ? oj(*s.trusted) : oj(nullptr);
    j["artifacts"] = s.artifacts;
    j["uses"] = s.uses;
    j["paths"] = s.paths;
    j["events"] = s.events;
    j["status_context"] = s.status_context ? oj(*s.status_context) : oj(nullptr);
}

std::string spec_json(const JobSpec& spec) {
    nlohmann::ordered_json j = spec;
    // An indent of -1 puts everything on one line. The default error handler would throw on
    // invalid UTF-8, for instance in a step's script.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json trigger_json(const Trigger& t) {
    // Plain json keeps its keys sorted, unlike the ordered_json used for specs, so the output
    // order is drafts, pull_requests, push whatever the order of these assignments.
    nlohmann::json j = nlohmann::json::object();
    j["push"] = t.push ? nlohmann::json(*t.push) : nlohmann::json(nullptr);
    j["pull_requests"] = t.pull_requests;
    j["drafts"] = t.drafts;
    return j;
}

}  // namespace tarnwell::model
