/*
 * Plays a build agent: it claims a job over HTTP, checks out the commit from a git bundle, runs
 * the steps in bash, sends what they print in batches and reports the outcome. Output flows from
 * spawn_wait through run_step and add_output into batch_, which flush posts on a background
 * thread. At most one such post is in flight; its reply is read before the next one starts and can
 * cancel the job. The post uses this object and its reports_ handle, so it must end before either
 * goes away.
 */
#include "support/test_agent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "artifacts/artifacts.hpp"
#include "runner/service.hpp"

extern char** environ;

namespace tarnwell::testing {

namespace {

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, since an empty one matches without end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Example: "a b/c" is escaped to a%20b%2Fc and comes out as a%20b/c.
std::string escape(CURL* c, const std::string& s) {
    char* e = curl_easy_escape(c, s.data(), static_cast<int>(s.size()));
    std::string out = e;
    curl_free(e);
    // Folders stay folders.
    replace_all(out, "%2F", "/");
    return out;
}

void collect(CURL* c, TestAgent::Reply& r) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 600L);
    // The plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning s * n tells curl that the whole piece was taken; a smaller number would end the
    // transfer.
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
            static_cast<std::string*>(ud)->append(p, s * n);
            return s * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    if (auto rc = curl_easy_perform(c); rc != CURLE_OK) r.error = curl_easy_strerror(rc);
    // Gives 0 when no response arrived, so a test for 200 also catches a failed connection.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
}

std::map<std::string, std::string> current_env() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string pair = *e;
        // Splits at the first equals sign, so A=b=c gives A the value b=c.
        auto eq = pair.find('=');
        if (eq != std::string::npos) env[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    return env;
}

// Runs a program to its end with the given environment in `dir`; answers its exit code (-1: not run) and
// fills `out` with what it printed, both streams.
int spawn_wait(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::filesystem::path& dir, std::string* out,
               const std::function<bool(std::string_view)>& on_output = {}, pid_t* group = nullptr) {
    int pipefd[2];
    // Close-on-exec keeps the pipe's own descriptors out of the program; the copies made on 1 and
    // 2 lack the flag and stay open.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child, so that a signal to -pid also reaches the
    // processes it started.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> pairs;
    for (const auto& [k, v] : env)
        pairs.push_back(k + "=" + v);
    // The pointers are taken once pairs is complete, since growing that vector can move its
    // strings.
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& p : pairs)
        envp.push_back(p.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        return -1;
    }
    if (group) *group = pid;
    char buf[65536];
    // Reads until end of file, which comes when no process holds the write end any more; that is
    // why this process closed its own above. A background process that inherited the output keeps
    // the loop going.
    for (;;) {
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out) out->append(buf, static_cast<std::size_t>(n));
        // The loop goes on after the kill to drain the pipe. The child has not been waited for
        // yet, so its number cannot have passed to another process.
        if (on_output && !on_output(std::string_view(buf, static_cast<std::size_t>(n)))) ::kill(-pid, SIGKILL);
    }
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // As in a shell, a killed program gives 128 plus the signal: SIGKILL, 9, gives 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

}  // namespace

TestAgent::TestAgent(std::string url, std::string token, std::filesystem::path root)
    : url_(std::move(url)), token_(std::move(token)), root_(std::move(root)) {
    std::filesystem::create_directories(root_);
}

// The handle is exchanged for null so that only one object frees it. The masker, the batch and a
// post in flight are not carried over, so move an agent between runs, not during one.
TestAgent::TestAgent(TestAgent&& o) noexcept
    : batch_lines(o.batch_lines),
      git_env(std::move(o.git_env)),
      url_(std::move(o.url_)),
      token_(std::move(o.token_)),
      root_(std::move(o.root_)),
      reports_(std::exchange(o.reports_, nullptr)) {}

TestAgent::~TestAgent() {
    if (in_flight_.valid()) in_flight_.wait();
    if (reports_) curl_easy_cleanup(reports_);
}

