// Job secrets from the vault, the vault's sign-in status, a project's GitHub token and commit statuses,
// against in-process servers playing the vault and GitHub.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/children.hpp"
#include "support/engine_fixture.hpp"
#include "support/http_server.hpp"
#include "support/ok.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using engine::RemoteSecret;

// The two vault calls the tests answer: a POST here to sign in, then a GET on the path below for
// each folder listed.
constexpr const char* kLogin = "/api/v1/auth/universal-auth/login";
constexpr const char* kList = "/api/v3/secrets/raw";

// Builds the vault's listing reply, an array of key and value objects under "secrets". The list
// starts as an explicit array, so an empty folder gives [] and not null.
std::string secrets_json(const std::map<std::string, std::string>& entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [k, v] : entries)
        list.push_back({{"secretKey", k}, {"secretValue", v}});
    return nlohmann::json{{"secrets", list}}.dump();
}

// The value of one query parameter, as sent (the tests use names without escapes).
std::string query_param(const HttpRequest& r, const std::string& name) {
    // The added ampersands let the first and last parameters match like those in between, and keep
    // a name from matching the end of a longer one. For "a=1&bc=2" and "bc", the match is at 4,
    // the value starts at 4 + 2 + 2 = 8 and ends at the ampersand at 9. A missing parameter gives
    // "", the same as an empty one.
    auto q = "&" + r.query() + "&";
    auto at = q.find("&" + name + "=");
    if (at == std::string::npos) return "";
    auto from = at + name.size() + 2;
    return q.substr(from, q.find('&', from) - from);
}

class JobSecretsTest : public ::testing::Test {
protected:
    // Prepares the surroundings but does not open the engine: a test first adds what it needs to
    // extra_env and then calls open(). The vault answers from the start, while GitHub's replies
    // are set by the tests that post.
    void SetUp() override {
        clear_proxy_env();
        // No identity file is found unless the settings name one.
        f.use_secrets_file();
        // gh stands in on the login environment's PATH (the logging git's folder comes first there).
        auto gh = f.tmp / "gitlog" / "bin" / "gh";
        fs::copy_file(fs::path(TW_FAKES_SRC) / "gh.sh", gh);
        fs::permissions(gh, fs::perms::owner_all);
        f.extra_env["FAKE_GH_LOG"] = (f.tmp / "gh.log").string();
        f.extra_env["FAKE_GH_TOKEN"] = "gho_from_cli";

        vault.on("POST", kLogin, HttpReply{200, R"({"accessToken":"t1","expiresIn":600,"tokenType":"Bearer"})"});
        // Looks the folder up when the request arrives, so a test can change folders between
        // calls. A folder that is not listed answers 500, which means that an empty one has to be
        // entered as {}.
        vault.on("GET", kList, [this](const HttpRequest& r) {
            auto it = folders.find(query_param(r, "workspaceId") + "|" + query_param(r, "environment"));
            if (it == folders.end()) return HttpReply{500, R"({"message":"boom"})"};
            return HttpReply{200, secrets_json(it->second)};
        });
    }

    // A job of a live run of "demo" at commit abc123 whose status context is "ci/build".
    static std::pair<store::Run, store::Job> live_status_job() {
        store::Run run;
        run.project = "demo";
        run.sha = "abc123";
        run.live = true;
        store::Job job;
        auto spec = std::make_shared<model::JobSpec>();
        spec->status_context = "ci/build";
        job.spec = spec;
        return {run, job};
    }

