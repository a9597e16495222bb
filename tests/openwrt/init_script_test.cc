// The package's procd init script (packaging/openwrt) on OpenWrt's own shell
// layer: /etc/init.d/openwrt-agent run by busybox ash through the real
// /etc/rc.common, functions.sh, procd.sh, jshn, uci and validate_data, in a
// root staged by tests/init_script_harness.sh, configured as a user does
// (`uci set`, `uci commit`). Only procd is a stand-in: the message procd would
// get (`ubus call service set`) is recorded and checked whole. The JSON file
// the script writes must be accepted by the agent's own loader with exactly
// the values set, be the service user's, mode 0600 in a 0700 directory; a
// value the agent would refuse starts no instance and says why in one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/openwrt/config/config.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

// Failures show the JSON text.
namespace boost::json {
inline void PrintTo(const value& v, std::ostream* os) { *os << serialize(v); }
inline void PrintTo(const object& o, std::ostream* os) { *os << serialize(o); }
}  // namespace boost::json

namespace {

namespace json = boost::json;
using agent::OpenWRTConfig;
using testsupport::Process;
using testsupport::readFileText;
using testsupport::TempDir;
using testsupport::writeFileText;

const std::string kHarness = std::string(AGENT_SOURCE_DIR) + "/tests/init_script_harness.sh";
const std::string kFiles = std::string(AGENT_SOURCE_DIR) + "/packaging/openwrt/openwrt-agent/files";
// The service user of the staged /etc/passwd.
constexpr uid_t kServiceId = 4711;
constexpr int kDaemonErr = 3 * 8 + 3;
constexpr int kDaemonWarning = 3 * 8 + 4;
constexpr int kDaemonNotice = 3 * 8 + 5;
const std::string kInsecureWarning =
    "insecure_skip_verify is set: the collector's certificate is not verified, so anyone on the "
    "way can read and change what the agent sends";

struct Stat {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Stat&) const = default;
};

Stat statOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

std::ostream& operator<<(std::ostream& os, const Stat& s) {
  return os << std::oct << s.mode << std::dec << " " << s.uid << ":" << s.gid;
}

struct RunResult {
  std::optional<int> status;
  std::string out, err;
};

// A staged root, made once per `withUser` and copied for each router.
const std::string& templateRoot(bool withUser) {
  static TempDir dir("init-script-template");
  static std::optional<std::string> roots[2];
  std::optional<std::string>& root = roots[withUser];
  if (!root) {
    const std::string path = dir / (withUser ? "with-user" : "without-user");
    std::vector<std::string> args = {kHarness, "stage", path};
    if (!withUser) args.push_back("--no-user");
    Process p("/bin/sh", args, dir / "stage.out", dir / "stage.err");
    if (p.wait(std::chrono::minutes(5)) != 0)
      throw std::runtime_error("staging the root failed: " + p.err());
    root = path;
  }
  return *root;
}

