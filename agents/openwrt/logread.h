#pragma once
// The system-log source. runLogread runs `logread -f` as a child process, turns
// every non-empty line of its output into an event and hands it to the sink
// (the batcher's Submit, which may block). It runs on a thread of its own until
// the child's output ends; the child is killed when the sources' stop signal
// fires. Failures to start are logged through agentLog, nothing else is.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Whether a parsed line is shipped: false only when skipping is on (present and
// true) and "fw_action" is exactly "ACCEPT".
bool shouldShipLogreadEvent(const FieldMap& fields, std::optional<bool> skipFwAccept);

// The event for one shipped line: channel "OpenWRTLogread", provider
// "logread", the agent's identity, and every non-empty field.
Event buildLogreadEvent(const FieldMap& fields, std::string_view agentID,
                        std::string_view computer);

// Finds an executable named `name` in the directories of $PATH (a name with a
// slash is taken as it is). Errors: `exec: "<name>": executable file not found
// in $PATH`, and `exec: "<name>": cannot run executable found relative to
// current directory` when the first match comes from a relative PATH entry.
std::expected<std::string, Error> lookPath(std::string_view name);

// The follower: starts `logread -f`, ships its lines, and returns once the
// output has ended and the child has been waited for. Logs
// "logread: <err>" when the pipe cannot be made and "logread: starting: <err>
// (is this running on OpenWRT? ...)" when the child cannot be started; logs
// nothing else and never restarts the child. Firing `stop` kills the child,
// on the firing thread; lines already in the pipe are still shipped. The kill
// never reaches a process that has since been given the child's pid.
void runLogread(OpenWRTConfig cfg, EventSink submit, std::string computer, StopSignal& stop);

}  // namespace agent
