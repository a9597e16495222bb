// The agent binary following a Suricata EVE file on disk, against the local
// HTTPS collector: where it starts reading, the resume-state file it keeps,
// restarts, rotation by rename and by truncation, a saved offset past the end
// of a replaced file, a missing file, both sources at once, and hostile input
// on both.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/collector.h"
#include "tests/support/files.h"
#include "tests/support/json_members.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono;
using testsupport::appendFileText;
using testsupport::Collector;
using testsupport::jsonMembers;
using testsupport::Process;
using testsupport::readFileText;
using testsupport::TempDir;
using testsupport::writeFileText;

const std::string kSample = std::string(AGENT_TESTDATA_DIR) + "/eve-sample.json";
// The alerts of eve-sample.json, in file order.
const std::vector<long> kSampleAlerts = {2060512, 2010935, 2100366, 2032086};

// The exact bytes of the state file for an offset.
std::string stateText(long long offset) {
  return "{\n  \"suricata_offset\": " + std::to_string(offset) + "\n}";
}

long long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool waitUntil(const std::function<bool()>& pred, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A realistic alert line with its own signature id.
std::string alertLine(long sid, const std::string& ts = "2026-12-14T09:20:00.250000+0100") {
  return R"({"timestamp":")" + ts +
         R"(","flow_id":1701234567890001,"in_iface":"eth0.2","event_type":"alert",)"
         R"("src_ip":"198.51.100.23","src_port":40110,"dest_ip":"203.0.113.5","dest_port":22,)"
         R"("proto":"TCP","app_proto":"ssh","alert":{"action":"allowed","gid":1,)"
         R"("signature_id":)" +
         std::to_string(sid) +
         R"(,"rev":4,"signature":"ET SCAN Potential SSH Scan OUTBOUND",)"
         R"("category":"Attempted Information Leak","severity":1,"metadata":{)"
         R"("mitre_tactic_name":["Command_And_Control","Lateral_Movement"],)"
         R"("mitre_technique_id":["T1021.004","T1110"],"signature_severity":["Major"]}},)"
         R"("flow":{"pkts_toserver":3,"pkts_toclient":2,"bytes_toserver":202,"bytes_toclient":140}})";
}

void appendLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (auto& l : lines) text += l + "\n";
  appendFileText(path, text);
}

