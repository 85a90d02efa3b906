// The admin routes over a real engine and socket: the secret list against a vault played in process, storing
// and removing a secret through the keychain stand-in, the settings, reloads, and the tailnet share through
// the Tailscale stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "api/api.hpp"
#include "base/codec.hpp"
#include "support/api_harness.hpp"
#include "support/http_server.hpp"
#include "support/tailscale.hpp"

namespace tarnwell::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ApiHarness;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

constexpr const char* kList = "/api/v3/secrets/raw";

// Puts & at both ends of the query so that a first, middle or last parameter all match the same
// pattern, and a longer name that merely ends in environment does not. The 13 is the length of
// "&environment=". For a=1&environment=prod the padded text matches at 4, the value starts at 17
// and the next & is at 21, which gives prod. A query without the parameter gives an empty string,
// and the value is returned undecoded.
std::string environment_of(const HttpRequest& r) {
    auto q = "&" + r.query() + "&";
    auto at = q.find("&environment=");
    if (at == std::string::npos) return "";
    auto from = at + 13;
    return q.substr(from, q.find('&', from) - from);
}

// Every test keeps its secrets in a file of its own unless it switches to the keychain stand-in.
class AdminTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Values from the caller's shell or an earlier test would otherwise reach the engine, so
        // they go before anything starts.
        testing::clear_proxy_env();
        ::unsetenv("TARNWELL_INFISICAL_FILE");
        ::unsetenv("FAKE_SECURITY_FAIL");
        // This sets the path without creating the file; h already exists here, because members are
        // built before SetUp runs.
        secrets_file = h.tmp / "secrets.json";
        ::setenv("TARNWELL_SECRETS_FILE", secrets_file.c_str(), 1);
    }
    // Runs even when an ASSERT ends a test early, which is why the variables are cleared here and
    // not at the end of each test body.
    void TearDown() override {
        ::unsetenv("TARNWELL_SECRETS_FILE");
        ::unsetenv("FAKE_SECURITY_DIR");
        ::unsetenv("FAKE_SECURITY_FAIL");
        ::unsetenv("FAKE_SECRET_TOOL_DIR");
        ::unsetenv("FAKE_SECRET_TOOL_FAIL");
    }
    // Replaces the whole file, so entries from an earlier call are gone. Keys are the scope and
    // the name joined by a slash, such as demo/TOKEN. The stream is a temporary and closes at the
    // end of the statement, so the next request finds the complete text.
    void file_secrets(const std::map<std::string, std::string>& entries) {
        std::ofstream(secrets_file) << json(entries).dump();
    }
    // Reads the settings back from disk, which lets a test tell a change that was saved from one
    // held only in the engine's memory. A failed load is recorded as a test failure and gives
    // default settings, so the caller can go on comparing.
    config::Settings saved_settings() {
        auto s = config::Settings::load(h.data);
        EXPECT_TRUE(s.has_value());
        return s ? *s : config::Settings{};
    }

    ApiHarness h;
    fs::path secrets_file;
};

