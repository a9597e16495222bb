/*
 * Stamps messages with local time and writes them to one descriptor, one message at a time under a
 * mutex. The fatal paths go through Print too, so their line is written before the process ends.
 */
#include "agents/common/base/log.h"

#include <cstdio>
#include <cstdlib>

#include "agents/common/base/error.h"
#include "agents/common/base/file.h"

namespace agent {

Logger agentLog;

std::string Logger::FormatLine(std::time_t when, std::string_view message) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char prefix[32];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(prefix, static_cast<size_t>(n));
  line.append(message);
  // A message that brings its own line feed gets no second one; an empty message still makes a
  // line.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::Print(std::string_view message) {
  std::lock_guard lock(mu_);
  // Time is read under the lock so that lines appear in time order.
  const std::string line = FormatLine(std::time(nullptr), message);
  (void)writeAll(fd_, line);  // nowhere to report a broken standard output
}

void Logger::Fatal(std::string_view message) {
  Print(message);
  // Skips static destructors and atexit handlers, which could destroy objects other threads are
  // still using.
  std::_Exit(1);
}

void Logger::FatalEscaped(std::string_view task, const std::exception_ptr& escaped) {
  const std::optional<std::string> what = exceptionText(escaped);
  Fatal(what ? cat("internal error in ", task, ": ", *what) : cat("internal error in ", task));
}

std::optional<std::string> exceptionText(const std::exception_ptr& e) {
  try {
    // An exception_ptr can't be inspected directly; rethrowing lets the catch clauses sort it by
    // type.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace agent
