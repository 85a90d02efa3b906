// The agent protocol's five requests over HTTP against a real engine: claim, bundle, reports, uploads and
// finish, with the refusals a misbehaving or late agent meets.
#include <sys/socket.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "secrets/masker.hpp"
#include "support/api_harness.hpp"
#include "support/wait.hpp"

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;
using store::JobState;
namespace fs = std::filesystem;

// Takes jobs through the agent protocol: a test puts a queued job in the store, bumps the change
// counter so that a waiting claim looks again, claims the job with a bearer token and sends
// requests under its id until a finish ends it. The constructor sets the claim wait and the
// secrets file before it starts the server, then makes a token for a second agent. Answers are
// compared with the store's rows and with the logs and kept files on disk. Tests about waiting use
// a long claim wait and send the request from a second thread.
class Agents : public ApiHarness {
public:
    // `secrets`: the secrets file's entries, by "<project>/<pipeline>/<name>".
    explicit Agents(std::chrono::milliseconds claim_wait = 100ms, const nlohmann::json& secrets = {}) {
        open_options.claim_wait = claim_wait;
        // The default argument is a null JSON value, which means no secrets file is set up at all;
        // an object, even an empty one, would set one up.
        if (!secrets.is_null()) {
            use_secrets_file();
            std::ofstream(tmp / "secrets.json") << secrets.dump();
        }
        serve();
        second = e().create_token("second", "agent", {"mac"})->second;
    }

    std::string bearer(const std::string& text) const { return "Authorization: Bearer " + text; }

    // A queued job with kept-file rules, claimed over HTTP by the agent token: its work order.
    nlohmann::json claimed(const std::string& token_text = "", const std::vector<std::string>& secrets = {}) {
        make_run({{.key = "build", .state = JobState::queued, .artifacts = {"out/** => dist"}, .secrets = secrets}});
        e().changes().bump();
        // An empty token text stands for the harness's own agent. The engine may hand out any
        // queued job that fits, so callers take the ids from the returned work order and do not
        // assume it is the job made here.
        auto r = curl_request("POST", url("/agent/claim"), {bearer(token_text.empty() ? tokens["agent"] : token_text)});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    Reply post(const std::string& path, const std::string& body, const std::string& token_text = "") {
        return curl_request(
            "POST", url(path),
            {bearer(token_text.empty() ? tokens["agent"] : token_text), "Content-Type: application/json"}, body);
    }
    // The path goes into the query exactly as given, so callers percent-encode it themselves. That
    // lets tests send %2F or %00 and see how they are decoded.
    Reply upload(std::int64_t job, const std::string& path, const std::string& bytes,
                 std::vector<std::string> headers = {}) {
        headers.push_back(bearer(tokens["agent"]));
        return curl_request("PUT", url("/agent/jobs/" + std::to_string(job) + "/artifact?path=" + path), headers,
                            bytes);
    }
    // The job key is fixed to build, so this fits only runs whose job has that key.
    fs::path kept(std::int64_t run_id, const std::string& rel) { return e().artifact_dir(run_id, "build") / rel; }

    // The token text of an agent that never claims here; it is used to ask about a job another
    // agent runs.
    std::string second;
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a search in it
// finds nothing and the test's own check fails.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ApiAgentClaim, NoContentAfterTheWaitThenTheWorkOrderInItsOwnOrder) {
    Agents h;
    auto none = h.call("POST", "/agent/claim", "agent");
    EXPECT_EQ(none.status, 204);
    EXPECT_EQ(none.body, "");
    // A 204 answer has no body, and HTTP forbids a Content-Length with it.
    EXPECT_FALSE(none.has("content-length"));
    // The wait counts as a sighting.
    auto agents = h.e().agents();
    ASSERT_TRUE(
        std::any_of(agents.begin(), agents.end(), [](const auto& a) { return a.name == "agent token" && a.online; }));

    auto work = h.claimed();
    ASSERT_TRUE(work.is_object());
    auto r = h.call("GET", "/api/runs/" + std::to_string(work["run_id"].get<std::int64_t>()), "view");
    EXPECT_EQ(r.json()["jobs"][0]["executor"], "agent token");
    EXPECT_EQ(r.json()["jobs"][0]["state"], "running");
    EXPECT_EQ(r.json()["run"]["state"], "running");

    // An admin token may not claim.
    auto admin = h.call("POST", "/agent/claim", "admin");
    // The token is valid but has the wrong scope, so the answer is 403 and not the 401 given for
    // an unknown token.
    EXPECT_EQ(admin.status, 403);
    EXPECT_EQ(admin.body, R"({"error":"this token (admin) may not do that"})");
}

TEST(ApiAgentClaim, AJobQueuedDuringTheWaitIsFound) {
    // A wait far longer than the test: only the change sequence can end it with a job.
    Agents h(120s);
    // Asks for a real thread: a deferred call would not send the request until get(). The future
    // is declared after h, so leaving the test waits for the thread before the harness goes away.
    auto waiting = std::async(std::launch::async, [&] { return h.call("POST", "/agent/claim", "agent"); });
    // The agent counts as online once its claim has arrived. Queuing the job only then makes sure
    // the claim was already waiting and did not find the job at once.
    ASSERT_TRUE(wait_until([&] {
        auto agents = h.e().agents();
        return std::any_of(agents.begin(), agents.end(), [](const auto& a) { return a.online; });
    }));
    auto run = h.make_run({{.key = "build", .state = JobState::queued}});
    h.e().changes().bump();
    auto r = waiting.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["job_id"], h.job(run.id, "build").id);
}