    // The extra text is added to the project's YAML. An empty repo stands for the fixture's own
    // repository, which is not on GitHub; tests that need a token or a status pass a GitHub
    // address, from which the project's GitHub repository is taken.
    void open(const std::string& project_extra, std::string repo = "",
              std::chrono::milliseconds tool_timeout = Tools{}.timeout) {
        if (repo.empty()) repo = f.repo().origin_url();
        f.write_project("demo.yaml",
                        project_yaml("demo", repo, "    - id: build\n      steps: [make]\n", project_extra));
        engine::Options o;
        o.tools.github_api = github.url();
        o.tools.timeout = tool_timeout;
        f.open(o);
    }
    // Needs open() first, because the path of the file goes into the settings of the running
    // engine. Without shared, the line naming the shared project is left out, and so there is no
    // shared folder to list.
    void identity(const std::string& domain, bool shared = true, const std::string& client = "id-1") {
        std::string text = "INFISICAL_DOMAIN=" + domain + "\nINFISICAL_UNIVERSAL_AUTH_CLIENT_ID=" + client +
                           "\nINFISICAL_UNIVERSAL_AUTH_CLIENT_SECRET=s3cr3t\n";
        if (shared) text += "INFISICAL_SHARED_PROJECT_ID=shared-1\n";
        auto path = f.tmp.write("vault/infisical.env", text);
        auto saved = f.e().update_settings([&](config::Settings& s) { s.infisical_file = path; });
        ASSERT_OK(saved);
    }
    // Replaces the whole file, so entries from an earlier call are gone; keychain({}) empties it.
    // The stream is a temporary and is closed, with its text written, at the end of the statement.
    void keychain(const std::map<std::string, std::string>& entries) {
        std::ofstream(f.tmp / "secrets.json") << nlohmann::json(entries).dump();
    }
    config::Project project() { return *f.e().projects()->find("demo"); }
    // Asks for the pipeline "ci", which kInfisicalBlock maps to the environment "staging".
    engine::RemoteSecrets remote() { return f.run(f.e().loops().local().remote_secrets(project(), "ci")); }
    std::size_t gh_runs() const {
        auto text = read_file(f.tmp / "gh.log");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    EngineFixture f;
    HttpServer vault, github;
    std::map<std::string, std::map<std::string, std::string>> folders;  // "project|environment" to secrets
};

constexpr const char* kInfisicalBlock = "infisical:\n  project: own-1\n  environments:\n    ci: staging\n";

// Both folders are listed and merged by key, and the project's own value wins: B is in both and
// comes out as own-b. The origin beside each value names the folder it came from.
TEST_F(JobSecretsTest, RemoteSecretsMergeTheSharedAndTheProjectFolder) {
    open(kInfisicalBlock);
    EXPECT_TRUE(remote().secrets.empty()) << "no identity file, no vault";
    EXPECT_EQ(vault.requests().size(), 0u);

    identity(vault.url());
    folders["shared-1|prod"] = {{"A", "shared-a"}, {"B", "shared-b"}};
    folders["own-1|staging"] = {{"B", "own-b"}, {"C", "own-c"}};
    auto got = remote();
    const std::map<std::string, RemoteSecret> want = {{"A", {"shared-a", "infisical:shared"}},
                                                      {"B", {"own-b", "infisical:staging"}},
                                                      {"C", {"own-c", "infisical:staging"}}};
    EXPECT_EQ(got.secrets, want);
    EXPECT_EQ(got.warning, std::nullopt);
    // Request 0 is the sign-in and request 1 the shared folder's listing, which goes out before
    // the project's. The path is compared as sent, with its slash escaped.
    auto shared_list = vault.requests()[1];
    EXPECT_EQ(query_param(shared_list, "secretPath"), "%2Fci");
}

// One source failing must not lose the other's secrets: C still arrives, and the failure is told
// in the warning.
TEST_F(JobSecretsTest, AFailingSourceBecomesTheWarningAndTheOtherStillCounts) {
    open(kInfisicalBlock);
    identity(vault.url());
    folders["own-1|staging"] = {{"C", "own-c"}};  // the shared folder answers 500
    auto got = remote();
    EXPECT_EQ(got.secrets, (std::map<std::string, RemoteSecret>{{"C", {"own-c", "infisical:staging"}}}));
    ASSERT_TRUE(got.warning);
    EXPECT_TRUE(got.warning->ends_with("; the keychain stands in for the keys it holds")) << *got.warning;
    // The client secret from the identity file must not leak into a text that people get to read.
    EXPECT_EQ(got.warning->find("s3cr3t"), std::string::npos);
}

TEST_F(JobSecretsTest, AnUnreadableIdentityTurnsTheVaultOffWithItsMessage) {
    open(kInfisicalBlock);
    identity("http://vault.example.com");  // plain http to another machine may not carry the secret
    auto got = remote();
    EXPECT_TRUE(got.secrets.empty());
    ASSERT_TRUE(got.warning);
    ASSERT_TRUE(got.warning->starts_with("Infisical is not used: ")) << *got.warning;
    // The status reports the same reason without the prefix, so the prefix is cut off before the
    // two are compared.
    auto reason = got.warning->substr(std::string("Infisical is not used: ").size());

    auto status = f.run(f.e().infisical_status());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->error, reason);
    // The file does name a shared project, yet nothing from an identity that was refused is
    // reported, apart from the file's path and the reason.
    EXPECT_EQ(status->domain, "");
    EXPECT_FALSE(status->shared);
    EXPECT_EQ(status->file, (f.tmp / "vault/infisical.env").string());
    // Neither the secrets nor the status may contact the vault with an identity that was refused.
    EXPECT_EQ(vault.requests().size(), 0u);
}

