#pragma once
// What the agent knows of the wall clock. Most routers have no clock that runs
// while they are off: at boot the clock starts from the newest file time under
// /etc, and NTP steps it later, often minutes later. A wall clock before the
// floor (this executable's build time, raised by the Date of the collector's
// accepted answers) is certainly wrong; one that the kernel did not report as
// synchronised at the agent's start and that has not been stepped since is
// not known to be right. ClockWatch keeps that, and notices a step (NTP's
// settimeofday, date -s) without polling: a timerfd armed with
// TFD_TIMER_CANCEL_ON_SET, which Linux cancels whenever CLOCK_REALTIME is set.
// Runs on the agent's loop; nothing here takes a lock. Watch() fails only
// where the kernel has no such timer (the clock then counts as set).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/base/error.h"
#include "agents/common/loop/clock.h"

namespace agent {

class ClockWatch {
 public:
  // Raised floors are written to the mark file (when set) once they have
  // moved this far past what it holds, and at Stop().
  static constexpr std::int64_t kMarkStep = 3600;

  struct Start {
    std::int64_t floor = 0;     // Unix seconds the clock has certainly reached
    bool kernelSynced = false;  // the kernel reported the clock synchronised
    std::string markPath;       // where the floor is kept across restarts; "" for nowhere
  };

  ClockWatch(boost::asio::any_io_executor ex, Start start);
  ~ClockWatch();
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;

  // Starts watching CLOCK_REALTIME for steps.
  [[nodiscard]] Error Watch();
  // Ends the watch and writes the floor to the mark file if it moved.
  void Stop();

  // Whether the wall clock is not known to be right: before the floor (as
  // of the last Refresh(), step or Date), or neither reported synchronised
  // at start nor stepped since. Reads no clock: it is asked per event.
  bool Unconfirmed() const { return !confirmed_ || belowFloor_; }
  // Compares the wall clock with the floor again.
  void Refresh();
  std::int64_t Floor() const { return floor_; }
  // Before the floor, as of the last Refresh(), step or Date.
  bool BelowFloor() const { return belowFloor_; }
  std::uint64_t Steps() const { return steps_; }
  // A time the clock has certainly reached: the Date of an accepted answer.
  void SawDate(std::int64_t unixSeconds);
  // The clock was set. The watch calls it; so may tests.
  void Stepped();
  // `f` runs on every step, after the state above has taken it.
  void OnStep(std::function<void()> f) { onStep_.push_back(std::move(f)); }

 private:
  struct Watcher;
  void writeMark();

  boost::asio::any_io_executor ex_;
  std::int64_t floor_;
  bool confirmed_;
  bool belowFloor_ = false;
  std::string markPath_;
  std::int64_t marked_ = 0;  // the floor the mark file holds
  std::uint64_t steps_ = 0;
  std::vector<std::function<void()>> onStep_;
  std::shared_ptr<Watcher> watcher_;
};

// Whether the kernel reports the clock as synchronised (an NTP daemon
// disciplines it); false when it cannot tell.
bool kernelClockSynced();

// The floor of a mark file: its Unix seconds, in decimal; 0 when it is
// missing or holds anything else.
std::int64_t readClockMark(const std::string& path);

// The Unix time of an HTTP date (RFC 9110's IMF-fixdate, "Sun, 06 Nov 1994
// 08:49:37 GMT"); 0 when it is not one.
std::int64_t parseHTTPDate(std::string_view text);

}  // namespace agent
