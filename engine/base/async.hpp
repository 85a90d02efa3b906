// The runtime's small helpers: blocking work on the pool, and spawning with a report of escaped exceptions.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <boost/asio.hpp>

namespace tarnwell {

namespace asio = boost::asio;

// Runs f on the blocking pool; the caller resumes on its own executor. An exception thrown by f comes
// back out of the co_await.
//
// g++ 12 destroys a brace-initialised temporary passed to a coroutine inside a co_await twice, so the
// task is a named object here; callers should likewise name aggregates before co_await-ing with them.
template <class F>
auto offload(asio::thread_pool& pool, F f) -> asio::awaitable<decltype(f())> {
    auto task = [f = std::move(f)]() mutable -> asio::awaitable<decltype(f())> { co_return f(); };
    co_return co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
}

// Writes "tarnwell: <what> failed: <exception text>" to standard error.
void report_escaped(const std::string& what, std::exception_ptr e);

// co_spawn with a completion handler that reports an escaped exception instead of losing it.
template <class Executor, class Awaitable>
void spawn(Executor&& ex, Awaitable&& aw, std::string what) {
    asio::co_spawn(std::forward<Executor>(ex), std::forward<Awaitable>(aw),
                   [what = std::move(what)](std::exception_ptr e, auto&&...) {
                       if (e) report_escaped(what, e);
                   });
}

}  // namespace tarnwell
