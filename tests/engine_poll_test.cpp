// The poll loop: pushes on live pipelines, pull requests listed from a stand-in GitHub, closed pull
// requests and the prune pipeline, which projects a pass looks at, and the change sequence.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "support/engine_fixture.hpp"
#include "support/http_server.hpp"
#include "support/wait.hpp"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;
using store::JobState;
using store::RunState;

constexpr const char* kGithubAddress = "https://github.com/acme/demo";

struct Pull {
    std::int64_t number;
    std::string sha;
    std::string title = "a change";
    bool draft = false;
    std::string association = "MEMBER";
};

// GitHub's pull-request listing, played from a list the test changes between passes.
class FakeGithub {
public:
    FakeGithub() {
        server.on("GET", "/repos/acme/demo/pulls", [this](const HttpRequest& req) { return page(req); });
    }
    void set(std::vector<Pull> pulls) {
        std::lock_guard lock(mu_);
        pulls_ = std::move(pulls);
    }
    void fail_with(int status) {
        std::lock_guard lock(mu_);
        status_ = status;
    }
    std::size_t listings() const { return server.count("GET", "/repos/acme/demo/pulls"); }

    HttpServer server;

private:
    HttpReply page(const HttpRequest& req) {
        std::lock_guard lock(mu_);
        if (status_ != 200) return HttpReply{status_, R"({"message":"no"})"};
        auto query = req.query();
        auto at = query.find("&page=");
        std::size_t page = at == std::string::npos ? 1 : std::stoul(query.substr(at + 6));
        nlohmann::json list = nlohmann::json::array();
        for (std::size_t i = (page - 1) * 100; i < pulls_.size() && i < page * 100; ++i) {
            const auto& p = pulls_[i];
            list.push_back({{"number", p.number},
                            {"title", p.title},
                            {"draft", p.draft},
                            {"author_association", p.association},
                            {"head", {{"sha", p.sha}}}});
        }
        return HttpReply{200, list.dump()};
    }

    std::mutex mu_;
    std::vector<Pull> pulls_;  // guarded by mu_
    int status_ = 200;         // guarded by mu_
};

class Poll : public ::testing::Test {
protected:
    void SetUp() override { clear_proxy_env(); }

    // The project's GitHub address is fetched from the local origin: git rewrites it for every git run of
    // the engine, so the project is a GitHub project whose mirror needs no network.
    void open(const std::string& yaml) {
        f.extra_env["GIT_CONFIG_COUNT"] = "1";
        f.extra_env["GIT_CONFIG_KEY_0"] = "url." + f.repo().origin_url() + ".insteadOf";
        f.extra_env["GIT_CONFIG_VALUE_0"] = kGithubAddress;
        f.write_project("demo.yml", yaml);
        engine::Options o;
        o.tools.github_api = github.server.url();
        f.open(o);
    }
    void check(const std::string& project = "demo") { f.run(f.e().loops().check_project(*f.e().projects()->find(project))); }

    // A commit on its own branch, pushed, and published as the pull request's head.
    std::string pr_head(int number, const std::string& content) {
        f.repo().branch("pr-" + std::to_string(number));
        auto sha = f.repo().commit({{"pr.txt", content}}, "pull request " + std::to_string(number));
        f.repo().push("pr-" + std::to_string(number));
        f.repo().pull_request(number, sha);
        f.repo().switch_to("main");
        return sha;
    }
    std::string push_main(const std::map<std::string, std::optional<std::string>>& files) {
        auto sha = f.repo().commit(files, "work on main");
        f.repo().push("main");
        return sha;
    }

    std::vector<store::Run> runs(const std::string& pipeline) {
        return f.store().runs({.project = "demo", .pipeline = pipeline, .limit = 100});
    }
    std::vector<std::string> notice_texts() {
        std::vector<std::string> out;
        for (const auto& n : f.e().notices())
            out.push_back(n.text);
        return out;
    }

    FakeGithub github;
    EngineFixture f;
};

std::string github_project(const std::string& pipelines) {
    return "id: demo\nname: Demo\nrepo: " + std::string(kGithubAddress) + "\n" +
           "github:\n  token: GH_TOKEN\nvalues:\n  GH_TOKEN: tok-1\npipelines:\n" + pipelines;
}

