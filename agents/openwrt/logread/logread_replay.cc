#include "agents/openwrt/logread/logread_replay.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace agent {

// ---- the position in logd's ring ----

LogreadLineMark LogreadLineMark::Of(std::string_view line) {
  std::uint32_t h = 2166136261u;
  for (const char c : line) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return LogreadLineMark{h, static_cast<std::uint32_t>(line.size())};
}

void LogreadPosition::remember(Mark mark) {
  tail_[tailNext_] = mark;
  tailNext_ = (tailNext_ + 1) % kTailLines;
  tailSize_ = std::min(tailSize_ + 1, kTailLines);
}

LogreadLineMark LogreadPosition::Handled(std::string_view line) {
  const Mark mark = Mark::Of(line);
  remember(mark);
  return mark;
}

void LogreadPosition::Restore(const std::vector<LogreadLineMark>& tail) {
  tailSize_ = 0;
  tailNext_ = 0;
  const std::size_t from = tail.size() > kTailLines ? tail.size() - kTailLines : 0;
  for (std::size_t i = from; i < tail.size(); ++i) remember(tail[i]);
}

void LogreadPosition::BeginReplay(std::size_t lines) {
  replaying_ = true;
  found_ = false;
  replayLines_ = std::max<std::size_t>(lines, 1);
  held_.clear();
  heldMarks_.clear();
  heldBytes_ = 0;
}

// Whether the line just held ends the tail: the whole tail ends there, or the
// lines held so far (at least two) are the tail's last ones.
bool LogreadPosition::tailEndsAtLastHeld() const {
  const std::size_t seen = heldMarks_.size();
  const std::size_t want = std::min(seen, tailSize_);
  if (want == 0 || (want < tailSize_ && (want < 2 || seen != want))) return false;
  const std::size_t oldest = tailSize_ == kTailLines ? tailNext_ : 0;
  const std::size_t from = tailSize_ - want;  // the first tail entry compared
  for (std::size_t i = 0; i < want; ++i) {
    const Mark& t = tail_[(oldest + from + i) % kTailLines];
    if (heldMarks_[seen - want + i] != t) return false;
  }
  return true;
}

void LogreadPosition::Offer(std::string_view line) {
  if (!replaying_) return;
  held_.emplace_back(line);
  heldMarks_.push_back(Mark::Of(line));
  heldBytes_ += line.size();
  if (tailEndsAtLastHeld()) {
    settle(true);
    return;
  }
  if (held_.size() >= replayLines_ || heldBytes_ > kMaxHeldBytes) settle(false);
}

void LogreadPosition::EndReplay() {
  if (!replaying_) return;
  if (held_.empty()) {
    // Nothing came: nothing is known about the ring, and the next run looks
    // for the same place.
    replaying_ = false;
    found_ = false;
    return;
  }
  settle(false);
}

void LogreadPosition::settle(bool found) {
  replaying_ = false;
  found_ = found;
  std::vector<Mark>().swap(heldMarks_);
  if (found) {
    std::vector<std::string>().swap(held_);  // all of them were read before
    heldBytes_ = 0;
    return;
  }
  // The held lines are read again from here on; the old tail, which lay
  // before a gap, would never be found in logd's ring again.
  tailSize_ = 0;
  tailNext_ = 0;
}

std::vector<std::string> LogreadPosition::TakeHeld() {
  heldBytes_ = 0;
  return std::exchange(held_, {});
}
}  // namespace agent
