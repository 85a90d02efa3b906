// Sharing the engine on the user's tailnet: the Tailscale command-line program serves the engine's loopback
// port over HTTPS under the machine's tailnet name. This module reads that state and switches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/tools.hpp"

namespace tarnwell::tailnet {

struct Tailnet {
    std::optional<std::string> host;  // the machine's tailnet DNS name without its final "."
    std::optional<std::string> url;   // "https://<host>:<port>", exactly when host is known
    bool serving = false;             // the port is served over HTTPS and forwards to the engine
    bool funnel = false;              // Funnel exposes the port to the internet
    std::optional<std::string> error;
    friend bool operator==(const Tailnet&, const Tailnet&) = default;
};

// The record as the API sends it: keys sorted, absent texts as null.
nlohmann::json to_json(const Tailnet& t);

// Where the program is looked for, and how long one command may take to answer.
struct Cli {
    std::vector<std::filesystem::path> candidates;
    std::chrono::milliseconds answer_limit = std::chrono::seconds(20);

    static Cli from(const Tools& tools) { return Cli{tools.tailscale}; }
};

// The first candidate that exists (any kind of file); none when Tailscale is not installed.
std::optional<std::filesystem::path> binary(const Cli& cli);

// Whether a line of a failed command's output belongs in its error text.
bool keep_line(std::string_view line);

// Runs the program with args (environment inherited, input closed). Errors, as plain text: "Tailscale isn't
// installed", "tailscale {} did not answer" (the command and everything it started are killed), the system's
// error when it cannot start, "tailscale {} failed: {}" with its kept output lines.
boost::asio::awaitable<Result<std::string>> cli(Cli c, std::vector<std::string> args);

// `cli`, then its output from the first "{" parsed as JSON; a parse failure is "tailscale {}: {}".
boost::asio::awaitable<Result<nlohmann::json>> cli_json(Cli c, std::vector<std::string> args);

// Reads Tailscale's state for the port; never fails (problems go into `error`).
boost::asio::awaitable<Tailnet> probe(Cli c, std::uint16_t port);

// (serving, funnel) from the serve status answer.
std::pair<bool, bool> serve_state(const nlohmann::json& status, const std::optional<std::string>& host,
                                  std::uint16_t port);

// Switches sharing of the port on or off and answers the state afterwards, or an error message.
boost::asio::awaitable<Result<Tailnet>> set_serving(Cli c, std::uint16_t port, bool want);

// The tailnet admin console's DNS settings, where HTTPS certificates are switched on.
inline constexpr std::string_view kDnsSettings = "https://login.tailscale.com/admin/dns";

}  // namespace tarnwell::tailnet
