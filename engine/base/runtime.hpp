// The runtime: one io_context run by a few threads for everything that waits, and one blocking pool for
// work that may block (curl, file copies, the keychain tool); see base/async.hpp for moving work between them.
#pragma once

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace tarnwell {

namespace asio = boost::asio;

// Owns the io_context and the pool. The io threads start with start() (so that slow set-up, such as the
// login environment capture, can run before), and stop() stops both and joins every thread.
//
// Contract:
// - start() and stop() are called from a thread that is neither an io thread nor a pool thread (it would have
//   to join itself: that aborts). Both are idempotent; the runtime cannot be restarted after stop().
// - stop() does not wait for coroutines to finish: work still queued or suspended is destroyed, not run, when
//   the runtime is destroyed (the pool's first, then the io_context's). Owners cancel or finish their tasks
//   first when they need them to end in order. Spawn coroutines on io_context strands and use the pool only
//   through offload(), so no suspended frame keeps work counted on a context destroyed before it.
// - An exception that escapes a plain handler on an io thread is reported and the thread goes on running.
class Runtime {
public:
    static constexpr unsigned kPoolThreads = 4;
    // Two, whatever the machine: between its waits the engine does little (builds run in child processes, and
    // store calls take the store's one lock in turn), so a third thread would only add an idle stack and a
    // malloc arena, and two keep one thread free while the other is in a long store call.
    static unsigned default_io_threads();

    explicit Runtime(unsigned io_threads = default_io_threads(), unsigned pool_threads = kPoolThreads);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    void start();
    void stop();

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    // A new strand on the io_context: handlers of one strand never run at the same time.
    asio::strand<asio::io_context::executor_type> strand() { return asio::make_strand(io_); }
    asio::thread_pool& pool() { return pool_; }
    unsigned io_threads() const { return io_threads_; }

    // Whether the calling thread is one of this runtime's io threads.
    bool on_io_thread() const;

private:
    const unsigned io_threads_;
    // Declared before the pool so that the pool is destroyed first: its abandoned tasks hold work counted on
    // the io_context, which must still exist when they go.
    asio::io_context io_;
    asio::thread_pool pool_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace tarnwell
