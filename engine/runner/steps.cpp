#include "runner/steps.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.hpp"
#include "base/files.hpp"
#include "base/process.hpp"

namespace tarnwell::runner {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Steady = std::chrono::steady_clock;

namespace {

// The plain executor of the context `ex` runs on. The job task may run on a strand; its output readers get
// strands of their own beside it rather than inside it, so they never wait for each other or for the task.
asio::any_io_executor plain_executor(const asio::any_io_executor& ex) {
    if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
        return strand->get_inner_executor();
    }
    return ex;
}

asio::awaitable<void> remove_file(asio::thread_pool& pool, fs::path file) {
    auto remove = [file = std::move(file)] {
        std::error_code ec;
        return fs::remove(file, ec);
    };
    co_await offload(pool, std::move(remove));
}

}  // namespace

Clock::Instant deadline_after(Clock::Instant now, std::uint32_t minutes, std::chrono::milliseconds minute) {
    using Instant = Clock::Instant;
    const auto per = std::chrono::duration_cast<Instant::duration>(minute);
    if (minutes == 0 || per.count() <= 0) return now;
    const auto room = Instant::max() - now;
    if (per.count() > room.count() / static_cast<Instant::rep>(minutes)) return Instant::max();
    return now + per * static_cast<Instant::rep>(minutes);
}

Command script_command(const fs::path& script, std::string_view run) {
    if (run.size() >= 2 && run.starts_with("#!")) return {script.string(), {}};
    return {"/bin/bash", {"-eo", "pipefail", script.string()}};
}

asio::awaitable<Status> write_script(asio::thread_pool& pool, fs::path script, std::string run) {
    auto write = [script = std::move(script), run = std::move(run)]() -> Status {
        std::string text = run;
        if (text.empty() || text.back() != '\n') text.push_back('\n');
        files::Fd fd(::open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
        if (!fd) return fail_os(errno);
        if (auto w = files::write_all(fd.get(), text); !w) return w;
        if (auto c = fd.close(); !c) return c;
        if (::chmod(script.c_str(), 0700) != 0) return fail_os(errno);
        return {};
    };
    co_return co_await offload(pool, std::move(write));
}

std::optional<std::uint64_t> free_gb(const fs::path& folder) {
    std::error_code ec;
    fs::path at = fs::absolute(folder, ec);
    if (ec) return std::nullopt;
    struct stat st {};
    while (::stat(at.c_str(), &st) != 0) {
        if (!at.has_relative_path()) return std::nullopt;
        at = at.parent_path();
    }
    struct statvfs vfs {};
    if (::statvfs(at.c_str(), &vfs) != 0) return std::nullopt;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bavail), static_cast<std::uint64_t>(vfs.f_frsize),
                               &bytes)) {
        return 17179869183u;
    }
    return bytes >> 30;
}

// ---- the running step's group ------------------------------------------------------------------------

