#include "agents/openwrt/state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

using testsupport::readFileText;
using testsupport::writeFileText;

// A fresh directory per test, removed with everything in it.
class StateFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name = "state.json") const { return dir_ / name; }

  testsupport::TempDir dir_{"state_test"};
};

TEST_F(StateFileTest, SaveWritesTheExactLayout) {
  struct Case {
    std::int64_t offset;
    std::string want;
  };
  const Case cases[] = {
      {0, "{\n  \"suricata_offset\": 0\n}"},
      {12345, "{\n  \"suricata_offset\": 12345\n}"},
      {-1, "{\n  \"suricata_offset\": -1\n}"},
      {std::numeric_limits<std::int64_t>::max(),
       "{\n  \"suricata_offset\": 9223372036854775807\n}"},
      {std::numeric_limits<std::int64_t>::min(),
       "{\n  \"suricata_offset\": -9223372036854775808\n}"},
  };
  for (const auto& [offset, want] : cases) {
    SCOPED_TRACE(offset);
    saveState(path(), state{offset});
    EXPECT_EQ(readFileText(path()), want);
    EXPECT_FALSE(fs::exists(path() + ".tmp"));
    EXPECT_EQ(loadState(path()).SuricataOffset, offset);
  }
  saveState(path(), state{0});
  EXPECT_EQ(fs::file_size(path()), 26u);
  saveState(path(), state{12345});
  EXPECT_EQ(fs::file_size(path()), 30u);
}

