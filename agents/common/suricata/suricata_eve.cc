// The EVE file, read: EveReader finds the alert lines of each block read (a
// scan for the quoted "alert" marker, sixteen bytes at a time where the CPU has
// SSE2) and maps them; EveFollower polls the file on the agent's loop, follows
// truncation and rotation, and reports the offset that is safe to save.
#include "agents/common/suricata/suricata_eve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "agents/common/base/file.h"
#include "agents/common/base/log.h"
#include "agents/common/base/utf8.h"
#include "agents/common/json/json_decode.h"
#include "agents/common/loop/loop.h"

namespace agent {

namespace {

constexpr std::string_view kAlertMarker = "\"alert\"";

// Whether a marker starts at p: the key or value "alert" in quotes, or a \u
// escape, which could spell it. Compared byte by byte: a call to memcmp for
// seven bytes is what a size-optimised build makes of it on the routers.
bool markerAt(const char* p, const char* end) {
  const auto left = static_cast<size_t>(end - p);
  if (p[0] == '\\') return left >= 2 && p[1] == 'u';
  if (left < kAlertMarker.size()) return false;
  for (size_t i = 0; i < kAlertMarker.size(); ++i)
    if (p[i] != kAlertMarker[i]) return false;
  return true;
}

// The first marker in [from, end), or end.
#if defined(__SSE2__)
// A position can start "alert" only with 'l' two bytes on and 't' five bytes
// on (a pair found in under one word in a hundred of Suricata's output), and
// \u only with a backslash: one step tests sixteen positions for both at once
// (every x86-64 has SSE2).
const char* findMarker(const char* from, const char* end) {
  constexpr size_t kBlock = 16;
  const __m128i ls = _mm_set1_epi8('l'), ts = _mm_set1_epi8('t'), bs = _mm_set1_epi8('\\');
  const auto load = [](const char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  // A mask bit per candidate position of the block at p.
  const auto candidates = [&](const char* p) {
    const __m128i alert =
        _mm_and_si128(_mm_cmpeq_epi8(load(p + 2), ls), _mm_cmpeq_epi8(load(p + 5), ts));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(alert, _mm_cmpeq_epi8(load(p), bs))));
  };
  const char* p = from;
  // The loads of a step reach p + 5 + kBlock.
  while (end - p >= static_cast<std::ptrdiff_t>(kBlock + 5)) {
    for (unsigned mask = candidates(p); mask != 0; mask &= mask - 1) {
      const char* at = p + __builtin_ctz(mask);
      if (markerAt(at, end)) return at;
    }
    p += kBlock;
  }
  for (; p < end; ++p)
    if (markerAt(p, end)) return p;
  return end;
}
#else
// Without a vector unit (the routers' MIPS) the scan reads one aligned
// four-byte word per step. Any seven bytes hold one whole aligned word, so a
// "alert" in quotes shows as a word that is one of its four aligned slices:
// four comparisons, where testing bytes two and five on for 'l' and 't' took
// two unaligned loads (calls to memcpy on MIPS) and a dozen operations. A \u
// escape is found by a backslash anywhere in the word. The C library's memmem
// and memchr are no help: musl's are plain loops, and every byte of
// Suricata's output passes through here.
using Word = std::uint32_t;
constexpr size_t kWord = sizeof(Word);

constexpr Word wordOf(char a, char b, char c, char d) {
  return std::bit_cast<Word>(std::array<char, kWord>{a, b, c, d});
}
constexpr Word kSlices[] = {wordOf('"', 'a', 'l', 'e'), wordOf('a', 'l', 'e', 'r'),
                            wordOf('l', 'e', 'r', 't'), wordOf('e', 'r', 't', '"')};
constexpr Word kOnes = 0x01010101, kHighs = 0x80808080, kBackslashes = kOnes * '\\';

// The high bit of every byte of x that is zero is set in the result, and some
// above a zero byte may be too: only whether it is 0 is exact.
constexpr Word zeroBytes(Word x) { return (x - kOnes) & ~x & kHighs; }
constexpr bool isSlice(Word w) {
  return w == kSlices[0] || w == kSlices[1] || w == kSlices[2] || w == kSlices[3];
}

const char* findMarker(const char* from, const char* end) {
  constexpr size_t kStep = 2 * kWord;
  const char* p = from;
  if (end - p >= static_cast<std::ptrdiff_t>(kStep + kWord)) {
    // Positions before the first aligned word one by one.
    for (; reinterpret_cast<std::uintptr_t>(p) % kWord != 0; ++p)
      if (markerAt(p, end)) return p;
    // Two words a step, so that one branch tests both for a backslash.
    const char* const last = end - kStep;
    for (; p <= last; p += kStep) {
      Word w[2];
      std::memcpy(w, __builtin_assume_aligned(p, kWord), kStep);
      if ((zeroBytes(w[0] ^ kBackslashes) | zeroBytes(w[1] ^ kBackslashes)) != 0 || isSlice(w[0]) ||
          isSlice(w[1])) {
        // A marker these words are part of starts at most three bytes before
        // them or three after their start; an earlier one would have been
        // found before.
        for (const char* q = p - std::min<std::ptrdiff_t>(p - from, kWord - 1); q < p + kStep; ++q)
          if (markerAt(q, end)) return q;
      }
    }
    // The words left over may still hold the end of a marker that starts
    // before them.
    p -= std::min<std::ptrdiff_t>(p - from, kWord - 1);
  }
  for (; p < end; ++p)
    if (markerAt(p, end)) return p;
  return end;
}
#endif

// One open EVE file, which file it is, and its reader.
struct OpenEve {
  explicit OpenEve(UniqueFd f) : fd(std::move(f)) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) {
      known = true;
      dev = st.st_dev;
      ino = st.st_ino;
      size = static_cast<std::int64_t>(st.st_size);
    }
  }
  // Whether `st` describes another file than this one.
  bool IsOther(const struct stat& st) const {
    return known && (st.st_dev != dev || st.st_ino != ino);
  }
  void LogDropped() {
    for (; logged < reader.Dropped(); ++logged)
      agentLog.Print(
          cat("suricata: dropped a line longer than ", EveReader::kMaxPiece - 1, " bytes"));
  }
  void Close() { fd.reset(); }

  UniqueFd fd;
  bool known = false;  // dev, ino and size were read
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t size = 0;  // at opening
  EveReader reader{};
  size_t logged = 0;       // dropped pieces already logged
  size_t undecodable = 0;  // undecodable pieces already counted
};

