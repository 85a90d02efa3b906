// Pieces shared by the module's sources; not for callers.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/tools.hpp"

namespace tarnwell::secrets::detail {

// The secrets file for a change: a missing file is empty, but one that cannot be read or parsed is an error,
// so that rewriting it never discards what it held.
Result<std::map<std::string, std::string>> read_file_strict(const std::filesystem::path& path);

// "15s", or "250ms" when the limit is no whole number of seconds.
std::string limit_text(std::chrono::milliseconds limit);

// Runs a keychain program on the calling thread (these operations are synchronous by contract) for at most
// `tools.timeout`. A run cut off at the limit comes back with `timed_out` set, its group killed and reaped.
Result<process::Completed> run_tool(const Tools& tools, const std::filesystem::path& program,
                                    std::vector<std::string> args, std::optional<std::string> input,
                                    process::Output out, process::Output err);

// Whether the keyring is the desktop's Secret Service (through `secret-tool`) rather than `security`.
inline bool secret_service(const Tools& tools) {
    return tools.security.empty();
}

// The Secret Service backend (secret_tool.cpp). An item is named by the attributes `service` and `account`.
// Stores `data` (on standard input, never as an argument) under the label, replacing an item of the same
// attributes. Errors: "keychain: {}" with what the tool said, "keychain: no Secret Service is running: {}",
// "keychain: secret-tool timed out after {}", or the start's system error.
Status secret_tool_store(const Tools& tools, std::string_view service, std::string_view account, std::string_view label,
                         std::string_view data);
// The item's data exactly as stored; none when there is no such item or the tool fails in any way.
std::optional<std::string> secret_tool_lookup(const Tools& tools, std::string_view service, std::string_view account);
// Removes every item of these attributes; none there is success. Errors as for storing.
Status secret_tool_clear(const Tools& tools, std::string_view service, std::string_view account);

}  // namespace tarnwell::secrets::detail
