// The agent binary's system-log source against the local HTTPS collector: a
// `logread` that ends again and again, restarted with `-l N` and printing the
// ring buffer's last lines each time; the agent's own lines coming back
// through it; and fw4's zone verdict lines with the option on and off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/collector.h"
#include "tests/support/files.h"
#include "tests/support/json_members.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono;
using testsupport::Collector;
using testsupport::jsonMembers;
using testsupport::Process;
using testsupport::readFileText;
using testsupport::TempDir;
using testsupport::writeFileMode;
using testsupport::writeFileText;

// A fake logread in <dir>/bin. Run N prints <dir>/round-N (its first line
// says how the run ends: "exit <status>" or "follow") and then ends so; with
// no such file it follows, printing nothing. Each run appends its arguments
// to <dir>/args; the one-shot `logread -l 1` before the first start exits at
// once and is no round.
const char* kRoundsLogread = R"SH(#!/bin/sh
d=$(dirname "$0")/..
echo "$*" >> "$d/args"
[ "$*" = '-l 1' ] && exit 0
n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$d/count"
f="$d/round-$n"
[ -f "$f" ] || exec sleep 100000 >/dev/null
how=$(head -n 1 "$f")
tail -n +2 "$f"
[ "$how" = follow ] && exec sleep 100000 >/dev/null
exit "${how#exit }"
)SH";

std::unique_ptr<Process> startAgent(const TempDir& dir, const Collector& c,
                                    const std::string& extra,
                                    const std::string& logread = kRoundsLogread) {
  ::mkdir((dir / "bin").c_str(), 0755);
  writeFileMode(dir / "bin/logread", logread, 0755);
  const std::string bin = dir / "bin";
  writeFileText(dir / "agent.json",
                testsupport::agentConfig(c, R"("enable_logread":true,"batch_size":1,)"
                                            R"("batch_interval_seconds":1,)" +
                                                extra));
  auto proc = std::make_unique<Process>(
      AGENT_BINARY,
      std::vector<std::string>{"-config", dir / "agent.json", "-state", dir / "state.json"},
      dir / "agent.out", dir / "agent.err",
      testsupport::ProcessOptions::WithEnv({testsupport::pathWith(bin)}));
  EXPECT_TRUE(proc->waitForOutput("openwrt-agent started")) << proc->out();
  return proc;
}

std::string line(int second, const std::string& text) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp,
                "Wed Dec 16 08:%02d:%02d 2026 daemon.info test[7]: ", second / 60, second % 60);
  return stamp + text;
}

// The "LogreadRaw" texts of the delivered events, in the order they came.
std::vector<std::string> raws(const Collector& c) {
  std::vector<std::string> out;
  for (const auto& e : c.events()) {
    auto m = jsonMembers(e);
    if (!m || !m->count("LogreadRaw")) continue;
    const std::string& v = m->at("LogreadRaw");
    out.push_back(v.substr(1, v.size() - 2));  // these lines need no escapes
  }
  return out;
}

