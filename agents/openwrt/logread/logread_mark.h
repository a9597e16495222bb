#pragma once
// The logread mark: the last lines of the system log before which the
// collector has accepted (or the agent left out) every line, kept in a small
// file on tmpfs so that a restarted agent ships from there. Plain code on the
// agent's loop: LogreadProgress never fails; LogreadMarkFile logs what it
// cannot read or write and goes on without it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/error.h"
#include "agents/openwrt/logread/logread_replay.h"

namespace agent {

// The mark file's text, the same in every build: the line
// "openwrt-agent logread mark 1", then one line per remembered line, oldest
// first, with its FNV-1a hash as eight lower-case hex digits, a space and its
// length in decimal (LogreadLineMark). One to LogreadPosition::kTailLines of
// them. Decoding takes exactly that (upper-case hex too); anything else is an
// error naming what is wrong, and a later format will start with another
// first line.
inline constexpr std::string_view kLogreadMarkHeader = "openwrt-agent logread mark 1";
std::string encodeLogreadMark(const std::vector<LogreadLineMark>& tail);
std::expected<std::vector<LogreadLineMark>, Error> decodeLogreadMark(std::string_view text);

// Which lines the collector has accepted, in the order they were read, and so
// where a restart may begin without losing one. The follower adds every line
// it hands on: one whose event it submits waits for its acknowledgement (the
// batcher's, through the event's ticket), one it leaves out (a firewall
// ACCEPT, the agent's own line) is done at once. The mark is the last lines
// before the first line still waiting. Acknowledgements may come in any
// order. Lines that wait cost 16 bytes each, and their number is bounded by
// the batcher's bound on pending events; of the lines left out behind one,
// at most kTailLines in a row are kept, and none while nothing waits.
class LogreadProgress {
 public:
  // A line handed on; returns the number its event's ticket carries when
  // `waits` (numbers count up from 0 in the order of the submitted lines).
  std::uint64_t Add(LogreadLineMark mark, bool waits);
  // The mark is that of an earlier run (LogreadMarkFile::Load), until lines
  // added now are done.
  void Restore(const std::vector<LogreadLineMark>& tail);
  // The lines added next follow a gap in the log (a replay that lacked the
  // place): the mark starts again with them, as the lines before the gap
  // will never be found next to them in logd's ring.
  void Gap();
  // The events numbered first to last were accepted. True when the mark
  // moved. Numbers never given, or already accepted, are ignored.
  bool Accepted(std::uint64_t first, std::uint64_t last);
  // The mark: up to LogreadPosition::kTailLines lines, oldest first; empty
  // while nothing is done.
  std::vector<LogreadLineMark> Tail() const;
  // Lines that wait for an acknowledgement, or are done behind one that does.
  std::size_t Waiting() const { return lines_.size(); }

 private:
  static constexpr std::size_t kTailLines = LogreadPosition::kTailLines;
  static constexpr std::uint32_t kDone = 1u << 31;  // in Line::flags
  static constexpr std::uint32_t kGapBefore = 1u << 30;
  struct Line {
    std::uint32_t hash;
    std::uint32_t flags;  // kDone, kGapBefore, and the line's size below them
    // A waiting line's number; a done line has the number of the next
    // waiting line, so that numbers never go down along lines_.
    std::uint64_t number;
  };
  void remember(LogreadLineMark mark, bool gapBefore);

  std::deque<Line> lines_;                          // from the oldest waiting line on
  std::uint64_t next_ = 0;                          // the number of the next waiting line
  std::array<LogreadLineMark, kTailLines> tail_{};  // a ring, as LogreadPosition's
  std::size_t tailSize_ = 0;
  std::size_t tailNext_ = 0;
  bool gapNext_ = false;
  std::size_t doneRun_ = 0;  // lines left out at the back of lines_, one after the other
};

// The mark's file. Written whole (a rename: readers see the old mark or the
// new one), and only when the mark differs from what it holds, so an idle
// agent writes nothing.
class LogreadMarkFile {
 public:
  // An empty path: no file, nothing is read or written.
  explicit LogreadMarkFile(std::string path) : path_(std::move(path)) {}
  bool On() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }

  // The saved mark. nullopt without a file (the first start after a boot or
  // an install) and, after logging "logread: mark <path>: <reason>; starting
  // without it", when it cannot be read or holds no mark.
  std::optional<std::vector<LogreadLineMark>> Load();
  // Writes `tail` unless the file holds it already. An empty tail is not
  // written. A failure is logged ("logread: mark: <error>") once until a
  // write succeeds again.
  void Save(const std::vector<LogreadLineMark>& tail);

 private:
  std::string path_;
  std::string saved_;  // the text the file holds, as far as this process knows
  bool failing_ = false;
};

}  // namespace agent
