/*
 * Builds JSON text by appending to one output string, with no tree of values in between.
 * EncodeEvents wraps the events in an array and calls AppendEventJSON for each; that sorts
 * pointers to the entries by key and writes each value through appendValue. Keys and texts, those
 * of the heartbeat too, go through AppendJSONString, which relies on the kSpecial table to find
 * the bytes it can't copy as they are.
 */
#include "agents/common/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "agents/common/utf8.h"

namespace agent {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need attention: controls, '"', '\\', '<', '>', '&' and every byte
// of a multi-byte sequence (invalid UTF-8, U+2028, U+2029).
constexpr std::array<bool, 256> makeSpecial() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}
constexpr auto kSpecial = makeSpecial();

}  // namespace

// Plain bytes are not copied one by one: [start, i) is a run still to be written, and it is
// flushed only when a byte needs replacing. Each branch that writes a replacement must then set
// start to i, or the replaced bytes would be written again.
void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0, start = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      auto [cp, len] = utf8::Decode(s.substr(i));
      // Only one byte is consumed here, so the bytes 0xFF 0xFF give two replacement characters,
      // and a valid character right after a bad byte is still found.
      if (cp == utf8::kInvalid) {
        out.append(s.data() + start, i - start);
        out.append("\xEF\xBF\xBD");
        i += 1;
        start = i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        out.append(s.data() + start, i - start);
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += len;
        start = i;
      } else {
        // Any other valid character stays in the pending run and is copied unchanged with it.
        i += len;
      }
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

namespace {

void appendValue(std::string& out, const EventValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) {
    AppendJSONString(out, *s);
  } else if (auto* i = std::get_if<std::int64_t>(&v)) {
    // The longest std::int64_t text has 20 characters, sign included, so to_chars can't run out of
    // room and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, *i);
    out.append(buf, r.ptr);
  } else {
    const auto& list = std::get<std::vector<std::string>>(v);
    out.push_back('[');
    for (size_t k = 0; k < list.size(); ++k) {
      if (k) out.push_back(',');
      AppendJSONString(out, list[k]);
    }
    out.push_back(']');
  }
}

}  // namespace

void AppendEventJSON(std::string& out, const Event& event) {
  const auto& entries = event.entries();
  // Events hold a few dozen keys at most: sort pointers on the stack.
  std::array<const Event::Entry*, 32> small;
  std::vector<const Event::Entry*> large;
  std::span<const Event::Entry*> order;
  // Up to 32 entries are sorted without a heap allocation. The array starts uninitialised, so the
  // span covers just the slots that the loop below fills.
  if (entries.size() <= small.size()) {
    order = std::span(small.data(), entries.size());
  } else {
    large.resize(entries.size());
    order = large;
  }
  for (size_t k = 0; k < entries.size(); ++k) order[k] = &entries[k];
  // Keys compare byte by byte, so "a.b" comes before "a_b" ('.' is 0x2E, '_' is 0x5F). The sort is
  // not stable: equal keys would come out in no fixed order.
  std::sort(order.begin(), order.end(),
            [](const Event::Entry* a, const Event::Entry* b) { return a->key < b->key; });
  out.push_back('{');
  for (size_t k = 0; k < order.size(); ++k) {
    if (k) out.push_back(',');
    AppendJSONString(out, order[k]->key);
    out.push_back(':');
    appendValue(out, order[k]->value);
  }
  out.push_back('}');
}

std::string EncodeEvents(std::span<const Event> events) {
  std::string out;
  // An estimate to save reallocations, not a limit: ten events reserve 4002 bytes, and longer ones
  // let the string grow.
  out.reserve(events.size() * 400 + 2);
  out.push_back('[');
  for (size_t k = 0; k < events.size(); ++k) {
    if (k) out.push_back(',');
    AppendEventJSON(out, events[k]);
  }
  out.push_back(']');
  return out;
}

// The keys are written by hand, so they must be kept in ascending order here; nothing sorts them.
std::string EncodeHeartbeat(std::string_view agentID, std::string_view hostOS) {
  std::string out;
  out.append("{\"agent.id\":");
  AppendJSONString(out, agentID);
  out.append(",\"agent.os\":");
  AppendJSONString(out, hostOS);
  out.push_back('}');
  return out;
}

}  // namespace agent