TEST(AgentLogread, RestartedLogreadLosesAndRepeatsNothing) {
  TempDir dir;
  std::vector<std::string> l;
  for (int i = 0; i < 8; ++i) l.push_back(line(i, "entry " + std::to_string(i)));
  auto round = [&](int n, const std::string& how, const std::vector<std::string>& lines) {
    std::string text = how + "\n";
    for (const auto& s : lines) text += s + "\n";
    writeFileText(dir / ("round-" + std::to_string(n)), text);
  };
  round(1, "exit 0", {l[0], l[1], l[2]});              // `logread -f`: new lines only
  round(2, "exit 1", {l[0], l[1], l[2], l[3], l[4]});  // `-l N`: the buffer grew
  round(3, "exit 0", {l[3], l[4], l[5]});              // and wrapped
  round(4, "follow", {l[6], l[7]});                    // logd restarted: a new buffer
  Collector c(dir);
  auto agent = startAgent(dir, c, R"("heartbeat_interval_seconds":60)");
  // Waits of 1, 2 and 4 s come before the fourth run.
  ASSERT_TRUE(c.waitForEvents(8, 30s)) << agent->out();
  std::this_thread::sleep_for(1500ms);  // a duplicate would arrive meanwhile
  // Each line once. (Batches travel concurrently, so the collector may see
  // them in another order; the order the source hands them on is checked in
  // logread_test.)
  auto got = raws(c);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, l);
  std::vector<std::string> restarts;
  for (const auto& m : testsupport::logMessages(agent->out()))
    if (m.rfind("logread: ", 0) == 0) restarts.push_back(m);
  EXPECT_EQ(restarts, (std::vector<std::string>{
                          "logread: exited (exit status 0); restarting in 1s",
                          "logread: exited (exit status 1); restarting in 2s",
                          "logread: exited (exit status 0); restarting in 4s",
                          "logread: the last line read before the restart is not in logd's "
                          "buffer; lines logged while logread was down may be missing",
                      }));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(10s), 0);
  EXPECT_EQ(readFileText(dir / "count"), "4\n");  // no run after the stop
  EXPECT_EQ(readFileText(dir / "args"), "-l 1\n-f\n-f -l 1000\n-f -l 1000\n-f -l 1000\n");
}

TEST(AgentLogread, SaysSoWhenLogdDoesNotAnswerAndStartsOnceItDoes) {
  // While <dir>/denied exists a run prints nothing and never exits, as
  // logread does when ubusd's ACLs hide logd's log object from its user.
  TempDir dir;
  writeFileText(dir / "denied", "");
  const std::string after = line(1, "after the grant");
  writeFileText(dir / "ring", after + "\n");
  Collector c(dir);
  auto agent = startAgent(dir, c, R"("heartbeat_interval_seconds":60)", R"SH(#!/bin/sh
d=$(dirname "$0")/..
echo "$*" >> "$d/args"
[ -e "$d/denied" ] && exec sleep 100000 >/dev/null
[ "$*" = '-l 1' ] && exit 0
cat "$d/ring"
exec sleep 100000 >/dev/null
)SH");
  const std::string noAnswer =
      "logread: no answer from logd through ubus within 5s (does the ubus ACL "
      "/usr/share/acl.d/openwrt-agent.json grant this user the log object's read method? ubusd "
      "loads it at start and on SIGHUP); retrying";
  ASSERT_TRUE(agent->waitForOutput(noAnswer, 20s)) << agent->out();
  EXPECT_EQ(readFileText(dir / "args"), "-l 1\n");
  ::unlink((dir / "denied").c_str());
  ASSERT_TRUE(c.waitForEvents(1, 30s)) << agent->out();
  EXPECT_EQ(raws(c), std::vector<std::string>{after});
  std::vector<std::string> said;
  for (const auto& m : testsupport::logMessages(agent->out()))
    if (m.rfind("logread: ", 0) == 0) said.push_back(m);
  EXPECT_EQ(said, (std::vector<std::string>{noAnswer, "logread: logd answers now"}));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(10s), 0);
  // The probes until one exits, then `-f`.
  auto args = testsupport::splitLines(readFileText(dir / "args"));
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args.back(), "-f");
  args.pop_back();
  EXPECT_EQ(args, std::vector<std::string>(args.size(), "-l 1"));
}

