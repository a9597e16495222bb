/*
 * Turns one EVE line into a typed alert record and that record into an Event. Decoding runs
 * through three nested member handlers, for the top level, "alert" and "metadata", which the JSON
 * decoder calls with each member name and which write straight into the record. Mapping starts
 * from the time stamp, converted to UTC or replaced by the given current time, then sets the
 * agent's identity, the rule and flow fields and the ATT&CK lists. The public mapping functions
 * all end in mapAlert and differ only in the form of the identity and the source of the clock.
 */
#include "agents/common/suricata/suricata.h"

#include <optional>
#include <utility>

#include "agents/common/base/utf8.h"
#include "agents/common/json/json_decode.h"

namespace agent {

namespace {

using json::KeyMatches;
// Keys and field names as string_view literals: their lengths are known
// without a strlen.
using namespace std::string_view_literals;

// Like the two handlers below, returns whether the name was one of its own, not whether the value
// was good: the results of the d calls are not looked at here, and a wrong type surfaces as the
// error of json::DecodeObject.
bool decodeMetadata(json::Decoder& d, std::string_view name, suricataAlertMetadata& m) {
  if (KeyMatches(name, "mitre_technique_id"sv)) {
    d.StringList(m.MitreTechniqueID, "alert.metadata.mitre_technique_id"sv);
  } else if (KeyMatches(name, "mitre_tactic_name"sv)) {
    d.StringList(m.MitreTacticName, "alert.metadata.mitre_tactic_name"sv);
  } else {
    return false;
  }
  return true;
}

bool decodeAlertInfo(json::Decoder& d, std::string_view name, suricataAlertInfo& a) {
  if (KeyMatches(name, "action"sv)) {
    d.String(a.Action, "alert.action"sv);
  } else if (KeyMatches(name, "signature_id"sv)) {
    d.Int32(a.SignatureID, "alert.signature_id"sv);
  } else if (KeyMatches(name, "rev"sv)) {
    d.Int32(a.Rev, "alert.rev"sv);
  } else if (KeyMatches(name, "signature"sv)) {
    d.String(a.Signature, "alert.signature"sv);
  } else if (KeyMatches(name, "category"sv)) {
    d.String(a.Category, "alert.category"sv);
  } else if (KeyMatches(name, "severity"sv)) {
    d.Int32(a.Severity, "alert.severity"sv);
  } else if (KeyMatches(name, "metadata"sv)) {
    // The handler writes into the record's existing Metadata rather than a fresh one, which is
    // what lets a repeated object merge.
    d.Object("alert.metadata"sv,
             [&](std::string_view member) { return decodeMetadata(d, member, a.Metadata); });
  } else {
    return false;
  }
  return true;
}

bool decodeTopLevel(json::Decoder& d, std::string_view name, suricataAlert& a) {
  if (KeyMatches(name, "timestamp"sv)) {
    d.String(a.Timestamp, "timestamp"sv);
  } else if (KeyMatches(name, "event_type"sv)) {
    d.String(a.EventType, "event_type"sv);
  } else if (KeyMatches(name, "src_ip"sv)) {
    d.String(a.SrcIP, "src_ip"sv);
  } else if (KeyMatches(name, "src_port"sv)) {
    d.Int32(a.SrcPort, "src_port"sv);
  } else if (KeyMatches(name, "dest_ip"sv)) {
    d.String(a.DestIP, "dest_ip"sv);
  } else if (KeyMatches(name, "dest_port"sv)) {
    d.Int32(a.DestPort, "dest_port"sv);
  } else if (KeyMatches(name, "proto"sv)) {
    d.String(a.Proto, "proto"sv);
  } else if (KeyMatches(name, "app_proto"sv)) {
    d.String(a.AppProto, "app_proto"sv);
  } else if (KeyMatches(name, "alert"sv)) {
    d.Object("alert"sv,
             [&](std::string_view member) { return decodeAlertInfo(d, member, a.Alert); });
  } else {
    return false;
  }
  return true;
}

// --- time stamps ---

// A cursor over the time stamp that reads fixed-width fields.
class fieldReader {
 public:
  explicit fieldReader(std::string_view s) : s_(s) {}