std::optional<nlohmann::json> TestAgent::claim() {
    auto r = request("POST", "/agent/claim", {});
    if (r.status != 200) return std::nullopt;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// True means that a job was claimed and run, even if it failed.
bool TestAgent::run_one(Ran* out) {
    auto work = claim();
    if (!work) return false;
    auto ran = run(*work);
    if (out) *out = std::move(ran);
    return true;
}

TestAgent::Ran TestAgent::run(const nlohmann::json& w) {
    Ran ran;
    const auto job_id = w.at("job_id").get<std::int64_t>();
    const std::string job = std::to_string(job_id);
    // Set before the first line is added, because add_line masks with it.
    masker_ = secrets::Masker(w.at("mask").get<std::vector<std::string>>());
    batch_.clear();
    batch_bytes_ = 0;
    const std::filesystem::path ws = root_ / "work" / w.at("project").get<std::string>();

    std::string problem;
    if (!checkout(w, job, ws, problem)) {
        add(runner::Report::problem(problem));
        flush(job, ran);
        finish(job, "failed", ran);
        return ran;
    }
    std::map<std::string, std::string> env = current_env();
    // The job's values win over the inherited ones.
    for (const auto& [k, v] : w.at("env").items()) {
        std::string value = v.get<std::string>();
        replace_all(value, "${checkout}", ws.string());
        env[k] = value;
    }

    std::string outcome = "success";
    const auto& steps = w.at("steps");
    for (std::size_t i = 0; i < steps.size() && outcome == "success"; ++i) {
        const std::string name = steps[i].at("name").get<std::string>();
        add(runner::Report::step(static_cast<std::int64_t>(i), name));
        add_line("s", name, ran);
        int code = run_step(steps[i].at("run").get<std::string>(), ws, env, job, ran);
        // Tested before the exit code, because a cancelled step may have been killed and then has
        // a nonzero code too.
        if (ran.cancelled) {
            add_line("x", "cancelled", ran);
            outcome = "cancelled";
        } else if (code != 0) {
            add_line("x", "step '" + name + "' failed (exit code " + std::to_string(code) + ")", ran);
            outcome = "failed";
        }
        flush(job, ran);
    }
    if (outcome == "success") upload_kept(w, job, ws, ran);
    flush(job, ran);
    finish(job, outcome, ran);
    return ran;
}

TestAgent::Reply TestAgent::upload(const std::string& job, const std::string& path, std::uint64_t size,
                                   std::function<std::size_t(char*, std::size_t)> fill) {
    Reply r;
    // A handle of its own, since a post in flight may be using reports_.
    CURL* c = curl_easy_init();
    const std::string target = url_ + "/agent/jobs/" + job + "/artifact?path=" + escape(c, path);
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token_).c_str());
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
    curl_easy_setopt(
        c, CURLOPT_READFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
            return (*static_cast<std::function<std::size_t(char*, std::size_t)>*>(ud))(p, s * n);
        });
    // curl keeps just the address; fill lives until collect has returned.
    curl_easy_setopt(c, CURLOPT_READDATA, &fill);
    collect(c, r);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return r;
}

TestAgent::Reply TestAgent::request(const std::string& method, const std::string& path,
                                    const std::optional<std::string>& body, CURL* keep) {
    Reply r;
    CURL* c = keep ? keep : curl_easy_init();
    // A reset keeps the open connection but drops the options, which still point at the last
    // call's reply, headers and body.
    if (keep) curl_easy_reset(c);
    const std::string target = url_ + path;
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token_).c_str());
    if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else if (method == "POST") {
        // Declares a body of length zero; CUSTOMREQUEST alone would only change the verb of a GET.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    collect(c, r);
    curl_slist_free_all(headers);
    if (!keep) curl_easy_cleanup(c);
    return r;
}

int TestAgent::git(const std::vector<std::string>& args, const std::filesystem::path& dir, std::string* out) {
    auto env = current_env();
    for (const auto& [k, v] : git_env)
        env[k] = v;
    std::vector<std::string> full{"git"};
    full.insert(full.end(), args.begin(), args.end());
    std::string sink;
    return spawn_wait(full, env, dir, out ? out : &sink);
}

