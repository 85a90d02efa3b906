// The clock seam: where the engine asks "what time is it".
//
// Contract:
// - Every reading that code compares against a window, an age or an elapsed limit (the 90 s agent window,
//   cache ages, "seen again after 89 s") comes from a `Clock`, so tests move time by hand with `FakeClock`.
// - Waiting is not faked. A coroutine that sleeps (timers, signal waits) waits in real time on the steady
//   clock; the durations it waits (the scheduler pass, grace periods, long-poll limits) are values its owner
//   can set, so tests shorten them instead of faking them.
// - The two never mix: a `Clock::Instant` is its own type and cannot be handed to a timer. To wait until
//   a seam instant, wait for the difference from now: `steady_clock::now() + (until - clock.now())`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tarnwell {

// The monotonic time line of the seam. Its `now()` is the real reading; engine code takes the time from a
// `Clock` instead, so that tests can replace it.
struct MonotonicTime {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<MonotonicTime>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

class Clock {
public:
    using Instant = MonotonicTime::time_point;

    virtual ~Clock() = default;
    // Monotonic: only differences mean anything.
    virtual Instant now() const = 0;
    // Wall time in integer milliseconds since the Unix epoch, the unit every stored and sent time uses.
    virtual std::int64_t wall_ms() const = 0;

    // The machine's clocks. Shared and never destroyed before its users.
    static std::shared_ptr<const Clock> system();
};

// A clock that moves only when told. Safe to read from any thread while a test advances it.
class FakeClock final : public Clock {
public:
    // Starts an hour into its monotonic line (so subtracting a window never goes below the origin) and at
    // 2023-11-14 22:13:20 UTC on the wall.
    explicit FakeClock(std::int64_t wall_ms = 1'700'000'000'000) : wall_ms_(wall_ms) {}

    Instant now() const override { return Instant(std::chrono::nanoseconds(mono_ns_.load())); }
    std::int64_t wall_ms() const override { return wall_ms_.load(); }

    // Moves both clocks forward by d.
    void advance(std::chrono::nanoseconds d) {
        mono_ns_ += d.count();
        wall_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    }
    // Sets the wall clock alone, as when the machine's time is changed; the monotonic line does not move.
    void set_wall_ms(std::int64_t ms) { wall_ms_ = ms; }

private:
    std::atomic<std::int64_t> mono_ns_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
    std::atomic<std::int64_t> wall_ms_;
};

}  // namespace tarnwell
