#include "agents/common/base/line_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agents/common/base/file.h"

namespace agent {
namespace {

using namespace std::string_literals;

// A descriptor reading `data` from its start; each read(2) gets as much as
// the buffer has room for.
UniqueFd dataFd(const std::string& data) {
  UniqueFd fd(::memfd_create("lines", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

struct Block {
  std::int64_t start;
  std::string text;
  bool operator==(const Block&) const = default;
};
void PrintTo(const Block& b, std::ostream* os) {
  *os << b.start << ":" << testing::PrintToString(b.text);
}

// What a source hands out from the start of `fd` to its end: the non-empty
// blocks, then the rest.
struct Result {
  std::vector<Block> blocks;
  Block rest;
  std::int64_t bytesRead = 0;
  bool operator==(const Result&) const = default;
};
void PrintTo(const Result& r, std::ostream* os) {
  *os << testing::PrintToString(r.blocks) << " rest " << testing::PrintToString(r.rest) << " read "
      << r.bytesRead;
}

Result readAll(LineSource& src, int fd) {
  Result r;
  src.Start(fd);
  while (auto block = src.Read()) {
    EXPECT_FALSE(src.WouldBlock());  // a blocking descriptor always has data or its end
    if (!block->empty()) r.blocks.push_back({src.BlockStart(), std::string(*block)});
  }
  EXPECT_FALSE(src.WouldBlock());
  r.rest = {src.BlockStart(), std::string(src.Rest())};
  r.bytesRead = src.BytesRead();
  return r;
}

TEST(LineSource, BlocksOfWholeLines) {
  const std::string l15(15, 'a'), l16(16, 'b');
  struct Case {
    const char* name;
    std::string data;
    Result want;
    size_t dropped;
  };
  // Buffers of 4 bytes doubling to 16: a line of 15 bytes and its LF fits.
  for (const Case& c : std::vector<Case>{
           {"empty", "", {{}, {0, ""}, 0}, 0},
           {"one line feed", "\n", {{{0, "\n"}}, {1, ""}, 1}, 0},
           {"lines per read",
            "a\nb\ncd\nefgh\n",
            {{{0, "a\nb\n"}, {4, "cd\n"}, {7, "efgh\n"}}, {12, ""}, 12},
            0},
           {"a last line without LF", "a\nbc", {{{0, "a\n"}}, {2, "bc"}, 4}, 0},
           {"CR and NUL are bytes", "a\r\n\0b\n"s, {{{0, "a\r\n"}, {3, "\0b\n"s}}, {6, ""}, 6}, 0},
           {"grows for a long line",
            "x\n" + l15 + "\ny\n",
            {{{0, "x\n"}, {2, l15 + "\n"}, {18, "y\n"}}, {20, ""}, 20},
            0},
           {"a line over the limit is dropped",
            "x\n" + l16 + "\ny\n",
            {{{0, "x\n"}, {19, "y\n"}}, {21, ""}, 21},
            1},
           {"also when it is many buffers long",
            std::string(100, 'c') + "\nz\n",
            {{{101, "z\n"}}, {103, ""}, 103},
            1},
           {"the line after a dropped one in the same read",
            l16 + "\nab\ncd\n",
            {{{17, "ab\ncd\n"}}, {23, ""}, 23},
            1},
           {"a last line that fills the largest buffer",
            "a\n" + l16,
            {{{0, "a\n"}}, {18, ""}, 18},
            1},
           {"one byte less is the rest", "a\n" + l15, {{{0, "a\n"}}, {2, l15}, 17}, 0},
           {"the end inside a dropped line",
            "a\n" + std::string(40, 'd'),
            {{{0, "a\n"}}, {42, ""}, 42},
            1},
       }) {
    SCOPED_TRACE(c.name);
    LineSource src(4, 16);
    UniqueFd fd = dataFd(c.data);
    EXPECT_EQ(readAll(src, fd.get()), c.want);
    EXPECT_EQ(src.Dropped(), c.dropped);
    EXPECT_FALSE(src.Read());
  }
}

TEST(LineSource, ByteByByteFromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  LineSource src(4, 16);
  src.Start(readEnd.get());
  std::vector<std::string> blocks;
  for (char c : "ab\n\ncd"s) {
    ASSERT_EQ(::write(writeEnd.get(), &c, 1), 1);
    auto block = src.Read();
    ASSERT_TRUE(block);
    blocks.emplace_back(*block);
  }
  writeEnd.reset();
  EXPECT_FALSE(src.Read());
  EXPECT_EQ(blocks, (std::vector<std::string>{"", "", "ab\n", "\n", "", ""}));
  EXPECT_EQ(src.Rest(), "cd");
  EXPECT_EQ(src.BlockStart(), 4);
}

TEST(LineSource, NonBlockingPipeSaysWhenItHasNothing) {
  // A read that finds nothing is an empty block with WouldBlock(), not the
  // end; what is buffered (an unfinished line, a line being dropped) stays
  // for the reads after it.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  LineSource src(4, 16);
  src.Start(readEnd.get());
  // The non-empty blocks up to the read that finds nothing.
  auto readWhatIsThere = [&] {
    std::vector<std::string> blocks;
    for (int i = 0; i < 100; ++i) {
      auto block = src.Read();
      EXPECT_TRUE(block);
      if (!block || src.WouldBlock()) break;
      if (!block->empty()) blocks.emplace_back(*block);
    }
    EXPECT_TRUE(src.WouldBlock());
    return blocks;
  };
  struct Step {
    std::string written;
    std::vector<std::string> blocks;
    std::size_t dropped;
  };
  for (const Step& step : std::vector<Step>{
           {"", {}, 0},
           {"ab", {}, 0},
           {"c\nd", {"abc\n"}, 0},
           {std::string(20, 'x'), {}, 1},  // d and these: over the limit
           {"y\ne\n", {"e\n"}, 1},
           {"f", {}, 1},
       }) {
    SCOPED_TRACE(step.written);
    if (!step.written.empty()) {
      ASSERT_EQ(::write(writeEnd.get(), step.written.data(), step.written.size()),
                static_cast<ssize_t>(step.written.size()));
    }
    EXPECT_EQ(readWhatIsThere(), step.blocks);
    EXPECT_EQ(src.Dropped(), step.dropped);
  }
  writeEnd.reset();
  EXPECT_FALSE(src.Read());
  EXPECT_FALSE(src.WouldBlock());
  EXPECT_EQ(src.Rest(), "f");
  EXPECT_EQ(src.BytesRead(), 30);
}

TEST(LineSource, StartForgetsAndTrimGivesBackTheGrownBuffer) {
  LineSource src(4, 16);
  // The first descriptor ends inside a dropped line and with a grown buffer.
  UniqueFd first = dataFd("abcdefgh\n" + std::string(20, 'x'));
  EXPECT_EQ(readAll(src, first.get()), (Result{{{0, "abcdefgh\n"}}, {29, ""}, 29}));
  EXPECT_EQ(src.Dropped(), 1u);
  EXPECT_EQ(src.BufferSize(), 16u);
  src.Trim();
  EXPECT_EQ(src.BufferSize(), 4u);
  // The next one starts afresh, at its own position, and the count goes on.
  UniqueFd second = dataFd("skip\nab\n" + std::string(17, 'y') + "\n");
  ASSERT_EQ(::lseek(second.get(), 5, SEEK_SET), 5);
  EXPECT_EQ(readAll(src, second.get()), (Result{{{0, "ab\n"}}, {21, ""}, 21}));
  EXPECT_EQ(src.Dropped(), 2u);
  EXPECT_EQ(src.Fd(), second.get());
}

TEST(LineSource, SizesBelowOneByte) {
  LineSource src(0, 0);
  EXPECT_EQ(src.BufferSize(), 1u);
  UniqueFd fd = dataFd("\nab\n\n");
  EXPECT_EQ(readAll(src, fd.get()), (Result{{{0, "\n"}, {4, "\n"}}, {5, ""}, 5}));
  EXPECT_EQ(src.Dropped(), 1u);
}

}  // namespace
}  // namespace agent
