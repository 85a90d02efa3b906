/*
 * Turns a work order into JSON: to_json fills an ordered object key by key, so the order of the
 * assignments is the order of the text, and work_json dumps it.
 */
#include "doc/doc.hpp"
#include "exec/exec.hpp"

namespace tarnwell::exec {

void to_json(nlohmann::ordered_json& j, const Work& w) {
    j = nlohmann::ordered_json::object();
    j["job_id"] = w.job_id;
    j["run_id"] = w.run_id;
    j["project"] = w.project;
    j["pipeline"] = w.pipeline;
    j["job_name"] = w.job_name;
    j["origin"] = w.origin;
    j["sha"] = w.sha;
    j["clean"] = w.clean;
    if (w.trusted) {
        j["trusted"] = nlohmann::ordered_json::array({w.trusted->first, w.trusted->second});
    } else {
        j["trusted"] = nullptr;
    }
    // ordered_json keeps its keys in a vector, so adding a key can move the values; steps is
    // therefore filled before "env" is added, and env before "mask".
    auto& steps = j["steps"] = nlohmann::ordered_json::array();
    for (const auto& s : w.steps) {
        nlohmann::ordered_json step;
        model::to_json(step, s);
        steps.push_back(std::move(step));
    }
    auto& env = j["env"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : w.env)
        env[k] = v;
    j["mask"] = w.mask;
    j["timeout_min"] = w.timeout_min;
    j["min_free_gb"] = w.min_free_gb;
    j["artifacts"] = w.artifacts;
    j["notes"] = w.notes;
}

std::string work_json(const Work& w) {
    nlohmann::ordered_json j;
    to_json(j, w);
    return doc::json::dump(j);
}

}  // namespace tarnwell::exec
