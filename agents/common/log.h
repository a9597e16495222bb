#pragma once
// The process-wide logger. Each message becomes one line on standard output,
// "2025/03/07 14:05:09 message\n" in local time, written with a single write(2)
// under the logger's lock, so lines of different threads never interleave and
// nothing waits in a buffer inside the process.
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace agent {

class Logger {
 public:
  explicit Logger(int fd = 1) : fd_(fd) {}

  void Print(std::string_view message);
  // Writes the line, then ends the process at once with status 1.
  [[noreturn]] void Fatal(std::string_view message);

  // Formats one line for the given time; exposed for tests.
  static std::string FormatLine(std::time_t when, std::string_view message);

  // Sends the lines to another descriptor; for tests.
  void SetOutput(int fd) {
    std::lock_guard lock(mu_);
    fd_ = fd;
  }

 private:
  std::mutex mu_;
  int fd_;
};

extern Logger agentLog;

}  // namespace agent
