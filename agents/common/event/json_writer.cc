#include "agents/common/event/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <variant>
#include <vector>

#include "agents/common/base/utf8.h"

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

// The most bytes a text can take encoded: every byte a six-byte \u00xx
// escape, and the quotes.
size_t textBound(std::string_view s) { return 6 * s.size() + 2; }

// Integers take at most 20 characters ("-9223372036854775808").
constexpr size_t kIntegerBound = 20;

size_t valueBound(const EventValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return textBound(*s);
  if (std::holds_alternative<std::int64_t>(v)) return kIntegerBound;
  size_t n = 2;
  for (const std::string& e : std::get<std::vector<std::string>>(v)) n += textBound(e) + 1;
  return n;
}

char* put(char* p, const char* bytes, size_t n) {
  std::memcpy(p, bytes, n);
  return p + n;
}
char* put(char* p, std::string_view bytes) { return put(p, bytes.data(), bytes.size()); }

// Writes the text in quotes at p, which has room for textBound(s) bytes, and
// returns the end. The encoders write into room made once for a whole event:
// appending piece by piece cost a call (push_back, append) per quote, comma
// and colon, which dominated on the routers.
char* putText(char* p, std::string_view s) {
  *p++ = '"';
  const char* i = s.data();
  const char* const end = i + s.size();
  const char* start = i;
  for (;;) {
    while (i < end && !kSpecial[static_cast<unsigned char>(*i)]) ++i;
    if (i == end) break;
    const auto c = static_cast<unsigned char>(*i);
    if (c >= 0x80) {
      auto [cp, len] = utf8::Decode(std::string_view(i, static_cast<size_t>(end - i)));
      if (cp == utf8::kInvalid) {
        p = put(p, start, static_cast<size_t>(i - start));
        p = put(p, "\xEF\xBF\xBD");
        i += 1;
        start = i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        p = put(p, start, static_cast<size_t>(i - start));
        p = put(p, cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += len;
        start = i;
      } else {
        i += len;
      }
      continue;
    }
    p = put(p, start, static_cast<size_t>(i - start));
    switch (c) {
      case '"': p = put(p, "\\\""); break;
      case '\\': p = put(p, "\\\\"); break;
      case '\b': p = put(p, "\\b"); break;
      case '\f': p = put(p, "\\f"); break;
      case '\n': p = put(p, "\\n"); break;
      case '\r': p = put(p, "\\r"); break;
      case '\t': p = put(p, "\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        p = put(p, esc, 6);
      }
    }
    ++i;
    start = i;
  }
  p = put(p, start, static_cast<size_t>(end - start));
  *p++ = '"';
  return p;
}

char* putValue(char* p, const EventValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return putText(p, *s);
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    // Through 32 bits when the number fits, as rule ids, ports and levels do:
    // 64-bit division is a library call on a 32-bit CPU.
    if (*i >= INT32_MIN && *i <= INT32_MAX)
      return std::to_chars(p, p + kIntegerBound, static_cast<std::int32_t>(*i)).ptr;
    return std::to_chars(p, p + kIntegerBound, *i).ptr;
  }
  const auto& list = std::get<std::vector<std::string>>(v);
  *p++ = '[';
  for (size_t k = 0; k < list.size(); ++k) {
    if (k) *p++ = ',';
    p = putText(p, list[k]);
  }
  *p++ = ']';
  return p;
}

// std::string's order (bytes as unsigned char, then length) without a call
// to memcmp for every comparison of the sort.
bool keyLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + textBound(s), [&](char* buf, size_t) {
    return static_cast<size_t>(putText(buf + old, s) - buf);
  });
}

void AppendEventJSON(std::string& out, const Event& event) {
  const auto& entries = event.entries();
  // Events hold a few dozen keys at most: sort pointers on the stack.
  std::array<const Event::Entry*, 32> small;
  std::vector<const Event::Entry*> large;
  std::span<const Event::Entry*> order;
  if (entries.size() <= small.size()) {
    order = std::span(small.data(), entries.size());
  } else {
    large.resize(entries.size());
    order = large;
  }
  size_t bound = 2;
  for (size_t k = 0; k < entries.size(); ++k) {
    order[k] = &entries[k];
    bound += 1 + textBound(entries[k].key) + 1 + valueBound(entries[k].value);
  }
  std::sort(order.begin(), order.end(),
            [](const Event::Entry* a, const Event::Entry* b) { return keyLess(a->key, b->key); });
  const size_t old = out.size();
  out.resize_and_overwrite(old + bound, [&](char* buf, size_t) {
    char* p = buf + old;
    *p++ = '{';
    for (size_t k = 0; k < order.size(); ++k) {
      if (k) *p++ = ',';
      p = putText(p, order[k]->key);
      *p++ = ':';
      p = putValue(p, order[k]->value);
    }
    *p++ = '}';
    return static_cast<size_t>(p - buf);
  });
}

std::string EncodeEvents(std::span<const Event> events) {
  std::string out;
  out.reserve(events.size() * 400 + 2);
  out.push_back('[');
  for (size_t k = 0; k < events.size(); ++k) {
    if (k) out.push_back(',');
    AppendEventJSON(out, events[k]);
  }
  out.push_back(']');
  return out;
}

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