// One router: its own copy of the staged root, and a /dev/log socket in it
// that keeps what `logger` sends.
class Router {
 public:
  explicit Router(bool withUser = true) : dir_("init-script"), root_(dir_ / "root") {
    Process cp("/bin/cp", {"-a", templateRoot(withUser), root_}, dir_ / "cp.out", dir_ / "cp.err");
    if (cp.wait() != 0) throw std::runtime_error("copying the root failed: " + cp.err());
    log_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string logPath = at("/dev/log");
    if (logPath.size() >= sizeof addr.sun_path) throw std::runtime_error("path too long");
    std::copy(logPath.begin(), logPath.end(), addr.sun_path);
    if (::bind(log_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("binding " + logPath + " failed");
  }
  ~Router() { ::close(log_); }

  // A path of the router as a path of the build machine.
  std::string at(std::string_view path) const { return root_ + std::string(path); }

  RunResult run(const std::vector<std::string>& command) {
    std::vector<std::string> args = {kHarness, "run", root_};
    args.insert(args.end(), command.begin(), command.end());
    Process p("/bin/sh", args, dir_ / "run.out", dir_ / "run.err");
    RunResult r;
    r.status = p.wait(std::chrono::seconds(60));
    r.out = p.out();
    r.err = p.err();
    return r;
  }

  // `uci set NAME=VALUE` for each, then `uci commit`.
  void set(const std::vector<std::pair<std::string, std::string>>& options) {
    for (const auto& [name, value] : options) {
      const RunResult r = run({"/sbin/uci", "set", name + "=" + value});
      ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    }
    const RunResult r = run({"/sbin/uci", "commit"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  RunResult service(const std::string& action) {
    return run({"/etc/init.d/openwrt-agent", action});
  }

  // The messages procd got, in order: the method and the message.
  std::vector<std::pair<std::string, json::value>> messages() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(at("/ubus")))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::string, json::value>> out;
    for (const std::string& name : names) {
      const std::string method = name.substr(4, name.size() - 4 - 5);  // NNN-METHOD.json
      out.emplace_back(method, json::parse(readFileText(at("/ubus/" + name))));
    }
    return out;
  }

  // What `logger` sent since the last call, as "<priority>tag: message".
  std::vector<std::string> syslog() {
    std::vector<std::string> lines;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(log_, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string line(buf, static_cast<size_t>(n));
      const size_t close = line.find('>');
      const size_t tag = line.find("openwrt-agent");
      if (close == std::string::npos || tag == std::string::npos) {
        lines.push_back(line);
        continue;
      }
      lines.push_back(line.substr(0, close + 1) + line.substr(tag));
    }
    return lines;
  }

 private:
  TempDir dir_;
  std::string root_;
  int log_ = -1;
};

bool runningAsRoot() { return ::geteuid() == 0; }

#define REQUIRE_ROOT() \
  if (!runningAsRoot()) GTEST_SKIP() << "the staged root needs chroot, which needs root"

// The configuration after loadConfig, from the agent's defaults.
OpenWRTConfig defaults() {
  OpenWRTConfig c;
  c.BatchSize = 100;
  c.BatchIntervalSecs = 5;
  c.HeartbeatIntervalSecs = 30;
  c.LogreadSkipFwAccept = true;
  c.LogreadFw4Verdicts = true;  // the script's default
  return c;
}

void expectSame(const OpenWRTConfig& got, const OpenWRTConfig& want) {
  EXPECT_EQ(got.ServerURL, want.ServerURL);
  EXPECT_EQ(got.APIKey, want.APIKey);
  EXPECT_EQ(got.AgentID, want.AgentID);
  EXPECT_EQ(got.CACertPath, want.CACertPath);
  EXPECT_EQ(got.InsecureSkipVerify, want.InsecureSkipVerify);
  EXPECT_EQ(got.BatchSize, want.BatchSize);
  EXPECT_EQ(got.BatchIntervalSecs, want.BatchIntervalSecs);
  EXPECT_EQ(got.HeartbeatIntervalSecs, want.HeartbeatIntervalSecs);
  EXPECT_EQ(got.SuricataEvePath, want.SuricataEvePath);
  EXPECT_EQ(got.EnableLogread, want.EnableLogread);
  EXPECT_EQ(got.LogreadSkipFwAccept, want.LogreadSkipFwAccept);
  EXPECT_EQ(got.LogreadFw4Verdicts, want.LogreadFw4Verdicts);
}

json::array strings(std::initializer_list<std::string_view> items) {
  json::array a;
  for (std::string_view s : items) a.emplace_back(s);
  return a;
}

// The instance procd is asked to run, as the script builds it.
struct Instance {
  std::string config = "/var/run/openwrt-agent/agent.json";
  std::string state = "/var/run/openwrt-agent/state.json";
  std::string watched = "/var/run/openwrt-agent/agent.json";
  std::string tz = "UTC";
  std::string hostname = "OpenWrt";
  // Jail mounts beside /sbin/logread, the configuration, /etc/hosts and
  // /etc/resolv.conf: read-only ones, then the read-write ones (the status
  // file's directory is one only when it is not the state file's, or empty
  // for no status file; the run directory, where the logread mark is, always
  // is).
  std::vector<std::string> readOnly = {"/etc/ssl/certs", "/etc/ssl/cert.pem"};
  std::string stateDir = "/var/run/openwrt-agent";
  std::string statusDir = "/var/run/openwrt-agent";

  json::value build() const {
    json::object mount;
    for (const std::string& p : {std::string("/sbin/logread"), config, std::string("/etc/hosts"),
                                 std::string("/etc/resolv.conf")})
      mount[p] = "0";
    for (const std::string& p : readOnly) mount[p] = "0";
    mount[stateDir] = "1";
    if (!statusDir.empty()) mount[statusDir] = "1";
    mount["/var/run/openwrt-agent"] = "1";  // the logread mark's directory
    return json::object{
        {"command", strings({"/usr/sbin/openwrt-agent", "-config", config, "-state", state})},
        {"env", json::object{{"TZ", tz}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}},
        {"data", json::object{{"hostname", hostname}}},
        {"respawn", strings({"60", "5", "5"})},
        {"stdout", true},
        {"stderr", true},
        {"term_timeout", 10},
        {"file", strings({watched})},
        {"user", "openwrt-agent"},
        {"group", "openwrt-agent"},
        {"no_new_privs", true},
        {"capabilities", "/etc/capabilities/openwrt-agent.json"},
        {"jail", json::object{{"name", "openwrt-agent"},
                              {"log", true},
                              {"ubus", true},
                              {"mount", std::move(mount)}}},
    };
  }
};

// The one `set` message of a start, and its instances.
json::object startedInstances(Router& router) {
  const auto messages = router.messages();
  EXPECT_EQ(messages.size(), 1u);
  if (messages.size() != 1 || messages[0].first != "set") return {};
  const json::object& msg = messages[0].second.as_object();
  EXPECT_EQ(msg.at("name"), "openwrt-agent");
  EXPECT_EQ(msg.at("script"), "/etc/init.d/openwrt-agent");
  return msg.at("instances").as_object();
}

void expectOwnedFiles(Router& router, const std::string& stateDir,
                      const std::string& statusDir = "") {
  const Stat serviceDir{0700, kServiceId, kServiceId};
  EXPECT_EQ(statOf(router.at("/var/run/openwrt-agent")), serviceDir);
  EXPECT_EQ(statOf(router.at("/var/run/openwrt-agent/agent.json")),
            (Stat{0600, kServiceId, kServiceId}));
  EXPECT_FALSE(std::filesystem::exists(router.at("/var/run/openwrt-agent/agent.json.tmp")));
  for (const std::string& dir : {stateDir, statusDir}) {
    if (dir.empty()) continue;
    const Stat st = statOf(router.at(dir));
    EXPECT_EQ(st.uid, kServiceId) << dir;
    EXPECT_EQ(st.gid, kServiceId) << dir;
  }
}

// A run directory left by a careless earlier version: loose modes, root's, and
// a stale file.
void leaveStaleRunDir(Router& router) {
  std::filesystem::create_directories(router.at("/tmp/run/openwrt-agent"));
  ::chmod(router.at("/tmp/run/openwrt-agent").c_str(), 0755);
  writeFileText(router.at("/tmp/run/openwrt-agent/agent.json"), "stale");
  ::chmod(router.at("/tmp/run/openwrt-agent/agent.json").c_str(), 0644);
}

const std::string kURL = "https://collector.example.net:8443";
const std::string kKey = "k\"e\\y it's {\"x\":1} \xC3\xBC/";

// The options every started case sets first.
std::vector<std::pair<std::string, std::string>> base() {
  return {{"openwrt-agent.main.enabled", "1"},
          {"openwrt-agent.main.server_url", kURL},
          {"openwrt-agent.main.api_key", kKey}};
}

OpenWRTConfig wantBase() {
  OpenWRTConfig c = defaults();
  c.ServerURL = kURL;
  c.APIKey = kKey;
  c.AgentID = "OpenWrt";
  c.EnableLogread = true;
  return c;
}

TEST(InitScript, GeneratedConfigurationHasTheValuesSet) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> options;  // after base()
    OpenWRTConfig want;
    Instance instance;
    // The generated file's status_path, and its heartbeat_status if any (the
    // shipped file sets 0).
    std::string statusPath = "/var/run/openwrt-agent/status.json";
    std::optional<bool> heartbeatStatus = false;
    bool insecure = false;  // insecure_skip_verify set: one warning
  };
  auto want = [](auto&& edit) {
    OpenWRTConfig c = wantBase();
    edit(c);
    return c;
  };
  auto instance = [](auto&& edit) {
    Instance i;
    edit(i);
    return i;
  };
  const std::vector<Case> cases = {
      {"the shipped options; agent_id is the host name from UCI",
       {{"system.@system[0].hostname", "gw-7"}},
       want([](OpenWRTConfig& c) { c.AgentID = "gw-7"; }),
       instance([](Instance& i) { i.hostname = "gw-7"; })},
      {"texts with quotes, backslashes, a newline and UTF-8",
       {{"openwrt-agent.main.agent_id", "router \"42\"\n\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"openwrt-agent.main.ca_cert_path", "/etc/ca\\dir/\"x\".pem"},
        {"openwrt-agent.main.suricata_eve_path", "/mnt/usb/eve\tx\n"}},
       want([](OpenWRTConfig& c) {
         c.AgentID = "router \"42\"\n\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80";
         c.CACertPath = "/etc/ca\\dir/\"x\".pem";
         c.SuricataEvePath = "/mnt/usb/eve\tx\n";
       }),
       instance([](Instance& i) {
         i.readOnly = {"/etc/ca\\dir/\"x\".pem", "/mnt/usb"};
       })},
      {"numbers as integers, leading zeros dropped (not octal)",
       {{"openwrt-agent.main.batch_size", "0250"},
        {"openwrt-agent.main.batch_interval_seconds", "09"},
        {"openwrt-agent.main.heartbeat_interval_seconds", "2147483647"}},
       want([](OpenWRTConfig& c) {
         c.BatchSize = 250;
         c.BatchIntervalSecs = 9;
         c.HeartbeatIntervalSecs = 2147483647;
       }),
       {}},
      {"batch_size at the agent's limit",
       {{"openwrt-agent.main.batch_size", "10000"}},
       want([](OpenWRTConfig& c) { c.BatchSize = 10000; }),
       {}},
      {"zero and negative numbers reach the agent, which takes its defaults",
       {{"openwrt-agent.main.batch_size", "-0"},
        {"openwrt-agent.main.batch_interval_seconds", "-2147483648"},
        {"openwrt-agent.main.heartbeat_interval_seconds", "000"}},
       wantBase(),
       {}},
      {"booleans in UCI's words",
       {{"openwrt-agent.main.insecure_skip_verify", "yes"},
        {"openwrt-agent.main.enable_logread", "on"},
        {"openwrt-agent.main.logread_skip_fw_accept", "off"},
        {"openwrt-agent.main.logread_fw4_verdicts", "false"}},
       want([](OpenWRTConfig& c) {
         c.InsecureSkipVerify = true;
         c.LogreadSkipFwAccept = false;
         c.LogreadFw4Verdicts = false;
       }),
       {},
       "/var/run/openwrt-agent/status.json",
       false,
       true},
      {"more boolean words",
       {{"openwrt-agent.main.insecure_skip_verify", "disabled"},
        {"openwrt-agent.main.enable_logread", "enabled"},
        {"openwrt-agent.main.logread_skip_fw_accept", "true"},
        {"openwrt-agent.main.logread_fw4_verdicts", "1"},
        {"openwrt-agent.main.agent_id", "r1"}},
       want([](OpenWRTConfig& c) { c.AgentID = "r1"; }),
       {}},
      {"Suricata alone, a plain http URL with an IPv6 host; no host name in UCI: the kernel's",
       {{"openwrt-agent.main.enable_logread", "0"},
        {"openwrt-agent.main.suricata_eve_path", "/var/log/suricata/eve.json"},
        {"openwrt-agent.main.server_url", "http://[fd00::1]:8080"},
        {"system.@system[0].hostname", ""}},
       want([](OpenWRTConfig& c) {
         c.ServerURL = "http://[fd00::1]:8080";
         c.AgentID = "kernel-host";
         c.EnableLogread = false;
         c.SuricataEvePath = "/var/log/suricata/eve.json";
       }),
       instance([](Instance& i) {
         i.hostname = "kernel-host";
         i.readOnly = {"/etc/ssl/certs", "/etc/ssl/cert.pem", "/var/log/suricata"};
       })},
      {"the state on another disk",
       {{"openwrt-agent.main.state_file", "/mnt/usb/openwrt-agent/state.json"}},
       wantBase(),
       instance([](Instance& i) {
         i.state = "/mnt/usb/openwrt-agent/state.json";
         i.stateDir = "/mnt/usb/openwrt-agent";
       })},
      {"the status file on a disk of its own, heartbeats with the status",
       {{"openwrt-agent.main.status_file", "/mnt/usb/agent-status/status.json"},
        {"openwrt-agent.main.heartbeat_status", "yes"}},
       wantBase(),
       instance([](Instance& i) { i.statusDir = "/mnt/usb/agent-status"; }),
       "/mnt/usb/agent-status/status.json",
       true},
      {"the status file beside the state on another disk: one mount",
       {{"openwrt-agent.main.state_file", "/mnt/usb/openwrt-agent/state.json"},
        {"openwrt-agent.main.status_file", "/mnt/usb/openwrt-agent/status.json"}},
       wantBase(),
       instance([](Instance& i) {
         i.state = "/mnt/usb/openwrt-agent/state.json";
         i.stateDir = "/mnt/usb/openwrt-agent";
         i.statusDir = "/mnt/usb/openwrt-agent";
       }),
       "/mnt/usb/openwrt-agent/status.json"},
      {"no status file (off), heartbeat_status not set",
       {{"openwrt-agent.main.state_file", "/mnt/usb/openwrt-agent/state.json"},
        {"openwrt-agent.main.status_file", "off"},
        {"openwrt-agent.main.heartbeat_status", ""}},
       wantBase(),
       instance([](Instance& i) {
         i.state = "/mnt/usb/openwrt-agent/state.json";
         i.stateDir = "/mnt/usb/openwrt-agent";
         i.statusDir = "";
       }),
       "",
       std::nullopt},
      {"status_file empty: the default",
       {{"openwrt-agent.main.status_file", ""}, {"openwrt-agent.main.heartbeat_status", "off"}},
       wantBase(),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router router;
    leaveStaleRunDir(router);
    auto options = base();
    options.insert(options.end(), c.options.begin(), c.options.end());
    router.set(options);
    const RunResult r = router.service("start");
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.insecure) {
      EXPECT_EQ(r.err, "openwrt-agent: " + kInsecureWarning + "\n");
      EXPECT_EQ(router.syslog(), std::vector<std::string>{"<" + std::to_string(kDaemonWarning) +
                                                          ">openwrt-agent: " + kInsecureWarning});
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(router.syslog(), std::vector<std::string>{});
    }
    const std::string file = router.at("/var/run/openwrt-agent/agent.json");
    auto got = agent::loadConfig(file);
    ASSERT_TRUE(got) << got.error().message() << "\n" << readFileText(file);
    expectSame(*got, c.want);
    const json::object generated = json::parse(readFileText(file)).as_object();
    EXPECT_EQ(generated.at("status_path"), json::value(c.statusPath));
    EXPECT_EQ(generated.at("logread_mark_path"), "/var/run/openwrt-agent/logread.mark");
    if (c.heartbeatStatus)
      EXPECT_EQ(generated.at("heartbeat_status"), json::value(*c.heartbeatStatus));
    else
      EXPECT_FALSE(generated.contains("heartbeat_status"));
    expectOwnedFiles(router, c.instance.stateDir, c.instance.statusDir);
    const json::object instances = startedInstances(router);
    EXPECT_EQ(instances, (json::object{{"instance1", c.instance.build()}}));
    // The key stays in the file.
    EXPECT_EQ(json::serialize(instances).find("it's"), std::string::npos);
  }
}

// `uci set` refuses control bytes and values of 64 KiB, so these are written
// into the file by hand, in the form `uci export` writes (a quote inside as
// '\'').
std::string uciFile(const std::string& apiKey, const std::string& agentID) {
  auto quoted = [](const std::string& v) {
    std::string out = "'";
    for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  return "config agent 'main'\n\toption enabled '1'\n\toption server_url '" + kURL +
         "'\n\toption enable_logread '1'\n\toption api_key " + quoted(apiKey) +
         "\n\toption agent_id " + quoted(agentID) + "\n";
}

TEST(InitScript, ControlBytesAndLongValuesComeBackExactAndQuickly) {
  REQUIRE_ROOT();
  // Every byte in agent_id; in the API key every byte a header may carry
  // (the others are refused: RefusesAnAPIKeyThatWouldBreakItsHeader). The
  // last values are past the kernel's limit for one argument.
  std::string hostile, headerSafe;
  for (int c = 1; c < 128; ++c) {
    hostile += static_cast<char>(c);
    if (c == '\t' || (c >= 0x20 && c < 0x7f)) headerSafe += static_cast<char>(c);
  }
  const std::string nonASCII = "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
  hostile += nonASCII;
  headerSafe += nonASCII;
  const auto repeated = [](const std::string& piece, std::size_t size) {
    std::string out;
    while (out.size() < size) out += piece;
    return out;
  };
  const std::string big = repeated(hostile, 100 * 1024), bigKey = repeated(headerSafe, 100 * 1024);
  const std::string huge = repeated("\\\"\n", 200 * 1024), hugeKey = repeated("\\\"\t", 200 * 1024);
  struct Case {
    const std::string* key;
    const std::string* agentID;
  };
  for (const Case& c : {Case{&headerSafe, &hostile}, Case{&bigKey, &big}, Case{&hugeKey, &huge}}) {
    const std::string* key = c.key;
    SCOPED_TRACE(key->size());
    Router router;
    writeFileText(router.at("/etc/config/openwrt-agent"), uciFile(*key, *c.agentID));
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = router.service("start");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The escaping is linear: 100 KiB took 5.7 s when it was not.
    EXPECT_LT(took, std::chrono::seconds(4));
    auto got = agent::loadConfig(router.at("/var/run/openwrt-agent/agent.json"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->APIKey == *key);
    EXPECT_TRUE(got->AgentID == *c.agentID);
    EXPECT_EQ(startedInstances(router).size(), 1u);
  }
}

// The API key goes into a header line: a control character other than the
// tab (a CR or LF would end the line and let the rest add headers of its
// own) stops the start, as the agent would refuse the file.
TEST(InitScript, RefusesAnAPIKeyThatWouldBreakItsHeader) {
  REQUIRE_ROOT();
  const std::string line =
      "option api_key holds a control character, which an HTTP header cannot carry";
  for (const std::string key : {"key\r\nX-Injected: yes", "key\nX-Injected: yes", "key\n",
                                "\x01key", "key\x1b[0m", "key\x7f"}) {
    SCOPED_TRACE(key);
    Router router;
    leaveStaleRunDir(router);
    writeFileText(router.at("/etc/config/openwrt-agent"), uciFile(key, "r1"));
    const RunResult r = router.service("start");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "openwrt-agent: " + line + "\n");
    EXPECT_EQ(router.syslog(), std::vector<std::string>{"<" + std::to_string(kDaemonErr) +
                                                        ">openwrt-agent: " + line});
    EXPECT_EQ(startedInstances(router), json::object{});
    EXPECT_EQ(readFileText(router.at("/var/run/openwrt-agent/agent.json")), "stale");
  }
}

// The agent's own log says nothing of a certificate it does not verify;
// the script says it once at each start, from UCI or from a pushed file.
TEST(InitScript, WarnsOnceWhenVerificationIsOff) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string uciValue;    // empty: not set
    std::string fileMember;  // with config_file: the member after the others; empty: UCI
    bool warns;
  };
  const Case cases[] = {
      {"UCI 1", "1", "", true},
      {"UCI on", "on", "", true},
      {"UCI 0", "0", "", false},
      {"UCI unset", "", "", false},
      {"pushed true", "", R"("Insecure_Skip_Verify":true)", true},
      {"pushed false", "1", R"("insecure_skip_verify":false)", false},
      {"pushed, not set", "1", R"("batch_size":5)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router router;
    auto options = base();
    if (!c.uciValue.empty())
      options.emplace_back("openwrt-agent.main.insecure_skip_verify", c.uciValue);
    if (!c.fileMember.empty()) {
      std::filesystem::create_directories(router.at("/etc/openwrt-agent"));
      writeFileText(
          router.at("/etc/openwrt-agent/agent.json"),
          R"({"server_url":"https://x","api_key":"k","agent_id":"a",)" + c.fileMember + "}\n");
      options.emplace_back("openwrt-agent.main.config_file", "/etc/openwrt-agent/agent.json");
    }
    router.set(options);
    const RunResult r = router.service("start");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.warns ? "openwrt-agent: " + kInsecureWarning + "\n" : "");
    EXPECT_EQ(router.syslog(), c.warns
                                   ? std::vector<std::string>{"<" + std::to_string(kDaemonWarning) +
                                                              ">openwrt-agent: " + kInsecureWarning}
                                   : std::vector<std::string>{});
    EXPECT_EQ(startedInstances(router).size(), 1u);
  }
}

TEST(InitScript, RefusesWhatTheAgentWouldRefuse) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> options;  // after base()
    std::string line;                                          // logged, after "openwrt-agent: "
  };
  const std::string notWhole = "' is not a whole number between -2147483648 and 2147483647";
  const std::string notURL = "' is not http:// or https:// followed by a host";
  const std::string notPath = "' is not an absolute path in a directory other than /";
  const std::vector<Case> cases = {
      {"enabled not a boolean",
       {{"openwrt-agent.main.enabled", "sure"}},
       "option enabled: 'sure' is not a boolean"},
      {"no api_key",
       {{"openwrt-agent.main.api_key", ""}},
       "option api_key must be set in /etc/config/openwrt-agent"},
      {"no server_url",
       {{"openwrt-agent.main.server_url", ""}},
       "option server_url must be set in /etc/config/openwrt-agent"},
      {"no source",
       {{"openwrt-agent.main.enable_logread", "0"}},
       "enable_logread or suricata_eve_path must be set in /etc/config/openwrt-agent"},
      {"a word for a number",
       {{"openwrt-agent.main.batch_size", "ten"}},
       "option batch_size: 'ten" + notWhole},
      {"a fraction",
       {{"openwrt-agent.main.batch_size", "1.5"}},
       "option batch_size: '1.5" + notWhole},
      {"hexadecimal",
       {{"openwrt-agent.main.batch_interval_seconds", "0x10"}},
       "option batch_interval_seconds: '0x10" + notWhole},
      {"a plus sign",
       {{"openwrt-agent.main.batch_size", "+5"}},
       "option batch_size: '+5" + notWhole},
      {"above the range",
       {{"openwrt-agent.main.heartbeat_interval_seconds", "2147483648"}},
       "option heartbeat_interval_seconds: '2147483648" + notWhole},
      {"below the range",
       {{"openwrt-agent.main.batch_interval_seconds", "-2147483649"}},
       "option batch_interval_seconds: '-2147483649" + notWhole},
      {"batch_size above the agent's limit",
       {{"openwrt-agent.main.batch_size", "20000"}},
       "option batch_size: '20000' is not a whole number between -2147483648 and 10000 (0 or "
       "less: 100)"},
      {"batch_size just above it",
       {{"openwrt-agent.main.batch_size", "10001"}},
       "option batch_size: '10001' is not a whole number between -2147483648 and 10000 (0 or "
       "less: 100)"},
      {"not a boolean",
       {{"openwrt-agent.main.insecure_skip_verify", "maybe"}},
       "option insecure_skip_verify: 'maybe' is not a boolean (1/0, yes/no, on/off, true/false)"},
      {"ftp",
       {{"openwrt-agent.main.server_url", "ftp://x"}},
       "option server_url: 'ftp://x" + notURL},
      {"no scheme",
       {{"openwrt-agent.main.server_url", "collector.example.net:8443"}},
       "option server_url: 'collector.example.net:8443" + notURL},
      {"a space",
       {{"openwrt-agent.main.server_url", "https://collector example.net"}},
       "option server_url: 'https://collector example.net" + notURL},
      {"no host",
       {{"openwrt-agent.main.server_url", "https:///v1"}},
       "option server_url: 'https:///v1" + notURL},
      {"a port without a host",
       {{"openwrt-agent.main.server_url", "https://:8443"}},
       "option server_url: 'https://:8443" + notURL},
      {"a port out of range",
       {{"openwrt-agent.main.server_url", "https://c:70000"}},
       "option server_url: 'https://c:70000" + notURL},
      {"a relative state file",
       {{"openwrt-agent.main.state_file", "state.json"}},
       "option state_file: 'state.json" + notPath},
      {"a state file in /",
       {{"openwrt-agent.main.state_file", "/state.json"}},
       "option state_file: '/state.json" + notPath},
      {"a state file in / by ..",
       {{"openwrt-agent.main.state_file", "/var/../state.json"}},
       "option state_file: '/var/../state.json" + notPath},
      {"a relative CA file",
       {{"openwrt-agent.main.ca_cert_path", "ca.pem"}},
       "option ca_cert_path: 'ca.pem" + notPath},
      {"an EVE file in /",
       {{"openwrt-agent.main.suricata_eve_path", "/eve.json"}},
       "option suricata_eve_path: '/eve.json" + notPath},
      {"a relative config_file",
       {{"openwrt-agent.main.config_file", "agent.json"}},
       "option config_file: 'agent.json" + notPath},
      {"a blank in a jail mount",
       {{"openwrt-agent.main.suricata_eve_path", "/mnt/usb disk/eve.json"}},
       "option suricata_eve_path: '/mnt/usb disk' holds a blank or one of * ? [, which a procd "
       "jail mount cannot carry"},
      {"an API key that is not UTF-8",
       {{"openwrt-agent.main.api_key", "key\xFF"}},
       "option api_key is not valid UTF-8"},
      {"a surrogate in agent_id",
       {{"openwrt-agent.main.agent_id", "r\xED\xA0\x80"}},
       "option agent_id is not valid UTF-8"},
      {"a cut UTF-8 sequence in agent_id",
       {{"openwrt-agent.main.agent_id", "r\xC3"}},
       "option agent_id is not valid UTF-8"},
      {"a relative status file",
       {{"openwrt-agent.main.status_file", "status.json"}},
       "option status_file: 'status.json" + notPath},
      {"a status file in /",
       {{"openwrt-agent.main.status_file", "/status.json"}},
       "option status_file: '/status.json" + notPath},
      {"a status file by ..",
       {{"openwrt-agent.main.status_file", "/var/run/../status.json"}},
       "option status_file: '/var/run/../status.json" + notPath},
      {"a blank in the status file's directory",
       {{"openwrt-agent.main.status_file", "/mnt/usb disk/status.json"}},
       "option status_file: '/mnt/usb disk' holds a blank or one of * ? [, which a procd jail "
       "mount cannot carry"},
      {"the status file is the state file",
       {{"openwrt-agent.main.status_file", "/var/run/openwrt-agent/state.json"}},
       "option status_file: '/var/run/openwrt-agent/state.json' is the state file or the agent's "
       "configuration, not a file of its own"},
      {"the status file is the agent's configuration",
       {{"openwrt-agent.main.status_file", "/var/run/openwrt-agent/agent.json"}},
       "option status_file: '/var/run/openwrt-agent/agent.json' is the state file or the agent's "
       "configuration, not a file of its own"},
      {"a status file that is not UTF-8",
       {{"openwrt-agent.main.status_file", "/mnt/usb/st\xFF.json"}},
       "option status_file is not valid UTF-8"},
      {"heartbeat_status not a boolean",
       {{"openwrt-agent.main.heartbeat_status", "sometimes"}},
       "option heartbeat_status: 'sometimes' is not a boolean (1/0, yes/no, on/off, true/false)"},
      {"a config_file that is not there",
       {{"openwrt-agent.main.config_file", "/etc/openwrt-agent/agent.json"}},
       "config_file /etc/openwrt-agent/agent.json cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router router;
    leaveStaleRunDir(router);
    auto options = base();
    options.emplace_back("openwrt-agent.main.batch_size", "100");
    options.insert(options.end(), c.options.begin(), c.options.end());
    router.set(options);
    const RunResult r = router.service("start");
    // rc.common's start ends with the status of its last test, whatever
    // start_service returned.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "openwrt-agent: " + c.line + "\n");
    EXPECT_EQ(router.syslog(), std::vector<std::string>{"<" + std::to_string(kDaemonErr) +
                                                        ">openwrt-agent: " + c.line});
    // procd gets the service with no instance: nothing runs.
    EXPECT_EQ(startedInstances(router), json::object{});
    EXPECT_EQ(readFileText(router.at("/var/run/openwrt-agent/agent.json")), "stale");
  }
}