TEST(ApiAgentClaim, ASecondClaimOfOneTokenEndsTheFirst) {
    // A wait far longer than the test: only the second claim can end the first.
    Agents h(120s);
    auto first = std::async(std::launch::async, [&] { return h.call("POST", "/agent/claim", "agent"); });
    // The first claim must have arrived before the second is sent, or the two could come in the
    // other order.
    ASSERT_TRUE(wait_until([&] {
        auto agents = h.e().agents();
        return std::any_of(agents.begin(), agents.end(), [](const auto& a) { return a.online; });
    }));
    auto second = std::async(std::launch::async, [&] { return h.call("POST", "/agent/claim", "agent"); });
    // 60 s is half the claim wait, so a 204 by then cannot be the wait running out.
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(first.get().status, 204);
    // Made only after the first claim has ended, so the job can go to no one but the second.
    auto run = h.make_run({{.key = "build", .state = JobState::queued}});
    h.e().changes().bump();
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
    auto r = second.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["job_id"], h.job(run.id, "build").id);
}

// Deleting a token must also end the requests it already has open, and they must get the answer an
// unknown token gets.
TEST(ApiTokenGone, AWaitingRequestOfADeletedTokenEnds) {
    Agents h(120s);
    struct Case {
        std::string name;
        std::string scope;
        // A function, because the path depends on the moment: the feed needs the current change
        // number and the log poll needs a job made for it.
        std::function<std::string()> path;
        bool through_the_api;  // else the row goes without a word, and a job queued after it is the next change
    };
    const Case cases[] = {
        {"a claim", "agent", [] { return std::string("/agent/claim"); }, true},
        {"a claim, a job queued after", "agent", [] { return std::string("/agent/claim"); }, false},
        {"the change feed", "view",
         [&] { return "/api/changes?after=" + std::to_string(h.e().changes().value()) + "&wait=30"; }, true},
        {"a log poll", "view",
         [&] {
             // No agent here has the tag nobody, so the job stays queued and its log stays quiet
             // during the poll.
             auto run = h.make_run({{.key = "build", .state = JobState::queued, .runs_on = {"nobody"}}});
             return "/api/jobs/" + std::to_string(h.job(run.id, "build").id) + "/log?offset=0&wait=30";
         },
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number keeps the token names apart, as in gone 0 and gone 1.
        auto made = h.e().create_token("gone " + std::to_string(n++), c.scope, {"mac"});
        ASSERT_TRUE(made);
        const auto id = made->first.id;
        const auto path = c.path();
        // The token text is copied into the thread's function, while everything else is used by
        // reference and outlives the thread.
        auto waiting = std::async(std::launch::async, [&, text = made->second] {
            return curl_request(c.scope == "agent" ? "POST" : "GET", h.url(path), {h.bearer(text)});
        });
        // Its request has been let in.
        ASSERT_TRUE(wait_until([&] {
            // A token is stamped when it is used, and this one is new, so a time on it can only
            // come from the waiting request.
            for (const auto& t : h.store().tokens())
                if (t.id == id) return t.last_used_at.has_value();
            return false;
        }));
        std::optional<store::Run> queued;
        if (c.through_the_api) {
            EXPECT_EQ(h.call("DELETE", "/api/tokens/" + std::to_string(id), "admin").body, R"({"ok":true})");
        } else {
            // Removing the row directly announces nothing. The bump after the new job is what
            // wakes the claim, and it must check its token again before it takes that job.
            ASSERT_TRUE(h.store().delete_token(id));
            queued = h.make_run({{.key = "build", .state = JobState::queued}});
            h.e().changes().bump();
        }
        ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
        auto r = waiting.get();
        // A claim whose wait simply ran out would get 204, so the 401 shows that the token was
        // looked at again.
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, R"({"error":"a valid access token is required"})");
        if (queued) {
            EXPECT_EQ(h.job(queued->id, "build").state, JobState::queued) << "no job, and no secrets, for it";
            // Takes the leftover job out of the queue so that it cannot be handed to a claim in a
            // later case.
            ASSERT_TRUE(h.store().move_job(h.job(queued->id, "build").id, {JobState::queued}, JobState::cancelled));
        }
    }
}

