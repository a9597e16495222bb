// The agent binary against the local HTTPS collector: batching, heartbeats,
// back-off during outages, bounded memory and the last batch on SIGTERM.
// Events come from a fake `logread` that follows a file the test appends to.
#include <gtest/gtest.h>

#include <set>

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

std::string line(int n) {
  return "Mon Dec 14 09:12:01 2026 daemon.info test[1]: line " + std::to_string(n);
}

void feed(const TempDir& dir, int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += line(i) + "\n";
  appendFileText(dir / "feed.log", text);
}

struct Agent {
  Agent(const TempDir& dir, const Collector& c, const std::string& extra)
      : bin(testsupport::installFollowingLogread(dir)) {
    writeFileText(dir / "agent.json",
                  testsupport::agentConfig(
                      c, "\"enable_logread\":true" + (extra.empty() ? "" : "," + extra)));
    proc = std::make_unique<Process>(
        AGENT_BINARY,
        std::vector<std::string>{"-config", dir / "agent.json", "-state", dir / "state.json"},
        dir / "agent.out", dir / "agent.err",
        testsupport::ProcessOptions::WithEnv({testsupport::pathWith(bin)}));
    EXPECT_TRUE(proc->waitForOutput("openwrt-agent started")) << proc->out();
  }
  std::string bin;
  std::unique_ptr<Process> proc;
};

// Sizes of the JSON arrays the collector accepted on /v1/events.
std::vector<size_t> batchSizes(const Collector& c) {
  std::vector<size_t> sizes;
  for (auto& r : c.raw()) {
    if (r.rfind("/v1/events ", 0) != 0) continue;
    size_t n = 0, pos = 0;
    while ((pos = r.find("\"LogreadRaw\":", pos)) != std::string::npos) ++n, ++pos;
    sizes.push_back(n);
  }
  return sizes;
}

// The "line N" numbers of every delivered event, with repetitions.
std::multiset<int> deliveredLines(const Collector& c) {
  std::multiset<int> out;
  for (auto& e : c.events()) {
    auto pos = e.find("line ");
    if (pos != std::string::npos) out.insert(std::stoi(e.substr(pos + 5)));
  }
  return out;
}

TEST(AgentDelivery, BatchesBySizeAndTimeWithHeartbeat) {
  TempDir dir;
  Collector c(dir);
  Agent a(dir, c, R"("batch_size":5,"batch_interval_seconds":2,"heartbeat_interval_seconds":1)");
  feed(dir, 0, 12);
  // The first heartbeat comes one interval after the start, not at once.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(c.heartbeats().empty());
  ASSERT_TRUE(c.waitForEvents(12, 10s)) << c.output();
  EXPECT_EQ(batchSizes(c), (std::vector<size_t>{5, 5, 2}));
  ASSERT_FALSE(c.heartbeats().empty());
  EXPECT_EQ(c.heartbeats()[0], R"({"agent.id":"test-router","agent.os":"openwrt"})");
  a.proc->signal(SIGTERM);
  EXPECT_EQ(a.proc->wait(10s), 0);
}

TEST(AgentDelivery, BacksOffDuringOutageAndDeliversEverythingAfter) {
  TempDir dir;
  const std::string outage = dir / "outage";
  writeFileText(outage, "");
  Collector c(dir, {"--fail-while-exists", outage});
  Agent a(dir, c, R"("batch_size":10,"batch_interval_seconds":1,"heartbeat_interval_seconds":3)");
  feed(dir, 0, 10);  // one full batch, so every "send failed" line is about it
  // Waits of 1s, 2s and 4s pass before the fourth attempt.
  ASSERT_TRUE(a.proc->waitForOutput("retrying in 4s", 20s)) << a.proc->out();
  ::unlink(outage.c_str());
  ASSERT_TRUE(c.waitForEvents(10, 30s)) << a.proc->out();
  auto lines = deliveredLines(c);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lines.count(i), 1u) << i;
  std::vector<std::string> waits;
  for (auto& m : testsupport::logMessages(a.proc->out())) {
    if (m.rfind("send failed (10 events), retrying in ", 0) != 0) continue;
    auto rest = m.substr(37);
    waits.push_back(rest.substr(0, rest.find(':')));
    EXPECT_EQ(rest.substr(rest.find(':')), ": /v1/events: server returned 503 Service Unavailable");
  }
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(waits[0], "1s");
  EXPECT_EQ(waits[1], "2s");
  EXPECT_EQ(waits[2], "4s");
  EXPECT_NE(a.proc->out().find("heartbeat failed: /v1/heartbeat: server returned 503"),
            std::string::npos);
  a.proc->signal(SIGTERM);
  EXPECT_EQ(a.proc->wait(10s), 0);
}