TEST(InitScript, DisabledOrUnconfiguredSaysSoOnce) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::optional<std::string> file;                           // the UCI file, if not shipped
    std::vector<std::pair<std::string, std::string>> options;  // then set
    int priority;
    std::string line;
  };
  const std::string disabled =
      "not started: disabled (uci set openwrt-agent.main.enabled=1 to start it)";
  const std::vector<Case> cases = {
      {"the package as installed", std::nullopt, {}, kDaemonNotice, disabled},
      {"enabled 0", std::nullopt, base(), kDaemonNotice, disabled},
      {"enabled 0 with invalid values",
       std::nullopt,
       {{"openwrt-agent.main.batch_size", "ten"}},
       kDaemonNotice,
       disabled},
      {"enabled not set",
       "config agent 'main'\n\toption server_url 'https://c'\n",
       {},
       kDaemonNotice,
       disabled},
      {"no section at all",
       "",
       {},
       kDaemonNotice,
       "not started: /etc/config/openwrt-agent has no section"},
      {"installed, then only enabled",
       std::nullopt,
       {{"openwrt-agent.main.enabled", "1"}},
       kDaemonErr,
       "option server_url must be set in /etc/config/openwrt-agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router router;
    if (c.file) writeFileText(router.at("/etc/config/openwrt-agent"), *c.file);
    if (!c.options.empty()) {
      auto options = c.options;
      if (c.options == base()) options.emplace_back("openwrt-agent.main.enabled", "0");
      router.set(options);
    }
    const RunResult r = router.service("start");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "openwrt-agent: " + c.line + "\n");
    EXPECT_EQ(router.syslog(), std::vector<std::string>{"<" + std::to_string(c.priority) +
                                                        ">openwrt-agent: " + c.line});
    EXPECT_EQ(startedInstances(router), json::object{});
    EXPECT_FALSE(std::filesystem::exists(router.at("/var/run/openwrt-agent/agent.json")));
  }
}

