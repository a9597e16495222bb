#pragma once
// UTF-8 decoding by the strict rules (no overlong forms, no surrogates, nothing
// above U+10FFFF) and the Unicode helpers the agent needs: simple case folding
// and lower-casing, and the White_Space property.
#include <cstdint>
#include <string>
#include <string_view>

namespace agent::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;
inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;  // kInvalid when the bytes at the start are not valid UTF-8
  size_t len;   // bytes consumed: 1 for an invalid byte
};

// Decodes the character at the start of `s` (which must not be empty).
inline Decoded Decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kInvalid, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kInvalid, 1};
    if (b0 == 0xE0 && byte(1) < 0xA0) return {kInvalid, 1};   // overlong
    if (b0 == 0xED && byte(1) >= 0xA0) return {kInvalid, 1};  // surrogate
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)),
            3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kInvalid, 1};
    if (b0 == 0xF0 && byte(1) < 0x90) return {kInvalid, 1};   // overlong
    if (b0 == 0xF4 && byte(1) >= 0x90) return {kInvalid, 1};  // above U+10FFFF
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) |
                                  ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F)),
            4};
  }
  return {kInvalid, 1};
}

inline void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Unicode simple case folding (CaseFolding.txt, status C and S).
char32_t SimpleFold(char32_t cp);
// Unicode simple lower-case mapping (UnicodeData.txt).
char32_t SimpleLower(char32_t cp);
// The White_Space property.
bool IsWhiteSpace(char32_t cp);

// True when the two texts are equal after simple case folding of every
// character; invalid bytes compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);
// Lower-cases every character by the simple mapping; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
// Removes leading and trailing White_Space characters.
std::string_view TrimSpace(std::string_view s);

}  // namespace agent::utf8
