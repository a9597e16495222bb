#include "agents/common/backoff/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace agent {
namespace {

using namespace std::chrono;

TEST(Backoff, DoublesThenCaps) {
  struct Case {
    int failures;
    seconds want;
  };
  for (auto [failures, want] :
       {Case{1, 1s}, {2, 2s}, {3, 4s}, {6, 32s}, {7, 60s}, {8, 60s}, {40, 60s}}) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(backoffAfter(failures), want);
  }
}

// The restarts of logread: runs of at most a minute count as failures, a
// longer one starts the series again.
TEST(Backoff, DoublesWhileRunsEndEarlyAndResetsAfterALongRun) {
  struct Case {
    const char* name;
    std::vector<seconds> runs;  // how long each run lasted (0: the start failed)
    std::vector<seconds> want;  // the wait after each
  };
  for (const Case& c : std::vector<Case>{
           {"quick failures",
            {0s, 0s, 0s, 0s, 0s, 0s, 0s, 0s, 0s},
            {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}},
           {"runs of seconds count as failing", {3s, 10s, 59s, 60s}, {1s, 2s, 4s, 8s}},
           {"a run over a minute starts again at 1 s", {0s, 0s, 0s, 61s, 0s}, {1s, 2s, 4s, 1s, 2s}},
           {"after the cap",
            {0s, 0s, 0s, 0s, 0s, 0s, 0s, 3600s, 0s},
            {1s, 2s, 4s, 8s, 16s, 32s, 60s, 1s, 2s}},
           {"long runs only", {120s, 120s, 120s}, {1s, 1s, 1s}},
       }) {
    SCOPED_TRACE(c.name);
    Backoff b(60s);
    std::vector<seconds> got;
    for (seconds run : c.runs) got.push_back(b.After(run));
    EXPECT_EQ(got, c.want);
  }
}

// Without a long run the series never starts again, however long the
// attempts, and the count of failures cannot overflow.
TEST(Backoff, WithoutALongRunKeepsTheCap) {
  Backoff b;
  for (int i = 0; i < 6; ++i) (void)b.After(hours(24));
  EXPECT_EQ(b.After(hours(24)), 60s);
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(b.After(), 60s);
}

TEST(Backoff, DurationText) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  for (auto [d, want] : {Case{1s, "1s"},
                         {2s, "2s"},
                         {32s, "32s"},
                         {59s, "59s"},
                         {60s, "1m0s"},
                         {61s, "1m1s"},
                         {3600s, "1h0m0s"},
                         {3723s, "1h2m3s"},
                         {1500ms, "1.5s"},
                         {250ms, "250ms"},
                         {0s, "0s"},
                         {nanoseconds(12), "12ns"},
                         {-1500ms, "-1.5s"},
                         {nanoseconds::min(), "-2562047h47m16.854775808s"}}) {
    SCOPED_TRACE(want);
    EXPECT_EQ(durationText(d), want);
  }
}

// Every wait a back-off gives, as the log lines show it ("retrying in 1s",
// "restarting in 1m0s").
TEST(Backoff, EveryWaitAsText) {
  struct Case {
    int failures;
    const char* want;
  };
  for (auto [failures, want] : {Case{1, "1s"},
                                {2, "2s"},
                                {3, "4s"},
                                {4, "8s"},
                                {5, "16s"},
                                {6, "32s"},
                                {7, "1m0s"},
                                {100, "1m0s"}}) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(durationText(backoffAfter(failures)), want);
  }
}

}  // namespace
}  // namespace agent
