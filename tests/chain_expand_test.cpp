/*
 * Checks how the settings of a release chain and a set of toggles become pipelines of jobs, by
 * comparing the result with expectations written out in full. A test starts from a small base
 * configuration, changes what it is about, and passes it to `expand` with a repository address and
 * project variables. Whole graphs are rendered to text lines and compared at once; titles,
 * variables and secrets are not part of that text, so other tests pick single jobs and check them.
 * The repository address parser and the secret lists per stage are also tested directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "chain/chain.hpp"

namespace tarnwell::chain {
namespace {

using Env = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

// An empty list gives an empty string and a single item gets no separator; {"a", "b"} becomes
// "a,b".
std::string joined(const std::vector<std::string>& items, std::string_view sep = ",") {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? std::string(sep) : "") + items[i];
    return out;
}

// One line per job: "id on=labels 15m needs=a,b step=name [run=script] art=... uses=... events=... clean".
// The run script is shown only when it is not the release script called with the step's name; empty
// lists are left out.
std::string describe(const model::JobSpec& j) {
    // The id, labels and time limit are always shown, so the shortest line has the form "verify
    // on=release 15m" followed by its step.
    std::string out = j.id + " on=" + joined(j.runs_on) + " " + std::to_string(j.timeout_min) + "m";
    if (!j.needs.empty()) out += " needs=" + joined(j.needs);
    for (const auto& s : j.steps) {
        out += " step=" + s.name;
        // Keeps the usual command out of the expected text. The preview-web job calls the script
        // under trusted/, so its line does show run=.
        if (s.run != "bash ci/release/stage.sh " + s.name) out += " run=" + s.run;
    }
    // Separated by semicolons, while the other lists use commas. Each entry is one string of the
    // form "pattern => name".
    if (!j.artifacts.empty()) out += " art=" + joined(j.artifacts, ";");
    if (!j.uses.empty()) {
        std::vector<std::string> uses;
        for (const auto& u : j.uses)
            uses.push_back(u.job + "(" + u.rule + (u.clean ? ",clean" : "") + ")");
        out += " uses=" + joined(uses);
    }
    if (!j.events.empty()) {
        std::vector<std::string> events;
        for (const auto e : j.events)
            events.emplace_back(e.as_str());
        out += " events=" + joined(events);
    }
    // Branch first, then directory: main>trusted is branch main checked out into trusted.
    if (j.trusted) out += " trusted=" + j.trusted->branch + ">" + j.trusted->dir;
    if (j.clean) out += " clean";
    if (!j.paths.empty()) out += " paths=" + joined(j.paths);
    return out;
}

// A header line per pipeline, then its jobs.
Lines describe(const std::vector<model::Pipeline>& pipelines) {
    Lines out;
    for (const auto& p : pipelines) {
        std::string head = "pipeline " + p.id + " default=" + p.default_branch;
        // A dash stands for no push trigger, so the expected lines tell "none" from a branch name.
        head += " push=" + p.trigger.push.value_or("-");
        if (p.trigger.pull_requests) head += " prs";
        if (p.trigger.drafts) head += " drafts";
        if (p.pull_request_only) head += " pr-only";
        // No expected header contains error=, so a pipeline that carries an error fails the
        // comparison and shows its message.
        if (p.error) head += " error=" + *p.error;
        out.push_back(head);
        // The two spaces set jobs apart from headers. Order is kept as `expand` returned it, so
        // the tables check the order of pipelines and jobs as well.
        for (const auto& j : p.jobs)
            out.push_back("  " + describe(j));
    }
    return out;
}

// Sets only these four fields and leaves the rest to the defaults of ChainConfig. The expected
// values rest on those defaults: edition cloud, release branch release, preview branch main. A
// changed default therefore shows up in many tests at once.
ChainConfig base_chain() {
    ChainConfig c;
    c.id = "rel";
    c.name = "App";
    c.r2_bucket = "bucket";
    c.downloads_url = "https://dl.example";
    return c;
}

// Keeps the order given, which matters for sequential chains and for RELEASE_STAGES. Toggles not
// named here keep their defaults. With trigger false the release pipeline has no push branch and
// is rendered as push=-.
Toggles stages(std::vector<Stage> list, bool trigger = true) {
    Toggles t;
    t.stages = std::move(list);
    t.trigger = trigger;
    return t;
}

// Answers the first job with this id, searching the pipelines in order. The result is a reference
// into `ps`, so the vector must outlive it; a caller that passes a temporary has to copy what it
// needs within the same expression.
const model::JobSpec& job_of(const std::vector<model::Pipeline>& ps, std::string_view id) {
    for (const auto& p : ps) {
        if (const auto* j = p.job(id)) return *j;
    }
    // Static, so the reference stays valid after the return. The failure is recorded without
    // ending the test, and the caller goes on with an empty job.
    static const model::JobSpec kNone{};
    ADD_FAILURE() << "no job " << id;
    return kNone;
}

// Parsed as acme/app on GitHub, which is what lets jobs have the status token and status variables
// in the tests below.
const std::string kRepo = "git@github.com:acme/app.git";

// An empty answer means that the address was refused. The host has to be exactly github.com in
// lower case: a longer name that merely contains it, or a path with it further along, does not
// count.
TEST(GithubRepo, AcceptsOnlyGithubOwnerAndName) {
    struct Case {
        std::string address, want;
    };
    // User, credentials and a numeric port are dropped from accepted addresses. Trailing slashes
    // and .git endings go too, even a doubled one, so app.git.git becomes app. What remains must
    // be one owner and one name: acme/.git is refused, as is anything with a third part, a query,
    // a space or a line break.
    const std::vector<Case> cases = {
        {"git@github.com:acme/app.git", "acme/app"},
        {"git@github.com:acme/app", "acme/app"},
        {"git@github.com:/acme/app.git", "acme/app"},
        {"https://github.com/acme/app.git", "acme/app"},
        {"https://github.com/acme/app/", "acme/app"},
        {"https://github.com/acme/app.git/", "acme/app"},
        {"https://github.com/acme/app.git.git", "acme/app"},
        {"https://x-access-token:t@github.com/acme/my_app.v2", "acme/my_app.v2"},
        {"ssh://git@github.com:22/acme/app.git", "acme/app"},
        {"ssh://git@github.com/acme/app", "acme/app"},
        {"github.com:acme/app", "acme/app"},
        // Another host, even one that holds GitHub's name.
        {"git@gitlab.com:acme/app.git", ""},
        {"https://github.com.evil.example/acme/app", ""},
        {"https://evilgithub.com/acme/app", ""},
        {"git@github.com.evil.example:acme/app", ""},
        {"https://evil.example/github.com/acme/app", ""},
        {"https://GitHub.com/acme/app", ""},
        {"ssh://git@github.com:x/acme/app", ""},
        // Local paths and other transports.
        {"/srv/git/github.com/acme/app.git", ""},
        {"./github.com:acme/app", ""},
        {"file://github.com/acme/app", ""},
        {"github.com/acme/app", ""},
        // Not exactly an owner and a name of safe characters.
        {"https://github.com/acme", ""},
        {"https://github.com/", ""},
        {"https://github.com/acme/app/pulls", ""},
        {"https://github.com/acme/app?tab=readme", ""},
        {"https://github.com/acme/app#x", ""},
        {"git@github.com:acme/", ""},
        {"git@github.com:/app", ""},
        {"git@github.com:../app", ""},
        {"git@github.com:acme/..", ""},
        {"git@github.com:./app", ""},
        {"git@github.com:acme/.git", ""},
        {"git@github.com:ac me/app", ""},
        {"git@github.com:acme/%2e%2e", ""},
        {"git@github.com:acme/app\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(github_repo(c.address), c.want);
    }
}

TEST(Expand, JobGraphsFollowTheToggles) {
    // `want` is the rendered text of every pipeline, so a job too many fails a case just as a
    // missing one does.
    struct Case {
        std::string name;
        ChainConfig chain;
        Toggles toggles;
        Lines want;
    };
    // In a sequential chain the stages wait for one another in the order of the toggles. With
    // android, macos, bundle, the macos job needs android, and bundle needs macos as its
    // predecessor and android because it uses its files.
    ChainConfig sequential = base_chain();
    sequential.sequential = true;
    ChainConfig full = base_chain();
    // Two recipients and a sender. The notify job takes both these settings and the notify toggle,
    // which is set below.
    full.notify = NotifyTo{{"a@x.example", "b@x.example"}, "rel@x.example"};
    // Listed out of order on purpose: without sequential the jobs come out in a fixed order, here
    // airgap, linux, web-build, then publish and web. The false turns the push trigger off.
    Toggles full_toggles = stages({Stage::web, Stage::web_build, Stage::linux, Stage::airgap}, false);
    // Previews add the pull request pipeline, and preview deploys add the preview web jobs and the
    // prune pipeline.
    full_toggles.notify = full_toggles.previews = full_toggles.preview_deploys = true;
    // A copy, so it stays sequential: web then waits for publish and notify for web, instead of
    // each listing its needs side by side.
    ChainConfig sequential_notify = sequential;
    // The recipient list is empty, yet the notify job is still expected.
    sequential_notify.notify = NotifyTo{{}, "rel@x.example"};
    Toggles web_macos = stages({Stage::web, Stage::macos});
    web_macos.notify = true;
    ChainConfig other_edition = base_chain();
    // Outside the cloud edition the web stage and the previews fall away, although they are
    // toggled on below.
    other_edition.edition = "enterprise";
    // After web is dropped only the mobile stages are left. They hand nothing to a publish job, so
    // none is expected.
    Toggles everything_on = stages({Stage::web, Stage::ios, Stage::android});
    everything_on.previews = everything_on.preview_deploys = everything_on.store_upload = true;

    // Publish needs verify and the stages whose files it takes. With macos, android and bundle it
    // takes macos and bundle but not android, and only its first use is marked clean. Bundle also
    // takes the android files.
    const std::vector<Case> cases = {
        {"nothing toggled",
         base_chain(),
         fallback_toggles(base_chain()),
         {"pipeline rel default=release push=release", "  verify on=release 15m step=verify"}},
        {"canonical order with bundle",
         base_chain(),
         stages({Stage::android, Stage::macos, Stage::bundle}),
         {
             "pipeline rel default=release push=release",
             "  verify on=release 15m step=verify",
             "  macos on=release,signing 30m needs=verify step=macos art=dist/release/macos-*/** => release",
             "  android on=release 45m needs=verify step=android art=dist/release/android => android",
             "  bundle on=release 60m needs=verify,macos,android step=bundle art=dist/release/bundle-*/** => release"
             " uses=macos(release/** => dist/release),android(android/** => dist/release/android)",
             "  publish on=release 10m needs=verify,macos,bundle step=publish"
             " uses=macos(release/** => dist/release,clean),bundle(release/** => dist/release)",
         }},
        {"sequential keeps the toggles' order",
         sequential,
         stages({Stage::android, Stage::macos, Stage::bundle}),
         {
             "pipeline rel default=release push=release",
             "  verify on=release 15m step=verify",
             "  android on=release 45m needs=verify step=android art=dist/release/android => android",
             "  macos on=release,signing 30m needs=android step=macos art=dist/release/macos-*/** => release",
             "  bundle on=release 60m needs=macos,android step=bundle art=dist/release/bundle-*/** => release"
             " uses=android(android/** => dist/release/android),macos(release/** => dist/release)",
             "  publish on=release 10m needs=verify,bundle,macos step=publish"
             " uses=macos(release/** => dist/release,clean),bundle(release/** => dist/release)",
         }},
        {"mobile stages publish nothing",
         base_chain(),
         stages({Stage::android, Stage::ios}),
         {
             "pipeline rel default=release push=release",
             "  verify on=release 15m step=verify",
             "  ios on=release 30m needs=verify step=ios art=dist/release/ios => ios",
             "  android on=release 45m needs=verify step=android art=dist/release/android => android",
         }},
        {"web, notify, previews and deploys",
         full,
         full_toggles,
         {
             "pipeline rel default=release push=-",
             "  verify on=release 15m step=verify",
             "  airgap on=release 20m needs=verify step=airgap art=dist/airgap/** => airgap",
             "  linux on=linux 90m needs=verify step=linux art=dist/release/linux-*/** => release",
             "  web-build on=release 20m needs=verify step=web-build",
             "  publish on=release 10m needs=verify,linux step=publish uses=linux(release/** => dist/release,clean)",
             "  web on=release 30m needs=verify step=web",
             "  notify on=release 5m needs=verify,airgap,linux,web-build,publish,web step=notify",
             "pipeline rel-preview default=main push=- prs pr-only",
             "  preview-verify on=preview 25m step=verify events=pull_request,manual clean",
             "  preview-web-build on=preview 15m needs=preview-verify step=web-build events=pull_request,manual "
             "clean",
             "  preview-web on=preview 30m needs=preview-web-build step=preview-web"
             " run=bash trusted/ci/release/stage.sh preview-web events=pull_request,manual trusted=main>trusted clean",
             "pipeline rel-prune default=release push=-",
             "  preview-prune on=release 15m step=preview-prune",
         }},
        {"sequential web after publish, notify last",
         sequential_notify,
         web_macos,
         {
             "pipeline rel default=release push=release",
             "  verify on=release 15m step=verify",
             "  macos on=release,signing 30m needs=verify step=macos art=dist/release/macos-*/** => release",
             "  publish on=release 10m needs=verify,macos step=publish uses=macos(release/** => dist/release,clean)",
             "  web on=release 30m needs=publish step=web",
             "  notify on=release 5m needs=web step=notify",
         }},
        {"only the cloud edition has web and previews",
         other_edition,
         everything_on,
         {
             "pipeline rel default=release push=release",
             "  verify on=release 15m step=verify",
             "  ios on=release 30m needs=verify step=ios art=dist/release/ios => ios",
             "  android on=release 45m needs=verify step=android art=dist/release/android => android",
         }},
        {"previews without deploys have no prune pipeline",
         base_chain(),
         [] {
             // A lambda called on the spot, so that one toggle can be changed inside the table
             // entry.
             Toggles t = stages({Stage::windows});
             // Without preview deploys the preview pipeline has just its verify job, and there is
             // no third pipeline.
             t.previews = true;
             return t;
         }(),
         {
             "pipeline rel default=release push=release",
             "  verify on=release 15m step=verify",
             "  windows on=release 90m needs=verify step=windows art=dist/release/windows-*/** => release",
             "  publish on=release 10m needs=verify,windows step=publish"
             " uses=windows(release/** => dist/release,clean)",
             "pipeline rel-preview default=main push=- prs pr-only",
             "  preview-verify on=preview 25m step=verify events=pull_request,manual clean",
         }},
        {"a stage listed twice without sequential counts once",
         base_chain(),
         stages({Stage::linux, Stage::linux}),
         {
             "pipeline rel default=release push=release",
             "  verify on=release 15m step=verify",
             "  linux on=linux 90m needs=verify step=linux art=dist/release/linux-*/** => release",
             "  publish on=release 10m needs=verify,linux step=publish uses=linux(release/** => dist/release,clean)",
         }},
        {"a stage listed twice with sequential gives two jobs",
         sequential,
         stages({Stage::airgap, Stage::airgap}),
         {
             "pipeline rel default=release push=release",
             "  verify on=release 15m step=verify",
             "  airgap on=release 20m needs=verify step=airgap art=dist/airgap/** => airgap",
             "  airgap on=release 20m needs=airgap step=airgap art=dist/airgap/** => airgap",
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The match covers number, order and exact text of the lines. The empty last argument
        // means that the project adds no variables.
        EXPECT_THAT(describe(expand(c.chain, c.toggles, kRepo, {})), ::testing::ElementsAreArray(c.want));
    }
}