// Ticks that a rotated-away file is followed after it last grew.
constexpr int kOldFileIdleTicks = 5;

}  // namespace

bool eveLineMayBeAlert(std::string_view line) {
  const char* end = line.data() + line.size();
  return findMarker(line.data(), end) != end;
}

EveReader::EveReader(size_t bufferSize, size_t maxPiece) : lines_(bufferSize, maxPiece) {}

// [begin, end) holds whole pieces: each ends with a newline, except perhaps the
// last one at the end of the data. Only pieces holding a marker are looked at;
// the rest are passed over without even finding their line ends, which is
// what keeps a file of flow and dns records cheap to follow. When firstHeld is
// not 0, the first piece starts with that many bytes held back by the last
// read.
void EveReader::handlePieces(const char* begin, const char* end, std::int64_t base,
                             size_t firstHeld, std::vector<FoundAlert>& found) {
  const char* cur = begin;
  for (;;) {
    const char* marker = findMarker(cur, end);
    if (marker == end) return;
    const void* nl = ::memrchr(cur, '\n', static_cast<size_t>(marker - cur));
    const char* pieceBegin = nl ? static_cast<const char*>(nl) + 1 : cur;
    nl = std::memchr(marker, '\n', static_cast<size_t>(end - marker));
    const char* pieceEnd = nl ? static_cast<const char*>(nl) + 1 : end;
    cur = pieceEnd;

    const std::string_view piece(pieceBegin, static_cast<size_t>(pieceEnd - pieceBegin));
    std::string_view line = utf8::TrimSpace(piece);
    if (line.empty()) continue;
    auto alert = decodeSuricataAlert(line);
    std::int64_t start = base + (pieceBegin - begin);
    if (!alert && pieceBegin == begin && firstHeld > 0 && firstHeld < piece.size()) {
      // The held bytes never became a record: what was appended after them
      // may be one of its own, and a new read would find it there.
      line = utf8::TrimSpace(piece.substr(firstHeld));
      if (line.empty()) continue;
      alert = decodeSuricataAlert(line);
      start += static_cast<std::int64_t>(firstHeld);
    }
    if (!alert) ++undecodable_;
    if (alert && alert->EventType == "alert") found.push_back({std::move(*alert), start});
  }
}

