/*
 * Checks how the agent's JSON configuration is loaded, from the text on disk to the finished
 * record or the exact error message. Most tests write a file into a fresh directory, pass its path
 * to loadConfig and compare the fields or the message, with tables of small variations on one
 * valid object. The last two tests go below the loader: one compares the validator's syntax
 * messages, the other decodes a deeply nested text on a thread with a small stack. The expected
 * messages contain the path of the file, so the fixture's directory and file name are part of what
 * is compared.
 */
#include "agents/openwrt/config/config.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agents/common/json/json_decode.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace agent {
namespace {

// A fresh directory per test for the configuration file.
class ConfigFile : public ::testing::Test {
 protected:
  // The name is fixed, so a second call in the same test replaces the content, and messages can be
  // expected to name dir_ + "/agent.json".
  std::string write(const std::string& content) {
    const std::string path = tmp_ / "agent.json";
    testsupport::writeFileText(path, content);
    return path;
  }
  // Must stay declared before dir_: members are initialized in the order of their declaration, and
  // dir_ takes its value from this one.
  testsupport::TempDir tmp_{"config_test"};
  const std::string dir_ = tmp_.path();
};

// The three required members without braces, so that cases can add more after a comma. For a
// repeated name the later value wins, so a case can also replace one of these.
constexpr char kRequired[] = R"("server_url":"https://c","api_key":"k","agent_id":"a")";

TEST_F(ConfigFile, DefaultsAndValues) {
  auto cfg = loadConfig(write(std::string("{") + kRequired + "}"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ServerURL, "https://c");
  EXPECT_EQ(cfg->BatchSize, 100);
  EXPECT_EQ(cfg->BatchIntervalSecs, 5);
  EXPECT_EQ(cfg->HeartbeatIntervalSecs, 30);
  // The loader fills in the value when the member is absent, so the optional is not empty after a
  // load.
  EXPECT_EQ(cfg->LogreadSkipFwAccept, std::optional<bool>(true));
  EXPECT_TRUE(cfg->SkipFwAccept());
  EXPECT_TRUE(OpenWRTConfig{}.SkipFwAccept());  // a record built by hand means the same
  EXPECT_FALSE(cfg->LogreadFw4Verdicts);
  EXPECT_FALSE(cfg->EnableLogread);
  EXPECT_FALSE(cfg->InsecureSkipVerify);
  EXPECT_EQ(cfg->CACertPath, "");
  EXPECT_EQ(cfg->SuricataEvePath, "");
  EXPECT_EQ(cfg->BatchInterval(), std::chrono::seconds(5));
  EXPECT_FALSE(cfg->HeartbeatStatus);
  // Without a status_path the name is derived from the state file: its directory stays and the
  // last part becomes status.json. The two lines below cover a path without a directory and one
  // directly under the root.
  EXPECT_EQ(cfg->StatusFile("/var/run/openwrt-agent/state.json"),
            "/var/run/openwrt-agent/status.json");
  EXPECT_EQ(cfg->StatusFile("state.json"), "status.json");
  EXPECT_EQ(cfg->StatusFile("/state.json"), "/status.json");
  EXPECT_EQ(cfg->HeartbeatInterval(), std::chrono::seconds(30));

  struct Case {
    std::string members;
    std::function<void(const OpenWRTConfig&)> check;
  };
  // Counts of zero or less become the default, and 10000 is the largest batch accepted. A null
  // after an earlier value clears logread_skip_fw_accept, which then gets its default true, but
  // leaves the other members tested here as they were. The name "serverurl" lacks the underscore
  // and is unknown, and 1e999 does no harm in a member nobody reads. The 9999 brackets make 10000
  // levels with the outer object, and those inside the string do not count.
  const std::vector<Case> cases = {
      {R"("batch_size":0)", [](auto& c) { EXPECT_EQ(c.BatchSize, 100); }},
      {R"("batch_size":-5)", [](auto& c) { EXPECT_EQ(c.BatchSize, 100); }},
      {R"("batch_size":1)", [](auto& c) { EXPECT_EQ(c.BatchSize, 1); }},
      {R"("batch_size":-0)", [](auto& c) { EXPECT_EQ(c.BatchSize, 100); }},
      {R"("batch_size":10000)", [](auto& c) { EXPECT_EQ(c.BatchSize, 10000); }},
      {R"("batch_interval_seconds":2147483647)",
       [](auto& c) {
         EXPECT_EQ(c.BatchIntervalSecs, 2147483647);
         // The interval counts nanoseconds: 2147483647 seconds are about 2.1e18, below the limit
         // of about 9.2e18 of a signed 64-bit number. A product computed in 32 bits would
         // overflow.
         EXPECT_EQ(c.BatchInterval().count(), 2147483647LL * 1000000000LL);
       }},
      {R"("heartbeat_interval_seconds":-2147483648)",
       [](auto& c) { EXPECT_EQ(c.HeartbeatIntervalSecs, 30); }},
      {R"("logread_skip_fw_accept":false)",
       [](auto& c) { EXPECT_EQ(c.LogreadSkipFwAccept, std::optional<bool>(false)); }},
      {R"("logread_skip_fw_accept":false,"logread_skip_fw_accept":null)",
       [](auto& c) { EXPECT_EQ(c.LogreadSkipFwAccept, std::optional<bool>(true)); }},
      {R"("enable_logread":true,"enable_logread":null)",
       [](auto& c) { EXPECT_TRUE(c.EnableLogread); }},
      {R"("logread_fw4_verdicts":true)", [](auto& c) { EXPECT_TRUE(c.LogreadFw4Verdicts); }},
      {R"("logread_fw4_verdicts":false)", [](auto& c) { EXPECT_FALSE(c.LogreadFw4Verdicts); }},
      {R"("logread_fw4_verdicts":null)", [](auto& c) { EXPECT_FALSE(c.LogreadFw4Verdicts); }},
      {R"("Logread_FW4_Verdicts":true,"logread_fw4_verdicts":null)",
       [](auto& c) { EXPECT_TRUE(c.LogreadFw4Verdicts); }},
      {R"("heartbeat_status":true)", [](auto& c) { EXPECT_TRUE(c.HeartbeatStatus); }},
      {R"("status_path":"/tmp/s.json")",
       [](auto& c) { EXPECT_EQ(c.StatusFile("/x/state.json"), "/tmp/s.json"); }},
      {R"("status_path":"")", [](auto& c) { EXPECT_EQ(c.StatusFile("/x/state.json"), ""); }},
      {R"("status_path":"/a","Status_Path":null)",
       [](auto& c) { EXPECT_EQ(c.StatusFile("/x/state.json"), "/a"); }},
      {R"("logread_mark_path":"/var/run/m")",
       [](auto& c) { EXPECT_EQ(c.LogreadMarkPath, "/var/run/m"); }},
      {R"("logread_mark_path":"/m","Logread_Mark_Path":null)",
       [](auto& c) { EXPECT_EQ(c.LogreadMarkPath, "/m"); }},
      {R"("batch_size":1)", [](auto& c) { EXPECT_EQ(c.LogreadMarkPath, ""); }},
      {R"("SERVER_URL":"https://upper","Api_Key":"k2")",
       [](auto& c) {
         // Names match without regard to case, and these later members replace the values from
         // kRequired.
         EXPECT_EQ(c.ServerURL, "https://upper");
         EXPECT_EQ(c.APIKey, "k2");
       }},
      // U+017F (long s) folds to s, U+212A (Kelvin sign) to k.
      {"\"\xC5\xBFuricata_eve_path\":\"/eve\",\"insecure_s\xE2\x84\xAAip_verify\":true",
       [](auto& c) {
         EXPECT_EQ(c.SuricataEvePath, "/eve");
         EXPECT_TRUE(c.InsecureSkipVerify);
       }},
      {R"("serverurl":"x","comment":{"a":[1,2,{"b":null}]},"extra":1e999)",
       [](auto& c) { EXPECT_EQ(c.ServerURL, "https://c"); }},
      {R"("skip":)" + std::string(9999, '[') + R"("]\"[{")" + std::string(9999, ']'),
       [](auto& c) { EXPECT_EQ(c.ServerURL, "https://c"); }},
      {R"("agent_id":"first","agent_id":"last")", [](auto& c) { EXPECT_EQ(c.AgentID, "last"); }},
      {R"("ca_cert_path":"a\ud800b\u00e9\ud83d\ude00")",
       [](auto& c) {
         // A lone surrogate becomes U+FFFD (EF BF BD), while the pair d83d de00 becomes one
         // character of four bytes. The literal is split because the "b" would otherwise be read
         // as a further digit of \xBD. In the next case each byte of invalid UTF-8 gets a U+FFFD
         // of its own: one for FF and two for the cut-off E2 82.
         EXPECT_EQ(c.CACertPath,
                   "a\xEF\xBF\xBD"
                   "b\xC3\xA9\xF0\x9F\x98\x80");
       }},
      {"\"ca_cert_path\":\"x\xFFy\xE2\x82\"",
       [](auto& c) { EXPECT_EQ(c.CACertPath, "x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD"); }},
      {R"("ca_cert_path":"\udc00\ud800\ud800\udc00")",
       [](auto& c) { EXPECT_EQ(c.CACertPath, "\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x90\x80\x80"); }},
      {R"("ca_cert_path":"\"\\\/\b\f\n\r\t")",
       [](auto& c) { EXPECT_EQ(c.CACertPath, "\"\\/\b\f\n\r\t"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    // The members of the case come last, which is what lets them override the required ones.
    auto got = loadConfig(write(std::string("{") + kRequired + "," + c.members + "}"));
    ASSERT_TRUE(got) << got.error().message();
    c.check(*got);
  }
}

// Two kinds of failure are told apart by their prefix: "parsing config " for text that is not
// valid JSON or has a member of the wrong type, and "config " for a file that was decoded but
// whose values are refused.
TEST_F(ConfigFile, Errors) {
  struct Case {
    std::string content;
    std::string wantPrefix;  // after the path
  };
  const std::string parse = "parsing config ";
  // A top-level null counts as an object without members and fails for the missing ones, while an
  // array or a string fails to parse. Integers must be written as such, so 100.0 and 1e2 are
  // refused although their values are whole. The last text is nested 20000 deep, beyond the depth
  // that is accepted.
  const std::vector<Case> cases = {
      {"", parse},
      {"   \n", parse},
      {"null", "config "},
      {"{}", "config "},
      {std::string("{") + kRequired + ",}", parse},
      {std::string("{") + kRequired + "}{}", parse},
      {std::string("{") + kRequired + "} x", parse},
      {"[]", parse},
      {"\"str\"", parse},
      {std::string("{") + kRequired + R"(,"batch_size":"100"})", parse},
      {std::string("{") + kRequired + R"(,"batch_size":100.0})", parse},
      {std::string("{") + kRequired + R"(,"batch_size":1e2})", parse},
      {std::string("{") + kRequired + R"(,"batch_size":2147483648})", parse},
      {std::string("{") + kRequired + R"(,"batch_size":-2147483649})", parse},
      {std::string("{") + kRequired + R"(,"batch_size":true})", parse},
      {std::string("{") + kRequired + R"(,"enable_logread":"true"})", parse},
      {std::string("{") + kRequired + R"(,"enable_logread":1})", parse},
      {std::string("{") + kRequired + R"(,"server_url":5})", parse},
      {std::string("{") + kRequired + R"(,"api_key":["k"]})", parse},
      {std::string("{") + kRequired + R"(,"agent_id":{}})", parse},
      {std::string("{") + kRequired + R"(,"logread_skip_fw_accept":"no"})", parse},
      {std::string("{") + kRequired + R"(,"logread_fw4_verdicts":"true"})", parse},
      {std::string("{") + kRequired + R"(,"logread_fw4_verdicts":1})", parse},
      {std::string("{") + kRequired + R"(,"status_path":false})", parse},
      {std::string("{") + kRequired + R"(,"logread_mark_path":0})", parse},
      {std::string("{") + kRequired + R"(,"heartbeat_status":"yes"})", parse},
      {std::string("{") + kRequired + R"(,"batch_size":01})", parse},
      {std::string("{") + kRequired +
           R"(,"x":"a)"
           "\x01"
           R"("})",
       parse},
      {std::string("{") + kRequired + R"(,"x":"\x"})", parse},
      {std::string("{") + kRequired + R"(,"x":tru})", parse},
      {std::string("{") + kRequired + R"(,"x":[1,]})", parse},
      {R"({"server_url":"","api_key":"k","agent_id":"a"})", "config "},
      {R"({"server_url":"u","api_key":"k","agent_id":null})", "config "},
      {std::string("{") + kRequired + R"(,"batch_size":10001})", "config "},
      {std::string(20000, '[') + std::string(20000, ']'), parse},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, since the deeply nested case is 40000 long.
    SCOPED_TRACE(c.content.substr(0, 80));
    std::string path = write(c.content);
    auto got = loadConfig(path);
    ASSERT_FALSE(got);
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the prefix, the path and a colon. What follows is left open here.
    EXPECT_EQ(got.error().message().rfind(c.wantPrefix + path + ": ", 0), 0u)
        << got.error().message();
  }
  // The loop checks only prefixes, so the full text of the two "config " messages is compared
  // here. 10001 is the first batch size above the limit.
  auto required = loadConfig(write("null"));
  EXPECT_EQ(required.error().message(),
            "config " + dir_ + "/agent.json: server_url, api_key, and agent_id are all required");
  auto limit = loadConfig(write(std::string("{") + kRequired + R"(,"batch_size":10001})"));
  EXPECT_EQ(limit.error().message(),
            "config " + dir_ + "/agent.json: batch_size 10001 is above the limit of 10000");
}