// One secret is looked up twice, first with an empty vault and then with the value in it, while
// the secrets file holds it throughout. The change of origin shows which source wins.
TEST_F(AdminTest, SecretListGroupsRowsAndNeverSendsAValue) {
    HttpServer vault;
    std::map<std::string, std::map<std::string, std::string>> folders;  // environment to secrets
    // Guards folders, which the vault's handler reads while the test body fills it.
    std::mutex folders_mu;
    vault.on("POST", "/api/v1/auth/universal-auth/login",
             HttpReply{200, R"({"accessToken":"t1","expiresIn":600,"tokenType":"Bearer"})"});
    vault.on("GET", kList, [&](const HttpRequest& r) {
        std::lock_guard lock(folders_mu);
        json list = json::array();
        // Indexing adds an empty entry for an environment not seen before, so even a listing
        // writes to the map and needs the lock. Such an environment answers with an empty list,
        // not with an error.
        for (const auto& [k, v] : folders[environment_of(r)])
            list.push_back({{"secretKey", k}, {"secretValue", v}});
        return HttpReply{200, json{{"secrets", list}}.dump()};
    });
    h.serve();
    // Both jobs name TOKEN and only build names PLAIN, so the listing has to merge two uses into
    // one row and keep the other row to a single job.
    h.write_project("demo.yml", testing::project_yaml("demo", h.repo().origin_url(),
                                                      "    - id: build\n      steps: [make]\n      secrets: [TOKEN, "
                                                      "PLAIN]\n    - id: test\n      steps: [make]\n      "
                                                      "secrets: [TOKEN]\n",
                                                      "values:\n  PLAIN: plain-value\ninfisical:\n  project: own-1\n"));
    // The vault's address is known only once it runs, so the identity file is put together here.
    auto identity = h.tmp.write("vault/infisical.env", "INFISICAL_DOMAIN=" + vault.url() +
                                                           "\nINFISICAL_UNIVERSAL_AUTH_CLIENT_ID=id-1\n"
                                                           "INFISICAL_UNIVERSAL_AUTH_CLIENT_SECRET=s3cr3t\n");
    ASSERT_OK(h.e().update_settings([&](config::Settings& s) { s.infisical_file = identity; }));
    ASSERT_EQ(h.call("POST", "/api/reload").status, 200);
    // Written after the reload, so the listing below must look the value up when it is asked. The
    // key has no pipeline part, and the row's origin is accordingly the project, demo.
    file_secrets({{"demo/TOKEN", "keychain-token-value"}});

    auto r = h.call("GET", "/api/secrets?project=demo");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["secrets"], json::parse(R"([
        {"jobs":["build","test"],"name":"TOKEN","origin":"demo","pipeline":"ci"},
        {"jobs":["build"],"name":"PLAIN","origin":"project file","pipeline":"ci"}])"));
    EXPECT_EQ(r.json()["infisical"],
              json({{"domain", vault.url()}, {"error", nullptr}, {"file", identity.string()}, {"shared", false}}));
    // Searches the raw body and not the parsed rows, so a value in any field at all would be
    // noticed.
    EXPECT_EQ(r.body.find("keychain-token-value"), std::string::npos);
    EXPECT_EQ(r.body.find("plain-value"), std::string::npos);

    // The vault now holds the token: the next listing sees it at once, not after the cache's 30 s.
    {
        std::lock_guard lock(folders_mu);
        folders["prod"] = {{"TOKEN", "vault-token-value"}};
    }
    r = h.call("GET", "/api/secrets?project=demo");
    ASSERT_EQ(r.status, 200) << r.body;
    // The secrets file still has demo/TOKEN, so this also shows that the vault comes before it.
    EXPECT_EQ(r.json()["secrets"][0]["origin"], "infisical:prod");
    EXPECT_EQ(r.body.find("vault-token-value"), std::string::npos);
    EXPECT_EQ(vault.count("GET", kList), 2u) << "one listing per request for the one pipeline";

    struct Case {
        std::string query;
        long status;
        std::string body;
    };
    // An unknown project is answered in JSON by the route, while a missing or doubled parameter is
    // answered in plain text when the query is parsed.
    const Case cases[] = {
        {"?project=nope", 404, R"({"error":"no such project"})"},
        {"", 400, "Failed to deserialize query string: missing field `project`"},
        {"?project=demo&project=demo", 400, "Failed to deserialize query string: duplicate field `project`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto a = h.call("GET", "/api/secrets" + c.query);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
    }
}

