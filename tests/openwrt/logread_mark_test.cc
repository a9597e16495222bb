/*
 * Pins down how a log collector remembers how far it has got, so that a restart can pick up from
 * there. A line reduces to a 32-bit hash and a length. Progress keeps the marks of the last eight
 * finished lines as a tail, and holds back whatever follows a submitted line that is not yet
 * accepted. The tail is then encoded as text under a versioned header and saved to a file that a
 * later start loads. The tests go in that order: mark, text format, progress, file.
 */
#include "agents/openwrt/logread/logread_mark.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace agent {
namespace {

using testsupport::readFileText;
using testsupport::splitLines;
using testsupport::StdoutCapture;
using testsupport::TempDir;
using testsupport::writeFileText;

// Order and repeats are kept, one mark per line, because tails are compared as sequences.
std::vector<LogreadLineMark> marksOf(const std::vector<std::string>& lines) {
  std::vector<LogreadLineMark> out;
  for (const std::string& line : lines) out.push_back(LogreadLineMark::Of(line));
  return out;
}

// Cuts the first 20 bytes off each captured line so that only the message is compared. substr
// throws std::out_of_range for a line shorter than that.
std::vector<std::string> logMessages(const std::string& out) {
  std::vector<std::string> log;
  for (const auto& line : splitLines(out)) log.push_back(line.substr(20));
  return log;
}

// ---- the line's mark and the file's text ----

TEST(LogreadMark, TheHashIsFnv1aOfTheLinesBytes) {
  // FNV-1a's published values: a mark means the same in every build.
  for (const auto& [text, hash] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"", 0x811c9dc5u}, {"a", 0xe40c292cu}, {"foobar", 0xbf9cf968u}}) {
    // The length is the byte count: "foobar" gives {0xbf9cf968, 6}, and the empty text gives the
    // hash's start value with length 0.
    EXPECT_EQ(LogreadLineMark::Of(text), (LogreadLineMark{hash, std::uint32_t(text.size())}))
        << text;
  }
}

TEST(LogreadMark, AFileFromAnEarlierBuildStillReads) {
  // Written once, for these four lines (a repeated line, a firewall line, a
  // line of UTF-8), and kept as it is.
  const std::vector<std::string> lines = {
      "Sun Jan  3 23:10:05 2027 daemon.info dnsmasq-dhcp[1234]: DHCPACK(br-lan) 192.168.1.5 "
      "aa:bb:cc:dd:ee:ff",
      "Sun Jan  3 23:10:05 2027 daemon.info dnsmasq-dhcp[1234]: DHCPACK(br-lan) 192.168.1.5 "
      "aa:bb:cc:dd:ee:ff",
      "Sun Jan  3 23:10:06 2027 kern.warn kernel: [ 1234.567890] DROP wan in: IN=eth1 OUT= "
      "SRC=203.0.113.7 DST=198.51.100.2 PROTO=TCP SPT=4444 DPT=22",
      "Sun Jan  3 23:10:07 2027 user.notice r\xC3\xA9seau: caf\xC3\xA9 \xE2\x9C\x93",
  };
  // Decoding and encoding again must give the same bytes, so a change to either direction shows up
  // here. The first two lines are equal, and their equal marks must both survive.
  const std::string text = readFileText(AGENT_TESTDATA_DIR "/logread-mark-v1.txt");
  auto decoded = decodeLogreadMark(text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, marksOf(lines));
  EXPECT_EQ(encodeLogreadMark(*decoded), text);
}

