// A release chain's block in a project file, the toggles file that switches its stages and
// features on for one channel, and the placeholder pipeline shown when the toggles cannot be read.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "doc/doc.hpp"
#include "model/model.hpp"

namespace tarnwell::chain {

// A release stage. The order of the values is the canonical stage order of a release.
struct Stage {
    enum Value : std::uint8_t { airgap, macos, windows, linux, ios, android, web_build, bundle, web };
    static constexpr std::size_t kCount = 9;
    Value value = airgap;

    constexpr Stage() = default;
    constexpr Stage(Value v) : value(v) {}  // NOLINT: implicit, so `Stage s = Stage::macos` reads naturally

    // The key written in YAML and in the toggles file, e.g. "web-build".
    std::string_view key() const;
    // Exact, case-sensitive match of a key; nothing for any other text.
    static std::optional<Stage> from_key(std::string_view key);
    // Every stage in canonical order.
    static const std::vector<Stage>& all();

    friend constexpr auto operator<=>(Stage, Stage) = default;
};

// The `notify` block: release e-mail settings.
struct NotifyTo {
    std::vector<std::string> to;  // empty: the recipients come from the secret RELEASE_NOTIFY_TO
    std::string from;
    friend bool operator==(const NotifyTo&, const NotifyTo&) = default;
};

std::string default_branch();          // "release"
std::string default_channel();         // "stable"
std::string default_toggles_path();    // ".teamcity/toggles.properties"
std::string default_preview_branch();  // "main"
std::string default_play_track();      // "internal"
std::string default_play_status();     // "draft"
std::string default_edition();         // "cloud"

// One item of a project file's `chains` list. Texts are kept as written.
struct ChainConfig {
    std::string id;
    std::string name;
    std::string branch = default_branch();
    std::string channel = default_channel();
    bool sequential = false;
    std::string r2_bucket;
    std::string downloads_url;
    std::string apple_team_id;
    std::string apple_signing_identity;
    std::string apple_api_key_id;
    std::string toggles = default_toggles_path();
    std::vector<Stage> stages;  // released when the repository has no toggles file
    bool previews = true;
    std::string preview_branch = default_preview_branch();
    std::optional<NotifyTo> notify;
    std::string play_track = default_play_track();
    std::string play_release_status = default_play_status();
    std::string edition = default_edition();
    std::map<std::string, std::string> env;
    std::vector<std::string> secret_env;
    std::map<std::string, std::uint32_t> timeouts;  // minutes per job key
    bool github_status = true;

    friend bool operator==(const ChainConfig&, const ChainConfig&) = default;
};

// The switches of one chain for one expansion. Everything starts off.
struct Toggles {
    std::vector<Stage> stages;  // no repeats, in the order first switched on
    bool notify = false;
    bool previews = false;
    bool preview_deploys = false;
    bool store_upload = false;
    bool trigger = false;
    bool strict = false;
    bool airgap_strict = false;

    friend bool operator==(const Toggles&, const Toggles&) = default;
};

// YAML readers of a project file's chain block (found by argument-dependent lookup, so a
// `std::vector<ChainConfig>` field reads as it is). A chain refuses keys it does not know; `notify`
// ignores them. A stage that is none of the nine keys: "unknown variant `x`, expected one of
// `airgap`, `macos`, ...".
Status decode(const doc::Value& v, Stage& out);
Status decode(const doc::Value& v, NotifyTo& out);
Status decode(const doc::Value& v, ChainConfig& out);

// Reads a toggles file for `channel`. A line can only switch something on: with the item "on", or
// with an item equal to the channel. The first bad line ends the parse with its message.
Result<Toggles> parse_toggles(std::string_view text, std::string_view channel);

// The toggles used when the repository holds no toggles file at the chain's path: the chain's own
// stages as written (repeats kept), notify when it has a notify block, and the push trigger.
Toggles fallback_toggles(const ChainConfig& chain);

// The one pipeline a chain shows when its toggles cannot be read or parsed: no jobs, nothing
// starts it, `error` holds the text.
model::Pipeline broken(const ChainConfig& chain, std::string error);

}  // namespace tarnwell::chain
