// A project's pipelines with the toggles files read from the mirror and cached, and the mirror fetch
// with its status, notices and change-sequence bumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "support/engine_fixture.hpp"

// Its own namespace: a unity build compiles this file beside its neighbours.
namespace tarnwell::testing::pipeline_cases {
namespace {

// Indented to sit under a pipeline's "jobs:" key; its one job, build, is what "ci (CI): build"
// shows in the expectations below.
constexpr const char* kJobs = "    - id: build\n      steps: [make]\n";

// Two pipelines come out of this project: the chain rel, which depends on ci/toggles at the
// settings branch, and the static ci, which does not. The parameters let a test move the toggles
// to another branch or rename ci to tell two definitions apart.
std::string chain_project(const std::string& repo, const std::string& settings_branch = "main",
                          const std::string& ci_name = "CI") {
    return "id: demo\nname: Demo\nrepo: " + repo + "\nsettings_branch: " + settings_branch +
           "\nchains:\n  - id: rel\n    name: App\n    r2_bucket: b\n    downloads_url: https://downloads.example\n"
           "    toggles: ci/toggles\n"
           "pipelines:\n  - id: ci\n    name: " +
           ci_name + "\n    branch: main\n    jobs:\n" + kJobs;
}

// "id: job, job" per pipeline, or "id! error" for one that cannot run.
std::vector<std::string> describe(const std::vector<model::Pipeline>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) {
        if (p.error) {
            out.push_back(p.id + "! " + *p.error);
            continue;
        }
        // The name is part of the line so that a renamed pipeline shows up; jobs keep the order of
        // the list, as in "rel (App): verify macos publish".
        std::string line = p.id + " (" + p.name + "):";
        for (const auto& j : p.jobs)
            line += " " + j.id;
        out.push_back(line);
    }
    return out;
}

// Matches by prefix and counts everything logged since the last clear, so repeated checks see a
// running total.
std::size_t count_calls(const LoggingGit& log, std::string_view subcommand) {
    auto calls = log.subcommands();
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(subcommand); });
}

class Pipelines : public ::testing::Test {
protected:
    // The project file is written before the engine opens, so the project can be found without a
    // reload.
    void open(const std::string& yaml) {
        f.write_project("demo.yml", yaml);
        f.open();
    }
    // Looks the project up anew on each call, so after a reload it asks with the current
    // definition.
    std::vector<std::string> pipelines() { return describe(f.run(f.e().pipelines(*f.e().projects()->find("demo")))); }
    Status fetch() { return f.run(f.e().loops().fetch(*f.e().projects()->find("demo"))); }

    EngineFixture f;
};

TEST_F(Pipelines, AProjectWithoutChainsNeverTouchesTheMirror) {
    open(project_yaml("demo", f.repo().origin_url(), kJobs));
    // Drops what was logged so far, so the check below covers the listing alone.
    f.git_log.clear();
    EXPECT_EQ(pipelines(), std::vector<std::string>{"ci (CI): build"});
    EXPECT_TRUE(f.git_log.calls().empty());
}

TEST_F(Pipelines, ChainsReadTheirTogglesAtTheSettingsBranchHead) {
    open(chain_project(f.repo().origin_url()));
    // The chain's error stays its own: ci is still listed and can run.
    EXPECT_EQ(pipelines(),
              (std::vector<std::string>{"rel! the repository has not been fetched yet", "ci (CI): build"}));

    ASSERT_TRUE(fetch());
    auto fallback = pipelines();  // no toggles file: the chain's own stages (none), the verify job alone
    // Stops here on an empty list, because front() on an empty vector is undefined.
    ASSERT_FALSE(fallback.empty());
    EXPECT_EQ(fallback.front(), "rel (App): verify");

    f.repo().commit({{"ci/toggles", "macos=on\n"}}, "switch macos on");
    f.repo().push("main");
    // The push moves only the origin; the engine sees the new toggles once a fetch has brought
    // them into the mirror.
    ASSERT_TRUE(fetch());
    auto toggled = pipelines();
    EXPECT_EQ(toggled.front(), "rel (App): verify macos publish");
    EXPECT_EQ(toggled.back(), "ci (CI): build");

    // The value differs from the accepted one only in case, and it becomes the chain's error
    // instead of counting as off.
    f.repo().commit({{"ci/toggles", "macos=ON\n"}}, "break the toggles");
    f.repo().push("main");
    ASSERT_TRUE(fetch());
    EXPECT_TRUE(pipelines().front().starts_with("rel! toggles: ")) << pipelines().front();
}

