// The package's procd init script (packaging/openwrt): start_service run
// under busybox sh, as on OpenWrt, against a table of UCI configurations. The
// JSON file it generates must be accepted by the agent's own loader with
// exactly the fixture's values, be readable by root only, and never show the
// API key elsewhere; `enabled 0` and invalid values start no instance.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/openwrt/config.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using agent::OpenWRTConfig;
using testsupport::Process;
using testsupport::readFileText;
using testsupport::TempDir;
using testsupport::writeFileText;

// AGENT_SOURCE_DIR has to come from the build as a string literal. The script is read from the
// source tree, so an edit to it is tested without building or installing the package.
const std::string kInitScript =
    std::string(AGENT_SOURCE_DIR) + "/packaging/openwrt/openwrt-agent/files/openwrt-agent.init";
const std::string kShippedConfig =
    std::string(AGENT_SOURCE_DIR) + "/packaging/openwrt/openwrt-agent/files/openwrt-agent.config";
const std::string kHarness = std::string(AGENT_SOURCE_DIR) + "/tests/init_script_harness.sh";

// Returns the first path that can be executed, or "" if neither can. The path is also the program
// startService runs, so each test asserts that it is not empty before anything else.
std::string busybox() {
  for (const char* p : {"/usr/bin/busybox", "/bin/busybox"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600. A path that
// cannot be examined gives 0, which fails a comparison with 0600 or 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string kernelHostname() {
  // The array starts as zeros and gethostname is told it is one byte shorter, so the text ends in
  // a NUL even if a long name was cut without one.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// What one run of start_service left behind. An empty status equals no number, so it fails the
// status checks of the tests.
struct StartResult {
  std::optional<int> status;
  std::string procd;  // the procd calls, one a line
  std::string err;    // the script's standard error
};

// Runs start_service with `uci` as /etc/config/openwrt-agent. The run
// directory exists beforehand with loose modes and a stale file, as a
// careless earlier version could have left it.
StartResult startService(const TempDir& dir, const std::string& uci, const std::string& hostname) {
  writeFileText(dir / "uci", uci);
  ::mkdir((dir / "run").c_str(), 0755);
  ::chmod((dir / "run").c_str(), 0755);
  // The word is a marker: a successful run has to replace it, while the tests of refusals and of
  // config_file check that it is still there.
  writeFileText(dir / "run/agent.json", "stale");
  ::chmod((dir / "run/agent.json").c_str(), 0644);
  // The file ends in a newline, but the procd call is expected to carry the value without it.
  writeFileText(dir / "TZ", "CET-1CEST,M3.5.0,M10.5.0/3\n");
  std::vector<std::string> env = {"BUSYBOX=" + busybox()};
  // An empty host name leaves the variable out altogether, which stands for a system configuration
  // that names no host. The kernel's host name is then expected instead.
  if (!hostname.empty()) env.push_back("HARNESS_HOSTNAME=" + hostname);
  // The harness gets the init script, the UCI file and the scratch directory, in this order.
  // Standard output and standard error go to separate files, so the error texts can be compared
  // exactly.
  Process p(busybox(), {"sh", kHarness, kInitScript, dir / "uci", dir.path()}, dir / "out",
            dir / "err", testsupport::ProcessOptions::WithEnv(env));
  StartResult r;
  // The wait has to come before the reads below, since the script may write both files until it
  // ends.
  r.status = p.wait();
  r.procd = readFileText(dir / "procd.txt");
  r.err = p.err();
  return r;
}

// The configuration after loadConfig, from the agent's defaults.
OpenWRTConfig defaults() {
  // The numbers are spelled out here rather than taken from the agent, so a changed default makes
  // the tests fail until it is changed here too. Fields not set keep the initial values of
  // OpenWRTConfig.
  OpenWRTConfig c;
  c.BatchSize = 100;
  c.BatchIntervalSecs = 5;
  c.HeartbeatIntervalSecs = 30;
  c.LogreadSkipFwAccept = true;
  return c;
}

// Compares field by field, and EXPECT lets one run report all the differences. A field not listed
// here is not compared, so a new option of the script needs a line here as well as in the expected
// values.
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

// Must spell the same bytes as api_key in kBase; change both together. The space after \x1f
// matters: a hex escape takes all the hex digits that follow, so the "e" of "end" would otherwise
// become part of it.
const std::string kKey = "k\"e\\y it's\n\t\x01\x1f end";

// Options of the section as `uci export` writes them (single quotes, a quote
// inside as '\'').
std::string section(const std::string& options) { return "config agent 'main'\n" + options; }
// Switches the agent on and gives the URL and key but no event source, so a case that is to start
// must add enable_logread or suricata_eve_path. In the key, '\'' closes the quoted text, adds one
// quote and opens it again.
const std::string kBase =
    "\toption enabled '1'\n"
    "\toption server_url 'https://collector.example.net:8443'\n"
    "\toption api_key 'k\"e\\y it'\\''s\n\t\x01\x1f end'\n";

// Each case runs the script in a directory of its own, loads the generated file with loadConfig
// and compares it with the expected record. Then it checks the file modes and the recorded procd
// calls.
TEST(InitScript, GeneratedConfigurationHasTheFixturesValues) {
  ASSERT_NE(busybox(), "") << "busybox is missing (scripts/setup.sh installs it)";
  struct Case {
    const char* name;
    std::string options;  // after kBase
    std::string hostname;
    OpenWRTConfig want;  // from defaults(), with server_url and the key above
  };
  auto want = [](auto&& edit) {
    OpenWRTConfig c = defaults();
    c.ServerURL = "https://collector.example.net:8443";
    c.APIKey = kKey;
    // Expected to be on when the option is unset, although loadConfig by itself leaves it off: the
    // script has to write it. Cases that turn it off undo this in their edit.
    c.LogreadFw4Verdicts = true;
    edit(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"unset options keep the defaults; agent_id is the host name",
       "\toption enable_logread '1'\n", "gw-7", want([](OpenWRTConfig& c) {
         c.AgentID = "gw-7";
         c.EnableLogread = true;
       })},
      {"texts with quotes, backslashes, newlines, control bytes and UTF-8",
       "\toption agent_id 'router \"42\" \xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80'\n"
       "\toption ca_cert_path '/etc/ca\\dir/\"x\".pem'\n"
       "\toption suricata_eve_path '/mnt/usb/eve\r\n'\n",
       "gw", want([](OpenWRTConfig& c) {
         // The name holds UTF-8 characters of two, three and four bytes, which must arrive byte
         // for byte.
         c.AgentID = "router \"42\" \xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80";
         c.CACertPath = "/etc/ca\\dir/\"x\".pem";
         // The CR and LF at the end must survive. A shell's command substitution strips trailing
         // newlines, so a script that passed the value through one would lose the LF.
         c.SuricataEvePath = "/mnt/usb/eve\r\n";
       })},
      {"numbers as integers, leading zeros dropped",
       "\toption enable_logread '1'\n\toption batch_size '0250'\n"
       "\toption batch_interval_seconds '7'\n\toption heartbeat_interval_seconds '2147483647'\n",
       "gw", want([](OpenWRTConfig& c) {
         c.AgentID = "gw";
         c.EnableLogread = true;
         // JSON allows no leading zeros, so '0250' has to be written as 250. Read as octal it
         // would give 168.
         c.BatchSize = 250;
         c.BatchIntervalSecs = 7;
         // The largest value accepted; RefusesWhatCannotWork has the next one, 2147483648,
         // refused.
         c.HeartbeatIntervalSecs = 2147483647;
       })},
      {"zero and negative numbers reach the agent, which takes its defaults",
       "\toption enable_logread '1'\n\toption batch_size '-0'\n"
       "\toption batch_interval_seconds '-2147483648'\n\toption heartbeat_interval_seconds '000'\n",
       "gw", want([](OpenWRTConfig& c) {
         // The three numbers are not edited, so 100, 5 and 30 from defaults() are expected: '-0',
         // '-2147483648' and '000' pass the script, and loadConfig replaces whatever is not above
         // zero.
         c.AgentID = "gw";
         c.EnableLogread = true;
       })},
      {"booleans in UCI's words",
       "\toption insecure_skip_verify 'yes'\n\toption enable_logread 'on'\n"
       "\toption logread_skip_fw_accept 'off'\n\toption logread_fw4_verdicts 'false'\n",
       "gw", want([](OpenWRTConfig& c) {
         c.AgentID = "gw";
         c.InsecureSkipVerify = true;
         c.EnableLogread = true;
         // Both this and the next field are on when unset, so the words 'off' and 'false' only
         // show if the script writes an explicit false.
         c.LogreadSkipFwAccept = false;
         c.LogreadFw4Verdicts = false;
       })},
      {"more boolean words",
       "\toption insecure_skip_verify 'disabled'\n\toption enable_logread 'enabled'\n"
       "\toption logread_skip_fw_accept 'true'\n\toption logread_fw4_verdicts '1'\n"
       "\toption agent_id 'r1'\n",
       "gw", want([](OpenWRTConfig& c) {
         // An agent_id that is set wins over the host name "gw".
         c.AgentID = "r1";
         c.EnableLogread = true;
       })},
      {"Suricata alone; no host name in UCI: the kernel's",
       "\toption enable_logread '0'\n\toption suricata_eve_path '/var/log/suricata/eve.json'\n", "",
       want([](OpenWRTConfig& c) {
         c.AgentID = kernelHostname();
         c.SuricataEvePath = "/var/log/suricata/eve.json";
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const StartResult r = startService(dir, section(kBase + c.options), c.hostname);
    // An ASSERT leaves the whole test, so the cases after a failed one do not run. The script's
    // error text is printed with it.
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = dir / "run/agent.json";
    auto got = agent::loadConfig(file);
    ASSERT_TRUE(got) << got.error().message() << "\n" << readFileText(file);
    expectSame(*got, c.want);
    // startService made the file 0644 and the directory 0755, so these modes show that the script
    // tightens what it finds, not just what it creates.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dir / "run"), 0700u);
    // access fails for a missing path, so a result other than 0 means that the temporary file is
    // gone.
    EXPECT_NE(::access((dir / "run/agent.json.tmp").c_str(), F_OK), 0);
    // The / binds tighter than the +, so the newline belongs to the joined path. It makes the
    // match reach the end of the line: an extra argument after the state file would fail it.
    EXPECT_NE(r.procd.find("procd_open_instance\nprocd_set_param command /usr/sbin/openwrt-agent "
                           "-config " +
                           file + " -state " + dir / "run/state.json\n"),
              std::string::npos)
        << r.procd;
    EXPECT_NE(r.procd.find("procd_set_param data hostname=" +
                           (c.hostname.empty() ? kernelHostname() : c.hostname) + "\n"),
              std::string::npos)
        << r.procd;
    EXPECT_NE(r.procd.find("procd_set_param env TZ=CET-1CEST,M3.5.0,M10.5.0/3\n"),
              std::string::npos);
    EXPECT_NE(r.procd.find("procd_set_param file " + file + "\n"), std::string::npos);
    // Gives up after 5 quick exits instead of restarting forever.
    EXPECT_NE(r.procd.find("procd_set_param respawn 60 5 5\n"), std::string::npos);
    // Searches for the stretch of the key between its double quote and its single quote. It holds
    // neither quotes nor control bytes, so it is found however the rest might have been quoted.
    EXPECT_EQ(r.procd.find("e\\y it"), std::string::npos);  // the key stays in the file
    // uci commit and reload_config of either package restart it.
    EXPECT_EQ(readFileText(dir / "triggers.txt"),
              "procd_add_reload_trigger openwrt-agent system\n");
    EXPECT_EQ(r.err, "");
  }
}

// The section need not be called 'main' or have the type "agent": an unnamed section and one of
// another type and name must give the same record.
TEST(InitScript, ASectionWrittenByHandIsReadToo) {
  ASSERT_NE(busybox(), "") << "busybox is missing (scripts/setup.sh installs it)";
  OpenWRTConfig want = defaults();
  want.ServerURL = "https://collector.example.net:8443";
  want.APIKey = kKey;
  want.AgentID = "gw";
  want.EnableLogread = true;
  want.LogreadFw4Verdicts = true;
  for (const char* header : {"config agent\n", "config openwrt-agent 'settings'\n"}) {
    SCOPED_TRACE(header);
    TempDir dir;
    const StartResult r = startService(dir, header + kBase + "\toption enable_logread '1'\n", "gw");
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = agent::loadConfig(dir / "run/agent.json");
    ASSERT_TRUE(got) << got.error().message();
    expectSame(*got, want);
  }
}

TEST(InitScript, RefusesWhatCannotWork) {
  ASSERT_NE(busybox(), "") << "busybox is missing (scripts/setup.sh installs it)";
  struct Case {
    const char* name;
    std::string uci;
    // 0 where the agent is just not enabled, which is no error; 1 for a mistake in the
    // configuration, which also has a message.
    int status;
    std::string err;  // "" for a quiet refusal
  };
  const std::string on = "\toption enabled '1'\n\toption enable_logread '1'\n";
  const std::string url = "\toption server_url 'https://c:1'\n";
  const std::string key = "\toption api_key 'secret-key'\n";
  // Apart from its one mistake a refused case is mostly complete, so the message can be compared
  // whole. The case "enabled not a boolean" also lacks a source, yet only enabled is named, so
  // that check has to come first. The numbers 2147483648 and -2147483649 lie one step outside the
  // range.
  const std::vector<Case> cases = {
      {"enabled 0", section("\toption enabled '0'\n" + url + key), 0, ""},
      {"enabled not set", section(url + key + "\toption enable_logread '1'\n"), 0, ""},
      {"no section at all", "", 0, ""},
      {"enabled not a boolean", section("\toption enabled 'sure'\n" + url + key), 1,
       "openwrt-agent: option enabled: 'sure' is not a boolean\n"},
      {"no api_key", section(on + url), 1,
       "openwrt-agent: option api_key must be set in /etc/config/openwrt-agent\n"},
      {"no server_url", section(on + key), 1,
       "openwrt-agent: option server_url must be set in /etc/config/openwrt-agent\n"},
      {"no source", section("\toption enabled '1'\n" + url + key), 1,
       "openwrt-agent: enable_logread or suricata_eve_path must be set in "
       "/etc/config/openwrt-agent\n"},
      {"a word for a number", section(on + url + key + "\toption batch_size 'ten'\n"), 1,
       "openwrt-agent: option batch_size: 'ten' is not a whole number between -2147483648 and "
       "2147483647\n"},
      {"a fraction", section(on + url + key + "\toption batch_size '1.5'\n"), 1,
       "openwrt-agent: option batch_size: '1.5' is not a whole number between -2147483648 and "
       "2147483647\n"},
      {"above the range",
       section(on + url + key + "\toption heartbeat_interval_seconds '2147483648'\n"), 1,
       "openwrt-agent: option heartbeat_interval_seconds: '2147483648' is not a whole number "
       "between -2147483648 and 2147483647\n"},
      {"below the range",
       section(on + url + key + "\toption batch_interval_seconds '-2147483649'\n"), 1,
       "openwrt-agent: option batch_interval_seconds: '-2147483649' is not a whole number "
       "between -2147483648 and 2147483647\n"},
      {"a plus sign", section(on + url + key + "\toption batch_size '+5'\n"), 1,
       "openwrt-agent: option batch_size: '+5' is not a whole number between -2147483648 and "
       "2147483647\n"},
      {"not a boolean", section(on + url + key + "\toption insecure_skip_verify 'maybe'\n"), 1,
       "openwrt-agent: option insecure_skip_verify: 'maybe' is not a boolean (1/0, yes/no, "
       "on/off, true/false)\n"},
      {"the package as installed", readFileText(kShippedConfig), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const StartResult r = startService(dir, c.uci, "gw");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.procd, "");  // no instance
    EXPECT_EQ(r.err, c.err);
    // The marker of startService is intact, so the script has to finish its checks before it
    // touches the output file.
    EXPECT_EQ(readFileText(dir / "run/agent.json"), "stale");  // nothing written
  }
}

// The added lines belong to whichever section comes last, so the shipped file has to end inside
// the agent's section and with a newline. The URL and the event source expected below come from
// the shipped file itself.
TEST(InitScript, ShippedConfigurationOnceEnabled) {
  ASSERT_NE(busybox(), "") << "busybox is missing (scripts/setup.sh installs it)";
  TempDir dir;
  // What an administrator does after installing: a key, then enabled.
  const std::string uci = readFileText(kShippedConfig) +
                          "\toption api_key 'fleet-key'\n"
                          "\toption enabled '1'\n";
  const StartResult r = startService(dir, uci, "OpenWrt");
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = agent::loadConfig(dir / "run/agent.json");
  ASSERT_TRUE(got) << got.error().message();
  OpenWRTConfig want = defaults();
  want.ServerURL = "https://collector.example.net:8443";
  want.APIKey = "fleet-key";
  want.AgentID = "OpenWrt";
  want.EnableLogread = true;
  want.LogreadFw4Verdicts = true;
  expectSame(*got, want);
}

// With config_file set, the other options of the generated file are not looked at: the missing URL
// and key and the malformed batch_size would each be refused otherwise.
TEST(InitScript, ConfigFileIsPassedAsItIs) {
  ASSERT_NE(busybox(), "") << "busybox is missing (scripts/setup.sh installs it)";
  TempDir dir;
  const std::string pushed = dir / "pushed.json";
  const std::string content = R"({"server_url":"https://x","api_key":"k","agent_id":"a"})";
  writeFileText(pushed, content);
  ::chmod(pushed.c_str(), 0644);
  // Nothing has created the "usb" directory, so the script has to make it for the state file.
  const StartResult r = startService(
      dir,
      section("\toption enabled '1'\n\toption config_file '" + pushed + "'\n\toption state_file '" +
              dir / "usb/state.json" + "'\n\toption batch_size 'ignored here'\n"),
      "gw");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.procd.find("procd_set_param command /usr/sbin/openwrt-agent -config " + pushed +
                         " -state " + dir / "usb/state.json\n"),
            std::string::npos)
      << r.procd;
  EXPECT_NE(r.procd.find("procd_set_param file " + pushed + "\n"), std::string::npos);
  // Compared byte for byte, so the script may change the mode of the file but not rewrite it.
  EXPECT_EQ(readFileText(pushed), content);
  EXPECT_EQ(modeOf(pushed), 0600u);  // it holds the key
  EXPECT_EQ(readFileText(dir / "run/agent.json"), "stale");
  struct stat st {};
  EXPECT_EQ(::stat((dir / "usb").c_str(), &st), 0);  // the state file's directory
}

// A path that does not exist is unreadable for root too, whereas a file without read permission
// would not stop a test run as root.
TEST(InitScript, MissingConfigFileIsRefused) {
  ASSERT_NE(busybox(), "") << "busybox is missing (scripts/setup.sh installs it)";
  TempDir dir;
  const StartResult r = startService(
      dir, section("\toption enabled '1'\n\toption config_file '/nonexistent/agent.json'\n"), "gw");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.procd, "");
  EXPECT_EQ(r.err, "openwrt-agent: config_file /nonexistent/agent.json cannot be read\n");
}

}  // namespace
