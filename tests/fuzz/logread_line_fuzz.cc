// The logread path from pipe bytes to wire bytes. The input is logread's
// output. Properties:
//  - the line reader returns the lines of the output (split at LF, one CR
//    before the LF or at the very end dropped) whatever its buffer sizes,
//    leaving out exactly the lines that do not fit and counting them;
//  - with fw4's prefixes off and on, every field the parser finds is a piece of
//    the line (but fw4's upper-cased verdict), the raw line is kept whole, an
//    fw4 direction is in, out or forward, packet fields without a verdict come
//    only from kernel lines, and the event encodes to valid UTF-8 JSON
//    accepted by Boost.JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/common/event/json_writer.h"
#include "agents/openwrt/logread/logread.h"
#include "agents/openwrt/logread/logread_parser.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using agent::fuzz::asText;
using agent::fuzz::require;

// The lines of `out` as the reader must return them: all but those that, with
// their line end, do not fit in maxSize bytes, which are counted in *dropped.
std::vector<std::string> expectedLines(std::string_view out, size_t maxSize, size_t* dropped) {
  std::vector<std::string> lines;
  *dropped = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    const size_t end = last ? out.size() : nl;
    const size_t withEnd = end - pos + (last ? 0 : 1);
    std::string_view line = out.substr(pos, end - pos);
    pos = last ? out.size() : nl + 1;
    // A line fits while it and its LF fit; the very last line also needs
    // room to see that the output ended.
    if (withEnd > maxSize || (last && withEnd == maxSize)) {
      ++*dropped;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

void checkFields(std::string_view line, const agent::FieldMap& fields, bool fw4) {
  require(fields.Raw() == line && fields.Get(agent::LogreadField::kLogreadRaw) == line,
          "the raw line is not kept whole", line);
  fields.ForEach([&](std::string_view key, std::string_view value) {
    // With fw4's prefixes the verdict is upper-cased and the invalid-state
    // drop's direction implied, so they need not be pieces of the line; they
    // are words of a fixed set.
    if (fw4 && key == "fw_action") {
      require(value == "DROP" || value == "REJECT" || value == "ACCEPT",
              "an fw4 verdict is not DROP, REJECT or ACCEPT", line);
      return;
    }
    if (fw4 && key == "fw_direction") return;  // checked below
    require(value.empty() || (value.data() >= fields.Raw().data() &&
                              value.data() + value.size() <= fields.Raw().data() + line.size()),
            "a field lies outside the line", line);
  });
  if (!fw4) return;
  if (auto dir = fields.Get(agent::LogreadField::kFwDirection))
    require(*dir == "in" || *dir == "out" || *dir == "forward",
            "fw_direction is not in, out or forward", line);
  // Packet fields without a verdict come only from the kernel's packet logs.
  if (fields.Has(agent::LogreadField::kSrcIP) && !fields.Has(agent::LogreadField::kFwAction))
    require(fields.Get(agent::LogreadField::kFacility) == std::string_view("kern") &&
                fields.Get(agent::LogreadField::kProgram) == std::string_view("kernel"),
            "packet fields without a verdict on a line that is not the kernel's", line);
}

void checkLine(std::string_view line) {
  for (const bool fw4 : {false, true}) {
    const agent::FieldMap fields = agent::parseLogreadLine(line, {.fw4Verdicts = fw4});
    checkFields(line, fields, fw4);
    (void)agent::shouldShipLogreadEvent(fields, true);
    std::string wire;
    agent::AppendEventJSON(wire, agent::buildLogreadEvent(fields, "id", "host"));
    agent::fuzz::checkWireJSON(wire);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool compiled = (agent::compileLogreadPatterns(), true);
  (void)compiled;
  const std::string_view input = asText(data, size);

  checkLine(input);  // also lines holding LF or NUL, which the reader never gives

  const size_t initial = 1 + (size ? data[0] % 64 : 0);
  const size_t maxSize = initial << (size > 1 ? data[1] % 8 : 0);
  agent::fuzz::MemFile file(input);
  agent::LogreadLineReader reader(file.fd(), initial, maxSize);
  std::vector<std::string> got;
  while (auto line = reader.Next()) {
    checkLine(*line);
    got.emplace_back(*line);
  }
  size_t dropped = 0;
  require(got == expectedLines(input, maxSize, &dropped),
          "the reader's lines differ from the output's", input);
  require(reader.Dropped() == dropped, "the reader's count of dropped lines is wrong", input);
  return 0;
}