TEST(InitScript, ShippedConfigurationOnceConfigured) {
  REQUIRE_ROOT();
  Router router;
  // What an administrator does after installing.
  router.set({{"openwrt-agent.main.server_url", kURL},
              {"openwrt-agent.main.api_key", "fleet-key"},
              {"openwrt-agent.main.enabled", "1"}});
  const RunResult r = router.service("start");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto got = agent::loadConfig(router.at("/var/run/openwrt-agent/agent.json"));
  ASSERT_TRUE(got) << got.error().message();
  OpenWRTConfig want = wantBase();
  want.APIKey = "fleet-key";
  expectSame(*got, want);
  EXPECT_EQ(startedInstances(router), (json::object{{"instance1", Instance().build()}}));
}

TEST(InitScript, ConfigFileIsCopiedAsItIs) {
  REQUIRE_ROOT();
  Router router;
  // Member names in other cases, as the agent reads them.
  const std::string content =
      R"({"server_url":"https://x","api_key":"k","agent_id":"a","CA_Cert_Path":"/etc/openwrt-agent/ca.pem",)"
      R"("suricata_eve_path":"/mnt/usb/suricata/eve.json"})"
      "\n";
  std::filesystem::create_directories(router.at("/etc/openwrt-agent"));
  writeFileText(router.at("/etc/openwrt-agent/agent.json"), content);
  ::chmod(router.at("/etc/openwrt-agent/agent.json").c_str(), 0600);
  router.set({{"openwrt-agent.main.enabled", "1"},
              {"openwrt-agent.main.config_file", "/etc/openwrt-agent/agent.json"},
              {"openwrt-agent.main.state_file", "/mnt/usb/openwrt-agent/state.json"},
              {"openwrt-agent.main.batch_size", "ignored here"}});
  const RunResult r = router.service("start");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFileText(router.at("/var/run/openwrt-agent/agent.json")), content);
  expectOwnedFiles(router, "/mnt/usb/openwrt-agent");
  // The pushed file stays root's.
  EXPECT_EQ(readFileText(router.at("/etc/openwrt-agent/agent.json")), content);
  EXPECT_EQ(statOf(router.at("/etc/openwrt-agent/agent.json")), (Stat{0600, 0, 0}));
  Instance want;
  want.state = "/mnt/usb/openwrt-agent/state.json";
  want.stateDir = "/mnt/usb/openwrt-agent";
  // Without status_path in the file, the agent writes it beside the state.
  want.statusDir = "/mnt/usb/openwrt-agent";
  want.watched = "/etc/openwrt-agent/agent.json";
  want.readOnly = {"/etc/openwrt-agent/ca.pem", "/mnt/usb/suricata"};
  EXPECT_EQ(startedInstances(router), (json::object{{"instance1", want.build()}}));

  // Not JSON: refused.
  Router broken;
  std::filesystem::create_directories(broken.at("/etc/openwrt-agent"));
  writeFileText(broken.at("/etc/openwrt-agent/agent.json"), "server_url: x\n");
  broken.set({{"openwrt-agent.main.enabled", "1"},
              {"openwrt-agent.main.config_file", "/etc/openwrt-agent/agent.json"}});
  const RunResult b = broken.service("start");
  EXPECT_EQ(b.err,
            "openwrt-agent: config_file /etc/openwrt-agent/agent.json is not a JSON object\n");
  EXPECT_EQ(startedInstances(broken), json::object{});
}