TEST_F(Pipelines, AMissingSettingsBranchIsTheChainsError) {
    open(chain_project(f.repo().origin_url(), "config"));
    // The fetch itself succeeds without the branch; the trouble appears only when the pipelines
    // are listed.
    ASSERT_TRUE(fetch());
    EXPECT_EQ(pipelines().front(), "rel! the repository has no branch 'config' to read the toggles from");
}

TEST_F(Pipelines, TheCacheHoldsUntilTheSettingsBranchMovesOrTheProjectsReload) {
    f.repo().commit({{"ci/toggles", "macos=on\n"}}, "toggles");
    f.repo().push("main");
    open(chain_project(f.repo().origin_url()));
    ASSERT_TRUE(fetch());
    // The log is not cleared again in this test, so the counts below add up: 1 for the first read,
    // 2 after the moved head, 3 after the reload.
    f.git_log.clear();
    auto first = pipelines();
    EXPECT_EQ(count_calls(f.git_log, "show"), 1u);
    EXPECT_EQ(pipelines(), first);
    EXPECT_EQ(count_calls(f.git_log, "show"), 1u) << "an unchanged head reads nothing again";

    // A commit elsewhere does not move the settings branch.
    f.repo().branch("feature");
    f.repo().commit({{"src/a.c", "int a;\n"}}, "feature work");
    f.repo().push("feature");
    f.repo().switch_to("main");
    ASSERT_TRUE(fetch());
    EXPECT_EQ(pipelines(), first);
    EXPECT_EQ(count_calls(f.git_log, "show"), 1u);

    f.repo().commit({{"ci/toggles", "macos=on\nlinux=on\n"}}, "more toggles");
    f.repo().push("main");
    ASSERT_TRUE(fetch());
    EXPECT_EQ(pipelines().front(), "rel (App): verify macos linux publish");
    EXPECT_EQ(count_calls(f.git_log, "show"), 2u) << "a moved head reads the toggles again";

    auto fetched_at = f.e().project_status("demo").fetched_at;
    ASSERT_TRUE(fetched_at);
    ASSERT_TRUE(f.e().project_status("demo").cache);
    auto seq = f.e().changes().value();
    f.e().reload();
    EXPECT_EQ(f.e().changes().value(), seq + 1);
    // The deadline is the present moment, so the wait can succeed only if the signal is already
    // raised.
    EXPECT_TRUE(f.run(f.e().loops().poke_signal().wait(std::chrono::steady_clock::now())));
    auto status = f.e().project_status("demo");
    EXPECT_FALSE(status.cache);
    EXPECT_EQ(status.fetched_at, fetched_at) << "a reload keeps the last fetch";
    (void)pipelines();
    EXPECT_EQ(count_calls(f.git_log, "show"), 3u) << "a reload empties the cache";
}

TEST_F(Pipelines, AProjectCopyFromBeforeAReloadDoesNotFillTheCache) {
    open(chain_project(f.repo().origin_url()));
    ASSERT_TRUE(fetch());
    // A copy by value, taken before the reload, so it keeps the name CI while the engine moves on
    // to Renamed.
    auto old_copy = *f.e().projects()->find("demo");
    f.write_project("demo.yml", chain_project(f.repo().origin_url(), "main", "Renamed"));
    f.e().reload();

    // The holder of the old copy asks first, after the reload emptied the cache.
    auto old_list = describe(f.run(f.e().pipelines(old_copy)));
    EXPECT_EQ(old_list.back(), "ci (CI): build");
    // Had the old copy's list been cached, this would answer CI.
    EXPECT_EQ(pipelines().back(), "ci (Renamed): build") << "the current definition, not the old copy's";
    // The other direction: the list just made for the current definition is not handed to the
    // holder of the old one.
    EXPECT_EQ(describe(f.run(f.e().pipelines(old_copy))).back(), "ci (CI): build");
}

