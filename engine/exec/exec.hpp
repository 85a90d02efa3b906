// Work orders and job environments: everything a job needs in order to run, gathered into one `Work`
// that drives this machine's runner and is sent as JSON to a build agent that claims the job; and the
// environment its steps see, built in three layers (the captured login environment, the job's own
// variables, and the late placeholders of a job on this machine).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "model/model.hpp"
#include "secrets/secrets.hpp"

namespace tarnwell::exec {

// The work order. Every field is always written, in this order.
struct Work {
    std::int64_t job_id = 0;
    std::int64_t run_id = 0;
    std::string project;
    std::string pipeline;
    std::string job_name;
    std::string origin;  // the project's repository address
    std::string sha;
    bool clean = false;
    // The second checkout: (folder inside the workspace, commit of the trusted branch).
    std::optional<std::pair<std::string, std::string>> trusted;
    std::vector<model::StepSpec> steps;
    std::map<std::string, std::string> env;  // secret values in the clear
    std::vector<std::string> mask;           // what output must be masked with
    std::uint32_t timeout_min = 0;
    std::uint64_t min_free_gb = 0;
    std::vector<std::string> artifacts;  // the job's rules as written
    std::vector<std::string> notes;      // the secret fetch's warning, when it gave one

    friend bool operator==(const Work&, const Work&) = default;
};

// JSON in declaration order: `trusted` is null or [folder, commit], `steps` {name, run} objects, `env`
// keys sorted.
void to_json(nlohmann::ordered_json& j, const Work& w);
// The compact JSON text; invalid UTF-8 is written as U+FFFD.
std::string work_json(const Work& w);

// (name, value) pairs handed to `substitute`, looked up in order.
using Vars = std::vector<std::pair<std::string, std::string>>;

// Fills "${name}" placeholders, scanning once from the start; inserted values are never scanned again.
// With `live` given, "${live:text}" becomes text on a live run and nothing otherwise; without it such a
// placeholder stays as written. A name that is no variable stays as written, "${" and "}" included; an
// opening "${" without a closing "}" leaves the rest of the text unchanged.
std::string substitute(std::string_view text, const Vars& vars, std::optional<bool> live);

// The complete environment of a step on this machine: the captured environment, with the work order's `env`
// over it, each value filled with `checkout` (the folder, invalid UTF-8 replaced) and `HOME` (the captured
// one, empty when missing). Job variables replace captured ones, PATH and HOME included.
std::map<std::string, std::string> environment(const std::map<std::string, std::string>& captured, const Work& work,
                                               const std::filesystem::path& checkout);

// The captured environment as the extra environment of git runs in the workspace, in name order.
process::Env git_env(const std::map<std::string, std::string>& captured);

// ---- the job's own variables -------------------------------------------------------------------------
// The engine gathers these facts from the project, the run, the job and the settings; the rules that turn
// them into variables live here.

struct JobFacts {
    std::string project_id;
    std::string project_name;
    std::string pipeline;  // the run's pipeline id
    std::int64_t run_id = 0;
    std::int64_t run_number = 0;
    std::int64_t job_id = 0;
    std::string job_name;  // the job record's name
    model::Event event;
    std::string branch;
    std::string sha;
    std::optional<std::int64_t> pr;
    bool live = false;
    std::string public_url;  // the engine setting, as it is
};

// "{public_url without trailing '/'}/#/runs/{run id}", or empty without a public address.
std::string run_link(std::string_view public_url, std::int64_t run_id);

// Whether some value of the job's `env` asks for the signing identity ("${signing_"), so that the keychain
// is asked only then.
bool wants_signing(const model::JobSpec& spec);

// A job secret's value and origin: the secrets lookup's `Found`, or a remote secret made into one. A value
// whose origin is exactly "project file" is part of the project file and not masked.
inline constexpr std::string_view kProjectFileOrigin = "project file";
using SecretFinder = std::function<std::optional<secrets::Found>(const std::string& name)>;

struct JobEnv {
    std::map<std::string, std::string> env;
    std::vector<std::string> mask;  // in the order the job lists its secrets
    friend bool operator==(const JobEnv&, const JobEnv&) = default;
};

// The job's variables, each layer over the one before: the fixed variables (TEAMCITY_* and TARNWELL_*), the
// job's `env` filled with branch, pr, sha, run_url, signing_identity, signing_team and `live`; its secrets
// (found through `find`, empty and unmasked when found nowhere); the run's parameters, unchanged.
// `signing` is empty when no lookup was made or none was found.
JobEnv job_env(const JobFacts& facts, const model::JobSpec& spec,
               const std::optional<secrets::SigningIdentity>& signing, const SecretFinder& find,
               const std::map<std::string, std::string>& params);

}  // namespace tarnwell::exec
