#pragma once
// Turns one line of `logread` output into a field map: the raw line, and for
// lines of the usual syslog shape facility, level, program, pid and message;
// messages with a netfilter verdict word (DROP, ACCEPT, REJECT) also yield the
// packet's addresses, ports, protocol and interfaces. Pure and thread-safe
// once the patterns are compiled; it never fails. Optionally, the lower-case
// zone prefixes of OpenWrt's fw4 firewall ("drop wan in: ") count as verdicts
// too, and the kernel's packet logs of fw4's logging rules yield their packet
// fields.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent {

// The keys a field map can hold, in the order in which they are copied into an
// event. The key texts are what the collector expects (logreadFieldKey).
enum class LogreadField : std::uint8_t {
  kLogreadRaw,
  kFacility,
  kLevel,
  kProgram,
  kPid,
  kMessage,
  kFwAction,
  kSrcIP,
  kDestIP,
  kSrcPort,
  kDestPort,
  kProtocol,
  kInInterface,
  kOutInterface,
  kFwZone,
  kFwDirection,
};
inline constexpr std::size_t kLogreadFieldCount = 16;

// "LogreadRaw", "facility", "level", "program", "pid", "message", "fw_action",
// "src_ip", "dest_ip", "src_port", "dest_port", "protocol", "in_interface",
// "out_interface", "fw_zone", "fw_direction".
std::string_view logreadFieldKey(LogreadField field);
// The field named by `key` (exact, case-sensitive), or nullopt.
std::optional<LogreadField> logreadFieldByKey(std::string_view key);

// A text-to-text map over the fixed key set above. Almost every value is a
// piece of the raw line, so the map owns one copy of the line and keeps
// offsets into it: building one costs a single allocation (none for short
// lines). The values that are not (the upper-case verdict of an fw4 line, the
// direction of its invalid-state line) point at static texts. A key can be present with an empty
// value
// ("program", "message").
class FieldMap {
 public:
  // A map holding "LogreadRaw" alone.
  explicit FieldMap(std::string_view raw) : raw_(raw) {
    spans_[0] = Span{nullptr, 0, raw_.size()};
    present_ = 1;
  }

  bool Has(LogreadField f) const { return (present_ >> index(f)) & 1u; }
  std::optional<std::string_view> Get(LogreadField f) const {
    if (!Has(f)) return std::nullopt;
    return value(spans_[index(f)]);
  }
  // Lookup by key text; nullopt for absent and unknown keys.
  std::optional<std::string_view> Get(std::string_view key) const {
    auto f = logreadFieldByKey(key);
    return f ? Get(*f) : std::nullopt;
  }
  const std::string& Raw() const { return raw_; }
  // Number of keys present.
  std::size_t size() const { return static_cast<std::size_t>(std::popcount(present_)); }

  // Calls fn(key, value) for every present key, in LogreadField order.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (std::size_t i = 0; i < kLogreadFieldCount; ++i) {
      if (!((present_ >> i) & 1u)) continue;
      fn(logreadFieldKey(static_cast<LogreadField>(i)), value(spans_[i]));
    }
  }
  // The present entries, in LogreadField order; for tests and debugging.
  std::vector<std::pair<std::string_view, std::string_view>> Entries() const;

  // Stores `value`, which must lie inside Raw(), replacing any earlier value.
  void SetFromRaw(LogreadField f, std::string_view value) {
    const std::size_t pos =
        value.empty() ? 0 : static_cast<std::size_t>(value.data() - raw_.data());
    spans_[index(f)] = Span{nullptr, pos, value.size()};
    present_ |= static_cast<std::uint16_t>(1u << index(f));
  }
  // Stores a text that outlives every map (a literal), replacing any earlier value.
  void SetStatic(LogreadField f, std::string_view value) {
    spans_[index(f)] = Span{value.data(), 0, value.size()};
    present_ |= static_cast<std::uint16_t>(1u << index(f));
  }

 private:
  struct Span {
    const char* text = nullptr;  // a static value; else the value lies in raw_
    std::size_t pos = 0;
    std::size_t len = 0;
  };
  static std::size_t index(LogreadField f) { return static_cast<std::size_t>(f); }
  std::string_view value(const Span& s) const {
    return s.text ? std::string_view(s.text, s.len) : std::string_view(raw_).substr(s.pos, s.len);
  }

  std::string raw_;
  std::array<Span, kLogreadFieldCount> spans_{};
  std::uint16_t present_ = 0;
};

// How lines are read beyond the fixed rules.
struct LogreadParseOptions {
  // Also take fw4's zone prefixes as verdicts: "fw_action" then holds the
  // verdict in upper case, "fw_zone" the zone and "fw_direction" the direction:
  //   "drop|reject|accept <zone> in|out: "  in or out
  //   "drop|reject <zone> forward: "        forward (the global forward policy)
  //   "drop <zone> invalid ct state: "      out (the packet was leaving the zone)
  // And read a kernel line (facility kern, program "kernel") that logs an IP
  // packet ("IN=… OUT=… SRC=… DST=… PROTO=…") behind a prefix with no verdict,
  // as fw4's rules and redirects with `option log` write it, for the packet's
  // fields alone: no "fw_action", "fw_zone" or "fw_direction". Off, no line's
  // map changes.
  bool fw4Verdicts = false;
};

// Compiles the patterns. Called once by main at start-up, before any
// thread starts; a pattern that fails to compile ends the process through
// agentLog.Fatal. Later calls (and the first parse, if main forgot) reuse the
// compiled patterns.
void compileLogreadPatterns();

// Parses one line, given without its line end.
FieldMap parseLogreadLine(std::string_view line, LogreadParseOptions options = {});

}  // namespace agent
