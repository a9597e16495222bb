// The agent binary's status file and status-carrying heartbeats against the
// local HTTPS collector: what they say after a refused batch, an outage and
// its end, over-long lines and a logread restart, checked against what the
// collector received; the file read whole while a burst runs; a status path
// that cannot be written.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "tests/support/collector.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono;
using testsupport::appendFileText;
using testsupport::Collector;
using testsupport::Process;
using testsupport::TempDir;
using testsupport::writeFileText;
namespace json = boost::json;

// The text ends in a newline, so appending it to feed.log hands over a complete line at once; n
// tells the lines apart.
std::string logLine(int n) {
  return "Mon Dec 14 09:12:01 2026 daemon.info test[1]: line " + std::to_string(n) + "\n";
}

// A cut-down EVE alert, newline included, in which only the signature id varies.
std::string alertLine(long sid) {
  return R"({"timestamp":"2026-12-14T09:20:00.250000+0100","event_type":"alert",)"
         R"("src_ip":"198.51.100.23","src_port":40110,"dest_ip":"203.0.113.5","dest_port":22,)"
         R"("proto":"TCP","alert":{"signature_id":)" +
         std::to_string(sid) + R"(,"signature":"ET SCAN","severity":1}})" + "\n";
}

struct Agent {
  Agent(const TempDir& dir, const Collector& c, const std::string& extra) {
    const std::string bin = testsupport::installFollowingLogread(dir);
    // The file has to exist before the agent starts, because the follower gives up on a missing
    // one. Being empty, it also makes a start at the end of the file the same as offset 0.
    writeFileText(dir / "eve.json", "");
    // `extra` is spliced in after a comma, so it must hold at least one member and carry no
    // leading or trailing comma.
    writeFileText(dir / "agent.json",
                  testsupport::agentConfig(c, R"("enable_logread":true,"suricata_eve_path":")" +
                                                  dir / "eve.json" + "\"," + extra));
    proc = std::make_unique<Process>(
        AGENT_BINARY,
        std::vector<std::string>{"-config", dir / "agent.json", "-state", dir / "state.json"},
        dir / "agent.out", dir / "agent.err",
        testsupport::ProcessOptions::WithEnv({testsupport::pathWith(bin)}));
    // An EXPECT, since the fatal ASSERT macros cannot be used in a constructor: a failed start is
    // recorded and the test carries on.
    EXPECT_TRUE(proc->waitForOutput("openwrt-agent started")) << proc->out();
    // The agent follows once its logread runs.
    const auto deadline = steady_clock::now() + 10s;
    // Gives up silently after 10 s. The restart check in the first test later takes its pid from
    // the first line of this file.
    while (testsupport::readFileText(dir / "logread.pids").empty() &&
           steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }
  std::unique_ptr<Process> proc;
};

// The status file as JSON, or null while it is missing.
json::value readStatus(const std::string& path) {
  const std::string text = testsupport::readFileText(path);
  if (text.empty()) return nullptr;
  // With the error_code overload a malformed file becomes a test failure that shows the text, not
  // an exception.
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  EXPECT_FALSE(ec) << "not JSON: " << text;
  return v;
}

// Yields -1 when the status is no object, or the member is missing or not an integer. A comparison
// with 0 therefore also proves that the counter is present.
std::int64_t number(const json::value& status, std::string_view object, std::string_view key) {
  const json::value* o = status.is_object() ? status.as_object().if_contains(object) : nullptr;
  const json::value* v = o && o->is_object() ? o->as_object().if_contains(key) : nullptr;
  return v && v->is_int64() ? v->as_int64() : -1;
}

