// Child processes: the one way the engine starts an outside program (git, gh, the keychain tool, the tailnet
// tool, the login shell, step scripts).
//
// Contract
// - The program gets exactly `Spec::args` as its arguments (argv[0] is `Spec::program` as given) and exactly
//   `Spec::env` as its environment; nothing of the engine's own environment leaks in unless the caller put it
//   there (`current_environment()`).
// - A program name without "/" is looked up on the PATH of `Spec::env` (the engine's own PATH when `env` has
//   none); no shell is involved.
// - Standard input is /dev/null unless `Spec::input` is set: then it is a pipe that `run` fills with the input
//   and closes (with `Child`, the caller writes to `stdin_pipe()` and closes it).
// - The child leads its own session (`Group::session`, tools: no controlling terminal) or its own process group
//   in the engine's session (`Group::process_group`, step scripts). Either way its process group id is its pid.
// - Every signal disposition is reset to the default and the signal mask is emptied; descriptors above 2 are
//   closed in the child.
// - Exactly one owner reaps each child: its `Child`. `wait()` learns of the exit without reaping, so the group
//   can still be signalled safely (the group id cannot be reused while the leader is a zombie); the zombie is
//   reaped by `reap()` or the destructor. A `Child` destroyed while its process still runs kills the whole group
//   with SIGKILL and reaps it (without blocking: a small reaper task on the executor finishes the job).
// - Start failures are `Error::os(errno)`, e.g. "No such file or directory (os error 2)".
// - A `Child` is used from one strand (or one thread) at a time, and must not outlive its executor's context.
//   `run` makes its own strand, so it may be awaited from any executor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.hpp"

namespace tarnwell::process {

namespace asio = boost::asio;

// An environment: (name, value) pairs. Where a name occurs twice the child sees the later value.
using Env = std::vector<std::pair<std::string, std::string>>;

enum class Group {
    session,        // setsid: new session and process group (tools)
    process_group,  // new process group in the engine's session (step scripts)
};

enum class Output {
    pipe,  // a pipe the parent reads
    null,  // /dev/null
};

struct Spec {
    std::string program;                       // a path, or a name looked up on the PATH of `env`
    std::vector<std::string> args;             // argv[1..]
    Env env;                                   // exactly the child's environment
    std::optional<std::filesystem::path> cwd;  // the child's working folder; the engine's when not set
    std::optional<std::string> input;          // standard input: a pipe carrying this text, else /dev/null
    Output out = Output::pipe;
    Output err = Output::pipe;
    Group group = Group::session;
};

// How a child ended.
struct Exit {
    bool signaled = false;  // killed by a signal
    int code = 0;           // the exit code, or the signal number when `signaled`
    bool success() const { return !signaled && code == 0; }
    friend bool operator==(const Exit&, const Exit&) = default;
};

// The engine process's own environment, in its order.
Env current_environment();

// Sets name to value in env: replaces the first pair of that name and drops later ones, or appends.
void set_var(Env& env, std::string_view name, std::string value);

// The value of name in env (the last pair of that name), if any.
std::optional<std::string> get_var(const Env& env, std::string_view name);

// Finds the program to run: a name holding "/" is taken as it is; any other is searched in the folders of
// `path` (":"-separated, an empty part meaning "."), the first regular executable file wins. None when not found.
std::optional<std::string> find_program(const std::string& name, std::string_view path);

// A started child. Move-only; see the contract above for its lifetime.
class Child {
public:
    // Starts the child. The pipes and the exit wait run on ex.
    static Result<Child> start(asio::any_io_executor ex, const Spec& spec);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const;  // also the process group id

    // The parent's ends of the pipes (open only when the Spec asked for them). Closing or cancelling them is the
    // caller's business; the child keeps running.
    asio::posix::stream_descriptor& stdin_pipe();
    asio::posix::stream_descriptor& stdout_pipe();
    asio::posix::stream_descriptor& stderr_pipe();

    // Waits until the child has exited and answers how; the zombie stays until `reap()`. Answers at once when
    // the exit is already known. Cancellation (e.g. losing an `||`) leaves the child running and owned here.
    asio::awaitable<Result<Exit>> wait();
    // The exit, once `wait()` has seen it.
    std::optional<Exit> exit() const;

    // Signals the child alone, or its whole process group. Answers an error only when kill(2) fails for
    // another reason than the process being gone; after the reap both do nothing.
    Status signal(int sig);
    Status signal_group(int sig);

    // Collects the zombie after `wait()` answered. Without a known exit: kills the group and hands the reap to
    // a reaper task. Idempotent.
    void reap();

private:
    struct State;
    explicit Child(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// Limits of `run`.
struct RunLimits {
    // One bound for start, run and the end of the output. `max()` is no bound.
    std::chrono::steady_clock::duration timeout = std::chrono::steady_clock::duration::max();
    // After the child exited, how long to wait for the end of its output before the pipes are closed. Something
    // the child left running (an ssh master, `sleep 30 &`) may hold them open for ever.
    std::chrono::steady_clock::duration drain = std::chrono::seconds(2);
    // Kill the child's group (SIGKILL, before the leader is reaped) when its output is still held open at the
    // end of the drain or at the bound, so nothing the child left behind outlives the run.
    bool kill_left_behind = false;
};

struct Completed {
    bool timed_out = false;  // the bound passed first: the group was killed and reaped; `exit` is meaningless
    Exit exit;
    std::string out;  // everything read from standard output (empty with Output::null)
    std::string err;  // everything read from standard error
    // Set when `Spec::input` could not be written whole (the child quit or closed its input without reading
    // it all): the system's error, e.g. "Broken pipe (os error 32)". Not an error of the run itself.
    std::optional<Error> input_error;
};

// Starts the child, feeds its input, reads both pipes while it runs and waits for its exit within the limits.
// Error only when the child could not be started (or its exit could not be waited for). On a time-out, or when
// the awaiting coroutine is cancelled, the child's whole group is killed with SIGKILL and reaped. A child that
// exited before the bound is never reported as timed out, even when its output was cut at the bound.
asio::awaitable<Result<Completed>> run(asio::any_io_executor ex, Spec spec, RunLimits limits = {});

}  // namespace tarnwell::process
