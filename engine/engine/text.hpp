// The engine's pure helpers: token texts and hashes, path filters, kept-file paths and run parameter
// names. None of them touches the engine's state, so they are usable (and tested) on their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnwell::engine {

// A fresh token text: "vek_" and 64 lower-case hex digits of 32 bytes from "/dev/urandom". The system
// error of opening or reading the device is the error.
Result<std::string> new_token();

// The SHA-256 digest of the text's bytes as 64 lower-case hex digits: the only form in which a token is
// stored and recognised.
std::string token_hash(std::string_view text);

// A token's stored labels text split at "," with empty pieces dropped.
std::vector<std::string> split_labels(std::string_view text);

// Whether any changed path matches any of the filters (globs where "*" and "?" stop at "/" and "**"
// crosses folders). Filters that do not compile are left out; no changed paths, or no filter left,
// answer false.
bool paths_match(const std::vector<std::string>& filters, const std::vector<std::string>& changed);

// Where an uploaded kept file may go, relative to its job's artifact folder: the normalised path when
// the text is 1 to 1023 bytes, holds no control character, consists of plain names only (no leading
// "/", no leading "." component, no "..") and lies under the destination of one of the rules that
// parse. None otherwise.
std::optional<std::filesystem::path> kept_file_path(std::string_view text, const std::vector<std::string>& rules);

// Whether a run parameter of this name would change how the shell, the loader, git or a language runtime run
// a job (BASH_ENV, PATH, LD_*, GIT_*, NODE_OPTIONS, PYTHONPATH ...) rather than what it builds.
bool reserved_parameter(std::string_view name);

}  // namespace tarnwell::engine
