#include "agents/common/json/json_decode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "agents/common/base/utf8.h"

namespace agent::json {

namespace {

constexpr int kMaxDepth = 10000;

// Every white-space byte is at most ' ', which most bytes are not.
bool isSpace(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && (u == ' ' || u == '\t' || u == '\n' || u == '\r');
}
// Bytes that end a run of string content: for the validator '"', '\\' and
// the control characters (kEndsChecked), for the reader '"', '\\' and every
// byte of a multi-byte sequence (kEndsCopy). A table read is a load and a
// branch a byte, where the comparisons were three branches.
constexpr unsigned char kEndsChecked = 1, kEndsCopy = 2;
constexpr std::array<unsigned char, 256> makeRunEnds() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] |= kEndsChecked;
  for (int c = 0x80; c < 0x100; ++c) t[c] |= kEndsCopy;
  t['"'] = t['\\'] = kEndsChecked | kEndsCopy;
  return t;
}
constexpr auto kRunEnds = makeRunEnds();
// The end of the run of bytes from p on that `kind` lets through; the text is
// valid when it is called with kEndsCopy, so a closing quote ends every run.
const char* runEnd(const char* p, const char* end, unsigned char kind) {
  while (p < end && (kRunEnds[static_cast<unsigned char>(*p)] & kind) == 0) ++p;
  return p;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 'x' as a JSON decoder prints an offending byte.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\\': return "'\\\\'";
    default: break;
  }
  std::string out = "'";
  if (c >= 0x20 && c < 0x7F) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x80) {
    const char hex[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  } else {
    utf8::Append(out, c);
  }
  out.push_back('\'');
  return out;
}

// Checks the syntax in one pass. The steps return whether the text is still
// valid and keep the first fault in err_: an Error returned by every step
// (most of them succeed) cost a string and a shared pointer built and
// destroyed per value, and on the routers a call to memset for each.
class Validator {
 public:
  explicit Validator(std::string_view s) : s_(s) {}

  Error Run() {
    skipSpace();
    if (!value()) return std::move(err_);
    skipSpace();
    if (p_ < s_.size()) {
      invalid("after top-level value");
      return std::move(err_);
    }
    return {};
  }

 private:
  bool eof() {
    err_ = Error("unexpected end of JSON input");
    return false;
  }
  bool invalid(std::string_view context) {
    err_ = Error(
        cat("invalid character ", quoteChar(static_cast<unsigned char>(s_[p_])), " ", context));
    return false;
  }
  void skipSpace() {
    size_t p = p_;
    while (p < s_.size() && isSpace(s_[p])) ++p;
    p_ = p;
  }

  // Where a step of value() leaves the cursor.
  enum class Step {
    kFault,   // err_ holds the fault
    kInside,  // at the next value inside an open container
    kEnded,   // just after a value (a scalar or a whole container)
    kDone,    // the outermost value has ended
  };

  // Iterative, so that deep nesting cannot exhaust the stack. The open
  // containers are kept in a string, which holds the few levels of real
  // records without an allocation.
  bool value() {
    std::string stack;  // '{' or '['
    for (;;) {
      // Expect the start of a value.
      if (p_ >= s_.size()) return eof();
      const char c = s_[p_];
      if (c == '{' || c == '[') {
        const Step opened = open(stack, c);
        if (opened == Step::kFault) return false;
        if (opened == Step::kInside) continue;
      } else if (!scalar()) {
        return false;
      }
      const Step next = afterValue(stack);
      if (next != Step::kInside) return next == Step::kDone;
    }
  }

  // At '{' or '[': opens the container and moves to its first value, or past
  // it when it is empty.
  Step open(std::string& stack, char c) {
    if (stack.size() >= kMaxDepth) {
      err_ = Error("exceeded max depth");
      return Step::kFault;
    }
    stack.push_back(c);
    ++p_;
    skipSpace();
    if (p_ >= s_.size()) return eof(), Step::kFault;
    if (s_[p_] == (c == '{' ? '}' : ']')) {
      ++p_;
      stack.pop_back();
      return Step::kEnded;
    }
    if (c == '{' && !memberName()) return Step::kFault;
    return Step::kInside;
  }

