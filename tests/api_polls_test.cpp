// The long polls (changes, job logs) and kept-file downloads.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "api/api.hpp"
#include "base/codec.hpp"
#include "support/api_harness.hpp"

namespace tarnwell::api {
namespace {

using nlohmann::json;
using testing::ApiHarness;
using testing::TempDir;

json body_of(const Answer& a) {
    return json::parse(a.body);
}

// The caller of a poll made in-process: a view token of its own (a poll of a token that is gone ends).
Auth viewer(engine::Engine& e) {
    auto made = e.create_token("viewer", "view", {});
    EXPECT_TRUE(made);
    return Auth{made->first};
}

TEST(ApiReadLog, PiecesAndOffsets) {
    TempDir tmp;
    const std::string lines =
        std::string(100, 'a') + "\n" + std::string(262'000, 'b') + "\n" + std::string(37'897, 'c') + "\n";
    ASSERT_EQ(lines.size(), 300'000u);
    auto big = tmp.write("big.log", lines);
    auto flat = tmp.write("flat.log", std::string(262'144, 'x'));
    auto tail = tmp.write("tail.log", "1\to\tdone\n1\to\tno newline");
    auto bad = tmp.write("bad.log", "1\to\t\xff\xfe ok\n");
    struct Case {
        std::filesystem::path path;
        std::uint64_t offset;
        std::size_t text_bytes;
        std::uint64_t next;
    };
    const Case cases[] = {
        {big, 0, 262'102, 262'102},       // up to the last newline among the first 262,144 bytes
        {big, 262'102, 37'898, 300'000},  // the rest, whole
        {flat, 0, 262'144, 262'144},      // no newline at all: whole
        {tail, 0, 23, 23},                // the end of the file goes whole, newline or not
        {tail, 5, 18, 23},
        {big, 400'000, 0, 300'000},      // beyond the end: the size
        {tmp / "missing.log", 7, 0, 7},  // no file: no text, the same offset
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string() + " @" + std::to_string(c.offset));
        auto [text, next] = read_log(c.path, c.offset);
        EXPECT_EQ(text.size(), c.text_bytes);
        EXPECT_EQ(next, c.next);
    }
    // Invalid UTF-8 comes back as U+FFFD while the offset counts the file's bytes.
    auto [text, next] = read_log(bad, 0);
    EXPECT_EQ(text, "1\to\t\xef\xbf\xbd\xef\xbf\xbd ok\n");
    EXPECT_EQ(next, 10u);
}

TEST(ApiChanges, AtOnceAfterTheWaitAndOnABump) {
    testing::EngineFixture f;
    f.open();
    const auto me = viewer(f.e());
    const auto now = f.engine->changes().value();
    EXPECT_EQ(body_of(f.run(changes(f.engine, me, Wait{0, 3600}))), (json{{"seq", now}}));
    EXPECT_EQ(body_of(f.run(changes(f.engine, me, Wait{now, 0}))), (json{{"seq", now}}));
    // Ahead of the sequence (an engine restarted): held for the wait, then the smaller value.
    EXPECT_EQ(body_of(f.run(changes(f.engine, me, Wait{now + 100, 1}))), (json{{"seq", now}}));

    // Up to date: one bump answers every waiter at once.
    std::vector<std::future<Answer>> waiting;
    for (int i = 0; i < 50; ++i)
        waiting.push_back(asio::co_spawn(f.runtime.strand(), changes(f.engine, me, Wait{now, 3600}), asio::use_future));
    f.engine->changes().bump();
    for (auto& w : waiting) {
        ASSERT_EQ(w.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(body_of(w.get()), (json{{"seq", now + 1}}));
    }
}

TEST(ApiJobLog, WaitsAndAnswers) {
    ApiHarness h;
    h.serve();
    auto run = h.make_run({{"build"}, {"test"}});
    auto job = h.job(run.id, "build");
    const auto id = job.id;
    const auto me = viewer(h.e());

    // A pending job without a log answers at the deadline with the asked offset and no text.
    auto a = h.answer(job_log(h.engine, me, id, LogQuery{5, 1}));
    EXPECT_EQ(body_of(a), (json{{"done", false}, {"offset", 5}, {"state", "pending"}, {"text", ""}}));
    EXPECT_EQ(h.call("GET", "/api/jobs/99999/log", "view").body, R"({"error":"no such job"})");

    // A log write wakes a waiting poll with the new lines.
    (void)h.store().move_job(id, {store::JobState::pending}, store::JobState::running);
    auto waiting = asio::co_spawn(h.runtime.strand(), job_log(h.engine, me, id, LogQuery{0, 30}), asio::use_future);
    h.engine->apply_reports(run.id, id, {runner::Report::log("o", "hello")});
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto j = body_of(waiting.get());
    EXPECT_EQ(j["done"], false);
    EXPECT_EQ(j["state"], "running");
    EXPECT_TRUE(j["text"].get<std::string>().ends_with("\to\thello\n")) << j.dump();
    const std::uint64_t offset = j["offset"];

    // A final move wakes a poll that has read everything, and answers done.
    waiting = asio::co_spawn(h.runtime.strand(), job_log(h.engine, me, id, LogQuery{offset, 30}), asio::use_future);
    (void)h.store().move_job(id, {store::JobState::running}, store::JobState::success);
    h.engine->changes().bump();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(body_of(waiting.get()), (json{{"done", true}, {"offset", offset}, {"state", "success"}, {"text", ""}}));

    // A finished job without a log file is done at once, over HTTP too.
    auto other = h.job(run.id, "test");
    (void)h.store().move_job(other.id, {store::JobState::pending}, store::JobState::skipped);
    auto r = h.call("GET", "/api/jobs/" + std::to_string(other.id) + "/log?wait=30", "view");
    EXPECT_EQ(r.body, R"({"done":true,"offset":0,"state":"skipped","text":""})");
}

class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        h.serve();
        run = h.make_run({{"build"}});
        job = h.job(run.id, "build");
    }
    // A kept file of the job: the file in its folder and the row with the recorded size.
    std::int64_t keep(const std::string& path, const std::string& bytes, std::int64_t recorded) {
        auto file = h.engine->artifact_dir(run.id, job.key) / path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
        std::vector<std::pair<std::string, std::int64_t>> rows{{path, recorded}};
        h.store().add_artifacts(job.id, rows);
        for (const auto& a : h.store().artifacts(run.id))
            if (a.path == path) return a.id;
        return 0;
    }
    testing::Reply get(std::int64_t id, const std::string& method = "GET") {
        return h.call(method, "/api/artifacts/" + std::to_string(id), "view");
    }

    ApiHarness h;
    store::Run run;
    store::Job job;
};

TEST_F(Downloads, LargeFileWhole) {
    std::string bytes(48 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7919) >> 5);
    auto id = keep("out/app.bin", bytes, static_cast<std::int64_t>(bytes.size()));
    auto r = get(id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"app.bin\"");
    EXPECT_EQ(r.header("content-length"), std::to_string(bytes.size()));
    EXPECT_TRUE(r.body == bytes);
    const auto type_at = r.head.find("Content-Type:"), length_at = r.head.find("Content-Length:"),
               name_at = r.head.find("Content-Disposition:");
    EXPECT_TRUE(type_at < length_at && length_at < name_at) << r.head;

    // HEAD: the same headers, no body.
    auto head = get(id, "HEAD");
    EXPECT_EQ(head.header("content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(head.body, "");
}

TEST_F(Downloads, ReUploadedFileSendsItsOwnSize) {
    // The row says 10 bytes; the path was uploaded again since, longer and then shorter.
    auto longer = keep("a.txt", std::string(5000, 'L'), 10);
    auto r = get(longer);
    EXPECT_EQ(r.header("content-length"), "5000");
    EXPECT_EQ(r.body, std::string(5000, 'L'));
    auto shorter = keep("b.txt", "tiny", 100000);
    r = get(shorter);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.header("content-length"), "4");
    EXPECT_EQ(r.body, "tiny");
    // The connection is still good for the next request.
    EXPECT_EQ(get(longer).status, 200);
}

TEST_F(Downloads, NamesAndMissingFiles) {
    auto quoted = keep("say \"hi\".txt", "x", 1);
    EXPECT_EQ(get(quoted).header("content-disposition"), "attachment; filename=\"say hi.txt\"");
    // A control character in the name would split the headers: 500 with an empty body.
    auto split = keep("a\r\nSet-Cookie: x=1", "x", 1);
    auto r = get(split);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has("set-cookie"));
    auto ctl = keep("bell\x07.txt", "x", 1);
    EXPECT_EQ(get(ctl).status, 500);

    EXPECT_EQ(get(99999).body, R"({"error":"no such artifact"})");
    // A folder pruned from under its rows.
    auto gone = keep("gone.txt", "x", 1);
    std::filesystem::remove_all(h.engine->artifact_dir(run.id, job.key));
    r = get(gone);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"no such artifact"})");
}

}  // namespace
}  // namespace tarnwell::api
