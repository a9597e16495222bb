#pragma once
// Test support: moves the agent's clock (agents/common/loop/clock.h) forward by
// hand (and sets its wall clock), so that ticks, back-off and restarts are tested without waiting
// for them. Real time still passes beside what Advance() adds (the loop's own waits need it): a
// test that checks "not yet" stays well short of the time it checks, as a slow machine or an
// emulator may take milliseconds between two steps. Advance() may be called from any thread; the
// timers of `io` that are due by then fire at once on the thread that runs it. The clock goes back
// to the steady clock when the TestClock goes. Header-only.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "agents/common/loop/clock.h"

namespace testsupport {

class TestClock {
 public:
  explicit TestClock(boost::asio::io_context& io) : io_(io) {}
  ~TestClock() { agent::Clock::offset.store(0); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  void Advance(agent::Clock::duration d) {
    agent::Clock::offset.fetch_add(d.count());
    // The loop waits for its earliest timer as the steady clock measures it.
    // A timer that is already due becomes the earliest and makes it look at
    // every timer again, with the clock as it now reads.
    auto nudge = std::make_shared<agent::Timer>(io_, agent::Clock::time_point::min());
    nudge->async_wait([nudge](const boost::system::error_code&) {});
  }

 private:
  boost::asio::io_context& io_;
};

// Sets the agent's wall clock (WallClock), as a router's clock is at boot
// and after NTP's step, without touching the machine's. The wall clock goes
// back to the system clock when the TestWallClock goes.
class TestWallClock {
 public:
  explicit TestWallClock(agent::WallClock::time_point reads) { Set(reads); }
  ~TestWallClock() { agent::WallClock::offset.store(0); }
  TestWallClock(const TestWallClock&) = delete;
  TestWallClock& operator=(const TestWallClock&) = delete;

  // From now on the wall clock reads `reads`, and runs on from there.
  void Set(agent::WallClock::time_point reads) {
    agent::WallClock::offset.store((reads - std::chrono::system_clock::now()).count());
  }
};

// Runs the handlers of `io` on the calling thread until none is ready: every
// coroutine then waits for a timer, an answer or room.
inline void runReady(boost::asio::io_context& io) {
  for (int idle = 0; idle < 3;) {
    io.restart();
    idle = io.poll() > 0 ? 0 : idle + 1;
  }
}

}  // namespace testsupport
