/*
 * Checks what a job is handed: the JSON form of its Work, the filling of placeholders, and the
 * variables it runs with. Placeholders are filled in two places. job_env() fills those known from
 * the job's facts, such as branch, sha and the signing names, and collects the values to mask.
 * environment() fills checkout and HOME while laying the job's variables over the captured ones,
 * and leaves live and signing_team as written.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "exec/exec.hpp"

namespace tarnwell::exec {
namespace {

// Sets each field that work_json() writes except trusted and notes, so the JSON shows those two in
// their unset form, null and [].
Work sample_work() {
    Work w;
    w.job_id = 42;
    w.run_id = 7;
    w.project = "demo";
    w.pipeline = "ci";
    w.job_name = "Build";
    w.origin = "/srv/origin.git";
    w.sha = "0123456789abcdef";
    w.clean = true;
    w.steps = {{"make", "make all"}, {"test", "make test\n"}};
    w.env = {{"ZED", "z"}, {"A", "a"}, {"M", "${checkout}/m"}};
    w.mask = {"hunter2secret"};
    // The largest 32-bit unsigned value must come out as 4294967295, not as a negative number.
    w.timeout_min = 4294967295u;
    w.min_free_gb = 10;
    w.artifacts = {"dist/*.zip => out"};
    return w;
}

TEST(Work, JsonKeepsDeclarationOrder) {
    Work w = sample_work();
    // The text is compared exactly, so field order matters. Inside env the names come out sorted,
    // A, M, ZED, whatever order they were given in, and ${checkout} stays unfilled.
    EXPECT_EQ(work_json(w),
              R"({"job_id":42,"run_id":7,"project":"demo","pipeline":"ci","job_name":"Build",)"
              R"("origin":"/srv/origin.git","sha":"0123456789abcdef","clean":true,"trusted":null,)"
              R"("steps":[{"name":"make","run":"make all"},{"name":"test","run":"make test\n"}],)"
              R"("env":{"A":"a","M":"${checkout}/m","ZED":"z"},"mask":["hunter2secret"],)"
              R"("timeout_min":4294967295,"min_free_gb":10,"artifacts":["dist/*.zip => out"],"notes":[]})");
    w = Work{};
    w.trusted = {{"trusted", "fedcba"}};
    w.notes = {"infisical: down"};
    w.env = {{"BAD", "\xff"}};
    // The byte 0xff is replaced by U+FFFD, since JSON text must be valid Unicode. Its three bytes
    // need an ordinary literal because raw strings do not process escapes.
    EXPECT_EQ(work_json(w), R"({"job_id":0,"run_id":0,"project":"","pipeline":"","job_name":"","origin":"","sha":"",)"
                            R"("clean":false,"trusted":["trusted","fedcba"],"steps":[],"env":{"BAD":")"
                            "\xEF\xBF\xBD"
                            R"("},"mask":[],)"
                            R"("timeout_min":0,"min_free_gb":0,"artifacts":[],"notes":["infisical: down"]})");
}

TEST(Substitute, FillsPlaceholdersOnce) {
    // branch is listed twice and the first entry wins, giving main.
    const Vars vars{{"branch", "main"}, {"sha", "abc"}, {"loop", "${sha}"}, {"branch", "second"}};
    struct Case {
        std::string text;
        // Decides what becomes of ${live:text}: true inserts the text, false inserts nothing, and
        // unset leaves the placeholder as written.
        std::optional<bool> live;
        std::string want;
    };
    // A name runs to the first closing brace and must match exactly, including case and spaces. In
    // ${a${sha}} the name is therefore a${sha, which is unknown, and the inner sha is not filled
    // either.
    const Case cases[] = {
        {"v-${branch}-${sha}", std::nullopt, "v-main-abc"},
        {"${loop}", std::nullopt, "${sha}"},  // inserted values are not scanned again
        {"${nope} and ${Branch}", std::nullopt, "${nope} and ${Branch}"},
        {"${ branch}", std::nullopt, "${ branch}"},
        {"open ${branch", std::nullopt, "open ${branch"},
        {"a ${sha} ${unclosed and more", std::nullopt, "a abc ${unclosed and more"},
        {"${a${sha}}", std::nullopt, "${a${sha}}"},
        {"$branch {sha} $", std::nullopt, "$branch {sha} $"},
        {"${}", std::nullopt, "${}"},
        {"x${live:--prod}y", true, "x--prody"},
        {"x${live:--prod}y", false, "xy"},
        {"x${live:--prod}y", std::nullopt, "x${live:--prod}y"},
        {"${live:}", true, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(substitute(c.text, vars, c.live), c.want);
    }
}

TEST(Environment, FillsTheLatePlaceholdersOverTheCapturedOnes) {
    const std::map<std::string, std::string> captured{{"HOME", "/Users/ada"}, {"PATH", "/usr/bin"}, {"KEEP", "k"}};
    Work w;
    w.env = {{"OUT", "${checkout}/out"},
             {"CACHE", "${HOME}/.cache/${checkout}"},
             {"PATH", "${HOME}/bin:/usr/bin"},
             {"LATE", "${live:x}${signing_team}"}};
    auto env = environment(captured, w, std::filesystem::path("/data/work/demo/ci"));
    // Values are inserted as plain text, so CACHE keeps the double slash where .cache/ meets
    // /data. PATH takes ${HOME} from the captured variables and then replaces the captured PATH.
    const std::map<std::string, std::string> want{
        {"CACHE", "/Users/ada/.cache//data/work/demo/ci"},
        {"HOME", "/Users/ada"},
        {"KEEP", "k"},
        {"LATE", "${live:x}${signing_team}"},
        {"OUT", "/data/work/demo/ci/out"},
        {"PATH", "/Users/ada/bin:/usr/bin"},
    };
    EXPECT_EQ(env, want);

    // Without a captured HOME the placeholder is empty; a folder that is not UTF-8 is replaced lossily;
    // a job variable named HOME replaces the captured one.
    w.env = {{"H", "[${HOME}]"}, {"C", "${checkout}"}};
    env = environment({}, w, std::filesystem::path("/w/\xff"));
    EXPECT_EQ(env, (std::map<std::string, std::string>{{"C", "/w/\xEF\xBF\xBD"}, {"H", "[]"}}));
    w.env = {{"HOME", "/tmp/h"}};
    EXPECT_EQ(environment(captured, w, "/w").at("HOME"), "/tmp/h");
}

TEST(JobEnv, LayersFixedJobSecretAndParameterVariables) {
    JobFacts f;
    f.project_id = "demo";
    f.project_name = "Demo App";
    f.pipeline = "ci";
    f.run_id = 12;
    f.run_number = 5;
    f.job_id = 99;
    f.job_name = "Build";
    f.event = model::Event::pull_request;
    f.branch = "feature";
    f.sha = "abc123";
    f.pr = 17;
    f.live = true;
    f.public_url = "https://ci.example.com///";

    model::JobSpec spec;
    // TOKEN is also listed as a secret below, and the secret's value wins over from-env.
    spec.env = {{"LABEL", "${branch}#${pr}@${sha} ${run_url}"},
                {"SIGN", "${signing_identity}|${signing_team}"},
                {"DEPLOY", "${live:--live}"},
                {"TARNWELL", "overridden"},
                {"TOKEN", "from-env"}};
    spec.secrets = {"TOKEN", "PLAIN", "MISSING", "VAULT"};
    // Returns a value with its source; the source "project file" is what keeps plain-value out of
    // the mask.
    const SecretFinder find = [](const std::string& name) -> std::optional<secrets::Found> {
        if (name == "TOKEN") return secrets::Found{"keychain-token", "demo/ci"};
        if (name == "PLAIN") return secrets::Found{"plain-value", "project file"};
        if (name == "VAULT") return secrets::Found{"vault-value", "infisical"};
        return std::nullopt;
    };
    const secrets::SigningIdentity id{"Developer ID Application: Ada (TEAM1)", "TEAM1"};
    // Parameters win over secrets: VAULT becomes param, while vault-value is still masked.
    auto got = job_env(f, spec, id, find, {{"VAULT", "param"}, {"BUILD_NUMBER", "77"}});

    // MISSING is present but empty, although nothing was found for it. The run link drops the
    // three trailing slashes of public_url before adding its own part.
    const std::map<std::string, std::string> want{
        {"BUILD_NUMBER", "77"},
        {"BUILD_VCS_NUMBER", "abc123"},
        {"DEPLOY", "--live"},
        {"LABEL", "feature#17@abc123 https://ci.example.com/#/runs/12"},
        {"MISSING", ""},
        {"PLAIN", "plain-value"},
        {"SIGN", "Developer ID Application: Ada (TEAM1)|TEAM1"},
        {"TARNWELL", "overridden"},
        {"TARNWELL_BRANCH", "feature"},
        {"TARNWELL_EVENT", "pull_request"},
        {"TARNWELL_JOB", "99"},
        {"TARNWELL_PIPELINE", "ci"},
        {"TARNWELL_PR", "17"},
        {"TARNWELL_PROJECT", "demo"},
        {"TARNWELL_RUN_ID", "12"},
        {"TARNWELL_RUN_URL", "https://ci.example.com/#/runs/12"},
        {"TARNWELL_SHA", "abc123"},
        {"TEAMCITY_BUILDCONF_NAME", "Build"},
        {"TEAMCITY_PROJECT_NAME", "Demo App"},
        {"TEAMCITY_VERSION", "2026.2 (Tarnwell)"},
        {"TOKEN", "keychain-token"},
        {"VAULT", "param"},
    };
    EXPECT_EQ(got.env, want);
    // Masked in list order; project-file values and missing secrets are not.
    EXPECT_EQ(got.mask, (std::vector<std::string>{"keychain-token", "vault-value"}));

    // A run by hand without a public address, a pull request or an identity.
    f.live = false;
    f.pr.reset();
    f.public_url = "";
    f.event = model::Event::manual;
    // With no finder the secrets count as missing, so TOKEN becomes empty and does not fall back
    // to from-env. An empty public_url gives an empty link, not a bare /#/runs/12, which leaves
    // LABEL ending in a space.
    got = job_env(f, spec, std::nullopt, nullptr, {});
    EXPECT_EQ(got.env.at("DEPLOY"), "");
    EXPECT_EQ(got.env.at("LABEL"), "feature#@abc123 ");
    EXPECT_EQ(got.env.at("SIGN"), "|");
    EXPECT_EQ(got.env.at("TARNWELL_RUN_URL"), "");
    EXPECT_EQ(got.env.at("TARNWELL_PR"), "");
    EXPECT_EQ(got.env.at("TARNWELL_EVENT"), "manual");
    EXPECT_EQ(got.env.at("TOKEN"), "");
    EXPECT_TRUE(got.mask.empty());
}

TEST(JobEnv, RunLinkAndSigningWish) {
    EXPECT_EQ(run_link("https://x.test", 3), "https://x.test/#/runs/3");
    EXPECT_EQ(run_link("https://x.test/", 3), "https://x.test/#/runs/3");
    EXPECT_EQ(run_link("", 3), "");
    model::JobSpec spec;
    // Neither an unclosed ${signing nor the bare name counts as a wish for signing; a complete
    // placeholder inside longer text does.
    spec.env = {{"A", "${signing"}, {"B", "signing_identity"}};
    EXPECT_FALSE(wants_signing(spec));
    spec.env["C"] = "--sign '${signing_identity}'";
    EXPECT_TRUE(wants_signing(spec));
}

}  // namespace
}  // namespace tarnwell::exec