TEST(Expand, PipelinesCarryTheirNamesAndDescriptions) {
    ChainConfig c = base_chain();
    // Neither branch keeps its default, so a name, trigger or checkout that ignored the setting
    // would show the old branch.
    c.branch = "ship";
    c.preview_branch = "trunk";
    // No stage is toggled at all; the previews alone bring the second and third pipelines,
    // including the preview-web job read below.
    Toggles t = stages({});
    t.previews = t.preview_deploys = true;
    const auto ps = expand(c, t, kRepo, {});
    // Has to be an ASSERT, because the lines below index the vector. The positions are release,
    // preview, prune.
    ASSERT_EQ(ps.size(), 3u);
    EXPECT_EQ(ps[0].name, "App");
    EXPECT_EQ(ps[0].description, "Every stage of a release, for each push to ship.");
    EXPECT_EQ(ps[0].default_branch, "ship");
    EXPECT_EQ(ps[0].trigger, model::Trigger::on_push("ship"));
    EXPECT_FALSE(ps[0].pull_request_only);
    // C2 B7 is the UTF-8 form of the middle dot. The space after it also ends the hex escape, so
    // the following letter is not drawn in.
    EXPECT_EQ(ps[1].name, "App \xC2\xB7 pull requests");
    EXPECT_EQ(ps[1].description,
              "A pull request: lint, tests and the web build with no release credentials, then its own Railway "
              "environment. Nothing is published or uploaded.");
    EXPECT_EQ(ps[1].default_branch, "trunk");
    // The checkout is of the preview branch, not of the release branch.
    EXPECT_EQ(ps[1].job("preview-web")->trusted, (model::TrustedCheckout{"trunk", "trusted"}));
    EXPECT_EQ(ps[2].name, "App \xC2\xB7 remove previews");
    EXPECT_EQ(ps[2].description,
              "Deletes the Railway preview environment of a closed pull request (or of every closed one when started "
              "by hand).");
    EXPECT_EQ(ps[2].default_branch, "ship");
    // A default trigger has neither a push branch nor pull requests.
    EXPECT_EQ(ps[2].trigger, model::Trigger{});
    for (const auto& p : ps)
        EXPECT_FALSE(p.error) << p.id;
}

