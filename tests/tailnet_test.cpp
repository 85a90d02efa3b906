#include "tailnet/tailnet.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "support/children.hpp"
#include "support/git_repo.hpp"
#include "support/ok.hpp"
#include "support/tailscale.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarnwell::tailnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tarnwell::testing::await_sync;
using tarnwell::testing::read_file;
using tarnwell::testing::TempDir;

// The JSON keys, proxy addresses and expected commands below spell this port out as 8080, so it
// can't be changed here alone.
constexpr std::uint16_t kPort = 8080;
// Without a final dot, as the keys of the serve status have it; `running` adds the dot that the
// name carries in the status.
const std::string kHost = "box.tail1a2b.ts.net";

// A serve status in which `host` forwards HTTPS on 8080 to `proxy`. Three parts have to agree for
// the port to count as served: the HTTPS flag under `TCP`, the host and port key under `Web`, and
// the proxy target of its "/" handler. The cases below spoil one at a time.
json served(const std::string& host, const std::string& proxy = "http://127.0.0.1:8080", bool funnel = false) {
    json j = {{"TCP", {{"8080", {{"HTTPS", true}}}}},
              {"Web", {{host + ":8080", {{"Handlers", {{"/", {{"Proxy", proxy}}}}}}}}}};
    // Left out altogether when funnel is off, so the usual cases cover a missing key; `funnel_off`
    // covers an explicit false.
    if (funnel) j["AllowFunnel"] = {{host + ":8080", true}};
    return j;
}

// The default name ends in a dot, and the wanted hosts have none, so the probe has to strip it. An
// empty `dns` stands for a machine without a name.
json running(const std::string& dns = kHost + ".") {
    return {{"BackendState", "Running"}, {"Self", {{"DNSName", dns}}}};
}

// The wanted pair is serving, then funnel. The two are judged apart: a funnel entry counts even
// when nothing is served.
TEST(ServeState, ReadsTheServeStatus) {
    struct Case {
        std::string name;
        json status;
        std::optional<std::string> host;
        std::pair<bool, bool> want;
    };
    json other_port = served(kHost, "http://127.0.0.1:9090");
    json not_https = served(kHost);
    not_https["TCP"]["8080"]["HTTPS"] = false;
    json https_text = served(kHost);
    // The text "true" must not pass for the boolean; `wrong_types` asks the same of the funnel
    // flag.
    https_text["TCP"]["8080"]["HTTPS"] = "true";
    json funnel_only = {{"AllowFunnel", {{kHost + ":8080", true}}}};
    json funnel_off = served(kHost);
    funnel_off["AllowFunnel"] = {{kHost + ":8080", false}};
    json wrong_types = {{"TCP", json::array({1})}, {"Web", "x"}, {"AllowFunnel", {{kHost + ":8080", "true"}}}};
    json longer_port = served(kHost);
    // The `TCP` entry for 8080 stays valid, so only the `Web` key can decide. With no host given
    // the key is matched by its port, and ":18080" ends in "8080" but not in ":8080", so it must
    // not match.
    longer_port["Web"] = {{kHost + ":18080", longer_port["Web"][kHost + ":8080"]}};
    json proxy_number = served(kHost);
    proxy_number["Web"][kHost + ":8080"]["Handlers"]["/"]["Proxy"] = 8080;
    const Case cases[] = {
        {"served", served(kHost), kHost, {true, false}},
        {"trailing slashes", served(kHost, "http://127.0.0.1:8080//"), kHost, {true, false}},
        {"forwards elsewhere", other_port, kHost, {false, false}},
        {"not https", not_https, kHost, {false, false}},
        {"https as text", https_text, kHost, {false, false}},
        {"other host", served("other.ts.net"), kHost, {false, false}},
        {"any host without one", served("other.ts.net"), std::nullopt, {true, false}},
        {"port is only the end of another", longer_port, std::nullopt, {false, false}},
        {"served with funnel", served(kHost, "http://127.0.0.1:8080", true), kHost, {true, true}},
        {"funnel without serving", funnel_only, kHost, {false, true}},
        {"funnel false", funnel_off, kHost, {true, false}},
        {"wrong types", wrong_types, kHost, {false, false}},
        {"proxy not a text", proxy_number, kHost, {false, false}},
        {"empty", json::object(), kHost, {false, false}},
        {"not an object", json::array(), std::nullopt, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serve_state(c.status, c.host, kPort), c.want);
    }
}