const std::string kPushPipeline =
    "  - id: ci\n    name: CI\n    branch: main\n    jobs:\n"
    "      - id: src\n        paths: [\"src/**\"]\n        steps: [\"true\"]\n"
    "      - id: docs\n        paths: [\"docs/**\"]\n        steps: [\"true\"]\n";
const std::string kPullPipeline =
    "  - id: prs\n    name: Pulls\n    pull_requests: true\n    jobs:\n"
    "      - id: check\n        steps: [\"true\"]\n";

TEST_F(Poll, PushesStartRunsOnlyOnLivePipelinesAndOnlyForNewHeads) {
    open(github_project(kPushPipeline));
    check();
    EXPECT_TRUE(f.store().seen("demo", "ci").empty()) << "a pipeline that is not live is not watched";

    f.e().set_live("demo", "ci", true);
    check();
    EXPECT_EQ(f.store().seen("demo", "ci"), (std::map<std::string, std::string>{{"main", f.main_sha()}}));
    EXPECT_TRUE(runs("ci").empty()) << "the first sighting starts nothing";

    // Two pushes between checks: one run, for the newer head, with the paths of both.
    push_main({{"src/a.c", "int a;\n"}});
    auto head = push_main({{"docs/a.md", "# a\n"}});
    check();
    auto list = runs("ci");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].sha, head);
    EXPECT_EQ(list[0].event, "push");
    EXPECT_EQ(list[0].note, "push to main");
    EXPECT_TRUE(list[0].live);
    EXPECT_EQ(f.states(list[0].id), (std::map<std::string, std::string>{{"docs", "pending"}, {"src", "pending"}}));
    EXPECT_EQ(f.store().seen("demo", "ci").at("main"), head);

    check();
    EXPECT_EQ(runs("ci").size(), 1u) << "a head already seen starts nothing";

    // Only the paths of this push count: the docs job is left out.
    head = push_main({{"src/b.c", "int b;\n"}});
    check();
    list = runs("ci");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(f.states(list[0].id), (std::map<std::string, std::string>{{"docs", "skipped"}, {"src", "pending"}}));

    // A push that leaves every job out starts nothing and says nothing, but its head is recorded.
    auto quiet = push_main({{"README.md", "more\n"}});
    auto notices = f.e().notices().size();
    check();
    EXPECT_EQ(runs("ci").size(), 2u);
    EXPECT_EQ(f.e().notices().size(), notices);
    EXPECT_EQ(f.store().seen("demo", "ci").at("main"), quiet);
}

TEST_F(Poll, EachCheckedProjectBumpsTheChangeSequenceOnce) {
    open(github_project(kPushPipeline));
    f.e().set_live("demo", "ci", true);
    check();
    auto seq = f.e().changes().value();
    check();
    EXPECT_EQ(f.e().changes().value(), seq + 1) << "nothing changed, and still one bump";

    // A project whose fetch fails is skipped without the bump (after its first failure's notice).
    f.write_project("demo.yml", "id: demo\nname: Demo\nrepo: " + (f.tmp / "missing.git").string() + "\npipelines:\n" +
                                    kPushPipeline);
    f.e().reload();
    check();
    ASSERT_FALSE(f.e().notices().empty());
    EXPECT_TRUE(f.e().notices().front().text.starts_with("could not fetch the repository: "));
    seq = f.e().changes().value();
    check();
    EXPECT_EQ(f.e().changes().value(), seq);
}

TEST_F(Poll, AFirstPassLooksAtEveryProjectAndLaterPassesOnlyAtLiveOrPokedOnes) {
    f.write_project("other.yml",
                    project_yaml("other", f.repo().origin_url(), "    - id: a\n      steps: [\"true\"]\n"));
    open(github_project(kPushPipeline));
    auto fetched = [&](const std::string& p) { return f.e().project_status(p).fetched_at; };

    f.run(f.e().loops().poll_pass(true));
    ASSERT_TRUE(fetched("demo"));
    ASSERT_TRUE(fetched("other"));

    f.e().set_live("demo", "ci", true);
    (void)f.e().loops().take_poked();  // the live switch's poke, not wanted here
    auto before = *fetched("other");
    f.clock->advance(1s);
    f.run(f.e().loops().poll_pass(false));
    EXPECT_GT(*fetched("demo"), before);
    EXPECT_EQ(*fetched("other"), before) << "no live pipeline, no poke: not looked at";

    f.e().poke("other");
    f.clock->advance(1s);
    f.run(f.e().loops().poll_pass(false));
    EXPECT_GT(*fetched("other"), before);
    EXPECT_TRUE(runs("ci").empty());
}

