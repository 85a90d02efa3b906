// The runs, overview and token routes, each with its errors, over a real engine and socket.
#include <gtest/gtest.h>

#include "api/api.hpp"
#include "doc/json_text.hpp"
#include "support/api_harness.hpp"

namespace tarnwell::api {
namespace {

using nlohmann::json;
using testing::ApiHarness;

std::vector<std::int64_t> run_ids(const json& runs) {
    std::vector<std::int64_t> out;
    for (const auto& r : runs)
        out.push_back(r["id"].get<std::int64_t>());
    return out;
}

TEST(ApiRuns, ListAndOne) {
    ApiHarness h;
    h.serve();
    for (int i = 0; i < 205; ++i)
        h.make_run({{"build"}});
    h.make_run({{"build"}}, "other", "ci");
    struct Case {
        std::string query;
        std::size_t count;
        std::int64_t first;
    };
    const Case cases[] = {
        {"", 40, 206},
        {"?limit=0", 1, 206},
        {"?limit=-5", 1, 206},
        {"?limit=1000", 200, 206},
        {"?before=10", 9, 9},
        {"?project=other", 1, 206},
        {"?project=demo&pipeline=ci&limit=2", 2, 205},
        {"?project=", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = h.call("GET", "/api/runs" + c.query, "view");
        ASSERT_EQ(r.status, 200);
        auto ids = run_ids(r.json()["runs"]);
        ASSERT_EQ(ids.size(), c.count);
        if (c.count) {
            EXPECT_EQ(ids.front(), c.first);
        }
        EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
    }

    auto run = h.make_run({{"build"}, {"test", {"build"}}});
    h.store().add_artifacts(h.job(run.id, "test").id, std::vector<std::pair<std::string, std::int64_t>>{{"b.txt", 1}});
    h.store().add_artifacts(h.job(run.id, "build").id, std::vector<std::pair<std::string, std::int64_t>>{{"a.txt", 2}});
    auto r = h.call("GET", "/api/runs/" + std::to_string(run.id), "view");
    ASSERT_EQ(r.status, 200);
    auto j = r.json();
    EXPECT_EQ(j["run"]["id"], run.id);
    EXPECT_EQ(j["jobs"].size(), 2u);
    EXPECT_EQ(j["jobs"][0]["key"], "build");
    EXPECT_EQ(j["artifacts"][0]["path"], "a.txt");
    EXPECT_EQ(j["seq"], h.engine->changes().value());
    // Keys in ascending byte order, compact.
    EXPECT_TRUE(r.body.starts_with(R"({"artifacts":[{"id":)"));

    EXPECT_EQ(h.call("GET", "/api/runs/99999", "view").body, R"({"error":"no such run"})");
}

TEST(ApiRuns, StartActionsAndRerun) {
    ApiHarness h;
    h.serve("    - id: build\n      steps: [\"true\"]\n    - id: test\n      steps: [\"true\"]\n");
    auto r = h.call("POST", "/api/runs", "operate", R"({"project":"demo","pipeline":"ci","ref":"  ","jobs":["test"]})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto run = r.json()["run"];
    EXPECT_EQ(run["note"], "started by operate token");
    EXPECT_EQ(run["branch"], "main");
    const std::int64_t id = run["id"];

    // A ref with blanks around it is passed as given, and the start fails with the engine's text.
    r = h.call("POST", "/api/runs", "operate", R"({"project":"demo","pipeline":"ci","ref":" main "})");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.json()["error"].get<std::string>().find(" main "), std::string::npos) << r.body;

    struct Case {
        std::string path;
        long status;
        std::string want;  // the error, or empty
    };
    const Case cases[] = {
        {"/api/runs/" + std::to_string(id) + "/Cancel", 404, "no such action"},
        {"/api/runs/99999/cancel", 404, "no such run"},
        {"/api/runs/" + std::to_string(id) + "/cancel", 200, ""},
        // The cancel only starts: the run is still going until the scheduler advances it.
        {"/api/runs/" + std::to_string(id) + "/retry", 400, "the run is still going"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto a = h.call("POST", c.path, "operate");
        EXPECT_EQ(a.status, c.status) << a.body;
        if (!c.want.empty()) {
            EXPECT_EQ(a.json()["error"], c.want);
        }
    }
    // Cancelling a finished run.
    auto done = h.make_run({{"build", {}, store::JobState::success}});
    h.store().set_run_state(done.id, store::RunState::success);
    auto a = h.call("POST", "/api/runs/" + std::to_string(done.id) + "/cancel", "operate");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json()["error"], "the run has already finished");

    // A re-run takes the old run's subset (only "test"; "build" was left out) and its commit.
    a = h.call("POST", "/api/runs/" + std::to_string(id) + "/rerun", "admin");
    ASSERT_EQ(a.status, 200) << a.body;
    auto again = a.json()["run"];
    EXPECT_EQ(again["note"], "run #1 again");
    EXPECT_EQ(again["sha"], run["sha"]);
    EXPECT_EQ(again["event"], "manual");
    std::map<std::string, std::string> summaries;
    for (const auto& j : h.store().jobs(again["id"]))
        summaries[j.key] = j.summary;
    EXPECT_EQ(summaries["build"], "not part of this run");
    EXPECT_EQ(summaries["test"], "");
}

TEST(ApiRuns, LiveAndNotify) {
    ApiHarness h;
    h.write_project("hand.yml", "id: hand\nname: Hand\nrepo: " + h.repo().origin_url() +
                                    "\npipelines:\n  - id: once\n    name: Once\n    default_branch: main\n    jobs:\n"
                                    "    - id: build\n      steps: [\"true\"]\n");
    h.serve();
    struct Case {
        std::string body;
        long status;
        std::string want;
    };
    const Case cases[] = {
        {R"({"project":"nope","pipeline":"ci","live":true})", 404, R"({"error":"no such project"})"},
        {R"({"project":"demo","pipeline":"nope","live":true})", 404, R"({"error":"no such pipeline"})"},
        {R"({"project":"hand","pipeline":"once","live":true})", 400,
         R"({"error":"Once watches nothing: it only runs when started"})"},
        {R"({"project":"hand","pipeline":"once","live":false})", 200, R"({"ok":true})"},
        {R"({"project":"demo","pipeline":"ci","live":true})", 200, R"({"ok":true})"},
        {R"({"project":"demo","pipeline":"ci"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `live` at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = h.call("PUT", "/api/live", "admin", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.want);
    }
    EXPECT_TRUE(h.store().is_live("demo", "ci"));
    h.engine->loops().take_poked();

    EXPECT_EQ(h.call("POST", "/api/notify/nope", "notify").body, R"({"error":"no such project"})");
    EXPECT_TRUE(h.engine->loops().take_poked().empty());
    EXPECT_EQ(h.call("POST", "/api/notify/demo", "notify").body, R"({"ok":true})");
    EXPECT_EQ(h.engine->loops().take_poked(), std::set<std::string>{"demo"});
}

TEST(ApiOverview, EmptyEngine) {
    testing::EngineFixture f;
    f.open();
    auto answer = f.run(overview(f.engine));
    const std::string want =
        R"({"active":[],"executors":{"agents":[],"local":{"labels":["mac","release","signing"],"name":"local"}},)"
        R"("notices":[],"project_errors":[],"projects":[],"recent":[],"seq":)" +
        std::to_string(f.engine->changes().value()) + "}";
    EXPECT_EQ(answer.body, want);
}

TEST(ApiOverview, RunsAndPipelines) {
    ApiHarness h;
    h.write_project("broken.yml", "id: broken\nname: [\n");
    h.serve();
    std::vector<store::Run> made;
    for (int i = 0; i < 14; ++i)
        made.push_back(h.make_run({{"build"}}));
    h.store().set_run_state(made[13].id, store::RunState::running);
    auto j = h.call("GET", "/api/overview", "view").json();
    EXPECT_EQ(j["recent"].size(), 12u);
    EXPECT_EQ(j["recent"][0]["id"], made[13].id);
    EXPECT_EQ(j["active"].size(), 14u);
    EXPECT_EQ(j["active"][0]["run"]["id"], made[0].id);
    EXPECT_EQ(j["active"][0]["jobs"][0]["key"], "build");
    ASSERT_EQ(j["projects"].size(), 1u);
    EXPECT_EQ(j["project_errors"].size(), 1u);
    EXPECT_EQ(j["project_errors"][0]["file"], "broken.yml");
    auto pipeline = j["projects"][0]["pipelines"][0];
    EXPECT_EQ(pipeline["latest"]["id"], made[13].id);
    EXPECT_EQ(pipeline["trigger"], (json{{"drafts", false}, {"pull_requests", false}, {"push", "main"}}));
    EXPECT_FALSE(pipeline.contains("pull_request_only"));
}

// Every view token reads the overview: a token in a project's address is the mirror's alone, and no error or
// notice about the fetch that fails with it quotes it either.
TEST(ApiOverview, ShowsTheAddressWithoutItsCredentials) {
    ApiHarness h;
    h.write_project("demo.yml",
                    testing::project_yaml("demo", "http://x-access-token:tok3n-secret-1@127.0.0.1:1/o/r.git",
                                          "    - id: build\n      steps: [\"true\"]\n"));
    h.serve_written();
    auto answer = h.call("GET", "/api/overview", "view");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json j = json::parse(answer.body);
    ASSERT_EQ(j["projects"].size(), 1u);
    EXPECT_EQ(j["projects"][0]["repo"], "http://127.0.0.1:1/o/r.git");
    EXPECT_EQ(answer.body.find("tok3n"), std::string::npos) << answer.body;
}

// The overview is written as text, not through a tree: it must still be exactly the compact dump of its own
// value (keys in ascending byte order at every level, escapes, U+FFFD for invalid UTF-8) and hold every part.
TEST(ApiOverview, IsTheCompactDumpOfItsOwnValue) {
    ApiHarness h;
    h.write_project("demo.yml",
                    testing::project_yaml("demo", h.repo().origin_url(),
                                          "    - id: build\n      name: \"Build \\\"all\\\" \\\\ of it\\t\\u00e9\"\n"
                                          "      runs_on: [mac]\n      steps: [\"true\"]\n"
                                          "    - id: test\n      needs: [build]\n      steps: [\"true\"]\n",
                                          "description: \"line one\\nline two \\u2014 \\u0001\"\n"));
    h.serve_written();
    auto first = h.make_run({{"build"}, {"test", {"build"}}});
    h.store().set_run_state(first.id, store::RunState::running);
    store::NewRun odd;
    odd.project = "demo";
    odd.pipeline = "ci";
    odd.event = "push";
    odd.branch = "feature/\xff\xfe";
    odd.sha = h.main_sha();
    odd.message = std::string("fix \"quotes\" \\ and \x01 and \xc3\x28 bad bytes");
    odd.author = "A \xe2\x82\xac";
    store::NewJob job;
    job.key = "build";
    job.name = "Build";
    job.state = store::JobState::pending;
    job.spec.id = "build";
    job.spec.steps = {{"step", "true"}};
    ASSERT_OK(h.store().create_run(odd, {job}));

    auto answer = h.call("GET", "/api/overview", "view");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json j = json::parse(answer.body);  // throws on invalid UTF-8 or a malformed text
    EXPECT_EQ(doc::json::dump(j), answer.body);

    ASSERT_EQ(j["active"].size(), 2u);
    EXPECT_EQ(j["active"][1]["run"]["message"], "fix \"quotes\" \\ and \x01 and \xef\xbf\xbd( bad bytes");
    EXPECT_EQ(j["active"][1]["run"]["branch"], "feature/\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(j["active"][0]["jobs"].size(), 2u);
    const auto& project = j["projects"][0];
    EXPECT_EQ(project["description"], "line one\nline two \xe2\x80\x94 \x01");
    const auto& pipeline = project["pipelines"][0];
    EXPECT_EQ(pipeline["jobs"][0], (json{{"id", "build"},
                                         {"name", "Build \"all\" \\ of it\t\xc3\xa9"},
                                         {"needs", json::array()},
                                         {"runs_on", {"mac"}}}));
    EXPECT_EQ(pipeline["jobs"][1]["needs"], json::array({"build"}));
    EXPECT_EQ(pipeline["latest"]["author"], "A \xe2\x82\xac");
    EXPECT_EQ(pipeline["error"], nullptr);
    EXPECT_EQ(pipeline["live"], false);
    EXPECT_TRUE(project["status"].is_object());
    EXPECT_EQ(j["recent"].size(), 2u);
}

// The runs and their jobs and kept files are written as text, not through a tree: each record's text is
// exactly the compact dump of its `to_json` tree, whatever its texts hold and whichever of its optionals are
// missing.
TEST(ApiRecords, TextFormIsTheDumpOfTheTreeForm) {
    using namespace std::string_literals;
    const std::string texts[] = {
        "",
        "plain words",
        "quote \" backslash \\ slash / tab \t",
        "controls \x01\x1f\b\f\n\r \x7f and a nul \0 inside"s,
        "non-ASCII \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "invalid \xff\xfe, cut \xe2\x82, overlong \xc0\xaf, surrogate \xed\xa0\x80, lone \x80",
    };
    const auto text_form = [](const auto& record) {
        std::string out;
        doc::json::Writer(out).value(record);
        return out;
    };
    const auto tree_form = [](const auto& record) { return doc::json::dump(json(record)); };
    for (const auto& t : texts) {
        for (const bool nulls : {true, false}) {
            SCOPED_TRACE(::testing::PrintToString(t) + (nulls ? " with nulls" : " with every optional"));
            store::Run run{.id = 1,
                           .project = t,
                           .pipeline = t,
                           .number = 2,
                           .event = t,
                           .branch = t,
                           .sha = t,
                           .message = t,
                           .author = t,
                           .state = store::RunState::running,
                           .note = t,
                           .live = !nulls,
                           .params = {{t, t}, {"a", t}},
                           .created_at = 1700000000000};
            store::Job job{.id = 3,
                           .run_id = 1,
                           .key = t,
                           .name = t,
                           .position = 4,
                           .state = store::JobState::skipped,
                           .needs = {t},
                           .runs_on = {"mac", t},
                           .steps = {t, t},
                           .summary = t,
                           .problem = t,
                           .warnings = 5,
                           .executor = t,
                           .waiting = t,
                           .log_bytes = 6};
            if (!nulls) {
                run.pr = 7;
                run.label = t;
                run.started_at = run.finished_at = job.started_at = job.finished_at = -1;
                job.step_index = 0;
            }
            const store::Artifact artifact{.id = 8, .job_id = 3, .path = t, .size = 9};
            EXPECT_EQ(text_form(run), tree_form(run));
            EXPECT_EQ(text_form(job), tree_form(job));
            EXPECT_EQ(text_form(artifact), tree_form(artifact));
            EXPECT_EQ(text_form(std::vector{run, run}), tree_form(std::vector{run, run}));
        }
    }
}

TEST(ApiTokens, ListCreateRefuseDelete) {
    ApiHarness h;
    h.serve();
    auto made =
        h.call("POST", "/api/tokens", "admin", R"({"name":"  phone  ","scope":"view","labels":["x-1"],"other":1})");
    ASSERT_EQ(made.status, 200) << made.body;
    auto j = made.json();
    const std::string text = j["token"];
    EXPECT_TRUE(text.starts_with("vek_"));
    EXPECT_EQ(j["row"]["name"], "phone");
    EXPECT_EQ(j["row"]["labels"], "x-1");
    EXPECT_FALSE(j["row"].contains("hash"));
    // The new token works; the list never shows a token's text.
    EXPECT_EQ(testing::curl_request("GET", h.url("/api/me"), {"Authorization: Bearer " + text}).json()["name"],
              "phone");
    auto list = h.call("GET", "/api/tokens");
    EXPECT_EQ(list.body.find(text), std::string::npos);
    auto ids = run_ids(list.json()["tokens"]);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(ids.size(), 6u);

    struct Case {
        std::string body, want;
    };
    const Case cases[] = {
        {R"({"name":"a","scope":"agent","labels":[""]})", "a label is letters, digits, - or _"},
        {R"({"name":"a","scope":"agent","labels":["m\u00e9"]})", "a label is letters, digits, - or _"},
        {R"({"name":"a","scope":"agent"})", "an agent needs at least one label"},
        {R"({"name":"a","scope":"root"})", "a token's scope is admin, operate, view, agent or notify"},
        {R"({"name":"   ","scope":"view"})", "a token needs a name of at most 60 characters"},
        {R"({"name":" agent token ","scope":"agent","labels":["mac"]})", "an agent named 'agent token' already exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = h.call("POST", "/api/tokens", "admin", c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json()["error"], c.want);
    }
    // Another scope may share an agent's name; so may an agent share a view token's.
    EXPECT_EQ(h.call("POST", "/api/tokens", "admin", R"({"name":"agent token","scope":"view"})").status, 200);
    EXPECT_EQ(h.call("POST", "/api/tokens", "admin", R"({"name":"phone","scope":"agent","labels":["mac"]})").status,
              200);

    auto own = h.call("DELETE", "/api/tokens/" + std::to_string(h.token_ids["admin"]));
    EXPECT_EQ(own.status, 400);
    EXPECT_EQ(own.json()["error"], "that is the token this request was made with");
    EXPECT_EQ(h.call("DELETE", "/api/tokens/" + j["row"]["id"].dump()).body, R"({"ok":true})");
    EXPECT_EQ(h.call("DELETE", "/api/tokens/99999").body, R"({"ok":false})");
    EXPECT_EQ(testing::curl_request("GET", h.url("/api/me"), {"Authorization: Bearer " + text}).status, 401);
}

}  // namespace
}  // namespace tarnwell::api