TEST(AgentLogread, OwnLinesAreNotShipped) {
  // The agent is logread's parent: a line of its name and pid is what procd
  // makes of the agent's own output. Another process of the same name, and
  // another program with the agent's pid, are shipped.
  TempDir dir;
  Collector c(dir);
  auto agent = startAgent(dir, c, R"("heartbeat_interval_seconds":60)", R"SH(#!/bin/sh
[ "$*" = '-l 1' ] && exit 0
printf '%s\n' \
  "Wed Dec 16 08:00:01 2026 daemon.info openwrt-agent[$PPID]: 2026/12/16 08:00:01 send failed" \
  "Wed Dec 16 08:00:02 2026 daemon.info openwrt-agent[$$]: another process of the same name" \
  "Wed Dec 16 08:00:03 2026 daemon.info dnsmasq[$PPID]: another program with the agent's pid"
exec sleep 100000 >/dev/null
)SH");
  ASSERT_TRUE(c.waitForEvents(2, 30s)) << agent->out();
  std::this_thread::sleep_for(1500ms);  // the own line would arrive meanwhile
  std::vector<std::string> messages;
  for (const auto& e : c.events()) {
    auto m = jsonMembers(e);
    if (m && m->count("message")) messages.push_back(m->at("message"));
  }
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"\"another process of the same name\"",
                                                "\"another program with the agent's pid\""}));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(10s), 0);
}

TEST(AgentLogread, Fw4VerdictsOnAndOff) {
  const std::string fw4 =
      "Wed Dec 16 08:00:01 2026 kern.warn kernel: [5.5] reject guest-5 out: IN=br-lan "
      "OUT=wan MAC=02:00:00:00:00:02:02:00:00:00:00:01:08:00 SRC=192.168.5.20 "
      "DST=198.51.100.4 LEN=60 PROTO=TCP SPT=40000 DPT=25";
  const std::string fw3 =
      "Wed Dec 16 08:00:02 2026 kern.warn kernel: [5.6] DROP(src wan)IN=eth0.2 OUT= "
      "SRC=192.0.2.77 DST=203.0.113.5 PROTO=UDP SPT=5353 DPT=5353";
  struct Case {
    std::string option;
    std::map<std::string, std::string> want;  // the firewall members of the fw4 line's event
  };
  for (const Case& k : std::vector<Case>{
           {R"("logread_fw4_verdicts":true)",
            {{"fw_action", "\"REJECT\""},
             {"fw_zone", "\"guest-5\""},
             {"fw_direction", "\"out\""},
             {"src_ip", "\"192.168.5.20\""},
             {"dest_ip", "\"198.51.100.4\""},
             {"src_port", "\"40000\""},
             {"dest_port", "\"25\""},
             {"protocol", "\"TCP\""},
             {"in_interface", "\"br-lan\""},
             {"out_interface", "\"wan\""}}},
           {R"("logread_fw4_verdicts":false)", {}},
           {R"("heartbeat_interval_seconds":60)", {}},  // the key absent
       }) {
    SCOPED_TRACE(k.option);
    TempDir dir;
    writeFileText(dir / "round-1", "follow\n" + fw4 + "\n" + fw3 + "\n");
    Collector c(dir);
    auto agent = startAgent(dir, c, k.option);
    ASSERT_TRUE(c.waitForEvents(2, 30s)) << agent->out();
    std::map<std::string, std::string> fw4Members, fw3Members;
    for (const auto& e : c.events()) {
      auto m = jsonMembers(e);
      ASSERT_TRUE(m) << e;
      auto& into =
          m->at("LogreadRaw").find("reject guest-5") != std::string::npos ? fw4Members : fw3Members;
      for (const char* key : {"fw_action", "fw_zone", "fw_direction", "src_ip", "dest_ip",
                              "src_port", "dest_port", "protocol", "in_interface", "out_interface"})
        if (m->count(key)) into[key] = m->at(key);
    }
    EXPECT_EQ(fw4Members, k.want);
    // The upper-case line is read the same way whatever the option says.
    EXPECT_EQ(fw3Members, (std::map<std::string, std::string>{{"fw_action", "\"DROP\""},
                                                              {"src_ip", "\"192.0.2.77\""},
                                                              {"dest_ip", "\"203.0.113.5\""},
                                                              {"src_port", "\"5353\""},
                                                              {"dest_port", "\"5353\""},
                                                              {"protocol", "\"UDP\""},
                                                              {"in_interface", "\"eth0.2\""}}));
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(10s), 0);
  }
}

}  // namespace