TEST_F(AdminTest, SetAndRemoveASecretThroughTheKeychain) {
    ::unsetenv("TARNWELL_SECRETS_FILE");
    testing::TempDir keychain;
    ::setenv("FAKE_SECURITY_DIR", keychain.path().c_str(), 1);
    h.open_options.tools.security = fs::path(TW_FAKES_DIR) / "security";
    h.serve();
    // The file name is the hex of the service, a dot and the hex of the account. Hex keeps the
    // slashes of the account from being taken for folders: the 13 characters of demo/ci/TOKEN
    // become 26 digits in one name.
    const auto item = keychain / (codec::hex_encode("tarnwell") + "." + codec::hex_encode("demo/ci/TOKEN"));
    const auto seq = h.engine->changes().value();

    auto r = h.call("PUT", "/api/secrets", "admin", R"({"scope":"demo/ci","name":"TOKEN","value":"s3cret"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(testing::read_file(item), "b64:" + codec::base64_encode("s3cret"));
    EXPECT_EQ(h.engine->changes().value(), seq) << "storing a secret changes nothing the pages show";

    // An empty value is the request to remove: the same route then deletes the item and does not
    // store an empty one.
    r = h.call("PUT", "/api/secrets", "admin", R"({"scope":"demo/ci","name":"TOKEN","value":""})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(fs::exists(item));

    struct Case {
        std::string name, body, fail;
        long status;
        std::string want;
    };
    // Refusals about the content are 400 with a JSON error, and bodies that do not fit the
    // expected shape are 422 with plain text. The scope case needs the R"x( form because its text
    // contains a parenthesis followed by a quote, which would end a plain raw string.
    const Case cases[] = {
        {"bad name", R"({"scope":"shared","name":"1X","value":"v"})", "", 400,
         R"({"error":"'1X' is not a variable name"})"},
        {"bad scope", R"({"scope":"a/b/c","name":"X","value":"v"})", "", 400,
         R"x({"error":"'a/b/c' is not a scope (shared, <project> or <project>/<pipeline>)"})x"},
        {"keychain failure", R"({"scope":"shared","name":"X","value":"v"})", "exit", 400,
         R"({"error":"keychain: security: the keychain is locked"})"},
        {"missing value", R"({"scope":"shared","name":"X"})", "", 422,
         "Failed to deserialize the JSON body into the target type: missing field `value` at line 1 column 2"},
        {"repeated name", R"({"scope":"shared","name":"X","name":"Y","value":"v"})", "", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `name` at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable outlives the round, so each round sets or clears it. Otherwise the failure
        // asked for in the third case would carry over into the two after it.
        if (c.fail.empty())
            ::unsetenv("FAKE_SECURITY_FAIL");
        else
            ::setenv("FAKE_SECURITY_FAIL", c.fail.c_str(), 1);
        auto a = h.call("PUT", "/api/secrets", "admin", c.body);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.want);
    }
}

TEST_F(AdminTest, SetAndRemoveASecretThroughTheSecretService) {
    ::unsetenv("TARNWELL_SECRETS_FILE");
    testing::TempDir keyring;
    ::setenv("FAKE_SECRET_TOOL_DIR", keyring.path().c_str(), 1);
    // With no security program and a secret_tool given, the engine stores through the Secret
    // Service. Both must be in place before h.serve().
    h.open_options.tools.security.clear();
    h.open_options.tools.secret_tool = fs::path(TW_FAKES_DIR) / "secret-tool";
    h.serve();
    // A shared secret has a two-part account, shared/TOKEN, with no project or pipeline in it.
    const auto item = keyring / (codec::hex_encode("tarnwell") + "." + codec::hex_encode("shared/TOKEN"));

    auto r = h.call("PUT", "/api/secrets", "admin", R"({"scope":"shared","name":"TOKEN","value":"s3cret"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(testing::read_file(item), "b64:" + codec::base64_encode("s3cret"));
    r = h.call("PUT", "/api/secrets", "admin", R"({"scope":"shared","name":"TOKEN","value":""})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(fs::exists(item));

    ::setenv("FAKE_SECRET_TOOL_FAIL", "nobus", 1);
    r = h.call("PUT", "/api/secrets", "admin", R"({"scope":"shared","name":"TOKEN","value":"s3cret"})");
    ::unsetenv("FAKE_SECRET_TOOL_FAIL");
    EXPECT_EQ(r.status, 400);
    // The engine puts its own explanation first and keeps the tool's message after it.
    EXPECT_EQ(r.json()["error"],
              "keychain: no Secret Service is running: secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY");
}

TEST_F(AdminTest, SettingsAreClampedAndSaved) {
    h.serve();
    auto r = h.call("GET", "/api/settings");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["data_dir"], h.data.string());
    EXPECT_EQ(r.json()["projects_dir"], (h.data / "projects").string());
    // No vault identity is configured, since SetUp cleared the variable and this test sets no
    // file, and that is told as null.
    EXPECT_EQ(r.json()["infisical"], nullptr);
    EXPECT_EQ(r.json()["settings"], h.e().settings().to_json());

    struct Case {
        std::string body;
        long status;
        std::string error;  // when refused
        std::string key;    // the setting looked at
        json want;          // its value afterwards, in the answer and in the file
    };
    // The order matters, since each row starts from the settings the rows before it left. Numbers
    // are pulled to the nearest bound: keep_runs 1 becomes 5 and 5000 becomes 1000. The refused
    // https:/x row also asks for keep_runs 100, and the 1000 from the third row must survive, so a
    // refused body changes nothing. A null leaves a setting alone, while an empty public_url
    // clears it.
    const Case cases[] = {
        {R"({})", 200, "", "keep_runs", 40},
        {R"({"keep_runs":1})", 200, "", "keep_runs", 5},
        {R"({"keep_runs":5000})", 200, "", "keep_runs", 1000},
        {R"({"poll_seconds":5})", 200, "", "poll_seconds", 10},
        {R"({"poll_seconds":99999})", 200, "", "poll_seconds", 3600},
        {R"({"min_free_gb":900})", 200, "", "min_free_gb", 500},
        {R"({"public_url":"https://ci.example.com//"})", 200, "", "public_url", "https://ci.example.com"},
        {R"({"public_url":"http://ci.example.com"})", 400, "the address must start with https://", "public_url",
         "https://ci.example.com"},
        {R"({"public_url":"HTTPS://ci.example.com"})", 400, "the address must start with https://", "public_url",
         "https://ci.example.com"},
        {R"({"public_url":"https:/x","keep_runs":100})", 400, "the address must start with https://", "keep_runs",
         1000},
        {R"({"public_url":null,"keep_runs":null})", 200, "", "public_url", "https://ci.example.com"},
        {R"({"public_url":""})", 200, "", "public_url", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto a = h.call("PUT", "/api/settings", "admin", c.body);
        ASSERT_EQ(a.status, c.status) << a.body;
        if (c.status == 200) {
            EXPECT_EQ(a.json()["settings"][c.key], c.want);
        } else {
            EXPECT_EQ(a.json()["error"], c.error);
        }
        // Checked after refusals too, so a refused change can have reached neither the engine nor
        // the file.
        EXPECT_EQ(h.e().settings().to_json()[c.key], c.want);
        EXPECT_EQ(saved_settings().to_json()[c.key], c.want);
    }

    auto bad = h.call("PUT", "/api/settings", "admin", R"({"keep_runs":"many"})");
    EXPECT_EQ(bad.status, 422);
    // Only the start is compared, because the rest is the parser's own wording.
    EXPECT_TRUE(bad.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << bad.body;
}

TEST_F(AdminTest, ProjectsDirReloadsWheneverItIsGiven) {
    h.serve();
    auto other = h.tmp / "elsewhere";
    fs::create_directories(other);
    std::ofstream(other / "app.yml") << testing::project_yaml("app", h.repo().origin_url(),
                                                              "    - id: build\n      steps: [make]\n");
    // Goes up by one with each reload, which tells a reload that found the same projects from no
    // reload at all.
    auto generation = [&] { return h.e().projects()->generation; };
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& p : h.e().projects()->projects)
            out.push_back(p.id);
        return out;
    };

    const auto g0 = generation();
    ASSERT_EQ(h.call("PUT", "/api/settings", "admin", R"({"keep_runs":7})").status, 200);
    EXPECT_EQ(generation(), g0) << "no projects_dir, no reload";

    // The spaces around the path are there to be trimmed: the setting must come back as the bare
    // path.
    auto r = h.call("PUT", "/api/settings", "admin", json{{"projects_dir", "  " + other.string() + " "}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["settings"]["projects_dir"], other.string());
    EXPECT_EQ(ids(), std::vector<std::string>{"app"});
    // The top-level projects_dir is the folder in use, so it follows the setting.
    EXPECT_EQ(h.call("GET", "/api/settings").json()["projects_dir"], other.string());

    // The same folder again still reads the files again.
    std::ofstream(other / "more.yml") << testing::project_yaml("more", h.repo().origin_url(),
                                                               "    - id: build\n      steps: [make]\n");
    // Read after more.yml is written and before the request, so the difference of exactly 1
    // belongs to that request.
    const auto g1 = generation();
    ASSERT_EQ(h.call("PUT", "/api/settings", "admin", json{{"projects_dir", other.string()}}.dump()).status, 200);
    EXPECT_EQ(generation(), g1 + 1);
    // The extra parentheses are needed because the macro would otherwise split the braced list at
    // its comma.
    EXPECT_EQ(ids(), (std::vector<std::string>{"app", "more"}));

    // Blank means the data directory's own folder.
    r = h.call("PUT", "/api/settings", "admin", R"({"projects_dir":"   "})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The setting is stored as null and not as a path, and the harness's own demo project is back.
    EXPECT_EQ(r.json()["settings"]["projects_dir"], nullptr);
    EXPECT_EQ(ids(), std::vector<std::string>{"demo"});
}

TEST_F(AdminTest, AFailedSaveIsReportedAndTheChangeStaysInEffect) {
    h.serve();
    // A folder where the file goes: the rename over it fails whatever the user's rights.
    fs::remove(h.data / "config.yml");
    // Anything named config.yml has to be removed first, because folders cannot be created beneath
    // a regular file. The inner folder keeps config.yml from being empty.
    fs::create_directories(h.data / "config.yml" / "in-the-way");
    // Two settings go in one request: keep_runs shows whether the change took effect in memory,
    // and projects_dir would show a reload by changing the list of projects.
    auto r = h.call("PUT", "/api/settings", "admin", R"({"keep_runs":77,"projects_dir":"/nowhere"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(r.json()["error"].get<std::string>().empty()) << r.body;
    EXPECT_EQ(h.e().settings().keep_runs, 77u);
    EXPECT_EQ(h.e().projects()->projects.size(), 1u) << "a failed save reloads nothing";
}

TEST_F(AdminTest, ReloadReportsABrokenFileAndLoadsTheRest) {
    h.serve();
    h.write_project("broken.yml", "id: [unclosed\n");
    h.write_project("second.yml",
                    testing::project_yaml("second", h.repo().origin_url(), "    - id: build\n      steps: [make]\n"));
    // Read after both files are written, so the rise checked below comes from the reload.
    const auto seq = h.engine->changes().value();
    auto r = h.call("POST", "/api/reload");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["ok"], true);
    // Stops the test here if the list is empty, before its first entry is read.
    ASSERT_EQ(r.json()["errors"].size(), 1u) << r.body;
    EXPECT_EQ(r.json()["errors"][0]["file"], "broken.yml") << r.body;
    EXPECT_TRUE(h.e().projects()->find("demo"));
    EXPECT_TRUE(h.e().projects()->find("second"));
    EXPECT_GT(h.engine->changes().value(), seq);

    fs::remove(h.data / "projects" / "broken.yml");
    r = h.call("POST", "/api/reload");
    // The whole body is compared: ok was already true with a broken file present, so only the
    // errors list tells the two reloads apart.
    EXPECT_EQ(r.body, R"({"errors":[],"ok":true})");
}

using testing::FakeTailscale;

const std::string kHost = "box.tail1a2b.ts.net";
// Uses kHost, which is initialised first because it stands above in the same file.
const std::string kShare = "https://" + kHost + ":8710";

// The serve state with sharing on: port 8710 speaks HTTPS, and the root path of the host is passed
// on to the same port on this machine. Each inner pair that starts with a string becomes a key and
// its value, which is why the braces are doubled.
json served() {
    return {{"TCP", {{"8710", {{"HTTPS", true}}}}},
            {"Web", {{kHost + ":8710", {{"Handlers", {{"/", {{"Proxy", "http://127.0.0.1:8710"}}}}}}}}}};
}

TEST_F(AdminTest, SharingThroughTheTailnet) {
    FakeTailscale fake;
    // The name ends in a dot here, as DNS names may, while the answers below must give the host
    // without it.
    fake.put_json("status.json", {{"BackendState", "Running"}, {"Self", {{"DNSName", kHost + "."}}}});
    fake.put_json("serve.json", json::object());
    fake.put_json("after-serve.json", served());
    fake.put_json("after-off.json", json::object());
    h.open_options.tools.tailscale = {fake.program()};
    h.serve();
    // The address is given even while nothing is served, so url is the same in both states.
    const json off = {{"error", nullptr}, {"funnel", false}, {"host", kHost}, {"serving", false}, {"url", kShare}};
    json on = off;
    on["serving"] = true;

    EXPECT_EQ(h.call("GET", "/api/tailnet").body, json({{"tailnet", off}}).dump());

    struct Case {
        std::string name;
        std::string public_url;  // before
        bool serving;
        json want;
        std::string public_url_after;
    };
    // The share address is written only when sharing goes on and no address is set. Turning it off
    // does not clear the address, even when it is the share's own.
    const Case cases[] = {
        {"on fills an empty address", "", true, on, kShare},
        {"off leaves it", kShare, false, off, kShare},
        {"on never replaces one that is set", "https://ci.example.com", true, on, "https://ci.example.com"},
        {"off with none set", "", false, off, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets its own starting address, so what the case before left there does not
        // count.
        ASSERT_OK(h.e().update_settings([&](config::Settings& s) { s.public_url = c.public_url; }));
        auto r = h.call("POST", "/api/tailnet", "admin", json{{"serving", c.serving}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json(), json({{"tailnet", c.want}}));
        EXPECT_EQ(h.e().settings().public_url, c.public_url_after);
        EXPECT_EQ(saved_settings().public_url, c.public_url_after);
    }

    // Serving that never starts is refused with what is wrong, and the address stays empty.
    fake.put_json("after-serve.json", json::object());
    // The last case left sharing off and the address empty, so this request starts from a clean
    // state and has to find out for itself that serving did not begin.
    auto r = h.call("POST", "/api/tailnet", "admin", R"({"serving":true})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"],
              "the port is not being served; if HTTPS certificates are off, enable them at "
              "https://login.tailscale.com/admin/dns");
    EXPECT_EQ(h.e().settings().public_url, "");

    // Tailscale's own trouble is part of the state, never a failed read.
    fake.fail("status", "the daemon is gone");
    r = h.call("GET", "/api/tailnet");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["tailnet"]["error"], "tailscale status failed: the daemon is gone");

    // Tailscale is still failing at this point, yet the answer is about the body, which is read
    // first.
    EXPECT_EQ(h.call("POST", "/api/tailnet", "admin", R"({})").body,
              "Failed to deserialize the JSON body into the target type: missing field `serving` at line 1 column 2");
}

}  // namespace
}  // namespace tarnwell::api