TEST_F(Poll, PullRequestsAreRecordedFirstThenStartAndCancelTheirRuns) {
    open(github_project(kPullPipeline + kPushPipeline));
    f.e().set_live("demo", "prs", true);
    f.e().set_live("demo", "ci", true);
    auto one = pr_head(1, "one");
    auto two = pr_head(2, "two");
    github.set({{1, one}, {2, two}});

    check();
    EXPECT_EQ(github.listings(), 1u) << "one listing serves every pipeline of the check";
    EXPECT_EQ(f.store().seen("demo", "prs"),
              (std::map<std::string, std::string>{{"@pulls", "seen"}, {"pull/1", one}, {"pull/2", two}}));
    EXPECT_TRUE(runs("prs").empty()) << "the first listing only records";

    // Opened afterwards: a run. Drafts count for a static pipeline; untrusted authors never do.
    auto three = pr_head(3, "three");
    auto draft = pr_head(4, "draft");
    auto stranger = pr_head(5, "stranger");
    github.set(
        {{1, one}, {2, two}, {3, three, "Add three"}, {4, draft, "wip", true}, {5, stranger, "x", false, "NONE"}});
    check();
    auto list = runs("prs");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].note, "#3 Add three");
    EXPECT_EQ(list[1].event, "pull_request");
    EXPECT_EQ(list[1].pr, 3);
    EXPECT_EQ(list[1].sha, three);
    EXPECT_EQ(list[0].pr, 4);
    EXPECT_FALSE(f.store().seen("demo", "prs").contains("pull/5"));

    // A new head of #3 cancels #3's run first; #4's run is untouched.
    auto three_b = pr_head(3, "three again");
    github.set({{1, one}, {2, two}, {3, three_b, "Add three"}, {4, draft, "wip", true}});
    check();
    list = runs("prs");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].sha, three_b);
    EXPECT_EQ(list[0].state, RunState::queued);
    EXPECT_EQ(f.states(list[2].id), (std::map<std::string, std::string>{{"check", "cancelled"}}));
    EXPECT_EQ(f.states(list[1].id), (std::map<std::string, std::string>{{"check", "pending"}}));
    EXPECT_TRUE(runs("ci").empty()) << "a pipeline without pull requests ignores them";
}

TEST_F(Poll, ClosedPullRequestsAreForgottenUnlessTheListingWasCut) {
    open(github_project(kPullPipeline));
    f.e().set_live("demo", "prs", true);
    auto one = pr_head(1, "one");
    github.set({{1, one}});
    f.store().set_seen("demo", "prs", "pull/x1", "abc");  // not a number: forgotten as closed, nothing more
    check();
    EXPECT_EQ(f.store().seen("demo", "prs"), (std::map<std::string, std::string>{{"@pulls", "seen"}, {"pull/1", one}}));

    // Five full pages may leave open pull requests out: none of the seen ones counts as closed.
    std::vector<Pull> crowd;
    for (int i = 0; i < 500; ++i)
        crowd.push_back({1000 + i, "c0ffee", "other", false, "NONE"});
    github.set(crowd);
    check();
    EXPECT_TRUE(f.store().seen("demo", "prs").contains("pull/1"));

    crowd.pop_back();
    github.set(crowd);
    check();
    EXPECT_FALSE(f.store().seen("demo", "prs").contains("pull/1")) << "a listing that ended early is whole";
    EXPECT_TRUE(runs("prs").empty()) << "a static pipeline has no prune pipeline";
}

