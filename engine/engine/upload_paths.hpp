// The check on the path of a kept file an agent uploads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::engine {

// Where an uploaded kept file may go, relative to its job's artifact folder: the normalised path when
// the text is 1 to 1023 bytes, holds no control or format character (Unicode Cc, Cf), consists of plain names only (no
// leading
// "/", no leading "." component, no "..") and lies under the destination of one of the rules that
// parse. None otherwise.
std::optional<std::filesystem::path> kept_file_path(std::string_view text, const std::vector<std::string>& rules);

}  // namespace tarnwell::engine