TEST_F(Pipelines, FetchNoticesOnlyNewErrors) {
    open(project_yaml("demo", f.repo().origin_url(), kJobs));
    auto& e = f.e();
    auto project = *e.projects()->find("demo");
    // Changes only the address on a copy; the id stays demo, so the failure lands in the same
    // project's status and notices.
    auto broken = [&](std::string url) {
        auto p = project;
        p.repo = std::move(url);
        return f.run(e.loops().fetch(p));
    };
    struct Step {
        const char* what;
        std::function<Status()> fetch;
        bool ok;
        std::size_t notices;  // after the step
        std::uint64_t bumps;  // by the step
    };
    // The steps share one engine and depend on their order. A new error adds a notice and two
    // bumps, its repeat adds neither, and a different error counts as new. The first success after
    // a failure bumps once to clear the error, while the notices stay at 2.
    const Step steps[] = {
        {"first success", [&] { return f.run(e.loops().fetch(project)); }, true, 0, 0},
        {"first failure", [&] { return broken((f.tmp / "missing.git").string()); }, false, 1, 2},
        {"the same failure", [&] { return broken((f.tmp / "missing.git").string()); }, false, 1, 0},
        {"another failure", [&] { return broken("nosuch://example/repo.git"); }, false, 2, 2},
        {"success again", [&] { return f.run(e.loops().fetch(project)); }, true, 2, 1},
        {"and again", [&] { return f.run(e.loops().fetch(project)); }, true, 2, 0},
    };
    std::optional<std::int64_t> last_fetch;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        auto seq = e.changes().value();
        // Gives each step its own time; otherwise a failure that overwrote the fetch time would go
        // unnoticed.
        f.clock->advance(std::chrono::seconds(1));
        auto outcome = s.fetch();
        EXPECT_EQ(bool(outcome), s.ok);
        EXPECT_EQ(e.notices().size(), s.notices);
        EXPECT_EQ(e.changes().value() - seq, s.bumps);
        auto status = e.project_status("demo");
        if (s.ok) {
            EXPECT_EQ(status.fetched_at, f.clock->wall_ms());
            EXPECT_FALSE(status.error);
            last_fetch = status.fetched_at;
        } else {
            EXPECT_EQ(status.fetched_at, last_fetch) << "a failure keeps the last fetch time";
            ASSERT_TRUE(status.error);
            EXPECT_EQ(*status.error, outcome.error().text());
            // The newest notice is at the front; for the repeated failure it is still the one from
            // the step before, with the same text.
            EXPECT_EQ(e.notices().front().text, "could not fetch the repository: " + outcome.error().text());
            EXPECT_EQ(e.notices().front().project, "demo");
        }
    }
}

TEST_F(Pipelines, FetchesOfOneProjectTakeTurns) {
    // A git that notes when a fetch begins and ends, and is slow to fetch, so overlapping fetches would
    // show as two beginnings in a row.
    auto log = f.tmp / "fetches.log";
    auto bin = f.tmp / "slow-git";
    std::filesystem::create_directories(bin);
    // The spaces around $* let ' fetch ' match as a whole word in any position. The real git is
    // called by its full path, since a lookup through PATH would find this script again, and its
    // exit code is saved before the echo can replace it.
    auto script = f.tmp.write("slow-git/git",
                              "#!/bin/sh\n"
                              "case \" $* \" in *' fetch '*) echo begin >> '" +
                                  log.string() +
                                  "'; sleep 0.2;; esac\n"
                                  "/usr/bin/git \"$@\"; rc=$?\n"
                                  "case \" $* \" in *' fetch '*) echo end >> '" +
                                  log.string() +
                                  "';; esac\n"
                                  "exit $rc\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // Must be set before the engine opens, with the script's folder ahead of /usr/bin so that its
    // git is found first.
    f.extra_env["PATH"] = bin.string() + ":/usr/bin:/bin";
    open(project_yaml("demo", f.repo().origin_url(), kJobs));
    auto project = *f.e().projects()->find("demo");
    std::vector<std::future<Status>> fetches;
    for (int i = 0; i < 3; ++i) {
        // All three are started before any is waited for; running them through f.run one after
        // another could not overlap.
        fetches.push_back(boost::asio::co_spawn(f.runtime.strand(), f.e().loops().fetch(project), boost::asio::use_future));
    }
    for (auto& fu : fetches) {
        // The limit turns fetches that block each other forever into a failure here instead of a
        // hang in get().
        ASSERT_EQ(fu.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(fu.get());
    }
    // Overlap would put two begins in a row. Three full pairs also show that each call ran its own
    // git fetch and did not share another's result.
    EXPECT_EQ(read_file(log), "begin\nend\nbegin\nend\nbegin\nend\n");
}

}  // namespace
}  // namespace tarnwell::testing::pipeline_cases
