// The engine's own settings, kept in `config.yml` in the data directory, and the data directory itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tarnwell::config {

// `mac`, `release`, `signing`: the worker labels of a fresh install.
std::vector<std::string> default_labels();

// The data directory: `TARNWELL_HOME` when set (unchanged, even when empty), else `$HOME/.tarnwell`, else the
// relative `.tarnwell`. Nothing is created or looked at.
std::filesystem::path data_dir();

// Fails with "{path} has a space in it, which breaks build tools: use a folder without one" when the path's text
// holds any Unicode White_Space character (bytes that are not UTF-8 count as U+FFFD, which is not).
Status check_work_path(const std::filesystem::path& path);

// A plain record; copies are handed out freely. Nothing here clamps values.
struct Settings {
    std::uint16_t port = 8710;                            // loopback port of the HTTP API
    std::optional<std::filesystem::path> projects_dir;    // none: `projects` in the data directory
    std::vector<std::string> labels = default_labels();   // this machine's worker labels
    std::uint64_t min_free_gb = 20;                       // free space a job needs before it starts
    std::uint64_t poll_seconds = 60;                      // pause of the poll loop between passes
    std::uint32_t keep_runs = 40;                         // runs kept per pipeline
    std::string public_url;                               // empty while no public address is set
    std::optional<std::filesystem::path> infisical_file;  // identity file instead of the default places

    // Every default; the same record as one read from an empty mapping.
    static Settings defaults();

    // Reads `config.yml` in the data directory. A file whose metadata cannot be read, or that is blank, gives
    // the defaults (nothing is written). A failed read: context "reading {file}" over the cause; bad YAML:
    // context "{file}" over the reader's message.
    static Result<Settings> load(const std::filesystem::path& data_dir);
    // The YAML form alone (no file, no context); blank text or a null document gives the defaults.
    static Result<Settings> parse(std::string_view yaml_text);

    // Writes `config.yml` in the data directory, creating the directory and its parents. The text goes to a
    // temporary file in the same folder that is flushed to disk and renamed over `config.yml`, so a failure
    // leaves the old file whole. Failures are the operating system's errors without context.
    Status save(const std::filesystem::path& data_dir) const;
    // The YAML text that `save` writes: keys in declaration order, `projects_dir` null when unset,
    // `infisical_file` only when set.
    std::string to_yaml() const;

    // The JSON form sent by the API: keys sorted, `projects_dir` null when unset, `infisical_file` left out
    // when unset, paths as text.
    nlohmann::json to_json() const;

    // `projects_dir` when set (unchanged, even when relative), else `{data_dir}/projects`.
    std::filesystem::path projects_dir_in(const std::filesystem::path& data_dir) const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace tarnwell::config