  // After a value: closes the containers that end here, then moves to the next
  // element of the one still open.
  Step afterValue(std::string& stack) {
    for (;;) {
      if (stack.empty()) return Step::kDone;
      skipSpace();
      if (p_ >= s_.size()) return eof(), Step::kFault;
      const char t = s_[p_];
      const bool inObject = stack.back() == '{';
      if (t == (inObject ? '}' : ']')) {
        ++p_;
        stack.pop_back();
        continue;
      }
      if (t != ',') {
        return invalid(inObject ? "after object key:value pair" : "after array element"),
               Step::kFault;
      }
      ++p_;
      skipSpace();
      if (!inObject) return Step::kInside;
      if (p_ >= s_.size()) return eof(), Step::kFault;
      return memberName() ? Step::kInside : Step::kFault;
    }
  }

  // At a member's name: the string, the colon, and the space before the value.
  bool memberName() {
    if (s_[p_] != '"') return invalid("looking for beginning of object key string");
    if (!string()) return false;
    skipSpace();
    if (p_ >= s_.size()) return eof();
    if (s_[p_] != ':') return invalid("after object key");
    ++p_;
    skipSpace();
    return true;
  }

  bool scalar() {
    char c = s_[p_];
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return invalid("looking for beginning of value");
  }

  bool literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ >= s_.size()) return eof();
      if (s_[p_] != word[i])
        return invalid(cat("in literal ", word, " (expecting ", quoteChar(word[i]), ")"));
    }
    return true;
  }

  // Skips the digits at the cursor.
  void digits() {
    size_t p = p_;
    while (p < s_.size() && isDigit(s_[p])) ++p;
    p_ = p;
  }

  bool number() {
    if (s_[p_] == '-') {
      ++p_;
      if (p_ >= s_.size()) return eof();
      if (!isDigit(s_[p_])) return invalid("in numeric literal");
    }
    if (s_[p_] == '0') {
      ++p_;
    } else {
      digits();
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      if (p_ >= s_.size()) return eof();
      if (!isDigit(s_[p_])) return invalid("after decimal point in numeric literal");
      digits();
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (p_ >= s_.size()) return eof();
      if (!isDigit(s_[p_])) return invalid("in exponent of numeric literal");
      digits();
    }
    return true;
  }

  bool string() {
    ++p_;  // opening quote
    for (;;) {
      p_ = static_cast<size_t>(runEnd(s_.data() + p_, s_.data() + s_.size(), kEndsChecked) -
                               s_.data());
      if (p_ >= s_.size()) return eof();
      auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return invalid("in string literal");
      ++p_;  // the backslash
      if (p_ >= s_.size()) return eof();
      switch (s_[p_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': ++p_; break;
        case 'u':
          ++p_;
          for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ >= s_.size()) return eof();
            if (hexValue(s_[p_]) < 0) return invalid("in \\u hexadecimal character escape");
          }
          break;
        default: return invalid("in string escape code");
      }
    }
  }

  std::string_view s_;
  size_t p_ = 0;
  Error err_;
};

// Reads four hex digits at s[i..]; -1 when they are not there.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

}  // namespace

std::expected<Validated, Error> Validate(std::string_view text) {
  if (Error e = Validator(text).Run(); e.failed()) return std::unexpected(std::move(e));
  return Validated(text);
}

