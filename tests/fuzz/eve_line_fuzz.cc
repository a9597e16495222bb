// The EVE path from file bytes to wire bytes. The input is the content of an
// EVE file. Properties:
//  - every line that decodes to an alert passes the cheap pre-filter (the
//    filter never drops an alert);
//  - the event of every alert encodes to valid UTF-8 JSON accepted by
//    Boost.JSON;
//  - the reader finds the same alerts, in order, whatever the size of its
//    buffer, and counts every byte it read; holding back an unfinished last
//    line and taking it up again at the next read changes nothing of that.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agents/common/json_writer.h"
#include "agents/common/suricata.h"
#include "agents/common/suricata_eve.h"
#include "agents/common/utf8.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using agent::fuzz::asText;
using agent::fuzz::require;

// Reads the bytes in two steps, as two ticks of the follower would: the first
// may hold back an unfinished last line, the second may not.
std::vector<agent::suricataAlert> readAll(std::string_view bytes, size_t bufferSize,
                                          std::int64_t* consumed) {
  agent::fuzz::MemFile file(bytes);
  agent::EveReader reader(bufferSize);
  std::vector<agent::suricataAlert> alerts;
  const auto onAlert = [&](agent::suricataAlert&& a) { alerts.push_back(std::move(a)); };
  *consumed = reader.ReadToEnd(file.fd(), onAlert);
  require(*consumed + static_cast<std::int64_t>(reader.Held()) ==
              static_cast<std::int64_t>(bytes.size()),
          "read and held bytes do not add up to the file", bytes);
  require(reader.Held() == 0 ||
              bytes.substr(bytes.size() - reader.Held()).find('\n') == std::string_view::npos,
          "a held piece holds a line end", bytes);
  *consumed += reader.ReadToEnd(file.fd(), onAlert, /*mayHold=*/false);
  return alerts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = asText(data, size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1765000000));

  // Line by line, the way the follower cuts the file.
  std::vector<agent::suricataAlert> expected;
  for (size_t pos = 0; pos < input.size();) {
    size_t nl = input.find('\n', pos);
    size_t end = nl == std::string_view::npos ? input.size() : nl + 1;
    const std::string_view line = agent::utf8::TrimSpace(input.substr(pos, end - pos));
    pos = end;
    if (line.empty()) continue;
    auto a = agent::decodeSuricataAlert(line);
    if (!a || a->EventType != "alert") continue;
    require(agent::eveLineMayBeAlert(line), "the pre-filter drops an alert", line);
    std::string wire;
    agent::AppendEventJSON(wire, agent::suricataAlertToEventAt(now, *a, "id", "OpenWrt", "host"));
    agent::fuzz::checkWireJSON(wire);
    expected.push_back(std::move(*a));
  }

  // The reader over a real descriptor, with a buffer far smaller than the
  // lines (picked from the input so the fuzzer explores it) and with one
  // larger than the whole input.
  const size_t small = 1 + (size ? data[size - 1] % 64 : 0);
  for (size_t bufferSize : {small, size + 1}) {
    std::int64_t consumed = 0;
    auto got = readAll(input, bufferSize, &consumed);
    require(consumed == static_cast<std::int64_t>(size), "the reader's count is not the file size",
            input);
    require(got == expected, "the reader's alerts differ from the line-by-line decoding", input);
  }
  return 0;
}
