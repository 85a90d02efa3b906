/*
 * Finds built-in files by exact path with a binary search, which needs the table sorted by path,
 * and separately picks a content type from a path's ending alone.
 */
#include "desktop/assets.hpp"

#include <algorithm>

namespace tarnwell::desktop {

std::optional<std::string_view> asset(std::string_view path) {
    const auto files = api::kShellFiles;
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const api::UiEntry& e, std::string_view p) { return e.path < p; });
    // lower_bound stops at the first path not below the wanted one, which can be a different file.
    if (it == files.end() || it->path != path) return std::nullopt;
    return it->bytes;
}

std::string_view content_type(std::string_view path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".woff2")) return "font/woff2";
    if (path.ends_with(".png")) return "image/png";
    return "application/octet-stream";
}

}  // namespace tarnwell::desktop
