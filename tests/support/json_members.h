#pragma once
// Test support: the top-level members of one compact JSON object, each value
// kept as its JSON text ("\"abc\"", "42", "[\"a\",\"b\"]"), so tests can check
// an event field by field without a JSON library. Header-only; meant for the
// collector's "event <json>" lines, not for arbitrary input.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

namespace detail {

// The end of the JSON string that starts at s[i] (a quotation mark).
inline size_t endOfString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at s[i].
inline size_t endOfValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return endOfString(s, i);
  int depth = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      i = endOfString(s, i);
      if (i == std::string_view::npos) return i;
      --i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return depth == 0 ? i : std::string_view::npos;
}

inline void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
}

}  // namespace detail

// Member name (escapes kept as written) -> value text; nullopt when the text
// is not one object in the expected shape.
inline std::optional<std::map<std::string, std::string>> jsonMembers(std::string_view s) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  detail::skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  detail::skipSpace(s, i);
  if (i < s.size() && s[i] == '}') return out;
  for (;;) {
    detail::skipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    const size_t keyEnd = detail::endOfString(s, i);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    std::string key(s.substr(i + 1, keyEnd - i - 2));
    i = keyEnd;
    detail::skipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    detail::skipSpace(s, i);
    const size_t valueEnd = detail::endOfValue(s, i);
    if (valueEnd == std::string_view::npos) return std::nullopt;
    std::string value(s.substr(i, valueEnd - i));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\n')) value.pop_back();
    out[key] = std::move(value);
    i = valueEnd;
    detail::skipSpace(s, i);
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '}') return out;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

}  // namespace testsupport
