/*
 * Turns the agent's JSON configuration text into a checked OpenWRTConfig, or into an error that
 * names the file. loadConfig only reads the file and passes the text to decodeConfig, so both
 * entry points apply the same rules. Decoding fills a fresh record, then the checks run, and the
 * defaults come last, so no caller receives a partly completed record. StatusFile is separate: it
 * works out a path from the loaded record on demand.
 */
#include "agents/openwrt/config/config.h"

#include "agents/common/base/file.h"
#include "agents/common/json/json_decode.h"

namespace agent {

namespace {

// Decodes the flat configuration object into `cfg` (all fields start zero).
Error decodeMembers(std::string_view text, OpenWRTConfig& cfg) {
  return json::DecodeObject(text, [&](json::Decoder& d, std::string_view name) {
    using json::KeyMatches;
    if (KeyMatches(name, "server_url")) {
      d.String(cfg.ServerURL, "server_url");
    } else if (KeyMatches(name, "api_key")) {
      d.String(cfg.APIKey, "api_key");
    } else if (KeyMatches(name, "agent_id")) {
      d.String(cfg.AgentID, "agent_id");
    } else if (KeyMatches(name, "ca_cert_path")) {
      d.String(cfg.CACertPath, "ca_cert_path");
    } else if (KeyMatches(name, "insecure_skip_verify")) {
      d.Bool(cfg.InsecureSkipVerify, "insecure_skip_verify");
    } else if (KeyMatches(name, "batch_size")) {
      d.Int32(cfg.BatchSize, "batch_size");
    } else if (KeyMatches(name, "batch_interval_seconds")) {
      d.Int32(cfg.BatchIntervalSecs, "batch_interval_seconds");
    } else if (KeyMatches(name, "heartbeat_interval_seconds")) {
      d.Int32(cfg.HeartbeatIntervalSecs, "heartbeat_interval_seconds");
    } else if (KeyMatches(name, "suricata_eve_path")) {
      d.String(cfg.SuricataEvePath, "suricata_eve_path");
    } else if (KeyMatches(name, "enable_logread")) {
      d.Bool(cfg.EnableLogread, "enable_logread");
    } else if (KeyMatches(name, "logread_skip_fw_accept")) {
      // Kept optional so that a missing key stays distinct from an explicit false; a plain bool
      // would lose that before SkipFwAccept() can apply its default of true.
      d.OptionalBool(cfg.LogreadSkipFwAccept, "logread_skip_fw_accept");
    } else if (KeyMatches(name, "logread_fw4_verdicts")) {
      d.Bool(cfg.LogreadFw4Verdicts, "logread_fw4_verdicts");
    } else if (KeyMatches(name, "status_path")) {
      d.OptionalString(cfg.StatusPath, "status_path");
    } else if (KeyMatches(name, "logread_mark_path")) {
      d.String(cfg.LogreadMarkPath, "logread_mark_path");
    } else if (KeyMatches(name, "heartbeat_status")) {
      d.Bool(cfg.HeartbeatStatus, "heartbeat_status");
    } else {
      // No field took this name, and its value has not been read from the decoder.
      return false;
    }
    return true;
  });
}

}  // namespace

std::string OpenWRTConfig::StatusFile(std::string_view statePath) const {
  // Tests whether the setting is present, not whether it has text: an explicit empty path must
  // come back empty instead of falling through to the default.
  if (StatusPath) return *StatusPath;
  const std::size_t slash = statePath.rfind('/');
  if (slash == std::string_view::npos) return "status.json";
  // The slash is kept: "/var/lib/state.json" has its last slash at index 8, so the first 9
  // characters give "/var/lib/status.json". A state file in the root directory gives
  // "/status.json".
  return std::string(statePath.substr(0, slash + 1)) + "status.json";
}

std::expected<OpenWRTConfig, Error> loadConfig(const std::string& path) {
  auto data = readFile(path);
  if (!data) return std::unexpected(Error::Wrap(cat("reading config ", path, ": "), data.error()));
  return decodeConfig(*data, path);
}

std::expected<OpenWRTConfig, Error> decodeConfig(std::string_view text, const std::string& path) {
  OpenWRTConfig cfg;
  if (Error e = decodeMembers(text, cfg))
    return std::unexpected(Error::Wrap(cat("parsing config ", path, ": "), std::move(e)));
  if (cfg.ServerURL.empty() || cfg.APIKey.empty() || cfg.AgentID.empty())
    return std::unexpected(
        Error(cat("config ", path, ": server_url, api_key, and agent_id are all required")));
  // The key goes into a header line: a CR or LF would end it and let the
  // rest of the key add headers of its own, so no control character but
  // the tab is taken (net/http's rule for a header value).
  for (std::size_t i = 0; i < cfg.APIKey.size(); ++i) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control character
    // below 0x20; the cast keeps bytes from 0x80 up acceptable.
    const auto b = static_cast<unsigned char>(cfg.APIKey[i]);
    if ((b < 0x20 && b != '\t') || b == 0x7f)
      return std::unexpected(
          Error(cat("config ", path, ": api_key holds a control character (byte ", i + 1,
                    "), which an HTTP header cannot carry")));
  }
  // The limit itself is accepted: 10000 passes and 10001 fails. Negative values also pass here and
  // get the default below.
  if (cfg.BatchSize > kMaxBatchSize)
    return std::unexpected(Error(cat("config ", path, ": batch_size ", cfg.BatchSize,
                                     " is above the limit of ", kMaxBatchSize)));
  // The fields start at zero, so a missing key and an explicit zero look the same; both, like
  // negative values, take the default.
  if (cfg.BatchSize <= 0) cfg.BatchSize = 100;
  if (cfg.BatchIntervalSecs <= 0) cfg.BatchIntervalSecs = 5;
  if (cfg.HeartbeatIntervalSecs <= 0) cfg.HeartbeatIntervalSecs = 30;
  cfg.LogreadSkipFwAccept = cfg.SkipFwAccept();  // the loaded record holds the value in use
  return cfg;
}

}  // namespace agent
