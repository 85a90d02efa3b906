#pragma once
// The fixture's engine served in the benchmark's own process, for figures that measure the API and not a
// second process.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/api.hpp"
#include "base/async.hpp"
#include "support/engine_fixture.hpp"

namespace tarnwell::bench {

// Serves the fixture's engine on 127.0.0.1; answers the port. A port that cannot be bound ends the program.
inline std::uint16_t serve(testing::EngineFixture& f) {
    auto listener = api::bind(f.runtime.executor(), 0);
    if (!listener) {
        std::fprintf(stderr, "bind: %s\n", listener.error().text().c_str());
        std::exit(1);
    }
    const auto port = listener->local_endpoint().port();
    spawn(
        f.runtime.strand(),
        [](asio::ip::tcp::acceptor l, std::shared_ptr<engine::Engine> e) -> asio::awaitable<void> {
            co_await api::serve(std::move(l), std::move(e));
        }(std::move(*listener), f.engine),
        "the bench server");
    return port;
}

}  // namespace tarnwell::bench
