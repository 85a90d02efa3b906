/*
 * Turns a chain's configuration and toggles into one to three pipelines: the release, the pull
 * request preview and the removal of previews. Control starts in expand, which settles the toggles
 * into a set of parts and fills a Builder with the shared settings. The Builder makes a job with
 * the common environment, labels and secrets, and its stage variant adds what a given stage needs;
 * the pipeline functions then link the jobs by id through needs and artifact rules. Environment
 * maps are written in layers where the later write wins, so job-specific values have to be set
 * after the common ones. Secrets are handled as names, and a name already in a job's list is not
 * added again.
 */
#include "chain/expand.hpp"
#include "base/strings.hpp"

#include <algorithm>
#include <array>

namespace tarnwell::chain {

// ---------------------------------------------------------------------------------------------------------------
// GitHub addresses

namespace {

// A slash is not among the allowed characters, which is how github_repo refuses a path of three
// parts: in "a/b/c" the second part is "b/c".
bool repo_part_ok(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    return std::ranges::all_of(part, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

// An empty text passes, so a host followed by a bare colon is accepted. The port is dropped
// afterwards and its range is not checked.
bool is_port(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The host and the path of a network address, or nothing for anything git would treat otherwise (a
// local path, a file URL, a transport helper).
struct HostPath {
    // Both views point into the address given to split_address, so that text must outlive them.
    std::string_view host;
    std::string_view path;
};

// The path keeps its leading slash in the scheme form and usually has none in the colon form;
// github_repo evens this out.
std::optional<HostPath> split_address(std::string_view address) {
    if (const std::size_t sep = address.find("://"); sep != std::string_view::npos) {
        static constexpr std::array<std::string_view, 6> kSchemes = {"https", "http",    "ssh",
                                                                     "git",   "git+ssh", "ssh+git"};
        // The comparison is exact, so a scheme in capitals or one outside the list gives nothing.
        if (std::ranges::find(kSchemes, address.substr(0, sep)) == kSchemes.end()) return std::nullopt;
        std::string_view rest = address.substr(sep + 3);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        std::string_view authority = rest.substr(0, slash);
        // The user part has to go before the search for a colon, or the colon in "u:pw@host:443"
        // that parts user from password would be taken for the port's. What is left, "host:443",
        // then shrinks to "host". Searching from the right allows an @ inside the user part.
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
            if (!is_port(authority.substr(colon + 1))) return std::nullopt;
            authority = authority.substr(0, colon);
        }
        return HostPath{authority, rest.substr(slash)};
    }
    // git's scp-like form: a colon before any slash.
    const std::size_t colon = address.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // A slash ahead of the colon means a local path such as "./a:b", which has no host.
    if (const std::size_t slash = address.find('/'); slash != std::string_view::npos && slash < colon) {
        return std::nullopt;
    }
    std::string_view host = address.substr(0, colon);
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    return HostPath{host, address.substr(colon + 1)};
}

}  // namespace

// Returns "owner/name", or an empty string for an address that is not understood or has another
// host. Builder::job takes the empty string to mean that no commit status can be reported. A path
// of "/acme/app.git/" becomes "acme/app".
std::string github_repo(std::string_view address) {
    const auto parts = split_address(address);
    if (!parts || parts->host != kGithubHost) return {};
    std::string_view rest = parts->path;
    while (!rest.empty() && (rest.front() == ':' || rest.front() == '/'))
        rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    // Runs after the trailing slashes are gone, so ".git/" is removed as well. Slashes are not
    // stripped a second time: "acme/app/.git" leaves "acme/app/", which the check on the second
    // part refuses.
    while (rest.ends_with(".git"))
        rest.remove_suffix(4);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    if (!repo_part_ok(rest.substr(0, slash)) || !repo_part_ok(rest.substr(slash + 1))) return {};
    return std::string(rest);
}

// ---------------------------------------------------------------------------------------------------------------
// Secret names

namespace {

// These lists hold the names of secrets and no values. They are shared between the stages and the
// verify, publish, notify and preview jobs, so a change to one reaches each job that adds it.
const std::vector<std::string> kSigningKeys = {"TAURI_SIGNING_PRIVATE_KEY", "TAURI_SIGNING_PRIVATE_KEY_PASSWORD"};
const std::vector<std::string> kApple = {"APPLE_API_KEY", "APPLE_API_ISSUER", "CI_KEYCHAIN_PASSWORD"};
const std::vector<std::string> kWindowsSigning = {
    "AZURE_TENANT_ID",          "AZURE_CLIENT_ID",          "AZURE_CLIENT_SECRET",    "ARTIFACT_SIGNING_ENDPOINT",
    "ARTIFACT_SIGNING_ACCOUNT", "ARTIFACT_SIGNING_PROFILE", "WINDOWS_ALLOW_UNSIGNED",
};
const std::vector<std::string> kAndroid = {"ANDROID_KEYSTORE_BASE64", "ANDROID_KEYSTORE_PASSWORD", "ANDROID_KEY_ALIAS",
                                           "ANDROID_KEY_PASSWORD", "PLAY_SERVICE_ACCOUNT_JSON"};
const std::vector<std::string> kRailway = {"RAILWAY_TOKEN", "RAILWAY_API_TOKEN"};
const std::vector<std::string> kStorage = {"R2_ACCESS_KEY_ID", "R2_SECRET_ACCESS_KEY", "R2_PROFILE"};
constexpr std::string_view kEmail = "RESEND_API_KEY";

bool holds(const std::vector<std::string>& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

}  // namespace

// The storage names are not included, although stage_job adds them to its job; verify_job likewise
// adds them itself. Stages with no secrets of their own give an empty list.
std::vector<std::string> stage_secrets(Stage stage) {
    std::vector<std::string> out;
    switch (stage.value) {
        case Stage::macos:
            add(out, kSigningKeys);
            add(out, kApple);
            break;
        case Stage::windows:
            add(out, kSigningKeys);
            add(out, kWindowsSigning);
            break;
        case Stage::linux:
            add(out, kSigningKeys);
            break;
        case Stage::ios:
            add(out, kApple);
            break;
        case Stage::android:
            add(out, kAndroid);
            break;
        case Stage::web:
            add(out, kRailway);
            break;
        case Stage::airgap:
        case Stage::web_build:
        case Stage::bundle:
            break;
    }
    return out;
}

// Keeps the order of first appearance. Several groups can therefore be merged without repeats, as
// when macOS, Windows and Linux all bring the same signing keys to the verify job.
void add(std::vector<std::string>& list, const std::vector<std::string>& names) {
    for (const auto& n : names) {
        if (!holds(list, n)) list.push_back(n);
    }
}

void add(std::vector<std::string>& list, std::initializer_list<std::string_view> names) {
    for (const auto n : names) {
        if (!holds(list, n)) list.emplace_back(n);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Jobs

namespace {

const char* flag(bool on) {
    return on ? "true" : "false";
}

// "<head> · <tail>", the form of every generated title.
std::string dotted(std::string_view head, std::string_view tail) {
    std::string out(head);
    out += ' ';
    out += kMiddleDot;
    out += ' ';
    out += tail;
    return out;
}

// The key is put into the shell command unquoted, so it must be a single plain word.
std::string stage_script(std::string_view key) {
    return "bash ci/release/stage.sh " + std::string(key);
}

// Adds a dependency once, since a job can be reached both as the previous job in a sequence and as
// a source of artifacts.
void need(model::JobSpec& job, const std::string& id) {
    if (!holds(job.needs, id)) job.needs.push_back(id);
}

// What differs between stages before the common job is built. stage_job fills it by position, so
// the order of the fields matters.
struct StageShape {
    std::string title;
    std::uint32_t minutes;
    bool release_folder;        // keeps "dist/release/<key>-*/** => release"
    std::string_view artifact;  // otherwise this rule, or none when empty
};

}  // namespace

// Writes over what `out` already holds, which in Builder::job is the project's environment. The
// precedence from weakest to strongest is therefore project, chain settings, chain.env, and the
// three values at the end.
void Builder::base_env(std::map<std::string, std::string>& out, bool preview) const {
    out["R2_BUCKET"] = chain.r2_bucket;
    out["DOWNLOADS_BASE_URL"] = chain.downloads_url;
    // An empty setting is replaced by a ${...} text, stored here unexpanded like the others in
    // this map.
    out["APPLE_TEAM_ID"] = chain.apple_team_id.empty() ? "${signing_team}" : chain.apple_team_id;
    out["APPLE_SIGNING_IDENTITY"] =
        chain.apple_signing_identity.empty() ? "${signing_identity}" : chain.apple_signing_identity;
    out["APPLE_API_KEY_PATH"] = "${HOME}/.appstoreconnect/AuthKey_" + chain.apple_api_key_id + ".p8";
    out["RELEASE_ALL"] = "false";
    out["RELEASE_STRICT"] = flag(strict);
    out["CHANNEL"] = chain.channel;
    out["APP_NAME"] = chain.name;
    out["STORE_UPLOAD"] = flag(store_upload);
    out["EDITION"] = chain.edition;
    out["AIRGAP_STRICT"] = flag(airgap_strict);
    out["PLAY_TRACK"] = chain.play_track;
    out["PLAY_RELEASE_STATUS"] = chain.play_release_status;
    out["PREVIEW_ENV_PREFIX"] = "pr-";
    // Placed after the settings so that a chain can override them by name: an APP_NAME in
    // chain.env replaces chain.name.
    for (const auto& [k, v] : chain.env)
        out[k] = v;
    // The scripts find themselves through these, so the chain's env may not move them.
    out["APP_DIR"] = "${checkout}";
    out["PIPELINE_DIR"] = "${checkout}/ci/release";
    out["RELEASE_DEFAULT_BRANCH"] = preview ? "false" : "true";
}

// Makes a job with one step that runs the stage script for `key`. Callers add to the result or
// overwrite parts of it, and so their environment values win over those set here.
model::JobSpec Builder::job(std::string_view id, std::string_view title, std::string_view key, std::uint32_t minutes,
                            Switches switches) const {
    model::JobSpec j;
    j.env = env;
    base_env(j.env, switches.preview);
    const std::string context = std::string(title) + " (" + chain.name + ")";
    // Needs all three: the caller asks for a status, the chain has it enabled, and the address
    // gave a GitHub repository. These values are set after base_env, so chain.env cannot change
    // them.
    if (switches.status && chain.github_status && !repo.empty()) {
        add(j.secrets, {"GITHUB_STATUS_TOKEN"});
        j.env["GITHUB_REPOSITORY"] = repo;
        // For the title "Web · build" in a chain named Acme this is "${live:Web · build (Acme):
        // why}". The part before ": why" is the same text as the job's status_context.
        j.env["RELEASE_STATUS_CONTEXT"] = "${live:" + context + ": why}";
        j.env["RELEASE_BUILD_URL"] = "${run_url}";
    }
    // A preview job does not receive the chain's own secret_env and gets the "preview" label
    // whatever the linux switch says. The status token above is separate: a job with both switches
    // on can still have it.
    if (switches.preview) {
        j.runs_on = {"preview"};
    } else {
        add(j.secrets, chain.secret_env);
        j.runs_on = {switches.linux ? "linux" : "release"};
    }
    j.id = std::string(id);
    j.name = std::string(title);
    j.steps = {model::StepSpec{std::string(key), stage_script(key)}};
    // The chain's limit is looked up by key and replaces the default minutes. "preview-verify"
    // thus has a limit apart from that of "verify", even though it ends up running the same
    // script.
    const auto limit = chain.timeouts.find(std::string(key));
    j.timeout_min = limit != chain.timeouts.end() ? limit->second : minutes;
    // Filled in whether or not a status was asked for; a pipeline that wants none clears it, as
    // prune_pipeline does.
    j.status_context = context;
    j.clean = switches.preview;
    return j;
}

// Chooses title, time limit and artifact rule for the stage, has job build the common part, then
// adds the stage's and the storage secrets. The upload switch affects the iOS and Android titles
// here, while the scripts learn of it through STORE_UPLOAD.
model::JobSpec Builder::stage_job(Stage stage) const {
    std::string android_title = dotted("Android", "signed .aab, not uploaded");
    if (store_upload) {
        const std::string& track = chain.play_track;
        // The tracks beta and alpha are shown as "open testing" and "closed testing"; another name
        // is shown as it is, so "internal" gives "Play internal".
        const std::string testing = track == "beta" ? "open testing" : track == "alpha" ? "closed testing" : track;
        android_title = dotted("Android", "Play " + testing);
    }
    StageShape shape{};
    switch (stage.value) {
        case Stage::airgap:
            shape = {dotted("Air gap", "audit"), 20, false, "dist/airgap/** => airgap"};
            break;
        case Stage::macos:
            shape = {dotted("macOS", "signed + notarized"), 30, true, {}};
            break;
        case Stage::windows:
            shape = {dotted("Windows", "signed installer"), 90, true, {}};
            break;
        case Stage::linux:
            shape = {dotted("Linux", "AppImage + deb"), 90, true, {}};
            break;
        case Stage::ios:
            shape = {store_upload ? dotted("iOS", "App Store Connect") : dotted("iOS", "signed .ipa, not uploaded"), 30,
                     false, "dist/release/ios => ios"};
            break;
        case Stage::android:
            shape = {std::move(android_title), 45, false, "dist/release/android => android"};
            break;
        case Stage::web_build:
            shape = {dotted("Web", "build"), 20, false, {}};
            break;
        case Stage::bundle:
            shape = {dotted("Bundle", "offline release"), 60, true, {}};
            break;
        case Stage::web:
            shape = {dotted("Web", "Railway"), 30, false, {}};
            break;
    }
    const std::string_view key = stage.key();
    // The stage key serves as both job id and script key, which lets the pipeline code name a
    // stage's job in needs and uses without looking it up.
    model::JobSpec j = job(key, shape.title, key, shape.minutes, {.linux = stage == Stage::linux, .status = true});
    add(j.secrets, stage_secrets(stage));
    add(j.secrets, kStorage);
    if (shape.release_folder) {
        j.artifacts = {"dist/release/" + std::string(key) + "-*/** => release"};
    } else if (!shape.artifact.empty()) {
        j.artifacts = {std::string(shape.artifact)};
    }
    // Added to the "release" label that job has set, so the macOS job carries both.
    if (stage == Stage::macos) j.runs_on.push_back("signing");
    return j;
}

// ---------------------------------------------------------------------------------------------------------------
// Pipelines

namespace {

// The stages whose output is stored under "release" and feeds the bundle. The bundle has the same
// kind of output but is left out here, because it consumes the others.
bool is_built(Stage s) {
    return s == Stage::macos || s == Stage::windows || s == Stage::linux;
}

// What the toggles leave of a chain: the stages that run and which optional parts exist.
struct Parts {
    std::vector<Stage> stages;  // as toggled, with web only for the "cloud" edition
    bool notify = false;        // the release email job
    bool deploys = false;       // preview deployments, and with them the prune pipeline
    bool trigger = false;       // the release pipeline starts on pushes to the chain's branch
};

// The first release job: every stage's secrets, so that it can check them before anything is built.
model::JobSpec verify_job(const Builder& b, const Parts& parts) {
    model::JobSpec verify = b.job("verify", dotted("1", "Lint + tests + version"), "verify", 15, {.status = true});
    add(verify.secrets, kStorage);
    std::vector<std::string> stage_keys;
    // Covers the web stage too, although its job is created much later in the pipeline.
    for (const Stage s : parts.stages) {
        add(verify.secrets, stage_secrets(s));
        stage_keys.emplace_back(s.key());
    }
    if (parts.notify) add(verify.secrets, {kEmail});
    // Preview deployments use these names even when the web stage is off; when it is on, add
    // ignores the repeats.
    if (parts.deploys) add(verify.secrets, kRailway);
    // Lists the stages in the toggles' order, which in a chain that is not sequential can differ
    // from the order of the jobs.
    verify.env["RELEASE_STAGES"] = join(stage_keys, " ");
    verify.env["RELEASE_NOTIFY"] = flag(parts.notify);
    verify.env["RELEASE_PREVIEW_DEPLOYS"] = flag(parts.deploys);
    return verify;
}

// Creates the jobs in the order verify, stages other than web, publish, web, notify. In a
// sequential chain `prev` carries the id of the latest job, so that the next one waits for it;
// otherwise the stages wait for verify alone and can run side by side.
model::Pipeline release_pipeline(const Builder& b, const Parts& parts) {
    const ChainConfig& chain = b.chain;
    std::vector<model::JobSpec> jobs;
    jobs.push_back(verify_job(b, parts));
    std::string prev = "verify";

    std::vector<Stage> order;
    // A sequential chain follows the order of the toggles, while a parallel one takes the fixed
    // order of Stage::all(), whatever order the toggles have.
    if (chain.sequential) {
        order = parts.stages;
    } else {
        for (const Stage s : Stage::all()) {
            if (std::ranges::find(parts.stages, s) != parts.stages.end()) order.push_back(s);
        }
    }
    // Assigns the whole list, so it has to run before any call to need on the same job.
    const auto after = [&](model::JobSpec& j) { j.needs = {chain.sequential ? prev : std::string("verify")}; };

    std::vector<Stage> added;
    for (const Stage s : order) {
        // Held back for the loop after publish, so that a sequential chain puts the site live once
        // the release is published.
        if (s == Stage::web) continue;
        model::JobSpec j = b.stage_job(s);
        after(j);
        if (s == Stage::bundle) {
            // Looks at the stages added so far, so one that comes after the bundle in the order
            // does not become part of it. Stages without a rule, such as airgap or ios, are passed
            // over and create no dependency.
            for (const Stage earlier : added) {
                std::string rule;
                if (is_built(earlier)) {
                    rule = "release/** => dist/release";
                } else if (earlier == Stage::android) {
                    rule = "android/** => dist/release/android";
                } else {
                    continue;
                }
                const std::string key(earlier.key());
                need(j, key);
                j.uses.push_back(model::UseArtifacts{key, std::move(rule), false});
            }
        }
        // The id has to be copied before the job is moved into the list.
        prev = j.id;
        added.push_back(s);
        jobs.push_back(std::move(j));
    }

    // Without a desktop build or a bundle there is nothing to publish: no publish job is made, and
    // `prev` stays at the last stage.
    std::vector<Stage> published;
    for (const Stage s : added) {
        if (is_built(s) || s == Stage::bundle) published.push_back(s);
    }
    if (!published.empty()) {
        model::JobSpec j = b.job("publish", dotted("Publish", "R2 release"), "publish", 10, {.status = true});
        add(j.secrets, kStorage);
        j.needs = {"verify"};
        // In a sequential chain the last stage may be one that publishes nothing. With macOS then
        // iOS, the job needs verify, ios and macos: iOS for the order and macOS for its files.
        if (chain.sequential && prev != "verify") need(j, prev);
        for (std::size_t i = 0; i < published.size(); ++i) {
            const std::string key(published[i].key());
            need(j, key);
            j.uses.push_back(model::UseArtifacts{key, "release/** => dist/release", i == 0});
        }
        prev = "publish";
        jobs.push_back(std::move(j));
    }

    for (const Stage s : order) {
        if (s != Stage::web) continue;
        model::JobSpec j = b.stage_job(s);
        // In a sequential chain this waits for publish if there is one, but in a parallel chain it
        // depends on verify alone and may start before publishing ends.
        after(j);
        if (chain.sequential) prev = j.id;
        jobs.push_back(std::move(j));
    }

    // parts.notify is set in expand only when chain.notify has a value, and the dereferences below
    // rely on that.
    if (parts.notify) {
        model::JobSpec j = b.job("notify", dotted("Notify", "release email"), "notify", 5, {.status = true});
        add(j.secrets, kStorage);
        add(j.secrets, {kEmail});
        // Configured recipients go into the environment joined by commas. With none configured,
        // the same variable name is requested as a secret instead.
        if (!chain.notify->to.empty()) {
            j.env["RELEASE_NOTIFY_TO"] = join(chain.notify->to, ",");
        } else {
            add(j.secrets, {"RELEASE_NOTIFY_TO"});
        }
        j.env["RELEASE_NOTIFY_FROM"] = chain.notify->from;
        if (chain.sequential) {
            j.needs = {prev};
        } else {
            // Runs before this job is added to the list, so it does not come to depend on itself.
            // The sequential case needs just the last job, which already waits for those before
            // it.
            for (const auto& earlier : jobs)
                j.needs.push_back(earlier.id);
        }
        jobs.push_back(std::move(j));
    }

    model::Pipeline release;
    release.id = chain.id;
    release.name = chain.name;
    release.description = "Every stage of a release, for each push to " + chain.branch + ".";
    release.default_branch = chain.branch;
    release.jobs = std::move(jobs);
    if (parts.trigger) release.trigger = model::Trigger::on_push(chain.branch);
    return release;
}

// Links its jobs one after another whether or not the chain is sequential: checks, then the
// optional web build, then the optional deployment. With the web build off, the deployment waits
// for the checks directly.
model::Pipeline preview_pipeline(const Builder& b, const Parts& parts) {
    const ChainConfig& chain = b.chain;
    std::vector<model::JobSpec> pjobs;
    model::JobSpec pv =
        b.job("preview-verify", dotted("Preview", "lint + tests + version"), "preview-verify", 25, {.preview = true});
    // Replaces the step made by job, which would have passed "preview-verify" to the script. The
    // id and time limit stay those of the preview, while the work is the release's verify script.
    pv.steps = {model::StepSpec{"verify", stage_script("verify")}};
    pjobs.push_back(std::move(pv));
    std::string pprev = "preview-verify";
    if (std::ranges::find(parts.stages, Stage(Stage::web_build)) != parts.stages.end()) {
        model::JobSpec wb =
            b.job("preview-web-build", dotted("Preview", "web build"), "preview-web-build", 15, {.preview = true});
        wb.steps = {model::StepSpec{"web-build", stage_script("web-build")}};
        wb.needs = {pprev};
        pprev = wb.id;
        pjobs.push_back(std::move(wb));
    }
    if (parts.deploys) {
        model::JobSpec web =
            b.job("preview-web", dotted("Preview", "Railway"), "preview-web", 30, {.preview = true, .status = true});
        // The deployment runs the preview branch's own script, never the pull request's.
        web.trusted = model::TrustedCheckout{chain.preview_branch, "trusted"};
        web.env["TRUSTED_DIR"] = "${checkout}/trusted";
        // Overrides the PIPELINE_DIR that base_env pointed at the ordinary checkout, and so must
        // follow the call to job. The script path in the step below names the same trusted folder.
        web.env["PIPELINE_DIR"] = "${checkout}/trusted/ci/release";
        web.env["PREVIEW_BRANCH"] = "${branch}";
        web.steps = {model::StepSpec{"preview-web", "bash trusted/ci/release/stage.sh preview-web"}};
        // Added to the deployment alone; the two jobs before it are given no secrets by this code.
        add(web.secrets, kRailway);
        web.needs = {pprev};
        pjobs.push_back(std::move(web));
    }
    // Done once the list is complete, so that the optional jobs are covered as well.
    for (auto& j : pjobs)
        j.events = {model::Event::pull_request, model::Event::manual};

    model::Pipeline p;
    p.id = chain.id + "-preview";
    p.name = dotted(chain.name, "pull requests");
    p.description =
        "A pull request: lint, tests and the web build with no release credentials, then its own Railway "
        "environment. Nothing is published or uploaded.";
    p.default_branch = chain.preview_branch;
    p.jobs = std::move(pjobs);
    p.trigger = model::Trigger{std::nullopt, true, false};
    p.pull_request_only = true;
    return p;
}

// The job is built without the preview switch, so unlike those of the preview pipeline it gets the
// chain's secret_env and the "release" label.
model::Pipeline prune_pipeline(const Builder& b) {
    const ChainConfig& chain = b.chain;
    model::JobSpec j = b.job("preview-prune", dotted("Preview", "remove"), "preview-prune", 15, {.status = true});
    add(j.secrets, kRailway);
    j.env["PR_NUMBER"] = "${pr}";
    j.status_context.reset();

    model::Pipeline p;
    p.id = chain.id + "-prune";
    p.name = dotted(chain.name, "remove previews");
    p.description =
        "Deletes the Railway preview environment of a closed pull request (or of every closed one when started "
        "by hand).";
    p.default_branch = chain.branch;
    p.jobs = {std::move(j)};
    return p;
}

}  // namespace

// Applies the edition and the chain's settings on top of the toggles, so that the functions above
// need not repeat these tests. A toggle cannot turn on what the chain leaves out: notify without a
// notify block stays off.
std::vector<model::Pipeline> expand(const ChainConfig& chain, const Toggles& toggles, std::string_view repo_address,
                                    const std::map<std::string, std::string>& project_env) {
    const bool cloud = chain.edition == "cloud";
    Parts parts;
    for (const Stage s : toggles.stages) {
        // Outside the "cloud" edition the web stage is dropped here, before the stage list reaches
        // the verify job, so its secrets are not asked for either.
        if (s != Stage::web || cloud) parts.stages.push_back(s);
    }
    parts.notify = chain.notify.has_value() && toggles.notify;
    const bool previews = cloud && chain.previews && toggles.previews;
    // Deployments depend on previews, so a prune pipeline does not appear without a preview one.
    // With previews on and preview_deploys off, the result is the release and a preview that stops
    // after its checks and web build.
    parts.deploys = previews && toggles.preview_deploys;
    parts.trigger = toggles.trigger;
    const Builder b{
        .repo = github_repo(repo_address),
        .chain = chain,
        .env = project_env,
        .store_upload = toggles.store_upload && cloud,
        .strict = toggles.strict,
        .airgap_strict = toggles.airgap_strict,
    };

    std::vector<model::Pipeline> out;
    // The release pipeline is present in any case and comes first in the answer.
    out.push_back(release_pipeline(b, parts));
    if (previews) out.push_back(preview_pipeline(b, parts));
    if (parts.deploys) out.push_back(prune_pipeline(b));
    return out;
}

}  // namespace tarnwell::chain
