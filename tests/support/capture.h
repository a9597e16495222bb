#pragma once
// Test support: what the process writes to its standard output (where
// agentLog writes) while a capture lives, kept in a file of its own.
// Header-only; one capture at a time.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class StdoutCapture {
 public:
  StdoutCapture() : dir_("stdout-capture"), file_(dir_ / "stdout") {
    std::fflush(stdout);
    // Close-on-exec: a child started meanwhile must not hold the real
    // standard output (a test runner's pipe) open after this process ends.
    saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() { restore(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Gives standard output back and returns what was written to it.
  std::string Finish() {
    restore();
    return readFileText(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

}  // namespace testsupport