TEST(Expand, TitlesAndStatusContexts) {
    struct Case {
        std::string edition, track;
        bool store_upload;
        std::string ios, android;
    };
    // In the title, beta reads as open testing and alpha as closed testing; other tracks appear as
    // written. The lookup is case-sensitive, so "Beta" gives "Play Beta". The titles promise an
    // upload only when the toggle is on and the edition is cloud, which is why the desktop case
    // reads "not uploaded" despite its toggle.
    const std::vector<Case> cases = {
        {"cloud", "internal", true, "iOS \xC2\xB7 App Store Connect", "Android \xC2\xB7 Play internal"},
        {"cloud", "beta", true, "iOS \xC2\xB7 App Store Connect", "Android \xC2\xB7 Play open testing"},
        {"cloud", "alpha", true, "iOS \xC2\xB7 App Store Connect", "Android \xC2\xB7 Play closed testing"},
        {"cloud", "Beta", true, "iOS \xC2\xB7 App Store Connect", "Android \xC2\xB7 Play Beta"},
        {"cloud", "beta", false, "iOS \xC2\xB7 signed .ipa, not uploaded",
         "Android \xC2\xB7 signed .aab, not uploaded"},
        {"desktop", "beta", true, "iOS \xC2\xB7 signed .ipa, not uploaded",
         "Android \xC2\xB7 signed .aab, not uploaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edition + " " + c.track);
        ChainConfig chain = base_chain();
        chain.edition = c.edition;
        chain.play_track = c.track;
        Toggles t = stages({Stage::ios, Stage::android});
        t.store_upload = c.store_upload;
        const auto ps = expand(chain, t, kRepo, {});
        EXPECT_EQ(job_of(ps, "ios").name, c.ios);
        EXPECT_EQ(job_of(ps, "android").name, c.android);
        // The status context is the job's title with the chain's name in brackets.
        EXPECT_EQ(job_of(ps, "android").status_context, c.android + " (App)");
        // Carries the combined outcome of toggle and edition, not the toggle alone.
        EXPECT_EQ(job_of(ps, "android").env.at("STORE_UPLOAD"),
                  c.store_upload && c.edition == "cloud" ? "true" : "false");
        // The variable keeps the track as configured, unlike the title, which rewords alpha and
        // beta.
        EXPECT_EQ(job_of(ps, "android").env.at("PLAY_TRACK"), c.track);
    }

    // All stages and extras together, so that one expansion contains every job in the table below.
    Toggles all = stages(Stage::all(), false);
    all.notify = all.previews = all.preview_deploys = true;
    ChainConfig chain = base_chain();
    // The notify toggle alone is not enough for the job looked up below; the chain also has to
    // have notify settings.
    chain.notify = NotifyTo{{}, "f@x"};
    const auto ps = expand(chain, all, kRepo, {});
    // The ios and android jobs are left out because their titles vary with track and upload, which
    // the cases above cover.
    const std::vector<std::pair<std::string, std::string>> titles = {
        {"verify", "1 \xC2\xB7 Lint + tests + version"},
        {"airgap", "Air gap \xC2\xB7 audit"},
        {"macos", "macOS \xC2\xB7 signed + notarized"},
        {"windows", "Windows \xC2\xB7 signed installer"},
        {"linux", "Linux \xC2\xB7 AppImage + deb"},
        {"web-build", "Web \xC2\xB7 build"},
        {"bundle", "Bundle \xC2\xB7 offline release"},
        {"web", "Web \xC2\xB7 Railway"},
        {"publish", "Publish \xC2\xB7 R2 release"},
        {"notify", "Notify \xC2\xB7 release email"},
        {"preview-verify", "Preview \xC2\xB7 lint + tests + version"},
        {"preview-web-build", "Preview \xC2\xB7 web build"},
        {"preview-web", "Preview \xC2\xB7 Railway"},
        {"preview-prune", "Preview \xC2\xB7 remove"},
    };
    for (const auto& [id, title] : titles) {
        SCOPED_TRACE(id);
        EXPECT_EQ(job_of(ps, id).name, title);
        // The prune job is the one exception: it has a title but no status context.
        if (id == "preview-prune") {
            EXPECT_EQ(job_of(ps, id).status_context, std::nullopt);
        } else {
            EXPECT_EQ(job_of(ps, id).status_context, title + " (App)");
        }
    }
}

TEST(Expand, EnvironmentOfAGeneratedJob) {
    ChainConfig c = base_chain();
    c.channel = "beta";
    c.apple_api_key_id = "K1";
    // One variable for each kind of override. PIPELINE_DIR is set by the expansion itself and
    // ignores the chain's value, CHANNEL replaces the "beta" derived from the setting above, and
    // EXTRA is simply added.
    c.env = {{"PIPELINE_DIR", "/elsewhere"}, {"CHANNEL", "nightly"}, {"EXTRA", "1"}};
    Toggles t = stages({Stage::macos, Stage::linux});
    t.strict = true;
    // Project variables rank lowest: the chain's own bucket wins over project-bucket, while TOOL
    // collides with nothing and comes through.
    const Env project = {{"R2_BUCKET", "project-bucket"}, {"TOOL", "x"}};
    const auto ps = expand(c, t, kRepo, project);
    // The whole map is compared, so a variable added to or removed from verify must be changed
    // here as well. Placeholders such as ${checkout} are expected as plain text, because the
    // expansion does not fill them in. The key id K1 becomes part of the file name AuthKey_K1.p8.
    // RELEASE_STRICT follows the toggle set above, while AIRGAP_STRICT stays false.
    const Env want_verify = {
        {"AIRGAP_STRICT", "false"},
        {"APPLE_API_KEY_PATH", "${HOME}/.appstoreconnect/AuthKey_K1.p8"},
        {"APPLE_SIGNING_IDENTITY", "${signing_identity}"},
        {"APPLE_TEAM_ID", "${signing_team}"},
        {"APP_DIR", "${checkout}"},
        {"APP_NAME", "App"},
        {"CHANNEL", "nightly"},
        {"DOWNLOADS_BASE_URL", "https://dl.example"},
        {"EDITION", "cloud"},
        {"EXTRA", "1"},
        {"GITHUB_REPOSITORY", "acme/app"},
        {"PIPELINE_DIR", "${checkout}/ci/release"},
        {"PLAY_RELEASE_STATUS", "draft"},
        {"PLAY_TRACK", "internal"},
        {"PREVIEW_ENV_PREFIX", "pr-"},
        {"R2_BUCKET", "bucket"},
        {"RELEASE_ALL", "false"},
        {"RELEASE_BUILD_URL", "${run_url}"},
        {"RELEASE_DEFAULT_BRANCH", "true"},
        {"RELEASE_NOTIFY", "false"},
        {"RELEASE_PREVIEW_DEPLOYS", "false"},
        {"RELEASE_STAGES", "macos linux"},
        {"RELEASE_STATUS_CONTEXT", "${live:1 \xC2\xB7 Lint + tests + version (App): why}"},
        {"RELEASE_STRICT", "true"},
        {"STORE_UPLOAD", "false"},
        {"TOOL", "x"},
    };
    EXPECT_EQ(job_of(ps, "verify").env, want_verify);

    // Signing values given by the chain stand in place of the placeholders.
    c.apple_team_id = "TEAM";
    c.apple_signing_identity = "Developer ID";
    // The env is copied because the expanded pipelines are a temporary that dies at the end of
    // this statement; a reference would dangle.
    const auto signed_env = job_of(expand(c, t, kRepo, project), "macos").env;
    EXPECT_EQ(signed_env.at("APPLE_TEAM_ID"), "TEAM");
    EXPECT_EQ(signed_env.at("APPLE_SIGNING_IDENTITY"), "Developer ID");
    // The list of stages belongs to verify; a stage job does not get it.
    EXPECT_FALSE(signed_env.contains("RELEASE_STAGES"));
}

TEST(Expand, PreviewJobsCarryNoReleaseCredentials) {
    ChainConfig c = base_chain();
    // Names the chain adds for its release jobs. They must be absent from the preview jobs and
    // present in the prune job.
    c.secret_env = {"SENTRY_TOKEN", "R2_PROFILE"};
    Toggles t = stages({Stage::web_build});
    t.previews = t.preview_deploys = true;
    const auto ps = expand(c, t, kRepo, {{"TOOL", "x"}});

    // A reference into `ps`, as are the two below, so `ps` must not be changed or replaced while
    // they are in use.
    const auto& pv = job_of(ps, "preview-verify");
    EXPECT_TRUE(pv.secrets.empty());
    EXPECT_EQ(pv.env.at("RELEASE_DEFAULT_BRANCH"), "false");
    // Project variables still reach preview jobs; what they lack is the secrets and the GitHub
    // variables.
    EXPECT_EQ(pv.env.at("TOOL"), "x");
    EXPECT_FALSE(pv.env.contains("GITHUB_REPOSITORY"));

    const auto& web = job_of(ps, "preview-web");
    // The deploying preview job gets the status token and the two Railway tokens, and none of the
    // chain's own secrets.
    EXPECT_THAT(web.secrets, ::testing::ElementsAre("GITHUB_STATUS_TOKEN", "RAILWAY_TOKEN", "RAILWAY_API_TOKEN"));
    EXPECT_EQ(web.env.at("TRUSTED_DIR"), "${checkout}/trusted");
    // The pipeline directory lies inside the separate checkout, so the stage scripts come from the
    // preview branch and not from the pull request's files.
    EXPECT_EQ(web.env.at("PIPELINE_DIR"), "${checkout}/trusted/ci/release");
    EXPECT_EQ(web.env.at("PREVIEW_BRANCH"), "${branch}");
    EXPECT_EQ(web.env.at("RELEASE_STATUS_CONTEXT"), "${live:Preview \xC2\xB7 Railway (App): why}");

    const auto& prune = job_of(ps, "preview-prune");
    // The prune job belongs to the release side: it runs with the release label, takes the chain's
    // secrets and sees RELEASE_DEFAULT_BRANCH as true.
    EXPECT_THAT(prune.secrets, ::testing::ElementsAre("GITHUB_STATUS_TOKEN", "SENTRY_TOKEN", "R2_PROFILE",
                                                      "RAILWAY_TOKEN", "RAILWAY_API_TOKEN"));
    EXPECT_EQ(prune.env.at("PR_NUMBER"), "${pr}");
    EXPECT_EQ(prune.env.at("RELEASE_DEFAULT_BRANCH"), "true");
}

TEST(Expand, SecretNamesPerJob) {
    ChainConfig c = base_chain();
    c.secret_env = {"SENTRY_TOKEN", "R2_PROFILE"};
    // With no recipients in the settings, notify is expected to take them from the secret
    // RELEASE_NOTIFY_TO. The second expansion below covers the opposite case.
    c.notify = NotifyTo{{}, "rel@x.example"};
    // Android comes before macos on purpose: verify's secrets and RELEASE_STAGES follow the order
    // of the toggles, not that of the jobs.
    Toggles t = stages({Stage::android, Stage::macos, Stage::windows, Stage::web});
    t.notify = t.previews = t.preview_deploys = true;
    const auto ps = expand(c, t, kRepo, {});
    struct Case {
        std::string job, want;
    };
    const std::string storage = "R2_ACCESS_KEY_ID,R2_SECRET_ACCESS_KEY,R2_PROFILE";
    // A job's list starts with the status token and the chain's own names, and a stage job then
    // adds its stage's group and the storage keys. Verify has the names of all toggled stages, so
    // the TAURI pair, needed by both macos and windows, appears there just once. The comparison is
    // by text, so order counts.
    const std::vector<Case> cases = {
        {"verify",
         "GITHUB_STATUS_TOKEN,SENTRY_TOKEN,R2_PROFILE,R2_ACCESS_KEY_ID,R2_SECRET_ACCESS_KEY,"
         "ANDROID_KEYSTORE_BASE64,ANDROID_KEYSTORE_PASSWORD,ANDROID_KEY_ALIAS,ANDROID_KEY_PASSWORD,"
         "PLAY_SERVICE_ACCOUNT_JSON,TAURI_SIGNING_PRIVATE_KEY,TAURI_SIGNING_PRIVATE_KEY_PASSWORD,APPLE_API_KEY,"
         "APPLE_API_ISSUER,CI_KEYCHAIN_PASSWORD,AZURE_TENANT_ID,AZURE_CLIENT_ID,AZURE_CLIENT_SECRET,"
         "ARTIFACT_SIGNING_ENDPOINT,ARTIFACT_SIGNING_ACCOUNT,ARTIFACT_SIGNING_PROFILE,WINDOWS_ALLOW_UNSIGNED,"
         "RAILWAY_TOKEN,RAILWAY_API_TOKEN,RESEND_API_KEY"},
        {"macos",
         "GITHUB_STATUS_TOKEN,SENTRY_TOKEN,R2_PROFILE,TAURI_SIGNING_PRIVATE_KEY,TAURI_SIGNING_PRIVATE_KEY_PASSWORD,"
         "APPLE_API_KEY,APPLE_API_ISSUER,CI_KEYCHAIN_PASSWORD,R2_ACCESS_KEY_ID,R2_SECRET_ACCESS_KEY"},
        {"windows",
         "GITHUB_STATUS_TOKEN,SENTRY_TOKEN,R2_PROFILE,TAURI_SIGNING_PRIVATE_KEY,TAURI_SIGNING_PRIVATE_KEY_PASSWORD,"
         "AZURE_TENANT_ID,AZURE_CLIENT_ID,AZURE_CLIENT_SECRET,ARTIFACT_SIGNING_ENDPOINT,ARTIFACT_SIGNING_ACCOUNT,"
         "ARTIFACT_SIGNING_PROFILE,WINDOWS_ALLOW_UNSIGNED,R2_ACCESS_KEY_ID,R2_SECRET_ACCESS_KEY"},
        {"android",
         "GITHUB_STATUS_TOKEN,SENTRY_TOKEN,R2_PROFILE,ANDROID_KEYSTORE_BASE64,ANDROID_KEYSTORE_PASSWORD,"
         "ANDROID_KEY_ALIAS,ANDROID_KEY_PASSWORD,PLAY_SERVICE_ACCOUNT_JSON,R2_ACCESS_KEY_ID,R2_SECRET_ACCESS_KEY"},
        {"web",
         "GITHUB_STATUS_TOKEN,SENTRY_TOKEN,R2_PROFILE,RAILWAY_TOKEN,RAILWAY_API_TOKEN,R2_ACCESS_KEY_ID,"
         "R2_SECRET_ACCESS_KEY"},
        {"publish", "GITHUB_STATUS_TOKEN,SENTRY_TOKEN,R2_PROFILE,R2_ACCESS_KEY_ID,R2_SECRET_ACCESS_KEY"},
        {"notify",
         "GITHUB_STATUS_TOKEN,SENTRY_TOKEN,R2_PROFILE,R2_ACCESS_KEY_ID,R2_SECRET_ACCESS_KEY,RESEND_API_KEY,"
         "RELEASE_NOTIFY_TO"},
        {"preview-verify", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.job);
        EXPECT_EQ(joined(job_of(ps, k.job).secrets), k.want);
    }
    // While the recipients are a secret they must not appear as a plain variable too.
    EXPECT_FALSE(job_of(ps, "notify").env.contains("RELEASE_NOTIFY_TO"));
    EXPECT_EQ(job_of(ps, "notify").env.at("RELEASE_NOTIFY_FROM"), "rel@x.example");
    EXPECT_EQ(job_of(ps, "verify").env.at("RELEASE_NOTIFY"), "true");
    EXPECT_EQ(job_of(ps, "verify").env.at("RELEASE_PREVIEW_DEPLOYS"), "true");
    EXPECT_EQ(job_of(ps, "verify").env.at("RELEASE_STAGES"), "android macos windows web");

    // With recipients given, they move into the variable as a comma-separated list, and
    // RELEASE_NOTIFY_TO disappears from the secrets.
    c.notify->to = {"a@x.example", "b@x.example"};
    // Kept in a variable of its own because `notify` below refers into it.
    const auto again = expand(c, t, kRepo, {});
    const auto& notify = job_of(again, "notify");
    EXPECT_EQ(notify.env.at("RELEASE_NOTIFY_TO"), "a@x.example,b@x.example");
    EXPECT_EQ(joined(notify.secrets),
              "GITHUB_STATUS_TOKEN,SENTRY_TOKEN,R2_PROFILE,R2_ACCESS_KEY_ID,R2_SECRET_ACCESS_KEY,RESEND_API_KEY");
}

TEST(Expand, StatusVariablesNeedGithub) {
    const std::vector<std::string> status_vars = {"GITHUB_REPOSITORY", "RELEASE_STATUS_CONTEXT", "RELEASE_BUILD_URL"};
    struct Case {
        std::string name, repo;
        bool github_status, want;
    };
    // Two conditions must hold together: the switch is on and the address is one that the GitHub
    // parser accepts. Each of the last three cases breaks one of them.
    const std::vector<Case> cases = {
        {"github", kRepo, true, true},
        {"switched off", kRepo, false, false},
        {"another host", "git@git.example:acme/app.git", true, false},
        {"empty address", "", true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ChainConfig c = base_chain();
        c.github_status = k.github_status;
        Toggles t = stages({Stage::linux});
        // Brings in the preview and prune pipelines, so the loop below also covers the jobs that
        // differ from the rest.
        t.previews = t.preview_deploys = true;
        for (const auto& p : expand(c, t, k.repo, {})) {
            for (const auto& j : p.jobs) {
                SCOPED_TRACE(j.id);
                // Preview jobs without a status switch never get them.
                const bool want = k.want && j.id != "preview-verify";
                // The token and the three variables come together or not at all.
                EXPECT_EQ(std::ranges::find(j.secrets, "GITHUB_STATUS_TOKEN") != j.secrets.end(), want);
                for (const auto& v : status_vars)
                    EXPECT_EQ(j.env.contains(v), want) << v;
                // The context field does not depend on GitHub: it is set even with the switch off.
                // Only preview-prune lacks it, although that job still gets the
                // RELEASE_STATUS_CONTEXT variable when statuses are wanted.
                EXPECT_EQ(j.status_context.has_value(), j.id != "preview-prune");
            }
        }
    }
}

TEST(Expand, TimeoutsAreLookedUpByKey) {
    ChainConfig c = base_chain();
    // Minutes by job key, each replacing a default: macos goes from 30 to 120 and publish from 10
    // to 1.
    c.timeouts = {{"verify", 40}, {"preview-verify", 50}, {"macos", 120}, {"publish", 1}};
    Toggles t = stages({Stage::macos});
    t.previews = true;
    const auto ps = expand(c, t, kRepo, {});
    EXPECT_EQ(job_of(ps, "verify").timeout_min, 40u);
    EXPECT_EQ(job_of(ps, "macos").timeout_min, 120u);
    EXPECT_EQ(job_of(ps, "publish").timeout_min, 1u);
    // The preview verify job runs the step "verify", but its limit is looked up under its own key.
    EXPECT_EQ(job_of(ps, "preview-verify").timeout_min, 50u);
    // Without a key of its own preview-verify falls back to its default of 25 and does not borrow
    // the 40 given for verify.
    c.timeouts = {{"verify", 40}};
    EXPECT_EQ(job_of(expand(c, t, kRepo, {}), "preview-verify").timeout_min, 25u);
}

TEST(Expand, WebIsDroppedOutsideTheCloudEdition) {
    ChainConfig c = base_chain();
    // The edition is compared exactly, so a capital C is enough to make this chain something other
    // than cloud.
    c.edition = "Cloud";
    Toggles t = stages({Stage::web});
    t.previews = t.preview_deploys = true;
    const auto ps = expand(c, t, kRepo, {});
    // The preview and prune pipelines are gone too, which leaves the release pipeline alone.
    ASSERT_EQ(ps.size(), 1u);
    const auto& verify = job_of(ps, "verify");
    // The variables report what is left after the edition has been applied, not the toggles as
    // set: the list is empty but present, and preview deploys read false.
    EXPECT_EQ(verify.env.at("RELEASE_STAGES"), "");
    EXPECT_EQ(verify.env.at("RELEASE_PREVIEW_DEPLOYS"), "false");
    // The Railway tokens go with the web stage and the preview deploys, so verify does not ask for
    // secrets that no job uses.
    EXPECT_EQ(std::ranges::find(verify.secrets, "RAILWAY_TOKEN"), verify.secrets.end());
}

TEST(StageSecrets, GroupsPerStage) {
    struct Case {
        Stage stage;
        std::string want;
    };
    // Holds only what a stage itself adds; the status token, the chain's names and the storage
    // keys are not part of this answer. The macos list is the linux pair followed by the three ios
    // names, and a stage without a group gives an empty list.
    const std::vector<Case> cases = {
        {Stage::airgap, ""},
        {Stage::macos,
         "TAURI_SIGNING_PRIVATE_KEY,TAURI_SIGNING_PRIVATE_KEY_PASSWORD,APPLE_API_KEY,APPLE_API_ISSUER,"
         "CI_KEYCHAIN_PASSWORD"},
        {Stage::linux, "TAURI_SIGNING_PRIVATE_KEY,TAURI_SIGNING_PRIVATE_KEY_PASSWORD"},
        {Stage::ios, "APPLE_API_KEY,APPLE_API_ISSUER,CI_KEYCHAIN_PASSWORD"},
        {Stage::web_build, ""},
        {Stage::bundle, ""},
        {Stage::web, "RAILWAY_TOKEN,RAILWAY_API_TOKEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage.key());
        EXPECT_EQ(joined(stage_secrets(c.stage)), c.want);
    }
    std::vector<std::string> list = {"A", "B"};
    // Appends only names not yet in the list and keeps the earlier positions. B and A are already
    // there, C is added once although it comes twice, and D follows, which gives A,B,C,D.
    add(list, {"B", "C", "A", "C", "D"});
    EXPECT_EQ(joined(list), "A,B,C,D");
}

}  // namespace
}  // namespace tarnwell::chain