using tarnwell::testing::FakeTailscale;

// The stand-in behind a candidate where there is none.
Cli cli_of(const FakeTailscale& fake, std::chrono::milliseconds limit = 20s) {
    // The limit is how long a call may take before it counts as unanswered; only the test of a
    // hanging program shortens it.
    return Cli{{fake.missing(), fake.program()}, limit};
}

TEST(Tailnet, FindsTheProgram) {
    TempDir dir;
    fs::create_directories(dir / "folder");
    dir.write("file", "");
    struct Case {
        std::vector<fs::path> candidates;
        std::optional<fs::path> want;
    };
    // The first candidate that exists wins. The folder is taken although a file follows it, so
    // existence is the whole test, and an empty list gives none.
    const Case cases[] = {
        {{dir / "none", dir / "file"}, dir / "file"},
        {{dir / "folder", dir / "file"}, dir / "folder"},
        {{dir / "none"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(binary(Cli{c.candidates}), c.want);
#ifdef __linux__
    auto defaults = Cli::from(Tools{}).candidates;
    EXPECT_NE(std::find(defaults.begin(), defaults.end(), fs::path("/usr/bin/tailscale")), defaults.end());
#endif
}

// The wanted record lists host, url, serving, funnel and error. An error doesn't clear the rest: a
// stopped Tailscale keeps its host, url and both flags.
TEST(Tailnet, ProbeStates) {
    struct Case {
        std::string name;
        std::optional<std::string> status;  // status.json; none: the status call fails
        std::string serve;                  // serve.json
        std::string fail_serve;             // when set, "serve status" fails with this text
        Tailnet want;
    };
    // Built from the name and port alone, so it is expected even where the port isn't served.
    const std::string url = "https://" + kHost + ":8080";
    // With an empty name there is no host to compare, so serving is still true for whatever host
    // the serve status lists. When both calls have a problem, the one from the status is kept:
    // "Tailscale is starting" wins over "boom".
    const Case cases[] = {
        {"running and served", running().dump(), served(kHost).dump(), "", {kHost, url, true, false, std::nullopt}},
        {"running, not served", running().dump(), "{}", "", {kHost, url, false, false, std::nullopt}},
        {"banner before the json", "hello there\n" + running().dump(), "{}", "", {kHost, url, false, false, {}}},
        {"several final dots", running(kHost + "..").dump(), "{}", "", {kHost, url, false, false, {}}},
        {"stopped keeps the host",
         R"({"BackendState":"Stopped","Self":{"DNSName":")" + kHost + R"(."}})",
         served(kHost, "http://127.0.0.1:8080", true).dump(),
         "",
         {kHost, url, true, true, "Tailscale is stopped"}},
        {"needs login",
         R"({"BackendState":"NeedsLogin"})",
         "{}",
         "",
         {{}, {}, false, false, "Tailscale isn't signed in"}},
        {"no state", R"({"BackendState":"NoState"})", "{}", "", {{}, {}, false, false, "Tailscale isn't signed in"}},
        {"no backend state", R"({"Self":{}})", "{}", "", {{}, {}, false, false, "Tailscale isn't running"}},
        {"backend state a number",
         R"({"BackendState":3})",
         "{}",
         "",
         {{}, {}, false, false, "Tailscale isn't running"}},
        {"empty name", running("").dump(), served(kHost).dump(), "", {{}, {}, true, false, std::nullopt}},
        {"status fails", std::nullopt, "{}", "", {{}, {}, false, false, "tailscale status failed: no status"}},
        {"serve status fails",
         running().dump(),
         "{}",
         "boom\n",
         {kHost, url, false, false, "tailscale serve failed: boom"}},
        {"serve status fails after another problem",
         R"({"BackendState":"Starting"})",
         "{}",
         "boom",
         {{}, {}, false, false, "Tailscale is starting"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTailscale fake;
        // Without this file the status call fails, and its text "no status" ends up in the error.
        if (c.status) fake.put("status.json", *c.status);
        fake.put("serve.json", c.serve);
        if (!c.fail_serve.empty()) fake.put("fail-serve-status", c.fail_serve);
        EXPECT_EQ(await_sync(probe(cli_of(fake), kPort)), c.want);
    }
}

TEST(Tailnet, ProbeProblemsOfTheProgram) {
    auto not_installed = await_sync(probe(Cli{{"/nonexistent/tailscale"}}, kPort));
    EXPECT_EQ(not_installed, (Tailnet{{}, {}, false, false, "Tailscale isn't installed"}));

    FakeTailscale fake;
    // JSON cut off after the key, so the call itself succeeds and only the parsing fails.
    fake.put("status.json", "{\"BackendState\": ");
    auto bad = await_sync(probe(cli_of(fake), kPort));
    ASSERT_TRUE(bad.error);
    // Just the prefix is compared, as the rest of the message is left open.
    EXPECT_TRUE(bad.error->starts_with("tailscale status: ")) << *bad.error;
    EXPECT_FALSE(bad.host);
}

TEST(Tailnet, FailureTextDropsBlankLinesAndTheVersionWarning) {
    struct Case {
        std::string fail_text;
        std::string want;
    };
    // Lines are trimmed, blank ones dropped and the rest joined by one space: of the four lines in
    // the first case, two remain, as "line one line two". When nothing remains, the message ends
    // after the colon and its space.
    const Case cases[] = {
        {"line one\n\n \t\nline two  \n", "tailscale status failed: line one line two"},
        {"", "tailscale status failed: "},
        {"Warning: client version is old\n", "tailscale status failed: "},
        {"  indented\n", "tailscale status failed: indented"},
        {"first\r\nsecond\r\n", "tailscale status failed: first second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail_text);
        FakeTailscale fake;
        // Set for every case, and no wanted text shows a trace of it.
        fake.put("warn", "");
        fake.put("fail-status", c.fail_text);
        auto r = await_sync(cli(cli_of(fake), {"status", "--json"}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.want);
    }
}

TEST(Tailnet, HangingProgramDidNotAnswerAndLeavesNothingBehind) {
    FakeTailscale fake;
    fake.put_json("status.json", running());
    fake.put("hang-status", "");
    // The short limit makes the call give up on the hanging program after half a second.
    auto t = await_sync(probe(cli_of(fake, 500ms), kPort));
    EXPECT_EQ(t.error, "tailscale status did not answer");
    pid_t child = 0;
    std::istringstream(fake.state("hang.pid")) >> child;
    // Zero must be ruled out before the polling: to `kill` and `waitpid` it means the caller's own
    // process group, so the check would never see the process gone.
    ASSERT_GT(child, 0);
    EXPECT_TRUE(tarnwell::testing::wait_until([&] {
        // A killed child stays a zombie until it is reaped, and `kill` with signal 0 still
        // succeeds on a zombie. Each poll therefore reaps first, without blocking, and then asks
        // whether the process exists.
        int status;
        ::waitpid(child, &status, WNOHANG);
        return ::kill(child, 0) != 0;
    }));
}

TEST(Tailnet, SetServing) {
    struct Case {
        std::string name;
        json status;
        json serve;  // before
        // The serve status to be found after the matching command has run. "serving never starts"
        // sets none: the command succeeds, yet the result is an error, because the state is read
        // again afterwards.
        std::optional<json> after_serve, after_off, after_funnel_off;
        std::map<std::string, std::string> fails;
        bool want;
        std::vector<std::string> commands;
        std::string want_result;  // "error: ..." or the answer's url and flags
    };
    const json on = served(kHost);
    const json on_funnel = served(kHost, "http://127.0.0.1:8080", true);
    // An empty object, as the serve status has it when nothing is served; a plain `json{}` would
    // be null.
    const json off = json::object();
    const std::string serve_cmd = "serve --bg --https=8080 http://127.0.0.1:8080";
    const std::string url = "https://" + kHost + ":8080";
    // Funnel is switched off before serving is touched, and if that fails nothing further runs.
    // After it the serve command is still sent, even where the status already shows the port
    // served. A missing name stops only switching on, before any command; switching off goes
    // through and gives "- -". A stopped Tailscale is reported as such rather than as a missing
    // name.
    const Case cases[] = {
        {"switch on", running(), off, on, {}, {}, {}, true, {serve_cmd}, url + " serving"},
        {"already on", running(), on, {}, {}, {}, {}, true, {}, url + " serving"},
        {"switch off", running(), on, {}, off, {}, {}, false, {"serve --https=8080 off"}, url + " -"},
        {"already off", running(), off, {}, {}, {}, {}, false, {}, url + " -"},
        {"funnel on, switch on",
         running(),
         on_funnel,
         on,
         {},
         on,
         {},
         true,
         {"funnel --https=8080 off", serve_cmd},
         url + " serving"},
        {"funnel on, switch off",
         running(),
         on_funnel,
         {},
         off,
         on,
         {},
         false,
         {"funnel --https=8080 off", "serve --https=8080 off"},
         url + " -"},
        {"funnel stays",
         running(),
         on_funnel,
         on_funnel,
         on_funnel,
         on_funnel,
         {},
         false,
         {"funnel --https=8080 off", "serve --https=8080 off"},
         "error: Funnel is still exposing the port to the internet: run 'tailscale serve reset' by hand"},
        {"serving never starts",
         running(),
         off,
         {},
         {},
         {},
         {},
         true,
         {serve_cmd},
         "error: the port is not being served; if HTTPS certificates are off, enable them at "
         "https://login.tailscale.com/admin/dns"},
        {"no name",
         running(""),
         off,
         on,
         {},
         {},
         {},
         true,
         {},
         "error: Tailscale is not reporting this machine's name (is MagicDNS on?)"},
        {"stopped, no name",
         json{{"BackendState", "Stopped"}},
         off,
         on,
         {},
         {},
         {},
         true,
         {},
         "error: Tailscale is stopped"},
        {"no name but switching off", running(""), off, {}, {}, {}, {}, false, {}, "- -"},
        {"serve fails",
         running(),
         off,
         {},
         {},
         {},
         {{"serve", "cert error\n"}},
         true,
         {serve_cmd},
         "error: tailscale serve failed: cert error"},
        {"funnel command fails",
         running(),
         on_funnel,
         {},
         {},
         {},
         {{"funnel", "denied\n"}},
         false,
         {"funnel --https=8080 off"},
         "error: tailscale funnel failed: denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTailscale fake;
        fake.put_json("status.json", c.status);
        fake.put_json("serve.json", c.serve);
        if (c.after_serve) fake.put_json("after-serve.json", *c.after_serve);
        if (c.after_off) fake.put_json("after-off.json", *c.after_off);
        if (c.after_funnel_off) fake.put_json("after-funnel-off.json", *c.after_funnel_off);
        // The key is the subcommand, so "serve" gives `fail-serve`, which is distinct from
        // `fail-serve-status`: the change fails while the probes before it still work.
        for (const auto& [cmd, text] : c.fails)
            fake.put("fail-" + cmd, text);
        auto r = await_sync(set_serving(cli_of(fake), kPort, c.want));
        // Flattens the answer into one text: the url or "-", then "serving" or "-", then "funnel"
        // if it is on. So "- -" is no url and not serving.
        std::string got = r ? r->url.value_or("-") + (r->serving ? " serving" : " -") + (r->funnel ? " funnel" : "")
                            : "error: " + r.error().text();
        EXPECT_EQ(got, c.want_result);
        // Compared in order. The status calls aren't in this list, which is why it is empty for
        // "already on".
        EXPECT_EQ(fake.commands(), c.commands);
    }
}

TEST(Tailnet, SwitchOnWhenServedRunsOnlyTheTwoProbes) {
    FakeTailscale fake;
    fake.put_json("status.json", running());
    fake.put_json("serve.json", served(kHost));
    auto r = await_sync(set_serving(cli_of(fake), kPort, true));
    ASSERT_OK(r);
    // One status call and one serve status call: with nothing to change, the state isn't read a
    // second time.
    EXPECT_EQ(fake.probes(), 2);
    EXPECT_TRUE(fake.commands().empty());
}

TEST(Tailnet, RecordAsJson) {
    Tailnet t{kHost, "https://" + kHost + ":8080", true, false, std::nullopt};
    // The keys come out in alphabetical order because nlohmann's objects are sorted, not in the
    // order of the record. A missing error is written as null rather than left out.
    EXPECT_EQ(to_json(t).dump(), R"({"error":null,"funnel":false,"host":")" + kHost +
                                     R"(","serving":true,"url":"https://)" + kHost + R"(:8080"})");
}

}  // namespace
}  // namespace tarnwell::tailnet
