/*
 * Checks how a parsed project turns its chains and static pipelines into one pipeline list, and
 * how a pipeline id leads back to a chain or a secrets environment. The tests load one shared
 * project text and pass `pipelines()` a reader callback that supplies each chain's toggles text,
 * no file, or an error. Results are flattened to short strings so that whole lists compare in one
 * step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/ok.hpp"

namespace tarnwell::config {
namespace {

using ::testing::ElementsAre;

// One line per pipeline: "id: job,job" or "id: error=<text>".
std::vector<std::string> describe(const std::vector<model::Pipeline>& pipelines) {
    // An error does not hide jobs: a pipeline with both would show both, so the expected "b:
    // error=..." also proves that its jobs are gone. A pipeline with neither leaves just
    // "nightly:".
    std::vector<std::string> out;
    for (const auto& p : pipelines) {
        std::string line = p.id + ":";
        if (p.error) line += " error=" + *p.error;
        for (std::size_t i = 0; i < p.jobs.size(); ++i)
            line += (i ? "," : " ") + p.jobs[i].id;
        out.push_back(line);
    }
    return out;
}

// Answers per chain id from a table and counts the calls; a chain missing from the table has no file.
struct StubToggles {
    std::map<std::string, TogglesText> answers;
    std::map<std::string, int> calls;

    // The returned callback holds `this`, so the stub must outlive it and must not be moved while
    // it is in use.
    TogglesReader reader() {
        return [this](const chain::ChainConfig& c) -> TogglesText {
            ++calls[c.id];
            const auto it = answers.find(c.id);
            // A missing entry is a success that holds no file, which differs from an
            // `std::unexpected` entry, where the reading itself failed.
            return it == answers.end() ? TogglesText(std::nullopt) : it->second;
        };
    }
};

// Chain b lists airgap twice on purpose, so it fails its check whenever its own stages are used.
// Chain a lacks its bucket and download keys, so this text does not parse until `load` adds them.
const std::string kProject = R"(name: App
repo: git@github.com:acme/app.git
env:
  TOOL: x
infisical:
  project: p-1
  environments:
    ci: qa
    b-preview: review
chains:
  - id: a
    name: Alpha
    stages: [macos]
  - id: b
    name: Beta
    channel: beta
    stages: [airgap, airgap]
    sequential: true
    r2_bucket: rb
    downloads_url: d
pipelines:
  - id: ci
    jobs:
      - id: test
        steps: [make test]
  - id: nightly
    jobs: []
)";

Project load(std::string text = kProject) {
    // The first chain is given its required keys here so the table above stays short.
    const std::string marker = "    stages: [macos]\n";
    // The marker must stay in the text exactly as written: if `find` returned npos, `replace`
    // would throw. Only the first match changes, and the added lines keep the indentation of the
    // keys beside them.
    text.replace(text.find(marker), marker.size(), marker + "    r2_bucket: ra\n    downloads_url: d\n");
    auto p = Project::parse(text, "/projects/app.yaml");
    EXPECT_OK(p);
    // `EXPECT_OK` does not stop the function, so a failed parse must not be dereferenced here; an
    // empty project goes back instead.
    return p ? std::move(*p) : Project{};
}

TEST(ProjectPipelines, ChainsFirstThenStaticOnes) {
    const Project project = load();
    struct Case {
        std::string name;
        std::map<std::string, TogglesText> answers;
        std::vector<std::string> want;
    };
    const std::string macos_and_previews = "macos=on\npreviews=on\npreview-deploys=on\n";
    // No file and an empty file differ. Without a file, chain a uses its declared stages and gives
    // verify, macos, publish; with a file that switches nothing on, just verify is left. For the
    // same reason "airgap=beta" cures chain b: the file replaces the stage list that names airgap
    // twice.
    const std::vector<Case> cases = {
        {"no toggles files",
         {},
         {"a: verify,macos,publish", "b: error=job 'airgap' is defined twice", "ci: test", "nightly:"}},
        {"a toggles file for a",
         {{"a", std::optional<std::string>(macos_and_previews)}},
         {"a: verify,macos,publish", "a-preview: preview-verify,preview-web", "a-prune: preview-prune",
          "b: error=job 'airgap' is defined twice", "ci: test", "nightly:"}},
        {"the reader fails for a",
         {{"a", std::unexpected(std::string("the repository has not been fetched yet"))}},
         {"a: error=the repository has not been fetched yet", "b: error=job 'airgap' is defined twice", "ci: test",
          "nightly:"}},
        {"a toggles file that does not parse",
         {{"a", std::optional<std::string>("macos=on\nfoo=off\n")}, {"b", std::optional<std::string>("airgap=beta")}},
         {"a: error=toggles: unknown key 'foo'", "b: verify,airgap", "ci: test", "nightly:"}},
        {"an empty toggles file",
         {{"a", std::optional<std::string>("# nothing\n")}},
         {"a: verify", "b: error=job 'airgap' is defined twice", "ci: test", "nightly:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubToggles stub{c.answers, {}};
        EXPECT_EQ(describe(project.pipelines(stub.reader())), c.want);
        // One question per chain, even when the answer is an error or when chain a yields three
        // pipelines.
        EXPECT_EQ(stub.calls, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
    }
}

TEST(ProjectPipelines, GeneratedPipelinesKeepTheirShape) {
    const Project project = load();
    StubToggles stub{{{"a", std::optional<std::string>("macos=on\n")}}, {}};
    const auto list = project.pipelines(stub.reader());
    // Chains a and b plus the two static pipelines; "macos=on" alone adds neither a-preview nor
    // a-prune.
    ASSERT_EQ(list.size(), 4u);

    // A toggles file read from the repository switches only what it names: no push trigger here.
    EXPECT_EQ(list[0].trigger, model::Trigger{});
    EXPECT_EQ(list[0].name, "Alpha");
    // The project's env and address reach the generated jobs.
    EXPECT_EQ(list[0].jobs.at(0).env.at("TOOL"), "x");
    EXPECT_EQ(list[0].jobs.at(0).env.at("GITHUB_REPOSITORY"), "acme/app");
    // The bucket comes from the lines that `load` spliced into chain a.
    EXPECT_EQ(list[0].jobs.at(0).env.at("R2_BUCKET"), "ra");

    // A pipeline that fails its check keeps its place, name and trigger but loses its jobs.
    const model::Pipeline& b = list[1];
    EXPECT_EQ(b.id, "b");
    EXPECT_EQ(b.name, "Beta");
    EXPECT_EQ(b.trigger, model::Trigger::on_push("release"));
    EXPECT_TRUE(b.jobs.empty());

    // The static pipelines are copies of the project's own.
    EXPECT_EQ(list[2], project.static_pipelines[0]);
    EXPECT_EQ(list[3], project.static_pipelines[1]);
}

TEST(ProjectPipelines, AProjectWithoutChainsNeverAsks) {
    auto p = Project::parse("name: App\nrepo: x\npipelines:\n  - id: ci\n    jobs: []\n", "app.yaml");
    ASSERT_OK(p);
    int calls = 0;
    const auto list = p->pipelines([&](const chain::ChainConfig&) -> TogglesText {
        ++calls;
        return std::nullopt;
    });
    EXPECT_THAT(describe(list), ElementsAre("ci:"));
    // The counter proves that the reader was not called, which the list alone could not show.
    EXPECT_EQ(calls, 0);
}

TEST(ProjectLookups, ChainOf) {
    const Project project = load();
    struct Case {
        std::string pipeline, want;
    };
    // The lookup goes by the form of the id, not by what is generated: b-prune finds b although b
    // gets no previews here. Other suffixes, another letter case or a missing dash find nothing.
    const std::vector<Case> cases = {
        {"a", "a"},  {"a-preview", "a"}, {"a-prune", "a"}, {"b-prune", "b"},  {"a-beta", "-"},
        {"ci", "-"}, {"", "-"},          {"A", "-"},       {"apreview", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pipeline);
        const auto* found = project.chain_of(c.pipeline);
        EXPECT_EQ(found ? found->id : "-", c.want);
    }
}

TEST(ProjectLookups, InfisicalEnvironment) {
    const Project project = load();
    Project without = project;
    // The copy differs from `project` in this block alone. The table keeps pointers to both, so
    // both must live as long as it does.
    without.infisical.reset();
    struct Case {
        const Project* project;
        std::string pipeline, want;
    };
    // The listed environment comes first, then the channel of the owning chain with stable read as
    // "prod", and at last "prod" for an id that belongs to no chain. So b-preview gives "review"
    // when listed and "beta" once the block is gone.
    const std::vector<Case> cases = {
        {&project, "ci", "qa"},             // listed, static
        {&project, "b-preview", "review"},  // listed, of a chain
        {&project, "b", "beta"},            // a chain's channel
        {&project, "b-prune", "beta"},      //
        {&project, "a", "prod"},            // the stable channel
        {&project, "nightly", "prod"},      // static, not listed
        {&without, "ci", "prod"},           // no infisical block
        {&without, "b-preview", "beta"},    //
        {&without, "unknown", "prod"},      //
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pipeline);
        EXPECT_EQ(c.project->infisical_env(c.pipeline), c.want);
    }
}

}  // namespace
}  // namespace tarnwell::config