bool TestAgent::checkout(const nlohmann::json& w, const std::string& job, const std::filesystem::path& ws,
                         std::string& problem) {
    std::filesystem::create_directories(ws);
    // The folder is kept per project, so a later job finds the repository and its last commit.
    if (!std::filesystem::exists(ws / ".git") && git({"init", "--quiet"}, ws) != 0) {
        problem = "git init failed";
        return false;
    }
    std::string have;
    // A new repository has no HEAD commit, so `have` stays empty and the request names none.
    if (git({"rev-parse", "--verify", "--quiet", "HEAD"}, ws, &have) != 0) have.clear();
    have = trim(have);
    const std::string path = "/agent/jobs/" + job + "/bundle" + (have.empty() ? "" : "?have=" + have);
    auto r = request("GET", path, std::nullopt);
    if (r.status != 200) {
        problem = "bundle: " + std::to_string(r.status) + " " + r.body;
        return false;
    }
    const auto bundle = root_ / ("job-" + job + ".bundle");
    {
        std::FILE* f = std::fopen(bundle.c_str(), "wb");
        if (!f) return false;
        std::fwrite(r.body.data(), 1, r.body.size(), f);
        std::fclose(f);
    }
    const std::string ref = "refs/tarnwell/jobs/" + job;
    // For job 7, refs/tarnwell/jobs/7 in the bundle becomes refs/job/commit here, and with a
    // trusted branch refs/tarnwell/jobs/7-trusted becomes refs/job/trusted. The plus lets each
    // overwrite what the last job left.
    std::vector<std::string> fetch{"fetch", "--quiet", "--force", bundle.string(), "+" + ref + ":refs/job/commit"};
    const bool trusted = !w.at("trusted").is_null();
    if (trusted) fetch.push_back("+" + ref + "-trusted:refs/job/trusted");
    std::string why;
    if (git(fetch, ws, &why) != 0) {
        problem = "fetching the bundle failed: " + trim(why);
        std::filesystem::remove(bundle);
        return false;
    }
    std::filesystem::remove(bundle);
    const std::string sha = w.at("sha").get<std::string>();
    if (git({"checkout", "--quiet", "--force", "--detach", sha}, ws, &why) != 0) {
        problem = "checkout failed: " + trim(why);
        return false;
    }
    // The second f also removes nested repositories, and x ignored files. This has to come before
    // the trusted folder is filled, whose untracked files it would delete.
    if (w.at("clean").get<bool>()) git({"clean", "-ffdxq"}, ws);
    if (trusted) {
        const auto dir = ws / w.at("trusted")[0].get<std::string>();
        // Emptied first, so that no file of the commit or of an earlier job is mixed with the
        // trusted branch's.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::string tar = "git archive refs/job/trusted | tar -x -C '" + dir.string() + "'";
        if (spawn_wait({"/bin/sh", "-c", tar}, current_env(), ws, &why) != 0) {
            problem = "checkout of the trusted branch failed: " + trim(why);
            return false;
        }
    }
    return true;
}

int TestAgent::run_step(const std::string& script, const std::filesystem::path& ws,
                        const std::map<std::string, std::string>& env, const std::string& job, Ran& ran) {
    std::string pending;  // a line not yet ended
    // Lines are cut out of each read where they lie; only a line that spans two reads is copied.
    auto on_output = [&](std::string_view bytes) {
        // Take a read of ab, then one of c, CR, LF, d. The first leaves ab in pending; the second
        // completes it to abc and CR, drops the CR, adds abc and leaves d pending.
        for (;;) {
            const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
            if (!lf) break;
            const auto n = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
            std::string_view line = bytes.substr(0, n);
            bytes.remove_prefix(n + 1);
            if (!pending.empty()) {
                pending.append(line);
                line = pending;
            }
            if (line.ends_with('\r')) line.remove_suffix(1);
            add_output(line, ran);
            // Cleared only now, as line may point into it.
            pending.clear();
        }
        pending.append(bytes);
        // Checked once per read, so a batch can pass either limit before it is sent; 1u << 20 is
        // 1,048,576 bytes.
        if (lines_in_batch_ >= batch_lines || batch_bytes_ >= (1u << 20)) flush_when_free(job, ran);
        // False makes spawn_wait kill the step's process group.
        return !ran.cancelled;
    };
    // With these options a failing command ends the script, and a pipeline fails if one of its
    // parts does. Output arrives through on_output alone, hence the null.
    const int code = spawn_wait({"/bin/bash", "-eo", "pipefail", "-c", script}, env, ws, nullptr, on_output);
    // A last line without a line feed is still waiting here.
    if (!pending.empty()) add_output(pending, ran);
    return code;
}

