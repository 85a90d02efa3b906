// The runtime's small helpers: blocking work on the pool, and spawning with a report of escaped exceptions.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <boost/asio.hpp>

namespace tarnwell {

namespace asio = boost::asio;

// g++ 12 and temporaries inside a co_await (the one statement of this rule; other files point here).
// A non-trivial temporary created within a co_await expression and handed to a coroutine (a braced
// aggregate or argument list, a lambda, a string built from a literal, the executor returned by
// get_executor()) may have its destructor run twice, or not live across the suspension. It shows at -O2
// only, as a crash or a corrupted value; the plain build is RelWithDebInfo, so the suite catches a new case.
// A braced list of literals there may not even compile ("array used as initializer").
// Name such arguments in a statement of their own, then await:
//
//     auto look = [key] { return find(key); };   // not: co_await offload(pool, [key] { ... });
//     auto found = co_await offload(pool, std::move(look));

// The one way to the blocking pool: runs f there, and the caller resumes on its own executor. An exception
// thrown by f comes back out of the co_await. Every function that needs the pool takes it as
// `asio::thread_pool&`: the runtime owns it and it outlives every coroutine, which is why this reference is
// the exception to taking coroutine parameters by value.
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
