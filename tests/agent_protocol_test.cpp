// A real engine driven over HTTP by the test agent: a job claimed, bundled into the agent's clone, run,
// reported, uploaded and finished ends exactly as the same job run on this machine.
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "support/api_harness.hpp"
#include "support/test_agent.hpp"
#include "support/wait.hpp"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;
using store::JobState;
namespace fs = std::filesystem;

// The same job twice: once for this machine (mac), once for the agent (linux).
std::string twin_jobs(const std::string& steps_yaml) {
    std::string out;
    for (std::string id : {"here", "there"}) {
        out += "    - id: " + id + "\n      runs_on: [" + (id == "here" ? "mac" : "linux") +
               "]\n      secrets: [API_KEY]\n      artifacts: [\"out/** => dist\"]\n      steps:\n" + steps_yaml;
    }
    return out;
}

const std::string kSteps =
    "        - name: greet\n"
    "          run: echo hello; echo \"the key is $API_KEY\"\n"
    // A step's two streams are read apart, so their lines interleave as they come: standard error goes
    // alone in a step of its own for the two logs to compare line by line.
    "        - name: complain\n"
    "          run: echo to-stderr >&2\n"
    "        - name: make\n"
    "          run: mkdir -p out/sub && printf kept > out/sub/a.txt && printf more > out/b.txt && echo "
    "\"##teamcity[buildStatus "
    "text='built it']\"\n";

class EndToEnd : public ApiHarness {
public:
    EndToEnd() {
        // The agent answers when its wait ends, so a test never waits the whole production minute for it.
        open_options.claim_wait = 2s;
        // The job's secret from the secrets file: a value the work order's mask list must hide.
        ::setenv("TARNWELL_SECRETS_FILE", (tmp / "secrets.json").c_str(), 1);
        ::unsetenv("TARNWELL_INFISICAL_FILE");
        std::ofstream(tmp / "secrets.json") << R"({"shared/API_KEY":"s3cr3t-value-42"})";
        write_project("demo.yml", project_yaml("demo", repo().origin_url(), twin_jobs(kSteps)));
        serve_written();
        e().loops().start();
        auto made = e().create_token("builder", "agent", {"linux"});
        agent.emplace(url(""), made->second, tmp / "agent");
        for (const auto& [k, v] : isolated_git_env(tmp / "git" / "home"))
            agent->git_env[k] = v;
    }

    ~EndToEnd() { ::unsetenv("TARNWELL_SECRETS_FILE"); }

    std::int64_t start() {
        auto r = call("POST", "/api/runs", "operate", R"({"project":"demo","pipeline":"ci"})");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["run"]["id"].get<std::int64_t>();
    }

    // Claims until the agent has run one job (the claim answers 204 while nothing is queued for it).
    TestAgent::Ran run_agent_job() {
        TestAgent::Ran ran;
        for (int i = 0; i < 60 && !agent->run_one(&ran); ++i) {
        }
        return ran;
    }

    bool settled(std::int64_t run_id) {
        return wait_until(
            [&] {
                auto r = store().run(run_id);
                return r && r->state != store::RunState::queued && r->state != store::RunState::running;
            },
            120s);
    }

    // The job's log as (kind, text) lines, without the lines only one side writes: this machine's remarks
    // on its checkout and kept files.
    std::vector<std::string> log_of(std::int64_t run_id, const std::string& key) {
        std::ifstream in(e().log_path(run_id, job(run_id, key).id));
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            auto tab = line.find('\t');
            std::string rest = line.substr(tab + 1);
            if (rest.starts_with("e\tcheckout ") || rest.find("artifact(s) kept") != std::string::npos) continue;
            out.push_back(rest);
        }
        return out;
    }

    std::map<std::string, std::string> kept(std::int64_t run_id, const std::string& key) {
        std::map<std::string, std::string> out;
        const auto id = job(run_id, key).id;
        for (const auto& a : store().artifacts(run_id)) {
            if (a.job_id != id) continue;
            std::ifstream in(e().artifact_dir(run_id, key) / a.path, std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            out[a.path] = std::to_string(a.size) + ":" + bytes.str();
        }
        return out;
    }

    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        auto refs = git_sync(data / "mirrors" / "demo.git",
                             {"for-each-ref", "--format=%(refname)", "refs/tarnwell/jobs"}, repo().env());
        if (!refs.empty()) out.push_back(refs);
        if (fs::exists(data / "tmp"))
            for (const auto& entry : fs::directory_iterator(data / "tmp"))
                if (entry.path().extension() == ".bundle") out.push_back(entry.path().filename().string());
        return out;
    }

    std::optional<TestAgent> agent;
};

