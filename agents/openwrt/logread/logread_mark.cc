/*
 * Keeps the place in the log up to which every line is done, as a short ring of line marks that
 * can be saved as text. Add() queues lines behind the oldest one still waiting, and Accepted()
 * moves finished lines from the front of that queue into the ring. Tail() reads the ring out for
 * LogreadMarkFile::Save(), and what Load() returns has the form Restore() takes to refill it.
 */
#include "agents/openwrt/logread/logread_mark.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include "agents/common/base/file.h"
#include "agents/common/base/log.h"

namespace agent {

// ---- the file's text ----

std::string encodeLogreadMark(const std::vector<LogreadLineMark>& tail) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kLogreadMarkHeader);
  out.push_back('\n');
  for (const LogreadLineMark& m : tail) {
    // Going from the top four bits down keeps leading zeros: hash 0x2a becomes "0000002a". The
    // decoder insists on eight digits, so a shorter form would not load.
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(m.hash >> shift) & 0xf]);
    out.push_back(' ');
    out.append(std::to_string(m.size));
    out.push_back('\n');
  }
  return out;
}

std::expected<std::vector<LogreadLineMark>, Error> decodeLogreadMark(std::string_view text) {
  auto bad = [](std::string_view why) { return std::unexpected(Error(std::string(why))); };
  const std::size_t headerEnd = text.find('\n');
  if (headerEnd == std::string_view::npos || text.substr(0, headerEnd) != kLogreadMarkHeader)
    return bad(cat("does not begin with \"", kLogreadMarkHeader, "\""));
  text.remove_prefix(headerEnd + 1);
  std::vector<LogreadLineMark> tail;
  for (std::size_t lineNo = 2; !text.empty(); ++lineNo) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return bad(cat("line ", lineNo, " has no line end"));
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (tail.size() == LogreadPosition::kTailLines)
      return bad(cat("more than ", LogreadPosition::kTailLines, " lines after the first"));
    LogreadLineMark m;
    const char* p = line.data();
    const char* const e = line.data() + line.size();
    auto hash = std::from_chars(p, e, m.hash, 16);
    // from_chars also stops happily after fewer digits, so the count is checked separately; "2a
    // 57" fails here.
    bool ok = hash.ec == std::errc() && hash.ptr - p == 8 && hash.ptr < e && *hash.ptr == ' ';
    if (ok) {
      const char* digits = hash.ptr + 1;
      auto size = std::from_chars(digits, e, m.size, 10);
      // The number must run to the end of the line, so trailing bytes, a CR included, make the
      // whole mark unusable, as does a length too large for its type.
      ok = size.ec == std::errc() && size.ptr == e && size.ptr != digits;
    }
    if (!ok) return bad(cat("line ", lineNo, " is not eight hex digits, a space and a length"));
    tail.push_back(m);
  }
  if (tail.empty()) return bad("holds no line");
  return tail;
}

// ---- what the collector accepted ----

void LogreadProgress::remember(LogreadLineMark mark, bool gapBefore) {
  if (gapBefore) {
    tailSize_ = 0;
    tailNext_ = 0;
  }
  tail_[tailNext_] = mark;
  tailNext_ = (tailNext_ + 1) % kTailLines;
  tailSize_ = std::min(tailSize_ + 1, kTailLines);
}

std::uint64_t LogreadProgress::Add(LogreadLineMark mark, bool waits) {
  const bool gap = std::exchange(gapNext_, false);
  // With nothing waiting, a left-out line goes straight into the ring. Otherwise it must queue, or
  // the mark would pass a line not yet accepted.
  if (!waits && lines_.empty()) {
    remember(mark, gap);
    return next_;
  }
  // The size shares its word with the two flags, so it is capped at 2^30 - 1 to stay clear of
  // their bits.
  const std::uint32_t size = std::min<std::uint32_t>(mark.size, kGapBefore - 1);
  // Only a waiting line uses up a number. Adding waiting, left out, waiting from the start stores
  // the numbers 0, 1, 1.
  lines_.push_back(Line{mark.hash, size | (waits ? 0 : kDone) | (gap ? kGapBefore : 0), next_});
  if (waits) {
    doneRun_ = 0;
    return next_++;
  }
  // Of lines left out one after the other only the last kTailLines can ever
  // be in the mark (and they would start it again after any gap among the
  // earlier ones): a flood of firewall ACCEPT lines behind a waiting line
  // costs no more than those.
  if (++doneRun_ > kTailLines) lines_.erase(lines_.end() - 1 - kTailLines);
  return next_;
}

