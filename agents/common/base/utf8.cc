/*
 * Compares, lower-cases and trims UTF-8 text one character at a time, stepping by the length
 * Decode reports. ASCII letters are mapped by arithmetic, other characters through tables searched
 * by lookup. Invalid bytes don't stop the work: each function has its own way of treating them.
 */
#include "agents/common/base/utf8.h"

#include <algorithm>
#include <iterator>

namespace agent::utf8 {

namespace {

struct CaseMapping {
  char32_t from, to;
};

#include "agents/common/base/unicode_tables.inc"

// Binary search, so the table must be sorted by `from` in ascending order. A character without an
// entry maps to itself.
template <size_t N>
char32_t lookup(const CaseMapping (&table)[N], char32_t cp) {
  auto it = std::lower_bound(std::begin(table), std::end(table), cp,
                             [](const CaseMapping& m, char32_t c) { return m.from < c; });
  return (it != std::end(table) && it->from == cp) ? it->to : cp;
}

}  // namespace

char32_t SimpleFold(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return lookup(kSimpleFold, cp);
}

char32_t SimpleLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return lookup(kSimpleLower, cp);
}

bool IsWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Decoded x = Decode(a.substr(i)), y = Decode(b.substr(j));
    if (x.cp == kInvalid || y.cp == kInvalid) {
      // An invalid byte matches only the same invalid byte; Decode consumes one byte for it, so
      // comparing one is enough.
      if (x.cp != y.cp || a[i] != b[j]) return false;
    } else if (x.cp != y.cp && SimpleFold(x.cp) != SimpleFold(y.cp)) {
      return false;
    }
    // The indexes move separately because characters that fold alike can differ in length: the
    // Kelvin sign U+212A takes three bytes, "k" one.
    i += x.len;
    j += y.len;
  }
  return i == a.size() && j == b.size();
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    Decoded d = Decode(s.substr(i));
    // An invalid byte grows to the three bytes of U+FFFD, so the result can outgrow the reserved
    // size.
    Append(out, d.cp == kInvalid ? kReplacement : SimpleLower(d.cp));
    i += d.len;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // Leading: decode forward.
  size_t start = 0;
  while (start < s.size()) {
    Decoded d = Decode(s.substr(start));
    if (d.cp == kInvalid || !IsWhiteSpace(d.cp)) break;
    start += d.len;
  }
  // Trailing: find the start of the last character by stepping back over
  // continuation bytes, then check that it decodes to exactly those bytes.
  size_t end = s.size();
  while (end > start) {
    size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    Decoded d = Decode(s.substr(k, end - k));
    // The length check stops at stray continuation bytes: for 0x20 0x80, k steps back to the
    // space, which decodes to one byte of two, so both stay.
    if (d.cp == kInvalid || d.len != end - k || !IsWhiteSpace(d.cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace agent::utf8
