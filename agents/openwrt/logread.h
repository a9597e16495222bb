#pragma once
// The system-log source. runLogread runs `logread -f` as a child process, turns
// every non-empty line of its output into an event and hands it to the sink
// (the batcher's Submit, which may block). It runs on a thread of its own until
// the sources' stop signal fires, which kills the child. A `logread` that ends
// by itself (logd or ubus restarted) is started again after a back-off, and the
// ring buffer it prints again at its start is not shipped twice.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/error.h"
#include "agents/common/event.h"
#include "agents/common/stop_signal.h"
#include "agents/openwrt/config.h"
#include "agents/openwrt/logread_parser.h"

namespace agent {

// Splits the bytes read from a descriptor into lines. A line ends at LF; one CR
// right before the LF, or as the very last byte of the output, is dropped; a
// last line without LF is still returned. The buffer starts at `initialSize`
// and doubles up to `maxSize` while it is full without a complete line, so a
// line that fits in `maxSize` bytes together with its line end is always read.
// A longer line is dropped whole (counted by Dropped()) and reading goes on
// with the next one; memory stays at `maxSize`. Does not own the descriptor.
class LogreadLineReader {
 public:
  static constexpr std::size_t kInitialSize = 65536;
  static constexpr std::size_t kMaxSize = 1048576;

  explicit LogreadLineReader(int fd, std::size_t initialSize = kInitialSize,
                             std::size_t maxSize = kMaxSize);

  // The next line, valid until the next call; nullopt once the output has
  // ended or a read failed.
  std::optional<std::string_view> Next();
  // Whether output is at hand (a whole line buffered, more bytes to read, the
  // end or an error), waiting at most `timeout` for it. False when nothing came.
  bool WaitForInput(std::chrono::milliseconds timeout);
  // The number of lines dropped so far for being longer than the limit.
  std::size_t Dropped() const { return dropped_; }
  std::size_t BufferSize() const { return cap_; }

 private:
  bool fill();

  int fd_;
  std::size_t maxSize_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t end_ = 0;      // end of the bytes read
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no LF
  bool done_ = false;        // end of output or read error
  bool skipping_ = false;    // inside a line longer than the limit
  std::size_t dropped_ = 0;
};

// Whether a parsed line is shipped: false only when skipping is on (from
// OpenWRTConfig::SkipFwAccept) and "fw_action" is exactly "ACCEPT".
bool shouldShipLogreadEvent(const FieldMap& fields, bool skipFwAccept);

// The event for one shipped line: channel "OpenWRTLogread", provider
// "logread", the agent's identity, and every non-empty field.
Event buildLogreadEvent(const FieldMap& fields, std::string_view agentID,
                        std::string_view computer);

// The waits before `logread` is started again: 1 s after a run that ended
// early (or a start that failed), doubling up to 60 s while that goes on; a
// run that lasted over a minute brings the wait back to 1 s.
class LogreadBackoff {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kMax{60};
  static constexpr std::chrono::seconds kLongRun{60};

  // The wait after a run that lasted `run` (zero for a failed start).
  std::chrono::seconds After(std::chrono::nanoseconds run);

 private:
  std::chrono::seconds next_ = kFirst;
};

// The log text of a wait: "1s", "32s", "1m0s".
std::string logreadWaitText(std::chrono::seconds wait);

// Every run of `logread -f` begins by printing the whole ring buffer. This
// remembers where the previous runs stopped (the last line handed on and how
// many times in a row it came: lines carry their time stamp, so the text and
// the count pin the position down) and holds back a new run's lines until that
// position has passed; the held lines were handed on before and are dropped.
// If the position never comes (logd restarted with an empty buffer, or the
// buffer wrapped past it), Release() hands the held lines back to be shipped.
class LogreadReplay {
 public:
  // The most bytes held back; beyond it the replay is shipped as it is.
  static constexpr std::size_t kMaxHeld = 4 << 20;

  // A line was handed on (shipped or filtered out).
  void Handled(std::string_view line);
  // A new run starts: hold its lines if an earlier run handed any on.
  void BeginRun();
  bool Holding() const { return holding_; }
  // Takes one line of the replay while holding. Holding ends when the line
  // completes the remembered position, or when too much is held (Full()).
  void Offer(std::string_view line);
  bool Full() const { return heldBytes_ > kMaxHeld; }
  // Ends holding; the lines held so far, oldest first.
  std::vector<std::string> Release();

 private:
  std::string last_;
  std::size_t repeats_ = 0;  // 0: nothing handed on yet
  bool holding_ = false;
  std::size_t run_ = 0;  // lines equal to last_ in a row in the replay
  std::vector<std::string> held_;
  std::size_t heldBytes_ = 0;
};

// Time as the follower sees it. Tests replace it to run several restarts
// without waiting for the back-off.
struct LogreadClock {
  // Measures how long a run lasted.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits `wait` before a restart; false when the stop signal fired (at once)
  // instead, which ends the follower.
  std::function<bool(StopSignal& stop, std::chrono::seconds wait)> sleep;
  // How long after a run's first line its lines are taken for the replay of
  // the ring buffer, if the position of the previous run has not come up yet.
  std::chrono::milliseconds replayWindow{2000};

  static LogreadClock Real();
};

// Finds an executable named `name` in the directories of $PATH (a name with a
// slash is taken as it is). Errors: `exec: "<name>": executable file not found
// in $PATH`, and `exec: "<name>": cannot run executable found relative to
// current directory` when the first match comes from a relative PATH entry.
[[nodiscard]] std::expected<std::string, Error> lookPath(std::string_view name);

// The follower: starts `logread -f` and ships its lines until `stop` fires.
// Firing `stop` kills the child, on the firing thread; lines already in the
// pipe are still shipped, then the follower returns. When the child ends by
// itself it logs "logread: exited (<status>); restarting in <wait>" and starts
// it again after the LogreadBackoff wait; a start that fails is retried on the
// same back-off, and its message "logread: starting: <err> (is this running on
// OpenWRT? ...)" is logged only for the first of a series of failures. Returns
// at once when `stop` fires during a wait, and after "logread: <err>" when no
// pipe can be made. The kill never reaches a process that has since been given
// the child's pid.
void runLogread(OpenWRTConfig cfg, EventSink submit, std::string computer, StopSignal& stop);
void runLogread(OpenWRTConfig cfg, EventSink submit, std::string computer, StopSignal& stop,
                const LogreadClock& clock);

}  // namespace agent
