/*
 * Turns a snapshot of the agent's counters into one JSON object and keeps a file in step with it.
 * Each timer tick takes a snapshot, encodes it without the time, and compares that text with the
 * one last written. Only a difference leads to a write, and the handler then arms the next tick.
 * Stop() ends that chain and makes the last comparison itself.
 */
#include "agents/common/status/status.h"

#include <chrono>
#include <utility>

#include "agents/common/base/file.h"
#include "agents/common/base/log.h"
#include "agents/common/event/json_writer.h"
#include "agents/common/loop/loop.h"

namespace agent {

namespace {

// Writes "key":value pairs of one object, a comma before all but the first.
class Members {
 public:
  // The braces follow the object's lifetime, so a nested Members must be destroyed before its
  // parent adds another key; the blocks in EncodeStatus see to that.
  explicit Members(std::string& out) : out_(out) { out_.push_back('{'); }
  ~Members() { out_.push_back('}'); }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  // Leaves the text ending in a colon, so the caller must append exactly one value to the returned
  // string: flag("set", true) as first member gives {"set":true.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    AppendJSONString(out_, name);
    out_.push_back(':');
    return out_;
  }
  void number(std::string_view name, std::int64_t v) { key(name).append(std::to_string(v)); }
  void number(std::string_view name, std::uint64_t v) { key(name).append(std::to_string(v)); }
  void text(std::string_view name, std::string_view v) { AppendJSONString(key(name), v); }
  void flag(std::string_view name, bool v) { key(name).append(v ? "true" : "false"); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string EncodeStatus(const AgentStatus& s, std::optional<std::int64_t> now) {
  std::string out;
  out.reserve(640);
  {
    // The enclosing block ends before the return, so that the closing brace is in `out` when it is
    // handed back.
    Members top(out);
    top.text("agent.id", s.agentID);
    top.text("agent.os", s.hostOS);
    top.number("agent.pid", s.pid);
    top.number("agent.started", s.started);
    top.text("agent.version", s.version);
    if (s.clock) {
      const ClockCounters& c = *s.clock;
      top.key("clock");
      Members m(out);
      m.number("floor", c.floor);
      m.flag("set", c.set);
      m.number("steps", c.steps);
      m.flag("waiting", c.waiting);
    }
    {
      const DeliveryCounters& d = s.delivery;
      top.key("delivery");
      Members m(out);
      m.number("backoff_seconds", d.backoffSeconds);
      // The field is 32 bits wide and would fit both number() overloads equally well; the explicit
      // widening picks the signed one.
      m.number("batch_interval_seconds", std::int64_t{s.batchIntervalSeconds});
      m.number("batches_failed", d.batchesFailed);
      m.number("batches_sent", d.batchesSent);
      m.number("handshakes", d.handshakes);
      m.number("last_accepted", d.lastAccepted);
      m.text("last_error", d.lastError);
      m.number("last_error_time", d.lastErrorTime);
      m.number("pending_bytes", d.pendingBytes);
      m.number("pending_events", d.pendingEvents);
    }
    if (s.logread) {
      const LogreadCounters& l = *s.logread;
      top.key("logread");
      Members m(out);
      m.number("dropped_filtered", l.droppedFiltered);
      m.number("dropped_overlong", l.droppedOverlong);
      m.number("dropped_own", l.droppedOwn);
      m.number("gaps", l.gaps);
      m.number("read", l.read);
      m.number("restarts", l.restarts);
      m.number("shipped", l.shipped);
    }
    if (s.suricata) {
      const EveCounters& e = *s.suricata;
      top.key("suricata");
      Members m(out);
      m.number("dropped_overlong", e.droppedOverlong);
      m.number("dropped_undecodable", e.droppedUndecodable);
      m.number("file_size", e.fileSize);
      m.number("offset", e.offset);
      m.number("read", e.read);
      m.number("shipped", e.shipped);
    }
    if (!s.tlsVerify) top.key("tls_verify").append("false");
    if (now) top.number("time", *now);
  }
  return out;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

StatusFile::StatusFile(boost::asio::any_io_executor ex, std::string path,
                       std::function<AgentStatus()> snapshot)
    : path_(std::move(path)), snapshot_(std::move(snapshot)), timer_(std::move(ex)) {}

void StatusFile::Start() { schedule(Clock::now()); }

void StatusFile::schedule(Clock::time_point at) {
  timer_.expires_at(at);
  // A timer cancelled by Stop() or by the destructor completes with an
  // error, and the handler then touches nothing of this object.
  timer_.async_wait([this](const boost::system::error_code& ec) {
    // A wait that had already expired when Stop() cancelled the timer still arrives without an
    // error; stopped_ keeps it from writing and arming again.
    if (ec || stopped_) return;
    writeIfChanged();
    // Counted from the end of the write, so a slow write delays later ticks rather than letting
    // them pile up.
    schedule(Clock::now() + kPeriod);
  });
}

void StatusFile::Stop() {
  stopped_ = true;
  timer_.cancel();
  writeIfChanged();
}

void StatusFile::writeIfChanged() {
  // One snapshot serves both encodings, so the text compared and the text written describe the
  // same counters.
  const AgentStatus status = snapshot_();
  // With the time included, the text would differ at nearly every tick and the file would be
  // rewritten for nothing.
  std::string now = EncodeStatus(status, std::nullopt);
  if (now == last_) return;
  const Error err = replaceFile(path_, EncodeStatus(status, unixNow()), 0644);
  if (err) {
    if (!failing_) agentLog.Print(cat("status: ", err));
    failing_ = true;
    // last_ keeps its old value here, so the next tick tries again even if the counters stand
    // still.
    return;
  }
  if (failing_) agentLog.Print(cat("status: writing ", path_, " again"));
  failing_ = false;
  last_ = std::move(now);
  ++writes_;
}

}  // namespace agent
