/*
 * Starts child processes, follows them to their end and gathers their output without blocking the
 * executor. Child::start turns a Spec into posix_spawn actions and attributes and hands the
 * parent's pipe ends and a pidfd to Child::State. Child::wait only peeks at the exit and leaves
 * the zombie in place, so the pid and its group stay valid for signals until reap collects it;
 * signals therefore have to come before reap. run joins these steps under one deadline: two
 * readers, a writer and the exit wait work on one strand and share a Pump.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ranges>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.hpp"
#include "base/files.hpp"

extern char** environ;

namespace tarnwell::process {

namespace {

using asio::posix::stream_descriptor;
using boost::system::error_code;
// Completions arrive as a tuple led by the error code instead of throwing, so end of file and
// cancellation are ordinary values in the loops below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using files::Fd;

struct Pipe {
    Fd read, write;
};

// Both ends are close-on-exec, so a program started at the same moment by another thread does not
// inherit them and hold the pipe open. The dup2 in the child makes a copy without that flag.
Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_os(errno);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
    posix_spawnattr_t a;
    SpawnAttr() { posix_spawnattr_init(&a); }
    ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

// Returns -1 with errno set on failure, as the raw system call does.
int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// si_status is an exit code after a normal exit and a signal number otherwise: exit(3) gives
// {false, 3}, a SIGKILL gives {true, 9}.
Exit exit_of(const siginfo_t& si) {
    if (si.si_code == CLD_EXITED) return Exit{false, si.si_status};
    return Exit{true, si.si_status};
}

// Deduplicated "NAME=value" texts: the last pair of a name wins, at the place of its first occurrence.
std::vector<std::string> envp_texts(const Env& env) {
    std::vector<std::string> out;
    // Runs parallel to out: names[i] is the name inside out[i]. The views point into env. With
    // A=1, B=2, A=3 the result is A=3, B=2.
    std::vector<std::string_view> names;
    for (const auto& [name, value] : env) {
        auto it = std::find(names.begin(), names.end(), std::string_view(name));
        std::string text = name + "=" + value;
        if (it == names.end()) {
            names.push_back(name);
            out.push_back(std::move(text));
        } else {
            out[static_cast<std::size_t>(it - names.begin())] = std::move(text);
        }
    }
    return out;
}

// Saturates at the clock's maximum, since adding a huge duration to now would overflow into the
// past and expire at once.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d) {
    auto now = std::chrono::steady_clock::now();
    if (d >= std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
    return now + d;
}

// Reaps a child that was killed but had not yet exited when its owner let go of it.
asio::awaitable<void> reap_later(stream_descriptor pidfd) {
    // Each round tries to collect the child, then sleeps until the pidfd is readable; the count
    // bounds the rounds should readiness keep coming without an exit to collect. The coroutine
    // owns the pidfd and closes it on finishing.
    for (int i = 0; i < 1000 && pidfd.is_open(); ++i) {
        siginfo_t si{};
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd.native_handle()), &si, WEXITED | WNOHANG) != 0) break;
        if (si.si_pid != 0) break;
        auto [ec] = co_await pidfd.async_wait(stream_descriptor::wait_read, kTuple);
        if (ec) break;
    }
}

}  // namespace

Env current_environment() {
    Env env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // Splits at the first '=' only, so "A=b=c" becomes A with the value "b=c"; an entry
        // without '=' is dropped.
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

void set_var(Env& env, std::string_view name, std::string value) {
    auto first = std::find_if(env.begin(), env.end(), [&](const auto& p) { return p.first == name; });
    if (first == env.end()) {
        env.emplace_back(std::string(name), std::move(value));
        return;
    }
    first->second = std::move(value);
    // Later duplicates go too, because readers of an Env let the last pair win and an old one
    // would hide the new value.
    env.erase(std::remove_if(first + 1, env.end(), [&](const auto& p) { return p.first == name; }), env.end());
}

std::optional<std::string> get_var(const Env& env, std::string_view name) {
    // Searches from the back so that the last pair of a name wins, matching what envp_texts passes
    // to the child.
    for (auto it = env.rbegin(); it != env.rend(); ++it)
        if (it->first == name) return it->second;
    return std::nullopt;
}

// A name with a slash is returned as it is, without a check that it exists. Otherwise the first
// match in path order wins, and an empty part means the current directory: "/bin::/opt" tries
// /bin, then ".", then /opt. An empty path has no parts and finds nothing.
std::optional<std::string> find_program(const std::string& name, std::string_view path) {
    if (name.find('/') != std::string::npos) return name;
    if (name.empty()) return std::nullopt;
    for (auto part : std::views::split(path, ':')) {
        std::string dir(part.begin(), part.end());
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        // The regular-file test matters because access with X_OK also succeeds on directories that
        // can be searched.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// Lives on the heap, so its address holds when the Child moves. `exit` is set once the end has
// been seen; `reaped` is set once the pid is given up and must not be signalled again.
struct Child::State {
    explicit State(asio::any_io_executor e) : ex(e), pidfd(e), in(e), out(e), err(e) {}
    asio::any_io_executor ex;
    pid_t pid = -1;
    stream_descriptor pidfd;
    stream_descriptor in, out, err;
    std::optional<Exit> exit;
    bool reaped = false;
};

Child::Child(std::unique_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The child held until now is killed if still running and collected before its state is
        // replaced.
        if (s_) reap();
        s_ = std::move(o.s_);
    }
    return *this;
}
Child::~Child() {
    // A moved-from Child has no state and nothing to release.
    if (!s_) return;
    error_code ec;
    s_->in.close(ec);
    s_->out.close(ec);
    s_->err.close(ec);
    reap();
}

pid_t Child::pid() const {
    return s_->pid;
}
// The pipe accessors need a Child that still has its state. A stream is open only if the Spec
// asked for a pipe there.
stream_descriptor& Child::stdin_pipe() {
    return s_->in;
}
stream_descriptor& Child::stdout_pipe() {
    return s_->out;
}
stream_descriptor& Child::stderr_pipe() {
    return s_->err;
}
// Empty until wait has seen the child end; it does not look for itself.
std::optional<Exit> Child::exit() const {
    return s_->exit;
}

Result<Child> Child::start(asio::any_io_executor ex, const Spec& spec) {
    std::string path_var;
    // The child's own PATH decides where the program is found; this process's PATH serves only
    // when the Spec has none.
    if (auto p = get_var(spec.env, "PATH")) {
        path_var = *p;
    } else if (const char* own = std::getenv("PATH")) {
        path_var = own;
    }
    auto program = find_program(spec.program, path_var);
    if (!program) return fail_os(ENOENT);

    std::vector<std::string> env_texts = envp_texts(spec.env);
    std::vector<char*> argv;
    // argv[0] is the name as the caller wrote it, while the path found above is what gets
    // executed.
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& a : spec.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Holds pointers into env_texts, which must stay unchanged until the spawn is done.
    std::vector<char*> envp;
    for (auto& e : env_texts)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    FileActions fa;
    // These own both ends of each pipe, so an early return below closes whatever was already made.
    Pipe in_pipe, out_pipe, err_pipe;
    if (spec.input) {
        auto p = make_pipe();
        if (!p) return fail(p.error());
        in_pipe = std::move(*p);
        posix_spawn_file_actions_adddup2(&fa.fa, in_pipe.read.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
    }
    auto output = [&](Output mode, Pipe& pipe, int target) -> Status {
        if (mode == Output::null) {
            posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", O_WRONLY, 0);
            return {};
        }
        auto p = make_pipe();
        if (!p) return fail(p.error());
        pipe = std::move(*p);
        posix_spawn_file_actions_adddup2(&fa.fa, pipe.write.get(), target);
        return {};
    };
    if (auto st = output(spec.out, out_pipe, 1); !st) return fail(st.error());
    if (auto st = output(spec.err, err_pipe, 2); !st) return fail(st.error());
    std::string cwd;
    if (spec.cwd) {
        cwd = spec.cwd->string();
        // The change happens in the child before exec, so a relative program path is resolved from
        // the new directory: "./tool" with cwd /srv runs /srv/tool.
        posix_spawn_file_actions_addchdir_np(&fa.fa, cwd.c_str());
    }
    // Has to be the last action: the dup2 calls above still need the pipe descriptors, which are
    // numbered 3 or higher in the usual case. It also drops inherited descriptors that lack
    // close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);

    SpawnAttr attr;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the blocked mask survive exec, so without these two the child would
    // start with this process's settings.
    posix_spawnattr_setsigdefault(&attr.a, &all);
    posix_spawnattr_setsigmask(&attr.a, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // Either way the child leads a group whose id is its pid, which is what lets kill(-pid) reach
    // it and its descendants. A session also leaves the controlling terminal.
    if (spec.group == Group::session) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        posix_spawnattr_setpgroup(&attr.a, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr.a, flags);

    pid_t pid = -1;
    int rc = 0;
    // A script written just now may still be open for writing in a child another thread is starting (between
    // its clone and exec); that passes within milliseconds.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // posix_spawn returns the error number rather than setting errno. The retries sleep on the
        // calling thread, 5 times 5 ms at most.
        rc = ::posix_spawn(&pid, program->c_str(), &fa.fa, &attr.a, argv.data(), envp.data());
        if (rc != ETXTBSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (rc != 0) return fail_os(rc);

    int pfd = pidfd_open(pid);
    if (pfd < 0) {
        // Saved first, since the calls below may overwrite errno. The wait blocks, but only for a
        // child already sent SIGKILL, and keeps it from staying a zombie.
        int e = errno;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(Error::os(e).context("could not watch the child"));
    }

    auto state = std::make_unique<State>(ex);
    state->pid = pid;
    state->pidfd.assign(pfd);
    // The parent must drop the child's ends: its own copy of a write end would keep the readers
    // from seeing end of file, and its copy of the stdin read end would hide EPIPE from the
    // writer.
    in_pipe.read = Fd{};
    out_pipe.write = Fd{};
    err_pipe.write = Fd{};
    // release passes ownership to the stream, so each descriptor is closed by one owner only.
    // Pipes that were not made leave their stream closed.
    if (in_pipe.write.get() >= 0) state->in.assign(in_pipe.write.release());
    if (out_pipe.read.get() >= 0) state->out.assign(out_pipe.read.release());
    if (err_pipe.read.get() >= 0) state->err.assign(err_pipe.read.release());
    return Child(std::move(state));
}

asio::awaitable<Result<Exit>> Child::wait() {
    State* s = s_.get();
    for (;;) {
        if (s->exit) co_return *s->exit;
        if (s->reaped) co_return fail("the child was already reaped");
        siginfo_t si{};
        // WNOWAIT leaves the zombie, so the pid cannot be reused before reap; WNOHANG leaves
        // si_pid at 0 while the child runs.
        if (::waitid(P_PIDFD, static_cast<id_t>(s->pidfd.native_handle()), &si, WEXITED | WNOWAIT | WNOHANG) != 0) {
            if (errno == EINTR) continue;
            co_return fail_os(errno);
        }
        if (si.si_pid != 0) {
            s->exit = exit_of(si);
            co_return *s->exit;
        }
        // A pidfd turns readable when its process exits; the loop then peeks again.
        auto [ec] = co_await s->pidfd.async_wait(stream_descriptor::wait_read, kTuple);
        if (ec) co_return fail(Error(ec.message()));
    }
}

// A child that is gone counts as success. After reap nothing is sent, because the pid may belong
// to another process by then.
Status Child::signal(int sig) {
    if (!s_ || s_->reaped) return {};
    if (::kill(s_->pid, sig) != 0 && errno != ESRCH) return fail_os(errno);
    return {};
}

Status Child::signal_group(int sig) {
    if (!s_ || s_->reaped) return {};
    // A negative pid addresses the whole group, which can outlive its leader.
    if (::kill(-s_->pid, sig) != 0 && errno != ESRCH) return fail_os(errno);
    return {};
}

void Child::reap() {
    if (!s_ || s_->reaped) return;
    State* s = s_.get();
    // Set before anything else, so a second call does nothing and no later signal goes out.
    s->reaped = true;
    if (!s->pidfd.is_open()) return;
    auto fd = static_cast<id_t>(s->pidfd.native_handle());
    // With a known exit nothing is killed here, so group members left behind keep running unless
    // the caller signalled them.
    if (!s->exit) {
        ::kill(-s->pid, SIGKILL);
        ::kill(s->pid, SIGKILL);
    }
    siginfo_t si{};
    int rc;
    do {
        rc = ::waitid(P_PIDFD, fd, &si, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 && si.si_pid == 0) {
        // Killed but not yet gone: finish without blocking the owner.
        spawn(s->ex, reap_later(std::move(s->pidfd)), "reaping a child process");
        return;
    }
    error_code ec;
    s->pidfd.close(ec);
}

namespace {

using namespace asio::experimental::awaitable_operators;

// Shared by the parts of one `run`; every part runs on the same strand.
struct Pump {
    explicit Pump(asio::any_io_executor ex) : grace(ex) {}
    int open_readers = 0;
    asio::steady_timer grace;
    // The last reader to finish ends the grace wait early. If nobody is waiting yet the cancel has
    // no effect, and exit_then_drain sees the zero count instead.
    void reader_done() {
        if (--open_readers == 0) grace.cancel();
    }
};

asio::awaitable<void> collect(stream_descriptor* sd, std::string* buf, Pump* pump) {
    if (sd->is_open()) {
        char chunk[8192];
        for (;;) {
            auto [ec, n] = co_await sd->async_read_some(asio::buffer(chunk), kTuple);
            // Appended before the error is checked, since end of file and cancellation both arrive
            // as errors. A stream that is not open skips the loop but still counts as done.
            buf->append(chunk, n);
            if (ec) break;
        }
    }
    pump->reader_done();
}

asio::awaitable<void> feed(stream_descriptor* sd, std::string input, std::optional<Error>* failed) {
    if (!sd->is_open()) co_return;
    // A child that quits without reading makes the write fail with EPIPE; the run goes on to its exit, and the
    // caller decides what an input that never arrived means.
    auto [ec, n] = co_await asio::async_write(*sd, asio::buffer(input), kTuple);
    if (ec && ec != asio::error::operation_aborted)
        *failed = ec.category() == boost::system::system_category() ? Error::os(ec.value()) : Error(ec.message());
    // Closing gives the child end of file on its stdin; without it a child that reads to the end
    // would wait on.
    error_code ignored;
    sd->close(ignored);
}

asio::awaitable<Result<Exit>> exit_then_drain(Child* child, Pump* pump, RunLimits limits) {
    auto r = co_await child->wait();
    // Descendants may hold the output pipes open after the child's exit, so the readers get at
    // most limits.drain to finish.
    if (r && pump->open_readers > 0) {
        pump->grace.expires_at(deadline_after(limits.drain));
        co_await pump->grace.async_wait(kTuple);
        if (limits.kill_left_behind && pump->open_readers > 0) (void)child->signal_group(SIGKILL);
        error_code ec;
        // Cancelling ends pending reads with an error, which lets collect return with what it has
        // gathered.
        if (child->stdout_pipe().is_open()) child->stdout_pipe().cancel(ec);
        if (child->stderr_pipe().is_open()) child->stderr_pipe().cancel(ec);
    }
    co_return r;
}

asio::awaitable<Result<Completed>> run_here(asio::any_io_executor ex, Spec spec, RunLimits limits) {
    auto started = Child::start(ex, spec);
    if (!started) co_return fail(std::move(started.error()));
    Child child = std::move(*started);
    Completed done;
    Pump pump(ex);
    // Both readers are counted up front, even for an output sent to /dev/null, because collect
    // reports done in either case.
    pump.open_readers = 2;
    asio::steady_timer deadline(ex, deadline_after(limits.timeout));
    std::string input = spec.input.value_or(std::string());

    // The four parts must all finish, or the deadline passes; the losing side is cancelled and has
    // ended before this resumes, so the pointers into this frame stay valid. Index 0 means the
    // work finished, and its value is the exit result since the void parts yield none.
    auto first =
        co_await ((collect(&child.stdout_pipe(), &done.out, &pump) && collect(&child.stderr_pipe(), &done.err, &pump) &&
                   feed(&child.stdin_pipe(), input, &done.input_error) && exit_then_drain(&child, &pump, limits)) ||
                  deadline.async_wait(kTuple));
    if (first.index() == 0) {
        auto& r = std::get<0>(first);
        if (!r) co_return fail(std::move(r.error()));
        done.exit = *r;
        child.reap();
        co_return done;
    }
    // For example, with a 10 s timeout and an exit at 9 s, a drain of 3 s is cut off at 10 s, yet
    // the run reports the exit and not a timeout.
    if (auto e = child.exit()) {
        // It ended in time; only something it left behind kept the output open.
        if (limits.kill_left_behind) (void)child.signal_group(SIGKILL);
        done.exit = *e;
        child.reap();
        co_return done;
    }
    // Output gathered so far is kept, and done.exit is not filled in. Waiting after the kill lets
    // reap collect the child at once.
    done.timed_out = true;
    (void)child.signal_group(SIGKILL);
    (void)child.signal(SIGKILL);
    (void)co_await child.wait();
    child.reap();
    co_return done;
}

}  // namespace

asio::awaitable<Result<Completed>> run(asio::any_io_executor ex, Spec spec, RunLimits limits) {
    // One strand for the readers, the writer and the exit wait, so they never run at the same time even on a
    // multi-threaded executor.
    auto strand = asio::make_strand(ex);
    // run_here also receives the strand as its executor, so the child's streams and the timers
    // complete on it.
    co_return co_await asio::co_spawn(strand, run_here(strand, std::move(spec), limits), asio::use_awaitable);
}

}  // namespace tarnwell::process
