// Pieces shared by the module's sources; not for callers.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "base/error.hpp"

namespace tarnwell::secrets::detail {

// The secrets file for a change: a missing file is empty, but one that cannot be read or parsed is an error,
// so that rewriting it never discards what it held.
Result<std::map<std::string, std::string>> read_file_strict(const std::filesystem::path& path);

}  // namespace tarnwell::secrets::detail