void TestAgent::upload_kept(const nlohmann::json& w, const std::string& job, const std::filesystem::path& ws,
                            Ran& ran) {
    for (const auto& text : w.at("artifacts")) {
        auto rule = artifacts::Rule::parse(text.get<std::string>());
        // Rules that do not parse and files that cannot be opened are skipped without changing the
        // job's outcome.
        if (!rule) continue;
        for (const auto& [file, dest] : rule->matches(ws)) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const auto size = std::filesystem::file_size(file);
            auto r = upload(job, dest.generic_string(), size, [fd](char* p, std::size_t n) -> std::size_t {
                const ssize_t got = ::read(fd, p, n);
                // Zero ends the data; a read error aborts the transfer instead of passing for its
                // end.
                return got < 0 ? CURL_READFUNC_ABORT : static_cast<std::size_t>(got);
            });
            ::close(fd);
            if (r.status == 200) ran.uploaded.push_back(dest.generic_string());
        }
    }
}

void TestAgent::add_output(std::string_view line, Ran& ran) {
    // The usual line holds no secret and is no service message: it goes into the batch as it is.
    if (!masker_.occurs_in(line) && runner::is_plain_output(line)) {
        add_masked_line(runner::kOutput, line, ran);
        return;
    }
    // line_reports is given the masker, so the log texts it yields go on without a second masking.
    auto& reports = line_reports_;
    reports.clear();
    runner::line_reports(std::string(line), masker_, reports);
    for (auto& r : reports) {
        if (r.kind == runner::Report::Kind::log)
            add_masked_line(r.log_kind, r.text, ran);
        else
            add(r);
    }
}

void TestAgent::add(const runner::Report& report) {
    // A flat charge, whatever the length of the text: batch_bytes_ is an estimate, while
    // batch_.size() is the length written.
    batch_bytes_ += 32;
    batch_.add(report);
}

void TestAgent::add_line(const std::string& kind, std::string_view line, Ran& ran) {
    add_masked_line(kind, masker_.mask(line), ran);
}

void TestAgent::add_masked_line(std::string_view kind, std::string_view text, Ran& ran) {
    ++ran.lines;
    ++lines_in_batch_;
    batch_bytes_ += text.size() + 1;
    batch_.add_line(kind, text);
}

void TestAgent::flush_when_free(const std::string& job, Ran& ran) {
    // Waiting zero seconds just asks whether the post has ended. While it runs, a batch below
    // kHoldBytes keeps growing; from that size on flush waits for the reply, which also pauses the
    // reading of the step's output.
    if (in_flight_.valid() && batch_.size() < kHoldBytes &&
        in_flight_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
    flush(job, ran);
}

void TestAgent::flush(const std::string& job, Ran& ran) {
    // Waiting first keeps the batches in order and the kept handle with one thread at a time. It
    // comes before the empty check, so a flush with nothing to send still picks up the last reply.
    await_batch(ran);
    if (batch_.empty()) return;
    std::string body = batch_.take();
    batch_bytes_ = 0;
    lines_in_batch_ = 0;
    ++ran.batches;
    // The reports go on one kept connection, as an agent that sends many batches would.
    if (!reports_) reports_ = curl_easy_init();
    // The lambda holds path and body itself, because it can outlive this call.
    in_flight_ =
        std::async(std::launch::async, [this, path = "/agent/jobs/" + job + "/reports", body = std::move(body)] {
            return request("POST", path, body, reports_);
        });
}

void TestAgent::await_batch(Ran& ran) {
    if (!in_flight_.valid()) return;
    // get leaves the future invalid, so each reply is read once.
    auto r = in_flight_.get();
    // A plain text search: the reply must spell it this way, without a space after the colon.
    if (r.status == 200 && r.body.find("\"cancel\":true") != std::string::npos) ran.cancelled = true;
}

void TestAgent::finish(const std::string& job, const std::string& outcome, Ran& ran) {
    // The last batch must be answered before the job is declared finished.
    await_batch(ran);
    ran.outcome = outcome;
    request("POST", "/agent/jobs/" + job + "/finish", nlohmann::json{{"outcome", outcome}}.dump());
}

}  // namespace tarnwell::testing