TEST_F(JobSecretsTest, InfisicalStatusSignsIn) {
    open("");
    EXPECT_EQ(f.run(f.e().infisical_status()), std::nullopt) << "no identity file";
    identity(vault.url(), false);
    auto ok = f.run(f.e().infisical_status());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->domain, vault.url());
    EXPECT_FALSE(ok->shared);
    EXPECT_EQ(ok->error, std::nullopt);
    // The missing error is written as null rather than left out, so readers of the JSON always
    // find the key.
    EXPECT_EQ(engine::to_json(*ok).dump(),
              R"({"domain":")" + vault.url() + R"(","error":null,"file":")" + ok->file + R"(","shared":false})");

    vault.on("POST", kLogin, HttpReply{401, R"({"message":"bad client"})"});
    identity(vault.url(), true, "id-2");  // another client: a real sign-in
    auto bad = f.run(f.e().infisical_status());
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->shared);
    ASSERT_TRUE(bad->error);
    EXPECT_NE(bad->error->find("401"), std::string::npos) << *bad->error;
}

// The token is looked for in the vault, then in the keychain, then with gh. The steps take the
// sources away one after another, and gh_runs() shows that gh is not started while a secret is
// found.
TEST_F(JobSecretsTest, GithubTokenTakesTheNamedSecretThenGh) {
    open(std::string(kInfisicalBlock) + "github:\n  token: GH_TOKEN\n", "https://github.com/acme/demo.git");
    keychain({{"demo/GH_TOKEN", "from-keychain"}});
    // No identity is set yet, so the vault plays no part here.
    EXPECT_EQ(f.run(f.e().loops().local().github_token(project(), "ci")), "from-keychain");

    identity(vault.url());
    // Entered as empty on purpose, since a folder missing from the map would answer 500.
    folders["shared-1|prod"] = {};
    folders["own-1|staging"] = {{"GH_TOKEN", "from-vault"}};
    f.e().forget_vault();
    EXPECT_EQ(f.run(f.e().loops().local().github_token(project(), "ci")), "from-vault") << "the vault wins over the keychain";

    folders["own-1|staging"] = {};
    // Listings are cached, so without this the old value could still be given after the folder was
    // emptied.
    f.e().forget_vault();
    keychain({});
    EXPECT_EQ(gh_runs(), 0u);
    EXPECT_EQ(f.run(f.e().loops().local().github_token(project(), "ci")), "gho_from_cli") << "found nowhere: gh";
    EXPECT_EQ(gh_runs(), 1u);
}

TEST_F(JobSecretsTest, GhsAnswerIsKeptForFiveMinutesEvenWhenEmpty) {
    // Set before open(), so that gh fails from its first run. The project names no token, which
    // leaves gh as the source.
    f.extra_env["FAKE_GH_EXIT"] = "1";  // signed out
    open("", "https://github.com/acme/demo.git");
    EXPECT_EQ(f.run(f.e().loops().local().github_token(project(), "ci")), std::nullopt);
    // At 299 seconds the kept answer still holds; one more second makes 300, and gh is asked
    // again. The limit itself thus already counts as expired.
    f.clock->advance(std::chrono::seconds(299));
    EXPECT_EQ(f.run(f.e().loops().local().github_token(project(), "ci")), std::nullopt);
    EXPECT_EQ(gh_runs(), 1u) << "the empty answer was remembered";
    f.clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(f.run(f.e().loops().local().github_token(project(), "ci")), std::nullopt);
    EXPECT_EQ(gh_runs(), 2u);
}

TEST_F(JobSecretsTest, AGhThatHangsIsKilledAtTheLimitAndNoStatusWaitsForIt) {
    // GitHub would accept the status, so the missing request below can only come from the missing
    // token.
    github.on("POST", "/repos/acme/demo/statuses/abc123", HttpReply{201, "{}"});
    // The hold file is never removed: gh waits until it is killed.
    auto hold = f.tmp.write("gh.hold", "");
    f.extra_env["FAKE_GH_HOLD"] = hold.string();
    // A limit of 250 milliseconds keeps the test short, as gh itself would wait without end.
    open("", "https://github.com/acme/demo.git", std::chrono::milliseconds(250));
    auto [run, job] = live_status_job();

    f.run(f.e().loops().local().status_to_github(project(), run, job, "success", "passed"));
    EXPECT_EQ(github.requests().size(), 0u) << "no token, no status";
    std::istringstream pids(read_file(hold.string() + ".pids"));
    for (pid_t pid; pids >> pid;) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(gone_now(pid)) << "killed and reaped before the answer";
    }
    // Like a signed-out gh, the one that hung is not asked again for five minutes.
    auto runs = gh_runs();
    EXPECT_EQ(f.run(f.e().loops().local().github_token(project(), "ci")), std::nullopt);
    EXPECT_EQ(gh_runs(), runs);
}

