#pragma once
// The system-log source. runLogread runs `logread -f` as a child process, turns
// every non-empty line of its output into an event and hands it to the sink
// (the batcher's Submit, which may suspend it). It is a coroutine on the
// agent's one loop, reading the pipe when it is readable and reaping the child
// there, until its stop (the terminal cancellation of its chain), which kills
// the child. Before the first start a one-shot `logread -l 1` checks that logd
// answers through ubus. A `logread` that ends (it reconnects by itself when
// logd or ubusd restarts, so that is rare) is started again after a back-off,
// asking logd for its recent lines, of which only those after the last line
// read are shipped.
#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/error.h"
#include "agents/common/base/line_source.h"
#include "agents/common/event/event.h"
#include "agents/common/loop/loop.h"
#include "agents/common/status/status.h"
#include "agents/openwrt/config/config.h"
#include "agents/openwrt/logread/logread_parser.h"

namespace agent {

// Splits the bytes read from a descriptor into lines (a LineSource). A line
// ends at LF; one CR right before the LF, or as the very last byte of the
// output, is dropped; a last line without LF is still returned. The buffer
// starts at `initialSize` and doubles up to `maxSize` while it is full without
// a complete line, so a line that fits in `maxSize` bytes together with its
// line end is always read. A longer line is dropped whole (counted by
// Dropped()) and reading goes on with the next one; memory stays at
// `maxSize`. A blocking descriptor is read until its end; a non-blocking one
// (the follower's pipe) as far as it has data, never waiting. Does not own
// the descriptor.
class LogreadLineReader {
 public:
  static constexpr std::size_t kInitialSize = 65536;
  static constexpr std::size_t kMaxSize = 1048576;

  explicit LogreadLineReader(int fd, std::size_t initialSize = kInitialSize,
                             std::size_t maxSize = kMaxSize);

  // The next line, valid until the next call; nullopt once the output has
  // ended or a read failed (Ended()), or, from a non-blocking descriptor,
  // when no whole line can be read now (then not Ended(): wait until the
  // descriptor is readable and call again).
  std::optional<std::string_view> Next();
  // After Next() returned nullopt: whether the output has ended.
  bool Ended() const { return done_; }
  // Whether a whole line is buffered, which Next() returns without reading.
  bool Buffered() const { return !lines_.empty(); }
  // Bytes read from the descriptor so far.
  std::int64_t BytesRead() const { return source_.BytesRead(); }
  int Fd() const { return source_.Fd(); }
  // The number of lines dropped so far for being longer than the limit.
  std::size_t Dropped() const { return source_.Dropped(); }
  std::size_t BufferSize() const { return source_.BufferSize(); }

