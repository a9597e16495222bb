#include "agents/common/status/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

#include "agents/common/base/log.h"
#include "agents/common/json/json_decode.h"
#include "tests/support/files.h"
#include "tests/support/log_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

AgentStatus sample() {
  AgentStatus s;
  s.agentID = "router-17";
  s.hostOS = "openwrt";
  s.version = "0.2.0";
  s.pid = 1234;
  s.started = 1767420000;
  s.batchIntervalSeconds = 5;
  s.delivery.batchesSent = 12;
  s.delivery.batchesFailed = 1;
  s.delivery.handshakes = 3;
  s.delivery.lastAccepted = 1767420095;
  s.delivery.lastError = "/v1/events: server returned 503 \"Busy\"";
  s.delivery.lastErrorTime = 1767420050;
  return s;
}

TEST(Status, EncodesEveryCounterInKeyOrder) {
  struct Case {
    const char* name;
    bool logread, suricata;
    std::optional<std::int64_t> now;
    std::string want;
    std::optional<ClockCounters> clock = std::nullopt;
    bool tlsVerify = true;
  };
  const std::string head =
      R"({"agent.id":"router-17","agent.os":"openwrt","agent.pid":1234,"agent.started":1767420000,)"
      R"("agent.version":"0.2.0","delivery":{"backoff_seconds":0,"batch_interval_seconds":5,)"
      R"("batches_failed":1,"batches_sent":12,"handshakes":3,"last_accepted":1767420095,)"
      R"("last_error":"/v1/events: server returned 503 \"Busy\"","last_error_time":1767420050,)"
      R"("pending_bytes":0,"pending_events":0})";
  const std::string logread =
      R"(,"logread":{"dropped_filtered":3,"dropped_overlong":1,"dropped_own":2,"gaps":3,"read":10,)"
      R"("restarts":1,"shipped":4})";
  const std::string suricata =
      R"(,"suricata":{"dropped_overlong":0,"dropped_undecodable":5,"file_size":900,"offset":800,)"
      R"("read":7,"shipped":6})";
  for (const Case& c :
       {Case{"delivery only", false, false, std::nullopt, head + "}"},
        Case{"both sources, with time", true, true, 1767420100,
             head + logread + suricata + R"(,"time":1767420100})"},
        Case{"suricata only", false, true, std::nullopt, head + suricata + "}"},
        Case{"waiting for the clock", false, false, std::nullopt,
             head.substr(0, head.find(",\"delivery\"")) +
                 R"(,"clock":{"floor":1767225600,"set":false,"steps":0,)"
                 R"("waiting":true})" +
                 head.substr(head.find(",\"delivery\"")) + "}",
             ClockCounters{1767225600, false, 0, true}},
        Case{"the certificate not verified", false, true, 1767420100,
             head + suricata + R"(,"tls_verify":false,"time":1767420100})", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    AgentStatus s = sample();
    s.tlsVerify = c.tlsVerify;
    if (c.logread) s.logread = LogreadCounters{10, 4, 3, 1, 2, 1, 3};
    if (c.suricata) s.suricata = EveCounters{7, 6, 5, 0, 800, 900};
    s.clock = c.clock;
    const std::string got = EncodeStatus(s, c.now);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(json::Validate(got).has_value()) << got;
  }
}

void settle(boost::asio::io_context& io) { testsupport::runReady(io); }

TEST(StatusFile, WritesOnlyWhatChangedAtMostEveryPeriod) {
  testsupport::TempDir dir("status");
  const std::string path = dir / "status.json";
  boost::asio::io_context io;
  testsupport::TestClock clock(io);
  AgentStatus status = sample();
  StatusFile file(io.get_executor(), path, [&] { return status; });
  file.Start();
  settle(io);
  EXPECT_EQ(file.Writes(), 1);  // at once
  const std::string first = testsupport::readFileText(path);
  EXPECT_TRUE(first.starts_with(EncodeStatus(status, std::nullopt).substr(0, 40))) << first;
  EXPECT_NE(first.find(R"("time":)"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Idle: the period passes, nothing changed, nothing is written.
  clock.Advance(StatusFile::kPeriod * 3);
  settle(io);
  EXPECT_EQ(file.Writes(), 1);
  // A change waits for the next period, however many come meanwhile.
  status.delivery.batchesSent = 13;
  settle(io);
  status.delivery.batchesSent = 14;
  EXPECT_EQ(file.Writes(), 1);
  clock.Advance(StatusFile::kPeriod);
  settle(io);
  EXPECT_EQ(file.Writes(), 2);
  EXPECT_NE(testsupport::readFileText(path).find(R"("batches_sent":14)"), std::string::npos);
  // The stop writes what changed since, at once.
  status.delivery.pendingEvents = 5;
  file.Stop();
  EXPECT_EQ(file.Writes(), 3);
  EXPECT_NE(testsupport::readFileText(path).find(R"("pending_events":5)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(StatusFile, AnUnwritablePathIsLoggedOnceAndTheAgentGoesOn) {
  testsupport::TempDir dir("status");
  const std::string path = dir / "missing-dir/status.json";
  testsupport::LogFile log;
  boost::asio::io_context io;
  testsupport::TestClock clock(io);
  AgentStatus status = sample();
  StatusFile file(io.get_executor(), path, [&] { return status; });
  file.Start();
  settle(io);
  for (int i = 0; i < 3; ++i) {
    status.delivery.batchesSent += 1;
    clock.Advance(StatusFile::kPeriod);
    settle(io);
  }
  EXPECT_EQ(file.Writes(), 0);
  const std::string want = "status: open " + path + ".tmp: no such file or directory\n";
  std::string text = log.Text();
  ASSERT_NE(text.find(want), std::string::npos) << text;
  EXPECT_EQ(text.find(want), text.rfind(want)) << text;  // once
  // The directory appears: the next change is written, and that is said once.
  std::filesystem::create_directory(dir / "missing-dir");
  status.delivery.batchesSent += 1;
  clock.Advance(StatusFile::kPeriod);
  settle(io);
  EXPECT_EQ(file.Writes(), 1);
  text = log.Text();
  EXPECT_NE(text.find("status: writing " + path + " again\n"), std::string::npos) << text;
  file.Stop();
}

}  // namespace
}  // namespace agent