std::string hostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// The members of every delivered event, in arrival order.
std::vector<std::map<std::string, std::string>> deliveredEvents(const Collector& c) {
  std::vector<std::map<std::string, std::string>> out;
  for (auto& e : c.events()) {
    auto m = jsonMembers(e);
    EXPECT_TRUE(m.has_value()) << e;
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

// "rule.id" of every delivered Suricata event, in arrival order.
std::vector<long> deliveredRuleIDs(const Collector& c) {
  std::vector<long> ids;
  for (auto& m : deliveredEvents(c))
    if (m["Channel"] == "\"Suricata\"") ids.push_back(std::stol(m["rule.id"]));
  return ids;
}

bool waitForRuleIDs(const Collector& c, size_t n, milliseconds timeout = 10s) {
  return waitUntil([&] { return deliveredRuleIDs(c).size() >= n; }, timeout);
}

struct EveAgent {
  // `extra` adds configuration members; batch_size defaults to 1 so that every
  // alert goes out at once.
  EveAgent(const TempDir& dir, const Collector& c, const std::string& name,
           const std::string& extra = R"("batch_size":1)", std::vector<std::string> env = {})
      : dir(dir), name(name) {
    writeFileText(
        dir / (name + ".json"),
        testsupport::agentConfig(
            c, R"("suricata_eve_path":")" + dir / "eve.json" +
                   R"(","batch_interval_seconds":1,"heartbeat_interval_seconds":3600,)" + extra));
    proc = std::make_unique<Process>(
        AGENT_BINARY,
        std::vector<std::string>{"-config", dir / (name + ".json"), "-state", dir / "state.json"},
        dir / (name + ".out"), dir / (name + ".err"),
        testsupport::ProcessOptions::WithEnv(std::move(env)));
    EXPECT_TRUE(proc->waitForOutput("openwrt-agent started")) << proc->out();
  }

  std::vector<std::string> log() const { return testsupport::logMessages(proc->out()); }

  // SIGTERM, exit status 0, and "shutting down..." logged.
  void stop() {
    proc->signal(SIGTERM);
    EXPECT_EQ(proc->wait(10s), 0) << proc->out();
    EXPECT_NE(proc->out().find("shutting down..."), std::string::npos) << proc->out();
  }

  const TempDir& dir;
  std::string name;
  std::unique_ptr<Process> proc;
};

// The follower has opened the file and finished its first tick once the state
// file holds this offset.
void waitForState(const TempDir& dir, long long offset, milliseconds timeout = 5s) {
  ASSERT_TRUE(
      waitUntil([&] { return readFileText(dir / "state.json") == stateText(offset); }, timeout))
      << "state.json: " << readFileText(dir / "state.json") << " wanted " << offset;
}

TEST(AgentSuricata, FirstStartSkipsExistingAlertsAndSendsNewOnes) {
  TempDir dir;
  Collector c(dir);
  const std::string eve = dir / "eve.json";
  writeFileText(eve, readFileText(kSample));
  const long long sampleSize = fileSize(eve);

  EveAgent a(dir, c, "agent");
  EXPECT_NE(a.proc->out().find("openwrt-agent started, agent_id=test-router logread=false "
                               "suricata=true"),
            std::string::npos)
      << a.proc->out();
  // No saved offset: the follower starts at the end of the file.
  ASSERT_NO_FATAL_FAILURE(waitForState(dir, sampleSize));
  EXPECT_FALSE(exists(dir / "state.json.tmp"));

  appendLines(eve, {alertLine(9100001, "2026-12-15T00:30:00.5+0200")});
  const long long grown = fileSize(eve);
  ASSERT_TRUE(waitForRuleIDs(c, 1)) << a.proc->out();
  ASSERT_NO_FATAL_FAILURE(waitForState(dir, grown));
  EXPECT_FALSE(exists(dir / "state.json.tmp"));
  // The state file is exactly the indented object, with no final newline.
  EXPECT_EQ(readFileText(dir / "state.json"),
            "{\n  \"suricata_offset\": " + std::to_string(grown) + "\n}");

  std::this_thread::sleep_for(1200ms);  // one more tick: still nothing from before
  EXPECT_EQ(deliveredRuleIDs(c), std::vector<long>{9100001});

  auto events = deliveredEvents(c);
  ASSERT_EQ(events.size(), 1u);
  auto& e = events[0];
  EXPECT_EQ(e["@timestamp"], "\"2026-12-14T22:30:00.5Z\"");  // +0200 to UTC, a day back
  EXPECT_EQ(e["Channel"], "\"Suricata\"");
  EXPECT_EQ(e["Provider"], "\"suricata\"");
  EXPECT_EQ(e["agent.id"], "\"test-router\"");
  EXPECT_EQ(e["agent.os"], "\"openwrt\"");
  EXPECT_EQ(e["Computer"], "\"" + hostName() + "\"");
  EXPECT_EQ(e["rule.id"], "9100001");
  EXPECT_EQ(e["signature_id"], "9100001");
  EXPECT_EQ(e["rule.title"], "\"ET SCAN Potential SSH Scan OUTBOUND\"");
  EXPECT_EQ(e["rule.level"], "\"high\"");
  EXPECT_EQ(e["severity"], "1");
  EXPECT_EQ(e["rule.logsource"], "\"network/suricata\"");
  EXPECT_EQ(e["rule.source"], "\"suricata\"");
  EXPECT_EQ(e["category"], "\"Attempted Information Leak\"");
  EXPECT_EQ(e["action"], "\"allowed\"");
  EXPECT_EQ(e["src_ip"], "\"198.51.100.23\"");
  EXPECT_EQ(e["src_port"], "40110");
  EXPECT_EQ(e["dest_ip"], "\"203.0.113.5\"");
  EXPECT_EQ(e["dest_port"], "22");
  EXPECT_EQ(e["proto"], "\"TCP\"");
  EXPECT_EQ(e["app_proto"], "\"ssh\"");
  EXPECT_EQ(e["rule.attack_techniques"], R"(["T1021.004","T1110"])");
  EXPECT_EQ(e["rule.attack_tactics"], R"(["command-and-control","lateral-movement"])");
  EXPECT_EQ(e.count("event_type"), 0u);
  EXPECT_EQ(e.count("rev"), 0u);
  EXPECT_EQ(e.size(), 23u);

  a.stop();
  EXPECT_EQ(readFileText(dir / "state.json"), stateText(grown));
  EXPECT_FALSE(exists(dir / "state.json.tmp"));
}

// Whether `pid` is blocked writing to its standard output.
bool blockedWritingStdout(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
#if defined(__x86_64__)
  if (readFileText(proc + "/syscall").starts_with("1 0x1 ")) return true;  // write(1, ...)
#endif
  return readFileText(proc + "/wchan") == "pipe_write";
}

TEST(AgentSuricata, FirstStartSendsAlertsAppendedAfterTheStartLine) {
  // The end of the file where a first start begins is the end before the
  // start line: an alert appended once the line is out is new. The agent
  // is held in the write of its start line (its standard output a full
  // pipe) while the alert is appended, so that its loop has not yet run.
  TempDir dir;
  Collector c(dir);
  const std::string eve = dir / "eve.json";
  writeFileText(eve, readFileText(kSample));
  writeFileText(dir / "agent.json",
                testsupport::agentConfig(c, R"("suricata_eve_path":")" + eve +
                                                R"(","batch_size":1,"batch_interval_seconds":1,)"
                                                R"("heartbeat_interval_seconds":3600)"));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  ::fcntl(out[1], F_SETFL, O_NONBLOCK);
  const std::string filler(4096, 'x');
  while (::write(out[1], filler.data(), filler.size()) > 0) {
  }
  Process agent(AGENT_BINARY, {"-config", dir / "agent.json", "-state", dir / "state.json"},
                "/proc/self/fd/" + std::to_string(out[1]), dir / "agent.err");
  ::close(out[1]);
  const bool blocked = waitUntil([&] { return blockedWritingStdout(agent.pid()); }, 10s);
  if (!blocked) {
    ::close(out[0]);
    GTEST_SKIP() << "cannot tell where the agent waits (/proc/<pid>/syscall, wchan)";
  }
  appendLines(eve, {alertLine(9100002)});

  std::string log;
  std::thread drain([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
      log.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(waitForRuleIDs(c, 1, 5s));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(10s), 0);
  drain.join();
  ::close(out[0]);
  EXPECT_NE(log.find("openwrt-agent started"), std::string::npos) << log.substr(log.rfind('x') + 1);
  EXPECT_EQ(deliveredRuleIDs(c), std::vector<long>{9100002});
  EXPECT_EQ(readFileText(dir / "state.json"), stateText(fileSize(eve)));
}

TEST(AgentSuricata, SavedOffsetZeroSendsEveryAlertInFileOrder) {
  TempDir dir;
  Collector c(dir);
  const std::string eve = dir / "eve.json";
  writeFileText(eve, readFileText(kSample));
  writeFileText(dir / "state.json", stateText(0));

  // One batch of exactly the four alerts, cut by size.
  EveAgent a(dir, c, "agent", R"("batch_size":4,"batch_interval_seconds":3600)");
  ASSERT_TRUE(waitForRuleIDs(c, 4)) << a.proc->out();
  EXPECT_EQ(deliveredRuleIDs(c), kSampleAlerts);
  ASSERT_NO_FATAL_FAILURE(waitForState(dir, fileSize(eve)));

  auto events = deliveredEvents(c);
  ASSERT_EQ(events.size(), 4u);
  // The ICMP alert has no ports and no metadata.
  EXPECT_EQ(events[2]["src_port"], "0");
  EXPECT_EQ(events[2]["dest_port"], "0");
  EXPECT_EQ(events[2]["rule.level"], "\"low\"");
  EXPECT_EQ(events[2].count("rule.attack_tactics"), 0u);
  EXPECT_EQ(events[2].count("rule.attack_techniques"), 0u);
  EXPECT_EQ(events[3]["@timestamp"], "\"2026-12-14T08:12:09.123456Z\"");
  EXPECT_EQ(events[3]["rule.attack_tactics"], R"(["command-and-control"])");
  EXPECT_EQ(events[1]["rule.attack_tactics"], R"(["discovery","lateral-movement"])");
  // On the wire the agent escapes <, > and &.
  // (The collector may write its raw file just after printing the events.)
  bool escaped = false;
  for (int i = 0; i < 100 && !escaped; ++i) {
    for (auto& r : c.raw())
      if (r.find(
              R"(ET SCAN Suspicious inbound to MSSQL port 1433 \u003cprobe\u003e \u0026 friends)") !=
          std::string::npos)
        escaped = true;
    if (!escaped) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(escaped);
  a.stop();
}

TEST(AgentSuricata, RestartResumesFromSavedOffsetAndSigtermSavesIt) {
  TempDir dir;
  Collector c(dir);
  const std::string eve = dir / "eve.json";
  writeFileText(eve, readFileText(kSample));

  {
    EveAgent a(dir, c, "agent1");
    ASSERT_NO_FATAL_FAILURE(waitForState(dir, fileSize(eve)));
    appendLines(eve, {alertLine(9200001)});
    ASSERT_TRUE(waitForRuleIDs(c, 1)) << a.proc->out();
    const long long afterFirst = fileSize(eve);
    ASSERT_NO_FATAL_FAILURE(waitForState(dir, afterFirst));

    // Right after a tick, remove the state file, append an alert and stop: the
    // file that is there after the exit comes from the save at stop, which
    // does not read, so it holds the offset before the new alert.
    ::unlink((dir / "state.json").c_str());
    ASSERT_TRUE(waitUntil([&] { return exists(dir / "state.json"); }, 3s));
    ::unlink((dir / "state.json").c_str());
    appendLines(eve, {alertLine(9200002)});
    a.stop();
    EXPECT_EQ(readFileText(dir / "state.json"), stateText(afterFirst));
    EXPECT_FALSE(exists(dir / "state.json.tmp"));
  }
  EXPECT_EQ(deliveredRuleIDs(c), std::vector<long>{9200001});

  // Appended while the agent is down.
  appendLines(eve, {alertLine(9200003)});
  EveAgent b(dir, c, "agent2", R"("batch_size":2,"batch_interval_seconds":3600)");
  ASSERT_TRUE(waitForRuleIDs(c, 3)) << b.proc->out();
  ASSERT_NO_FATAL_FAILURE(waitForState(dir, fileSize(eve)));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(deliveredRuleIDs(c), (std::vector<long>{9200001, 9200002, 9200003}));
  b.stop();
}

TEST(AgentSuricata, RotationByRenameReadsOldRestThenNewFile) {
  TempDir dir;
  Collector c(dir);
  const std::string eve = dir / "eve.json";
  writeFileText(eve, readFileText(kSample));

  EveAgent a(dir, c, "agent");
  ASSERT_NO_FATAL_FAILURE(waitForState(dir, fileSize(eve)));
  appendLines(eve, {alertLine(9300001)});
  ASSERT_TRUE(waitForRuleIDs(c, 1)) << a.proc->out();

  // Suricata's log rotation: the file moves away, a last line still reaches
  // it, and a new small file starts at the path.
  ASSERT_EQ(::rename(eve.c_str(), (dir / "eve.json.1").c_str()), 0);
  appendLines(dir / "eve.json.1", {alertLine(9300002)});
  writeFileText(eve, alertLine(9300003) + "\n");
  ASSERT_TRUE(waitForRuleIDs(c, 3, 8s)) << a.proc->out();
  EXPECT_EQ(deliveredRuleIDs(c), (std::vector<long>{9300001, 9300002, 9300003}));
  ASSERT_NO_FATAL_FAILURE(waitForState(dir, fileSize(eve)));

  // The new file is followed from here on.
  appendLines(eve, {alertLine(9300004)});
  ASSERT_TRUE(waitForRuleIDs(c, 4)) << a.proc->out();
  EXPECT_EQ(deliveredRuleIDs(c).back(), 9300004);
  EXPECT_EQ(a.log().size(), 1u) << a.proc->out();  // only the start line
  a.stop();
}

TEST(AgentSuricata, RotationByTruncationRereadsFromStart) {
  TempDir dir;
  Collector c(dir);
  const std::string eve = dir / "eve.json";
  writeFileText(eve, readFileText(kSample));

  EveAgent a(dir, c, "agent");
  const long long before = fileSize(eve);
  ASSERT_NO_FATAL_FAILURE(waitForState(dir, before));

  // Truncated in place (same file) and a short alert written to it.
  writeFileText(eve, alertLine(9400001) + "\n");
  ASSERT_LT(fileSize(eve), before);
  ASSERT_TRUE(waitForRuleIDs(c, 1, 8s)) << a.proc->out();
  EXPECT_EQ(deliveredRuleIDs(c), std::vector<long>{9400001});
  ASSERT_NO_FATAL_FAILURE(waitForState(dir, fileSize(eve)));
  a.stop();
}

TEST(AgentSuricata, SavedOffsetPastEndReadsFromStartAtSecondTick) {
  TempDir dir;
  Collector c(dir);
  const std::string eve = dir / "eve.json";
  writeFileText(eve, readFileText(kSample));  // 4231 bytes
  ASSERT_LT(fileSize(eve), 5000);
  writeFileText(dir / "state.json", stateText(5000));

  // batch_size 4: the four alerts travel in one batch, so in file order.
  EveAgent a(dir, c, "agent", R"("batch_size":4,"batch_interval_seconds":3600)");
  // First tick, a second after the start: nothing read, and the setter gets
  // 5000 again. The agent writes its state file only when the offset moved or
  // the file has gone: removed now that the agent has read it, the file coming
  // back marks the tick.
  ASSERT_EQ(::unlink((dir / "state.json").c_str()), 0);
  ASSERT_TRUE(waitUntil([&] { return exists(dir / "state.json"); }, 3s));
  const auto firstTick = steady_clock::now();
  EXPECT_EQ(readFileText(dir / "state.json"), stateText(5000));
  EXPECT_TRUE(c.events().empty());

  // Second tick: the whole file from its start.
  ASSERT_TRUE(waitForRuleIDs(c, 4)) << a.proc->out();
  EXPECT_GE(steady_clock::now() - firstTick, 500ms);
  EXPECT_EQ(deliveredRuleIDs(c), kSampleAlerts);
  ASSERT_NO_FATAL_FAILURE(waitForState(dir, fileSize(eve)));
  a.stop();
}

TEST(AgentSuricata, MissingEveFileLogsOnceAndAgentKeepsRunning) {
  TempDir dir;
  Collector c(dir);
  const std::string eve = dir / "eve.json";  // never created

  EveAgent a(dir, c, "agent", R"("heartbeat_interval_seconds":1)");
  ASSERT_TRUE(waitUntil([&] { return c.heartbeats().size() >= 2; }, 5s)) << a.proc->out();
  EXPECT_FALSE(a.proc->wait(0ms).has_value());  // still running

  std::vector<std::string> suricataLines;
  for (auto& m : a.log())
    if (m.rfind("suricata: ", 0) == 0) suricataLines.push_back(m);
  EXPECT_EQ(suricataLines,
            std::vector<std::string>{"suricata: open " + eve +
                                     ": no such file or directory (is Suricata installed and "
                                     "running, and is suricata_eve_path correct?)"})
      << a.proc->out();
  EXPECT_NE(a.proc->out().find("openwrt-agent started, agent_id=test-router logread=false "
                               "suricata=true"),
            std::string::npos);

  // The follower has ended: a file created now is not followed, and no state
  // file is ever written.
  writeFileText(eve, alertLine(9500001) + "\n");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(c.events().empty());
  EXPECT_FALSE(exists(dir / "state.json"));
  a.stop();
  EXPECT_FALSE(exists(dir / "state.json"));
  EXPECT_FALSE(exists(dir / "state.json.tmp"));
}

TEST(AgentSuricata, BothSourcesAtOnce) {
  TempDir dir;
  Collector c(dir);
  const std::string eve = dir / "eve.json";
  writeFileText(eve, readFileText(kSample));
  const std::string bin = testsupport::installFollowingLogread(dir);

  EveAgent a(dir, c, "agent", R"("batch_size":1,"enable_logread":true)",
             {testsupport::pathWith(bin)});
  EXPECT_NE(a.proc->out().find("openwrt-agent started, agent_id=test-router logread=true "
                               "suricata=true"),
            std::string::npos)
      << a.proc->out();
  ASSERT_NO_FATAL_FAILURE(waitForState(dir, fileSize(eve)));

  appendFileText(dir / "feed.log",
                 "Mon Dec 14 09:12:05 2026 kern.warn kernel: [84124.001002] DROP(src wan)IN=eth0.2 "
                 "OUT= MAC=f4:ec:38:aa:bb:cc:00:1d:aa:11:22:33:08:00 SRC=192.0.2.77 "
                 "DST=203.0.113.5 LEN=60 TOS=0x00 PREC=0x00 TTL=52 ID=0 DF PROTO=UDP SPT=5353 "
                 "DPT=5353 LEN=40\n");
  appendLines(eve, {alertLine(9600001)});
  ASSERT_TRUE(waitUntil([&] { return c.events().size() >= 2; }, 10s)) << a.proc->out();
  std::this_thread::sleep_for(300ms);

  std::multiset<std::string> channels;
  for (auto& e : deliveredEvents(c)) {
    channels.insert(e["Channel"]);
    if (e["Channel"] == "\"OpenWRTLogread\"") {
      EXPECT_EQ(e["Provider"], "\"logread\"");
      EXPECT_EQ(e["fw_action"], "\"DROP\"");
      EXPECT_EQ(e["src_ip"], "\"192.0.2.77\"");
      EXPECT_EQ(e["agent.id"], "\"test-router\"");
    } else {
      EXPECT_EQ(e["rule.id"], "9600001");
    }
  }
  EXPECT_EQ(channels, (std::multiset<std::string>{"\"OpenWRTLogread\"", "\"Suricata\""}));
  a.stop();
}

// Broken and hostile lines on both sources: truncated records, NUL bytes,
// invalid UTF-8, deep nesting, lines far over the limits. None of them stops
// the agent or costs another line its event; invalid UTF-8 arrives as U+FFFD.
TEST(AgentSuricata, HostileInputCostsNoOtherEvent) {
  TempDir dir;
  Collector c(dir);
  const std::string eve = dir / "eve.json";
  writeFileText(eve, "");
  const std::string bin = testsupport::installFollowingLogread(dir);
  EveAgent a(dir, c, "agent", R"("batch_size":20,"enable_logread":true)",
             {testsupport::pathWith(bin)});
  ASSERT_NO_FATAL_FAILURE(waitForState(dir, 0));

  std::string badUTF8 = alertLine(9700003);
  badUTF8.replace(badUTF8.find("ET SCAN"), 7, "ET \xff\xc0 SCAN");
  using namespace std::string_literals;
  appendLines(eve, {
                       alertLine(9700001),
                       alertLine(9700002).substr(0, 150),  // cut short
                       "{\"event_type\":\"alert\"\0\0,\"alert\":{}}"s,
                       badUTF8,
                       std::string(200000, '['),
                       std::string(100000, '[') + std::string(100000, ']'),
                       R"({"event_type":"alert","pad":")" + std::string(5 << 20, 'x') +
                           R"(","alert":{"signature_id":9700099}})",
                       "\xef\xbb\xbf\x00\x01\x02"s,
                       alertLine(9700004),
                   });
  appendFileText(dir / "feed.log",
                 "Mon Dec 14 09:12:05 2026 daemon.info dnsmasq[1]: first\n"
                 "Mon Dec 14 09:12:05 2026 daemon.info dnsmasq[1]: nul \0 byte\n"s +
                     "Mon Dec 14 09:12:05 2026 daemon.info dnsmasq[1]: bad \xfe utf-8\n" +
                     std::string(2 << 20, 'L') + "\n" +
                     "Mon Dec 14 09:12:05 2026 daemon.info dnsmasq[1]: last\n");

  ASSERT_TRUE(waitForRuleIDs(c, 3)) << a.proc->out();
  ASSERT_TRUE(waitUntil([&] { return c.events().size() >= 7; }, 10s)) << a.proc->out();
  std::this_thread::sleep_for(1500ms);  // nothing more is coming
  EXPECT_EQ(deliveredRuleIDs(c), (std::vector<long>{9700001, 9700003, 9700004}));
  std::vector<std::string> messages;
  for (auto& e : deliveredEvents(c)) {
    if (e["Channel"] == "\"OpenWRTLogread\"") messages.push_back(e["message"]);
    if (e["rule.id"] == "9700003") {
      EXPECT_EQ(e["rule.title"],
                "\"ET \xef\xbf\xbd\xef\xbf\xbd SCAN Potential SSH Scan OUTBOUND\"");
    }
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"\"first\"", "\"nul \\u0000 byte\"",
                                                "\"bad \xef\xbf\xbd utf-8\"", "\"last\""}));
  EXPECT_EQ(fileSize(eve),
            std::stoll(jsonMembers(readFileText(dir / "state.json")).value()["suricata_offset"]));
  const auto log = a.log();
  EXPECT_EQ(
      std::count(log.begin(), log.end(), "suricata: dropped a line longer than 4194303 bytes"), 1)
      << a.proc->out();
  EXPECT_EQ(std::count(log.begin(), log.end(), "logread: dropped a line longer than 1048575 bytes"),
            1)
      << a.proc->out();
  a.stop();
}