 private:
  LineSource source_;
  std::string_view lines_;  // whole lines read and not yet returned
  bool done_ = false;       // end of output or read error
};

// Whether a parsed line is shipped: false only when skipping is on (from
// OpenWRTConfig::SkipFwAccept) and "fw_action" is exactly "ACCEPT".
bool shouldShipLogreadEvent(const FieldMap& fields, bool skipFwAccept);

// The event for one shipped line: channel "OpenWRTLogread", provider
// "logread", the agent's identity, and every non-empty field.
Event buildLogreadEvent(const FieldMap& fields, std::string_view agentID,
                        std::string_view computer);

// Where the lines read so far end in logd's ring buffer, and the search for
// that place when `logread` is started again.
//
// `logread -f` asks logd for no old lines (`lines: 0`): it prints only what is
// logged after it connected. So the first run is `logread -f`, and a run
// started after one that ended is `logread -f -l N` (kReplayLines): logd
// first sends the last N lines of its ring, oldest first, then the new ones.
// The replay holds the lines read before the restart, the lines logged while
// logread was down, and maybe older lines from before the agent started.
//
// Lines carry their time stamp to the second only, so the same text can come
// twice (a repeated DHCP or firewall line). The position is therefore not the
// first line equal to the last one read, but the place where the remembered
// tail (the last kTailLines lines read, kept as hashes and lengths, 64 bytes
// on a 32-bit router) ends in the replay: the whole tail, or, as the replay's
// very first lines, at least its last two (the ring has dropped the lines
// before them). The first such place counts: an earlier place ships more lines
// twice, a later one would lose them. The lines of the replay up to that place
// were read before and are dropped; everything after it is new.
//
// The end of the replay: logd sends exactly N lines when its ring holds that
// many, else its whole ring. Until the position is found the lines are held;
// the search ends without it after N lines, when the output ends, or (a ring
// holding fewer than N lines) when no line comes for LogreadContext::replayQuiet:
// logd writes the replay in one go and logread prints it as fast as it reads,
// so a quiet second means it is over. Only this case waits, and only when the
// position is not in the ring. Then the held lines are all shipped (a line
// shipped twice is better than a line lost) and the remembered tail starts
// again from them.
class LogreadPosition {
 public:
  static constexpr std::size_t kTailLines = 8;
  // logd's ring is 64 KiB on most routers (OpenWrt's default log_size). Each
  // entry takes a 32-byte header beside its text, so with lines of about 100
  // bytes the ring holds 500 to 600 of them (527 lines of 127 bytes with
  // `logd -S 64`) and even short lines stay under 1000: N = 1000 replays the
  // whole ring. From a larger ring the last 1000 lines are more than a router
  // logs while logread is down (at most a minute's wait) unless it logs over
  // 16 lines a second.
  static constexpr std::size_t kReplayLines = 1000;
  // The most the held lines may take: N of logread's longest lines (1151
  // bytes: a 1024-byte message, the time stamp and the level). Only a
  // stand-in logread can exceed it; the held lines are then shipped as they
  // are. A 64 KiB ring replays in about 70 KB.
  static constexpr std::size_t kMaxHeldBytes = kReplayLines * 1152;

  // A line was read and handed on (shipped or filtered out).
  void Handled(std::string_view line);
  // Whether any line was read, so that a restart has a place to look for.
  bool Known() const { return tailSize_ > 0; }

  // A run started with `-l lines` begins: its first lines are searched for
  // the position.
  void BeginReplay(std::size_t lines = kReplayLines);
  // Whether lines are still being searched (and held).
  bool Replaying() const { return replaying_; }
  // Whether lines are held (the search has seen at least one line).
  bool Holding() const { return !held_.empty(); }
  // Takes the next line of the replay; the search may end with it (found,
  // N lines seen, or too much held).
  void Offer(std::string_view line);
  // The replay ended before its N lines and before the position: the output
  // ended, or it went quiet. A replay that printed nothing leaves everything
  // as it was, for the next run.
  void EndReplay();
  // After the search: whether the position came up.
  bool Found() const { return found_; }
  // After a search that ended without the position: the held lines, oldest
  // first, to be handed on (and so remembered) again.
  std::vector<std::string> TakeHeld();

 private:
  struct Mark {
    std::size_t hash = 0;
    std::size_t size = 0;
    bool operator==(const Mark&) const = default;
  };
  static Mark markOf(std::string_view line);
  bool tailEndsAtLastHeld() const;
  void settle(bool found);

  std::array<Mark, kTailLines> tail_{};  // a ring: tailNext_ is the oldest once full
  std::size_t tailSize_ = 0;
  std::size_t tailNext_ = 0;
  bool replaying_ = false;
  bool found_ = false;
  std::size_t replayLines_ = 0;
  std::vector<std::string> held_;
  std::vector<Mark> heldMarks_;
  std::size_t heldBytes_ = 0;
};

// Who the agent is in the system log. Under procd (`procd_set_param stdout 1`)
// the agent's own output goes to logd as lines of the program
// "<base name of the command>[<pid procd started>]" (procd's instance.c), so
// the follower reads them back; they are dropped, or every failed send would
// become an event that fails to send. The name is the base name of argv[0],
// which is procd's command. The pid is the agent's own (procd started it
// directly) or its parent's: a ujail or seccomp-trace wrapper is the process
// procd started, and the agent its child. In a ujail with a PID namespace the
// parent is outside it (getppid() is 0) and procd's pid cannot be known from
// inside: then every line of the agent's name is its own. procd cuts its
// ident at 31 bytes, so a name over 22 characters may lose its pid there and
// is then not recognised.
struct LogreadSelf {
  std::string program;
  std::vector<std::string> pids;  // empty: any pid