// A job has to be running, and running with the asking agent, for its routes to answer.
TEST(ApiAgentJobs, OnlyTheAgentRunningTheJobIsAnswered) {
    Agents h;
    auto work = h.claimed();
    const auto id = std::to_string(work["job_id"].get<std::int64_t>());
    const auto queued = h.make_run({{.key = "build", .state = JobState::queued}});
    const auto queued_id = std::to_string(h.job(queued.id, "build").id);
    struct Route {
        std::string method, path;
        std::optional<std::string> body;
    };
    // One request for each route that names a job, all well formed, so that a refusal can only be
    // about the job.
    auto routes = [](const std::string& job) {
        return std::vector<Route>{
            {"GET", "/agent/jobs/" + job + "/bundle", std::nullopt},
            {"POST", "/agent/jobs/" + job + "/reports", R"({"reports":[]})"},
            {"PUT", "/agent/jobs/" + job + "/artifact?path=dist/a", "bytes"},
            {"POST", "/agent/jobs/" + job + "/finish", R"({"outcome":"success"})"},
        };
    };
    struct Case {
        std::string name, job, token;
    };
    // All three get the same status and text, so an agent cannot learn whether a job of another
    // agent exists.
    const Case cases[] = {
        {"another agent's job", id, h.second},
        {"a job nobody claimed", queued_id, h.tokens["agent"]},
        {"no job at all", "999", h.tokens["agent"]},
    };
    for (const auto& c : cases) {
        for (const auto& r : routes(c.job)) {
            SCOPED_TRACE(c.name + ": " + r.method + " " + r.path);
            auto got =
                curl_request(r.method, h.url(r.path), {h.bearer(c.token), "Content-Type: application/json"}, r.body);
            EXPECT_EQ(got.status, 404);
            EXPECT_EQ(got.body, R"({"error":"no such job"})");
        }
    }
    // The requests above included a finish with success and an upload for this job, and neither
    // may have left a trace.
    EXPECT_EQ(h.job(queued.id, "build").state, JobState::queued);
    EXPECT_FALSE(fs::exists(h.kept(queued.id, "dist/a")));

    // Finished: every request about it is refused, a second finish too.
    auto fin = h.post("/agent/jobs/" + id + "/finish", R"({"outcome":"success"})");
    EXPECT_EQ(fin.status, 200);
    EXPECT_EQ(fin.body, R"({"ok":true})");
    // The finish ended the job, so it is no longer running and its own agent is now treated like a
    // stranger.
    for (const auto& r : routes(id)) {
        SCOPED_TRACE("after the finish: " + r.method + " " + r.path);
        auto got = curl_request(r.method, h.url(r.path),
                                {h.bearer(h.tokens["agent"]), "Content-Type: application/json"}, r.body);
        EXPECT_EQ(got.status, 404);
    }

    // Taken away from a lost agent (here: failed by the engine meanwhile).
    auto work2 = h.claimed();
    // The earlier job is still queued and may be the one handed out, so the id is read from the
    // answer.
    const auto id2 = work2["job_id"].get<std::int64_t>();
    // Changes the state in the store behind the agent's back; its next report must notice.
    ASSERT_TRUE(h.store().move_job(id2, {JobState::running}, JobState::failed));
    EXPECT_EQ(h.post("/agent/jobs/" + std::to_string(id2) + "/reports", R"({"reports":[]})").status, 404);
}

