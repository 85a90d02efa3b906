// Where the outside programs and services that the platform provides are found. The engine is opened
// with one of these; the defaults are the real places, and tests point them at stand-ins.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwell {

struct Tools {
    // The keychain tool on macOS. Empty (the default elsewhere) chooses the desktop's Secret Service through
    // `secret_tool` instead.
#ifdef __APPLE__
    std::filesystem::path security = "/usr/bin/security";
#else
    std::filesystem::path security;
#endif
    // The Secret Service's command-line client, used when `security` is empty.
    std::filesystem::path secret_tool = "/usr/bin/secret-tool";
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
    // How long one run of the keychain tool or of gh may take. A locked keychain may wait for the user and a
    // gh may hang on its network: at the limit the tool's group is killed and the run counts as its failure.
    std::chrono::milliseconds timeout = std::chrono::seconds(15);
};

}  // namespace tarnwell
