/*
 * Checks how a project file's text becomes a `Project`, and how a folder of such files becomes a
 * sorted list plus a list of errors. The tables pin exact error texts, both for the reading step,
 * which reports a place in the YAML, and for the checks that follow on ids, jobs, globs and secret
 * sources. Most parsing tests pass text straight to `Project::parse` with a made-up path, since
 * the path supplies the default id; the folder tests write real files into a temporary directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/ok.hpp"
#include "support/temp_dir.hpp"

namespace tarnwell::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;

// "ok" or the error text, for tables of project files.
std::string outcome(std::string_view text, std::string_view file = "app.yaml") {
    // The text is passed in directly, so /projects need not exist; the path matters for the id
    // taken from its file name.
    auto p = Project::parse(text, fs::path("/projects") / file);
    return p ? std::string("ok") : p.error().text();
}

const std::string kHead = "name: App\nrepo: git@github.com:acme/app.git\n";

// A project file with one static pipeline "ci" holding the given job lines (indented under `jobs:`).
std::string with_job(std::string_view job_lines) {
    return kHead + "pipelines:\n  - id: ci\n    jobs:\n" + std::string(job_lines);
}

TEST(ProjectFile, ReadsEveryField) {
    // Sets nearly every key to something other than its default, so a key that is read but dropped
    // shows up below. The step's `shell` key is the exception to the strict reading elsewhere: an
    // unknown key in a step is passed over, while one in a job is an error.
    const std::string text = R"(name: My App
description: the app
repo: https://github.com/acme/app.git
settings_branch: trunk
github:
  token: GH_TOKEN
env:
  PATH: /usr/bin
  TOOL: x
values:
  REGION: eu
secrets:
  SIGN: keychain:ci/sign
infisical:
  project: p-1
  environments:
    ci: staging
chains:
  - id: release
    name: App
    r2_bucket: b
    downloads_url: https://dl
pipelines:
  - id: ci
    name: CI
    description: checks
    branch: main
    jobs:
      - id: build
        needs: []
        runs_on: [mac]
        timeout: 12
        steps:
          - make all
          - name: Test
            run: make test
            shell: ignored
        env:
          PATH: /opt/bin
        secrets: [SIGN]
        clean: true
        artifacts: ["dist/*.zip => out"]
        paths: ["src/**"]
        on: [push, manual]
        status: ci/build
      - id: lint
        steps: [make lint]
)";
    auto p = Project::parse(text, "/projects/my-app.yaml");
    ASSERT_OK(p);
    EXPECT_EQ(p->id, "my-app");
    EXPECT_EQ(p->name, "My App");
    EXPECT_EQ(p->description, "the app");
    EXPECT_EQ(p->repo, "https://github.com/acme/app.git");
    EXPECT_EQ(p->settings_branch, "trunk");
    // Derived from the https address, with the host and the ".git" ending removed.
    EXPECT_EQ(p->github_repo, "acme/app");
    EXPECT_EQ(p->github_token, "GH_TOKEN");
    EXPECT_EQ(p->values, (std::map<std::string, std::string>{{"REGION", "eu"}}));
    EXPECT_EQ(p->secrets, (std::map<std::string, std::string>{{"SIGN", "keychain:ci/sign"}}));
    ASSERT_TRUE(p->infisical);
    // The file gives no `path`, so the "/ci" here is the default.
    EXPECT_EQ(*p->infisical, (InfisicalProject{"p-1", "/ci", {{"ci", "staging"}}}));
    ASSERT_EQ(p->chains.size(), 1u);
    // The chain stays in `chains`; it is not expanded into `static_pipelines`, which holds just
    // ci.
    EXPECT_EQ(p->chains[0].id, "release");
    EXPECT_EQ(p->path, fs::path("/projects/my-app.yaml"));
    ASSERT_EQ(p->static_pipelines.size(), 1u);

    const model::Pipeline& ci = p->static_pipelines[0];
    EXPECT_EQ(ci.id, "ci");
    EXPECT_EQ(ci.name, "CI");
    EXPECT_EQ(ci.description, "checks");
    // The single key `branch: main` sets both the default branch and the push trigger on the next
    // line.
    EXPECT_EQ(ci.default_branch, "main");
    EXPECT_EQ(ci.trigger, model::Trigger::on_push("main"));
    EXPECT_FALSE(ci.error);
    ASSERT_EQ(ci.jobs.size(), 2u);

    // Comparing a whole `JobSpec` also catches a field that should have kept its default but did
    // not.
    model::JobSpec build;
    build.id = "build";
    // The file names no job name, so the id stands in for it.
    build.name = "build";
    build.runs_on = {"mac"};
    build.timeout_min = 12;
    // A plain string step becomes a name and a script, here the same text because it is one line;
    // the map form keeps its own name.
    build.steps = {{"make all", "make all"}, {"Test", "make test"}};
    // The job's PATH replaces the project's /usr/bin, while TOOL comes through from the project.
    build.env = {{"PATH", "/opt/bin"}, {"TOOL", "x"}};
    build.secrets = {"SIGN"};
    build.clean = true;
    build.artifacts = {"dist/*.zip => out"};
    build.paths = {"src/**"};
    build.events = {model::Event::push, model::Event::manual};
    build.status_context = "ci/build";
    EXPECT_EQ(ci.jobs[0], build);

    // Defaults of a job that says almost nothing; the project's env reaches it unchanged.
    model::JobSpec lint;
    lint.id = "lint";
    lint.name = "lint";
    // Without `runs_on` and `timeout` a job gets the label "release" and 30 minutes. Writing them
    // as an empty list or as 0 is an error instead, as the checks further down show.
    lint.runs_on = {"release"};
    lint.timeout_min = 30;
    lint.steps = {{"make lint", "make lint"}};
    lint.env = {{"PATH", "/usr/bin"}, {"TOOL", "x"}};
    // The default status text carries the project's name, "My App", and not its id, "my-app".
    lint.status_context = "lint (My App)";
    EXPECT_EQ(ci.jobs[1], lint);
}

TEST(ProjectFile, DefaultsOfAMinimalFile) {
    auto p = Project::parse("name: App\nrepo: /srv/git/app\n", "/projects/app.yml");
    ASSERT_OK(p);
    EXPECT_EQ(p->id, "app");
    EXPECT_EQ(p->settings_branch, "main");
    EXPECT_EQ(p->description, "");
    // A local path names no GitHub repository, which leaves this empty and is not an error.
    EXPECT_EQ(p->github_repo, "");
    EXPECT_EQ(p->github_token, std::nullopt);
    EXPECT_EQ(p->infisical, std::nullopt);
    EXPECT_TRUE(p->chains.empty());
    EXPECT_TRUE(p->static_pipelines.empty());

    // An empty `name:` is an empty text, an explicit id wins over the file's name.
    auto q = Project::parse("id: other\nname:\nrepo: x\n", "/projects/app.yml");
    ASSERT_OK(q);
    EXPECT_EQ(q->id, "other");
    EXPECT_EQ(q->name, "");

    // The name has two dots and the id keeps the first: only the last extension is cut, so
    // a.b.yaml gives "a.b". The block without `path` gets "/ci".
    auto r = Project::parse("name: App\nrepo: x\ninfisical:\n  project: p\n", "a.b.yaml");
    ASSERT_OK(r);
    EXPECT_EQ(r->id, "a.b");
    EXPECT_EQ(r->infisical->path, "/ci");
}

TEST(ProjectFile, StaticPipelineTriggers) {
    struct Case {
        std::string lines, want;
    };
    // `branch` sets the push trigger and wins over `default_branch`, which changes the default
    // alone; with neither, the default is main. `pull_requests` turns on drafts as well, and the
    // pipeline counts as pull-request-only as long as no `branch` gives it a push trigger.
    const std::vector<Case> cases = {
        {"", "default=main push=- prs=0 drafts=0 pr_only=0"},
        {"    branch: dev\n", "default=dev push=dev prs=0 drafts=0 pr_only=0"},
        {"    default_branch: trunk\n", "default=trunk push=- prs=0 drafts=0 pr_only=0"},
        {"    branch: dev\n    default_branch: trunk\n", "default=dev push=dev prs=0 drafts=0 pr_only=0"},
        {"    pull_requests: true\n", "default=main push=- prs=1 drafts=1 pr_only=1"},
        {"    pull_requests: true\n    branch: dev\n", "default=dev push=dev prs=1 drafts=1 pr_only=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        // The case's lines go between the id and the jobs, so they must carry the four spaces of a
        // pipeline's keys.
        const std::string text = kHead + "pipelines:\n  - id: ci\n" + c.lines + "    jobs: []\n";
        auto p = Project::parse(text, "app.yaml");
        ASSERT_OK(p);
        const auto& ci = p->static_pipelines.at(0);
        EXPECT_EQ(ci.name, "ci");
        // The booleans print as 0 or 1 and a missing push branch as "-", so one string shows which
        // part differs.
        const std::string got = "default=" + ci.default_branch + " push=" + ci.trigger.push.value_or("-") +
                                " prs=" + std::to_string(ci.trigger.pull_requests) +
                                " drafts=" + std::to_string(ci.trigger.drafts) +
                                " pr_only=" + std::to_string(ci.pull_request_only);
        EXPECT_EQ(got, c.want);
    }
}

TEST(ProjectFile, ReaderMessagesNameThePlace) {
    struct Case {
        std::string text, want;
    };
    const std::vector<Case> cases = {
        {"", "missing field `name`"},
        {"# only a comment\n", "missing field `name`"},
        {"- a\n- b\n", "invalid type: sequence, expected struct ProjectFile"},
        {"name: App\n", "missing field `repo`"},
        {"name: App\nrepo: x\nname: B\n", "duplicate field `name`"},
        {"name: App\nrepo: x\nnmae: y\n",
         "unknown field `nmae`, expected one of `id`, `name`, `description`, `repo`, `settings_branch`, `github`, "
         "`env`, `values`, `secrets`, `infisical`, `chains`, `pipelines` at line 3 column 1"},
        {kHead + "github:\n  tok: T\n", "github: unknown field `tok`, expected `token` at line 4 column 3"},
        {kHead + "github: [a]\n", "github: invalid type: sequence, expected struct GithubFile at line 3 column 9"},
        {kHead + "infisical: x\n",
         "infisical: invalid type: string \"x\", expected struct InfisicalProject at line 3 column 12"},
        {kHead + "infisical:\n  path: /ci\n", "infisical: missing field `project` at line 4 column 3"},
        {kHead + "env: [a]\n", "env: invalid type: sequence, expected a map at line 3 column 6"},
        {kHead + "pipelines:\n  - x\n",
         "pipelines[0]: invalid type: string \"x\", expected struct PipelineFile at line 4 column 5"},
        {kHead + "pipelines:\n  - id: ci\n", "pipelines[0]: missing field `jobs` at line 4 column 5"},
        {kHead + "pipelines:\n  - id: ci\n    jobs: []\n    trigger: push\n",
         "pipelines[0]: unknown field `trigger`, expected one of `id`, `name`, `description`, `branch`, "
         "`pull_requests`, `default_branch`, `jobs` at line 6 column 5"},
        {kHead + "pipelines:\n  - id: ci\n    pull_requests: yes\n    jobs: []\n",
         "pipelines[0].pull_requests: invalid type: string \"yes\", expected a boolean at line 5 column 20"},
        {with_job("      - 5\n"),
         "pipelines[0].jobs[0]: invalid type: integer `5`, expected struct JobFile at line 6 column 9"},
        {with_job("      - id: a\n"), "pipelines[0].jobs[0]: missing field `steps` at line 6 column 9"},
        {with_job("      - id: a\n        steps: [x]\n        on: [push, pr]\n"),
         "pipelines[0].jobs[0].on[1]: unknown variant `pr`, expected one of `push`, `pull_request`, `manual` at "
         "line 8 column 20"},
        {with_job("      - id: a\n        steps: [x]\n        timeout: 5000000000\n"),
         "pipelines[0].jobs[0].timeout: invalid value: integer `5000000000`, expected u32 at line 8 column 18"},
        {with_job("      - id: a\n        steps: [x]\n        when: push\n"),
         "pipelines[0].jobs[0]: unknown field `when`, expected one of `id`, `name`, `needs`, `runs_on`, `timeout`, "
         "`steps`, `env`, `secrets`, `clean`, `artifacts`, `paths`, `on`, `status` at line 8 column 9"},
        {with_job("      - id: a\n        steps: [x]\n        id: b\n"),
         "pipelines[0].jobs[0]: duplicate field `id` at line 6 column 9"},
        {with_job("      - id: a\n        steps:\n          - 5\n"),
         "pipelines[0].jobs[0].steps[0]: data did not match any variant of untagged enum StepFile at line 8 "
         "column 13"},
        {with_job("      - id: a\n        steps:\n          - true\n"),
         "pipelines[0].jobs[0].steps[0]: data did not match any variant of untagged enum StepFile at line 8 "
         "column 13"},
        {with_job("      - id: a\n        steps:\n          - [make]\n"),
         "pipelines[0].jobs[0].steps[0]: data did not match any variant of untagged enum StepFile at line 8 "
         "column 13"},
        {with_job("      - id: a\n        steps:\n          - name: x\n"),
         "pipelines[0].jobs[0].steps[0]: data did not match any variant of untagged enum StepFile at line 8 "
         "column 13"},
        {with_job("      - id: a\n        steps:\n          - run: 5\n"),
         "pipelines[0].jobs[0].steps[0]: data did not match any variant of untagged enum StepFile at line 8 "
         "column 13"},
        {kHead + "chains:\n  - id: rel\n    name: App\n    downloads_url: d\n",
         "chains[0]: missing field `r2_bucket` at line 4 column 5"},
        {"name: [x\n",
         "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 "
         "column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(outcome(c.text), c.want);
    }
}

// These files read without a fault, so the messages carry no line or column; they name the
// pipeline, job or value instead.
TEST(ProjectFile, ChecksAfterReading) {
    struct Case {
        std::string text, file, want;
    };
    // Kept apart from the `chains:` key so that a case can append it a second time and give two
    // chains the same id.
    const std::string item = "  - id: release\n    name: App\n    r2_bucket: b\n    downloads_url: d\n";
    const std::string chain = "chains:\n" + item;
    // This id clashes with one that belongs to the chain "release". Chain ids and static ids share
    // one namespace, including the chain's derived ids, even though no toggles file has switched
    // previews on.
    const std::string pipeline = "pipelines:\n  - id: release-preview\n    jobs: []\n";
    // Besides the file text, each case picks the file name, because the id falls back to it: "my
    // app.yaml" fails on its space and "..yaml" leaves the id ".". An explicit `id` is checked by
    // the same rules, and an empty one is refused rather than replaced by the file name. The repo
    // ' -x' passes since its first character is a space.
    const std::vector<Case> cases = {
        {kHead, "my app.yaml", "project id 'my app' must be letters, digits, '-', '_' or '.'"},
        {"id: ''\n" + kHead, "app.yaml", "project id '' must be letters, digits, '-', '_' or '.'"},
        {"id: a/b\n" + kHead, "app.yaml", "project id 'a/b' must be letters, digits, '-', '_' or '.'"},
        {"id: ..\n" + kHead, "app.yaml",
         "project id '..' must not be dots alone, which as a folder name would lead outside the workspaces"},
        {kHead, "..yaml",
         "project id '.' must not be dots alone, which as a folder name would lead outside the workspaces"},
        {kHead, "\xFF.yaml", "ok"},  // a name that is not UTF-8 gives the id "project"
        {kHead + chain + pipeline, "app.yaml", "pipeline 'release-preview' is defined twice"},
        {kHead + chain + item, "app.yaml", "pipeline 'release' is defined twice"},
        {kHead + "pipelines:\n  - id: ci\n    jobs: []\n  - id: ci\n    jobs: []\n", "app.yaml",
         "pipeline 'ci' is defined twice"},
        {kHead + "pipelines:\n  - id: c i\n    jobs: []\n", "app.yaml",
         "pipeline id 'c i' must be letters, digits, '-', '_' or '.'"},
        {kHead + "pipelines:\n  - id: '...'\n    jobs: []\n", "app.yaml",
         "pipeline id '...' must not be dots alone, which as a folder name would lead outside the workspaces"},
        {kHead + "chains:\n  - id: .\n    name: A\n    r2_bucket: b\n    downloads_url: d\n", "app.yaml",
         "pipeline id '.' must not be dots alone, which as a folder name would lead outside the workspaces"},
        {with_job("      - id: a\n        steps: []\n"), "app.yaml", "pipeline 'ci': job 'a' has no steps"},
        {with_job("      - id: a\n        steps: [x]\n        runs_on: []\n"), "app.yaml",
         "pipeline 'ci': job 'a' has no runs_on"},
        {with_job("      - id: a\n        steps: [x]\n        timeout: 0\n"), "app.yaml",
         "pipeline 'ci': job 'a' has no timeout"},
        {with_job("      - id: build.mac\n        steps: [x]\n"), "app.yaml",
         "pipeline 'ci': job id 'build.mac' must be letters, digits, - or _"},
        {with_job("      - id: a\n        steps: [x]\n        needs: [b]\n"), "app.yaml",
         "pipeline 'ci': job 'a' needs 'b', which does not exist"},
        {with_job("      - id: a\n        steps: [x]\n        paths: ['src/**', '[a']\n"), "app.yaml",
         "pipeline 'ci': job 'a': path '[a': error parsing glob '[a': unclosed character class; missing ']'"},
        {with_job("      - id: a\n        steps: [x]\n        artifacts: ['=> out']\n"), "app.yaml",
         "pipeline 'ci': job 'a': artifact rule '=> out' names nothing"},
        {with_job("      - id: a\n        steps: [x]\n        artifacts: ['../x']\n"), "app.yaml",
         "pipeline 'ci': job 'a': artifact pattern '../x' must stay inside its folder (no .., no leading /)"},
        // Paths and artifacts of every job are looked at before the pipeline's own checks.
        {with_job("      - id: a\n        steps: []\n      - id: b\n        steps: [x]\n        paths: ['{']\n"),
         "app.yaml", "pipeline 'ci': job 'b': path '{': error parsing glob '{': unclosed alternate group; missing '}'"},
        {kHead + "secrets:\n  A: keychain:ci/token\n  B: keychain:ci-tokens\n", "app.yaml",
         "secret source 'keychain:ci-tokens' must be keychain:<service>/<account>"},
        {kHead + "secrets:\n  Z: keychain:ci/token\n  B: op:vault/item\n", "app.yaml",
         "secret source 'op:vault/item' must be keychain:<service>/<account>"},
        {kHead + "secrets:\n  A: keychain:ci/token\n", "app.yaml", "ok"},
        {kHead + "infisical:\n  project: ' '\n", "app.yaml",
         "infisical: needs a project id, and a path that starts with '/'"},
        {kHead + "infisical:\n  project: p\n  path: ci\n", "app.yaml",
         "infisical: needs a project id, and a path that starts with '/'"},
        {"name: App\nrepo: --upload-pack=touch /tmp/x\n", "app.yaml",
         "repo '--upload-pack=touch /tmp/x' must not begin with '-', which git would read as an option"},
        {"name: App\nrepo: ' -x'\n", "app.yaml", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(outcome(c.text, c.file), c.want);
    }
    // The table shows only that this file loads; parsing it again shows which id it received.
    auto p = Project::parse(kHead, "\xFF.yaml");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, "project");
}

TEST(CheckId, KindsAndForms) {
    struct Case {
        std::string kind, id, want;
    };
    // The ending shared by the cases made of dots alone; the kind and the id are put in front of
    // it.
    const std::string dots = " must not be dots alone, which as a folder name would lead outside the workspaces";
    // Dots are fine at the start, at the end or doubled, as long as some other character is there.
    // Letters means ASCII letters: the two bytes of an accented e are refused. Both kinds follow
    // the same rules, and the kind changes just the wording.
    const std::vector<Case> cases = {
        {"project", "my-app_2.x", "ok"},
        {"pipeline", ".hidden", "ok"},
        {"pipeline", "a..b", "ok"},
        {"pipeline", "v1.", "ok"},
        {"project", "", "project id '' must be letters, digits, '-', '_' or '.'"},
        {"pipeline", "caf\xC3\xA9", "pipeline id 'caf\xC3\xA9' must be letters, digits, '-', '_' or '.'"},
        {"pipeline", "a/b", "pipeline id 'a/b' must be letters, digits, '-', '_' or '.'"},
        {"pipeline", "a\\b", "pipeline id 'a\\b' must be letters, digits, '-', '_' or '.'"},
        {"project", ".", "project id '.'" + dots},
        {"pipeline", "..", "pipeline id '..'" + dots},
        {"project", "...", "project id '...'" + dots},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto st = check_id(c.kind, c.id);
        EXPECT_EQ(st ? std::string("ok") : st.error().text(), c.want);
    }
}

TEST(FirstLine, NamesAStepAfterItsScript) {
    struct Case {
        std::string script, want;
    };
    // The name is the first line that is neither blank nor a comment, with the white space around
    // it removed. When no such line exists, it is "script". Longer lines are cut to 60 characters.
    const std::vector<Case> cases = {
        {"# build it\n\n   make all  \nmake test", "make all"},
        {"\r\n\t# x\r\n  echo hi\r\n", "echo hi"},
        {"# only\n  # comments\n", "script"},
        {"", "script"},
        {"\xE2\x80\x83 \xC2\xA0", "script"},  // Unicode white space only
        {std::string(80, 'a'), std::string(60, 'a')},
        {std::string(70, 'x') + "\n", std::string(60, 'x')},
        {[] {
             // Seventy accented letters take 140 bytes. Cutting by bytes would keep only 30 of
             // them, so this case proves that the limit counts characters.
             std::string s;
             for (int i = 0; i < 70; ++i)
                 s += "\xC3\xA9";
             return s;
         }(),
         [] {
             // The expected name holds 60 whole letters, which is 120 bytes.
             std::string s;
             for (int i = 0; i < 60; ++i)
                 s += "\xC3\xA9";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(first_line(c.script), c.want);
    }
}

TEST(ProjectFile, JobEnvWinsForThatJobOnly) {
    const std::string text =
        "name: App\nrepo: x\nenv:\n  PATH: /usr/bin\n  A: '1'\npipelines:\n  - id: ci\n    jobs:\n"
        "      - id: a\n        steps: [x]\n        env:\n          PATH: /opt/bin\n"
        "      - id: b\n        steps: [x]\n";
    auto p = Project::parse(text, "app.yaml");
    ASSERT_OK(p);
    const auto& jobs = p->static_pipelines.at(0).jobs;
    // The override replaces PATH and keeps A, so the two maps are merged and not swapped.
    EXPECT_EQ(jobs.at(0).env, (std::map<std::string, std::string>{{"A", "1"}, {"PATH", "/opt/bin"}}));
    // Job b follows job a in the file, so an override that leaked from one job to the next would
    // appear here.
    EXPECT_EQ(jobs.at(1).env, (std::map<std::string, std::string>{{"A", "1"}, {"PATH", "/usr/bin"}}));
    // The project's own map must stay as written, since other jobs and the generated pipelines
    // draw on it.
    EXPECT_EQ(p->env.at("PATH"), "/usr/bin");
}

// ---------------------------------------------------------------------------------------------------------------
// The projects folder

std::string project_file(std::string_view name, std::string_view id = {}) {
    std::string text = "name: " + std::string(name) + "\nrepo: git@github.com:acme/app.git\n";
    // Without an id the key is left out altogether, because an empty `id:` would be an error and
    // would not fall back to the file name.
    if (!id.empty()) text = "id: " + std::string(id) + "\n" + text;
    return text;
}

// Gives "id:name" per project in the loaded order, so that one comparison covers both the choice
// of files and the sorting.
std::vector<std::string> ids(const Projects& loaded) {
    std::vector<std::string> out;
    for (const auto& p : loaded.projects)
        out.push_back(p.id + ":" + p.name);
    return out;
}

// Four entries must be passed over without an error: c.YAML because the extension is matched by
// case, notes.txt for its extension, ".yaml" because a leading dot makes it a name without an
// extension, and sub/d.yaml because subfolders are not entered.
TEST(LoadProjects, PicksYamlFilesInByteOrder) {
    TempDir dir;
    dir.write("b.yaml", project_file("Bee"));
    dir.write("a.yml", project_file("Ay"));
    dir.write("c.YAML", project_file("Sea"));
    dir.write("notes.txt", project_file("Notes"));
    dir.write(".yaml", project_file("Hidden"));
    dir.write("sub/d.yaml", project_file("Deep"));
    const Projects loaded = load_projects(dir.path());
    EXPECT_THAT(ids(loaded), ElementsAre("a:Ay", "b:Bee"));
    EXPECT_TRUE(loaded.errors.empty());
    // The path keeps the folder it was loaded from, not just the file name.
    EXPECT_EQ(loaded.projects[0].path, dir / "a.yml");
}

// Three names become "alpha" once lower-cased, and they come out in the order of their files v, x,
// y. That needs a stable sort over files already in order; the order of writing here is reversed
// so that it cannot help.
TEST(LoadProjects, SortsByLowerCaseNameKeepingFileOrder) {
    TempDir dir;
    dir.write("z.yaml", project_file("beta"));
    dir.write("y.yaml", project_file("Alpha"));
    dir.write("x.yaml", project_file("alpha"));
    dir.write("w.yaml", project_file("\xC3\x89"
                                     "clair"));  // sorts after every ASCII letter once lower-cased
    dir.write("v.yaml", project_file("ALPHA"));
    EXPECT_THAT(ids(load_projects(dir.path())), ElementsAre("v:ALPHA", "x:alpha", "y:Alpha", "z:beta",
                                                            "w:\xC3\x89"
                                                            "clair"));
}

// One bad file must not keep the others from loading. Each failing file yields one error, while
// the good ones still come out sorted by name.
TEST(LoadProjects, FailingFilesBecomeErrorsInFileOrder) {
    TempDir dir;
    dir.write("a.yaml", project_file("First", "app"));
    // Both files claim the id "app". The first in file order keeps it and the later one becomes an
    // error, so renaming a file can change which of them loads.
    dir.write("b.yaml", project_file("Second", "app"));
    dir.write("c.yaml", "name: [\n");
    dir.write("d.yaml", "name: caf\xE9\nrepo: x\n");
    // A folder whose name ends in .yaml is still picked up, and fails when it is read instead of
    // being skipped.
    fs::create_directories(dir / "e.yaml");
    dir.write("f.yaml", "name: X\nrepo: x\npipelines:\n  - id: ci\n    jobs:\n      - id: a\n        steps: []\n");
    dir.write("g.yaml", "nme: X\n");
    // Needs a file system that accepts names that are not UTF-8. The id becomes "project", and
    // since this byte sorts after the ASCII names the file is read last.
    dir.write("\xFF.yaml", project_file("Odd"));
    dir.write("h.yaml", project_file("Last"));
    const Projects loaded = load_projects(dir.path());
    // Sorted by name: First, Last, Odd. The ids alone would give the same order, but the file
    // names would put "project" at the end for another reason.
    EXPECT_THAT(ids(loaded), ElementsAre("app:First", "h:Last", "project:Odd"));
    std::vector<std::string> errors;
    for (const auto& e : loaded.errors)
        errors.push_back(e.file + " | " + e.error);
    EXPECT_THAT(errors,
                ElementsAre("b.yaml | project id 'app' is already taken",
                            "c.yaml | did not find expected node content at line 2 column 1, while parsing a "
                            "flow node at line 2 column 1",
                            "d.yaml | stream did not contain valid UTF-8", "e.yaml | Is a directory (os error 21)",
                            "f.yaml | pipeline 'ci': job 'a' has no steps",
                            "g.yaml | unknown field `nme`, expected one of `id`, `name`, `description`, "
                            "`repo`, `settings_branch`, `github`, `env`, `values`, `secrets`, `infisical`, "
                            "`chains`, `pipelines`"));
}

// The error itself is still reported; only the name that cannot be written as UTF-8 text is left
// empty.
TEST(LoadProjects, ANameThatIsNotUtf8GivesAnEmptyFileName) {
    TempDir dir;
    dir.write("\xFF.yaml", "name: [\n");
    const Projects loaded = load_projects(dir.path());
    ASSERT_EQ(loaded.errors.size(), 1u);
    EXPECT_EQ(loaded.errors[0].file, "");
}

// A missing folder and a path that is a plain file both count as having no projects. Neither adds
// an entry to `errors`, so a caller cannot tell them from an empty folder.
TEST(LoadProjects, AFolderThatCannotBeListedGivesNothing) {
    TempDir dir;
    const Projects missing = load_projects(dir / "nope");
    EXPECT_TRUE(missing.projects.empty());
    EXPECT_TRUE(missing.errors.empty());
    const auto file = dir.write("plain", "x");
    EXPECT_TRUE(load_projects(file).errors.empty());
}

// The struct is filled with the file first, yet "error" comes first in the output because the keys
// are in alphabetical order.
TEST(ProjectError, JsonHasSortedKeys) {
    const ProjectError e{"a.yaml", "missing field `name`"};
    EXPECT_EQ(doc::json::dump(e.to_json()), R"({"error":"missing field `name`","file":"a.yaml"})");
}

}  // namespace
}  // namespace tarnwell::config
