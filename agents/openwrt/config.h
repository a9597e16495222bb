#pragma once
// The OpenWrt agent's configuration: the shared Config plus the logread
// switches, loaded from one flat JSON object.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents/common/config.h"
#include "agents/common/error.h"

namespace agent {

// The OS label this agent sends as "agent.os" in events and heartbeats.
inline constexpr char kHostOS[] = "openwrt";

struct OpenWRTConfig : Config {
  bool EnableLogread = false;
  // Absent in the file means true: loadConfig and decodeConfig always fill
  // it. shouldShipLogreadEvent reads an empty one as "keep ACCEPT lines",
  // which only a record built by hand (in tests) can reach.
  std::optional<bool> LogreadSkipFwAccept;
  // Read fw4's lower-case zone verdict prefixes ("drop wan in: ") as firewall
  // verdicts. Off unless the file says true, so that a configuration written
  // before the key existed yields the same events as before.
  bool LogreadFw4Verdicts = false;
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