TEST(InitScript, ConfigFileNamesTheStatusFile) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string members;  // after server_url, api_key and agent_id
    std::string statusDir;
    std::string line;  // the refusal, if refused
  };
  const std::vector<Case> cases = {
      {"a directory of its own, the name in another case",
       R"(,"Status_Path":"/mnt/usb/agent-status/status.json")", "/mnt/usb/agent-status", ""},
      {"the last one counts",
       R"(,"status_path":"/mnt/a/status.json","STATUS_PATH":"/mnt/b/status.json")", "/mnt/b", ""},
      {"empty: none", R"(,"status_path":"")", "", ""},
      {"null: beside the state file", R"(,"status_path":null)", "/var/run/openwrt-agent", ""},
      {"a relative path", R"(,"status_path":"status.json")", "",
       "option status_path: 'status.json' is not an absolute path in a directory other than /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router router;
    const std::string content =
        R"({"server_url":"https://x","api_key":"k","agent_id":"a")" + c.members + "}\n";
    std::filesystem::create_directories(router.at("/etc/openwrt-agent"));
    writeFileText(router.at("/etc/openwrt-agent/agent.json"), content);
    router.set({{"openwrt-agent.main.enabled", "1"},
                {"openwrt-agent.main.config_file", "/etc/openwrt-agent/agent.json"},
                {"openwrt-agent.main.status_file", "/ignored/here.json"}});
    const RunResult r = router.service("start");
    ASSERT_EQ(r.status, 0);
    if (!c.line.empty()) {
      EXPECT_EQ(r.err, "openwrt-agent: " + c.line + "\n");
      EXPECT_EQ(startedInstances(router), json::object{});
      continue;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFileText(router.at("/var/run/openwrt-agent/agent.json")), content);
    expectOwnedFiles(router, "/var/run/openwrt-agent", c.statusDir);
    EXPECT_FALSE(std::filesystem::exists(router.at("/ignored")));
    Instance want;
    want.watched = "/etc/openwrt-agent/agent.json";
    want.statusDir = c.statusDir;
    EXPECT_EQ(startedInstances(router), (json::object{{"instance1", want.build()}}));
  }
}

