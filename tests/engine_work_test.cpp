// Job environments and work orders as the engine gathers them: the run link, "live:" placeholders, where each
// secret comes from and whether it is masked, run parameters on top, the signing identity's cache, the trusted
// branch, the vault's warning in the notes, and the keychain tool waited for on the blocking pool within its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "base/codec.hpp"
#include "support/children.hpp"
#include "support/engine_fixture.hpp"
#include "support/http_server.hpp"
#include "support/ok.hpp"
#include "support/wait.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using engine::RemoteSecret;

// Everything but the engine, which a test of the keychain tool's limits opens itself.
class WorkBase : public ::testing::Test {
protected:
    void SetUp() override {
        clear_proxy_env();
        // The keychain is the fake tool's folder; no identity file unless a test names one.
        ::unsetenv("TARNWELL_SECRETS_FILE");
        ::unsetenv("FAKE_SECURITY_HOLD");
        ::setenv("TARNWELL_INFISICAL_FILE", "", 1);
        ::setenv("FAKE_SECURITY_DIR", (f.tmp / "keychain").c_str(), 1);
        fs::create_directories(f.tmp / "keychain");
        f.write_project("demo.yaml",
                        project_yaml("demo", f.repo().origin_url(), "    - id: build\n      steps: [make]\n",
                                     "values:\n  PLAIN: from-the-file\n"));
    }
    void TearDown() override {
        ::unsetenv("TARNWELL_INFISICAL_FILE");
        ::unsetenv("FAKE_SECURITY_HOLD");
        ::unsetenv("FAKE_SECURITY_DIR");
    }
    void open(std::chrono::milliseconds tool_timeout = Tools{}.timeout) {
        engine::Options o;
        o.tools.security = fs::path(TW_FAKES_DIR) / "security";
        o.tools.timeout = tool_timeout;
        f.open(o);
    }