TEST(AgentProtocol, AnAgentsJobEndsAsThisMachinesDoes) {
    EndToEnd h;
    const auto run_id = h.start();
    auto ran = h.run_agent_job();
    EXPECT_EQ(ran.outcome, "success");
    EXPECT_GE(ran.batches, 2u) << "reports go in batches";
    ASSERT_TRUE(h.settled(run_id));

    const auto here = h.job(run_id, "here");
    const auto there = h.job(run_id, "there");
    EXPECT_EQ(here.executor, "local");
    EXPECT_EQ(there.executor, "builder");
    EXPECT_EQ(there.state, JobState::success);
    EXPECT_EQ(there.state, here.state);
    EXPECT_EQ(there.summary, "built it");
    EXPECT_EQ(there.summary, here.summary);
    EXPECT_EQ(there.step_index, here.step_index);
    EXPECT_EQ(there.problem, here.problem);
    EXPECT_EQ(h.store().run(run_id)->state, store::RunState::success);

    const auto log = h.log_of(run_id, "there");
    EXPECT_EQ(log, h.log_of(run_id, "here"));
    const std::string all = [&] {
        std::string s;
        for (const auto& l : log)
            s += l + "\n";
        return s;
    }();
    EXPECT_NE(all.find("o\thello\n"), std::string::npos) << all;
    EXPECT_NE(all.find("o\tto-stderr\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("s3cr3t-value-42"), std::string::npos) << "masked with the work order's list: " << all;
    EXPECT_NE(all.find("o\tthe key is " + std::string(secrets::Masker::kMask) + "\n"), std::string::npos) << all;

    auto kept = h.kept(run_id, "there");
    EXPECT_EQ(kept, (std::map<std::string, std::string>{{"dist/b.txt", "4:more"}, {"dist/sub/a.txt", "4:kept"}}));
    EXPECT_EQ(kept, h.kept(run_id, "here"));
    EXPECT_EQ(h.leftovers(), std::vector<std::string>{});
}

TEST(AgentProtocol, AKeptCloneGetsOnlyNewCommits) {
    EndToEnd h;
    auto first = h.start();
    EXPECT_EQ(h.run_agent_job().outcome, "success");
    ASSERT_TRUE(h.settled(first));

    // A new commit: the agent's clone says what it has, and the bundle it gets still checks out.
    auto sha = h.repo().commit({{"c.txt", "c\n"}}, "second commit");
    h.repo().push("main");
    ASSERT_OK(h.run(h.e().loops().fetch(*h.e().projects()->find("demo"))));
    auto second = h.start();
    EXPECT_EQ(h.run_agent_job().outcome, "success");
    ASSERT_TRUE(h.settled(second));
    EXPECT_EQ(h.job(second, "there").state, JobState::success);
    EXPECT_EQ(h.store().run(second)->sha, sha);
    EXPECT_TRUE(fs::exists(h.tmp / "agent" / "work" / "demo" / "c.txt"));
    EXPECT_EQ(h.leftovers(), std::vector<std::string>{});
}

TEST(AgentProtocol, AKeptCloneRunsTheSameCommitAgain) {
    EndToEnd h;
    auto first = h.start();
    EXPECT_EQ(h.run_agent_job().outcome, "success");
    ASSERT_TRUE(h.settled(first));
    // No new commit: the clone's head is the job's own commit, as on a rerun or a retry.
    auto second = h.start();
    auto ran = h.run_agent_job();
    EXPECT_EQ(ran.outcome, "success");
    ASSERT_TRUE(h.settled(second));
    EXPECT_EQ(h.store().run(second)->sha, h.store().run(first)->sha);
    const auto there = h.job(second, "there");
    EXPECT_EQ(there.state, JobState::success) << there.problem;
    EXPECT_EQ(h.leftovers(), std::vector<std::string>{});
}

TEST(AgentProtocol, ACancelReachesTheAgentThroughItsReports) {
    EndToEnd h;
    h.agent->batch_lines = 1;
    // Only the agent's twin matters here; this machine's runs the same endless step, and the cancel ends both.
    h.write_project("demo.yml", project_yaml("demo", h.repo().origin_url(),
                                             twin_jobs("        - name: forever\n          run: while true; do echo "
                                                       "tick; sleep 0.05; done\n")));
    h.e().reload();
    const auto run_id = h.start();
    auto agent_run = std::async(std::launch::async, [&] { return h.run_agent_job(); });
    ASSERT_TRUE(wait_until(
        [&] {
            std::ifstream in(h.e().log_path(run_id, h.job(run_id, "there").id));
            std::string s((std::istreambuf_iterator<char>(in)), {});
            return s.find("tick") != std::string::npos;
        },
        120s));
    ASSERT_TRUE(h.e().cancel_run(run_id));
    auto ran = agent_run.get();
    EXPECT_TRUE(ran.cancelled);
    EXPECT_EQ(ran.outcome, "cancelled");
    ASSERT_TRUE(h.settled(run_id));
    EXPECT_EQ(h.job(run_id, "there").state, JobState::cancelled);
}

}  // namespace
}  // namespace tarnwell::testing