// The durations `info` prints: two units at most.
std::string compact(std::int64_t s) {
  auto n = [](std::int64_t v) { return std::to_string(v); };
  if (s < 60) return n(s) + "s";
  if (s < 3600) return n(s / 60) + "m" + n(s % 60) + "s";
  if (s < 86400) return n(s / 3600) + "h" + n(s % 3600 / 60) + "m";
  return n(s / 86400) + "d" + n(s % 86400 / 3600) + "h";
}

// Whose process id the status file holds.
enum class StatusPid {
  Agent,    // a running process of /usr/sbin/openwrt-agent
  Gone,     // no process (pid_max, which no process gets)
  Other,    // a live process of another program (this test)
  InAJail,  // 1, as the agent sees itself in ujail's PID namespace
};

// A status file as the agent writes it, its times as seconds before the test
// wrote it.
struct AgentStatus {
  StatusPid pid = StatusPid::Agent;
  std::int64_t startedAgo = 7384;
  std::int64_t writtenAgo = 2;
  std::int64_t acceptedAgo = 5;  // -1: never
  std::string error = "/v1/events: server returned 503 Service Unavailable";
  std::int64_t errorAgo = 50;
  std::int64_t interval = 5, backoff = 0, pending = 0, pendingBytes = 0;
  std::int64_t sent = 12, failed = 1;
  std::int64_t logreadRestarts = 0;
  bool suricata = true;

  std::string text(std::int64_t now, pid_t pidValue) const {
    json::object delivery{
        {"backoff_seconds", backoff},
        {"batch_interval_seconds", interval},
        {"batches_failed", failed},
        {"batches_sent", sent},
        {"last_accepted", acceptedAgo < 0 ? 0 : now - acceptedAgo},
        {"last_error", error},
        {"last_error_time", error.empty() ? 0 : now - errorAgo},
        {"pending_bytes", pendingBytes},
        {"pending_events", pending},
    };
    json::object o{
        {"agent.id", "router-17"},
        {"agent.os", "openwrt"},
        {"agent.pid", pidValue},
        {"agent.started", now - startedAgo},
        {"agent.version", "0.2.0"},
        {"delivery", std::move(delivery)},
        {"logread", json::object{{"dropped_filtered", 10},
                                 {"dropped_overlong", 0},
                                 {"dropped_own", 3},
                                 {"read", 100},
                                 {"restarts", logreadRestarts},
                                 {"shipped", 87}}},
        {"time", now - writtenAgo},
    };
    if (suricata)
      o["suricata"] = json::object{{"dropped_overlong", 0}, {"dropped_undecodable", 2},
                                   {"file_size", 123456},   {"offset", 123456},
                                   {"read", 5000},          {"shipped", 40}};
    return json::serialize(o) + "\n";
  }
};

// procd's answer to `ubus call service list` while it runs the instance
// (as the jail's process 4321).
const std::string kProcdRuns =
    R"({"openwrt-agent":{"instances":{"instance1":{"running":true,"pid":4321,)"
    R"("command":["/usr/sbin/openwrt-agent","-config","/var/run/openwrt-agent/agent.json"],)"
    R"("term_timeout":10}}}})";

// `text` with {N} as the duration of N seconds plus `late`, and {pid},
// {gone}, {self} as those process ids.
std::string expand(std::string_view text, std::int64_t late,
                   const std::vector<std::pair<std::string, std::string>>& names) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t close = text[i] == '{' ? text.find('}', i) : std::string_view::npos;
    if (close == std::string_view::npos) {
      out += text[i];
      continue;
    }
    const std::string word(text.substr(i + 1, close - i - 1));
    bool named = false;
    for (const auto& [name, value] : names)
      if (word == name) {
        out += value;
        named = true;
      }
    if (!named) out += compact(std::stoll(word) + late);
    i = close;
  }
  return out;
}