    void keychain(const std::string& account, const std::string& value) {
        std::ofstream(f.tmp / "keychain" / (codec::hex_encode("tarnwell") + "." + codec::hex_encode(account)))
            << "b64:" + codec::base64_encode(value);
    }
    std::size_t identity_lookups() const {
        auto text = read_file(f.tmp / "keychain" / "argv.log");
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find("find-identity", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }
    config::Project project() { return *f.e().projects()->find("demo"); }
    // A run of the project with one job of that spec.
    std::pair<store::Run, store::Job> stored(model::JobSpec spec, bool live = false,
                                             std::map<std::string, std::string> params = {}) {
        store::NewRun r;
        r.project = "demo";
        r.pipeline = "ci";
        r.event = "pull_request";
        r.branch = "feature";
        r.pr = 12;
        r.sha = f.main_sha();
        r.live = live;
        r.params = std::move(params);
        store::NewJob j;
        j.key = spec.id;
        j.name = spec.name;
        j.spec = std::move(spec);
        auto run = f.store().create_run(r, {j});
        EXPECT_OK(run);
        return {*run, f.store().jobs(run->id).at(0)};
    }
    exec::JobEnv env_of(const model::JobSpec& spec, bool live = false, std::map<std::string, RemoteSecret> remote = {},
                        std::map<std::string, std::string> params = {}) {
        auto [run, job] = stored(spec, live, std::move(params));
        return f.run(f.e().loops().local().job_env(project(), run, spec, remote));
    }

    // How many runs of the keychain tool have waited on a hold.
    std::size_t held() const {
        auto text = read_file(f.tmp / "keychain" / "held.pids");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // Whether a coroutine started now on the io threads gets to run (within a generous minute).
    bool io_threads_free() {
        auto probe = []() -> boost::asio::awaitable<bool> { co_return true; };
        auto done = boost::asio::co_spawn(f.runtime.strand(), probe(), boost::asio::use_future);
        return done.wait_for(kPatience) == std::future_status::ready;
    }
    template <class T>
    std::future<T> start(boost::asio::awaitable<T> aw) {
        return boost::asio::co_spawn(f.runtime.strand(), std::move(aw), boost::asio::use_future);
    }

    static constexpr std::chrono::seconds kPatience{60};
    EngineFixture f;
};

// While it lasts, every run of the keychain tool waits before it answers. Let go at the end of its scope
// whatever happened, so no tool stays waiting after a failed check.
class Hold {
public:
    explicit Hold(fs::path file) : file_(std::move(file)) {
        std::ofstream(file_) << "";
        ::setenv("FAKE_SECURITY_HOLD", file_.c_str(), 1);
    }
    ~Hold() { release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    void release() {
        std::error_code ec;
        fs::remove(file_, ec);
    }

private:
    fs::path file_;
};

class WorkTest : public WorkBase {
protected:
    void SetUp() override {
        WorkBase::SetUp();
        open();
    }
};

model::JobSpec build_spec() {
    model::JobSpec s;
    s.id = "build";
    s.name = "Build";
    s.steps = {{"make", "make"}};
    return s;
}

TEST_F(WorkTest, FixedVariablesDescribeTheRun) {
    auto saved = f.e().update_settings([](config::Settings& s) { s.public_url = "https://ci.example.com///"; });
    ASSERT_TRUE(saved);
    auto [run, job] = stored(build_spec());
    auto env = f.run(f.e().loops().local().job_env(project(), run, *job.spec, {})).env;
    const std::map<std::string, std::string> want = {
        {"TEAMCITY_VERSION", "2026.2 (Tarnwell)"},
        {"TEAMCITY_PROJECT_NAME", "Demo"},
        {"TEAMCITY_BUILDCONF_NAME", "Build"},
        {"BUILD_NUMBER", std::to_string(run.number)},
        {"BUILD_VCS_NUMBER", f.main_sha()},
        {"TARNWELL", "1"},
        {"TARNWELL_RUN_ID", std::to_string(run.id)},
        {"TARNWELL_RUN_URL", "https://ci.example.com/#/runs/" + std::to_string(run.id)},
        {"TARNWELL_PROJECT", "demo"},
        {"TARNWELL_PIPELINE", "ci"},
        {"TARNWELL_JOB", "build"},
        {"TARNWELL_EVENT", "pull_request"},
        {"TARNWELL_BRANCH", "feature"},
        {"TARNWELL_SHA", f.main_sha()},
        {"TARNWELL_PR", "12"},
    };
    EXPECT_EQ(env, want);

    f.e().update_settings([](config::Settings& s) { s.public_url.clear(); });
    EXPECT_EQ(f.run(f.e().loops().local().job_env(project(), run, *job.spec, {})).env.at("TARNWELL_RUN_URL"), "");
}

TEST_F(WorkTest, JobVariablesFillPlaceholdersAndLivePartsOnLiveRunsOnly) {
    auto spec = build_spec();
    spec.env = {{"WHERE", "${branch}@${sha}#${pr}"},
                {"CHANNEL", "x${live:stable}y"},
                {"OTHER", "${nope} and ${open"},
                {"DIR", "${checkout}/out"}};
    struct Case {
        bool live;
        std::string channel;
    };
    const Case cases[] = {{true, "xstabley"}, {false, "xy"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.live);
        auto env = env_of(spec, c.live).env;
        EXPECT_EQ(env.at("WHERE"), "feature@" + f.main_sha() + "#12");
        EXPECT_EQ(env.at("CHANNEL"), c.channel);
        EXPECT_EQ(env.at("OTHER"), "${nope} and ${open");
        EXPECT_EQ(env.at("DIR"), "${checkout}/out") << "filled only on this machine, just before the steps";
    }
    EXPECT_EQ(identity_lookups(), 0u) << "no variable asks for the signing identity";
}

TEST_F(WorkTest, SecretsComeFromTheVaultTheFileAndTheKeychainAndOnlyRealOnesAreMasked) {
    keychain("demo/ci/FROM_KEYCHAIN", "keychain-value");
    keychain("shared/BOTH", "keychain-both");
    auto spec = build_spec();
    spec.secrets = {"FROM_VAULT", "PLAIN", "FROM_KEYCHAIN", "BOTH", "NOWHERE", "OVERRIDDEN"};
    const std::map<std::string, RemoteSecret> remote = {{"FROM_VAULT", {"vault-value", "infisical:prod"}},
                                                        {"BOTH", {"vault-both", "infisical:shared"}}};
    auto got = env_of(spec, false, remote, {{"OVERRIDDEN", "param"}, {"TARNWELL_SHA", "param-sha"}});
    EXPECT_EQ(got.env.at("FROM_VAULT"), "vault-value");
    EXPECT_EQ(got.env.at("PLAIN"), "from-the-file");
    EXPECT_EQ(got.env.at("FROM_KEYCHAIN"), "keychain-value");
    EXPECT_EQ(got.env.at("BOTH"), "vault-both") << "the vault wins over the keychain";
    EXPECT_EQ(got.env.at("NOWHERE"), "");
    EXPECT_EQ(got.env.at("OVERRIDDEN"), "param") << "a run parameter replaces a secret";
    EXPECT_EQ(got.env.at("TARNWELL_SHA"), "param-sha") << "and a fixed variable";
    EXPECT_EQ(got.mask, (std::vector<std::string>{"vault-value", "keychain-value", "vault-both"}));
}

TEST_F(WorkTest, TheSigningIdentityIsAskedForOnlyWhenWantedAndKeptTenMinutes) {
    std::ofstream(f.tmp / "keychain" / "identities")
        << "  1) ABCDEF \"Developer ID Application: Some One (TEAM123)\"\n     1 valid identities found\n";
    auto spec = build_spec();
    spec.env = {{"SIGN", "${signing_identity}/${signing_team}"}};
    EXPECT_EQ(env_of(spec).env.at("SIGN"), "Developer ID Application: Some One (TEAM123)/TEAM123");
    f.clock->advance(std::chrono::seconds(599));
    EXPECT_EQ(env_of(spec).env.at("SIGN"), "Developer ID Application: Some One (TEAM123)/TEAM123");
    EXPECT_EQ(identity_lookups(), 1u) << "two jobs within 600 s share one lookup";

    fs::remove(f.tmp / "keychain" / "identities");
    f.clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(env_of(spec).env.at("SIGN"), "/");
    EXPECT_EQ(identity_lookups(), 2u);
}

TEST_F(WorkTest, TheWorkOrderCarriesTheJobAndTheSettings) {
    auto saved = f.e().update_settings([](config::Settings& s) { s.min_free_gb = 7; });
    ASSERT_TRUE(saved);
    auto spec = build_spec();
    spec.clean = true;
    spec.timeout_min = 45;
    spec.artifacts = {"dist/*.zip => out"};
    spec.secrets = {"FROM_KEYCHAIN"};
    keychain("demo/FROM_KEYCHAIN", "keychain-value");
    auto [run, job] = stored(spec);
    auto w = f.run(f.e().loops().local().work_for(project(), run, job));
    ASSERT_OK(w);
    EXPECT_EQ(w->job_id, job.id);
    EXPECT_EQ(w->run_id, run.id);
    EXPECT_EQ(w->project, "demo");
    EXPECT_EQ(w->pipeline, "ci");
    EXPECT_EQ(w->job_name, "Build");
    EXPECT_EQ(w->origin, f.repo().origin_url());
    EXPECT_EQ(w->sha, f.main_sha());
    EXPECT_TRUE(w->clean);
    EXPECT_EQ(w->trusted, std::nullopt);
    EXPECT_EQ(w->steps, spec.steps);
    EXPECT_EQ(w->env.at("FROM_KEYCHAIN"), "keychain-value");
    EXPECT_EQ(w->mask, (std::vector<std::string>{"keychain-value"}));
    EXPECT_EQ(w->timeout_min, 45u);
    EXPECT_EQ(w->min_free_gb, 7u);
    EXPECT_EQ(w->artifacts, spec.artifacts);
    EXPECT_TRUE(w->notes.empty());
}

// A token in the project's address is for the mirror's fetch alone: the work order carries the address
// without it, and masks it in case a step finds it anyway. An ssh login and addresses without a user part
// stay as they are.
TEST_F(WorkTest, TheWorkOrderCarriesTheAddressWithoutItsCredentials) {
    struct Case {
        std::string repo, origin;
        std::vector<std::string> mask;
    };
    const Case cases[] = {
        {"https://x-access-token:tok3n-secret-1@github.com/o/r.git", "https://github.com/o/r.git", {"tok3n-secret-1"}},
        {"https://ghp_tokenvalue123@github.com/o/r.git", "https://github.com/o/r.git", {"ghp_tokenvalue123"}},
        {"HTTPS://user:pa%40ss%3Aword@Host:8443/r.git?x=1",
         "HTTPS://Host:8443/r.git?x=1",
         {"pa%40ss%3Aword", "pa@ss:word"}},
        {"https://a:pass@word@host/r", "https://host/r", {"pass@word"}},
        {"http://user:@host/r", "http://host/r", {}},
        {"ssh://git:sekret-pass@host/r.git", "ssh://git@host/r.git", {"sekret-pass"}},
        {"git+ssh://git@host:2222/r.git", "git+ssh://git@host:2222/r.git", {}},
        {"git@github.com:o/r.git", "git@github.com:o/r.git", {}},
        {"/srv/git/r.git", "/srv/git/r.git", {}},
        {"file:///srv/git/r.git", "file:///srv/git/r.git", {}},
        {"https://host/path/with@sign", "https://host/path/with@sign", {}},
    };
    auto [run, job] = stored(build_spec());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo);
        auto p = project();
        p.repo = c.repo;
        auto w = f.run(f.e().loops().local().work_for(p, run, job));
        ASSERT_OK(w);
        EXPECT_EQ(w->origin, c.origin);
        EXPECT_EQ(w->mask, c.mask);
        EXPECT_EQ(f.e().loops().mirror(p).url, c.repo) << "the mirror fetches with the address as given";
    }
}

TEST_F(WorkTest, TheTrustedBranchIsResolvedInTheMirror) {
    f.repo().branch("release");
    auto release = f.repo().commit({{"ci/release/stage.sh", "echo stage\n"}}, "release tooling");
    f.repo().push("release");
    auto fetched = f.run(f.e().loops().fetch(project()));
    ASSERT_OK(fetched);

    auto spec = build_spec();
    spec.trusted = model::TrustedCheckout{"release", "trusted"};
    auto [run, job] = stored(spec);
    auto w = f.run(f.e().loops().local().work_for(project(), run, job));
    ASSERT_OK(w);
    EXPECT_EQ(w->trusted, (std::pair<std::string, std::string>{"trusted", release}));

    spec.trusted = model::TrustedCheckout{"gone", "trusted"};
    auto [run2, job2] = stored(spec);
    auto missing = f.run(f.e().loops().local().work_for(project(), run2, job2));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "the repository has no branch 'gone' to take the pipeline from");
}