// Yields "" for anything missing or not a string, so only a comparison with non-empty text proves
// that the member is there.
std::string text(const json::value& status, std::string_view object, std::string_view key) {
  const json::value* o = status.is_object() ? status.as_object().if_contains(object) : nullptr;
  const json::value* v = o && o->is_object() ? o->as_object().if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// Waits until the status file satisfies pred (it is written at most every
// 5 s); returns the last status read.
template <class Pred>
json::value waitForStatus(const std::string& path, Pred pred, seconds timeout = 30s) {
  const auto deadline = steady_clock::now() + timeout;
  json::value status;
  for (;;) {
    status = readStatus(path);
    // The null check comes first, so pred only ever sees parsed JSON. A timeout is not reported
    // here: the status returned may be null or fail pred, which is why callers repeat their
    // conditions as expectations.
    if ((!status.is_null() && pred(status)) || steady_clock::now() > deadline) return status;
    std::this_thread::sleep_for(100ms);
  }
}

// Takes one agent through refusal, recovery, dropped lines and a logread restart. The counters
// accumulate over the phases, so each expected value builds on the ones before it.
TEST(AgentStatus, CountersFollowWhatTheCollectorReceived) {
  TempDir dir;
  const std::string outage = dir / "outage";
  writeFileText(outage, "");
  Collector c(dir, {"--fail-while-exists", outage});
  // The batch size equals the 3 lines plus 2 alerts fed first, and the hour-long heartbeat
  // interval keeps heartbeats out of the way.
  Agent a(dir, c, R"("batch_size":5,"batch_interval_seconds":1,"heartbeat_interval_seconds":3600)");
  const std::string status = dir / "status.json";  // beside the state file

  // A refused batch: 3 lines and 2 alerts, nothing delivered.
  appendFileText(dir / "feed.log", logLine(1) + logLine(2) + logLine(3));
  appendFileText(dir / "eve.json", alertLine(101) + alertLine(102));
  // Waits for all three conditions together, because a status written midway could show the failed
  // batch before both alerts were read.
  json::value s = waitForStatus(status, [](const json::value& s) {
    return number(s, "delivery", "batches_failed") >= 1 &&
           number(s, "delivery", "pending_events") == 5 && number(s, "suricata", "read") == 2;
  });
  EXPECT_EQ(number(s, "delivery", "pending_events"), 5) << s;
  EXPECT_GT(number(s, "delivery", "backoff_seconds"), 0) << s;
  EXPECT_EQ(number(s, "delivery", "batches_sent"), 0) << s;
  EXPECT_EQ(number(s, "delivery", "last_accepted"), 0) << s;
  EXPECT_EQ(text(s, "delivery", "last_error"),
            "/v1/events: server returned 503 Service Unavailable")
      << s;
  // Reading and shipping are counted apart: a line counts as read on intake, but as shipped only
  // once the collector has accepted it.
  EXPECT_EQ(number(s, "logread", "read"), 3) << s;
  EXPECT_EQ(number(s, "logread", "shipped"), 0) << s;
  EXPECT_EQ(number(s, "suricata", "shipped"), 0) << s;
  EXPECT_TRUE(c.events().empty());

  // The outage ends: everything arrives, and the status says so.
  std::filesystem::remove(outage);
  // The collector's own view comes first; the status file may lag behind it by one write period.
  ASSERT_TRUE(c.waitForEvents(5)) << c.output();
  s = waitForStatus(status, [](const json::value& s) {
    return number(s, "delivery", "pending_events") == 0 && number(s, "logread", "shipped") == 3 &&
           number(s, "suricata", "shipped") == 2;
  });
  EXPECT_EQ(number(s, "logread", "shipped"), 3) << s;
  EXPECT_EQ(number(s, "suricata", "shipped"), 2) << s;
  EXPECT_EQ(number(s, "delivery", "pending_events"), 0) << s;
  EXPECT_EQ(number(s, "delivery", "pending_bytes"), 0) << s;
  EXPECT_EQ(number(s, "delivery", "backoff_seconds"), 0) << s;
  EXPECT_GE(number(s, "delivery", "batches_sent"), 1) << s;
  EXPECT_GE(number(s, "delivery", "handshakes"), 1) << s;
  EXPECT_GT(number(s, "delivery", "last_accepted"), 0) << s;
  // With every alert accepted, the offset has reached the end of the file, final newline included.
  EXPECT_EQ(number(s, "suricata", "offset"),
            static_cast<std::int64_t>(testsupport::readFileText(dir / "eve.json").size()))
      << s;
  // Exactly five: the retries after the refusal produced no duplicates.
  EXPECT_EQ(c.events().size(), 5u);

  // Over-long lines and a filtered firewall ACCEPT line are counted as dropped.
  appendFileText(dir / "feed.log",
                 std::string(1024 * 1024 + 10, 'x') + "\n" +
                     "Mon Dec 14 09:12:01 2026 kern.warn kernel: [1.0] ACCEPT IN=br-lan OUT= "
                     "SRC=192.168.1.2 DST=192.168.1.1 PROTO=TCP SPT=1 DPT=2\n" +
                     logLine(4));
  // Three lines with three fates: one over the length limit, one whose JSON breaks off after
  // "alert":, and one good alert.
  appendFileText(dir / "eve.json", std::string(4 * 1024 * 1024 + 10, 'y') + "\n" +
                                       R"({"event_type":"alert","alert":)" + "\n" + alertLine(103));
  // Only logLine(4) and alert 103 get through, so 5 + 2 = 7.
  ASSERT_TRUE(c.waitForEvents(7)) << c.output();
  s = waitForStatus(status, [](const json::value& s) {
    return number(s, "logread", "shipped") == 4 && number(s, "suricata", "shipped") == 3;
  });
  // 3 earlier lines + the ACCEPT line + logLine(4) = 5, of which 4 were shipped and 1 filtered.
  EXPECT_EQ(number(s, "logread", "read"), 5) << s;  // the over-long one never counts as read
  EXPECT_EQ(number(s, "logread", "dropped_overlong"), 1) << s;
  EXPECT_EQ(number(s, "logread", "dropped_filtered"), 1) << s;
  EXPECT_EQ(number(s, "suricata", "dropped_overlong"), 1) << s;
  EXPECT_EQ(number(s, "suricata", "dropped_undecodable"), 1) << s;
  // 2 earlier alerts + alert 103 = 3; neither the over-long nor the broken line counts as read.
  EXPECT_EQ(number(s, "suricata", "read"), 3) << s;

  // logread ends and is started again.
  const std::string pid =
      testsupport::splitLines(testsupport::readFileText(dir / "logread.pids"))[0];
  ::kill(std::stoi(pid), SIGTERM);
  ASSERT_TRUE(a.proc->waitForOutput("logread: exited (signal: terminated); restarting in 1s"))
      << a.proc->out();
  s = waitForStatus(status,
                    [](const json::value& s) { return number(s, "logread", "restarts") == 1; });
  EXPECT_EQ(number(s, "logread", "restarts"), 1) << s;

  // What the file holds beside the counters, and nothing secret.
  const std::string file = testsupport::readFileText(status);
  EXPECT_EQ(file.find(c.apiKey), std::string::npos);
  // "agent.id" and "agent.pid" are top-level members with a dot in their names, not nested
  // objects, so number() and text() cannot fetch them.
  EXPECT_EQ(s.as_object().at("agent.id"), "test-router");
  EXPECT_EQ(s.as_object().at("agent.pid").as_int64(), a.proc->pid());
  a.proc->signal(SIGTERM);
  EXPECT_EQ(a.proc->wait(10s), 0);
}

// A second thread rereads and parses the status file without pause while 20000 lines are
// delivered, so that a partly written file would show up as a parse error.
TEST(AgentStatus, FileIsWholeJSONAtEveryMoment) {
  TempDir dir;
  Collector c(dir);
  Agent a(dir, c,
          R"("batch_size":100,"batch_interval_seconds":1,"heartbeat_interval_seconds":3600)");
  const std::string status = dir / "status.json";
  std::atomic<bool> done{false};
  // The reader thread only counts; the expectations run on the main thread after the join.
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string text = testsupport::readFileText(status);
      // Empty text stands for a file not written yet and counts neither as a read nor as bad.
      if (!text.empty()) {
        boost::system::error_code ec;
        (void)json::parse(text, ec);
        if (ec) ++bad;
        ++reads;
      }
    }
  });
  std::string burst;
  for (int i = 0; i < 20000; ++i) burst += logLine(i);
  appendFileText(dir / "feed.log", burst);
  // Kept in a variable because an ASSERT here would leave the test with the reader still joinable,
  // and destroying a joinable std::thread ends the whole program.
  const bool delivered = c.waitForEvents(20000, 60s);
  (void)waitForStatus(
      status, [](const json::value& s) { return number(s, "logread", "shipped") == 20000; });
  // Set only after the wait for the final count, so the reader also covers the status writes that
  // follow the burst.
  done = true;
  reader.join();
  EXPECT_TRUE(delivered);
  // Without at least one read, zero bad ones would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

