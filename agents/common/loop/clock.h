#pragma once
// The agent's one clock, for every timer on its loop (batch and heartbeat
// ticks, back-off, the EVE follower's ticks, logread's restarts): the steady
// clock, plus an offset that only tests move (tests/support/test_clock.h), so
// that timed behaviour is tested without waiting for it. Nothing in the agent
// moves it, and no timer polls it.
#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/wait_traits.hpp>
#include <chrono>

namespace agent {

struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    return time_point(std::chrono::steady_clock::now().time_since_epoch() +
                      duration(offset.load(std::memory_order_acquire)));
  }

  // How far tests have moved the clock past the steady clock; 0 in the agent.
  static inline std::atomic<rep> offset{0};
};

// The wall clock as the agent reads it where it must know the real time (the
// floor it checks the clock against, the re-dating of events after a step):
// the system clock, plus an offset that only tests move, like Clock's.
struct WallClock {
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::system_clock::duration;

  static time_point now() noexcept {
    return std::chrono::system_clock::now() + duration(offset.load(std::memory_order_acquire));
  }

  static inline std::atomic<duration::rep> offset{0};
};

// A timer on the agent's clock.
using Timer = boost::asio::basic_waitable_timer<Clock>;

// Periodic ticks fall at start + k x period, and at most one stays pending.
// The tick after one taken at `now`: the first that falls after `now`, so
// that ticks missed before it fold into it. (Taken before its work, a tick
// that falls due while the work runs then comes as soon as it is done.)
inline Clock::time_point nextTick(Clock::time_point start, Clock::duration period,
                                  Clock::time_point now) {
  return start + ((now - start) / period + 1) * period;
}

}  // namespace agent
