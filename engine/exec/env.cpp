/*
 * Builds the variables a job and its steps see, in two passes over the same placeholder syntax.
 * job_env stacks the job's own layers and fills what the run's facts answer; environment lays a
 * work order's variables over the captured login environment and fills in the checkout folder and
 * HOME. Both call substitute, which leaves unknown names as written, so "${checkout}" in a job's
 * value comes through job_env untouched for environment to fill.
 */
#include "base/utf8.hpp"
#include "exec/exec.hpp"

namespace tarnwell::exec {

std::string substitute(std::string_view text, const Vars& vars, std::optional<bool> live) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find("${", pos);
        if (open == std::string_view::npos) break;
        out.append(text, pos, open - pos);
        const std::size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos) {
            // The text before "${" is already in out; moving pos up to open makes the final append
            // copy the unfinished placeholder and all after it.
            pos = open;
            break;
        }
        // For "x${sha}y" open is 1 and close 6, so the name is the 3 characters "sha" and the scan
        // goes on at 7.
        const std::string_view name = text.substr(open + 2, close - open - 2);
        pos = close + 1;
        // Decided before the lookup; the placeholder vanishes when *live is false. Without live,
        // the name goes to the lookup like any other.
        if (live && name.starts_with("live:")) {
            if (*live) out.append(name.substr(5));
            continue;
        }
        const auto var = std::ranges::find_if(vars, [&](const auto& v) { return v.first == name; });
        if (var != vars.end()) {
            out.append(var->second);
        } else {
            out.append(text, open, close + 1 - open);
        }
    }
    out.append(text.substr(std::min(pos, text.size())));
    return out;
}

std::map<std::string, std::string> environment(const std::map<std::string, std::string>& captured, const Work& work,
                                               const std::filesystem::path& checkout) {
    // HOME is taken from the captured map, so a job that sets HOME still has "${HOME}" filled with
    // the captured one.
    auto home = captured.find("HOME");
    const Vars vars{{"checkout", utf8::lossy(checkout.string())},
                    {"HOME", home == captured.end() ? std::string() : home->second}};
    auto env = captured;
    for (const auto& [name, value] : work.env)
        env.insert_or_assign(name, substitute(value, vars, std::nullopt));
    return env;
}

process::Env git_env(const std::map<std::string, std::string>& captured) {
    return process::Env(captured.begin(), captured.end());
}

std::string run_link(std::string_view public_url, std::int64_t run_id) {
    if (public_url.empty()) return {};
    // With "host//" and run 7 both slashes go and the link is "host/#/runs/7".
    while (public_url.ends_with('/'))
        public_url.remove_suffix(1);
    return std::string(public_url) + "/#/runs/" + std::to_string(run_id);
}

bool wants_signing(const model::JobSpec& spec) {
    // Looks at the values as written, before any filling; the open prefix matches signing_identity
    // and signing_team alike.
    return std::ranges::any_of(spec.env,
                               [](const auto& kv) { return kv.second.find("${signing_") != std::string::npos; });
}

JobEnv job_env(const JobFacts& f, const model::JobSpec& spec, const std::optional<secrets::SigningIdentity>& signing,
               const SecretFinder& find, const std::map<std::string, std::string>& params) {
    const std::string pr = f.pr ? std::to_string(*f.pr) : std::string();
    const std::string link = run_link(f.public_url, f.run_id);
    JobEnv out;
    auto& env = out.env;
    // Each layer replaces the one before: fixed variables, the job's env, its secrets, the run's parameters.
    const std::pair<std::string_view, std::string> fixed[] = {
        {"TEAMCITY_VERSION", "2026.2 (Tarnwell)"},
        {"TEAMCITY_PROJECT_NAME", f.project_name},
        {"TEAMCITY_BUILDCONF_NAME", f.job_name},
        {"BUILD_NUMBER", std::to_string(f.run_number)},
        {"BUILD_VCS_NUMBER", f.sha},
        {"TARNWELL", "1"},
        {"TARNWELL_RUN_ID", std::to_string(f.run_id)},
        {"TARNWELL_RUN_URL", link},
        {"TARNWELL_PROJECT", f.project_id},
        {"TARNWELL_PIPELINE", f.pipeline},
        {"TARNWELL_JOB", std::to_string(f.job_id)},
        {"TARNWELL_EVENT", std::string(f.event.as_str())},
        {"TARNWELL_BRANCH", f.branch},
        {"TARNWELL_SHA", f.sha},
        {"TARNWELL_PR", pr},
    };
    for (const auto& [name, value] : fixed)
        env.insert_or_assign(std::string(name), value);

    const Vars vars{{"branch", f.branch},
                    {"pr", pr},
                    {"sha", f.sha},
                    {"run_url", link},
                    {"signing_identity", signing ? signing->name : std::string()},
                    {"signing_team", signing ? signing->team_id : std::string()}};
    for (const auto& [name, value] : spec.env)
        env.insert_or_assign(name, substitute(value, vars, f.live));

    for (const auto& name : spec.secrets) {
        // An empty SecretFinder counts as finding nothing; calling it would throw.
        auto found = find ? find(name) : std::nullopt;
        if (!found) {
            // The name is still set, so the empty value replaces one the job's env gave it.
            env.insert_or_assign(name, std::string());
            continue;
        }
        // Copied into the mask before the move below, which leaves found->value unspecified.
        if (found->source != kProjectFileOrigin) out.mask.push_back(found->value);
        env.insert_or_assign(name, std::move(found->value));
    }
    for (const auto& [name, value] : params)
        env.insert_or_assign(name, value);
    return out;
}

}  // namespace tarnwell::exec