Kind Reader::Peek() const {
  switch (s_[p_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: return Kind::Number;
  }
}

void Reader::Skip() {
  switch (Peek()) {
    case Kind::Null: ReadNull(); return;
    case Kind::Bool: ReadBool(); return;
    case Kind::Number: ReadNumber(); return;
    case Kind::String:
    case Kind::Array:
    case Kind::Object: {
      // Strings are skipped without decoding. Containers are skipped
      // iteratively, so that deeply nested values in members nobody reads
      // cannot exhaust a small thread stack: the text is valid, so counting
      // brackets outside strings finds the end.
      size_t depth = 0;
      do {
        char c = s_[p_];
        if (c == '"') {
          ++p_;
          while (s_[p_] != '"') p_ += (s_[p_] == '\\') ? 2 : 1;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          --depth;
        }
        ++p_;
      } while (depth > 0);
      skipSpace();
      return;
    }
  }
}

bool Reader::ReadBool() {
  bool v = s_[p_] == 't';
  p_ += v ? 4 : 5;
  skipSpace();
  return v;
}

void Reader::ReadNull() {
  p_ += 4;
  skipSpace();
}

std::string_view Reader::ReadNumber() {
  size_t start = p_;
  while (p_ < s_.size() && (isDigit(s_[p_]) || s_[p_] == '-' || s_[p_] == '+' || s_[p_] == '.' ||
                            s_[p_] == 'e' || s_[p_] == 'E'))
    ++p_;
  const std::string_view lit(s_.data() + start, p_ - start);
  skipSpace();
  return lit;
}

std::string_view Reader::ReadName(std::string& scratch) {
  const char* begin = s_.data() + p_ + 1;
  const char* run = runEnd(begin, s_.data() + s_.size(), kEndsCopy);
  if (*run != '"') {
    scratch = ReadString();
    return scratch;
  }
  p_ = static_cast<size_t>(run + 1 - s_.data());
  skipSpace();
  return std::string_view(begin, static_cast<size_t>(run - begin));
}

std::string Reader::ReadString() {
  ++p_;  // opening quote
  std::string out;
  for (;;) {
    // Copy the run of plain ASCII bytes at once.
    const size_t run =
        static_cast<size_t>(runEnd(s_.data() + p_, s_.data() + s_.size(), kEndsCopy) - s_.data());
    out.append(s_.data() + p_, run - p_);
    p_ = run;
    char c = s_[p_];
    if (c == '"') {
      ++p_;
      break;
    }
    if (c != '\\') {
      utf8::Decoded d = utf8::Decode(std::string_view(s_.data() + p_, s_.size() - p_));
      if (d.cp == utf8::kInvalid) {
        utf8::Append(out, utf8::kReplacement);
      } else {
        out.append(s_.data() + p_, d.len);
      }
      p_ += d.len;
      continue;
    }
    char e = s_[p_ + 1];
    p_ += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t cp = static_cast<char32_t>(hex4(s_, p_));
        p_ += 4;
        if (cp >= 0xD800 && cp < 0xE000) {
          // A surrogate counts only as the first half of a pair followed at
          // once by an escaped second half; otherwise it becomes U+FFFD and a
          // following escape is read on its own.
          int lo = (cp < 0xDC00 && p_ + 1 < s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u')
                       ? hex4(s_, p_ + 2)
                       : -1;
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
            p_ += 6;
          } else {
            cp = utf8::kReplacement;
          }
        }
        utf8::Append(out, cp);
        break;
      }
      default: out.push_back(e); break;  // '"', '\\', '/'
    }
  }
  skipSpace();
  return out;
}

namespace {

// Whether two ASCII bytes are equal under folding, which maps A-Z to a-z.
bool asciiFoldEqual(unsigned a, unsigned b) {
  return a == b || ((a | 0x20) == (b | 0x20) && (a | 0x20) >= 'a' && (a | 0x20) <= 'z');
}

// KeyMatches past the first bytes. Byte by byte while both are ASCII; from
// the first other byte on (a character boundary in both, as all before were
// one-byte characters) the Unicode comparison decides.
[[gnu::noinline]] bool keyMatchesRest(std::string_view member, std::string_view key) {
  const size_t n = std::min(member.size(), key.size());
  for (size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(member[i]), b = static_cast<unsigned char>(key[i]);
    if ((a | b) >= 0x80) return utf8::EqualFold(member.substr(i), key.substr(i));
    if (!asciiFoldEqual(a, b)) return false;
  }
  return member.size() == key.size();
}

}  // namespace

