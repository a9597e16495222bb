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
//
// The follower's parts: logread_lines.h (the pipe's lines), logread_replay.h
// (the place in logd's ring across restarts), logread_event.h (the agent's
// own lines, the skip rule, the event). This file and logread.cc: the child,
// its pipe and probe, the restarts. Errors are logged, never thrown.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents/common/base/error.h"
#include "agents/common/event/event.h"
#include "agents/common/loop/loop.h"
#include "agents/common/status/status.h"
#include "agents/openwrt/config/config.h"
#include "agents/openwrt/logread/logread_event.h"
#include "agents/openwrt/logread/logread_lines.h"
#include "agents/openwrt/logread/logread_mark.h"
#include "agents/openwrt/logread/logread_parser.h"
#include "agents/openwrt/logread/logread_replay.h"

namespace agent {

// Hands on one line's event with its number in LogreadContext::progress; whoever
// delivers it reports the number back to LogreadProgress::Accepted once the
// collector has accepted it. May suspend the follower (no room in delivery).
using LogreadSink = std::function<boost::asio::awaitable<void>(Event&&, std::uint64_t number)>;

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
  // Which lines the collector has accepted, for the mark that a restarted
  // agent ships from; owned by the caller, as acknowledgements still come
  // after the follower's return. With it the follower hands its events to
  // `numbered` instead of its `submit` argument. Optional.
  LogreadProgress* progress = nullptr;
  LogreadSink numbered;
  // The mark a previous agent left (LogreadMarkFile::Load): the first run is
  // then `logread -f -l N`, shipped from that place on, as after a restart of
  // logread. Without it the first run is `logread -f`.
  std::optional<std::vector<LogreadLineMark>> mark;
  // How long one event may wait for room in delivery before logread is
  // ended. A logread that is not read makes logd queue every new line for
  // it, without a limit, for as long as it lives; ended, it costs logd
  // nothing, and a new `logread -f -l N` once the event has been taken
  // ships from where the last one stopped, with what the ring still holds.
  // 5 s is many times the waits of a burst to a collector that answers,
  // and shorter than the pipe and logd's socket take to fill at 100
  // lines/s, so that logd never queues a line.
  static constexpr std::chrono::seconds kStallLimit{5};
  std::chrono::milliseconds stallLimit{kStallLimit};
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
// the child is reaped when SIGCHLD says that a child has changed. When an
// event has waited LogreadContext::stallLimit for room in delivery, the child
// is killed and "logread: delivery has had no room for <limit>; logread ended
// until it has (logd would keep every line for it)" is logged; once the pipe's
// lines are taken it is started again at once as `logread -f -l N`.
boost::asio::awaitable<void> runLogread(OpenWRTConfig cfg, EventSink submit, std::string computer,
                                        LogreadContext context = {});

}  // namespace agent
