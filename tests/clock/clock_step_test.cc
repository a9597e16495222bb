#include "agents/common/clock/clock_step.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"

namespace agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using testsupport::readFileText;
using testsupport::TempDir;
using testsupport::TestWallClock;
using testsupport::writeFileText;

constexpr std::int64_t kFloor = 1767225600;  // 2026-01-01T00:00:00Z

WallClock::time_point at(std::int64_t unixSeconds) {
  return WallClock::time_point(seconds(unixSeconds));
}

TEST(ClockWatch, KnowsWhenTheClockIsNotYetRight) {
  struct Case {
    const char* name;
    std::int64_t wall;  // what the wall clock reads
    bool kernelSynced;
    bool stepped;
    bool unconfirmed;
  };
  for (const Case& c : {
           Case{"synchronised, after the floor", kFloor + 86400, true, false, false},
           Case{"synchronised, yet before the floor", kFloor - 400 * 86400, true, false, true},
           Case{"not synchronised, never stepped", kFloor + 86400, false, false, true},
           Case{"not synchronised, stepped", kFloor + 86400, false, true, false},
           Case{"stepped, still before the floor", kFloor - 1, false, true, true},
           Case{"at the floor exactly", kFloor, true, false, false},
       }) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TestWallClock wall(at(c.wall));
    ClockWatch clock(io.get_executor(), {kFloor, c.kernelSynced, ""});
    if (c.stepped) clock.Stepped();
    EXPECT_EQ(clock.Unconfirmed(), c.unconfirmed);
    EXPECT_EQ(clock.Steps(), c.stepped ? 1u : 0u);
  }
}

TEST(ClockWatch, ReadsTheWallClockAgainOnlyWhenAsked) {
  asio::io_context io;
  TestWallClock wall(at(kFloor - 10));
  ClockWatch clock(io.get_executor(), {kFloor, true, ""});
  EXPECT_TRUE(clock.Unconfirmed());
  wall.Set(at(kFloor + 10));  // slewed past the floor
  EXPECT_TRUE(clock.Unconfirmed());
  clock.Refresh();
  EXPECT_FALSE(clock.Unconfirmed());
}

TEST(ClockWatch, AcceptedDatesRaiseTheFloorAndTheMarkKeepsIt) {
  TempDir dir;
  const std::string mark = dir / "clock_floor";
  asio::io_context io;
  TestWallClock wall(at(kFloor + 100));
  {
    ClockWatch clock(io.get_executor(), {kFloor, true, mark});
    clock.SawDate(0);  // an answer without a Date
    clock.SawDate(kFloor - 5);
    EXPECT_EQ(clock.Floor(), kFloor);
    clock.SawDate(kFloor + 50);
    EXPECT_EQ(clock.Floor(), kFloor + 50);
    EXPECT_FALSE(clock.Unconfirmed());
    // Small moves are not written at once...
    EXPECT_EQ(readFileText(mark), "");
    // ...a move of an hour or more is.
    clock.SawDate(kFloor + ClockWatch::kMarkStep);
    EXPECT_EQ(readClockMark(mark), kFloor + ClockWatch::kMarkStep);
    clock.SawDate(kFloor + ClockWatch::kMarkStep + 7);
    // A Date after what the wall clock reads puts it under the floor.
    EXPECT_TRUE(clock.Unconfirmed());
    clock.Stop();  // the rest at the stop
    EXPECT_EQ(readClockMark(mark), kFloor + ClockWatch::kMarkStep + 7);
  }
  // Nothing moved: the stop writes nothing.
  writeFileText(mark, "123\n");
  ClockWatch again(io.get_executor(), {kFloor, true, mark});
  again.Stop();
  EXPECT_EQ(readFileText(mark), "123\n");
}

TEST(ClockWatch, TellsEveryListenerOfAStep) {
  asio::io_context io;
  TestWallClock wall(at(kFloor + 1));
  ClockWatch clock(io.get_executor(), {kFloor, false, ""});
  int told = 0;
  bool confirmedWhenTold = false;
  clock.OnStep([&] {
    ++told;
    confirmedWhenTold = !clock.Unconfirmed();
  });
  clock.OnStep([&] { ++told; });
  clock.Stepped();
  EXPECT_EQ(told, 2);
  EXPECT_TRUE(confirmedWhenTold);
}

TEST(ClockWatch, WatchesWithoutSeeingAStepThatDidNotHappen) {
  // Stepping the machine's clock is not for a test; that the watch arms, runs
  // on the loop and ends at the stop is. (The steps themselves: the router
  // stage's clock case, in a guest whose clock may be set.)
  asio::io_context io;
  ClockWatch clock(io.get_executor(), {0, false, ""});
  ASSERT_TRUE(clock.Watch().ok());
  io.run_for(milliseconds(20));
  EXPECT_EQ(clock.Steps(), 0u);
  clock.Stop();
  io.restart();
  io.run();  // the watch's coroutine has ended: nothing is left to run
  EXPECT_EQ(clock.Steps(), 0u);
}

TEST(ClockMark, ReadsOnlyADecimalNumber) {
  TempDir dir;
  struct Case {
    const char* text;  // nullptr: no file
    std::int64_t want;
  };
  for (const Case& c : {Case{"1767225600\n", 1767225600}, Case{"42", 42}, Case{nullptr, 0},
                        Case{"", 0}, Case{"-5\n", 0}, Case{"12x\n", 0}, Case{"1e9\n", 0},
                        Case{"99999999999999999999999\n", 0}}) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    const std::string path = dir / "mark";
    std::remove(path.c_str());
    if (c.text) writeFileText(path, c.text);
    EXPECT_EQ(readClockMark(path), c.want);
  }
}

TEST(HTTPDate, ParsesOnlyTheFixedForm) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  for (const Case& c : {
           Case{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
           Case{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
           Case{"Sun, 03 Jan 2027 23:59:60 GMT", 1799020800},  // a leap second
           Case{"Sat, 29 Feb 2020 12:00:00 GMT", 1582977600},
           Case{"Sun, 06 Nov 1994 08:49:37 UTC", 0},
           Case{"Sunday, 06-Nov-94 08:49:37 GMT", 0},  // RFC 850's form: not sent any more
           Case{"Sun Nov  6 08:49:37 1994", 0},        // asctime's form
           Case{"Sun, 31 Feb 2021 08:49:37 GMT", 0},
           Case{"Sun, 06 Nox 1994 08:49:37 GMT", 0},
           Case{"Sun, 06 Nov 1994 24:49:37 GMT", 0},
           Case{"Sun, 0x Nov 1994 08:49:37 GMT", 0},
           Case{"", 0},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHTTPDate(c.text), c.want);
  }
}

}  // namespace
}  // namespace agent