bool KeyMatches(std::string_view member, std::string_view key) {
  // A decoder tries each member's name against key after key, and nearly all
  // of them differ in the first byte: that test comes first, with nothing to
  // set up for the rest.
  if (!member.empty() && !key.empty()) {
    const auto a = static_cast<unsigned char>(member[0]), b = static_cast<unsigned char>(key[0]);
    if ((a | b) < 0x80 && !asciiFoldEqual(a, b)) return false;
  }
  return keyMatchesRest(member, key);
}

void Decoder::typeError(Kind got, std::string_view name, std::string_view want,
                        std::string_view literal) {
  if (err_) return;
  std::string what(kindName(got));
  if (!literal.empty()) what = cat(what, " ", literal);
  err_ = Error(cat("json: cannot unmarshal ", what, " into field ", name, " of type ", want));
}

void Decoder::String(std::string& field, std::string_view name) {
  Kind k = r_.Peek();
  if (k == Kind::String) {
    field = r_.ReadString();
  } else if (k == Kind::Null) {
    r_.ReadNull();
  } else {
    typeError(k, name, "string");
    r_.Skip();
  }
}

void Decoder::OptionalString(std::optional<std::string>& field, std::string_view name) {
  if (r_.Peek() == Kind::String) {
    field = r_.ReadString();
    return;
  }
  std::string ignored;
  String(ignored, name);  // null, or a type error
}

void Decoder::Bool(bool& field, std::string_view name) {
  Kind k = r_.Peek();
  if (k == Kind::Bool) {
    field = r_.ReadBool();
  } else if (k == Kind::Null) {
    r_.ReadNull();
  } else {
    typeError(k, name, "bool");
    r_.Skip();
  }
}

void Decoder::OptionalBool(std::optional<bool>& field, std::string_view name) {
  Kind k = r_.Peek();
  if (k == Kind::Bool) {
    field = r_.ReadBool();
  } else if (k == Kind::Null) {
    r_.ReadNull();
    field.reset();
  } else {
    typeError(k, name, "bool");
    r_.Skip();
  }
}

namespace {

// An integer literal (no fraction, no exponent) within [lo, hi].
template <class T>
bool parseInteger(std::string_view lit, T& out) {
  for (const char c : lit)
    if (c == '.' || c == 'e' || c == 'E') return false;
  T v{};
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec != std::errc() || ptr != lit.data() + lit.size()) return false;
  out = v;
  return true;
}

}  // namespace

template <class T>
void Decoder::integer(T& field, std::string_view name, std::string_view typeName) {
  Kind k = r_.Peek();
  if (k == Kind::Number) {
    std::string_view lit = r_.ReadNumber();
    if (!parseInteger(lit, field)) typeError(k, name, typeName, lit);
  } else if (k == Kind::Null) {
    r_.ReadNull();
  } else {
    typeError(k, name, typeName);
    r_.Skip();
  }
}

void Decoder::Int32(std::int32_t& field, std::string_view name) { integer(field, name, "int32"); }
void Decoder::Int64(std::int64_t& field, std::string_view name) { integer(field, name, "int64"); }

void Decoder::StringList(std::vector<std::string>& field, std::string_view name) {
  Kind k = r_.Peek();
  if (k == Kind::Array) {
    field.clear();
    r_.ReadArray([&] {
      Kind ek = r_.Peek();
      if (ek == Kind::String) {
        field.push_back(r_.ReadString());
      } else {
        if (ek != Kind::Null) typeError(ek, name, "string");
        field.emplace_back();
        r_.Skip();
      }
    });
  } else if (k == Kind::Null) {
    r_.ReadNull();
    field.clear();
  } else {
    typeError(k, name, "[]string");
    r_.Skip();
  }
}

}  // namespace agent::json
