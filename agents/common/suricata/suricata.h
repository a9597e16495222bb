#pragma once
// Suricata alerts: the part of an EVE line the agent reads (suricataAlert), its
// strict decoding, and its mapping to an Event. Pure computation: no I/O, no
// logging, no shared state; safe from any thread. The only outside input is the
// clock, which the *At variants take as an argument for tests.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/base/error.h"
#include "agents/common/event/event.h"

namespace agent {

// "alert" -> "metadata" of an EVE line.
struct suricataAlertMetadata {
  std::vector<std::string> MitreTechniqueID{};  // "mitre_technique_id"
  std::vector<std::string> MitreTacticName{};   // "mitre_tactic_name"
  bool operator==(const suricataAlertMetadata&) const = default;
};

// "alert" of an EVE line.
struct suricataAlertInfo {
  std::string Action{};              // "action"
  std::int32_t SignatureID = 0;      // "signature_id"
  std::int32_t Rev = 0;              // "rev" (decoded, never mapped)
  std::string Signature{};           // "signature"
  std::string Category{};            // "category"
  std::int32_t Severity = 0;         // "severity", 1 the most severe
  suricataAlertMetadata Metadata{};  // "metadata"
  bool operator==(const suricataAlertInfo&) const = default;
};

// One EVE line as far as the agent reads it; missing members stay empty.
struct suricataAlert {
  std::string Timestamp{};  // "timestamp"
  std::string EventType{};  // "event_type"
  std::string SrcIP{};      // "src_ip"
  std::int32_t SrcPort = 0;
  std::string DestIP{};  // "dest_ip"
  std::int32_t DestPort = 0;
  std::string Proto{};        // "proto"
  std::string AppProto{};     // "app_proto"
  suricataAlertInfo Alert{};  // "alert"
  bool operator==(const suricataAlert&) const = default;
};

// Decodes one (already trimmed) EVE line. Fails with the JSON layer's message
// on a syntax error, a top-level value that is neither an object nor null, or
// a listed member of the wrong type or out of the int32 range; any failure
// means the line yields no record. Member names match without regard to case,
// other members are skipped, null leaves a field empty, and a repeated
// "alert" or "metadata" object is merged into the same record.
[[nodiscard]] std::expected<suricataAlert, Error> decodeSuricataAlert(std::string_view line);

// The event for one alert: channel "Suricata", provider "suricata", the agent's
// identity, then "@timestamp" (stored directly) and the rule, flow and ATT&CK
// keys; empty texts and empty lists are left out, integers always stored.
Event suricataAlertToEvent(const suricataAlert& a, const AgentIdentity& who);
Event suricataAlertToEvent(const suricataAlert& a, std::string_view agentID,
                           std::string_view hostOS, std::string_view computer);
// The same, with `now` as the current time for an unusable time stamp.
Event suricataAlertToEventAt(std::chrono::system_clock::time_point now, const suricataAlert& a,
                             const AgentIdentity& who);
Event suricataAlertToEventAt(std::chrono::system_clock::time_point now, const suricataAlert& a,
                             std::string_view agentID, std::string_view hostOS,
                             std::string_view computer);

// "2024-05-01T12:34:56.123456+0200" -> "2024-05-01T10:34:56.123456Z". Accepts
// only YYYY-MM-DDTh[h]:MM:SS[(.|,)digits](+|-)HHMM with a real calendar date;
// anything else gives the current time in the same form.
std::string suricataTimestampToRFC3339Nano(std::string_view ts);
std::string suricataTimestampToRFC3339Nano(std::string_view ts,
                                           std::chrono::system_clock::time_point now);

// 1 "high", 2 "medium", 3 "low", anything else "informational".
std::string suricataSeverityToLevel(int severity);

// "Command_And_Control" -> "command-and-control": '_' becomes '-', then every
// character is lower-cased by the simple Unicode mapping.
std::string normalizeSuricataTactic(std::string_view tactic);

}  // namespace agent
