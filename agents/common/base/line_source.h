#pragma once
// Reads a descriptor and hands its data out as blocks of whole lines, for the
// sources that follow a program's output or a file (logread, Suricata's EVE
// file). Runs on its caller's thread; read(2) blocks on a blocking
// descriptor, and on a non-blocking one a read that finds no data says so
// (WouldBlock()) without ending the data. A read error ends the data as its
// end does. Does not own the descriptor.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace agent {

// Each block holds the lines that one read(2) completed, each with its line
// feed. The buffer starts at `initialSize` and doubles up to `maxSize` while
// one unfinished line fills it, so a line that fits in `maxSize` bytes
// together with its line feed is always whole. A longer line is dropped
// (counted by Dropped() as soon as it is known to be too long) and reading
// goes on after its line feed; memory stays at `maxSize`.
class LineSource {
 public:
  LineSource(std::size_t initialSize, std::size_t maxSize);

  // Reads `fd` from its position on, as a new source: what the last one left
  // (an unfinished line, a line being dropped, the count of bytes read) is
  // forgotten. Dropped() counts on.
  void Start(int fd);
  // Reads once and returns the lines that this read completed, as one block
  // ending with a line feed; empty when it completed none. Valid until the
  // next call. nullopt once read(2) has returned 0 or failed; what followed
  // the last line feed is then Rest().
  std::optional<std::string_view> Read();
  // Whether the last Read() found no data on a non-blocking descriptor
  // (EAGAIN): it returned an empty block and the data goes on; the caller
  // waits for the descriptor to be readable before it reads again.
  bool WouldBlock() const { return wouldBlock_; }
  // After the end: the bytes after the last line feed (an unfinished last
  // line), or nothing when there were none or they belonged to a line
  // dropped for its length.
  std::string_view Rest() const;
  // The distance of the last block, or of Rest() after the end, from the
  // position where reading started.
  std::int64_t BlockStart() const { return blockStart_; }
  // Bytes read since Start(), dropped ones included.
  std::int64_t BytesRead() const { return read_; }
  // Gives back the memory of a buffer grown beyond `initialSize`, and with it
  // what is buffered: call it only before Start().
  void Trim();

  int Fd() const { return fd_; }
  // Lines dropped so far for being longer than the limit.
  std::size_t Dropped() const { return dropped_; }
  std::size_t BufferSize() const { return cap_; }

 private:
  int fd_ = -1;
  std::size_t initialSize_;
  std::size_t maxSize_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  std::size_t start_ = 0;  // the unfinished line after the last block
  std::size_t end_ = 0;    // end of the bytes read
  std::int64_t read_ = 0;
  std::int64_t blockStart_ = 0;
  bool ended_ = false;
  bool wouldBlock_ = false;
  bool skipping_ = false;  // inside a line longer than the limit
  std::size_t dropped_ = 0;
};

}  // namespace agent
