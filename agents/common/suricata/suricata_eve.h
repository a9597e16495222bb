#pragma once
// The Suricata source: follows Suricata's EVE JSON file by polling, turns every
// alert line into an Event and hands it on. RunSuricataEve is a coroutine on
// its caller's executor (the agent's one loop) until its stop, the terminal
// cancellation of its chain (or until the file cannot be opened); its
// callbacks run there. EveReader is the reading step, kept apart so that it
// can be measured and tested on any file descriptor.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/line_source.h"
#include "agents/common/event/event.h"
#include "agents/common/loop/clock.h"
#include "agents/common/status/status.h"
#include "agents/common/suricata/suricata.h"

namespace agent {

// True when the line's bytes can decode to a record whose event_type is
// exactly "alert": the value must then appear as the seven bytes "alert" with
// its quotation marks, unless it is written with \u escapes. Lines for which
// this is false are skipped without being decoded.
bool eveLineMayBeAlert(std::string_view line);

// Reads an EVE file from the current position of a descriptor to the end of
// its data (a LineSource). A piece ends after a newline or at the end of the
// data; a piece of up to `maxPiece` bytes is kept whole, the buffer only
// bounds each read(2). A longer piece is no record Suricata writes: it is
// dropped (counted by Dropped()) without being kept, so memory stays at most
// `maxPiece` bytes of buffer.
//
// A last piece without newline that is not yet a complete JSON value is most
// likely a line its writer has not finished. When `mayHold` is true, the piece
// is at most kMaxHeld bytes and the descriptor can seek, it is held back: it
// is not counted, the descriptor is moved back to its start, and the next read
// takes it up again, whole, once its newline has come. If the finished piece
// then fails to decode, its part after the bytes held before is tried on its
// own: that is a record appended after a line whose writer never finished it.
//
// A read goes in steps, so that a follower can hand on each block's alerts
// and let its loop run before the next block: Begin(), then Step() while
// Reading(). Each step is one read(2) of at most the buffer (kBufferSize,
// unless a longer piece has grown it), and its alerts are those of the pieces
// that read completed, so they are bounded by the block. ReadToEnd and
// ReadAlertsToEnd take all the steps at once.
class EveReader {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;
  // The longest piece that is read (alerts with payloads are some KiB).
  static constexpr size_t kMaxPiece = 4 * 1024 * 1024;
  // The longest piece that is held back.
  static constexpr size_t kMaxHeld = 1024 * 1024;

  explicit EveReader(size_t bufferSize = kBufferSize, size_t maxPiece = kMaxPiece);

  // An alert that a step found, and where its line starts: its distance in
  // bytes from the descriptor's position at Begin(). A record found after the
  // held-back bytes of a line that was never finished starts after them.
  struct FoundAlert {
    suricataAlert Alert;
    std::int64_t LineStart = 0;
  };

  // Begins a read at the descriptor's position; the bytes that the last read
  // held back are there, and start its first piece.
  void Begin(int fd, bool mayHold = true);
  // One step of the read: reads once, decodes every piece that this read
  // completed and may be an alert (trimmed of white space), and puts into
  // `found` (emptied first) each one whose event_type is exactly "alert", in
  // file order. The step that meets the end of the data (read(2) returns 0 or
  // fails other than EINTR) also takes the last piece, or holds it back, and
  // ends the read.
  void Step(std::vector<FoundAlert>& found);
  // Until the step that ends the read.
  bool Reading() const { return reading_; }
  // Bytes from the read's start up to the end of the pieces handled so far;
  // once the read has ended, the bytes it read, which counts every piece,
  // dropped ones included, but not a piece held back.
  std::int64_t Handled() const { return handled_; }
  // Bytes that read(2) gave since Begin(), what is still buffered included.
  std::int64_t BytesRead() const { return lines_.BytesRead(); }

  // A whole read, Begin() to its end: calls onAlert for every alert, in file
  // order, and returns Handled().
  std::int64_t ReadToEnd(int fd, const std::function<void(suricataAlert&&)>& onAlert,
                         bool mayHold = true);
  // The same, and tells onAlert where the alert's line starts (as FoundAlert).
  using AlertAtFn = std::function<void(suricataAlert&&, std::int64_t lineStart)>;
  std::int64_t ReadAlertsToEnd(int fd, const AlertAtFn& onAlert, bool mayHold = true);

  // Bytes at the descriptor's position that the last read held back.
  size_t Held() const { return held_; }
  // The number of pieces dropped so far for being longer than maxPiece.
  size_t Dropped() const { return lines_.Dropped(); }
  // The number of pieces so far that may have been alerts (they hold the
  // marker) but did not decode.
  size_t Undecodable() const { return undecodable_; }

 private:
  // base: the distance of `begin` from the position where the read began.
  void handlePieces(const char* begin, const char* end, std::int64_t base, size_t firstHeld,
                    std::vector<FoundAlert>& found);
  // The bytes held back by the last read start the first piece, if it starts
  // where this read does (not after a piece dropped for its length).
  size_t heldAt(std::int64_t start) const { return start == 0 ? heldBefore_ : 0; }

