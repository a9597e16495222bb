#pragma once
// What becomes of a parsed system-log line: whether it is one of the agent's
// own (LogreadSelf), whether the skip rule drops it, and the event that is
// shipped for it. Plain code on the follower's loop; nothing here fails.
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/event/event.h"
#include "agents/openwrt/config/config.h"
#include "agents/openwrt/logread/logread_parser.h"

namespace agent {

// Whether a parsed line is shipped: false only when skipping is on (from
// OpenWRTConfig::SkipFwAccept) and "fw_action" is exactly "ACCEPT".
bool shouldShipLogreadEvent(const FieldMap& fields, bool skipFwAccept);

// The event for one shipped line: channel "OpenWRTLogread", provider
// "logread", the agent's identity, and every non-empty field.
Event buildLogreadEvent(const FieldMap& fields, std::string_view agentID,
                        std::string_view computer);

// Who the agent is in the system log. Under procd (`procd_set_param stdout 1`)
// the agent's own output goes to logd as lines of the program
// "<base name of the command>[<pid procd started>]" (procd's instance.c), so
// the follower reads them back; they are dropped, or every failed send would
// become an event that fails to send. The name is the base name of argv[0],
// which is procd's command. The pid is the agent's own (procd started it
// directly) or its parent's: a ujail or seccomp-trace wrapper is the process
// procd started, and the agent its child. In a ujail with a PID namespace the
// parent is outside it (getppid() is 0) and procd's pid cannot be known from
// inside: then every line of the agent's name is its own. procd cuts its
// ident at 31 bytes, so a name over 22 characters may lose its pid there and
// is then not recognised.
struct LogreadSelf {
  std::string program;
  std::vector<std::string> pids;  // empty: any pid

  // From program_invocation_short_name, getpid() and getppid().
  static LogreadSelf ThisProcess();
  // Whether a parsed line is one of the agent's own.
  bool Owns(const FieldMap& fields) const;
};

}  // namespace agent
