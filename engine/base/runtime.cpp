/*
 * Runs one io_context on a fixed set of threads and ends it together with a blocking pool. The
 * started and stopped flags carry no lock, so start() and stop() must not overlap. Shutdown joins
 * the io threads first, then the pool.
 */
#include "base/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/async.hpp"

namespace tarnwell {

namespace {

// Set on each io thread to the runtime it runs, so a runtime can tell its own threads apart.
thread_local const Runtime* tls_runtime = nullptr;

void refuse_from_inside(const Runtime& rt, asio::thread_pool& pool, const char* what) {
    if (rt.on_io_thread() || pool.get_executor().running_in_this_thread()) {
        std::fprintf(stderr, "tarnwell: Runtime::%s called from one of its own threads\n", what);
        std::abort();
    }
}

}  // namespace

unsigned Runtime::default_io_threads() {
    return 2;
}

// Zero counts are raised to one: Runtime(0, 0) gets one io thread and one pool thread.
Runtime::Runtime(unsigned io_threads, unsigned pool_threads)
    : io_threads_(std::max(1u, io_threads)),
      io_(static_cast<int>(io_threads_)),
      pool_(std::max<std::size_t>(1, pool_threads)) {}

Runtime::~Runtime() {
    stop();
}

bool Runtime::on_io_thread() const {
    return tls_runtime == this;
}

void Runtime::start() {
    refuse_from_inside(*this, pool_, "start");
    if (started_ || stopped_) return;
    started_ = true;
    // Without this guard, run() would return at once on an idle context and the threads would end.
    work_.emplace(io_.get_executor());
    threads_.reserve(io_threads_);
    for (unsigned i = 0; i < io_threads_; ++i) {
        threads_.emplace_back([this] {
            tls_runtime = this;
            for (;;) {
                try {
                    io_.run();
                    // Reached once the context is stopped; after an exception the loop enters
                    // run() again instead.
                    return;
                } catch (...) {
                    report_escaped("io thread handler", std::current_exception());
                }
            }
        });
    }
}

void Runtime::stop() {
    // Tested before the thread check, so the destructor's call after an explicit stop() returns
    // here.
    if (stopped_) return;
    refuse_from_inside(*this, pool_, "stop");
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        t.join();
    threads_.clear();
    pool_.stop();
    // Waits for pool tasks already running; queued ones no longer start.
    pool_.join();
}

}  // namespace tarnwell
