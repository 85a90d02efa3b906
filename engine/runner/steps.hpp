// The step runner: a job's steps on this Mac, one after the other, each a script file run in its own
// process group in the workspace, watched for the job's time limit and its cancel token; and the output
// readers that turn the steps' pipes into reports.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/signals.hpp"
#include "model/model.hpp"
#include "runner/report.hpp"
#include "runner/sink.hpp"

namespace tarnwell::runner {

namespace asio = boost::asio;

// The runner's durations. Production uses the defaults; tests shorten them rather than wait.
struct StepTimes {
    std::chrono::milliseconds tick{200};       // how often a running step is looked at
    std::chrono::milliseconds grace{10'000};   // from SIGTERM to SIGKILL
    std::chrono::milliseconds drain{5'000};    // how long a finished step's output may still take to end
    std::chrono::milliseconds minute{60'000};  // one minute of the job's time limit
    // What the job's time limit is measured on; none means the machine's clock. Only the limit reads it:
    // the tick, the grace and the drain are always waited in real time.
    std::shared_ptr<const Clock> clock;
};

// `minutes` × `minute` after `now`, or the end of time when that lies beyond it (a limit may be 2^32-1
// minutes, which overflows the clock).
Clock::Instant deadline_after(Clock::Instant now, std::uint32_t minutes, std::chrono::milliseconds minute);

// The program and arguments that start a step's script.
struct Command {
    std::string program;
    std::vector<std::string> args;
    friend bool operator==(const Command&, const Command&) = default;
};

// A `run` text of two bytes or more that begins with "#!" is started as the script itself (its first line
// names the interpreter); any other under "/bin/bash -eo pipefail <script>".
Command script_command(const std::filesystem::path& script, std::string_view run);

// Writes the script whole (the `run` text, with a line feed added when it is empty or does not end with
// one), then sets its permission bits to 0700; on the blocking pool. Errors are the system's.
asio::awaitable<Status> write_script(asio::thread_pool& pool, std::filesystem::path script, std::string run);

// An output reader (`pump`): reads a pipe 8192 bytes at a time, cuts it into lines and queues their
// reports through the Sink, waiting while the channel is full; ends at the end of the pipe or a read error
// (the open line is passed on first) and then lets go of the Sink. It runs on a strand of its own.
class OutputReader : public std::enable_shared_from_this<OutputReader> {
    struct Private {};

public:
    static std::shared_ptr<OutputReader> start(asio::posix::stream_descriptor pipe, std::shared_ptr<Sink> sink);

    OutputReader(Private, asio::posix::stream_descriptor pipe);

    // Answers whether the reader has ended, waiting for that until the deadline.
    asio::awaitable<bool> wait(Deadline deadline);
    // Stops reading: what the pipe holds now is still read (at most a full pipe), the open line is passed
    // on, and the reader ends; later output is never read.
    void close();
    bool ended() const { return ended_.load(std::memory_order_acquire); }

private:
    static asio::awaitable<void> run(std::shared_ptr<OutputReader> self, std::shared_ptr<Sink> sink);

    asio::strand<asio::any_io_executor> strand_;
    asio::posix::stream_descriptor pipe_;  // used on strand_ only
    bool closing_ = false;                 // on strand_ only: close() was called
    std::atomic<bool> ended_{false};
    Notify done_;
};

// The output reader's loop on a pipe, on the calling task: until the end of the stream (or a read error).
asio::awaitable<void> pump(asio::posix::stream_descriptor& stream, std::shared_ptr<Sink> sink);

// Runs the steps and answers how they ended: success when every step exited 0; failed at the first step
// that did not (or could not be started); cancelled or timed_out when the cancel token was set or the
// deadline (set once, before the first step) passed while a step ran or before the next one began; a step
// is never started once either holds. A stopped step gets SIGTERM to its process group, and SIGKILL
// `grace` later if it still runs; once it has exited its group is killed whatever remains. Failures are
// reported as error lines through the Sink, never returned.
//
// While a step runs its group is recorded in the script folder (see `recorded_group`), and the record is
// removed once the step has ended and been reaped; only a runner that was itself killed leaves one behind.
//
// When it returns no output reader of any step is left: readers still held open by something a step left
// running are closed, and what they read before is queued. `pool` is the runtime's blocking pool.
asio::awaitable<Outcome> run_steps(asio::thread_pool& pool, std::filesystem::path workspace,
                                   std::filesystem::path script_dir, std::vector<model::StepSpec> steps,
                                   std::map<std::string, std::string> env, std::uint32_t timeout_min,
                                   std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<Sink> sink,
                                   StepTimes times = {});

// A step's process group, told apart from a later process that reuses its id by its leader's start time
// (clock ticks after boot, field 22 of /proc/<pid>/stat, which no exec changes).
struct StepGroup {
    pid_t pgid = 0;
    std::uint64_t started = 0;
    friend bool operator==(const StepGroup&, const StepGroup&) = default;
};

// The group a step's leader heads, named by the leader's id and its start time as /proc shows the process
// now (a zombie still counts); none when there is no such process. Blocking.
std::optional<StepGroup> group_of(pid_t leader);

// The record of the running step's group: the file "group" in the script folder, written whole (through a
// rename) as "<pgid> <started>\n". Blocking; errors are the system's.
Status record_group(const std::filesystem::path& script_dir, const StepGroup& group);
// The recorded group; none when there is no record or it cannot be read as one.
std::optional<StepGroup> recorded_group(const std::filesystem::path& script_dir);

// For a script folder left by a runner that was killed while a step ran: SIGKILL to the recorded group when
// its leader is still the recorded process, then the record removed. When the id names another process or
// none, nothing is signalled: without its leader a group can no longer be told apart from a later one that
// reuses the id. Answers whether the group was signalled. Blocking.
bool stop_recorded_group(const std::filesystem::path& script_dir);

// The whole number of GiB free to unprivileged users on the file system of the folder, or of its nearest
// existing parent; none when nothing can be measured.
std::optional<std::uint64_t> free_gb(const std::filesystem::path& folder);

}  // namespace tarnwell::runner