TEST(LogreadMark, DecodingTakesOnlyTheFormat) {
  const std::string head = std::string(kLogreadMarkHeader) + "\n";
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  for (const Case& c : std::vector<Case>{
           {head + "0f8f349e 102\n", ""},
           {head + "0F8F349E 102\n", ""},
           {head + std::string(8 * 14, '\0'), "line 2 has no line end"},
           {"", "does not begin with \"openwrt-agent logread mark 1\""},
           {"openwrt-agent logread mark 2\n0f8f349e 102\n",
            "does not begin with \"openwrt-agent logread mark 1\""},
           {head, "holds no line"},
           {head + "0f8f349e 102", "line 2 has no line end"},
           {head + "0f8f349 102\n", "line 2 is not eight hex digits, a space and a length"},
           {head + "0f8f349e0 102\n", "line 2 is not eight hex digits, a space and a length"},
           {head + "0f8f349e  102\n", "line 2 is not eight hex digits, a space and a length"},
           {head + "0f8f349e -1\n", "line 2 is not eight hex digits, a space and a length"},
           {head + "0f8f349e 4294967296\n", "line 2 is not eight hex digits, a space and a length"},
           {head + "0f8f349e 102 \n", "line 2 is not eight hex digits, a space and a length"},
           {head + "0f8f349e 102\r\n", "line 2 is not eight hex digits, a space and a length"},
           {head + "0f8f349e 1\n0f8f349e\n",
            "line 3 is not eight hex digits, a space and a length"},
           {head + std::string(9 * 11, 'x'), "line 2 has no line end"},
       }) {
    auto decoded = decodeLogreadMark(c.text);
    if (c.error.empty()) {
      // gtest evaluates the streamed operands only when the check fails, so error() is not called
      // on a value that decoded.
      EXPECT_TRUE(decoded) << c.text << ": " << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error().message(), c.error) << c.text;
    }
  }
  // Nine well-formed marks: each would decode alone, so only the limit of eight can refuse them.
  std::string nine = head;
  for (int i = 0; i < 9; ++i) nine += "00000000 1\n";
  auto decoded = decodeLogreadMark(nine);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "more than 8 lines after the first");
}

// ---- what the collector accepted ----

TEST(LogreadProgress, TheMarkPassesOnlyLinesWithEveryEarlierOneDone) {
  // Lines a..f; `waits` says which were submitted (numbered in that order),
  // then the acceptances come as given; the mark afterwards.
  struct Case {
    const char* name;
    std::string waits;  // per line: 'w' submitted, '-' left out, '|' a gap before the next
    std::vector<std::pair<std::uint64_t, std::uint64_t>> accepted;
    std::string tail;  // the lines of the mark
  };
  // In "w--w" with {0, 0}, a has number 0 and d has number 1. Accepting 0 finishes a and carries b
  // and c along, then stops at d, giving "abc". With eleven lines accepted, only the last eight, d
  // to k, remain. A gap drops what came before it: "ww|w" ends as "c".
  for (const Case& c : std::vector<Case>{
           {"nothing accepted", "www", {}, ""},
           {"left out while nothing waits", "--", {}, "ab"},
           {"in order", "www", {{0, 0}, {1, 2}}, "abc"},
           {"a later batch first", "www", {{1, 2}}, ""},
           {"a later batch first, then the first", "www", {{1, 2}, {0, 0}}, "abc"},
           {"left out behind a waiting line", "w--w", {{0, 0}}, "abc"},
           {"left out behind a waiting line, all", "w--w", {{0, 1}}, "abcd"},
           {"twice, and numbers never given", "ww", {{0, 0}, {0, 0}, {5, 9}}, "a"},
           {"a gap starts the mark again", "ww|w", {{0, 2}}, "c"},
           {"a gap while nothing waits", "-|-w", {{0, 0}}, "bc"},
           {"more than the tail", "wwwwwwwwwww", {{0, 10}}, "defghijk"},
       }) {
    SCOPED_TRACE(c.name);
    LogreadProgress p;
    std::vector<std::string> lines;
    std::uint64_t next = 0;
    for (char w : c.waits) {
      if (w == '|') {
        p.Gap();
        continue;
      }
      const std::string line(1, char('a' + lines.size()));
      lines.push_back(line);
      // Only submitted lines take a number, counting from 0 without holes. In "w--w" the last line
      // is therefore 1 and not 3, which the accepted ranges above rely on.
      const std::uint64_t n = p.Add(LogreadLineMark::Of(line), w == 'w');
      if (w == 'w') {
        EXPECT_EQ(n, next++);
      }
    }
    // The result is ignored here because some cases accept numbers that move nothing; the tail
    // alone decides.
    for (auto [first, last] : c.accepted) (void)p.Accepted(first, last);
    std::vector<std::string> want;
    for (char t : c.tail) want.emplace_back(1, t);
    EXPECT_EQ(p.Tail(), marksOf(want));
  }
}

