// A build agent for tests and benchmarks (not a product): it speaks the agent protocol over HTTP with
// libcurl as an agent on another machine would. It claims a job, fetches the job's bundle into a clone of
// its own with `git fetch`, runs the work order's steps with the order's environment, masks their output
// with the order's `mask` list, sends reports in batches, uploads the kept files and finishes.
//
// Blocking: each agent runs on the thread that calls it.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/report.hpp"
#include "secrets/masker.hpp"
#include "support/reports_writer.hpp"

namespace tarnwell::testing {

class TestAgent {
public:
    struct Reply {
        long status = 0;
        std::string body;
        std::string error;  // curl's, when the request failed
    };

    // How a job went, as the agent saw it.
    struct Ran {
        std::string outcome;  // sent with the finish
        bool cancelled = false;
        std::size_t lines = 0;
        std::size_t batches = 0;
        std::vector<std::string> uploaded;
    };

    // `url` is the engine's base ("http://127.0.0.1:port"); `root` a folder of the agent's own.
    TestAgent(std::string url, std::string token, std::filesystem::path root);

    // Lines per reports request; a batch is also sent when it reaches 1 MiB, and at every step's end.
    std::size_t batch_lines = 2000;
    // Extra pairs for every git run (a test's isolated configuration).
    std::map<std::string, std::string> git_env;

    // One claim: the work order, or none when the engine answered 204.
    std::optional<nlohmann::json> claim();

    // Claims once and runs what came; answers whether a job came.
    bool run_one(Ran* out = nullptr);

    // Runs a claimed job to its end.
    Ran run(const nlohmann::json& w);

    // One upload of `size` bytes that `fill` produces in order (into the buffer, answering how many).
    Reply upload(const std::string& job, const std::string& path, std::uint64_t size,
                 std::function<std::size_t(char*, std::size_t)> fill);

    // A request with the agent's token; a body goes as JSON.
    // `keep`: a handle of the caller's whose connection is reused (one request on it at a time).
    Reply request(const std::string& method, const std::string& path, const std::optional<std::string>& body,
                  CURL* keep = nullptr);

    TestAgent(const TestAgent&) = delete;
    TestAgent& operator=(const TestAgent&) = delete;
    TestAgent(TestAgent&& o) noexcept;
    ~TestAgent();

private:
    int git(const std::vector<std::string>& args, const std::filesystem::path& dir, std::string* out = nullptr);

    // The bundle fetched into the agent's clone of the project and the job's commit checked out there (and the
    // trusted branch's head into its folder). The clone's HEAD goes along as `have`, so a kept clone gets only
    // new objects.
    bool checkout(const nlohmann::json& w, const std::string& job, const std::filesystem::path& ws,
                  std::string& problem);

    int run_step(const std::string& script, const std::filesystem::path& ws,
                 const std::map<std::string, std::string>& env, const std::string& job, Ran& ran);

    // Kept files by the work order's rules, each uploaded to its destination path.
    void upload_kept(const nlohmann::json& w, const std::string& job, const std::filesystem::path& ws, Ran& ran);

    // A line of a step's output, masked, service messages read as a local step's are.
    void add_output(std::string_view line, Ran& ran);

    void add(const runner::Report& report);

    // A line of output, masked; consecutive lines of one kind travel as one report.
    void add_line(const std::string& kind, std::string_view line, Ran& ran);
    void add_masked_line(std::string_view kind, std::string_view text, Ran& ran);

    // A full batch goes as soon as the answer to the one before is in. Until then the step's output is read on
    // into it, up to kHoldBytes of JSON, so that the step does not stall on a full pipe while the engine reads.
    void flush_when_free(const std::string& job, Ran& ran);

    // Sends the batch while the step's output is read on: one batch is in flight at a time, so they arrive in
    // order, and the answer of the one before is awaited (with its cancel flag) before the next goes.
    void flush(const std::string& job, Ran& ran);

    void await_batch(Ran& ran);

    void finish(const std::string& job, const std::string& outcome, Ran& ran);

    std::string url_, token_;
    std::filesystem::path root_;
    secrets::Masker masker_;
    // Well below the engine's limit on a JSON body (2 MiB).
    static constexpr std::size_t kHoldBytes = 1'536 * 1024;
    ReportsWriter batch_;
    std::vector<runner::Report> line_reports_;  // one line's, kept for its capacity
    std::size_t batch_bytes_ = 0;
    std::size_t lines_in_batch_ = 0;
    std::future<Reply> in_flight_;
    CURL* reports_ = nullptr;  // the reports' kept connection
};

}  // namespace tarnwell::testing
