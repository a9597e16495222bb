#pragma once
// One event: a flat map from text keys to values (texts, signed integers, lists
// of texts). An event is built by one source, then handed over whole; it
// takes no lock. The wire order of keys is fixed by the encoder (json_writer.h),
// so the map keeps entries in insertion order and has no order of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace agent {

using EventValue = std::variant<std::string, std::int64_t, std::vector<std::string>>;

// Who the agent is, as every event names it: the configured agent id, the OS
// label of the agent build and the host name read at start-up.
struct AgentIdentity {
  std::string AgentID;
  std::string HostOS;
  std::string Computer;
};

class Event {
 public:
  struct Entry {
    std::string key;
    EventValue value;
  };

  // Stores `value` under `key` unless it is absent or an empty text; an
  // earlier value under the key then stays.
  void Set(std::string_view key, std::string_view text) {
    if (!text.empty()) Store(key, std::string(text));
  }
  void Set(std::string_view key, std::string&& text) {
    if (!text.empty()) Store(key, std::move(text));
  }
  void Set(std::string_view key, const char* text) { Set(key, std::string_view(text)); }
  void Set(std::string_view key, std::int64_t number) { Store(key, number); }
  void Set(std::string_view key, int number) { Store(key, std::int64_t{number}); }
  void Set(std::string_view key, std::vector<std::string> list) { Store(key, std::move(list)); }
  void Set(std::string_view key, std::optional<EventValue> value) {
    if (!value) return;
    if (auto* s = std::get_if<std::string>(&*value); s && s->empty()) return;
    Store(key, std::move(*value));
  }

  // Stores the agent's identity unconditionally, empty texts included.
  void SetAgent(std::string_view agentID, std::string_view hostOS, std::string_view computer) {
    Store("agent.id", std::string(agentID));
    Store("agent.os", std::string(hostOS));
    Store("Computer", std::string(computer));
  }
  void SetAgent(const AgentIdentity& who) { SetAgent(who.AgentID, who.HostOS, who.Computer); }

  // Direct store, without the filter of Set; replaces any earlier value.
  void Store(std::string_view key, EventValue value);

  const EventValue* Get(std::string_view key) const;
  // The text under `key`, or nullptr when absent or not a text.
  const std::string* GetText(std::string_view key) const;
  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool operator==(const Event&) const = default;

 private:
  std::vector<Entry> entries_;
};

// "2025-03-01T12:00:00.12Z": UTC, nanoseconds with trailing zeros removed,
// no fraction at an exact second.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);
// The same form from seconds since the epoch and nanoseconds (0..999999999),
// for years -32767..32767 (std::chrono's calendar); the clock and Suricata's
// four-digit years stay far inside that.
std::string FormatTimestamp(std::int64_t unixSeconds, std::int32_t nanos);

// A new event holding "@timestamp" (now), "Channel" and "Provider".
Event NewEvent(std::string_view channel, std::string_view provider);
Event NewEventAt(std::chrono::system_clock::time_point now, std::string_view channel,
                 std::string_view provider);
// The same with "@timestamp" given, in FormatTimestamp's form, for a source
// whose records carry their own time.
Event NewEventStamped(std::string timestamp, std::string_view channel, std::string_view provider);

}  // namespace agent