TEST_F(Poll, AClosedPreviewPullRequestStartsThePrunePipeline) {
    f.repo().commit({{"ci/toggles", "previews=on\npreview-deploys=on\n"}}, "previews");
    f.repo().push("main");
    open("id: demo\nname: Demo\nrepo: " + std::string(kGithubAddress) +
         "\ngithub:\n  token: GH_TOKEN\nvalues:\n  GH_TOKEN: tok-1\n"
         "chains:\n  - id: rel\n    name: App\n    branch: main\n    r2_bucket: b\n"
         "    downloads_url: https://downloads.example\n    toggles: ci/toggles\n");
    ASSERT_TRUE(f.run(f.e().loops().fetch(*f.e().projects()->find("demo"))));
    auto names = f.run(f.e().pipelines(*f.e().projects()->find("demo")));
    ASSERT_EQ(names.size(), 3u) << (names.empty() ? "" : names[0].error.value_or(""));
    f.e().set_live("demo", "rel-preview", true);
    auto seven = pr_head(7, "seven");
    github.set({{7, seven}});
    f.store().set_seen("demo", "rel-preview", "pull/9", "abc");  // closed before the first listing
    check();
    EXPECT_TRUE(runs("rel-prune").empty()) << "no prune run on a first listing";
    EXPECT_FALSE(f.store().seen("demo", "rel-preview").contains("pull/9"));

    github.set({});
    check();
    EXPECT_FALSE(f.store().seen("demo", "rel-preview").contains("pull/7"));
    auto prunes = runs("rel-prune");
    ASSERT_EQ(prunes.size(), 1u);
    EXPECT_EQ(prunes[0].note, "pull request #7 closed");
    EXPECT_EQ(prunes[0].params, (std::map<std::string, std::string>{{"PR_NUMBER", "7"}}));
    EXPECT_EQ(prunes[0].event, "manual");
    EXPECT_EQ(prunes[0].branch, "main");
    EXPECT_FALSE(prunes[0].live);
}

TEST_F(Poll, PullRequestTroubleBecomesNotices) {
    // No token anywhere (no named secret, no gh): a notice per pipeline and check, and no listing.
    open("id: demo\nname: Demo\nrepo: " + std::string(kGithubAddress) + "\npipelines:\n" + kPullPipeline);
    f.e().set_live("demo", "prs", true);
    check();
    EXPECT_EQ(notice_texts(), std::vector<std::string>{"no GitHub token: pull requests cannot be listed"});
    EXPECT_EQ(github.listings(), 0u);

    // With a token, GitHub's failure is the notice; a pull request whose every job is left out is too,
    // once: its head is recorded before the start, so the start is not tried again.
    f.write_project("demo.yml", github_project("  - id: prs\n    name: Pulls\n    pull_requests: true\n    jobs:\n"
                                               "      - id: check\n        on: [push]\n        steps: [\"true\"]\n"));
    f.e().reload();
    github.fail_with(500);
    check();
    EXPECT_EQ(notice_texts().front(), "GitHub answered 500 Internal Server Error for the pull requests of acme/demo");

    github.fail_with(200);
    check();  // the first listing
    auto one = pr_head(1, "one");
    github.set({{1, one}});
    auto before = f.e().notices().size();
    check();
    ASSERT_EQ(f.e().notices().size(), before + 1);
    EXPECT_EQ(notice_texts().front(), "Pulls: nothing to run: every job of Pulls is left out (not for a pull request)");
    check();
    EXPECT_EQ(f.e().notices().size(), before + 1);
    EXPECT_TRUE(runs("prs").empty());
}

TEST_F(Poll, AProjectWithoutAGithubRepositoryNeverListsPullRequests) {
    f.write_project("demo.yml",
                    "id: demo\nname: Demo\nrepo: " + f.repo().origin_url() + "\npipelines:\n" + kPullPipeline);
    engine::Options o;
    o.tools.github_api = github.server.url();
    f.open(o);
    f.e().set_live("demo", "prs", true);
    check();
    EXPECT_EQ(github.listings(), 0u);
    EXPECT_TRUE(f.e().notices().empty());
}

TEST_F(Poll, TheLoopChecksAPokedProjectAtOnce) {
    open(github_project(kPushPipeline));
    f.e().set_live("demo", "ci", true);
    f.e().loops().start();
    ASSERT_TRUE(wait_until([&] { return f.store().seen("demo", "ci").contains("main"); }, 30s));
    auto head = push_main({{"src/c.c", "int c;\n"}});
    f.e().poke("demo");
    EXPECT_TRUE(wait_until([&] { return !runs("ci").empty(); }, 30s));
    EXPECT_EQ(runs("ci").front().sha, head);
}

}  // namespace
}  // namespace tarnwell::testing
