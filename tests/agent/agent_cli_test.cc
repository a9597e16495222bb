// The agent binary as a user runs it: options, fatal start-up errors, and the
// signal-driven shutdown.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono;
using testsupport::Process;
using testsupport::TempDir;
using testsupport::writeFileText;

// Compared whole with stderr, so a new option, another default or reworded help has to be changed
// here too, down to the tab after the four spaces.
const std::string kUsage = "Usage of " AGENT_BINARY
                           ":\n"
                           "  -config string\n"
                           "    \tpath to agent config JSON (default \"agent.json\")\n"
                           "  -state string\n"
                           "    \tpath to resume-state JSON (default \"state.json\")\n";

struct AgentRun {
  int status;
  std::string out, err;
};

// Runs the agent to its end with cwd as its working directory, where relative names such as
// agent.json are looked up. Output goes to files in that directory. A run that outlasts 20 s fails
// the expectation and yields status -1, so the caller's own status check fails as well.
AgentRun runAgent(const std::vector<std::string>& args, const std::string& cwd) {
  Process p(AGENT_BINARY, args, cwd + "/.out", cwd + "/.err",
            testsupport::ProcessOptions::InDir(cwd));
  auto st = p.wait(seconds(20));
  EXPECT_TRUE(st.has_value());
  return {st.value_or(-1), p.out(), p.err()};
}

// One log line: "YYYY/MM/DD HH:MM:SS <message>\n".
bool isLogLine(const std::string& out, const std::string& message) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // The stamp takes 10 + 1 + 8 + 1 = 20 characters, so a 5-character message needs exactly 26 with
  // its newline, and a second line of output makes the match fail. The size is tested before
  // substr(20), which throws on a shorter string.
  return std::regex_search(out, prefix) && out.size() == 20 + message.size() + 1 &&
         out.substr(20) == message + "\n";
}

// No config file is written here, so a run that got past its options could not end with these
// statuses and texts.
TEST(AgentCli, CommandLine) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // An option at the end of the list has no argument left to take. In the last case a good option
  // comes first, and the error names the bad one without its value.
  const std::vector<Case> cases = {
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-config"}, 2, "flag needs an argument: -config\n" + kUsage},
      {{"--state"}, 2, "flag needs an argument: -state\n" + kUsage},
      {{"---config=a"}, 2, "bad flag syntax: ---config=a\n" + kUsage},
      {{"-config=a", "-nope=1"}, 2, "flag provided but not defined: -nope\n" + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    AgentRun r = runAgent(c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(AgentCli, FatalStartupErrors) {
  TempDir dir;
  // The members without their braces, so that each file below can add its own or break the syntax.
  const std::string required =
      R"("server_url":"https://127.0.0.1:9","api_key":"k","agent_id":"r1")";
  writeFileText(dir / "ok-nosource.json", "{" + required + "}");
  writeFileText(dir / "bad.json", "{" + required + ",}");
  writeFileText(dir / "null.json", "null");
  // A source is enabled here, so the missing certificate file is the only thing wrong.
  writeFileText(dir / "ca-missing.json", "{" + required +
                                             R"(,"enable_logread":true,"ca_cert_path":")" +
                                             dir.path() + R"(/nope.pem"})");
  writeFileText(dir / "state.json", "{\n  \"suricata_offset\": 7\n}");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // In the second case "extra" ends the option parsing: the -config after it is ignored, and the
  // error names the default agent.json.
  const std::vector<Case> cases = {
      {{}, "config error: reading config agent.json: open agent.json: no such file or directory"},
      {{"-state", "s.json", "extra", "-config", "bad.json"},
       "config error: reading config agent.json: open agent.json: no such file or directory"},
      {{"-config", "bad.json"},
       "config error: parsing config bad.json: invalid character '}' looking for beginning of "
       "object key string"},
      {{"-config=null.json"},
       "config error: config null.json: server_url, api_key, and agent_id are all required"},
      {{"--config", "."}, "config error: reading config .: read .: is a directory"},
      {{"-config", "ca-missing.json"},
       "client error: reading ca_cert_path: open " + dir.path() +
           "/nope.pem: no such file or directory"},
      {{"-config", "ok-nosource.json"},
       "config: enable_logread and/or suricata_eve_path must be set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    AgentRun r = runAgent(c.args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(isLogLine(r.out, c.message)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // The state file is read but never written when start-up fails.
  EXPECT_EQ(testsupport::readFileText(dir / "state.json"), "{\n  \"suricata_offset\": 7\n}");
}

TEST(AgentCli, SigtermShutsDownPromptly) {
  TempDir dir;
  // A source that cannot start keeps the agent running on heartbeats alone.
  writeFileText(dir / "agent.json",
                R"({"server_url":"http://127.0.0.1:9","api_key":"k","agent_id":"r1",)"
                R"("suricata_eve_path":")" +
                    dir.path() + R"(/missing-eve.json"})");
  Process p(AGENT_BINARY, {}, dir / "out", dir / "err",
            testsupport::ProcessOptions::InDir(dir.path()));
  // Until a program installs a handler, SIGTERM kills it by default, so the signal has to wait for
  // this line.
  ASSERT_TRUE(p.waitForOutput("openwrt-agent started, agent_id=r1 logread=false suricata=true\n"));
  std::this_thread::sleep_for(200ms);
  const auto sent = steady_clock::now();
  p.signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  p.signal(SIGTERM);  // a second signal changes nothing
  // The limit is wider than the 2 s checked below, so a slow stop is reported as slow and only a
  // hang leaves no status.
  auto status = p.wait(seconds(10));
  const auto took = steady_clock::now() - sent;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // Nothing pending: the sources end and nothing waits for delivery.
  EXPECT_LT(took, 2s);
  auto lines = testsupport::logMessages(p.out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "shutting down...");
  EXPECT_EQ(p.err(), "");
}

// The value of `field` in /proc/PID/status ("NoNewPrivs", ...), or "".
std::string procStatusField(pid_t pid, const std::string& field) {
  std::istringstream in(testsupport::readFileText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a longer field name with the same beginning from matching.
    if (line.rfind(field + ":", 0) != 0) continue;
    // For "NoNewPrivs:\t0" the search starts at 11, just past the colon, and finds the value at
    // 12.
    const size_t value = line.find_first_not_of(" \t", field.size() + 1);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "";
}

// The agent takes away its own way to gain privileges (set-user-ID files,
// file capabilities) at start, for itself and the logread it starts: procd
// without ujail does not.
TEST(AgentCli, SetsNoNewPrivsOnItself) {
  // The flag passes to child processes and cannot be cleared, so under a parent that has it the
  // agent would show 1 without setting it. A kernel that does not list the field gives "" and
  // skips too.
  if (procStatusField(::getpid(), "NoNewPrivs") != "0")
    GTEST_SKIP() << "the tests already run with no_new_privs";
  TempDir dir;
  writeFileText(dir / "agent.json",
                R"({"server_url":"http://127.0.0.1:9","api_key":"k","agent_id":"r1",)"
                R"("suricata_eve_path":")" +
                    dir.path() + R"(/missing-eve.json"})");
  Process p(AGENT_BINARY, {}, dir / "out", dir / "err",
            testsupport::ProcessOptions::InDir(dir.path()));
  ASSERT_TRUE(p.waitForOutput("openwrt-agent started, agent_id=r1 logread=false suricata=true\n"));
  // Read while the agent still runs, since its /proc entry goes away once it has been waited for.
  EXPECT_EQ(procStatusField(p.pid(), "NoNewPrivs"), "1");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(seconds(10)), 0);
  EXPECT_EQ(p.err(), "");
}

}  // namespace