TEST_F(StateFileTest, NewFileIsOwnerOnly) {
  const mode_t old = ::umask(022);
  saveState(path(), state{1});
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StateFileTest, LeftoverTemporaryFileIsTruncatedAndKeepsItsMode) {
  writeFileText(path() + ".tmp",
                "a much longer leftover from an interrupted save, far over 30 bytes");
  ASSERT_EQ(::chmod((path() + ".tmp").c_str(), 0640), 0);
  saveState(path(), state{12345});
  EXPECT_EQ(readFileText(path()), "{\n  \"suricata_offset\": 12345\n}");
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(StateFileTest, FailuresAreSilentAndLeaveTheOldFile) {
  // Missing directory: nothing is created anywhere, and the next load reads -1.
  const std::string missing = dir_ / "no/such/state.json";
  EXPECT_FALSE(saveState(missing, state{5}));
  EXPECT_FALSE(fs::exists(dir_ / "no"));
  EXPECT_EQ(loadState(missing).SuricataOffset, -1);

  // The temporary file cannot be opened: the state file keeps its content.
  saveState(path(), state{7});
  fs::create_directory(path() + ".tmp");
  EXPECT_FALSE(saveState(path(), state{8}));
  EXPECT_EQ(loadState(path()).SuricataOffset, 7);
  fs::remove(path() + ".tmp");

  // The rename fails (a directory is in the way): the temporary file goes too.
  const std::string blocked = path("blocked");
  fs::create_directories(fs::path(blocked) / "inside");
  EXPECT_FALSE(saveState(blocked, state{9}));
  EXPECT_TRUE(fs::is_directory(fs::path(blocked) / "inside"));
  EXPECT_FALSE(fs::exists(blocked + ".tmp"));
}

// The writer leaves the file alone while the offset stays what the file holds:
// a text put in its place survives until the offset moves.
TEST_F(StateFileTest, WriterWritesOnlyWhenTheOffsetMoves) {
  const auto layout = [](int n) {
    return "{\n  \"suricata_offset\": " + std::to_string(n) + "\n}";
  };
  StateWriter fresh(path(), -1);
  fresh.Set(5);
  EXPECT_EQ(readFileText(path()), layout(5));
  writeFileText(path(), "untouched");
  fresh.Set(5);
  EXPECT_EQ(readFileText(path()), "untouched");
  fresh.Set(6);
  EXPECT_EQ(readFileText(path()), layout(6));

  // Started from the file: what it already holds is not written again.
  StateWriter resumed(path(), loadState(path()).SuricataOffset);
  writeFileText(path(), "untouched");
  resumed.Set(6);
  EXPECT_EQ(readFileText(path()), "untouched");
  resumed.Set(0);
  EXPECT_EQ(readFileText(path()), layout(0));

  // A file removed meanwhile is written again, though the offset stays.
  fs::remove(path());
  resumed.Set(0);
  EXPECT_EQ(readFileText(path()), layout(0));

  // A failed write is tried again with the same offset once it can succeed.
  const fs::path later = dir_ / "later";
  StateWriter failing((later / "state.json").string(), -1);
  failing.Set(7);
  EXPECT_FALSE(fs::exists(later));
  fs::create_directory(later);
  failing.Set(7);
  EXPECT_EQ(readFileText((later / "state.json").string()), layout(7));
}

TEST_F(StateFileTest, LoadTakesAUsableOffsetOrMinusOne) {
  struct Case {
    const char* name;
    std::string content;
    std::int64_t want;
  };
  const Case cases[] = {
      {"saved layout", "{\n  \"suricata_offset\": 12345\n}", 12345},
      {"zero", R"({"suricata_offset":0})", 0},
      {"negative", R"({"suricata_offset":-42})", -42},
      {"int64 max", R"({"suricata_offset":9223372036854775807})", 9223372036854775807},
      {"name in capitals", R"({"SURICATA_OFFSET":7})", 7},
      {"name in mixed case", R"({"Suricata_Offset":8})", 8},
      {"other members ignored", R"({"x":{"suricata_offset":9},"y":[1.5],"suricata_offset":3})", 3},
      {"white space around", " \n\t{\"suricata_offset\" : 4 }\r\n ", 4},
      {"last of two integers", R"({"suricata_offset":5,"suricata_offset":7})", 7},
      // Decoding goes on past a type error and the error is ignored, so a
      // repeated member that is not an integer leaves the earlier value.
      {"integer then string", R"({"suricata_offset":5,"suricata_offset":"x"})", 5},
      {"string then integer", R"({"suricata_offset":"x","suricata_offset":5})", 5},
      {"integer then null", R"({"suricata_offset":5,"suricata_offset":null})", 5},
      {"integer then fraction", R"({"suricata_offset":5,"SURICATA_OFFSET":1.5})", 5},
      {"empty", "", -1},
      {"white space only", " \n", -1},
      {"fraction", R"({"suricata_offset":12.5})", -1},
      {"exponent", R"({"suricata_offset":1e3})", -1},
      {"integral fraction", R"({"suricata_offset":12.0})", -1},
      {"string", R"({"suricata_offset":"12345"})", -1},
      {"bool", R"({"suricata_offset":true})", -1},
      {"object", R"({"suricata_offset":{}})", -1},
      {"broken object", R"({"suricata_offset": 12345)", -1},
      {"trailing comma", R"({"suricata_offset": 12345,})", -1},
      {"text after the object", R"({"suricata_offset":1} x)", -1},
      {"above int64", R"({"suricata_offset":9223372036854775808})", -1},
      {"below int64", R"({"suricata_offset":-9223372036854775809})", -1},
      {"null", R"({"suricata_offset":null})", -1},
      {"top-level null", "null", -1},
      {"top-level array", R"([{"suricata_offset":5}])", -1},
      {"top-level number", "5", -1},
      {"missing member", R"({"offset":5})", -1},
      {"underscore missing", R"({"suricataoffset":5})", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFileText(path(), c.content);
    EXPECT_EQ(loadState(path()).SuricataOffset, c.want);
  }
}

TEST_F(StateFileTest, UnreadableFilesGiveMinusOne) {
  EXPECT_EQ(loadState(path("missing.json")).SuricataOffset, -1);
  EXPECT_EQ(loadState(dir_.path()).SuricataOffset, -1);
}

}  // namespace
}  // namespace agent