TEST(ApiAgentJobs, ReportsApplyAndAnswerTheCancelFlag) {
    Agents h;
    auto work = h.claimed();
    const auto job_id = work["job_id"].get<std::int64_t>();
    const auto run_id = work["run_id"].get<std::int64_t>();
    const auto path = "/agent/jobs/" + std::to_string(job_id) + "/reports";

    // One batch carries three kinds of report. In the raw string \n is a JSON escape, so the log
    // text arrives as two lines.
    auto r = h.post(path, R"({"reports":[{"t":"step","index":0,"name":"step"},{"t":"log","k":"o","text":"hello\nworld"},
                                          {"t":"summary","text":"half way"}]})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"cancel":false})");
    auto job = *h.store().job(job_id);
    EXPECT_EQ(job.step_index, 0);
    EXPECT_EQ(job.summary, "half way");
    const auto log = slurp(h.e().log_path(run_id, job_id));
    EXPECT_NE(log.find("hello"), std::string::npos) << log;
    EXPECT_NE(log.find("world"), std::string::npos) << log;

    // An empty batch only asks.
    const auto seq = h.e().changes().value();
    // Agents can use this to ask about a cancel: it must not move the change counter or touch the
    // log, or each question would wake every waiting page.
    r = h.post(path, R"({"reports":[]})");
    EXPECT_EQ(r.body, R"({"cancel":false})");
    EXPECT_EQ(h.e().changes().value(), seq);
    EXPECT_EQ(slurp(h.e().log_path(run_id, job_id)), log);

    // Cancelled while the agent runs it: told so, and the batch still lands.
    ASSERT_TRUE(h.e().cancel_run(run_id));
    r = h.post(path, R"({"reports":[{"t":"log","k":"o","text":"after the cancel"}]})");
    EXPECT_EQ(r.body, R"({"cancel":true})");
    EXPECT_NE(slurp(h.e().log_path(run_id, job_id)).find("after the cancel"), std::string::npos);

    // The framework's readers.
    r = h.post(path, R"({})");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body,
              "Failed to deserialize the JSON body into the target type: missing field `reports` at line 1 column 2");
    // An outcome the protocol does not know is refused while the body is read, so the job is still
    // running and the finish below is accepted.
    r = h.post("/agent/jobs/" + std::to_string(job_id) + "/finish", R"({"outcome":"done"})");
    EXPECT_EQ(r.status, 422);

    r = h.post("/agent/jobs/" + std::to_string(job_id) + "/finish", R"({"outcome":"cancelled"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(h.store().job(job_id)->state, JobState::cancelled);
    // The cancel flag goes away with the finish and does not stay behind for an ended job.
    EXPECT_FALSE(h.e().agent_should_cancel(job_id));
}