  // From program_invocation_short_name, getpid() and getppid().
  static LogreadSelf ThisProcess();
  // Whether a parsed line is one of the agent's own.
  bool Owns(const FieldMap& fields) const;
};

// What the follower takes from outside beside its configuration. Every wait
// of the follower is a timer on agent::Clock (clock.h), which tests move on.
struct LogreadContext {
  LogreadSelf self = LogreadSelf::ThisProcess();
  // Where the follower counts the lines it read and dropped and its
  // restarts, for the status; optional, and touched on the loop only. (The
  // events the collector accepted are counted by whoever delivers them.)
  LogreadCounters* counters = nullptr;
  // How long without a line ends a replay that is shorter than the lines
  // asked for and lacks the position (LogreadPosition).
  std::chrono::milliseconds replayQuiet{1000};
  // How long the one-shot `logread -l 1` before the first start may take.
  // logd answers it in milliseconds; a logread that ubusd does not let see
  // the log object waits for ever instead. 5 s leaves room for a loaded
  // router and for the agent and logread running under qemu.
  static constexpr std::chrono::seconds kProbeTimeout{5};
  std::chrono::milliseconds probeTimeout{kProbeTimeout};
  // Told, on the loop, the length of each wait before a restart or a retry
  // as it begins; its end is already fixed then, so moving the clock on by
  // that much ends it. For tests; optional.
  std::function<void(std::chrono::seconds wait)> onWait;
};

// Finds an executable named `name` in the directories of $PATH (a name with a
// slash is taken as it is). Errors: `exec: "<name>": executable file not found
// in $PATH`, and `exec: "<name>": cannot run executable found relative to
// current directory` when the first match comes from a relative PATH entry.
[[nodiscard]] std::expected<std::string, Error> lookPath(std::string_view name);

// The follower: starts `logread -f` and ships its lines until its stop, except
// the agent's own (LogreadSelf). It runs on the executor of its caller; its
// stop is the terminal cancellation of its coroutine chain. Before the first
// `logread -f` it runs `logread -l 1` (output to /dev/null) and waits
// LogreadContext::probeTimeout for it to exit, with any status. Without a
// ubus ACL that grants the agent's user the log object's read method, logread
// gets no answer and never exits, and a `logread -f` started then would stay
// silent even after the grant. So a probe that does not exit in time is
// killed, the follower logs "logread: no answer from logd through ubus within
// 5s (does the ubus ACL /usr/share/acl.d/openwrt-agent.json grant this user
// the log object's read method? ubusd loads it at start and on SIGHUP);
// retrying" once, and probes again on the back-off's waits until one exits,
// which logs "logread: logd answers now" and goes on to `logread -f`; the stop
// kills a probe as it kills the child. After a run that ended, once any line
// has been read, it starts `logread -f -l N` and skips what it read before
// (LogreadPosition); when that place is not in logd's ring it logs "logread:
// the last line read before the restart is not in logd's buffer; lines logged
// while logread was down may be missing" once for that restart. The stop
// kills the child and reaps it (waiting a second at most); the lines already
// in the pipe are still shipped, and nothing waits for the output's end, which
// a process that inherited the pipe could hold back for ever. When the child
// ends by itself it logs "logread: exited (<status>); restarting in <wait>"
// and starts it again after that wait: 1 s after a run that ended early,
// doubling up to 60 s while that goes on, and 1 s again after a run of over a
// minute (Backoff). A start that fails is retried on the same back-off, and
// its message "logread: starting: <err> (is this running on OpenWRT? ...)" is
// logged only for the first of a series of failures. Returns at once on a stop
// during a wait, the probe or a submit that waits for room, and after
// "logread: <err>" when no pipe can be made or watched. The kill never reaches
// a process that has since been given the child's pid. Nothing of it blocks
// the loop: the pipe is read as far as it has data when it is readable, and
// the child is reaped when SIGCHLD says that a child has changed.
boost::asio::awaitable<void> runLogread(OpenWRTConfig cfg, EventSink submit, std::string computer,
                                        LogreadContext context = {});

}  // namespace agent