// At least once across restarts: alerts that the collector has not accepted
// when the agent ends (killed outright or stopped) hold the saved offset back,
// so the next run reads and sends them again.
TEST(AgentSuricata, AlertsNotAcceptedBeforeTheEndAreSentAfterARestart) {
  struct Case {
    const char* name;
    int signal;
  };
  for (auto [name, sig] : {Case{"kill -9", SIGKILL}, Case{"SIGTERM", SIGTERM}}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string outage = dir / "outage";
    writeFileText(outage, "");
    Collector c(dir, {"--fail-while-exists", outage});
    const std::string eve = dir / "eve.json";
    writeFileText(eve, readFileText(kSample));
    const long long before = fileSize(eve);
    constexpr int kAlerts = 300;
    {
      EveAgent a(dir, c, "agent1", R"("batch_size":20)");
      ASSERT_NO_FATAL_FAILURE(waitForState(dir, before));
      std::vector<std::string> lines;
      for (int i = 0; i < kAlerts; ++i) lines.push_back(alertLine(9800000 + i));
      appendLines(eve, lines);
      // Every batch has been refused once (its first wait is 1s): all alerts
      // were read. Batches are cut by size or by the batch tick.
      ASSERT_TRUE(waitUntil(
          [&] {
            long refused = 0;
            for (const std::string& m : a.log()) {
              long n = 0;
              if (std::sscanf(m.c_str(), "send failed (%ld events), retrying in 1s:", &n) == 1 &&
                  m.find("retrying in 1s:") != std::string::npos)
                refused += n;
            }
            return refused >= kAlerts;
          },
          20s))
          << a.proc->out();
      // Nothing was accepted, so the offset stays before the first alert.
      ASSERT_NO_FATAL_FAILURE(waitForState(dir, before));
      a.proc->signal(sig);
      const auto status = a.proc->wait(10s);
      if (sig == SIGTERM) {
        EXPECT_EQ(status, 0);
      } else {
        EXPECT_FALSE(status.has_value() && *status == 0);
      }
      EXPECT_EQ(readFileText(dir / "state.json"), stateText(before));
    }
    EXPECT_TRUE(c.events().empty());

    // The restarted agent talks to a healthy collector of its own: requests
    // of the first agent that the refusing one reads only now (a killed
    // process leaves them in its sockets) stay refused, so any duplicate
    // below would be the restart's own.
    Collector healthy(dir, {}, "healthy");
    EveAgent b(dir, healthy, "agent2", R"("batch_size":20)");
    ASSERT_TRUE(waitForRuleIDs(healthy, kAlerts, 20s)) << b.proc->out();
    ASSERT_NO_FATAL_FAILURE(waitForState(dir, fileSize(eve)));
    EXPECT_TRUE(c.events().empty());
    std::multiset<long> ids;
    for (long id : deliveredRuleIDs(healthy)) ids.insert(id);
    EXPECT_EQ(ids.size(), static_cast<size_t>(kAlerts));  // none was accepted twice
    for (int i = 0; i < kAlerts; ++i) EXPECT_EQ(ids.count(9800000 + i), 1u) << i;
    b.stop();
  }
}