TEST(ApiAgentJobs, FinishEndsTheJobAsALocalJobEnds) {
    Agents h;
    struct Case {
        std::string outcome;
        std::optional<std::string> step;  // the step the agent last reported
        JobState state;
        std::string problem;
    };
    // A failed outcome is explained by the last step reported: with one, the step is named, and
    // without one the job is said to have failed before its first step.
    const Case cases[] = {
        {"success", "step", JobState::success, ""},
        {"failed", "step", JobState::failed, "step 'step' failed"},
        {"failed", std::nullopt, JobState::failed, "failed before its first step"},
        {"timed_out", "step", JobState::failed, "stopped after 0 min: it ran longer than its limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        // A finished job cannot be finished again, so each case claims a new one.
        auto work = h.claimed();
        const auto id = std::to_string(work["job_id"].get<std::int64_t>());
        if (c.step) h.post("/agent/jobs/" + id + "/reports", R"({"reports":[{"t":"step","index":0,"name":"step"}]})");
        // The outcome is put between two raw strings; the quotes around it belong to the JSON
        // text.
        EXPECT_EQ(h.post("/agent/jobs/" + id + "/finish", R"({"outcome":")" + c.outcome + R"("})").status, 200);
        auto job = *h.store().job(work["job_id"].get<std::int64_t>());
        EXPECT_EQ(job.state, c.state);
        EXPECT_EQ(job.problem, c.problem);
        // The finish must also close the job's log, or each ended job would keep one open.
        EXPECT_FALSE(h.e().loops().local().log_open(job.id));
    }
}

TEST(ApiAgentUpload, WritesUnderTheJobsDestinationsOnly) {
    Agents h;
    auto work = h.claimed();
    const auto job_id = work["job_id"].get<std::int64_t>();
    const auto run_id = work["run_id"].get<std::int64_t>();
    // In turn: a path that climbs out through .., an encoded slash that makes it absolute, a
    // folder outside the job's destination, a leading ./ that is refused and not tidied up, and a
    // zero byte inside the name.
    for (std::string refused : {"dist/../../escape", "%2Fdist%2Fa", "other/a", "./dist/a", "dist/a%00b"}) {
        SCOPED_TRACE(refused);
        auto r = h.upload(job_id, refused, "x");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":"not a path this job keeps"})");
    }
    // Refused before the body is read: with Expect: 100-continue the client never sends it.
    auto r = h.upload(job_id, "other/big", std::string(3 << 20, 'x'), {"Expect: 100-continue"});
    EXPECT_EQ(r.status, 400);
    // Covers all the refusals above: none of them may have left a row.
    EXPECT_TRUE(h.store().artifacts(run_id).empty());

    // An empty body is a complete upload: it gives a file of 0 bytes and a row, not an error.
    r = h.upload(job_id, "dist/empty", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"size":0})");
    EXPECT_TRUE(fs::is_regular_file(h.kept(run_id, "dist/empty")));

    // The same path twice: the second replaces the file and is stored as a row of its own.
    EXPECT_EQ(h.upload(job_id, "dist/sub/app.txt", "first version").body, R"({"ok":true,"size":13})");
    EXPECT_EQ(h.upload(job_id, "dist/sub/app.txt", "second", {"Expect: 100-continue"}).body, R"({"ok":true,"size":6})");
    EXPECT_EQ(slurp(h.kept(run_id, "dist/sub/app.txt")), "second");
    std::vector<std::pair<std::string, std::int64_t>> rows;
    for (const auto& a : h.store().artifacts(run_id))
        rows.emplace_back(a.path, a.size);
    // The older row keeps its size of 13 although the file now has 6 bytes, so a row tells what
    // was uploaded and not what is on disk.
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::int64_t>>{
                        {"dist/empty", 0}, {"dist/sub/app.txt", 13}, {"dist/sub/app.txt", 6}}));
}

TEST(ApiAgentUpload, RefusesNamesThatHideWhatTheyAreAndPathsThatAreFolders) {
    Agents h;
    auto work = h.claimed();
    const auto job_id = work["job_id"].get<std::int64_t>();
    const auto run_id = work["run_id"].get<std::int64_t>();
    // This upload creates dist/sub as a folder and app.txt as a file, which the last two refused
    // paths run into.
    ASSERT_EQ(h.upload(job_id, "dist/sub/app.txt", "x").status, 200);
    const std::string refused[] = {
        "dist/report%E2%80%AEtxt.exe",  // U+202E: shown as "reportexe.txt"
        "dist/a%E2%80%8Bb",             // U+200B ZERO WIDTH SPACE
        "dist/sub",                     // a folder where the file would go
        "dist/sub/app.txt/x",           // a file where a folder would go
    };
    for (const auto& path : refused) {
        SCOPED_TRACE(path);
        auto r = h.upload(job_id, path, "x");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":"not a path this job keeps"})");
    }
    // The refused uploads must leave the first file and its single row as they were.
    EXPECT_EQ(slurp(h.kept(run_id, "dist/sub/app.txt")), "x");
    ASSERT_EQ(h.store().artifacts(run_id).size(), 1u);
}