void LogreadProgress::Restore(const std::vector<LogreadLineMark>& tail) {
  const std::size_t from = tail.size() > kTailLines ? tail.size() - kTailLines : 0;
  // The first line restored clears the ring, so nothing from before mixes with the loaded mark; an
  // empty tail changes nothing.
  for (std::size_t i = from; i < tail.size(); ++i) remember(tail[i], i == from);
}

void LogreadProgress::Gap() { gapNext_ = true; }

bool LogreadProgress::Accepted(std::uint64_t first, std::uint64_t last) {
  if (lines_.empty() || last < first) return false;
  // The first line whose number is `first` or more; done lines before a
  // waiting one share its number and are skipped.
  auto it = std::lower_bound(lines_.begin(), lines_.end(), first,
                             [](const Line& l, std::uint64_t n) { return l.number < n; });
  for (; it != lines_.end() && it->number <= last; ++it)
    if (it->number >= first) it->flags |= kDone;
  bool moved = false;
  // Only a finished run at the front moves the mark. With 0, 1 and 2 waiting, accepting 1 to 2
  // returns false; accepting 0 then moves all three.
  while (!lines_.empty() && (lines_.front().flags & kDone)) {
    const Line& l = lines_.front();
    // A gap clears the ring only when the line after it gets here, so the old mark stands while
    // that line waits.
    remember(LogreadLineMark{l.hash, l.flags & (kGapBefore - 1)}, (l.flags & kGapBefore) != 0);
    lines_.pop_front();
    moved = true;
  }
  if (lines_.empty()) {
    std::deque<Line>().swap(lines_);  // an outage's chunks go back
    doneRun_ = 0;
  }
  return moved;
}

std::vector<LogreadLineMark> LogreadProgress::Tail() const {
  std::vector<LogreadLineMark> out;
  out.reserve(tailSize_);
  // A full ring's next slot to overwrite holds its oldest line; a ring not yet full was filled
  // from slot 0.
  const std::size_t oldest = tailSize_ == kTailLines ? tailNext_ : 0;
  for (std::size_t i = 0; i < tailSize_; ++i) out.push_back(tail_[(oldest + i) % kTailLines]);
  return out;
}

// ---- the file ----

std::optional<std::vector<LogreadLineMark>> LogreadMarkFile::Load() {
  if (!On()) return std::nullopt;
  struct stat st {};
  // Only a missing file is passed over silently; after any other stat failure the read is still
  // tried, and its error is logged.
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto unusable = [&](const Error& why) {
    agentLog.Print(cat("logread: mark ", path_, ": ", why, "; starting without it"));
    return std::nullopt;
  };
  auto text = readFile(path_);
  if (!text) return unusable(text.error());
  auto tail = decodeLogreadMark(*text);
  if (!tail) return unusable(tail.error());
  // Remembering the loaded text lets Save() skip the write while the mark is unchanged.
  saved_ = std::move(*text);
  return std::move(*tail);
}

void LogreadMarkFile::Save(const std::vector<LogreadLineMark>& tail) {
  if (!On() || tail.empty()) return;
  std::string text = encodeLogreadMark(tail);
  if (text == saved_) return;
  // On failure saved_ keeps its old text, so the next Save() with this tail tries again.
  if (Error err = replaceFile(path_, text, 0600)) {
    if (!failing_) agentLog.Print(cat("logread: mark: ", err));
    failing_ = true;
    return;
  }
  failing_ = false;
  saved_ = std::move(text);
}

}  // namespace agent