void EveReader::Begin(int fd, bool mayHold) {
  heldBefore_ = std::exchange(held_, 0);
  mayHold_ = mayHold;
  reading_ = true;
  handled_ = 0;
  lines_.Start(fd);
}

void EveReader::Step(std::vector<FoundAlert>& found) {
  found.clear();
  if (!reading_) return;
  if (const std::optional<std::string_view> block = lines_.Read()) {
    if (block->empty()) return;
    handlePieces(block->data(), block->data() + block->size(), lines_.BlockStart(),
                 heldAt(lines_.BlockStart()), found);
    handled_ = lines_.BlockStart() + static_cast<std::int64_t>(block->size());
    return;
  }
  reading_ = false;
  std::int64_t total = lines_.BytesRead();
  if (const std::string_view rest = lines_.Rest(); !rest.empty()) {
    // The data ended inside a piece. Hold it back while it may still be a line
    // being written; otherwise it is a piece of its own, without newline.
    const std::string_view tail = utf8::TrimSpace(rest);
    if (mayHold_ && !tail.empty() && rest.size() <= kMaxHeld && !json::Validate(tail) &&
        ::lseek(lines_.Fd(), -static_cast<off_t>(rest.size()), SEEK_CUR) !=
            static_cast<off_t>(-1)) {
      held_ = rest.size();
      total -= static_cast<std::int64_t>(rest.size());
    } else {
      handlePieces(rest.data(), rest.data() + rest.size(), lines_.BlockStart(),
                   heldAt(lines_.BlockStart()), found);
    }
  }
  lines_.Trim();
  handled_ = total;
}

std::int64_t EveReader::ReadToEnd(int fd, const std::function<void(suricataAlert&&)>& onAlert,
                                  bool mayHold) {
  return ReadAlertsToEnd(
      fd, [&](suricataAlert&& a, std::int64_t) { onAlert(std::move(a)); }, mayHold);
}

std::int64_t EveReader::ReadAlertsToEnd(int fd, const AlertAtFn& onAlert, bool mayHold) {
  std::vector<FoundAlert> found;
  Begin(fd, mayHold);
  while (Reading()) {
    Step(found);
    for (FoundAlert& f : found) onAlert(std::move(f.Alert), f.LineStart);
  }
  return Handled();
}

void EveProgress::NewFile() {
  lines_.clear();
  first_ = next_;
}

std::uint64_t EveProgress::Add(std::int64_t lineStart) {
  lines_.push_back(Line{lineStart, false});
  return next_++;
}

void EveProgress::Accepted(std::uint64_t first, std::uint64_t last) {
  for (std::uint64_t n = std::max(first, first_); n <= last && n < next_; ++n)
    lines_[n - first_].done = true;
  while (!lines_.empty() && lines_.front().done) {
    lines_.pop_front();
    ++first_;
  }
}

std::int64_t EveProgress::SaveOffset(std::int64_t readPos) const {
  return lines_.empty() ? readPos : lines_.front().start;
}

size_t EveProgress::Waiting() const { return lines_.size(); }

void EveProgress::Stopped(std::int64_t readPos) { stoppedAt_ = readPos; }

std::optional<std::int64_t> EveProgress::FinalOffset() const {
  if (!stoppedAt_) return std::nullopt;
  return lines_.empty() ? *stoppedAt_ : lines_.front().start;
}

namespace {

// Where a read of a file got.
struct ReadResult {
  // Bytes from the read's start: those it read (EveReader::Handled) when it
  // reached the end of the data; when the stop came first, those up to the
  // first alert not submitted, or to the end of what it had handled.
  std::int64_t done = 0;
  bool stopped = false;
};

// The follower between its awaits, once the file is open. Everything here
// runs on the follower's executor.
class EveFollower {
 public:
  EveFollower(EveFollowerOptions& opts, EveProgress& progress, OpenEve cur, Clock::time_point start)
      : opts_(opts), progress_(progress), cur_(std::move(cur)), start_(start) {}

