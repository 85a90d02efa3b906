// The web app's built files as the build embeds them (the table is generated; see cmake/embed.cmake).
// Kept apart from api.hpp so the generated table compiles without the API's headers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwell::api {

struct UiEntry {
    std::string_view path;  // relative to the app's root, "/"-separated
    std::string_view bytes;
    std::string_view sha256;  // hex
    std::int64_t modified = 0;
    std::int64_t created = 0;
};

// Every file of the web app, sorted by path (byte order); empty in an engine configured without it.
extern const std::span<const UiEntry> kUiFiles;

}  // namespace tarnwell::api