TEST(ApiAgentUpload, APathHoldingASecretValueIsNotKeptAndIsToldMasked) {
    // The value is long and unusual, so finding it anywhere means it leaked and not that the text
    // happened to match.
    const std::string secret = "upl0ad-secret-93c1";
    Agents h(100ms, {{"demo/ci/TOKEN", secret}});
    auto work = h.claimed("", {"TOKEN"});
    const auto job_id = work["job_id"].get<std::int64_t>();
    const auto run_id = work["run_id"].get<std::int64_t>();
    // Makes sure the setup worked: if the job had no such secret, the refusals below would test
    // nothing.
    ASSERT_NE(work.dump().find(secret), std::string::npos) << "the job has the value to leak";

    auto r = h.upload(job_id, "dist/" + secret + ".txt", "x");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"not a path this job keeps"})");
    EXPECT_FALSE(fs::exists(h.kept(run_id, "dist/" + secret + ".txt")));
    EXPECT_TRUE(h.store().artifacts(run_id).empty());
    // The second upload is judged by the same values, looked up once.
    EXPECT_EQ(h.upload(job_id, "dist/x" + secret, "x").status, 400);
    // The check is about the path, so a job with secrets can still upload under an ordinary name.
    EXPECT_EQ(h.upload(job_id, "dist/plain.txt", "x").status, 200);

    const std::string mask(secrets::Masker::kMask);
    const auto log = slurp(h.e().log_path(run_id, job_id));
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    // The w between the tabs marks a warning. The line still gives the folder and the ending, so a
    // reader can tell which file was left out.
    EXPECT_NE(log.find("\tw\tartifacts: dist/" + mask + ".txt is not kept: its path holds a secret value\n"),
              std::string::npos)
        << log;
    // One warning for each of the two refused paths. The second had an x directly before the
    // value, so the value is found inside a longer name as well.
    EXPECT_EQ(h.store().job(job_id)->warnings, 2);
    const auto answer = h.call("GET", "/api/runs/" + std::to_string(run_id), "view");
    EXPECT_EQ(answer.body.find(secret), std::string::npos);
}

TEST(ApiAgentUpload, ADownloadsNameKeepsItsQuotesClosed) {
    Agents h;
    auto work = h.claimed();
    const auto job_id = work["job_id"].get<std::int64_t>();
    const auto run_id = work["run_id"].get<std::int64_t>();
    struct Case {
        std::string path, disposition;
    };
    // The paths are decoded first, then made fit for a quoted header value: %5C is a backslash and
    // is doubled, and %22 is a quote and is dropped, so a\b"c becomes a\\bc. A single backslash at
    // the end would escape the closing quote and leave the name open.
    const Case cases[] = {
        {"dist/plain.txt", R"(attachment; filename="plain.txt")"},
        {"dist/ends%5C", R"(attachment; filename="ends\\")"},
        {"dist/a%5Cb%22c", R"(attachment; filename="a\\bc")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(h.upload(job_id, c.path, "x").status, 200);
        // All cases upload to the same run, so the row just made is the one with the highest id.
        std::int64_t newest = 0;
        for (const auto& a : h.store().artifacts(run_id))
            newest = std::max(newest, a.id);
        const auto r = h.call("GET", "/api/artifacts/" + std::to_string(newest), "view");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-disposition"), c.disposition);
    }
}

TEST(ApiAgentUpload, AnUnreadBodyIsNotTakenForTheNextRequest) {
    Agents h;
    auto work = h.claimed();
    const auto job = std::to_string(work["job_id"].get<std::int64_t>());
    const std::string auth = "Authorization: Bearer " + h.tokens["agent"] + "\r\n";
    // The refused upload's body looks like a request; it must be drained, not served.
    const std::string smuggled = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
    // Everything goes out in one piece on one connection: the refused upload, its body and then a
    // real request, which asks for the connection to be closed so that the exchange ends.
    auto raw = raw_exchange(h.port, "PUT /agent/jobs/" + job + "/artifact?path=nope HTTP/1.1\r\nHost: x\r\n" + auth +
                                        "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled +
                                        "GET /api/me HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n");
    std::vector<std::string> statuses;
    // "HTTP/1.1 " is 9 characters long, and the three after it are the status. A third status in
    // the list would mean the body had been answered as a request.
    for (auto at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1))
        statuses.push_back(raw.substr(at + 9, 3));
    EXPECT_EQ(statuses, (std::vector<std::string>{"400", "200"})) << raw;
    EXPECT_NE(raw.find(R"("name":"agent token")"), std::string::npos) << "the second answer is /api/me's";
}

