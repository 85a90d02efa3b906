/*
 * Turns a chain's YAML block and its toggles text into the values that pipeline expansion works
 * from. The struct decoders reset their target to the defaults and then read the keys over it. The
 * switches for the chain's channel come from parse_toggles, or from fallback_toggles when the
 * repository has no toggles file, while broken builds the placeholder for a chain whose toggles
 * gave an error. The stage enum, the key table and the decoder's key list must stay in one order,
 * because positions are cast straight to stage values.
 */
#include "chain/toggles.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"

namespace tarnwell::chain {

namespace {

// Indexed by Stage::Value, so entry 6, "web-build", belongs to web_build. The length comes from
// kCount: one key too few still compiles and leaves an empty text at the end.
constexpr std::array<std::string_view, Stage::kCount> kStageKeys = {
    "airgap", "macos", "windows", "linux", "ios", "android", "web-build", "bundle", "web",
};

// Items are not trimmed one by one, so "on, beta" fails on its second item, " beta", which begins
// with a space. "On" fails for its capital.
bool valid_item(std::string_view item) {
    if (item.empty() || item.front() < 'a' || item.front() > 'z') return false;
    return std::ranges::all_of(item,
                               [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Keeps empty pieces: "a,,b" gives three, and an empty text gives one empty piece, which is how a
// line like "linux=" comes to be refused by valid_item. The pieces are views into `text` and must
// not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(sep, start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The pointer leads into `t` itself, so the caller sets the switch through it. Null means the key
// is no feature; stage keys are looked up before this is called.
bool* flag_of(Toggles& t, std::string_view key) {
    if (key == "notify") return &t.notify;
    if (key == "previews") return &t.previews;
    if (key == "preview-deploys") return &t.preview_deploys;
    if (key == "store-upload") return &t.store_upload;
    if (key == "trigger") return &t.trigger;
    if (key == "strict") return &t.strict;
    if (key == "airgap-strict") return &t.airgap_strict;
    return nullptr;
}

std::unexpected<Error> expected_form(std::string_view line) {
    return fail("toggles: expected <key>=<on|off|channel>[,<channel>\xE2\x80\xA6], got '" + std::string(line) + "'");
}

}  // namespace

std::string_view Stage::key() const {
    return kStageKeys[value];
}

std::optional<Stage> Stage::from_key(std::string_view key) {
    for (std::size_t i = 0; i < kStageKeys.size(); ++i) {
        if (kStageKeys[i] == key) return Stage(static_cast<Value>(i));
    }
    return std::nullopt;
}

const std::vector<Stage>& Stage::all() {
    static const std::vector<Stage> kAll = {airgap, macos, windows, linux, ios, android, web_build, bundle, web};
    return kAll;
}

std::string default_branch() {
    return "release";
}
std::string default_channel() {
    return "stable";
}
std::string default_toggles_path() {
    return ".teamcity/toggles.properties";
}
std::string default_preview_branch() {
    return "main";
}
std::string default_play_track() {
    return "internal";
}
std::string default_play_status() {
    return "draft";
}
std::string default_edition() {
    return "cloud";
}

Status decode(const doc::Value& v, Stage& out) {
    // The answer is a position in this list, so the list has to follow the enum: "macos" is 1 and
    // becomes Stage::macos.
    auto index =
        doc::variant(v, {"airgap", "macos", "windows", "linux", "ios", "android", "web-build", "bundle", "web"});
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<Stage::Value>(*index);
    return {};
}

Status decode(const doc::Value& v, NotifyTo& out) {
    out = NotifyTo{};
    return doc::read_struct(v, "NotifyTo", doc::Unknown::ignore,
                            {doc::field("to", out.to), doc::required("from", out.from)});
}

Status decode(const doc::Value& v, ChainConfig& out) {
    out = ChainConfig{};
    return doc::read_struct(v, "ChainConfig", doc::Unknown::refuse,
                            {
                                doc::required("id", out.id),
                                doc::required("name", out.name),
                                doc::field("branch", out.branch),
                                doc::field("channel", out.channel),
                                doc::field("sequential", out.sequential),
                                doc::required("r2_bucket", out.r2_bucket),
                                doc::required("downloads_url", out.downloads_url),
                                doc::field("apple_team_id", out.apple_team_id),
                                doc::field("apple_signing_identity", out.apple_signing_identity),
                                doc::field("apple_api_key_id", out.apple_api_key_id),
                                doc::field("toggles", out.toggles),
                                doc::field("stages", out.stages),
                                doc::field("previews", out.previews),
                                doc::field("preview_branch", out.preview_branch),
                                doc::field("notify", out.notify),
                                doc::field("play_track", out.play_track),
                                doc::field("play_release_status", out.play_release_status),
                                doc::field("edition", out.edition),
                                doc::field("env", out.env),
                                doc::field("secret_env", out.secret_env),
                                doc::field("timeouts", out.timeouts),
                                doc::field("github_status", out.github_status),
                            });
}

Result<Toggles> parse_toggles(std::string_view text, std::string_view channel) {
    Toggles t;
    for (std::string_view raw : split(text, '\n')) {
        // Trimming also takes the carriage return of a CRLF line.
        const std::string_view line = utf8::trim(raw);
        // A '#' counts only at the start of a line. In "linux=on # note" it stays in the value and
        // the line is refused.
        if (line.empty() || line.front() == '#') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return expected_form(line);
        const std::string_view key = utf8::trim(line.substr(0, eq));
        const auto items = split(utf8::trim(line.substr(eq + 1)), ',');
        if (!std::ranges::all_of(items, valid_item)) return expected_form(line);
        // With channel "beta", "linux=stable,beta" is on and "linux=stable" is not. "off" gets no
        // handling of its own: it is a valid item that matches nothing unless the channel has that
        // name.
        const bool on = std::ranges::any_of(items, [&](std::string_view i) { return i == "on" || i == channel; });
        if (auto stage = Stage::from_key(key)) {
            // A later line for the same stage neither repeats it nor moves it.
            if (on && std::ranges::find(t.stages, *stage) == t.stages.end()) t.stages.push_back(*stage);
            continue;
        }
        bool* flag = flag_of(t, key);
        // Unknown keys fail even when their items would not switch anything on, so a misspelt key
        // shows up on every channel.
        if (flag == nullptr) return fail("toggles: unknown key '" + std::string(key) + "'");
        if (on) *flag = true;
    }
    return t;
}

// Switches not set here stay off; the chain's own `previews` setting is not consulted.
Toggles fallback_toggles(const ChainConfig& chain) {
    Toggles t;
    t.stages = chain.stages;
    t.notify = chain.notify.has_value();
    t.trigger = true;
    return t;
}

// Keeps the chain's id, so Project::chain_of still leads from the placeholder to its chain.
model::Pipeline broken(const ChainConfig& chain, std::string error) {
    model::Pipeline p;
    p.id = chain.id;
    p.name = chain.name;
    p.default_branch = chain.branch;
    p.error = std::move(error);
    return p;
}

}  // namespace tarnwell::chain