// A status needs a live run, a GitHub repository and a context. Each of the first three cases
// takes one of these away, and the last has them all.
TEST_F(JobSecretsTest, StatusesGoOnlyForLiveRunsOfGithubProjectsWithAContext) {
    github.on("POST", "/repos/acme/demo/statuses/abc123", HttpReply{201, "{}"});
    open("", "https://github.com/acme/demo.git");
    // The two slashes at the end test the joining: the link sent must have a single one before
    // "#/runs/7".
    auto saved = f.e().update_settings([](config::Settings& s) { s.public_url = "https://ci.example.com//"; });
    ASSERT_TRUE(saved);

    auto spec = std::make_shared<model::JobSpec>();
    spec->id = "build";
    spec->status_context = "ci/build";
    store::Run run;
    run.id = 7;
    run.project = "demo";
    run.pipeline = "ci";
    run.sha = "abc123";
    run.live = true;
    store::Job job;
    job.spec = spec;
    store::Job no_context;
    config::Project plain = project();
    plain.github_repo.clear();
    store::Run manual = run;
    manual.live = false;

    struct Case {
        std::string name;
        config::Project p;
        store::Run run;
        store::Job job;
        bool posts;
    };
    const Case cases[] = {
        {"a run started by hand", project(), manual, job, false},
        {"no GitHub repository", plain, run, job, false},
        {"no status context", project(), run, no_context, false},
        {"live with a context", project(), run, job, true},
    };
    // The posting case has to stay last and the only one of its kind: gh's answer is kept
    // afterwards, so another status would be posted without a new gh run and the count of one more
    // would be wrong.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        github.clear_log();
        auto before = gh_runs();
        f.run(f.e().loops().local().status_to_github(c.p, c.run, c.job, "pending", "running"));
        EXPECT_EQ(github.requests().size(), c.posts ? 1u : 0u);
        EXPECT_EQ(gh_runs(), before + (c.posts ? 1 : 0)) << "a token is asked for only when a status goes";
    }
    auto sent = github.requests().back();
    EXPECT_EQ(sent.header("Authorization"), "Bearer gho_from_cli");
    // Parsed before comparing, so the order of the keys does not matter.
    EXPECT_EQ(nlohmann::json::parse(sent.body),
              nlohmann::json::parse(R"({"context":"ci/build","description":"running","state":"pending",)"
                                    R"("target_url":"https://ci.example.com/#/runs/7"})"));

    // Without a public address there is nothing to link to, and the key is left out rather than
    // sent empty.
    f.e().update_settings([](config::Settings& s) { s.public_url.clear(); });
    f.run(f.e().loops().local().status_to_github(project(), run, job, "success", "passed"));
    EXPECT_FALSE(nlohmann::json::parse(github.requests().back().body).contains("target_url"));
}

// A refused status is not an error for the caller: the run() above it returns as usual, and the
// problem shows up as a notice for the project that names the status context.
TEST_F(JobSecretsTest, AFailedStatusBecomesANotice) {
    github.on("POST", "/repos/acme/demo/statuses/abc123", HttpReply{422, R"({"message":"no"})"});
    open("", "https://github.com/acme/demo.git");
    auto [run, job] = live_status_job();
    f.run(f.e().loops().local().status_to_github(project(), run, job, "failure", "failed"));
    auto notices = f.e().notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].project, "demo");
    EXPECT_NE(notices[0].text.find("for the status 'ci/build'"), std::string::npos) << notices[0].text;
    EXPECT_EQ(github.requests().size(), 1u) << "never posted again";
}

// Two pipelines naming secrets (the vault serves some to one of them) and one naming none.
constexpr const char* kSecretsProject = R"(id: demo
name: Demo
repo: https://example.invalid/demo.git
values:
  PLAIN: from-the-file
secrets:
  REF: keychain:other/item
infisical:
  project: own-1
  environments:
    ci: staging
    nightly: qa
