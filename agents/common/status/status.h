#pragma once
// What the agent tells about itself: counters kept where things happen (one
// increment on the loop, nothing more), and the status file and heartbeat
// members made from them. The status holds no secret: no key, no URL
// credentials, only counts, times and the last error's text.
//
// StatusFile runs on the agent's loop. Every 5 s it encodes the status and
// writes the file (replaced whole, through a rename) only when that changed
// since the last write; Stop() writes once more, at once. A path that
// cannot be written is logged once, "status: <error>", and the agent goes on;
// a later write that works says so once, "status: writing <path> again".
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agents/common/loop/clock.h"

namespace agent {

struct LogreadCounters {
  std::uint64_t read = 0;             // non-empty lines read from logread
  std::uint64_t shipped = 0;          // their events accepted by the collector
  std::uint64_t droppedFiltered = 0;  // firewall ACCEPT lines left out
  std::uint64_t droppedOverlong = 0;  // lines over the length limit
  std::uint64_t droppedOwn = 0;       // the agent's own lines, read back
  std::uint64_t restarts = 0;         // logread ended and was started again
  std::uint64_t gaps = 0;             // replays that lacked the place: lines may be missing
};

struct EveCounters {
  std::uint64_t read = 0;                // alert records read
  std::uint64_t shipped = 0;             // their events accepted by the collector
  std::uint64_t droppedUndecodable = 0;  // lines that may be alerts but do not decode
  std::uint64_t droppedOverlong = 0;     // lines over the length limit
  std::int64_t offset = 0;               // the read position in the EVE file
  std::int64_t fileSize = 0;             // the file's size at the last read
};

struct DeliveryCounters {
  std::int64_t pendingEvents = 0;  // in cut batches not accepted yet
  std::int64_t pendingBytes = 0;
  std::uint64_t batchesSent = 0;    // accepted
  std::uint64_t batchesFailed = 0;  // attempts that failed
  std::uint64_t handshakes = 0;     // TLS handshakes with the collector
  std::int64_t lastAccepted = 0;    // Unix seconds, 0 = never
  std::int64_t backoffSeconds = 0;  // the longest wait of a failing batch, 0 = none
  std::string lastError;            // "" = none
  std::int64_t lastErrorTime = 0;
};

// What the agent knows of the wall clock.
struct ClockCounters {
  std::int64_t floor = 0;   // Unix seconds the clock has certainly reached
  bool set = false;         // the clock is known to be right (synchronised, or stepped)
  std::uint64_t steps = 0;  // steps of the clock seen
  bool waiting = false;     // delivery waits for the clock to be set
};

struct AgentStatus {
  std::string agentID;
  std::string hostOS;
  std::string version;
  std::int64_t pid = 0;
  std::int64_t started = 0;  // Unix seconds
  std::int32_t batchIntervalSeconds = 0;
  std::optional<ClockCounters> clock;
  DeliveryCounters delivery;
  std::optional<LogreadCounters> logread;  // present when the source is enabled
  std::optional<EveCounters> suricata;
  bool tlsVerify = true;  // false: insecure_skip_verify, shown as "tls_verify":false
};

// The status as one JSON object, keys in byte order: agent.id, agent.os,
// agent.pid, agent.started, agent.version, clock (when known), delivery,
// logread, suricata, "tls_verify":false when the collector's certificate is
// not verified (no member when it is), and "time" (Unix seconds) when `now`
// is given.
std::string EncodeStatus(const AgentStatus& status, std::optional<std::int64_t> now);

// The current Unix time in seconds.
std::int64_t unixNow();

class StatusFile {
 public:
  static constexpr auto kPeriod = std::chrono::seconds(5);

  // `snapshot` gives the status as it is now; called on the loop.
  StatusFile(boost::asio::any_io_executor ex, std::string path,
             std::function<AgentStatus()> snapshot);

  // Starts the periodic write; the first one comes at once.
  void Start();
  // Stops the timer, then writes the status once more if it changed.
  void Stop();

  // The writes that reached the file, for tests.
  int Writes() const { return writes_; }

 private:
  void schedule(Clock::time_point at);
  void writeIfChanged();

  std::string path_;
  std::function<AgentStatus()> snapshot_;
  Timer timer_;
  std::string last_;  // the status last written, without its time
  bool failing_ = false;
  bool stopped_ = false;
  int writes_ = 0;
};

}  // namespace agent