TEST(InitScript, InfoSaysWhetherTheAgentRunsAndDelivers) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::optional<AgentStatus> status;  // none: no status file
    std::string want;                   // what `info` prints, see expand()
    int exit;
    std::optional<std::string> procd = std::nullopt;  // procd's answer to `list`, if any
    std::vector<std::pair<std::string, std::string>> options = {};  // after base()
    std::string statusAt = "/var/run/openwrt-agent/status.json";
    std::optional<std::string> configFile = std::nullopt;  // the pushed file's members, if any
    // Set after a start, when not empty: the started agent's configuration
    // still counts.
    std::vector<std::pair<std::string, std::string>> afterStart = {};
  };
  auto status = [](auto&& edit) {
    AgentStatus s;
    edit(s);
    return s;
  };
  const std::string counters =
      "logread: 100 read, 87 shipped; dropped 10 filtered, 3 own\n"
      "suricata: 5000 read, 40 shipped; dropped 2 undecodable; at byte 123456 of 123456\n";
  const std::string healthy =
      "openwrt-agent 0.2.0 (router-17): running, pid {pid}, up {7384}\n"
      "delivery: last accepted {5} ago, 12 batches sent, 1 failed\n"
      "pending: none\n" +
      counters +
      "last error {50} ago: /v1/events: server returned 503 Service Unavailable\n"
      "healthy\n";
  const std::string notRunningTail =
      "delivery: last accepted {5} ago, 12 batches sent, 1 failed\n"
      "pending: none\n" +
      counters +
      "last error {50} ago: /v1/events: server returned 503 Service Unavailable\n"
      "not healthy: the agent is not running\n";
  const std::vector<Case> cases = {
      {"running, nothing pending", AgentStatus(), healthy, 0},
      {"events pending, the last delivery long ago", status([](AgentStatus& s) {
         s.pending = 37;
         s.pendingBytes = 5120;
         s.acceptedAgo = 130;
         s.errorAgo = 184;
       }),
       "openwrt-agent 0.2.0 (router-17): running, pid {pid}, up {7384}\n"
       "delivery: last accepted {130} ago, 12 batches sent, 1 failed\n"
       "pending: 37 events, 5120 bytes\n" +
           counters +
           "last error {184} ago: /v1/events: server returned 503 Service Unavailable\n"
           "not healthy: 37 events pending and the last delivery was {130} ago (more than "
           "10s)\n",
       1},
      {"a failing collector, within the interval, its back-off and 5 s; logread alone; control "
       "bytes of the error not printed",
       status([](AgentStatus& s) {
         s.pending = 250;
         s.pendingBytes = 81920;
         s.backoff = 30;
         s.acceptedAgo = 20;
         s.error = "/v1/events: connect: Connection refused\n\x1b[31m";
         s.errorAgo = 3;
         s.failed = 4;
         s.logreadRestarts = 2;
         s.suricata = false;
       }),
       "openwrt-agent 0.2.0 (router-17): running, pid {pid}, up {7384}\n"
       "delivery: last accepted {20} ago, 12 batches sent, 4 failed\n"
       "pending: 250 events, 81920 bytes; back-off 30s\n"
       "logread: 100 read, 87 shipped; dropped 10 filtered, 3 own; logread restarted 2 times\n"
       "last error {3} ago: /v1/events: connect: Connection refused??[31m\n"
       "healthy\n",
       0},
      {"nothing delivered since the start", status([](AgentStatus& s) {
         s.pending = 5;
         s.pendingBytes = 900;
         s.startedAgo = 100;
         s.acceptedAgo = -1;
         s.error = "";
         s.sent = 0;
         s.failed = 0;
       }),
       "openwrt-agent 0.2.0 (router-17): running, pid {pid}, up {100}\n"
       "delivery: nothing accepted yet, 0 batches sent, 0 failed\n"
       "pending: 5 events, 900 bytes\n" +
           counters +
           "last error: none\n"
           "not healthy: 5 events pending and nothing was delivered since the start {100} ago "
           "(more than 10s)\n",
       1},
      {"not running: no such process", status([](AgentStatus& s) {
         s.pid = StatusPid::Gone;
         s.writtenAgo = 184;
       }),
       "openwrt-agent 0.2.0 (router-17): not running (status written {184} ago by pid {gone})\n" +
           notRunningTail,
       3},
      {"not running: the process is another program's",
       status([](AgentStatus& s) { s.pid = StatusPid::Other; }),
       "openwrt-agent 0.2.0 (router-17): not running (status written {2} ago by pid {self})\n" +
           notRunningTail,
       3},
      {"in a jail: procd's process id, up for days", status([](AgentStatus& s) {
         s.pid = StatusPid::InAJail;
         s.startedAgo = 2 * 86400 + 3 * 3600 + 59;
       }),
       "openwrt-agent 0.2.0 (router-17): running, pid 4321, up {183659}\n"
       "delivery: last accepted {5} ago, 12 batches sent, 1 failed\n"
       "pending: none\n" +
           counters +
           "last error {50} ago: /v1/events: server returned 503 Service Unavailable\n"
           "healthy\n",
       0, kProcdRuns},
      {"in a crash loop: procd runs nothing",
       status([](AgentStatus& s) { s.pid = StatusPid::InAJail; }),
       "openwrt-agent 0.2.0 (router-17): not running (status written {2} ago by pid 1)\n" +
           notRunningTail,
       3, R"({"openwrt-agent":{"instances":{"instance1":{"running":false,"exit_code":1}}}})"},
      {"no status file yet, procd runs it", std::nullopt,
       "openwrt-agent: running, pid 4321\n"
       "status file /var/run/openwrt-agent/status.json: missing\n"
       "healthy\n",
       0, kProcdRuns},
      {"no status file, not running", std::nullopt,
       "openwrt-agent: not running\n"
       "status file /var/run/openwrt-agent/status.json: missing\n"
       "not healthy: the agent is not running\n",
       3},
      {"the status file turned off",
       std::nullopt,
       "openwrt-agent: running, pid 4321\n"
       "status file: none (turned off in the configuration)\n"
       "healthy\n",
       0,
       kProcdRuns,
       {{"openwrt-agent.main.status_file", "off"}}},
      {"the status file where the option says",
       AgentStatus(),
       healthy,
       0,
       std::nullopt,
       {{"openwrt-agent.main.status_file", "/mnt/usb/agent-status/status.json"}},
       "/mnt/usb/agent-status/status.json"},
      {"after a start, where the agent was told, not the option changed since",
       AgentStatus(),
       healthy,
       0,
       std::nullopt,
       {{"openwrt-agent.main.status_file", "/mnt/usb/agent-status/status.json"}},
       "/mnt/usb/agent-status/status.json",
       std::nullopt,
       {{"openwrt-agent.main.status_file", "off"}}},
      {"config_file: where its status_path says",
       AgentStatus(),
       healthy,
       0,
       std::nullopt,
       {},
       "/mnt/usb/agent-status/status.json",
       R"(,"STATUS_PATH":"/mnt/usb/agent-status/status.json")"},
      {"config_file without status_path: beside the state file",
       AgentStatus(),
       healthy,
       0,
       std::nullopt,
       {{"openwrt-agent.main.state_file", "/mnt/usb/openwrt-agent/state.json"}},
       "/mnt/usb/openwrt-agent/status.json",
       ""},
  };
  const pid_t gone = std::stoi(readFileText("/proc/sys/kernel/pid_max"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router router;
    auto options = base();
    options.insert(options.end(), c.options.begin(), c.options.end());
    if (c.configFile) {
      std::filesystem::create_directories(router.at("/etc/openwrt-agent"));
      writeFileText(
          router.at("/etc/openwrt-agent/agent.json"),
          R"({"server_url":"https://x","api_key":"k","agent_id":"a")" + *c.configFile + "}\n");
      options.emplace_back("openwrt-agent.main.config_file", "/etc/openwrt-agent/agent.json");
    }
    router.set(options);
    if (!c.afterStart.empty()) {
      ASSERT_EQ(router.service("start").err, "");
      router.set(c.afterStart);
    }
    if (c.procd) {
      std::filesystem::create_directories(router.at("/ubus-answer"));
      writeFileText(router.at("/ubus-answer/list.json"), *c.procd + "\n");
    }
    // A process of the agent's executable: sleep, under the agent's name.
    std::filesystem::copy_file("/bin/sleep", router.at("/usr/sbin/openwrt-agent"));
    Process agent(router.at("/usr/sbin/openwrt-agent"), {"600"}, router.at("/tmp/agent.out"),
                  router.at("/tmp/agent.err"));
    const std::int64_t wrote = ::time(nullptr);
    if (c.status) {
      pid_t pid = agent.pid();
      if (c.status->pid == StatusPid::Gone) pid = gone;
      if (c.status->pid == StatusPid::Other) pid = ::getpid();
      if (c.status->pid == StatusPid::InAJail) pid = 1;
      std::filesystem::create_directories(
          std::filesystem::path(router.at(c.statusAt)).parent_path());
      writeFileText(router.at(c.statusAt), c.status->text(wrote, pid));
    }
    const RunResult r = router.run({"--proc", "/etc/init.d/openwrt-agent", "info"});
    const std::int64_t late = ::time(nullptr) - wrote;
    EXPECT_EQ(r.status, c.exit);
    EXPECT_EQ(r.err, "");
    // The seconds the script counts from may be one or two later than the
    // test's.
    std::vector<std::string> wants;
    for (std::int64_t l = 0; l <= late; ++l)
      wants.push_back(expand(c.want, l,
                             {{"pid", std::to_string(agent.pid())},
                              {"gone", std::to_string(gone)},
                              {"self", std::to_string(::getpid())}}));
    EXPECT_NE(std::find(wants.begin(), wants.end(), r.out), wants.end()) << "got:\n"
                                                                         << r.out << "want:\n"
                                                                         << wants.front();
  }
}

TEST(InitScript, TimeZoneFromUci) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> system;
    const char* zoneFile;  // staged under /usr/share/zoneinfo, if any
    std::string tz;
  };
  const std::string cet = "CET-1CEST,M3.5.0,M10.5.0/3";
  const std::vector<Case> cases = {
      {"none: UTC, as the system service says", {}, nullptr, "UTC"},
      {"the POSIX string", {{"system.@system[0].timezone", cet}}, nullptr, cet},
      {"a zone name without zoneinfo: the POSIX string",
       {{"system.@system[0].timezone", cet}, {"system.@system[0].zonename", "Europe/Berlin"}},
       nullptr,
       cet},
      {"a zone name with zoneinfo: its file",
       {{"system.@system[0].timezone", cet}, {"system.@system[0].zonename", "Europe/Berlin"}},
       "Europe/Berlin",
       ":/usr/share/zoneinfo/Europe/Berlin"},
      {"blanks of a zone name are underscores in its file name",
       {{"system.@system[0].zonename", "America/New York"}},
       "America/New_York",
       ":/usr/share/zoneinfo/America/New_York"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Router router;
    if (c.zoneFile) {
      const std::string path = router.at("/usr/share/zoneinfo/") + c.zoneFile;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      writeFileText(path, "TZif");
    }
    auto options = base();
    options.insert(options.end(), c.system.begin(), c.system.end());
    router.set(options);
    ASSERT_EQ(router.service("start").err, "");
    Instance want;
    want.tz = c.tz;
    if (c.zoneFile) want.readOnly.push_back(std::string("/usr/share/zoneinfo/") + c.zoneFile);
    EXPECT_EQ(startedInstances(router), (json::object{{"instance1", want.build()}}));
  }
}

