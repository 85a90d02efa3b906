// The login environment: what the user's login shell set-up exports (its PATH above all), captured once when the
// engine opens and used as the base of every step's environment and the extra environment of git runs.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "base/process.hpp"

namespace tarnwell::env {

// Variable name to value, sorted by name.
using Captured = std::map<std::string, std::string>;

struct CaptureOptions {
    // The login shell to ask; by default `login_shell(own)`.
    std::optional<std::string> shell;
    // One bound for the shell's exit and the end of its output; at the bound the shell's group is killed.
    std::chrono::milliseconds limit = std::chrono::seconds(15);
    // The engine's own environment: the shell's environment, and the source of the fallback.
    process::Env own = process::current_environment();
};

// Runs the login shell ("-l", "-c", "/usr/bin/env -0") and answers what it printed, or the fallback (the
// engine's own variables with PATH extended by the usual tool folders) when the shell cannot start, is still
// running at the bound or prints no PATH. Never fails. Blocks the caller for at most about the bound.
Captured capture();
Captured capture(const CaptureOptions& options);

// The engine's SHELL when set and not empty; on Linux else the user's shell in the password database; else
// "/bin/zsh".
std::string login_shell(const process::Env& own);

}  // namespace tarnwell::env