TEST_F(WorkTest, TheVaultIsAskedOnlyForJobsWithSecretsAndItsWarningIsANote) {
    HttpServer vault;  // answers nothing it knows: every sign-in fails
    ::unsetenv("TARNWELL_INFISICAL_FILE");
    auto id = f.tmp.write("vault.env", "INFISICAL_DOMAIN=" + vault.url() +
                                           "\nINFISICAL_UNIVERSAL_AUTH_CLIENT_ID=a\n"
                                           "INFISICAL_UNIVERSAL_AUTH_CLIENT_SECRET=b\n"
                                           "INFISICAL_SHARED_PROJECT_ID=shared\n");
    auto saved = f.e().update_settings([&](config::Settings& s) { s.infisical_file = id; });
    ASSERT_TRUE(saved);

    auto [run, job] = stored(build_spec());
    auto plain = f.run(f.e().loops().local().work_for(project(), run, job));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->notes.empty());
    EXPECT_EQ(vault.requests().size(), 0u) << "a job without secrets makes no fetch";

    auto spec = build_spec();
    spec.secrets = {"TOKEN"};
    keychain("shared/TOKEN", "keychain-token");
    auto [run2, job2] = stored(spec);
    auto w = f.run(f.e().loops().local().work_for(project(), run2, job2));
    ASSERT_TRUE(w);
    ASSERT_EQ(w->notes.size(), 1u);
    EXPECT_TRUE(w->notes[0].ends_with("; the keychain stands in for the keys it holds")) << w->notes[0];
    EXPECT_EQ(w->env.at("TOKEN"), "keychain-token");
    EXPECT_GT(vault.requests().size(), 0u);
}

