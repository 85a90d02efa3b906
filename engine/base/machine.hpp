// How texts name the machine the engine runs on: the admin token's name ("started by this computer") and
// the waiting text of a job held for it. Chosen by platform when the engine is built; the web app makes the
// same choice for its own texts (ui/vite.config.ts).
#pragma once

#include <string_view>

namespace tarnwell {

#ifdef __APPLE__
inline constexpr std::string_view kThisMachine = "this Mac";
#else
inline constexpr std::string_view kThisMachine = "this computer";
#endif

// The name earlier versions gave the admin token on every platform; hosting replaces tokens of this name too.
inline constexpr std::string_view kEarlierMachineName = "this Mac";

}  // namespace tarnwell