TEST(InitScript, ServiceCommands) {
  REQUIRE_ROOT();
  Router router;
  router.set(base());
  EXPECT_EQ(router.service("enabled").status, 1);
  EXPECT_EQ(router.service("enable").status, 0);
  EXPECT_EQ(std::filesystem::read_symlink(router.at("/etc/rc.d/S99openwrt-agent")),
            "../init.d/openwrt-agent");
  EXPECT_EQ(std::filesystem::read_symlink(router.at("/etc/rc.d/K10openwrt-agent")),
            "../init.d/openwrt-agent");
  EXPECT_EQ(router.service("enabled").status, 0);
  EXPECT_NE(router.service("help").out.find("\n\tinfo\tWhether the agent runs and delivers"),
            std::string::npos);

  ASSERT_EQ(router.service("start").err, "");
  ASSERT_EQ(router.service("reload").err, "");
  ASSERT_EQ(router.service("stop").status, 0);
  const auto messages = router.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].first, "set");
  // reload asks for the same service: procd restarts it only when it changed.
  EXPECT_EQ(messages[1].first, "set");
  EXPECT_EQ(messages[1].second, messages[0].second);
  EXPECT_EQ(messages[2].first, "delete");
  EXPECT_EQ(messages[2].second, (json::object{{"name", "openwrt-agent"}}));

  // uci commit and reload_config of either package reload it; procd and LuCI
  // learn the options' types.
  const json::object& set = messages[0].second.as_object();
  auto trigger = [](const char* package) {
    return json::array{
        "config.change",
        json::array{"if", json::array{"eq", "package", package},
                    json::array{"run_script", "/etc/init.d/openwrt-agent", "reload"}},
        1000};
  };
  EXPECT_EQ(set.at("triggers"), (json::array{trigger("openwrt-agent"), trigger("system")}));
  const std::string number = "regex('-?[0-9]+')";
  EXPECT_EQ(set.at("validate"),
            (json::array{json::object{{"package", "openwrt-agent"},
                                      {"type", "agent"},
                                      {"data", json::object{{"enabled", "bool"},
                                                            {"server_url", "string"},
                                                            {"api_key", "string"},
                                                            {"agent_id", "string"},
                                                            {"ca_cert_path", "string"},
                                                            {"insecure_skip_verify", "bool"},
                                                            {"batch_size", number},
                                                            {"batch_interval_seconds", number},
                                                            {"heartbeat_interval_seconds", number},
                                                            {"heartbeat_status", "bool"},
                                                            {"suricata_eve_path", "string"},
                                                            {"enable_logread", "bool"},
                                                            {"logread_skip_fw_accept", "bool"},
                                                            {"logread_fw4_verdicts", "bool"},
                                                            {"config_file", "string"},
                                                            {"state_file", "string"},
                                                            {"status_file", "string"}}}}}));

  EXPECT_EQ(router.service("disable").status, 0);
  EXPECT_FALSE(std::filesystem::exists(router.at("/etc/rc.d/S99openwrt-agent")));
  EXPECT_FALSE(std::filesystem::is_symlink(router.at("/etc/rc.d/K10openwrt-agent")));
  EXPECT_EQ(router.service("enabled").status, 1);
}

TEST(InitScript, WithoutTheServiceUserNothingStarts) {
  REQUIRE_ROOT();
  Router router(false);
  router.set(base());
  const RunResult r = router.service("start");
  const std::string line = "user and group openwrt-agent do not exist (the package creates them)";
  EXPECT_EQ(r.err, "openwrt-agent: " + line + "\n");
  EXPECT_EQ(router.syslog(),
            std::vector<std::string>{"<" + std::to_string(kDaemonErr) + ">openwrt-agent: " + line});
  EXPECT_EQ(startedInstances(router), json::object{});
}

TEST(InitScript, PrivilegeFiles) {
  // No capability in any set: procd's ujail takes a missing set as all of them.
  const json::value caps = json::parse(readFileText(kFiles + "/openwrt-agent.capabilities.json"));
  EXPECT_EQ(caps, (json::object{{"bounding", json::array{}},
                                {"effective", json::array{}},
                                {"inheritable", json::array{}},
                                {"permitted", json::array{}},
                                {"ambient", json::array{}}}));
  // ubusd lets the service user's logread read the log, and nothing else.
  const json::value acl = json::parse(readFileText(kFiles + "/openwrt-agent.acl.json"));
  EXPECT_EQ(
      acl, (json::object{
               {"user", "openwrt-agent"},
               {"access", json::object{{"log", json::object{{"methods", json::array{"read"}}}}}}}));
}

}  // namespace