using KeychainLimits = WorkBase;

const std::string kIdentity = "Developer ID Application: Some One (TEAM123)";

TEST_F(KeychainLimits, LookupsWaitOnTheBlockingPoolAndLeaveTheIoThreadsFree) {
    open(std::chrono::minutes(5));  // longer than anything here waits
    keychain("shared/TOKEN", "keychain-token");
    auto spec = build_spec();
    spec.secrets = {"TOKEN"};
    Hold hold(f.tmp / "hold");
    // As many jobs as there are io threads, each stuck in the keychain tool at once.
    std::vector<std::future<Result<exec::Work>>> works;
    for (unsigned i = 0; i < f.runtime.io_threads(); ++i) {
        auto [run, job] = stored(spec);
        works.push_back(start(f.e().loops().local().work_for(project(), run, job)));
    }
    ASSERT_TRUE(wait_until([&] { return held() >= works.size(); }, kPatience));
    EXPECT_TRUE(io_threads_free());

    hold.release();
    for (auto& w : works) {
        ASSERT_EQ(w.wait_for(kPatience), std::future_status::ready);
        auto got = w.get();
        ASSERT_OK(got);
        EXPECT_EQ(got->env.at("TOKEN"), "keychain-token");
    }
}

TEST_F(KeychainLimits, JobsThatComeDuringTheSigningLookupWaitForItsAnswerHoldingNoThread) {
    open(std::chrono::minutes(5));
    std::ofstream(f.tmp / "keychain" / "identities") << "  1) ABCDEF \"" << kIdentity << "\"\n";
    auto spec = build_spec();
    spec.env = {{"SIGN", "${signing_identity}"}};
    Hold hold(f.tmp / "hold");
    auto [run, job] = stored(spec);
    std::vector<std::future<exec::JobEnv>> envs;
    envs.push_back(start(f.e().loops().local().job_env(project(), run, spec, {})));
    ASSERT_TRUE(wait_until([&] { return held() == 1; }, kPatience));
    // One more than could each hold an io thread.
    for (unsigned i = 0; i < f.runtime.io_threads(); ++i) {
        auto [later_run, later_job] = stored(spec);
        envs.push_back(start(f.e().loops().local().job_env(project(), later_run, spec, {})));
    }
    EXPECT_TRUE(io_threads_free());

    hold.release();
    for (auto& e : envs) {
        ASSERT_EQ(e.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(e.get().env.at("SIGN"), kIdentity);
    }
    EXPECT_EQ(identity_lookups(), 1u) << "the waiting jobs took the first one's answer";
}

TEST_F(KeychainLimits, AToolStillRunningAtTheLimitFindsNothing) {
    open(std::chrono::milliseconds(250));
    keychain("shared/TOKEN", "keychain-token");
    std::ofstream(f.tmp / "keychain" / "identities") << "  1) ABCDEF \"" << kIdentity << "\"\n";
    auto spec = build_spec();
    spec.secrets = {"TOKEN"};
    spec.env = {{"SIGN", "${signing_identity}/${signing_team}"}};
    Hold hold(f.tmp / "hold");  // never let go while the job's order is made
    auto [run, job] = stored(spec);
    auto w = f.run(f.e().loops().local().work_for(project(), run, job));
    ASSERT_OK(w);
    EXPECT_EQ(w->env.at("TOKEN"), "");
    EXPECT_EQ(w->env.at("SIGN"), "/");
    EXPECT_TRUE(w->mask.empty());
    // Whichever runs got as far as waiting were killed and reaped before the order was made.
    std::istringstream pids(read_file(f.tmp / "keychain" / "held.pids"));
    for (pid_t pid; pids >> pid;) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(gone_now(pid));
    }
}

}  // namespace
}  // namespace tarnwell::testing