TEST(AgentStatus, AnUnwritablePathIsLoggedOnceAndDeliveryGoesOn) {
  TempDir dir;
  Collector c(dir);
  // The directory "missing" is never created, so opening the temporary file inside it fails.
  const std::string status = dir / "missing/status.json";
  Agent a(dir, c,
          R"("batch_size":1,"heartbeat_interval_seconds":3600,"status_path":")" + status + "\"");
  appendFileText(dir / "feed.log", logLine(1));
  ASSERT_TRUE(c.waitForEvents(1)) << c.output();
  appendFileText(dir / "feed.log", logLine(2));
  ASSERT_TRUE(c.waitForEvents(2)) << c.output();
  const std::string want = "status: open " + status + ".tmp: no such file or directory";
  ASSERT_TRUE(a.proc->waitForOutput(want)) << a.proc->out();
  // Longer than the 5 s write period, and the second line has changed the counters, so another
  // write is due.
  std::this_thread::sleep_for(6s);  // another period with a change
  const std::string out = a.proc->out();
  // First and last occurrence coincide only if the message was logged once; the wait above rules
  // out that both are npos.
  EXPECT_EQ(out.find(want), out.rfind(want)) << out;
  a.proc->signal(SIGTERM);
  EXPECT_EQ(a.proc->wait(10s), 0);
}

