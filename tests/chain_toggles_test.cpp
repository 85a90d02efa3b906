/*
 * Checks toggle parsing, the two results that do not come from a parsed toggles file, the stage
 * keys and the YAML reader for chain settings. Toggle results are flattened to one string by
 * describe(), so a table row can state a success or an error in the same way. The chain tests
 * build a ChainConfig by hand through chain_with(), while the reader tests start from YAML text
 * and compare either a whole struct or the start of an error message. Table rows are independent
 * of each other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "chain/toggles.hpp"
#include "support/ok.hpp"

namespace tarnwell::chain {
namespace {

using ::testing::StartsWith;

// "stages=[a,b] flags=[x,y]" in field order, or "error: <text>".
std::string describe(const Result<Toggles>& r) {
    // The error text is kept whole, so error rows pin its exact wording.
    if (!r) return "error: " + r.error().text();
    std::string out = "stages=[";
    // Stages print in the order held and repeats are not merged; the fallback test relies on this
    // to see macos twice.
    for (std::size_t i = 0; i < r->stages.size(); ++i)
        out += (i ? "," : "") + std::string(r->stages[i].key());
    out += "] flags=[";
    std::string flags;
    // Flags print in the order of the add() calls below, whatever order the input lines had. The
    // comma goes in only once something is there, so notify and trigger give "notify,trigger".
    auto add = [&](bool on, std::string_view name) {
        if (!on) return;
        if (!flags.empty()) flags += ",";
        flags += name;
    };
    add(r->notify, "notify");
    add(r->previews, "previews");
    add(r->preview_deploys, "preview-deploys");
    add(r->store_upload, "store-upload");
    add(r->trigger, "trigger");
    add(r->strict, "strict");
    add(r->airgap_strict, "airgap-strict");
    return out + flags + "]";
}

// Ends just after an opening quote: each row appends the rejected line and the closing quote.
const std::string kExpected = "toggles: expected <key>=<on|off|channel>[,<channel>\xE2\x80\xA6], got '";

TEST(Toggles, ParsesLines) {
    struct Case {
        std::string text, want;
    };
    const std::string all_flags =
        "notify=on\npreviews=on\npreview-deploys=on\nstore-upload=on\ntrigger=on\nstrict=on\nairgap-strict=on";
    // Listed in the reverse of the order Stage::all() gives, and expected back in this same
    // sequence.
    const std::string all_stages =
        "web=on\nbundle=on\nweb-build=on\nandroid=on\nios=on\nlinux=on\nwindows=on\nmacos=on\nairgap=on";
    // Items are compared whole: with channel stable, "stable-1" is well formed but switches
    // nothing on, while "a1-,stable" matches on its second item. Repeated stage lines yield one
    // entry. One bad item spoils its line even after a match, as in "on,OFF". The first failing
    // line decides the error, and the message quotes it without its outer spaces. When editing the
    // rows with byte escapes, note that a hex escape swallows following hex digits, so a key
    // starting with a to f needs a split literal there.
    const std::vector<Case> cases = {
        {"", "stages=[] flags=[]"},
        {"# comment\n\n   \n  # indented comment\r\n", "stages=[] flags=[]"},
        {"macos=on", "stages=[macos] flags=[]"},
        {"web=beta,stable", "stages=[web] flags=[]"},
        {"notify=off\nios=beta", "stages=[] flags=[]"},
        {"trigger = on", "stages=[] flags=[trigger]"},
        {"macos=on\nmacos=on", "stages=[macos] flags=[]"},
        {"android=on\nmacos=on\nmacos=stable\nandroid=stable", "stages=[android,macos] flags=[]"},
        {"macos =on", "stages=[macos] flags=[]"},
        {"macos=off", "stages=[] flags=[]"},
        {"ios=stable-1", "stages=[] flags=[]"},
        {"ios=on-demand", "stages=[] flags=[]"},
        {"ios=a1-,stable", "stages=[ios] flags=[]"},
        {"  linux=on  \r\nwindows=stable\r\n", "stages=[linux,windows] flags=[]"},
        {"\xE2\x80\x83strict\xE2\x80\x83=\xC2\xA0on", "stages=[] flags=[strict]"},
        {all_flags, "stages=[] flags=[notify,previews,preview-deploys,store-upload,trigger,strict,airgap-strict]"},
        {all_stages, "stages=[web,bundle,web-build,android,ios,linux,windows,macos,airgap] flags=[]"},
        // Errors: the "=" split, then the items, then the key.
        {"macos", "error: " + kExpected + "macos'"},
        {"  macos  \n", "error: " + kExpected + "macos'"},
        {"macos=on,OFF", "error: " + kExpected + "macos=on,OFF'"},
        {"macos=on, off", "error: " + kExpected + "macos=on, off'"},
        {"macos=", "error: " + kExpected + "macos='"},
        {"macos=on,", "error: " + kExpected + "macos=on,'"},
        {"macos=1st", "error: " + kExpected + "macos=1st'"},
        {"macos=on_demand", "error: " + kExpected + "macos=on_demand'"},
        {"foo=ON", "error: " + kExpected + "foo=ON'"},
        {"foo=off", "error: toggles: unknown key 'foo'"},
        {" Foo =on", "error: toggles: unknown key 'Foo'"},
        {"=on", "error: toggles: unknown key ''"},
        {"web_build=on", "error: toggles: unknown key 'web_build'"},
        {"macos=on\nbad line\nfoo=on", "error: " + kExpected + "bad line'"},
        {"foo=on\nbad line", "error: toggles: unknown key 'foo'"},
        {"a=b=c", "error: " + kExpected + "a=b=c'"},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ does not stop the loop, so the trace is what tells which input failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(describe(parse_toggles(c.text, "stable")), c.want);
    }
}

TEST(Toggles, ChannelIsMatchedExactly) {
    struct Case {
        std::string_view text, channel, want;
    };
    // One matching item in the list is enough: "nightly,beta" is on for beta. A longer word is no
    // match, so "betas" stays off.
    const Case cases[] = {
        {"web=beta", "beta", "stages=[web] flags=[]"},
        {"web=beta", "stable", "stages=[] flags=[]"},
        {"notify=nightly,beta", "beta", "stages=[] flags=[notify]"},
        {"notify=betas", "beta", "stages=[] flags=[]"},
        // A channel that no item can spell switches only through "on".
        {"notify=beta", "Beta", "stages=[] flags=[]"},
        {"notify=on", "Beta", "stages=[] flags=[notify]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.channel));
        EXPECT_EQ(describe(parse_toggles(c.text, c.channel)), c.want);
    }
}

// Sets only what the fallback and broken-chain tests look at. The notify block has an empty
// recipient list, yet it still counts as present.
ChainConfig chain_with(std::vector<Stage> stages, bool notify) {
    ChainConfig c;
    c.id = "release";
    c.name = "App";
    c.stages = std::move(stages);
    if (notify) c.notify = NotifyTo{{}, "ci@example.com"};
    return c;
}

// Unlike parsed toggles, the repeated macos survives here. The notify flag follows the presence of
// the notify block, and trigger is on even for a chain with no stages.
TEST(Toggles, FallbackKeepsTheChainsStagesAsWritten) {
    EXPECT_EQ(describe(fallback_toggles(chain_with({Stage::macos, Stage::airgap, Stage::macos}, true))),
              "stages=[macos,airgap,macos] flags=[notify,trigger]");
    EXPECT_EQ(describe(fallback_toggles(chain_with({}, false))), "stages=[] flags=[trigger]");
}

TEST(Toggles, BrokenChainIsOneIdlePipeline) {
    ChainConfig c = chain_with({Stage::macos}, true);
    // Differs from the id "release", so default_branch below can only match if it comes from the
    // branch.
    c.branch = "ship";
    const model::Pipeline p = broken(c, "toggles: unknown key 'foo'");
    EXPECT_EQ(p.id, "release");
    EXPECT_EQ(p.name, "App");
    EXPECT_EQ(p.description, "");
    EXPECT_EQ(p.default_branch, "ship");
    // The chain has a macos stage and a notify block, but neither leads to a job.
    EXPECT_TRUE(p.jobs.empty());
    // The outer parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(p.trigger, (model::Trigger{std::nullopt, false, false}));
    EXPECT_EQ(p.error, "toggles: unknown key 'foo'");
    EXPECT_FALSE(p.pull_request_only);
}

TEST(Stage, KeysRoundTripExactly) {
    std::vector<std::string> keys;
    // Each stage goes from key to value by two routes, direct lookup and the YAML reader, and both
    // must agree.
    for (Stage s : Stage::all()) {
        keys.emplace_back(s.key());
        EXPECT_EQ(Stage::from_key(s.key()), s);
        auto read = doc::read_yaml<Stage>(s.key());
        ASSERT_OK(read);
        EXPECT_EQ(*read, s);
    }
    // Pins the order of Stage::all() as well as the spelling; adding or moving a stage means
    // changing this list.
    EXPECT_EQ(keys, (std::vector<std::string>{"airgap", "macos", "windows", "linux", "ios", "android", "web-build",
                                              "bundle", "web"}));
    EXPECT_LT(Stage(Stage::airgap), Stage(Stage::web));
    // Lookup does not fold case, swap underscores for hyphens, trim spaces or accept a prefix.
    for (std::string_view bad : {"MacOS", "web_build", "", " macos", "mac"}) {
        EXPECT_EQ(Stage::from_key(bad), std::nullopt) << bad;
    }
}

// Drops the parsed value. No expected message is a prefix of "ok", so a block that is wrongly
// accepted fails its row.
std::string read_chain(std::string_view yaml) {
    auto r = doc::read_yaml<ChainConfig>(yaml);
    return r ? "ok" : r.error().text();
}

TEST(ChainConfig, ReadsEveryKey) {
    // Optional keys get values other than their defaults, so a key the reader skipped would show
    // up. The unknown reply_to inside notify is ignored, whereas an unknown key at the top level
    // is an error.
    auto r = doc::read_yaml<ChainConfig>(R"(id: rel
name: My App
branch: ship
channel: beta
sequential: true
r2_bucket: bucket
downloads_url: https://dl.example.com
apple_team_id: TEAM
apple_signing_identity: "Developer ID"
apple_api_key_id: KEY
toggles: ci/toggles
stages: [macos, web-build, macos]
previews: false
preview_branch: dev
notify:
  to: [a@example.com, b@example.com]
  from: ci@example.com
  reply_to: ignored@example.com
play_track: beta
play_release_status: completed
edition: onprem
env: {Z: "1", A: two}
secret_env: [S1, S2]
timeouts: {verify: 20, macos: 45}
github_status: false
)");
    ASSERT_OK(r);
    ChainConfig want;
    want.id = "rel";
    want.name = "My App";
    want.branch = "ship";
    want.channel = "beta";
    want.sequential = true;
    want.r2_bucket = "bucket";
    want.downloads_url = "https://dl.example.com";
    want.apple_team_id = "TEAM";
    want.apple_signing_identity = "Developer ID";
    want.apple_api_key_id = "KEY";
    want.toggles = "ci/toggles";
    // Reading keeps both the written order and the repeat.
    want.stages = {Stage::macos, Stage::web_build, Stage::macos};
    want.previews = false;
    want.preview_branch = "dev";
    want.notify = NotifyTo{{"a@example.com", "b@example.com"}, "ci@example.com"};
    want.play_track = "beta";
    want.play_release_status = "completed";
    want.edition = "onprem";
    // The YAML gives Z before A; the entries here are in key order, as are the timeouts below.
    want.env = {{"A", "two"}, {"Z", "1"}};
    want.secret_env = {"S1", "S2"};
    want.timeouts = {{"macos", 45}, {"verify", 20}};
    want.github_status = false;
    EXPECT_EQ(*r, want);
}

TEST(ChainConfig, DefaultsFillWhatIsNotWritten) {
    // These four keys are the required ones; leaving out any of them is an error.
    auto r = doc::read_yaml<ChainConfig>("id: rel\nname: App\nr2_bucket: b\ndownloads_url: u\n");
    ASSERT_OK(r);
    EXPECT_EQ(r->branch, "release");
    EXPECT_EQ(r->channel, "stable");
    EXPECT_FALSE(r->sequential);
    EXPECT_EQ(r->apple_team_id, "");
    EXPECT_EQ(r->toggles, ".teamcity/toggles.properties");
    EXPECT_TRUE(r->stages.empty());
    EXPECT_TRUE(r->previews);
    EXPECT_EQ(r->preview_branch, "main");
    EXPECT_EQ(r->notify, std::nullopt);
    EXPECT_EQ(r->play_track, "internal");
    EXPECT_EQ(r->play_release_status, "draft");
    EXPECT_EQ(r->edition, "cloud");
    EXPECT_TRUE(r->env.empty() && r->secret_env.empty() && r->timeouts.empty());
    EXPECT_TRUE(r->github_status);

    // A notify block needs only from. It then reads as present with no recipients, which differs
    // from the nullopt of an absent block.
    auto n = doc::read_yaml<ChainConfig>("id: r\nname: A\nr2_bucket: b\ndownloads_url: u\nnotify: {from: x}\n");
    ASSERT_OK(n);
    EXPECT_EQ(n->notify, (NotifyTo{{}, "x"}));
}

TEST(ChainConfig, RefusesBadBlocks) {
    // A valid minimum ending in a newline, so a row can append one faulty line and have that be
    // the only error.
    const std::string req = "id: r\nname: A\nr2_bucket: b\ndownloads_url: u\n";
    struct Case {
        std::string yaml, want;
    };
    // Errors below the top level start with the path to the value: the second stage is
    // "stages[1]", counted from zero, and a map entry is "timeouts.verify". Types are not coerced,
    // so a bare yes is a string rather than a boolean, and a quoted "20" is not a number.
    const std::vector<Case> cases = {
        {"name: A\nr2_bucket: b\ndownloads_url: u\n", "missing field `id`"},
        {"id: r\nr2_bucket: b\ndownloads_url: u\n", "missing field `name`"},
        {"id: r\nname: A\ndownloads_url: u\n", "missing field `r2_bucket`"},
        {"id: r\nname: A\nr2_bucket: b\n", "missing field `downloads_url`"},
        {req + "id: again\n", "duplicate field `id`"},
        {req + "notify: {to: [a]}\n", "notify: missing field `from`"},
        {req + "notify: {from: a, from: b}\n", "notify: duplicate field `from`"},
        {req + "stage: [macos]\n",
         "unknown field `stage`, expected one of `id`, `name`, `branch`, `channel`, `sequential`, `r2_bucket`, "
         "`downloads_url`, `apple_team_id`, `apple_signing_identity`, `apple_api_key_id`, `toggles`, `stages`, "
         "`previews`, `preview_branch`, `notify`, `play_track`, `play_release_status`, `edition`, `env`, "
         "`secret_env`, `timeouts`, `github_status`"},
        {req + "stages: [macos, MacOS]\n",
         "stages[1]: unknown variant `MacOS`, expected one of `airgap`, `macos`, `windows`, `linux`, `ios`, "
         "`android`, `web-build`, `bundle`, `web`"},
        {req + "stages: macos\n", "stages: invalid type: string \"macos\", expected a sequence"},
        {req + "sequential: yes\n", "sequential: invalid type: string \"yes\", expected a boolean"},
        {req + "timeouts: {verify: -1}\n", "timeouts.verify: invalid value: integer `-1`, expected u32"},
        {req + "timeouts: {verify: \"20\"}\n", "timeouts.verify: invalid type: string \"20\", expected u32"},
        {req + "notify: [a]\n", "notify: invalid type: sequence, expected struct NotifyTo"},
        {"- id: r\n", "invalid type: sequence, expected struct ChainConfig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        // Only the start is compared, so anything the reader adds after the message does not
        // matter.
        EXPECT_THAT(read_chain(c.yaml), StartsWith(c.want));
    }
}

}  // namespace
}  // namespace tarnwell::chain
