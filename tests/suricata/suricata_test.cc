/*
 * Checks the path of a Suricata log line into an agent event: JSON text is decoded into a
 * suricataAlert, and that record, with the agent's identity and a clock, is mapped to an Event
 * with ordered keys. The conversions of timestamps, severities and tactic names are also tested
 * alone, so a failure can be placed at one step. Events are compared as lists of key=value texts,
 * so key order and value type matter as well as content. A fixed clock goes into the mapping,
 * which makes the fallback for unusable timestamps predictable; one test brackets the wall clock
 * instead.
 */
#include "agents/common/suricata/suricata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "tests/support/files.h"

namespace agent {

// Readable failure output for records.
void PrintTo(const suricataAlert& a, std::ostream* os) {
  // GoogleTest finds PrintTo by argument-dependent lookup, so it stands directly in agent and not
  // in the unnamed namespace below. The quotes let an empty text, ["",], be told from an empty
  // list, [].
  auto list = [](const std::vector<std::string>& v) {
    std::string out = "[";
    for (const auto& s : v) out += "\"" + s + "\",";
    return out + "]";
  };
  const auto& al = a.Alert;
  *os << "{ts=" << a.Timestamp << " type=" << a.EventType << " src=" << a.SrcIP << ":" << a.SrcPort
      << " dest=" << a.DestIP << ":" << a.DestPort << " proto=" << a.Proto << " app=" << a.AppProto
      << " alert={action=" << al.Action << " sid=" << al.SignatureID << " rev=" << al.Rev
      << " sig=" << al.Signature << " cat=" << al.Category << " sev=" << al.Severity
      << " tech=" << list(al.Metadata.MitreTechniqueID)
      << " tactic=" << list(al.Metadata.MitreTacticName) << "}}";
}

namespace {

using namespace std::chrono;
using namespace std::string_literals;

// 2025-03-01T12:00:00Z, the clock for every fallback below.
const system_clock::time_point kNow = system_clock::time_point(seconds(1740830400));
// Must stay the text form of kNow; it has no fraction because kNow falls on a whole second. Change
// both together.
constexpr char kNowText[] = "2025-03-01T12:00:00Z";

// One "key=value" text per entry, in the event's order, so a mismatch shows
// exactly which key differs.
std::vector<std::string> describe(const Event& e) {
  // Built by walking entries() in order, so comparing two results also compares the order of the
  // keys.
  std::vector<std::string> out;
  for (const auto& entry : e.entries()) {
    std::string v;
    // Text is quoted and integers are not, so a port stored as text, src_port="80", does not match
    // an expected src_port=80.
    if (auto* s = std::get_if<std::string>(&entry.value)) {
      v = "\"" + *s + "\"";
    } else if (auto* n = std::get_if<std::int64_t>(&entry.value)) {
      v = std::to_string(*n);
    } else {
      v = "[";
      // std::get throws if the value holds some other type, so a new kind of event value fails
      // here until it gets its own branch. Elements are unquoted and each is followed by a comma:
      // T1071 and T1071.001 give [T1071,T1071.001,], and two empty texts give [,,].
      for (const auto& s : std::get<std::vector<std::string>>(entry.value)) v += s + ",";
      v += "]";
    }
    out.push_back(entry.key + "=" + v);
  }
  return out;
}

// --- decoding ---

TEST(DecodeSuricataAlert, AcceptedLines) {
  struct Case {
    const char* name;
    std::string line;
    // A row names just the fields it expects to be set. The others keep their defaults, so the
    // comparison also catches a field filled by mistake.
    suricataAlert want;
  };
  // Names match without regard to case, and for duplicates the later value wins: src_port 1 then 2
  // gives 2. Null leaves a text, a number or an object as it was, but empties a list. A second
  // alert object is read into the same record, so action "a" from the first survives while
  // signature_id becomes 2. The 1e400 in an unknown member means that skipping must not fail on a
  // number beyond a double's range. Broken UTF-8 yields one U+FFFD per bad byte: ED A0 80 becomes
  // three.
  const Case cases[] = {
      {"all members",
       R"({"timestamp":"t","event_type":"alert","src_ip":"10.0.0.1","src_port":1234,)"
       R"("dest_ip":"10.0.0.2","dest_port":80,"proto":"TCP","app_proto":"http",)"
       R"("alert":{"action":"allowed","signature_id":7,"rev":2,"signature":"sig",)"
       R"("category":"cat","severity":1,"metadata":{"mitre_technique_id":["T1"],)"
       R"("mitre_tactic_name":["Discovery"]}}})",
       {.Timestamp = "t",
        .EventType = "alert",
        .SrcIP = "10.0.0.1",
        .SrcPort = 1234,
        .DestIP = "10.0.0.2",
        .DestPort = 80,
        .Proto = "TCP",
        .AppProto = "http",
        .Alert = {.Action = "allowed",
                  .SignatureID = 7,
                  .Rev = 2,
                  .Signature = "sig",
                  .Category = "cat",
                  .Severity = 1,
                  .Metadata = {.MitreTechniqueID = {"T1"}, .MitreTacticName = {"Discovery"}}}}},
      {"names in other cases, long s folding to s",
       R"({"EVENT_TYPE":"alert","Src_Port":1,"ſrc_ip":"a","ALERT":{"Signature_ID":5,)"
       R"("SEVERITY":2,"MetaData":{"MITRE_TECHNIQUE_ID":["T2"]}}})",
       {.EventType = "alert",
        .SrcIP = "a",
        .SrcPort = 1,
        .Alert = {.SignatureID = 5, .Severity = 2, .Metadata = {.MitreTechniqueID = {"T2"}}}}},
      {"underscores must match", R"({"srcip":"a","eventtype":"alert","src-port":"x"})", {}},
      {"last duplicate wins",
       R"({"src_port":1,"src_port":2,"proto":"TCP","PROTO":"UDP"})",
       {.SrcPort = 2, .Proto = "UDP"}},
      {"repeated alert objects merge",
       R"({"alert":{"signature_id":1,"action":"a"},"alert":{"signature_id":2}})",
       {.Alert = {.Action = "a", .SignatureID = 2}}},
      {"nulls leave fields empty",
       R"({"timestamp":null,"src_port":null,"alert":null,"app_proto":null})",
       {}},
      {"null after a value keeps it",
       R"({"src_ip":"a","src_ip":null,"src_port":3,"src_port":null})",
       {.SrcIP = "a", .SrcPort = 3}},
      {"null metadata", R"({"alert":{"metadata":null}})", {}},
      {"null list clears an earlier list",
       R"({"alert":{"metadata":{"mitre_technique_id":["T1"],"mitre_technique_id":null}}})",
       {}},
      {"null list elements become empty texts",
       R"({"alert":{"metadata":{"mitre_tactic_name":[null,"Discovery",null]}}})",
       {.Alert = {.Metadata = {.MitreTacticName = {"", "Discovery", ""}}}}},
      {"top-level null", "null", {}},
      {"empty object", "{}", {}},
      {"int32 limits",
       R"({"src_port":2147483647,"dest_port":-2147483648,"alert":{"rev":-0}})",
       {.SrcPort = 2147483647, .DestPort = std::numeric_limits<std::int32_t>::min()}},
      {"extra members anywhere, with any values",
       R"({"flow_id":123456789012345678901234567890,"x":1e400,"tls":{"sni":"a","n":[1,{"b":null}]},)"
       R"("alert":{"gid":99999999999,"extra":{"severity":"high"},"metadata":{"confidence":["High"],)"
       R"("mitre_technique_name":[1,2],"deep":[[[[{}]]]]},"signature_id":9},"event_type":"alert"})",
       {.EventType = "alert", .Alert = {.SignatureID = 9}}},
      {"escapes",
       R"({"alert":{"signature":"q\"b\\s\/n\n\t\u00e9\ud83d\ude00"}})",
       {.Alert = {.Signature = "q\"b\\s/n\n\t\xC3\xA9\xF0\x9F\x98\x80"}}},
      {"escaped event type", R"({"event_type":"\u0061lert"})", {.EventType = "alert"}},
      {"unpaired surrogates become U+FFFD",
       R"({"proto":"\ud800x\udc00\ud800\u0041"})",
       {.Proto = "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"
                 "A"}},
      {"invalid UTF-8 bytes become U+FFFD",
       "{\"src_ip\":\"a\xFF\xC3(b\xED\xA0\x80\"}",
       {.SrcIP = "a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"white space inside",
       " {\n\"src_port\" : 5 ,\t\"proto\":\"UDP\" } ",
       {.SrcPort = 5, .Proto = "UDP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeSuricataAlert(c.line);
    // ASSERT leaves the test at the first rejected line, because *got and the comparison below
    // need a value. The rows after it then do not run.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodeSuricataAlert, RejectedLines) {
  struct Case {
    const char* name;
    std::string line;
  };
  // One bad part rejects the whole line, even when the wrong type is followed by a good duplicate.
  // An integer must be written without fraction or exponent, so 2.0 and 1e2 fail although their
  // values are whole, and it must fit int32: -2147483649 is one below the lowest. Wrong types
  // count as errors for members the record knows; the accepted table shows the same values passing
  // under unknown names.
  const Case cases[] = {
      {"empty", ""},
      {"unfinished object", R"({"event_type":"alert")"},
      {"trailing comma", R"({"event_type":"alert",})"},
      {"text after the value", R"({"event_type":"alert"}x)"},
      {"two objects", R"({"event_type":"alert"} {})"},
      {"top-level array", R"([{"event_type":"alert"}])"},
      {"top-level string", R"("alert")"},
      {"top-level number", "5"},
      {"single quotes", R"({'event_type':'alert'})"},
      {"control byte in a string", "{\"proto\":\"a\tb\"}"},
      {"port as a string", R"({"event_type":"alert","src_port":"80"})"},
      {"signature_id above int32", R"({"alert":{"signature_id":3000000000}})"},
      {"severity with a fraction", R"({"alert":{"severity":2.0}})"},
      {"integer with an exponent", R"({"dest_port":1e2})"},
      {"integer below int32", R"({"dest_port":-2147483649})"},
      {"rev as a bool", R"({"alert":{"rev":true}})"},
      {"event_type as a number", R"({"event_type":1})"},
      {"timestamp as an object", R"({"timestamp":{}})"},
      {"src_ip as an array", R"({"src_ip":["a"]})"},
      {"alert as a string", R"({"alert":"x","src_ip":"a"})"},
      {"alert as an array", R"({"alert":[{"signature_id":1}],"event_type":"alert"})"},
      {"metadata as a number", R"({"alert":{"metadata":5,"signature":"s"}})"},
      {"technique list as a string", R"({"alert":{"metadata":{"mitre_technique_id":"T1"}}})"},
      {"number in a tactic list", R"({"alert":{"metadata":{"mitre_tactic_name":["a",1]}}})"},
      {"object in a tactic list", R"({"alert":{"metadata":{"mitre_tactic_name":[{}]}}})"},
      {"wrong type then a good duplicate", R"({"src_port":"80","src_port":80})"},
      {"wrong type in a name matched by case", R"({"ALERT":{"SEVERITY":"1"}})"},
      // A wrong-typed object member must be consumed whole, or the rest of the
      // string is read as member names (and, here, past the end of the line).
      {"metadata string that looks like members", R"({"alert":{"metadata":",\\"}})"},
      {"metadata string with a comma", R"({"alert":{"metadata":",x"},"event_type":"alert"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Just the failure is checked, not its message, so error texts can change without touching
    // this table.
    EXPECT_FALSE(decodeSuricataAlert(c.line).has_value());
  }
}

TEST(DecodeSuricataAlert, DeepNestingInUnknownMember) {
  // Ten thousand brackets, nested 5000 deep, stand under a name the record does not know. A depth
  // limit below that, or running out of stack while skipping, would show here. event_type follows
  // the nest, so the decoder also has to find the right place to carry on.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  auto got = decodeSuricataAlert(R"({"x":)" + deep + R"(,"event_type":"alert"})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->EventType, "alert");
}

// --- mapping ---

TEST(SuricataAlertToEvent, SampleAlerts) {
  // AGENT_TESTDATA_DIR must be defined by the build as a string literal, since it is joined to the
  // file name by literal concatenation.
  std::vector<std::string> lines =
      testsupport::splitLines(testsupport::readFileText(AGENT_TESTDATA_DIR "/eve-sample.json"));
  std::vector<suricataAlert> alerts;
  for (const auto& line : lines) {
    // Each line of the sample has to decode, whatever its event type. The decoder does not filter,
    // as the accepted table shows with lines that have no event_type, so the choice of alerts is
    // made here.
    auto a = decodeSuricataAlert(line);
    ASSERT_TRUE(a.has_value()) << line;
    if (a->EventType == "alert") alerts.push_back(*a);
  }
  // The loop below uses the alert's index to pick its row in want, so the counts must agree before
  // it starts. Adding an alert to the sample means adding a row and raising this number.
  ASSERT_EQ(alerts.size(), 4u);

  // Entries 1 to 5 are the same for each alert: Channel and Provider are fixed texts, and
  // agent.id, agent.os and Computer repeat the three arguments passed in the loop below.
  const std::string head[] = {R"(@timestamp=)",        "Channel=\"Suricata\"",
                              "Provider=\"suricata\"", "agent.id=\"agent-1\"",
                              "agent.os=\"openwrt\"",  "Computer=\"router\""};
  // Rows follow the order of the alerts in the sample, and keys the order in which the mapping
  // writes them. The signature id appears twice, as rule.id and signature_id. Severity gives both
  // the number and rule.level, so 2 goes with medium. The first row has the full 23 keys; the
  // second lacks app_proto and has 22. The ICMP row has 20, because its ports are still written,
  // as 0, while app_proto and both attack lists are left out.
  const std::vector<std::vector<std::string>> want = {
      {"@timestamp=\"2026-12-14T08:12:02.123456Z\"",
       head[1],
       head[2],
       head[3],
       head[4],
       head[5],
       "rule.id=2060512",
       "rule.title=\"ET INFO Remote Access Software Domain in TLS SNI\"",
       "rule.level=\"medium\"",
       "rule.logsource=\"network/suricata\"",
       "rule.source=\"suricata\"",
       "signature_id=2060512",
       "category=\"Potential Corporate Privacy Violation\"",
       "severity=2",
       "action=\"allowed\"",
       "src_ip=\"192.168.1.143\"",
       "src_port=49822",
       "dest_ip=\"203.0.113.80\"",
       "dest_port=443",
       "proto=\"TCP\"",
       "app_proto=\"tls\"",
       "rule.attack_techniques=[T1219,]",
       "rule.attack_tactics=[command-and-control,]"},
      {"@timestamp=\"2026-12-14T08:12:04.123456Z\"",
       head[1],
       head[2],
       head[3],
       head[4],
       head[5],
       "rule.id=2010935",
       "rule.title=\"ET SCAN Suspicious inbound to MSSQL port 1433 <probe> & friends\"",
       "rule.level=\"medium\"",
       "rule.logsource=\"network/suricata\"",
       "rule.source=\"suricata\"",
       "signature_id=2010935",
       "category=\"Potentially Bad Traffic\"",
       "severity=2",
       "action=\"blocked\"",
       "src_ip=\"198.51.100.23\"",
       "src_port=41234",
       "dest_ip=\"203.0.113.5\"",
       "dest_port=23",
       "proto=\"TCP\"",
       "rule.attack_techniques=[T1046,]",
       "rule.attack_tactics=[discovery,lateral-movement,]"},
      // ICMP: no ports, no app_proto, no metadata.
      {"@timestamp=\"2026-12-14T08:12:07.123456Z\"",
       head[1],
       head[2],
       head[3],
       head[4],
       head[5],
       "rule.id=2100366",
       "rule.title=\"GPL ICMP_INFO PING *NIX\"",
       "rule.level=\"low\"",
       "rule.logsource=\"network/suricata\"",
       "rule.source=\"suricata\"",
       "signature_id=2100366",
       "category=\"Misc activity\"",
       "severity=3",
       "action=\"allowed\"",
       "src_ip=\"192.168.1.77\"",
       "src_port=0",
       "dest_ip=\"192.0.2.200\"",
       "dest_port=0",
       "proto=\"ICMP\""},
      {"@timestamp=\"2026-12-14T08:12:09.123456Z\"",
       head[1],
       head[2],
       head[3],
       head[4],
       head[5],
       "rule.id=2032086",
       "rule.title=\"ET MALWARE Observed Malicious UA\"",
       "rule.level=\"high\"",
       "rule.logsource=\"network/suricata\"",
       "rule.source=\"suricata\"",
       "signature_id=2032086",
       "category=\"A Network Trojan was detected\"",
       "severity=1",
       "action=\"allowed\"",
       "src_ip=\"192.168.1.143\"",
       "src_port=53211",
       "dest_ip=\"198.51.100.66\"",
       "dest_port=8080",
       "proto=\"TCP\"",
       "app_proto=\"http\"",
       "rule.attack_techniques=[T1071,T1071.001,]",
       "rule.attack_tactics=[command-and-control,]"},
  };
  for (size_t i = 0; i < alerts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(describe(suricataAlertToEventAt(kNow, alerts[i], "agent-1", "openwrt", "router")),
              want[i]);
  }
}

TEST(SuricataAlertToEvent, EmptyRecordHasTheFourteenAlwaysKeys) {
  // Numbers are written even when zero, and the three identity texts even when empty, while an
  // empty rule.title, category or src_ip leaves no key. The record has no timestamp, so kNow
  // stands in, and severity 0 lies outside 1 to 3, so the level is informational.
  Event e = suricataAlertToEventAt(kNow, suricataAlert{}, "", "openwrt", "");
  EXPECT_EQ(describe(e), (std::vector<std::string>{
                             "@timestamp=\""s + kNowText + "\"", "Channel=\"Suricata\"",
                             "Provider=\"suricata\"", "agent.id=\"\"", "agent.os=\"openwrt\"",
                             "Computer=\"\"", "rule.id=0", "rule.level=\"informational\"",
                             "rule.logsource=\"network/suricata\"", "rule.source=\"suricata\"",
                             "signature_id=0", "severity=0", "src_port=0", "dest_port=0"}));
}

TEST(SuricataAlertToEvent, OptionalKeys) {
  struct Case {
    const char* name;
    std::string line;
    // present holds full entries as describe writes them, value included; absent holds bare key
    // names. Neither says anything about order.
    std::vector<std::string> present, absent;
  };
  // An empty text and an empty list both drop their key, but empty elements inside a list stay:
  // "", null and "Defense Evasion" give [,,defense evasion,]. Techniques and tactics are decided
  // separately, so one can appear without the other.
  const Case cases[] = {
      {"no signature",
       R"({"event_type":"alert","alert":{"signature_id":5,"severity":4}})",
       {"rule.id=5", "signature_id=5", "rule.level=\"informational\"", "severity=4"},
       {"rule.title"}},
      {"empty signature text",
       R"({"alert":{"signature":"","category":""}})",
       {},
       {"rule.title", "category"}},
      {"metadata missing",
       R"({"alert":{"signature":"s"}})",
       {"rule.title=\"s\""},
       {"rule.attack_techniques", "rule.attack_tactics"}},
      {"metadata null",
       R"({"alert":{"metadata":null}})",
       {},
       {"rule.attack_techniques", "rule.attack_tactics"}},
      {"metadata with empty lists",
       R"({"alert":{"metadata":{"mitre_technique_id":[],"mitre_tactic_name":[]}}})",
       {},
       {"rule.attack_techniques", "rule.attack_tactics"}},
      {"techniques without tactics",
       R"({"alert":{"metadata":{"mitre_technique_id":["T1059.001"]}}})",
       {"rule.attack_techniques=[T1059.001,]"},
       {"rule.attack_tactics"}},
      {"empty tactic names remain",
       R"({"alert":{"metadata":{"mitre_tactic_name":["",null,"Defense Evasion"]}}})",
       {"rule.attack_tactics=[,,defense evasion,]"},
       {"rule.attack_techniques"}},
      {"severity -1",
       R"({"alert":{"severity":-1}})",
       {"rule.level=\"informational\"", "severity=-1"},
       {}},
      {"event type and rev never mapped",
       R"({"event_type":"alert","alert":{"rev":3}})",
       {},
       {"event_type", "rev", "EventType", "Rev"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = decodeSuricataAlert(c.line);
    ASSERT_TRUE(a.has_value());
    Event e = suricataAlertToEventAt(kNow, *a, "id", "openwrt", "host");
    std::vector<std::string> got = describe(e);
    for (const auto& p : c.present) EXPECT_NE(std::find(got.begin(), got.end(), p), got.end()) << p;
    for (const auto& key : c.absent) EXPECT_EQ(e.Get(key), nullptr) << key;
    // The 14 keys that an empty record yields are the least. The nine optional ones are
    // rule.title, category, action, src_ip, dest_ip, proto, app_proto and the two attack lists,
    // which makes 23 at most.
    EXPECT_GE(e.size(), 14u);
    EXPECT_LE(e.size(), 23u);
  }
}

TEST(SuricataAlertToEvent, UsesTheClockOnlyForAnUnusableTimestamp) {
  suricataAlert a;
  // Z is valid in RFC 3339, but the input form asks for a numeric offset such as +0000, so this
  // text counts as unusable and the clock's time comes out. The same moment written with +0000 is
  // converted below.
  a.Timestamp = "2024-05-01T12:34:56Z";
  EXPECT_EQ(*suricataAlertToEventAt(kNow, a, "", "", "").GetText("@timestamp"), kNowText);
  a.Timestamp = "2024-05-01T12:34:56+0000";
  EXPECT_EQ(*suricataAlertToEventAt(kNow, a, "", "", "").GetText("@timestamp"),
            "2024-05-01T12:34:56Z");
  // The variant without a clock reads the wall clock.
  a.Timestamp = "";
  // The call is bracketed by two clock readings, so the three lines must stay in this order.
  // Cutting to 19 characters leaves 2025-03-01T12:00:00 without fraction or Z; with equal lengths
  // and the largest unit first, comparing the texts compares the times.
  const std::string before = FormatTimestamp(system_clock::now()).substr(0, 19);
  const std::string got = suricataAlertToEvent(a, "", "", "").GetText("@timestamp")->substr(0, 19);
  const std::string after = FormatTimestamp(system_clock::now()).substr(0, 19);
  EXPECT_LE(before, got);
  EXPECT_LE(got, after);
}

// --- time stamps ---

TEST(SuricataTimestamp, Conversion) {
  struct Case {
    const char* in;
    const char* want;  // kNowText when the text does not parse
  };
  // The offset is subtracted to reach UTC: 12:34:56+0200 gives 10:34:56, and 00:30:00-0130 gives
  // 02:00:00. Trailing zeros of a fraction are dropped, and digits after the ninth are cut without
  // rounding, so .99999999999 stays below the next second. The hour may have one digit, but month,
  // day, minute and second need two. Offsets reach 24 hours and 60 minutes inclusive: +0060 is one
  // hour, while +2500 and +0061 are refused. Days are checked against the calendar, so February 29
  // passes in 2000 and 2024 but not in 1900 or 2023.
  const Case cases[] = {
      {"2024-05-01T12:34:56.123456+0200", "2024-05-01T10:34:56.123456Z"},
      {"2024-05-01T12:34:56.000000+0000", "2024-05-01T12:34:56Z"},
      {"2024-05-01T12:34:56+0000", "2024-05-01T12:34:56Z"},
      {"2024-05-01T2:34:56+0000", "2024-05-01T02:34:56Z"},
      {"2024-05-01T12:34:56,5+0000", "2024-05-01T12:34:56.5Z"},
      {"2024-05-01T12:34:56.1234567891+0000", "2024-05-01T12:34:56.123456789Z"},
      {"2024-05-01T12:34:56.99999999999-0000", "2024-05-01T12:34:56.999999999Z"},
      {"2024-05-01T00:30:00-0130", "2024-05-01T02:00:00Z"},
      {"2024-01-01T00:30:00+0100", "2023-12-31T23:30:00Z"},
      {"2024-12-31T23:30:00-2400", "2025-01-01T23:30:00Z"},
      {"2024-05-01T12:00:00+0060", "2024-05-01T11:00:00Z"},
      {"2024-02-29T12:00:00+0000", "2024-02-29T12:00:00Z"},
      {"2000-02-29T12:00:00+0000", "2000-02-29T12:00:00Z"},
      {"1969-12-31T23:59:59.5+0000", "1969-12-31T23:59:59.5Z"},
      {"2024-05-01T23:59:59+0000", "2024-05-01T23:59:59Z"},
      // Unusable: the current time.
      {"", kNowText},
      {"2024-05-01T12:34:56.123456Z", kNowText},
      {"2024-05-01T12:34:56+02:00", kNowText},
      {"2024-05-01T12:34:56+0200 ", kNowText},
      {"2024-05-01T12:34:56+0200x", kNowText},
      {" 2024-05-01T12:34:56+0200", kNowText},
      {"2024-05-01T12:34:56+020", kNowText},
      {"2024-05-01T12:34:56", kNowText},
      {"2024-05-01T12:34:56.+0000", kNowText},
      {"2024-05-01T123:34:56+0000", kNowText},
      {"2024-05-01T:34:56+0000", kNowText},
      {"2024-05-01 12:34:56+0000", kNowText},
      {"2024-5-01T12:34:56+0000", kNowText},
      {"2024-05-1T12:34:56+0000", kNowText},
      {"24-05-01T12:34:56+0000", kNowText},
      {"2024-05-01T12:4:56+0000", kNowText},
      {"2024-05-01T12:34:5+0000", kNowText},
      {"2023-02-29T12:00:00+0000", kNowText},
      {"1900-02-29T12:00:00+0000", kNowText},
      {"2024-04-31T12:00:00+0000", kNowText},
      {"2024-13-01T12:00:00+0000", kNowText},
      {"2024-00-01T12:00:00+0000", kNowText},
      {"2024-05-00T12:00:00+0000", kNowText},
      {"2024-05-01T24:00:00+0000", kNowText},
      {"2024-05-01T12:60:00+0000", kNowText},
      {"2024-05-01T12:00:60+0000", kNowText},
      {"2024-05-01T12:00:00+2500", kNowText},
      {"2024-05-01T12:00:00+0061", kNowText},
      {"2024-05-01T12:00:00+-100", kNowText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A new accepted row should not convert to kNow itself, because its result would look the same
    // as the fallback.
    EXPECT_EQ(suricataTimestampToRFC3339Nano(c.in, kNow), c.want);
  }
}

// --- levels and tactics ---

TEST(SuricataSeverity, Levels) {
  struct Case {
    int severity;
    const char* want;
  };
  // The element type of the list is deduced from the first entry, so that one has to spell out
  // Case; the others convert to it. Just 1, 2 and 3 have a level of their own, with 1 the most
  // severe. Values on either side, such as 0, -1 and 4, are informational and not clamped to the
  // nearest level.
  for (auto [severity, want] : {Case{1, "high"},
                                {2, "medium"},
                                {3, "low"},
                                {0, "informational"},
                                {4, "informational"},
                                {-1, "informational"},
                                {255, "informational"}}) {
    SCOPED_TRACE(severity);
    EXPECT_EQ(suricataSeverityToLevel(severity), want);
  }
}

TEST(SuricataTactic, Normalised) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Underscores become hyphens and letters go to lower case by Unicode rules, but spaces are
  // neither trimmed nor replaced: " Discovery_ " keeps both of its own. The length in bytes may
  // change, as the three-byte KELVIN SIGN becomes one k and the single bad byte FF becomes the
  // three bytes of U+FFFD. Some literals are split after a hex escape because a following e or B
  // would be read as another hex digit.
  for (auto [in, want] : {
           Case{"Command_And_Control", "command-and-control"},
           {"Lateral_Movement", "lateral-movement"},
           {"Defense Evasion", "defense evasion"},
           {" Discovery_ ", " discovery- "},
           {"", ""},
           {"already-normal", "already-normal"},
           {"\xC3\x84u\xC3\x9F"
            "ere_Gr\xC3\x96\xC3\x9F"
            "e",
            "\xC3\xA4u\xC3\x9F"
            "ere-gr\xC3\xB6\xC3\x9F"
            "e"},
           {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},
           {"K\xE2\x84\xAA", "kk"},  // KELVIN SIGN lower-cases to k
           {"a\xFF"
            "B",
            "a\xEF\xBF\xBD"
            "b"},
       }) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalizeSuricataTactic(in), want);
  }
}

}  // namespace
}  // namespace agent