// Runs the agent with heartbeat_status left out and then set to true. The empty status_path turns
// the file off in both runs, so the heartbeat is the only carrier.
TEST(AgentStatus, HeartbeatCarriesTheCountersOnlyWhenAskedTo) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    TempDir dir;
    Collector c(dir);
    Agent a(dir, c,
            std::string(R"("heartbeat_interval_seconds":1,"status_path":"")") +
                (on ? R"(,"heartbeat_status":true)" : ""));
    ASSERT_TRUE(c.process().waitForOutput("heartbeat ")) << c.output();
    a.proc->signal(SIGTERM);
    EXPECT_EQ(a.proc->wait(10s), 0);
    std::string body;
    // There is no break, so the last heartbeat wins; 14 is the length of "/v1/heartbeat " with its
    // space.
    for (const std::string& r : c.raw())
      if (r.starts_with("/v1/heartbeat ")) body = r.substr(14);
    if (!on) {
      // An exact match, so any extra member in a plain heartbeat fails the test.
      EXPECT_EQ(body, R"({"agent.id":"test-router","agent.os":"openwrt"})");
      EXPECT_EQ(c.output().find("status "), std::string::npos);
    } else {
      // Only the start is compared, because the pid that follows differs from run to run.
      EXPECT_TRUE(
          body.starts_with(R"({"agent.id":"test-router","agent.os":"openwrt","agent.pid":)"))
          << body;
      json::value v = json::parse(body);
      EXPECT_TRUE(v.as_object().contains("delivery")) << body;
      EXPECT_TRUE(v.as_object().contains("logread")) << body;
      EXPECT_TRUE(v.as_object().contains("suricata")) << body;
      EXPECT_FALSE(v.as_object().contains("time")) << body;
      // Nothing was fed to either source, hence the zero counts in the line the collector prints.
      EXPECT_NE(c.output().find("status test-router: logread shipped 0, suricata shipped 0, "
                                "pending 0 events, nothing delivered yet"),
                std::string::npos)
          << c.output();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "status.json"));  // turned off
  }
}

}  // namespace
