/*
 * Tracks how far the wall clock can be trusted and turns a clock step into a callback. A timerfd
 * is awaited by a coroutine that re-arms it and calls Stepped(), which confirms the clock and then
 * runs the registered functions. Separately, SawDate() raises a floor that Refresh() compares with
 * the clock, and writeMark() saves that floor for readClockMark() to load. The coroutine and the
 * watch share one Watcher, whose owner pointer is cleared before either side lets go.
 */
#include "agents/common/clock/clock_step.h"

#include <sys/timerfd.h>
#include <sys/timex.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <utility>

#include "agents/common/base/file.h"
#include "agents/common/base/log.h"
#include "agents/common/loop/loop.h"

#ifndef TFD_TIMER_CANCEL_ON_SET
// Fallback for C library headers that do not declare the flag.
#define TFD_TIMER_CANCEL_ON_SET (1 << 1)
#endif

namespace agent {

namespace {

std::int64_t unixSeconds(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Arms `fd` to fire a year from now, or at once when the clock is set: the
// expiry itself only means that the watch is armed again.
bool arm(int fd) {
  // The kernel honours the cancel flag only for an absolute timer on a realtime clock, so the
  // expiry is computed from the current time instead of being passed as an interval.
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  itimerspec expiry{};
  expiry.it_value.tv_sec = now.tv_sec + 365 * 86400;
  return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &expiry, nullptr) == 0;
}

}  // namespace

// The timerfd and the coroutine that waits on it; shared with the coroutine,
// so that Stop() may come while it waits.
struct ClockWatch::Watcher {
  explicit Watcher(boost::asio::posix::stream_descriptor d) : fd(std::move(d)) {}
  boost::asio::posix::stream_descriptor fd;
  ClockWatch* owner = nullptr;
};

// marked_ begins at the given floor, so nothing is written until a Date raises the floor above it.
ClockWatch::ClockWatch(boost::asio::any_io_executor ex, Start start)
    : ex_(std::move(ex)),
      floor_(start.floor),
      confirmed_(start.kernelSynced),
      markPath_(std::move(start.markPath)),
      marked_(start.floor) {
  Refresh();
}

ClockWatch::~ClockWatch() {
  if (watcher_) {
    // Closing the descriptor completes the pending wait later, when this object may be gone. The
    // coroutine's own reference keeps the Watcher alive until then, and the null owner stops it
    // from calling back.
    watcher_->owner = nullptr;
    boost::system::error_code ignored;
    watcher_->fd.close(ignored);
  }
}

Error ClockWatch::Watch() {
  const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0 || !arm(fd)) {
    // errno is saved first because close() may overwrite it.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    // Without the watch no step would ever be seen: the clock is taken as
    // it is rather than waited for.
    confirmed_ = true;
    return osError("timerfd", "CLOCK_REALTIME", err);
  }
  // The descriptor owns fd from here.
  watcher_ = std::make_shared<Watcher>(boost::asio::posix::stream_descriptor(ex_, fd));
  watcher_->owner = this;
  spawnTask(
      ex_,
      [](std::shared_ptr<Watcher> w) -> boost::asio::awaitable<void> {
        // The lambda captures nothing: the Watcher comes in as a parameter, which is copied into
        // the coroutine frame and so lives as long as the loop.
        for (;;) {
          auto [ec] = co_await w->fd.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                                kAwaitTuple);
          if (ec || !w->owner) co_return;
          std::uint64_t expirations = 0;
          const ssize_t n = ::read(w->fd.native_handle(), &expirations, sizeof expirations);
          // Readiness without anything to read; the timer is still armed, so just wait again.
          if (n < 0 && errno == EAGAIN) continue;
          // After a clock set, the read fails with ECANCELED; a successful read is the yearly
          // expiry and only leads to arming again.
          const bool stepped = n < 0 && errno == ECANCELED;
          // Armed before the callbacks run, so that a second step during them is noticed too.
          if (!arm(w->fd.native_handle())) co_return;
          if (stepped) w->owner->Stepped();
        }
      }(watcher_),
      "clock");
  return {};
}

void ClockWatch::Stop() {
  if (watcher_) {
    watcher_->owner = nullptr;
    boost::system::error_code ignored;
    watcher_->fd.close(ignored);
    watcher_.reset();
  }
  // Saves a rise too small for SawDate() to have written, or one whose write failed.
  if (floor_ > marked_) writeMark();
}

void ClockWatch::Refresh() { belowFloor_ = unixSeconds(WallClock::now()) < floor_; }

void ClockWatch::SawDate(std::int64_t unixSeconds) {
  // The floor only rises; an older or equal Date, or the 0 of an unparsed one, changes nothing.
  if (unixSeconds <= floor_) return;
  floor_ = unixSeconds;
  Refresh();
  // With 1000000 in the mark, a floor of 1003599 is not written yet and 1003600 is, which limits
  // writes to the file.
  if (floor_ - marked_ >= kMarkStep) writeMark();
}

void ClockWatch::Stepped() {
  confirmed_ = true;
  ++steps_;
  Refresh();
  // A callback must not call OnStep(): growing the vector would invalidate this loop.
  for (const auto& f : onStep_) f();
}

void ClockWatch::writeMark() {
  if (markPath_.empty()) return;
  // A failed write costs only the floor after a restart; the status says
  // what the floor is.
  if (replaceFile(markPath_, std::to_string(floor_) + "\n", 0644).ok()) marked_ = floor_;
}

bool kernelClockSynced() {
  // Zeroed modes make adjtimex() a pure query that changes nothing.
  struct timex tx {};
  const int state = ::adjtimex(&tx);
  return state >= 0 && state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
}

std::int64_t readClockMark(const std::string& path) {
  auto text = readFile(path);
  if (!text) return 0;
  std::string_view s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so "12x" is caught by the end check;
  // it also accepts a minus sign, hence the test for v < 0.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || v < 0) return 0;
  return v;
}

std::int64_t parseHTTPDate(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 bytes, every field at its place.
  if (t.size() != 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
      t[19] != ':' || t[22] != ':' || t.substr(25) != " GMT")
    return 0;
  const auto number = [&](std::size_t at, std::size_t len, int& out) {
    auto [end, ec] = std::from_chars(t.data() + at, t.data() + at + len, out);
    return ec == std::errc() && end == t.data() + at + len;
  };
  constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto month = std::find(kMonths.begin(), kMonths.end(), t.substr(8, 3));
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  // Second 60 admits a leap second; the sum below carries it into the next minute.
  if (month == kMonths.end() || !number(5, 2, day) || !number(12, 4, year) || !number(17, 2, hh) ||
      !number(20, 2, mm) || !number(23, 2, ss) || hh > 23 || mm > 59 || ss > 60)
    return 0;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month - kMonths.begin() + 1)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // Rejects days the month does not have, such as 30 Feb.
  if (!ymd.ok()) return 0;
  const auto secs = sys_days{ymd}.time_since_epoch() + hours{hh} + minutes{mm} + seconds{ss};
  return duration_cast<seconds>(secs).count();
}

}  // namespace agent