// A body that brings some bytes and then breaks off, as a dropped connection does.
class BrokenBody : public api::BodyReader {
public:
    // The first call brings bytes and every later one fails, so the upload has already begun when
    // it breaks. The text is a literal and stays valid after the call returns.
    asio::awaitable<std::expected<std::string_view, std::string>> next() override {
        if (calls_++ == 0) co_return std::string_view("partial bytes");
        co_return std::unexpected(std::string("connection reset by peer"));
    }

private:
    int calls_ = 0;
};

TEST(ApiAgentUpload, ABrokenUploadLeavesNoFileAndNoRow) {
    Agents h;
    auto work = h.claimed();
    const auto job_id = work["job_id"].get<std::int64_t>();
    const auto run_id = work["run_id"].get<std::int64_t>();
    // The handler is called directly below, without the HTTP layer that looks up tokens, so the
    // test fetches the token's row itself, by its hash.
    auto agent = *h.store().token_by_hash(engine::token_hash(h.tokens["agent"]));

    auto a = h.answer(api::agent_artifact(h.engine, {agent}, job_id, {"dist/cut.bin"}, std::make_shared<BrokenBody>()));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"error":"the upload broke off: connection reset by peer"})");
    EXPECT_FALSE(fs::exists(h.kept(run_id, "dist/cut.bin")));

    // Over the wire: the client announces more than it sends, then stops sending.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), h.port});
    // Announces 1,000,000 bytes and sends 70,000 of them, so the server has part of the file and
    // still expects more.
    const std::string head = "PUT /agent/jobs/" + std::to_string(job_id) +
                             "/artifact?path=dist/wire.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                             h.tokens["agent"] + "\r\nContent-Length: 1000000\r\n\r\n" + std::string(70000, 'z');
    boost::asio::write(s, boost::asio::buffer(head));
    // Closes only the sending side: the server sees the body end early, while the client can still
    // read the answer.
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    std::string raw;
    char buf[4096];
    // Reads until the server closes, which is reported as an error code too. The bytes are added
    // before the code is looked at, so none are lost.
    for (;;) {
        boost::system::error_code ec;
        auto n = s.read_some(boost::asio::buffer(buf), ec);
        raw.append(buf, n);
        if (ec) break;
    }
    EXPECT_NE(raw.find("HTTP/1.1 400"), std::string::npos) << raw;
    EXPECT_NE(raw.find("the upload broke off: "), std::string::npos) << raw;
    EXPECT_FALSE(fs::exists(h.kept(run_id, "dist/wire.bin")));
    // Covers both broken uploads, the direct one and the one over the wire.
    EXPECT_TRUE(h.store().artifacts(run_id).empty());
}

TEST(ApiAgentBundle, TheBundleStreamsAndLeavesNothingBehind) {
    Agents h;
    // The engine needs the project's commits in its own copy before it can pack them, and this
    // fetch brings them in.
    ASSERT_OK(h.run(h.e().loops().fetch(*h.e().projects()->find("demo"))));
    auto work = h.claimed();
    const auto job = std::to_string(work["job_id"].get<std::int64_t>());
    auto r = h.call("GET", "/agent/jobs/" + job + "/bundle", "agent");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    // A version 2 bundle starts with its signature line, followed by the refs as commit and name.
    // The ref is named after the job, so it is known from the job id alone.
    EXPECT_TRUE(r.body.starts_with("# v2 git bundle\n" + h.main_sha() + " refs/tarnwell/jobs/" + job + "\n"))
        << r.body.substr(0, 200);
    // A clone that already has the job's commit still gets a bundle with the ref it checks out.
    r = h.call("GET", "/agent/jobs/" + job + "/bundle?have=" + h.main_sha(), "agent");
    EXPECT_EQ(r.status, 200) << r.body;
    // The format lists commits the receiver must already have before the refs. The ref follows the
    // signature directly here, so the bundle asks for none, even with have given.
    EXPECT_TRUE(r.body.starts_with("# v2 git bundle\n" + h.main_sha() + " refs/tarnwell/jobs/" + job + "\n"))
        << r.body.substr(0, 200);
    // The folder may not exist, which counts as empty. Both bundles have been sent by now, so
    // anything left in it would be a temporary file nobody removed.
    auto leftovers = fs::exists(h.data / "tmp") ? std::distance(fs::directory_iterator(h.data / "tmp"), {}) : 0;
    EXPECT_EQ(leftovers, 0);
}

}  // namespace
}  // namespace tarnwell::testing
