#pragma once
// The place in logd's ring where the lines read so far end, and the search
// for it in the replay that a restarted `logread -f -l N` prints first. Plain
// code on the follower's loop; nothing here fails.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// What is remembered of one line read: its length and its 32-bit FNV-1a hash.
// The same in every build and on every CPU, so that a mark saved by one
// agent (logread_mark.h) is found by the next, after an upgrade too. FNV-1a
// costs a 32-bit multiply per byte, which the routers' 32-bit CPUs do in one
// instruction; a line is hashed once, as it is read.
struct LogreadLineMark {
  std::uint32_t hash = 0;
  std::uint32_t size = 0;
  bool operator==(const LogreadLineMark&) const = default;

  static LogreadLineMark Of(std::string_view line);
};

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

  // A line was read and handed on (shipped or filtered out); returns its mark.
  LogreadLineMark Handled(std::string_view line);
  // The place is that of an earlier run (a saved mark: the last lines,
  // oldest first, of which the last kTailLines count).
  void Restore(const std::vector<LogreadLineMark>& tail);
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
  using Mark = LogreadLineMark;
  void remember(Mark mark);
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
}  // namespace agent