  LineSource lines_;
  size_t held_ = 0;
  size_t undecodable_ = 0;
  size_t heldBefore_ = 0;  // held_ at Begin()
  bool mayHold_ = true;
  bool reading_ = false;
  std::int64_t handled_ = 0;
};

// Which alert lines of the open EVE file wait for the collector, and so where
// a restart must read again so as to lose none of them. The follower adds a
// line for every alert it submits and learns from the batcher which ones
// were accepted; the offset it saves is the start of the oldest alert line
// still waiting, or its read position when none waits.
// Lines that are not alerts, do not decode or are dropped for their length
// are done when read, so they never hold the offset back. Acceptances may come
// in any order; the offset passes only a line whose predecessors are all done.
//
// Each waiting alert costs one small fixed entry, whatever its line's length;
// their number is bounded by the batcher's pending bound and queue. Not
// thread-safe, and needs no lock: the follower and the batcher's
// acknowledgements both run on the agent's one loop.
class EveProgress {
 public:
  // The follower starts on another file (a rotation or truncation): the
  // alerts of the last one are still delivered, but a restart could not read
  // them again, so they no longer hold the offset back.
  void NewFile();
  // An alert line starting at `lineStart` is about to be submitted; returns
  // the number that its ticket carries.
  std::uint64_t Add(std::int64_t lineStart);
  // The alerts numbered first to last were accepted. Numbers of an earlier
  // file, or already accepted, are ignored.
  void Accepted(std::uint64_t first, std::uint64_t last);
  // The offset to save while the follower has read up to `readPos`.
  std::int64_t SaveOffset(std::int64_t readPos) const;
  // Alert lines that wait for the collector.
  size_t Waiting() const;

  // The follower ended on its stop with this read position, so the
  // offset may be saved once more when delivery has ended; nullopt when it
  // has not (it is still running, or it ended on a failure and must not save).
  void Stopped(std::int64_t readPos);
  std::optional<std::int64_t> FinalOffset() const;

 private:
  struct Line {
    std::int64_t start;
    bool done;
  };
  std::deque<Line> lines_;   // from the oldest waiting alert on
  std::uint64_t first_ = 0;  // the number of lines_.front()
  std::uint64_t next_ = 0;
  std::optional<std::int64_t> stoppedAt_;
};

// Hands on one alert's event with its number in the follower's EveProgress;
// whoever delivers it reports the number back through EveProgress::Accepted
// once the collector has accepted it. No number: nothing waits for the
// answer. May suspend the follower (no room in delivery); on the follower's
// stop it must return soon, and an event it did not take is never reported.
using AlertSink =
    std::function<boost::asio::awaitable<void>(Event&&, std::optional<std::uint64_t> number)>;

// What the EVE follower is given: the file, the identity its events carry,
// where they go, the saved offset's getter and setter, and the period of its
// ticks (on agent::Clock).
struct EveFollowerOptions {
  std::string EvePath;
  AgentIdentity Identity;
  AlertSink Submit;
  std::function<std::int64_t()> GetOffset;
  std::function<void(std::int64_t)> SetOffset;
  Clock::duration TickPeriod = std::chrono::seconds(1);
  // Where the follower counts what it read and dropped, and where it is in
  // the file, for the status; optional. (The alerts the collector accepted
  // are counted by whoever delivers them.)
  EveCounters* Counters = nullptr;
};

// Follows the EVE file at opts.EvePath (below, getOffset, setOffset, submit
// and tickPeriod are the options of those names):
//  - opens it, or logs "suricata: open <path>: <reason> (is Suricata installed
//    and running, and is suricata_eve_path correct?)" and returns at once;
//  - takes its start offset from getOffset (called once, after the start of
//    its ticks is taken); a negative offset means the current end of the
//    file;
//  - on every tick (one per tickPeriod on an agent::Timer, phase kept from the
//    start, at most one pending after a slow tick; the first at once when
//    the start offset is before the end of the file) reads to the end of the
//    data, submits an event for every alert, calls setOffset with the offset
//    that `progress` gives for the read position (before every alert line of
//    the open file that the collector has not accepted yet), and reopens the
//    file from its start when the file now at the path is another file or is
//    smaller than the offset (a failed reopen logs "suricata: reopening
//    eve.json after rotation: open <path>: <reason>" and returns without
//    calling setOffset); a file that was replaced rather than truncated is
//    read to its end first, and then again on every tick until it has not
//    grown for five ticks, for the lines its writer adds before it reopens
//    the path;
//  - reads in bounded steps: after each 64 KiB or so that it has read it lets
//    the loop run (a post) before the next block, so that a long catch-up
//    holds up the other coroutines of the loop for one block at a time;
//  - on its stop (after any of its awaits: the tick's timer, submit, the
//    posts between blocks) calls setOffset once more, records its read
//    position in `progress` (Stopped), closes the file and returns. Stopped
//    in the middle of a read, its read position is the end of what it has
//    handed on: before the first alert that it has not submitted.
// Alerts of a rotated-away file that is still being finished are submitted
// without tracking (a restart could not read them again).
// submit may suspend (no room in delivery); the follower then waits in it.
// Runs on the executor of its caller, and awaits with errors as values: it
// reads the stop as a value while it runs (withStopAsValue).
boost::asio::awaitable<void> RunSuricataEve(EveFollowerOptions opts, EveProgress& progress);

}  // namespace agent
