#pragma once
// The OpenWrt agent's configuration: the shared Config plus the logread
// switches, loaded from one flat JSON object.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents/common/base/config.h"
#include "agents/common/base/error.h"

namespace agent {

// The OS label this agent sends as "agent.os" in events and heartbeats.
inline constexpr char kHostOS[] = "openwrt";

// logread_skip_fw_accept when the file leaves it out or sets it to null.
inline constexpr bool kDefaultSkipFwAccept = true;

struct OpenWRTConfig : Config {
  bool EnableLogread = false;
  // Empty when the file leaves it out (or null); read it through
  // SkipFwAccept(), the one place that says what empty means.
  std::optional<bool> LogreadSkipFwAccept;
  // Read fw4's lower-case zone verdict prefixes ("drop wan in: ") as firewall
  // verdicts. Off unless the file says true, so that a configuration written
  // before the key existed yields the same events as before.
  bool LogreadFw4Verdicts = false;
  // The status file's path as the file says it ("status_path"): empty when
  // left out, which means "status.json" beside the state file; an empty text
  // turns the status file off. Read it through StatusFile().
  std::optional<std::string> StatusPath;
  // The logread mark's file ("logread_mark_path"): where the system log's
  // accepted lines end, so that a restarted agent ships the lines logd's ring
  // still holds from there. Empty (also when left out): none, and every
  // start follows only what is logged from then on.
  std::string LogreadMarkPath;
  // Heartbeats carry the agent's counters beside agent.id and agent.os.
  bool HeartbeatStatus = false;

  // Whether firewall ACCEPT lines are left out: the setting, or
  // kDefaultSkipFwAccept when it is empty (also in a record built by hand).
  bool SkipFwAccept() const { return LogreadSkipFwAccept.value_or(kDefaultSkipFwAccept); }
  // The status file for a state file at `statePath`; empty when it is off.
  std::string StatusFile(std::string_view statePath) const;
};

// The largest accepted batch_size: the event queue holds four batches, and
// each is reserved up front.
inline constexpr std::int32_t kMaxBatchSize = 10000;

// Reads, decodes, validates and completes the configuration file. Errors:
// "reading config <path>: <cause>", "parsing config <path>: <cause>",
// "config <path>: server_url, api_key, and agent_id are all required",
// "config <path>: batch_size <n> is above the limit of 10000".
[[nodiscard]] std::expected<OpenWRTConfig, Error> loadConfig(const std::string& path);

// The same for a configuration text already read from `path` (which only names
// the file in the error texts).
[[nodiscard]] std::expected<OpenWRTConfig, Error> decodeConfig(std::string_view text,
                                                               const std::string& path);

}  // namespace agent