  // All or nothing: when fewer than n bytes are left or one is not a digit, the cursor stays where
  // it was and out is not written. With n at most 4 here, v cannot overflow.
  bool digits(size_t n, int& out) {
    if (p_ + n > s_.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s_[p_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    p_ += n;
    out = v;
    return true;
  }
  bool digit() const { return p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9'; }
  bool literal(char c) {
    if (p_ >= s_.size() || s_[p_] != c) return false;
    ++p_;
    return true;
  }
  // Stores which of the two characters stood there; got is written only on success.
  bool oneOf(char a, char b, char& got) {
    if (p_ >= s_.size() || (s_[p_] != a && s_[p_] != b)) return false;
    got = s_[p_++];
    return true;
  }
  bool done() const { return p_ == s_.size(); }

 private:
  std::string_view s_;
  size_t p_ = 0;
};

// The nanos count forward from unixSeconds and stay within 0..999999999, also for times before
// 1970.
struct instant {
  std::int64_t unixSeconds;
  std::int32_t nanos;
};

// The text must match to its last byte; a failure at any point gives nullopt, never a partly read
// time.
std::optional<instant> parseSuricataTimestamp(std::string_view ts) {
  fieldReader r(ts);
  // Left uninitialised: each is read only after the digits() call that fills it has succeeded,
  // since the conditions below stop at the first failure.
  int year, month, day, hour, minute, second;
  if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') ||
      !r.digits(2, day) || !r.literal('T'))
    return std::nullopt;
  // The hour takes one digit or two.
  if (!r.digits(1, hour)) return std::nullopt;
  // With "7:05:09" the cursor is already at ':' and hour stays 7; with "12:05:09" the second digit
  // makes it 1 * 10 + 2.
  if (int low; r.digit() && r.digits(1, low)) hour = hour * 10 + low;
  if (!r.literal(':') || !r.digits(2, minute) || !r.literal(':') || !r.digits(2, second))
    return std::nullopt;

  std::int32_t nanos = 0;
  char sep;
  if (r.oneOf('.', ',', sep)) {
    // A separator must be followed by at least one digit, so "56.+0200" is refused.
    if (!r.digit()) return std::nullopt;
    // Digits past the ninth are read and dropped, not rounded.
    int scale = 100000000, d;
    // ".25" adds 2 * 100000000 and 5 * 10000000, giving 250000000. The ninth digit has scale 1;
    // after it the integer division leaves 0, so further digits add nothing while the cursor still
    // moves past them to the sign.
    while (r.digit() && r.digits(1, d)) {
      nanos += d * scale;
      scale /= 10;
    }
  }

  char sign;
  int offHours, offMinutes;
  // The offset is mandatory and has no colon: "Z" and "+02:00" both fail here, as does any text
  // after the four digits.
  if (!r.oneOf('+', '-', sign) || !r.digits(2, offHours) || !r.digits(2, offMinutes) || !r.done())
    return std::nullopt;

  // ok() is the real-calendar test: month 1..12 and the day within that
  // month of that year (29 February only in a leap year).
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // A leap second written as 60 is refused. The offset limits are inclusive, so 24 hours and 60
  // minutes pass.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59 || offHours > 24 || offMinutes > 60)
    return std::nullopt;

  // The day count is widened before the multiplication, as from day 24856 (in 2038) the product no
  // longer fits 32 bits. The conversion to sys_days relies on the ok() test above.
  std::int64_t secs =
      static_cast<std::int64_t>(std::chrono::sys_days{date}.time_since_epoch().count()) * 86400 +
      hour * 3600 + minute * 60 + second;
  const std::int64_t offset = (offHours * 60 + offMinutes) * 60;
  // Local time is ahead of UTC by a positive offset, so that is subtracted: 10:00:00-0530 gains
  // 19800 seconds and becomes 15:30:00 UTC.
  secs += sign == '+' ? -offset : offset;
  return instant{secs, nanos};
}

// `setAgent` stores the identity, so that both forms of the identity reach the
// event without copying the texts into a record first.
// The event starts with the alert's own time, so that the current time is
// formatted only when the alert's is unusable.
template <class SetAgentFn>
Event mapAlert(const suricataAlert& a, std::chrono::system_clock::time_point now,
               SetAgentFn setAgent) {
  // EventType is not tested here; EveReader passes on only records whose event_type is "alert".
  const suricataAlertInfo& al = a.Alert;
  Event e =
      NewEventStamped(suricataTimestampToRFC3339Nano(a.Timestamp, now), "Suricata", "suricata");
  setAgent(e);
  // The signature ID is stored twice, as the rule's ID here and under its own name below.
  e.Set("rule.id", std::int64_t{al.SignatureID});
  e.Set("rule.title", std::string_view(al.Signature));
  e.Set("rule.level", suricataSeverityToLevel(al.Severity));
  e.Set("rule.logsource", "network/suricata");
  e.Set("rule.source", "suricata");
  e.Set("signature_id", std::int64_t{al.SignatureID});
  e.Set("category", std::string_view(al.Category));
  e.Set("severity", std::int64_t{al.Severity});
  e.Set("action", std::string_view(al.Action));
  e.Set("src_ip", std::string_view(a.SrcIP));
  e.Set("src_port", std::int64_t{a.SrcPort});
  e.Set("dest_ip", std::string_view(a.DestIP));
  e.Set("dest_port", std::int64_t{a.DestPort});
  e.Set("proto", std::string_view(a.Proto));
  e.Set("app_proto", std::string_view(a.AppProto));
  if (!al.Metadata.MitreTechniqueID.empty())
    e.Set("rule.attack_techniques", al.Metadata.MitreTechniqueID);
  // Tactics are normalised into a new list because the alert is const; technique IDs above go in
  // as they came.
  if (!al.Metadata.MitreTacticName.empty()) {
    std::vector<std::string> tactics;
    tactics.reserve(al.Metadata.MitreTacticName.size());
    for (const std::string& t : al.Metadata.MitreTacticName)
      tactics.push_back(normalizeSuricataTactic(t));
    e.Set("rule.attack_tactics", std::move(tactics));
  }
  return e;
}

}  // namespace

std::expected<suricataAlert, Error> decodeSuricataAlert(std::string_view line) {
  suricataAlert a;
  Error err = json::DecodeObject(
      line, [&](json::Decoder& d, std::string_view name) { return decodeTopLevel(d, name, a); });
  // A record partly filled before the error is dropped with it.
  if (err) return std::unexpected(std::move(err));
  return a;
}

std::string suricataTimestampToRFC3339Nano(std::string_view ts,
                                           std::chrono::system_clock::time_point now) {
  if (auto t = parseSuricataTimestamp(ts)) return FormatTimestamp(t->unixSeconds, t->nanos);
  return FormatTimestamp(now);
}

std::string suricataTimestampToRFC3339Nano(std::string_view ts) {
  return suricataTimestampToRFC3339Nano(ts, std::chrono::system_clock::now());
}

// A line without a severity leaves the field 0 and so becomes "informational".
std::string suricataSeverityToLevel(int severity) {
  switch (severity) {
    case 1: return "high";
    case 2: return "medium";
    case 3: return "low";
    default: return "informational";
  }
}

std::string normalizeSuricataTactic(std::string_view tactic) {
  std::string dashed(tactic);
  bool ascii = true;
  // Working on single bytes cannot damage UTF-8 text, because the bytes of a multi-byte character
  // are all 0x80 or above and are left alone.
  for (char& c : dashed) {
    if (c == '_') {
      c = '-';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));  // what ToLower does with ASCII
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
    }
  }
  // Pure ASCII is finished after the loop; only other text pays for the Unicode pass.
  return ascii ? dashed : utf8::ToLower(dashed);
}

// Only the SetAgent call differs between the two forms, so a field added in mapAlert reaches both.
Event suricataAlertToEventAt(std::chrono::system_clock::time_point now, const suricataAlert& a,
                             const AgentIdentity& who) {
  return mapAlert(a, now, [&](Event& e) { e.SetAgent(who); });
}

Event suricataAlertToEventAt(std::chrono::system_clock::time_point now, const suricataAlert& a,
                             std::string_view agentID, std::string_view hostOS,
                             std::string_view computer) {
  return mapAlert(a, now, [&](Event& e) { e.SetAgent(agentID, hostOS, computer); });
}

Event suricataAlertToEvent(const suricataAlert& a, const AgentIdentity& who) {
  return suricataAlertToEventAt(std::chrono::system_clock::now(), a, who);
}

Event suricataAlertToEvent(const suricataAlert& a, std::string_view agentID,
                           std::string_view hostOS, std::string_view computer) {
  return suricataAlertToEventAt(std::chrono::system_clock::now(), a, agentID, hostOS, computer);
}

}  // namespace agent
