#include "agents/common/base/line_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace agent {

LineSource::LineSource(std::size_t initialSize, std::size_t maxSize)
    : initialSize_(std::max(initialSize, std::size_t{1})),
      maxSize_(std::max(maxSize, initialSize_)),
      buf_(std::make_unique_for_overwrite<char[]>(initialSize_)),
      cap_(initialSize_) {}

void LineSource::Start(int fd) {
  fd_ = fd;
  start_ = end_ = 0;
  read_ = blockStart_ = 0;
  ended_ = wouldBlock_ = skipping_ = false;
}

// The unfinished line goes to the front of the buffer, and the buffer grows
// when that line already fills it. A line that fills the largest buffer is
// over the limit: what was read of it is discarded, and so is the rest of it
// as it comes, up to its line feed.
std::optional<std::string_view> LineSource::Read() {
  wouldBlock_ = false;
  if (ended_) return std::nullopt;
  char* buf = buf_.get();
  if (start_ > 0) {
    std::memmove(buf, buf + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == cap_) {
    if (cap_ >= maxSize_) {
      skipping_ = true;
      ++dropped_;
      end_ = 0;
    } else {
      const std::size_t bigger = std::min(cap_ * 2, maxSize_);
      auto grown = std::make_unique_for_overwrite<char[]>(bigger);
      std::memcpy(grown.get(), buf, end_);
      buf_ = std::move(grown);
      buf = buf_.get();
      cap_ = bigger;
    }
  }
  ssize_t got;
  do {
    got = ::read(fd_, buf + end_, cap_ - end_);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // Nothing to read yet: what is buffered stays as it is for the next read.
    wouldBlock_ = true;
    return std::string_view();
  }
  if (got <= 0) {
    ended_ = true;
    blockStart_ = read_ - static_cast<std::int64_t>(end_);
    return std::nullopt;
  }
  read_ += got;
  std::size_t from = end_;  // the new bytes: only they can hold a line feed
  end_ += static_cast<std::size_t>(got);
  if (skipping_) {  // from is 0
    const void* nl = std::memchr(buf, '\n', end_);
    if (!nl) {
      end_ = 0;
      return std::string_view();
    }
    skipping_ = false;
    start_ = from = static_cast<std::size_t>(static_cast<const char*>(nl) + 1 - buf);
  }
  const void* last = ::memrchr(buf + from, '\n', end_ - from);
  if (!last) return std::string_view();
  const std::size_t begin = start_;
  start_ = static_cast<std::size_t>(static_cast<const char*>(last) + 1 - buf);
  blockStart_ = read_ - static_cast<std::int64_t>(end_ - begin);
  return std::string_view(buf + begin, start_ - begin);
}

std::string_view LineSource::Rest() const {
  if (!ended_) return {};
  return std::string_view(buf_.get() + start_, end_ - start_);
}

void LineSource::Trim() {
  start_ = end_ = 0;
  if (cap_ == initialSize_) return;
  buf_ = std::make_unique_for_overwrite<char[]>(initialSize_);
  cap_ = initialSize_;
}

}  // namespace agent
