#pragma once
// The process-wide logger. Each message becomes one line on standard output,
// "2025/03/07 14:05:09 message\n" in local time, written with a single write(2)
// under the logger's lock, so lines of different threads never interleave and
// nothing waits in a buffer inside the process.
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

class Logger {
 public:
  explicit Logger(int fd = 1) : fd_(fd) {}

  void Print(std::string_view message);
  // Writes the line, then ends the process at once with status 1.
  [[noreturn]] void Fatal(std::string_view message);
  // An exception that escaped a task (a thread, a coroutine) is a bug: writes
  // "internal error in <task>: <what>" and ends the process with status 1
  // (procd restarts it).
  [[noreturn]] void FatalEscaped(std::string_view task, const std::exception_ptr& escaped);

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

// What an exception says: the what() of a std::exception, nullopt for
// anything else. `e` must not be null.
std::optional<std::string> exceptionText(const std::exception_ptr& e);

}  // namespace agent
