// The EVE path from file bytes to wire bytes. The input is the content of an
// EVE file. Properties:
//  - every line that decodes to an alert passes the cheap pre-filter (the
//    filter never drops an alert);
//  - the event of every alert encodes to valid UTF-8 JSON accepted by
//    Boost.JSON;
//  - the reader finds the same alerts, in order, whatever the size of its
//    buffer, drops exactly the pieces over its limit, and counts every byte
//    it read; holding back an unfinished last line and taking it up again at
//    the next read changes nothing of that.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/common/base/utf8.h"
#include "agents/common/event/json_writer.h"
#include "agents/common/suricata/suricata.h"
#include "agents/common/suricata/suricata_eve.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using agent::fuzz::require;

// Reads the bytes in two steps, as two ticks of the follower would: the first
// may hold back an unfinished last line, the second may not.
std::vector<agent::suricataAlert> readAll(std::string_view bytes, size_t bufferSize,
                                          size_t maxPiece, std::int64_t* consumed,
                                          size_t* dropped) {
  agent::fuzz::MemFile file(bytes);
  agent::EveReader reader(bufferSize, maxPiece);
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
  *dropped = reader.Dropped();
  return alerts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = agent::fuzz::asText(data, size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1765000000));

  // The pieces the follower cuts the file into (each ends after a newline or
  // at the end), with the alert each one yields, if any.
  struct Piece {
    size_t size;
    bool newline;
    std::optional<agent::suricataAlert> alert;
  };
  std::vector<Piece> pieces;
  for (size_t pos = 0; pos < input.size();) {
    const size_t nl = input.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? input.size() : nl + 1;
    Piece piece{end - pos, nl != std::string_view::npos, std::nullopt};
    const std::string_view line = agent::utf8::TrimSpace(input.substr(pos, end - pos));
    pos = end;
    if (!line.empty()) {
      auto a = agent::decodeSuricataAlert(line);
      if (a && a->EventType == "alert") {
        require(agent::eveLineMayBeAlert(line), "the pre-filter drops an alert", line);
        std::string wire;
        agent::AppendEventJSON(wire,
                               agent::suricataAlertToEventAt(now, *a, "id", "OpenWrt", "host"));
        agent::fuzz::checkWireJSON(wire);
        piece.alert = std::move(*a);
      }
    }
    pieces.push_back(std::move(piece));
  }

  // The reader over a real descriptor: with a buffer far smaller than the
  // lines and a small limit on pieces (both picked from the input so the
  // fuzzer explores them), and with a buffer larger than the whole input.
  const size_t small = 1 + (size ? data[size - 1] % 64 : 0);
  const size_t limit = small + (size > 1 ? data[size - 2] * 4u : 0u);
  for (auto [bufferSize, maxPiece] : {std::pair{small, limit}, std::pair{size + 1, size + 1}}) {
    // A piece is dropped when its first maxPiece bytes hold no newline.
    std::vector<agent::suricataAlert> expected;
    size_t expectDropped = 0;
    for (const Piece& p : pieces) {
      if (p.newline ? p.size > maxPiece : p.size >= maxPiece) {
        ++expectDropped;
      } else if (p.alert) {
        expected.push_back(*p.alert);
      }
    }
    std::int64_t consumed = 0;
    size_t dropped = 0;
    auto got = readAll(input, bufferSize, maxPiece, &consumed, &dropped);
    require(consumed == static_cast<std::int64_t>(size), "the reader's count is not the file size",
            input);
    require(got == expected, "the reader's alerts differ from the line-by-line decoding", input);
    require(dropped == expectDropped, "the reader dropped other pieces than the long ones", input);
  }
  return 0;
}