// A clean stop with a collector that is slow but healthy: whatever the saved
// offset has passed was accepted, and a restart sends the rest.
TEST(AgentSuricata, SigtermSavesNoOffsetPastAnUnacceptedAlert) {
  TempDir dir;
  Collector slow(dir, {"--delay-ms", "400"}, "slow");
  const std::string eve = dir / "eve.json";
  writeFileText(eve, "");
  writeFileText(dir / "state.json", stateText(0));
  constexpr int kAlerts = 600;
  std::vector<std::string> lines;
  std::vector<long long> starts;
  long long at = 0;
  for (int i = 0; i < kAlerts; ++i) {
    lines.push_back(alertLine(9900000 + i));
    starts.push_back(at);
    at += static_cast<long long>(lines.back().size()) + 1;
  }
  {
    EveAgent a(dir, slow, "agent1", R"("batch_size":10)");
    appendLines(eve, lines);
    ASSERT_TRUE(waitForRuleIDs(slow, 1, 20s)) << a.proc->out();
    a.stop();
  }
  const auto saved =
      std::stoll(jsonMembers(readFileText(dir / "state.json")).value()["suricata_offset"]);
  std::set<long> first;
  for (long id : deliveredRuleIDs(slow)) first.insert(id);
  for (int i = 0; i < kAlerts && starts[static_cast<size_t>(i)] < saved; ++i)
    EXPECT_EQ(first.count(9900000 + i), 1u) << i << " is before the saved offset " << saved;

  Collector healthy(dir, {}, "healthy");
  EveAgent b(dir, healthy, "agent2", R"("batch_size":10)");
  ASSERT_NO_FATAL_FAILURE(waitForState(dir, fileSize(eve), 20s));
  std::set<long> all = first;
  for (long id : deliveredRuleIDs(healthy)) all.insert(id);
  EXPECT_EQ(all.size(), static_cast<size_t>(kAlerts));
  b.stop();
}

}  // namespace
