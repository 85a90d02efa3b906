// Project files: one YAML file per project in the projects folder, read into a `Project` with its static
// pipelines and release chains, and the list of every pipeline a project has.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "chain/chain.hpp"
#include "doc/doc.hpp"
#include "model/model.hpp"

namespace tarnwell::config {

// ---------------------------------------------------------------------------------------------------------------
// The file as written. Texts are kept as written; defaults are set before reading.

struct GithubFile {
    std::optional<std::string> token;  // name of the secret holding the project's GitHub token
    friend bool operator==(const GithubFile&, const GithubFile&) = default;
};

// Where the project's secrets lie in Infisical.
struct InfisicalProject {
    std::string project;
    std::string path = "/ci";
    std::map<std::string, std::string> environments;  // pipeline id to Infisical environment
    friend bool operator==(const InfisicalProject&, const InfisicalProject&) = default;
};

// A step: a text (the script), or a mapping with `run` and an optional `name` whose other keys are ignored.
struct StepFile {
    std::optional<std::string> name;
    std::string run;
};

struct JobFile {
    std::string id;
    std::optional<std::string> name;
    std::vector<std::string> needs;
    std::vector<std::string> runs_on = {"release"};
    std::uint32_t timeout = 30;  // minutes
    std::vector<StepFile> steps;
    std::map<std::string, std::string> env;
    std::vector<std::string> secrets;
    bool clean = false;
    std::vector<std::string> artifacts;
    std::vector<std::string> paths;
    std::vector<model::Event> on;  // empty: every event
    std::optional<std::string> status;
};

struct PipelineFile {
    std::string id;
    std::optional<std::string> name;
    std::string description;
    std::optional<std::string> branch;
    bool pull_requests = false;
    std::optional<std::string> default_branch;
    std::vector<JobFile> jobs;
};

struct ProjectFile {
    std::optional<std::string> id;  // none: the file's name without its extension
    std::string name;
    std::string description;
    std::string repo;
    std::string settings_branch = "main";
    std::optional<GithubFile> github;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> secrets;  // secret name to "keychain:<service>/<account>"
    std::optional<InfisicalProject> infisical;
    std::vector<chain::ChainConfig> chains;
    std::vector<PipelineFile> pipelines;
};

// Readers with the YAML reader's messages ("missing field `name`", "unknown field `x`, expected one of ...",
// "data did not match any variant of untagged enum StepFile"), framed with the failing place.
Status decode(const doc::Value& v, GithubFile& out);
Status decode(const doc::Value& v, InfisicalProject& out);
Status decode(const doc::Value& v, StepFile& out);
Status decode(const doc::Value& v, JobFile& out);
Status decode(const doc::Value& v, PipelineFile& out);
Status decode(const doc::Value& v, ProjectFile& out);

// ---------------------------------------------------------------------------------------------------------------
// Checks and builders

// Fails with "{kind} id '{id}' must be letters, digits, '-', '_' or '.'" unless the id is non-empty ASCII
// letters, digits, '-', '_' and '.'. An id of dots alone fails too: it becomes a folder name under the
// workspaces, and "." or ".." there would name the workspaces' own folder or the one above.
Status check_id(std::string_view kind, std::string_view id);

// A step's name derived from its script: the first line that is neither blank nor a "#" comment, trimmed, cut
// to 60 characters; "script" when there is none.
std::string first_line(std::string_view script);

// One static pipeline of a project file, built and validated. `project_env` lies under every job's own env;
// `project_name` goes into default status contexts. Errors are bare ("job 'x': path '[': ..."); callers say
// which pipeline.
Result<model::Pipeline> static_pipeline(const PipelineFile& file, const std::map<std::string, std::string>& project_env,
                                        std::string_view project_name);

// What a toggles reader answers for one chain: an error text (the toggles could not be read), nothing (the
// repository holds no toggles file at the chain's path) or the file's text.
using TogglesText = std::expected<std::optional<std::string>, std::string>;
using TogglesReader = std::function<TogglesText(const chain::ChainConfig&)>;

// ---------------------------------------------------------------------------------------------------------------
// A loaded project

struct Project {
    std::string id;
    std::string name;
    std::string description;
    std::string repo;
    std::string settings_branch;
    std::string github_repo;                  // "owner/name", or empty when `repo` is no GitHub address
    std::optional<std::string> github_token;  // name of the secret with the GitHub token
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> secrets;
    std::optional<InfisicalProject> infisical;
    std::vector<chain::ChainConfig> chains;
    // The static pipelines, valid, in file order. (Named apart from `pipelines`, which lists them all.)
    std::vector<model::Pipeline> static_pipelines;
    std::filesystem::path path;

    // Reads one project file. The first failure wins; its message is what the project's load error shows
    // (the reader's framed message, or a check's: "pipeline 'x' is defined twice", "pipeline 'x': job 'y' has
    // no steps", ...), with no context naming the file.
    static Result<Project> parse(std::string_view text, const std::filesystem::path& path);

    // Every pipeline of the project: each chain's generated pipelines in file order, then copies of the static
    // ones. The reader is called exactly once per chain. Never fails: a chain whose toggles cannot be read or
    // parsed shows as one pipeline carrying the error, and a generated pipeline that fails its checks keeps
    // its place with no jobs and the check's message as its error.
    std::vector<model::Pipeline> pipelines(const TogglesReader& toggles) const;

    // The chain whose release, preview or prune pipeline has this id; nullptr for none. Valid while the
    // project is unchanged.
    const chain::ChainConfig* chain_of(std::string_view pipeline_id) const;

    // The Infisical environment of a pipeline's secrets: the `environments` entry, else the channel of its
    // chain when that is not "stable", else "prod".
    std::string infisical_env(std::string_view pipeline_id) const;
};

// A project file that failed to load: its name without the folder (empty when the name is not UTF-8) and
// the failure's whole cause chain.
struct ProjectError {
    std::string file;
    std::string error;

    // {"error": ..., "file": ...}
    nlohmann::json to_json() const;
    friend bool operator==(const ProjectError&, const ProjectError&) = default;
};

struct Projects {
    std::vector<Project> projects;     // by lower-cased name, file order among equal names
    std::vector<ProjectError> errors;  // in file order
};

// Loads every "*.yaml" and "*.yml" entry of the folder in byte order of the names. A folder that cannot be
// listed gives nothing at all; a file that fails becomes one ProjectError and the others load as usual; a
// project whose id an earlier file took fails with "project id '{}' is already taken".
Projects load_projects(const std::filesystem::path& dir);

}  // namespace tarnwell::config
