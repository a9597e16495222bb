/*
 * Checks the text drawn from an exception_ptr, and the log line and exit code with which
 * FatalEscaped ends the process. Both tests get their pointers from one helper that really throws
 * the value.
 */
#include "agents/common/base/log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace agent {
namespace {

// The by-value auto parameter turns the literal "text" into a const char*, and the returned
// pointer keeps the exception alive after the handler.
std::exception_ptr thrown(auto value) {
  try {
    throw value;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(LogTest, ExceptionText) {
  struct Case {
    const char* name;
    std::exception_ptr e;
    std::optional<std::string> want;
  };
  for (const Case& c : {Case{"runtime_error", thrown(std::runtime_error("bad state")), "bad state"},
                        {"logic_error", thrown(std::out_of_range("index 3")), "index 3"},
                        {"empty what", thrown(std::runtime_error("")), ""},
                        {"not an exception", thrown(42), std::nullopt},
                        {"a text", thrown("text"), std::nullopt}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exceptionText(c.e), c.want);
  }
}

TEST(LogTest, FatalEscapedLogsAndExitsWithOne) {
  // "fast" forks without re-running the binary, which qemu-user cannot do
  // through /proc/self/exe; this test starts no thread.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Runs in a child process, so the exit and the output change stay there; descriptor 2 is used
  // because the pattern is matched against stderr.
  EXPECT_EXIT(
      {
        agentLog.SetOutput(2);
        agentLog.FatalEscaped("batcher", thrown(std::runtime_error("boom")));
      },
      testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} internal error in batcher: boom\n$");
  EXPECT_EXIT(
      {
        agentLog.SetOutput(2);
        agentLog.FatalEscaped("logread", thrown(7));
      },
      testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} internal error in logread\n$");
}

}  // namespace
}  // namespace agent