TEST(LogreadProgress, AFloodOfLeftOutLinesCostsNoMoreThanTheTail) {
  // A firewall flood of ACCEPT lines while delivery waits: the lines behind
  // the waiting one are at most the tail's worth, and the mark is the same.
  LogreadProgress p;
  std::vector<std::string> all;
  const std::uint64_t first = p.Add(LogreadLineMark::Of("w0"), true);
  for (int i = 0; i < 10000; ++i) {
    all.push_back("accept " + std::to_string(i));
    (void)p.Add(LogreadLineMark::Of(all.back()), false);
  }
  const std::uint64_t second = p.Add(LogreadLineMark::Of("w1"), true);
  (void)p.Add(LogreadLineMark::Of("after"), false);
  // The bound of 11 is w0, eight lines kept from the flood, then w1 and "after". Without trimming,
  // 10003 entries would wait.
  EXPECT_LE(p.Waiting(), 1 + 8 + 2u);
  EXPECT_TRUE(p.Accepted(first, first));
  // Accepting w0 releases the flood behind it, which pushes w0 itself out of the tail: "accept
  // 9992" to "accept 9999" remain.
  EXPECT_EQ(p.Tail(), marksOf(std::vector<std::string>(all.end() - 8, all.end())));
  EXPECT_TRUE(p.Accepted(second, second));
  // Two more lines enter the tail of eight, so six of the flood stay, from "accept 9994" on.
  std::vector<std::string> want(all.end() - 6, all.end());
  want.push_back("w1");
  want.push_back("after");
  EXPECT_EQ(p.Tail(), marksOf(want));
}

TEST(LogreadProgress, RestoredMarkStandsUntilNewLinesAreDone) {
  LogreadProgress p;
  p.Restore(marksOf({"x", "y"}));
  EXPECT_EQ(p.Tail(), marksOf({"x", "y"}));
  // A submitted line leaves the restored tail untouched until it is accepted. It is then appended,
  // so x and y are not lost.
  const std::uint64_t n = p.Add(LogreadLineMark::Of("z"), true);
  EXPECT_EQ(p.Tail(), marksOf({"x", "y"}));
  EXPECT_TRUE(p.Accepted(n, n));
  EXPECT_EQ(p.Tail(), marksOf({"x", "y", "z"}));
}

// ---- the file ----

TEST(LogreadMarkFile, WritesWhenTheMarkMovedAndReadsItBack) {
  TempDir dir;
  const std::string path = dir / "logread.mark";
  // Capture starts before the file object exists, so the last check covers all its output: none of
  // these steps may log.
  StdoutCapture out;
  LogreadMarkFile file(path);
  EXPECT_FALSE(file.Load());  // none yet: the first start after a boot, silently
  file.Save({});
  EXPECT_FALSE(std::filesystem::exists(path));
  file.Save(marksOf({"a", "b"}));
  EXPECT_EQ(readFileText(path), encodeLogreadMark(marksOf({"a", "b"})));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same mark again writes nothing: the file gone stays gone.
  std::filesystem::remove(path);
  file.Save(marksOf({"a", "b"}));
  EXPECT_FALSE(std::filesystem::exists(path));
  file.Save(marksOf({"a", "b", "c"}));
  // A second object reads the file, which shows that the mark reached the disk and not just the
  // first object's memory.
  EXPECT_EQ(LogreadMarkFile(path).Load(), marksOf({"a", "b", "c"}));
  EXPECT_EQ(out.Finish(), "");
}

TEST(LogreadMarkFile, WhatCannotBeUsedIsLoggedAndLeftOut) {
  TempDir dir;
  // The directory "none" does not exist yet, so saving there fails until it is created further
  // down.
  const std::string bad = dir / "bad.mark", unwritable = dir / "none/logread.mark";
  writeFileText(bad, "something else\n");
  StdoutCapture out;
  EXPECT_FALSE(LogreadMarkFile(bad).Load());
  EXPECT_FALSE(LogreadMarkFile(dir.path()).Load());
  EXPECT_FALSE(LogreadMarkFile("").Load());
  LogreadMarkFile failing(unwritable);
  failing.Save(marksOf({"a"}));
  failing.Save(marksOf({"b"}));  // logged once for the series
  // Once the directory exists, the same object must save again; an earlier failure may not switch
  // it off. The new mark differs from the failed ones, and it is what the next load finds.
  std::filesystem::create_directory(dir / "none");
  failing.Save(marksOf({"c"}));
  EXPECT_EQ(LogreadMarkFile(unwritable).Load(), marksOf({"c"}));
  EXPECT_EQ(logMessages(out.Finish()),
            (std::vector<std::string>{
                "logread: mark " + bad +
                    ": does not begin with \"openwrt-agent logread mark 1\"; starting without it",
                "logread: mark " + dir.path() + ": read " + dir.path() +
                    ": is a directory; starting without it",
                "logread: mark: open " + unwritable + ".tmp: no such file or directory",
            }));
}

}  // namespace
}  // namespace agent
