#pragma once
// Test support: the local collector (tools/collector) as a child process, and
// an agent configuration pointing at it.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

class Collector {
 public:
  // `extra` adds fault-injection options (--fail-while-exists, --status ...).
  Collector(const TempDir& dir, std::vector<std::string> extra = {}, std::string name = "collector")
      : dir_(dir), name_(std::move(name)) {
    std::vector<std::string> args = {
        "--listen",  "127.0.0.1:0", "--write-ca", dir / (name_ + "-ca.pem"),
        "--api-key", apiKey,        "--raw",      dir / (name_ + "-raw.txt")};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(COLLECTOR_BINARY, args, dir / (name_ + ".out"),
                                      dir / (name_ + ".err"));
    if (!proc_->waitForOutput("listening on ")) {
      ADD_FAILURE() << "collector did not start: " << proc_->err();
      return;
    }
    std::smatch m;
    std::string out = proc_->out();
    if (std::regex_search(out, m, std::regex("listening on (\\S+)"))) url = m[1];
  }

  std::string caPath() const { return dir_ / (name_ + "-ca.pem"); }
  std::string output() const { return proc_->out(); }
  // Lines "event {...}" as printed.
  std::vector<std::string> events() const { return linesWithPrefix("event "); }
  std::vector<std::string> heartbeats() const { return linesWithPrefix("heartbeat "); }
  // Each accepted request as "<path> <body>".
  std::vector<std::string> raw() const {
    return splitLines(wholeLines(readFileText(dir_ / (name_ + "-raw.txt"))));
  }
  Process& process() { return *proc_; }

  bool waitForEvents(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (events().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string url;
  const std::string apiKey = "test-key-123";

 private:
  // `text` up to its last newline: the collector may be writing the line
  // after it right now.
  static std::string wholeLines(std::string text) {
    const size_t end = text.rfind('\n');
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
  }

  std::vector<std::string> linesWithPrefix(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(wholeLines(proc_->out()));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
  }

  const TempDir& dir_;
  std::string name_;
  std::unique_ptr<Process> proc_;
};

// The body of agent.json for a collector, plus extra members ("k":v,...).
inline std::string agentConfig(const Collector& c, const std::string& extra) {
  std::string cfg = "{\"server_url\":\"" + c.url + "\",\"api_key\":\"" + c.apiKey +
                    "\",\"agent_id\":\"test-router\",\"ca_cert_path\":\"" + c.caPath() + "\"";
  if (!extra.empty()) cfg += "," + extra;
  return cfg + "}";
}

// A fake `logread` in <dir>/bin that follows <dir>/feed.log like `logread -f`
// (from its start: the file is empty until the agent runs, so nothing is
// missed however late it opens it; `-f -l N` from its last N lines, as logd
// replays its ring) and notes its pid in <dir>/logread.pids, so that a test
// can end it; a run without `-f` (the agent's check that logd answers) exits
// at once.
inline std::string installFollowingLogread(const TempDir& dir) {
  ::mkdir((dir / "bin").c_str(), 0755);
  writeFileText(dir / "feed.log", "");
  writeFileMode(dir / "bin/logread",
                "#!/bin/sh\n[ \"$1\" = -f ] || exit 0\necho $$ >>'" + dir / "logread.pids" +
                    "'\nfrom=+1\n[ \"$2\" = -l ] && from=$3\nexec tail -n \"$from\" -f '" +
                    dir / "feed.log" + "'\n",
                0755);
  return dir / "bin";
}

inline std::string pathWith(const std::string& binDir) {
  const char* path = std::getenv("PATH");
  return "PATH=" + binDir + ":" + (path ? path : "/usr/bin:/bin");
}

// Resident memory of a process in KiB, from /proc.
inline long rssKiB(pid_t pid) {
  std::istringstream in(readFileText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace testsupport
