#pragma once
// File helpers with errors in the agent's usual form: "open <path>: <reason>",
// the reason being the system's description in lower case ("no such file or
// directory", "permission denied", "is a directory").
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "agents/common/base/error.h"

namespace agent {

// Owns one file descriptor and closes it on every way out of its scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Closes now and says whether close() succeeded: after a write, a failed
  // close can be the only report of data that never reached the storage.
  [[nodiscard]] bool close();

 private:
  int fd_;
};

// Writes all of `data`, going on after short writes and EINTR. False on any
// other write error; what was written before it stays written.
bool writeAll(int fd, std::string_view data);

// The description of an errno value, starting in lower case, in the same words
// whichever C library the agent was linked with.
std::string errnoText(int err);
// "<op> <path>: <reason>"
[[nodiscard]] Error osError(std::string_view op, std::string_view path, int err);
// Whether a replaced file must come through a power cut whole. A file
// system may keep a rename and not yet the data renamed (ext4 does, for a
// file that did not exist before): after a cut the file is then empty.
// kSynced has the data on the disk before the rename (nothing to do on
// tmpfs, where the file is gone with the power anyway).
enum class Replace { kCached, kSynced };
// Replaces `path` with `data` whole: written to path + ".tmp" (created with
// `mode`), then renamed over it, so that readers see the old content or the
// new. Errors: "open <tmp>: <reason>", "write <tmp>: <reason>", "fdatasync
// <tmp>: <reason>", "close <tmp>: <reason>" (a failed write-back), "rename
// <tmp>: <reason>"; the temporary file is removed after a failure.
[[nodiscard]] Error replaceFile(const std::string& path, std::string_view data, unsigned mode,
                                Replace how = Replace::kCached);
// Reads the whole file.
[[nodiscard]] std::expected<std::string, Error> readFile(const std::string& path);

}  // namespace agent
