// Stopping every build before the process exits.
#include "engine/engine.hpp"

namespace tarnwell::engine {

asio::awaitable<Engine::Stopped> Engine::stop_builds() {
    Stopped out;
    store::RunFilter filter;
    filter.active = true;
    filter.limit = kStopRunsLimit;
    for (const auto& run : store_.runs(filter)) {
        // A run that ended meanwhile answers false; there is nothing else to do for it.
        if (cancel_run(run.id)) ++out.cancelled;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (out.looks < kStopLooks) {
        ++out.looks;
        if (!local_slot()) {
            out.slot_empty = true;
            break;
        }
        if (out.looks == kStopLooks) break;
        timer.expires_after(kStopLookEvery);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }
    co_return out;
}

}  // namespace tarnwell::engine
