#include "agents/openwrt/state/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>

#include "agents/common/base/file.h"
#include "agents/common/json/json_decode.h"

namespace agent {

namespace {

std::string encodeState(const state& s) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, s.SuricataOffset);
  (void)ec;  // 20 characters always suffice for an int64
  std::string out = "{\n  \"suricata_offset\": ";
  out.append(digits, end);
  out.append("\n}");
  return out;
}

}  // namespace

state loadState(const std::string& path) {
  auto data = readFile(path);
  if (!data) return state{};
  return decodeState(*data);
}

state decodeState(std::string_view text) {
  state s;
  // Errors are ignored on purpose: a type error leaves the offset as it was,
  // and a syntax error sets nothing, so an unusable file reads as -1.
  (void)json::DecodeObject(text, [&](json::Decoder& d, std::string_view name) {
    if (!json::KeyMatches(name, "suricata_offset")) return false;
    d.Int64(s.SuricataOffset, "suricata_offset");
    return true;
  });
  return s;
}

bool saveState(const std::string& path, const state& s) {
  // After a power cut the file holds an offset, old or new, never nothing
  // (which would read as a first start and skip what the EVE file holds).
  return replaceFile(path, encodeState(s), 0600, Replace::kSynced).ok();
}

StateWriter::StateWriter(std::string path, std::int64_t held)
    : path_(std::move(path)), held_(held), known_(held >= 0) {}

void StateWriter::Set(std::int64_t offset) {
  if (known_ && offset == held_ && ::access(path_.c_str(), F_OK) == 0) return;
  held_ = offset;
  known_ = saveState(path_, state{offset});
}

}  // namespace agent
