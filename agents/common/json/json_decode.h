#pragma once
// Strict JSON decoding for the agent's own files and for EVE lines.
//
// The rules, shared by the configuration file, the resume-state file and the
// Suricata alert decoder:
//  - the text must be exactly one JSON value with only white space around it,
//    and its whole syntax is checked before any field is set (Validate);
//  - member names match a key exactly or under Unicode simple case folding
//    (KeyMatches), unknown members are skipped, the last matching member wins;
//  - null leaves a field as it was (an optional becomes absent, a list empty);
//  - a value of the wrong JSON type, or a number that is not an integer
//    literal in the field's range, is a type error: the first one is kept and
//    decoding goes on, so the caller decides whether it matters;
//  - strings take the JSON escapes; bytes that are not valid UTF-8 and escaped
//    surrogates that do not pair become U+FFFD.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/error.h"

namespace agent::json {

// Text that Validate accepted: exactly one JSON value. Only Validate makes
// one, so a Reader, which checks nothing as it walks, is never given anything
// else. It views the text, which must outlive it.
class Validated {
 public:
  std::string_view Text() const { return text_; }

 private:
  explicit Validated(std::string_view text) : text_(text) {}
  friend std::expected<Validated, Error> Validate(std::string_view text);
  std::string_view text_;
};

// Checks that `text` holds exactly one JSON value. The error texts name the
// fault the way a JSON decoder does ("unexpected end of JSON input",
// "invalid character 'x' after top-level value", ...).
[[nodiscard]] std::expected<Validated, Error> Validate(std::string_view text);

enum class Kind { Null, Bool, Number, String, Array, Object };

// Walks validated text, one value at a time.
class Reader {
 public:
  explicit Reader(Validated json) : s_(json.Text()) { skipSpace(); }

  Kind Peek() const;
  void Skip();
  bool ReadBool();
  void ReadNull();
  std::string_view ReadNumber();  // the literal as written
  std::string ReadString();
  // A member's name: a view of the text when it is plain ASCII without
  // escapes, as nearly every name is, else decoded into scratch.
  std::string_view ReadName(std::string& scratch);

  // Calls fn(name) for each member of the object at the cursor; fn must
  // consume the member's value.
  template <class Fn>
  void ReadObject(Fn&& fn) {
    ++p_;  // '{'
    skipSpace();
    if (s_[p_] == '}') {
      ++p_;
      skipSpace();
      return;
    }
    std::string scratch;
    for (;;) {
      const std::string_view name = ReadName(scratch);
      ++p_;  // ":" (ReadName already skipped the white space before it)
      skipSpace();
      fn(name);
      if (s_[p_] == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      ++p_;  // '}'
      skipSpace();
      return;
    }
  }

  // Calls fn() for each element of the array at the cursor; fn must consume it.
  template <class Fn>
  void ReadArray(Fn&& fn) {
    ++p_;  // '['
    skipSpace();
    if (s_[p_] == ']') {
      ++p_;
      skipSpace();
      return;
    }
    for (;;) {
      fn();
      if (s_[p_] == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      ++p_;  // ']'
      skipSpace();
      return;
    }
  }

 private:
  void skipSpace() {
    // A byte above ' ' (nearly every one) is not white space.
    size_t p = p_;
    while (p < s_.size() && static_cast<unsigned char>(s_[p]) <= ' ' &&
           (s_[p] == ' ' || s_[p] == '\t' || s_[p] == '\n' || s_[p] == '\r'))
      ++p;
    p_ = p;
  }
  std::string_view s_;
  size_t p_ = 0;
};

// True when a member name selects `key`: equal, or equal under simple case
// folding (so "SERVER_URL" and "ſerver_url" select "server_url").
bool KeyMatches(std::string_view member, std::string_view key);

// Typed field decoding over a Reader, keeping the first type error.
class Decoder {
 public:
  explicit Decoder(Reader& r) : r_(r) {}

  void String(std::string& field, std::string_view name);
  // A string that may be left out: set by a string, left as it is by null.
  void OptionalString(std::optional<std::string>& field, std::string_view name);
  void Bool(bool& field, std::string_view name);
  void OptionalBool(std::optional<bool>& field, std::string_view name);
  void Int32(std::int32_t& field, std::string_view name);
  void Int64(std::int64_t& field, std::string_view name);
  // An array of strings; null elements become empty texts; null clears.
  void StringList(std::vector<std::string>& field, std::string_view name);

  // Decodes a nested object: onMember(name) returns true when it consumed the
  // value with this decoder, false to skip it. Null leaves everything as it is.
  template <class Fn>
  void Object(std::string_view name, Fn&& onMember) {
    Kind k = r_.Peek();
    if (k == Kind::Null) {
      r_.ReadNull();
      return;
    }
    if (k != Kind::Object) {
      typeError(k, name, "object");
      r_.Skip();  // keep the cursor on the member boundaries
      return;
    }
    r_.ReadObject([&](std::string_view member) {
      if (!onMember(member)) r_.Skip();
    });
  }

  Reader& reader() { return r_; }
  const Error& error() const { return err_; }

 private:
  template <class T>
  void integer(T& field, std::string_view name, std::string_view typeName);
  void typeError(Kind got, std::string_view name, std::string_view want,
                 std::string_view literal = {});
  Reader& r_;
  Error err_;
};

// Validates `text`, then decodes its top-level object member by member with
// onMember(decoder, name) (true when it consumed the value). A top-level null
// sets nothing; any other non-object is a type error. Returns the syntax error
// or the first type error.
template <class Fn>
[[nodiscard]] Error DecodeObject(std::string_view text, Fn&& onMember) {
  auto json = Validate(text);
  if (!json) return std::move(json).error();
  Reader r(*json);
  Decoder d(r);
  d.Object("", [&](std::string_view name) { return onMember(d, name); });
  return d.error();
}

}  // namespace agent::json
