// The files built into the program: the shell page and the icons (generated table, see CMakeLists.txt).
#pragma once

#include <optional>
#include <string_view>

#include "api/ui_files.hpp"

namespace tarnwell::api {
extern const std::span<const UiEntry> kShellFiles;
}

namespace tarnwell::desktop {

// The file at a path of the table ("index.html", "icons/32x32.png"), bisecting its byte order.
std::optional<std::string_view> asset(std::string_view path);

// The content type of a shell page file by its name's ending.
std::string_view content_type(std::string_view path);

// The page's security policy, sent as a response header with every shell page file.
inline constexpr std::string_view kShellPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self' ipc:; "
    "object-src 'none'; base-uri 'self'; form-action 'none'";

}  // namespace tarnwell::desktop
