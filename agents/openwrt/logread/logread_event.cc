/*
 * Applies two independent tests to a parsed line, one for the agent's own output and one for
 * skipped firewall accepts, and copies a shipped line's fields into an event.
 */
#include "agents/openwrt/logread/logread_event.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

namespace agent {

// ---- filtering and events ----

bool shouldShipLogreadEvent(const FieldMap& fields, bool skipFwAccept) {
  if (!skipFwAccept) return true;
  // A line without a verdict differs from "ACCEPT" too, so it is shipped even while skipping is
  // on.
  return fields.Get(LogreadField::kFwAction) != std::string_view("ACCEPT");
}

Event buildLogreadEvent(const FieldMap& fields, std::string_view agentID,
                        std::string_view computer) {
  Event e = NewEvent("OpenWRTLogread", "logread");
  e.SetAgent(agentID, kHostOS, computer);
  fields.ForEach([&](std::string_view key, std::string_view value) { e.Set(key, value); });
  return e;
}

// ---- the agent's own lines ----

LogreadSelf LogreadSelf::ThisProcess() {
  LogreadSelf self;
  self.program = program_invocation_short_name;
  const pid_t parent = ::getppid();
  if (parent != 0) self.pids = {std::to_string(::getpid()), std::to_string(parent)};
  return self;
}

bool LogreadSelf::Owns(const FieldMap& fields) const {
  if (program.empty() || fields.Get(LogreadField::kProgram) != std::string_view(program))
    return false;
  if (pids.empty()) return true;
  // Once pids are known, a line with the agent's name but no pid is not taken as its own.
  const auto pid = fields.Get(LogreadField::kPid);
  return pid && std::find(pids.begin(), pids.end(), *pid) != pids.end();
}

}  // namespace agent
