// Running one coroutine to its end on a test's own io_context.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio.hpp>

namespace tarnwell::testing {

// Runs the io_context until the coroutine and everything it started are done, and answers its value; an
// exception that escaped the coroutine is thrown here. The context can be run again afterwards.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    io.run();
    io.restart();
    return std::move(*out);
}

}  // namespace tarnwell::testing
