#pragma once
// Errors as values. An Error is either empty (success) or holds a message and,
// when it wraps another error, that cause. Messages are built by prefixing:
// Wrap("reading config agent.json: ", cause) keeps the cause and its text.
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace agent {

// [[nodiscard]]: an error dropped on the floor is a bug; a call whose error
// really does not matter says so with a (void) cast.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  // A new error whose text is `prefix` followed by the cause's text.
  static Error Wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // ok(): nothing failed; failed(): there is a message. New code reads these;
  // the conversion to bool (true when failed) remains for the older callers.
  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  bool failed_ = false;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

namespace detail {
inline void appendOne(std::string& out, std::string_view s) { out.append(s); }
inline void appendOne(std::string& out, const char* s) { out.append(s); }
inline void appendOne(std::string& out, const std::string& s) { out.append(s); }
inline void appendOne(std::string& out, char c) { out.push_back(c); }
inline void appendOne(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void appendOne(std::string& out, T v) {
  out.append(std::to_string(v));
}
inline void appendOne(std::string& out, const Error& e) { out.append(e.message()); }
}  // namespace detail

// Concatenates texts, integers (decimal), booleans (true/false) and error
// messages: the %s, %d and %v of the agent's message formats.
template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  (detail::appendOne(out, args), ...);
  return out;
}

}  // namespace agent
