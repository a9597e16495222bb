#pragma once
// The follower's line reader: splits what logread writes to its pipe into
// lines, growing its one buffer up to a limit for long lines. Plain code on
// its caller's thread (the follower's loop); nothing fails: a read error ends
// the output, and a line over the limit is dropped and counted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agents/common/base/line_source.h"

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
}  // namespace agent