namespace {

constexpr const char* kGroupFile = "group";

// A whole decimal number, nothing else.
template <class Int>
std::optional<Int> number(std::string_view text) {
    Int n{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

}  // namespace

std::optional<StepGroup> group_of(pid_t leader) {
    if (leader <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(leader) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name (field 2) may hold blanks and parentheses: the fields that follow start after the
    // last ')', with the state as field 3.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
        if (!(rest >> field)) return std::nullopt;
    }
    auto started = number<std::uint64_t>(field);
    if (!started) return std::nullopt;
    return StepGroup{leader, *started};
}

Status record_group(const fs::path& script_dir, const StepGroup& group) {
    const std::string text = std::to_string(group.pgid) + " " + std::to_string(group.started) + "\n";
    // A record is read whole or not at all, even when this process dies halfway. After a crash of the machine
    // the group is gone anyway, so the record need not reach the disk.
    return files::replace_unsynced(script_dir / kGroupFile, text, 0600);
}

std::optional<StepGroup> recorded_group(const fs::path& script_dir) {
    std::ifstream in(script_dir / kGroupFile);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string_view v(text);
    const auto blank = v.find(' ');
    if (blank == std::string_view::npos || !v.ends_with('\n')) return std::nullopt;
    auto pgid = number<pid_t>(v.substr(0, blank));
    auto started = number<std::uint64_t>(v.substr(blank + 1, v.size() - blank - 2));
    if (!pgid || *pgid <= 0 || !started) return std::nullopt;
    return StepGroup{*pgid, *started};
}

bool stop_recorded_group(const fs::path& script_dir) {
    bool signalled = false;
    if (auto recorded = recorded_group(script_dir)) {
        // While the leader exists, even as a zombie, its id cannot be given to another process, so the
        // matching start time proves that the group is still the step's.
        if (group_of(recorded->pgid) == recorded) signalled = ::kill(-recorded->pgid, SIGKILL) == 0;
    }
    std::error_code ec;
    fs::remove(script_dir / kGroupFile, ec);
    return signalled;
}

namespace {

enum class Stop { none, cancelled, timed_out };

struct Job {
    asio::thread_pool& pool;
    fs::path workspace;
    fs::path script_dir;
    std::vector<model::StepSpec> steps;
    process::Env env;
    std::uint32_t timeout_min;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<Sink> sink;
    StepTimes times;
    std::shared_ptr<const Clock> clock;  // the time limit's
    // Every reader started, including those that outlived their step.
    std::vector<std::shared_ptr<OutputReader>> readers;
};

// Why the job must stop now, if it must; a cancel comes before the time limit.
Stop stop_due(const Job& job, Clock::Instant deadline) {
    if (job.cancel && job.cancel->load(std::memory_order_acquire)) return Stop::cancelled;
    if (job.clock->now() >= deadline) return Stop::timed_out;
    return Stop::none;
}

std::string stop_text(const Job& job, Stop stop) {
    if (stop == Stop::cancelled) return "cancelled";
    return "stopped: the job ran longer than " + std::to_string(job.timeout_min) + " min";
}

Outcome outcome_of(Stop stop) {
    return stop == Stop::cancelled ? Outcome::cancelled : Outcome::timed_out;
}

// One step, from its header to its script's removal; answers the outcome when the job ends here.
asio::awaitable<std::optional<Outcome>> run_step(Job& job, std::size_t i, Clock::Instant deadline) {
    auto ex = co_await asio::this_coro::executor;
    const auto& step = job.steps[i];
    Sink& sink = *job.sink;
    sink.send(Report::step(static_cast<std::int64_t>(i), step.name));
    sink.send(Report::log(kStepHeader, step.name));

    const fs::path script = job.script_dir / ("step-" + std::to_string(i) + ".sh");
    if (auto w = co_await write_script(job.pool, script, step.run); !w) {
        sink.error("cannot write the step's script: " + w.error().text());
        co_return Outcome::failed;
    }
    const Command cmd = script_command(script, step.run);
    process::Spec spec{.program = cmd.program,
                       .args = cmd.args,
                       .env = job.env,
                       .cwd = job.workspace,
                       .out = process::Output::pipe,
                       .err = process::Output::pipe,
                       .group = process::Group::process_group};
    auto started = process::Child::start(plain_executor(ex), spec);
    if (!started) {
        sink.error("could not start the step: " + started.error().text());
        co_await remove_file(job.pool, script);
        co_return Outcome::failed;
    }
    process::Child child = std::move(*started);
    auto out = OutputReader::start(std::move(child.stdout_pipe()), job.sink);
    auto err = OutputReader::start(std::move(child.stderr_pipe()), job.sink);
    job.readers.push_back(out);
    job.readers.push_back(err);
    // The step's group outlives this process if it is killed; the record lets the next one end it. Without
    // a record only that clean-up is lost, so a failure to write it does not stop the step.
    auto record = [dir = job.script_dir, pid = child.pid()] {
        if (auto group = group_of(pid)) (void)record_group(dir, *group);
        return 0;
    };
    co_await offload(job.pool, std::move(record));

    Stop stop = Stop::none;
    std::optional<Deadline> kill_at;
    asio::steady_timer tick(ex);
    Result<process::Exit> waited = fail("not waited");
    for (;;) {
        tick.expires_after(job.times.tick);
        auto r = co_await (child.wait() || tick.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 0) {
            waited = std::get<0>(std::move(r));
            break;
        }
        const auto now = Steady::now();
        if (stop == Stop::none) {
            stop = stop_due(job, deadline);
            if (stop != Stop::none) {
                sink.error(stop_text(job, stop));
                (void)child.signal_group(SIGTERM);
                kill_at = now + job.times.grace;
            }
        } else if (kill_at && now >= *kill_at) {
            (void)child.signal_group(SIGKILL);
            (void)child.signal(SIGKILL);
            kill_at.reset();
        }
    }

    // The group id stays ours until the reap, so whatever the stopped step left behind is killed here.
    if (stop != Stop::none) (void)child.signal_group(SIGKILL);
    const Deadline drained = Steady::now() + job.times.drain;
    co_await out->wait(drained);
    co_await err->wait(drained);
    child.reap();
    const fs::path group_file = job.script_dir / kGroupFile;
    co_await remove_file(job.pool, group_file);
    co_await remove_file(job.pool, script);

    if (stop != Stop::none) co_return outcome_of(stop);
    if (!waited) {
        sink.error("step '" + step.name + "' could not be waited for: " + waited.error().text());
        co_return Outcome::failed;
    }
    if (waited->success()) co_return std::nullopt;
    const std::string cause = waited->signaled ? "killed by a signal" : "exit code " + std::to_string(waited->code);
    sink.error("step '" + step.name + "' failed (" + cause + ")");
    co_return Outcome::failed;
}

asio::awaitable<Outcome> run_all(Job& job) {
    const Clock::Instant deadline = deadline_after(job.clock->now(), job.timeout_min, job.times.minute);
    auto make = [dir = job.script_dir]() -> Status {
        // In the data directory, whose folders are its owner's alone.
        return files::make_private_folders(dir);
    };
    auto made = co_await offload(job.pool, std::move(make));
    if (!made) {
        job.sink->error("cannot create " + job.script_dir.string() + ": " + made.error().text());
        co_return Outcome::failed;
    }
    for (std::size_t i = 0; i < job.steps.size(); ++i) {
        // The supervision tick only looks while a step runs: a cancel or the limit that came after it last
        // looked must still keep the next step (a publish, say) from ever starting.
        if (const Stop stop = stop_due(job, deadline); stop != Stop::none) {
            job.sink->error(stop_text(job, stop));
            co_return outcome_of(stop);
        }
        if (auto end = co_await run_step(job, i, deadline)) co_return *end;
    }
    co_return Outcome::success;
}

}  // namespace

asio::awaitable<Outcome> run_steps(asio::thread_pool& pool, fs::path workspace, fs::path script_dir,
                                   std::vector<model::StepSpec> steps, std::map<std::string, std::string> env,
                                   std::uint32_t timeout_min, std::shared_ptr<std::atomic<bool>> cancel,
                                   std::shared_ptr<Sink> sink, StepTimes times) {
    // The script's path must not depend on the folder the step starts in.
    std::error_code ec;
    if (auto abs = fs::absolute(script_dir, ec); !ec) script_dir = std::move(abs);
    Job job{pool,
            std::move(workspace),
            std::move(script_dir),
            std::move(steps),
            process::Env(env.begin(), env.end()),
            timeout_min,
            std::move(cancel),
            std::move(sink),
            times,
            times.clock ? times.clock : Clock::system(),
            {}};
    Outcome outcome = Outcome::failed;
    std::exception_ptr escaped;
    try {
        outcome = co_await run_all(job);
    } catch (...) {
        escaped = std::current_exception();
    }
    // A reader still open belongs to something a step left running: stop it now, so that nothing it reads
    // later lands in the log after the job's outcome. What it read before is queued by the time it ends.
    for (auto& r : job.readers) {
        if (!r->ended()) r->close();
    }
    for (auto& r : job.readers) {
        while (!co_await r->wait(Deadline::max())) {
        }
    }
    if (escaped) std::rethrow_exception(escaped);
    co_return outcome;
}

}  // namespace tarnwell::runner
