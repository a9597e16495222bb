// Random mutations of real-shaped inputs fed to every parser the agent
// exposes to outside data: EVE lines, logread lines and the JSON decoder of
// its own files. Nothing may crash or read out of bounds (run under the asan
// preset), and the decoders must agree with the syntax check.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agents/common/event/json_writer.h"
#include "agents/common/json/json_decode.h"
#include "agents/common/suricata/suricata.h"
#include "agents/common/suricata/suricata_eve.h"
#include "agents/openwrt/logread/logread_parser.h"
#include "tests/support/files.h"

namespace agent {
namespace {

// Callers index the result with rng() % lines.size(), so each asserts that it is not empty before
// its loop: a zero size would divide by zero. Blank lines are left out, since an empty seed gives
// the mutations nothing to damage.
std::vector<std::string> sampleLines(const std::string& file) {
  std::vector<std::string> lines;
  std::istringstream in(testsupport::readFileText(std::string(AGENT_TESTDATA_DIR) + "/" + file));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Flips, deletes, duplicates and inserts bytes, favouring the ones that
// matter to the parsers.
std::string mutate(std::string s, std::mt19937& rng) {
  static const std::string interesting[] = {"\"",          "\\",
                                            "\\u",         "\\ud800",
                                            "\\udc00",     "{",
                                            "}",           "[",
                                            "]",           ",",
                                            ":",           "null",
                                            "-",           "1e9",
                                            ".5",          "\xff",
                                            "\xc3",        "\xe2\x80\xa8",
                                            " ",           "\t",
                                            "\n",          "\r",
                                            "=",           "SRC=",
                                            "DROP",        "[1]",
                                            "\"alert\"",   "999999999999999999999",
                                            "\"alert\":{", "\"metadata\":["};
  // One to four edits, each applied to the result of the one before, so the position is drawn
  // again from the current length.
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // pos may equal the size, meaning the end: an insert then appends and the resize changes
    // nothing, while overwriting, erasing and duplicating need a byte at pos and are skipped.
    const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng() & 0xff);
        break;
      case 1:
        if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
        break;
      case 2: s.insert(pos, interesting[rng() % std::size(interesting)]); break;
      case 3:
        // substr makes a copy first, so the insert does not read from the string it is changing,
        // and the copy stops at the end of the text. With "abcd", pos 1 and length 2 the result is
        // "abcbcd".
        if (pos < s.size()) s.insert(pos, s.substr(pos, 1 + rng() % 16));
        break;
      // Cuts the text at pos, as a half-written line would be; pos 0 leaves it empty, and after
      // that only the insert of case 2 can bring bytes back.
      case 4: s.resize(pos); break;
    }
  }
  return s;
}

TEST(Mutation, EveLinesNeverCrashTheDecoder) {
  auto lines = sampleLines("eve-sample.json");
  ASSERT_FALSE(lines.empty());
  // The fixed seed gives the same mutations on every run, so a failing line can be reproduced.
  std::mt19937 rng(20261215);
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string line = mutate(lines[rng() % lines.size()], rng);
    auto alert = decodeSuricataAlert(line);
    if (alert) {
      ++decoded;
      // Checked in one direction only: what decodes must be valid JSON, but a valid line that does
      // not decode passes.
      EXPECT_TRUE(json::Validate(line)) << line;
      Event e = suricataAlertToEvent(*alert, "id", "openwrt", "host");
      std::string out;
      AppendEventJSON(out, e);
      EXPECT_TRUE(json::Validate(out)) << out;
    }
    // The pre-filter may only skip lines that are not alerts.
    if (alert && alert->EventType == "alert") {
      EXPECT_TRUE(eveLineMayBeAlert(line)) << line;
    }
  }
  EXPECT_GT(decoded, 100);  // the mutations leave plenty of valid lines
}

TEST(Mutation, LogreadLinesNeverCrashTheParser) {
  compileLogreadPatterns();
  auto lines = sampleLines("logread-sample.txt");
  ASSERT_FALSE(lines.empty());
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::string line = mutate(lines[rng() % lines.size()], rng);
    FieldMap fields = parseLogreadLine(line);
    ASSERT_EQ(fields.Get("LogreadRaw"), std::optional<std::string_view>(line));
    // Every value is a piece of the line.
    fields.ForEach([&](std::string_view key, std::string_view value) {
      // An empty value passes, as find returns 0 for it; program is exempt, so its value need not
      // occur in the line.
      if (key != "program") {
        EXPECT_NE(line.find(value), std::string::npos) << key;
      }
    });
  }
}

TEST(Mutation, ConfigTextsNeverCrashTheDecoder) {
  const std::string base =
      R"({"server_url":"https://c","api_key":"k","agent_id":"a","batch_size":100,)"
      R"("enable_logread":true,"logread_skip_fw_accept":null,"suricata_eve_path":"/e"})";
  std::mt19937 rng(99);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = mutate(base, rng);
    std::string s;
    bool b = false;
    std::optional<bool> ob;
    std::int32_t n = 0;
    Error err = json::DecodeObject(text, [&](json::Decoder& d, std::string_view name) {
      if (json::KeyMatches(name, "server_url"))
        d.String(s, "server_url");
      else if (json::KeyMatches(name, "enable_logread"))
        d.Bool(b, "enable_logread");
      else if (json::KeyMatches(name, "logread_skip_fw_accept"))
        d.OptionalBool(ob, "skip");
      else if (json::KeyMatches(name, "batch_size"))
        d.Int32(n, "batch_size");
      else
        return false;
      return true;
    });
    // A valid text is allowed to fail as well, for example when 999999999999999999999 lands in
    // batch_size and no longer fits 32 bits, so only the invalid ones have a required outcome.
    if (!json::Validate(text)) {
      EXPECT_TRUE(err) << text;
    }
  }
}

}  // namespace
}  // namespace agent
