#pragma once
// The wire encoding of events and heartbeats: compact JSON, object keys in
// ascending byte order, strings escaped the way the collector expects
// ("<", ">", "&", U+2028 and U+2029 as \u escapes, control characters as short
// or \u00xx escapes, invalid UTF-8 bytes replaced by a raw U+FFFD).
#include <span>
#include <string>
#include <string_view>

#include "agents/common/event/event.h"

namespace agent {

void AppendJSONString(std::string& out, std::string_view text);
void AppendEventJSON(std::string& out, const Event& event);
// A JSON array of the events, in order.
std::string EncodeEvents(std::span<const Event> events);
// {"agent.id":...,"agent.os":...}
std::string EncodeHeartbeat(std::string_view agentID, std::string_view hostOS);

}  // namespace agent