// The API key goes into a header line: a control character other than the tab
// (a CR or LF would end the line and let the rest add headers of its own)
// makes the file refused; the message says where, never what the key is.
TEST_F(ConfigFile, APIKeyThatWouldBreakItsHeader) {
  struct Case {
    std::string key;  // as written in the JSON file
    int badByte;      // 1-based; 0: accepted
  };
  const Case cases[] = {
      {R"(key\r\nX-Injected: yes)", 4}, {R"(key\n)", 4},   {R"(\u0000key)", 1},
      {R"(key\u001b[0m)", 4},           {R"(k\u007f)", 2}, {R"(key\twith tab)", 0},
      {"key with spaces", 0},           {"k\u00fcy", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = loadConfig(
        write(R"({"server_url":"https://c","agent_id":"a","api_key":")" + c.key + "\"}"));
    if (c.badByte == 0) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    // Comparing the whole message also shows that no part of the key is in it.
    EXPECT_EQ(got.error().message(),
              "config " + dir_ + "/agent.json: api_key holds a control character (byte " +
                  std::to_string(c.badByte) + "), which an HTTP header cannot carry");
  }
}

TEST_F(ConfigFile, ReadErrorsNameThePath) {
  auto missing = loadConfig(dir_ + "/none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading config " + dir_ + "/none.json: open " + dir_ +
                                           "/none.json: no such file or directory");
  // A directory can be opened for reading but not read, so the message says "read" where the
  // missing file above says "open".
  auto dir = loadConfig(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(),
            "reading config " + dir_ + ": read " + dir_ + ": is a directory");
  // The error from the system stays attached as the cause beneath the added text.
  ASSERT_NE(dir.error().cause(), nullptr);
}

TEST(JSONValidate, SyntaxMessages) {
  struct Case {
    std::string in, want;
  };
  // An empty want means valid. Input that stops too early is told apart from input with a wrong
  // character: "nul" is merely unfinished, while "nulx" names the x and the letter expected in its
  // place. A raw newline inside a string is refused and shown in the message as \n.
  for (const auto& [in, want] : std::vector<Case>{
           {"", "unexpected end of JSON input"},
           {"{", "unexpected end of JSON input"},
           {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
           {"{} {}", "invalid character '{' after top-level value"},
           {"[1 2]", "invalid character '2' after array element"},
           {"{\"a\" 1}", "invalid character '1' after object key"},
           {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
           {"nul", "unexpected end of JSON input"},
           {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
           {"-", "unexpected end of JSON input"},
           {"-a", "invalid character 'a' in numeric literal"},
           {"1.", "unexpected end of JSON input"},
           {"1.e", "invalid character 'e' after decimal point in numeric literal"},
           {"1e+", "unexpected end of JSON input"},
           {"\"\\q\"", "invalid character 'q' in string escape code"},
           {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape"},
           {"\"a\nb\"", "invalid character '\\n' in string literal"},
           {" {\"a\":[1,2.5e-3,true,false,null,\"x\"]} \r\n\t", ""},
           {"-0", ""},
       }) {
    SCOPED_TRACE(in);
    const auto valid = json::Validate(in);
    EXPECT_EQ(valid ? "" : valid.error().message(), want);
  }
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// Values nested thousands deep in members nobody reads are skipped without
// recursion, so a small thread stack (128 KiB on some C libraries) suffices.
TEST(JSONDecode, DeepUnknownMemberOnSmallStack) {
  // Static because the thread function must be a plain function pointer, which only a lambda
  // without captures converts to; static variables can be used in it without being captured.
  static const std::string text =
      R"({"api_key":"k","skip":)" + std::string(9999, '[') + std::string(9999, ']') + "}";
  static std::string apiKey;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 64 KiB for 10000 levels is about 6 bytes a level, too little for even one return address on a
  // 64-bit machine. A decoder that recursed would therefore overflow the stack and crash the test
  // program rather than fail an assertion.
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void*) -> void* {
                  (void)json::DecodeObject(text, [&](json::Decoder& d, std::string_view name) {
                    // Returning false leaves the member to the decoder, which has to skip its
                    // value; this is the path the nested arrays take. Returning true says that the
                    // value was consumed here.
                    if (!json::KeyMatches(name, "api_key")) return false;
                    d.String(apiKey, "api_key");
                    return true;
                  });
                  return nullptr;
                },
                nullptr),
            0);
  // The join must come before apiKey is read, because the other thread writes it.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  // The result of DecodeObject is dropped inside the thread, so this value is the evidence that
  // decoding took place.
  EXPECT_EQ(apiKey, "k");
}

}  // namespace
}  // namespace agent