  asio::awaitable<void> Run();

 private:
  // Reads `f` from its position to the end of its data, one block at a time,
  // and submits each block's alerts: numbered in progress_ when `tracked` (the
  // open file, whose offset is offset_), without a number otherwise. Once
  // about a buffer's worth has been read since the loop last ran, it lets the
  // loop run before the next block.
  asio::awaitable<ReadResult> read(OpenEve& f, bool tracked, bool mayHold = true);
  // Reads the open file on; false when the stop came.
  asio::awaitable<bool> readCur();
  // Reads the rotated-away file to its end, without holding back a last
  // piece, and closes it. A stop ends the read there.
  asio::awaitable<void> finishOld();
  // The stop: the offset is saved once more.
  void stopped();
  // Hands the offset to save to opts_.SetOffset, once the open file's data
  // up to it is on the disk (fdatasync, which a read-only descriptor may
  // ask for): after a power cut the state file must not name a place past
  // what the EVE file kept, which the next start would take for a new, shorter
  // file and read again from its start. A tmpfs makes that a no-op.
  void save();

  EveFollowerOptions& opts_;
  EveProgress& progress_;
  OpenEve cur_;
  // The read position in cur_: where its next read begins.
  std::int64_t offset_ = 0;
  // After a rotation by rename the old file stays open for a while, as
  // Suricata goes on writing to it until it reopens its output (on the SIGHUP
  // that log rotation sends it); it is closed once it has stayed the same for
  // kOldFileIdleTicks ticks.
  std::optional<OpenEve> old_;
  int oldIdle_ = 0;
  // How far cur_'s data is known to be on the disk.
  std::int64_t synced_ = 0;
  const Clock::time_point start_;
  std::vector<EveReader::FoundAlert> found_;  // one block's, reused
};

asio::awaitable<ReadResult> EveFollower::read(OpenEve& f, bool tracked, bool mayHold) {
  EveReader& reader = f.reader;
  reader.Begin(f.fd.get(), mayHold);
  std::int64_t yieldedAt = 0;  // BytesRead() when the loop last ran
  while (reader.Reading()) {
    reader.Step(found_);
    const size_t dropped = f.logged;
    f.LogDropped();
    if (EveCounters* c = opts_.Counters) {
      c->droppedOverlong += f.logged - dropped;
      c->droppedUndecodable += reader.Undecodable() - f.undecodable;
      c->read += found_.size();
    }
    f.undecodable = reader.Undecodable();
    for (size_t k = 0; k < found_.size(); ++k) {
      EveReader::FoundAlert& a = found_[k];
      std::optional<std::uint64_t> number;
      if (tracked) number = progress_.Add(offset_ + a.LineStart);
      co_await opts_.Submit(suricataAlertToEvent(a.Alert, opts_.Identity), number);
      if (co_await stopRequested()) {
        co_return ReadResult{k + 1 < found_.size() ? found_[k + 1].LineStart : reader.Handled(),
                             true};
      }
    }
    if (reader.Reading() &&
        reader.BytesRead() - yieldedAt >= static_cast<std::int64_t>(EveReader::kBufferSize)) {
      yieldedAt = reader.BytesRead();
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (co_await stopRequested()) co_return ReadResult{reader.Handled(), true};
    }
  }
  co_return ReadResult{reader.Handled(), false};
}

asio::awaitable<bool> EveFollower::readCur() {
  const ReadResult r = co_await read(cur_, /*tracked=*/true);
  offset_ += r.done;
  co_return !r.stopped;
}

asio::awaitable<void> EveFollower::finishOld() {
  if (!old_) co_return;
  (void)co_await read(*old_, /*tracked=*/false, /*mayHold=*/false);
  old_->Close();
  old_.reset();
}

void EveFollower::save() {
  const std::int64_t off = progress_.SaveOffset(offset_);
  if (off > synced_ && cur_.fd) {
    (void)::fdatasync(cur_.fd.get());
    synced_ = off;
  }
  opts_.SetOffset(off);
}

void EveFollower::stopped() {
  save();
  progress_.Stopped(offset_);
  cur_.Close();
  if (old_) old_->Close();
}

asio::awaitable<void> EveFollower::Run() {
  offset_ = opts_.GetOffset();
  if (offset_ < 0) offset_ = cur_.size;
  // A position past the end is fine: reads find nothing until the file grows
  // past it, or the size test below sees a replaced file.
  (void)::lseek(cur_.fd.get(), static_cast<off_t>(offset_), SEEK_SET);
  synced_ = offset_;

  // Ticks fall at start + k * period (nextTick). The next one is reckoned
  // from when a tick is taken, so one that falls due while a tick is handled
  // waits; any further ones are dropped, as with a ticker whose channel
  // holds one tick.
  const Clock::duration period = opts_.TickPeriod;
  Timer ticks(co_await asio::this_coro::executor);
  // A saved offset before the end of the file is a backlog (a restart after
  // an outage, an upgrade): its first tick comes at once rather than a period
  // later. Otherwise, and from then on, ticks keep their phase.
  Clock::time_point next = offset_ < cur_.size ? start_ : start_ + period;
  for (;;) {
    // A stop that came before the first await is seen here; after it, the
    // stop ends the wait.
    ticks.expires_at(next);
    if (!co_await stopRequested()) (void)co_await ticks.async_wait(kAwaitTuple);
    if (co_await stopRequested()) co_return stopped();
    next = nextTick(start_, period, Clock::now());

    if (old_) {
      const ReadResult r = co_await read(*old_, /*tracked=*/false);
      if (r.stopped) co_return stopped();
      if (r.done > 0) {
        oldIdle_ = 0;
      } else if (++oldIdle_ >= kOldFileIdleTicks) {
        co_await finishOld();
        if (co_await stopRequested()) co_return stopped();
      }
    }
    if (!co_await readCur()) co_return stopped();
    save();

    // Rotation: the file now at the path (not the one open) is another file,
    // or it is smaller than what has been read, so it was truncated. A path
    // that cannot be looked up (between a rename and the new file's
    // creation) changes nothing.
    struct stat st {};
    const bool looked = ::stat(opts_.EvePath.c_str(), &st) == 0;
    if (EveCounters* c = opts_.Counters) {
      c->offset = offset_;
      if (looked) c->fileSize = static_cast<std::int64_t>(st.st_size);
    }
    if (!looked) continue;
    const bool replaced = cur_.IsOther(st);
    if (!replaced && static_cast<std::int64_t>(st.st_size) >= offset_) continue;
    co_await finishOld();  // a second rotation within a few ticks
    if (co_await stopRequested()) co_return stopped();
    if (replaced) {
      // Lines that reached the old file after this tick's read are read now,
      // later ones at the next ticks.
      if (!co_await readCur()) co_return stopped();
      old_ = std::move(cur_);
      oldIdle_ = 0;
    } else {
      // Truncated in place: nothing is left to read at the old position.
      cur_.Close();
    }
    // From here on the saved offset is a position in the new file; what the
    // old one still has in flight is delivered while the process lives.
    progress_.NewFile();
    UniqueFd nfd(::open(opts_.EvePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!nfd) {
      agentLog.Print(cat("suricata: reopening eve.json after rotation: ",
                         osError("open", opts_.EvePath, errno)));
      co_await finishOld();
      co_return;
    }
    cur_ = OpenEve(std::move(nfd));
    offset_ = 0;
    synced_ = 0;
  }
}

asio::awaitable<void> runFollower(EveFollowerOptions& opts, EveProgress& progress) {
  UniqueFd fd(::open(opts.EvePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    agentLog.Print(cat("suricata: ", osError("open", opts.EvePath, errno),
                       " (is Suricata installed and running, and is suricata_eve_path correct?)"));
    co_return;
  }
  // The start of the ticks comes before the saved offset is asked for, so
  // that whoever answers knows the ticks' phase.
  EveFollower follower(opts, progress, OpenEve(std::move(fd)), Clock::now());
  co_await follower.Run();
}

}  // namespace

asio::awaitable<void> RunSuricataEve(EveFollowerOptions opts, EveProgress& progress) {
  // (Named first: GCC 12 destroys a temporary of a co_await expression twice.)
  asio::awaitable<void> body = runFollower(opts, progress);
  co_await withStopAsValue(std::move(body));
}

}  // namespace agent
