#pragma once
// The configuration shared by the agents: collector address and credentials,
// TLS settings, batching and heartbeat periods, the Suricata EVE path. Loaded
// once at start-up and never changed; parts copy it whole.
#include <chrono>
#include <cstdint>
#include <string>

namespace agent {

struct Config {
  std::string ServerURL;
  std::string APIKey;
  std::string AgentID;
  std::string CACertPath;
  bool InsecureSkipVerify = false;
  std::int32_t BatchSize = 0;
  std::int32_t BatchIntervalSecs = 0;
  std::int32_t HeartbeatIntervalSecs = 0;
  std::string SuricataEvePath;

  std::chrono::nanoseconds BatchInterval() const {
    return std::chrono::nanoseconds(std::int64_t{BatchIntervalSecs} * 1000000000);
  }
  std::chrono::nanoseconds HeartbeatInterval() const {
    return std::chrono::nanoseconds(std::int64_t{HeartbeatIntervalSecs} * 1000000000);
  }
};

}  // namespace agent
