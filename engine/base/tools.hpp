// Where the outside programs and services that the platform provides are found. The engine is opened
// with one of these; the defaults are the real places, and tests point them at stand-ins.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwell {

struct Tools {
    // The keychain tool.
    std::filesystem::path security = "/usr/bin/security";
    // The tailnet program: the first of these that exists is used.
    std::vector<std::filesystem::path> tailscale = {
        "/opt/homebrew/bin/tailscale",
        "/usr/local/bin/tailscale",
        "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
#ifdef __linux__
        "/usr/bin/tailscale",
#endif
    };
    // GitHub's REST API, without a trailing slash.
    std::string github_api = "https://api.github.com";
};

}  // namespace tarnwell