TEST(AgentDelivery, MemoryStaysBoundedDuringLongOutage) {
  TempDir dir;
  const std::string outage = dir / "outage";
  writeFileText(outage, "");
  Collector c(dir, {"--fail-while-exists", outage});
  Agent a(dir, c, R"("batch_size":100,"batch_interval_seconds":1,"heartbeat_interval_seconds":60)");
  const int first = 20000, total = 100000;
  feed(dir, 0, first);
  ASSERT_TRUE(a.proc->waitForOutput("delivery is behind", 30s)) << a.proc->out();
  std::this_thread::sleep_for(1s);
  const long rssAtBound = testsupport::rssKiB(a.proc->pid());
  feed(dir, first, total);
  std::this_thread::sleep_for(4s);
  [[maybe_unused]] const long rssLater = testsupport::rssKiB(a.proc->pid());
  ASSERT_GT(rssAtBound, 0);
  // 80000 more events (tens of MB if they were held) are offered, yet the
  // agent holds no more than before; retries in flight make the figure move a
  // little.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (Sanitizer builds keep freed memory in quarantine, so their RSS says
  // nothing about what the agent holds.)
  EXPECT_LT(rssLater, rssAtBound + 16 * 1024) << rssAtBound << " -> " << rssLater;
#endif
  EXPECT_TRUE(c.events().empty());
  // logread was ended rather than left to make logd hold the lines.
  EXPECT_NE(a.proc->out().find("logread: delivery has had no room for 5s"), std::string::npos)
      << a.proc->out();
  ::unlink(outage.c_str());
  // Once the collector is back, every event the agent took arrives, then
  // what the ring (the stand-in's last 1000 lines) holds; the lines between
  // are gone with the ring's old entries, which the log says once. The
  // batches held through the outage each end their own back-off, so the
  // ring's lines may come first: the wait is for both, whole.
  constexpr int kRing = 1000;
  std::multiset<int> lines;
  int taken = 0;  // the lines 0 .. taken-1 came before the gap
  const auto arrived = [&] {
    lines = deliveredLines(c);
    taken = 0;
    while (lines.count(taken) > 0) ++taken;
    return taken >= 10000 && lines.size() >= static_cast<size_t>(taken + kRing) &&
           lines.count(total - 1) > 0 && lines.count(total - kRing) > 0;
  };
  for (auto deadline = steady_clock::now() + 120s; steady_clock::now() < deadline && !arrived();)
    std::this_thread::sleep_for(250ms);
  std::this_thread::sleep_for(2s);  // a line shipped twice would show
  arrived();
  EXPECT_GE(taken, 10000);  // at least the bound
  ASSERT_EQ(lines.size(), static_cast<size_t>(taken + kRing));
  for (int i = 0; i < taken; ++i) ASSERT_EQ(lines.count(i), 1u) << i;
  for (int i = total - kRing; i < total; ++i) ASSERT_EQ(lines.count(i), 1u) << i;
  const std::string log = a.proc->out();
  const std::string gap = "logread: the last line read before the restart is not in logd's buffer";
  ASSERT_NE(log.find(gap), std::string::npos) << log;
  EXPECT_EQ(log.find(gap, log.find(gap) + 1), std::string::npos) << log;
  EXPECT_NE(log.find("delivery caught up"), std::string::npos);
  a.proc->signal(SIGTERM);
  EXPECT_EQ(a.proc->wait(15s), 0);
}

TEST(AgentDelivery, LastPartialBatchDeliveredOnSigterm) {
  TempDir dir;
  Collector c(dir);
  Agent a(dir, c,
          R"("batch_size":100,"batch_interval_seconds":3600,"heartbeat_interval_seconds":3600)");
  feed(dir, 0, 3);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(c.events().empty());
  a.proc->signal(SIGTERM);
  EXPECT_EQ(a.proc->wait(10s), 0);
  EXPECT_EQ(deliveredLines(c), (std::multiset<int>{0, 1, 2}));
  EXPECT_EQ(batchSizes(c), (std::vector<size_t>{3}));
}

}  // namespace