pipelines:
  - id: ci
    name: CI
    branch: main
    jobs:
      - id: build
        steps: [make]
        secrets: [VAULT, TOKEN, PLAIN]
      - id: test
        steps: [make]
        secrets: [TOKEN, NOWHERE, TOKEN]
      - id: lint
        steps: [make]
      - id: pack
        steps: [make]
        secrets: [TOKEN]
  - id: docs
    name: Docs
    branch: main
    jobs:
      - id: site
        steps: [make]
  - id: nightly
    name: Nightly
    branch: main
    jobs:
      - id: pack
        steps: [make]
        secrets: [TOKEN, VAULT, REF, FROM_SHARED]
)";

// Has a vault project but no job that names a secret, to show that the vault block alone causes no
// request.
constexpr const char* kQuietProject = R"(id: quiet
name: Quiet
repo: https://example.invalid/quiet.git
infisical:
  project: own-2
pipelines:
  - id: ci
    name: CI
    branch: main
    jobs:
      - id: build
        steps: [make]
)";

TEST_F(JobSecretsTest, SecretNamesGroupByNameAndPipelineWithTheirOrigins) {
    f.write_project("demo.yaml", kSecretsProject);
    f.write_project("quiet.yaml", kQuietProject);
    f.open();
    identity(vault.url());
    // TOKEN is stored for the pipeline ci and as a shared entry, so the two pipelines should
    // report different origins for it. NOWHERE is stored but empty.
    keychain({{"demo/ci/TOKEN", "pipeline-token"},
              {"shared/TOKEN", "shared-token"},
              {"other/item", "referenced"},
              {"demo/NOWHERE", ""}});
    folders["shared-1|prod"] = {{"FROM_SHARED", "s"}};
    folders["own-1|staging"] = {{"VAULT", "v-staging"}};
    // Holds a key that no job names; it must not appear among the rows.
    folders["own-1|qa"] = {{"OTHER", "o"}};

    auto rows = f.run(f.e().secret_names(*f.e().projects()->find("demo")));
    using engine::SecretStatus;
    // Rows follow the pipelines in file order and, within one, the order in which names first
    // appear in its jobs. The job "test" lists TOKEN twice but is named once. For ci the entry
    // demo/ci wins over the shared one, while nightly has no entry of its own and falls back to
    // shared.
    const std::vector<SecretStatus> want = {
        {"VAULT", "ci", {"build"}, "infisical:staging"},
        {"TOKEN", "ci", {"build", "test", "pack"}, "demo/ci"},
        {"PLAIN", "ci", {"build"}, "project file"},
        // An empty stored value counts as none.
        {"NOWHERE", "ci", {"test"}, ""},
        {"TOKEN", "nightly", {"pack"}, "shared"},
        // The vault holds it for the other pipeline's environment only.
        {"VAULT", "nightly", {"pack"}, ""},
        {"REF", "nightly", {"pack"}, "keychain:other/item"},
        {"FROM_SHARED", "nightly", {"pack"}, "infisical:shared"},
    };
    EXPECT_EQ(rows, want);

    // One listing per pipeline that names secrets, none for the one that names none (the shared folder is
    // the same for both and comes from the cache the second time).
    auto listings = [&](const std::string& environment) {
        std::size_t n = 0;
        // The comparison adds 1 for a listing of that environment and 0 for other requests, such
        // as the sign-in.
        for (const auto& r : vault.requests())
            n += r.path() == kList && query_param(r, "environment") == environment;
        return n;
    };
    EXPECT_EQ(listings("staging"), 1u);
    EXPECT_EQ(listings("qa"), 1u);
    EXPECT_EQ(listings("prod"), 1u);

    vault.clear_log();
    // Clears the cache too, as a kept listing could otherwise hide that the vault would have been
    // asked.
    f.e().forget_vault();
    EXPECT_TRUE(f.run(f.e().secret_names(*f.e().projects()->find("quiet"))).empty());
    EXPECT_EQ(vault.requests().size(), 0u) << "a project that names no secret asks the vault nothing";
}

// Fixes the exact text of both records: the keys are sorted by name whatever the order of the
// fields, while the list of jobs keeps its own order.
TEST(SecretRecords, JsonKeysAreSorted) {
    engine::SecretStatus s{"TOKEN", "ci", {"build", "test"}, "shared"};
    EXPECT_EQ(engine::to_json(s).dump(),
              R"({"jobs":["build","test"],"name":"TOKEN","origin":"shared","pipeline":"ci"})");
    // Here the error is set and the domain empty, the form a refused identity takes; the sign-in
    // test covers the null error.
    engine::InfisicalStatus i{"/x/infisical.env", "", false, "bad file"};
    EXPECT_EQ(engine::to_json(i).dump(),
              R"({"domain":"","error":"bad file","file":"/x/infisical.env","shared":false})");
}

}  // namespace
}  // namespace tarnwell::testing
