// A release chain turned into ordinary pipelines: the release pipeline, the pull-request preview
// pipeline and the preview prune pipeline. Every generated job runs one step, the repository's own
// release script with a key naming the work; this code decides which jobs exist, what they need, which
// artifacts pass between them, their environment, secret names, time limits and worker labels.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "chain/toggles.hpp"
#include "model/model.hpp"

namespace tarnwell::chain {

// GitHub's public web host. Addresses are matched against it exactly.
inline constexpr std::string_view kGithubHost = "github.com";

// The "owner/name" of a repository address on GitHub, or the empty text. Understood forms: a URL
// (https, http, ssh, git, git+ssh) whose host is exactly GitHub's, with or without user and port, and the
// scp-like form "user@host:path". A trailing "/" and trailing ".git" are dropped. The answer is given
// only when it is exactly two non-empty parts of ASCII letters, digits, '.', '-' and '_', neither of
// them "." or "..": anything else (another host, a local path, extra path parts, a query) gives "", so
// no GitHub call is ever built from a text that could name something else.
std::string github_repo(std::string_view address);

// The secret names a stage's job needs beyond the ones every stage gets.
std::vector<std::string> stage_secrets(Stage stage);

// Appends each name that `list` does not hold yet, in order, so a job's secrets never repeat.
void add(std::vector<std::string>& list, const std::vector<std::string>& names);
void add(std::vector<std::string>& list, std::initializer_list<std::string_view> names);

// The context of one expansion.
struct Builder {
    std::string repo;                               // github_repo of the project's address; may be empty
    const ChainConfig& chain;                       // outlives the builder
    const std::map<std::string, std::string>& env;  // the project's env; outlives the builder
    bool store_upload = false;                      // the toggle, and only for the "cloud" edition
    bool strict = false;
    bool airgap_strict = false;

    struct Switches {
        bool linux = false;    // runs on the "linux" label instead of "release"
        bool preview = false;  // a pull-request preview job: no release secrets, clean checkout
        bool status = false;   // may post GitHub statuses from its script
    };

    // Sets the generated release variables and then the chain's own env over whatever `out` holds,
    // then the checkout folders, which the chain's env may not move.
    void base_env(std::map<std::string, std::string>& out, bool preview) const;

    // One generated job running "bash ci/release/stage.sh <key>". The chain's `timeouts` entry for
    // `key` replaces `minutes`.
    model::JobSpec job(std::string_view id, std::string_view title, std::string_view key, std::uint32_t minutes,
                       Switches switches) const;

    // The job of one release stage, with its secrets, artifacts and labels.
    model::JobSpec stage_job(Stage stage) const;
};

// The chain's pipelines in the order release, preview, prune; the last two only when they exist. The
// pipelines are not validated here: callers run the ordinary pipeline check on each.
std::vector<model::Pipeline> expand(const ChainConfig& chain, const Toggles& toggles, std::string_view repo_address,
                                    const std::map<std::string, std::string>& project_env);

}  // namespace tarnwell::chain
