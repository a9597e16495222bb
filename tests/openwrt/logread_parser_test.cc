/*
 * Checks how one line of syslog text becomes an ordered map of named fields. The line's head is
 * split into facility, level, program, optional pid and message; if that fails, only the raw line
 * is kept. A message with a firewall verdict is then searched for packet fields, and an option
 * adds the lower-case prefixes and rule logs of fw4. Most tests are tables of a line and its
 * wanted fields, run through shared helpers that compare order as well as content. The patterns
 * have to be compiled before the first parse, so each test that parses does that itself or through
 * runCases.
 */
#include "agents/openwrt/logread/logread_parser.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace agent {
namespace {

using namespace std::string_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The entries other than "LogreadRaw", in key order.
Fields parsedFields(const FieldMap& m) {
  // The pairs are copied into strings, so the result does not depend on the map staying alive.
  // ForEach gives the order, and the tests compare that order too.
  Fields out;
  m.ForEach([&](std::string_view k, std::string_view v) {
    if (k != "LogreadRaw") out.emplace_back(k, v);
  });
  return out;
}

// The wanted fields are compared as a sequence, so they must be listed in key order and not in the
// order they have in the message. An empty list means that the line does not match and yields
// nothing but its raw text.
struct Case {
  const char* name;
  std::string line;
  Fields want;  // without "LogreadRaw", which is always the line itself
};

// Compiles the patterns and then checks each case three ways: the raw line through its key and
// through Raw(), the parsed fields in order, and the size. The size is the wanted count plus one
// for "LogreadRaw", so a line that does not match has size 1.
void runCases(const std::vector<Case>& cases) {
  compileLogreadPatterns();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FieldMap m = parseLogreadLine(c.line);
    EXPECT_EQ(m.Get("LogreadRaw"), std::optional<std::string_view>(c.line));
    EXPECT_EQ(m.Raw(), c.line);
    EXPECT_EQ(parsedFields(m), c.want);
    EXPECT_EQ(m.size(), c.want.size() + 1);
  }
}

// Ends in a space, so the facility can be appended directly. The day is padded to two columns with
// a second space, which the head pattern has to accept.
const std::string kDate = "Sat Mar  2 14:03:07 2024 ";

// A matched line of program "fw" whose message is `msg`; firewall fields follow.
Fields fw(std::string msg, Fields extra) {
  // No pid is listed, since fwLine writes none. The caller's extra fields go after the message and
  // must already be in key order: verdict, addresses, ports, protocol, interfaces. With no extra
  // fields the result is the four of a line that has no verdict.
  Fields f{{"facility", "kern"}, {"level", "warn"}, {"program", "fw"}, {"message", std::move(msg)}};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}
// The counterpart of fw(): parsing fwLine(m) should give fw(m, extra), where extra is what the
// firewall search finds in m. The same text must be passed to both.
std::string fwLine(const std::string& msg) { return kDate + "kern.warn fw: " + msg; }

// Covers a whole line at once. The verdict is followed by a bracket and IN= comes right after the
// closing one, so neither needs white space around it. OUT= is empty and gives no out_interface,
// while LEN, TTL and MAC have no field of their own. The kernel's time stamp stays part of the
// message.
TEST(LogreadParser, ReferenceFirewallLine) {
  const std::string msg =
      "[ 1234.567890] DROP(wan)IN=eth1 OUT= MAC=02:00:00:00:00:01 SRC=203.0.113.7 "
      "DST=198.51.100.2 LEN=60 TTL=52 PROTO=TCP SPT=44321 DPT=22 SYN";
  runCases({{"fw3 drop",
             kDate + "kern.warn kernel: " + msg,
             {{"facility", "kern"},
              {"level", "warn"},
              {"program", "kernel"},
              {"message", msg},
              {"fw_action", "DROP"},
              {"src_ip", "203.0.113.7"},
              {"dest_ip", "198.51.100.2"},
              {"src_port", "44321"},
              {"dest_port", "22"},
              {"protocol", "TCP"},
              {"in_interface", "eth1"}}}});
}

// Lines in the form that common OpenWrt programs write, to check that the head is split the same
// way for all of them. The firewall search must leave ordinary messages alone even when they hold
// addresses or ports, as the dropbear line does.
TEST(LogreadParser, RealOpenWrtLines) {
  const std::string d = "Mon Dec 14 09:12:01 2026 ";
  // Builds the fields of a line's head. An empty pid is left out instead of added as an empty
  // value, because the parser gives no pid field for a program without brackets.
  auto plain = [](std::string fac, std::string lvl, std::string prog, std::string pid,
                  std::string msg) {
    Fields f{{"facility", fac}, {"level", lvl}, {"program", prog}};
    if (!pid.empty()) f.emplace_back("pid", pid);
    f.emplace_back("message", msg);
    return f;
  };
  const std::string reject =
      "[84123.556210] REJECT(src wan)IN=eth0.2 OUT= MAC=f4:ec:38:aa:bb:cc:00:1d:aa:11:22:33:08:00 "
      "SRC=198.51.100.23 DST=203.0.113.5 LEN=44 TOS=0x00 PREC=0x00 TTL=241 ID=54321 PROTO=TCP "
      "SPT=41234 DPT=23 WINDOW=1024 RES=0x00 SYN URGP=0";
  const std::string dropUDP =
      "[84124.001002] DROP(src wan)IN=eth0.2 OUT= MAC=f4:ec:38:aa:bb:cc:00:1d:aa:11:22:33:08:00 "
      "SRC=192.0.2.77 DST=203.0.113.5 LEN=60 TOS=0x00 PREC=0x00 TTL=52 ID=0 DF PROTO=UDP SPT=5353 "
      "DPT=5353 LEN=40";
  // ICMP carries no ports, so none may be reported. Both interfaces are set because the packet is
  // forwarded, unlike in the lines above where OUT= is empty.
  const std::string acceptICMP =
      "[84125.120300] ACCEPT(dest lan)IN=br-lan OUT=br-lan "
      "MAC=00:1d:aa:11:22:33:f4:ec:38:aa:bb:cc:08:00 SRC=192.168.1.143 DST=192.168.1.10 LEN=84 "
      "TOS=0x00 PREC=0x00 TTL=64 ID=3301 DF PROTO=ICMP TYPE=8 CODE=0 ID=12 SEQ=1";
  // fw4 (nftables) logs its verdict in lower case: not a verdict word here.
  const std::string fw4 =
      "[84126.004411] drop wan in: IN=wan OUT= MAC=f4:ec:38:aa:bb:cc:00:1d:aa:11:22:33:08:00 "
      "SRC=198.51.100.9 DST=203.0.113.5 LEN=40 TOS=0x00 PREC=0x00 TTL=244 ID=1 PROTO=TCP "
      "SPT=60000 DPT=8080 WINDOW=65535 RES=0x00 SYN URGP=0";
  const std::string fw4Reject =
      "[ 5678.123456] reject wan in: IN=eth1 OUT= MAC=00:11:22:33:44:55:66:77:88:99:aa:bb:08:00 "
      "SRC=192.0.2.1 DST=203.0.113.5 LEN=52 PROTO=TCP SPT=51000 DPT=445";
  // Appends at the end, which is right only because the firewall fields come after the message in
  // key order.
  auto with = [](Fields f, Fields more) {
    f.insert(f.end(), more.begin(), more.end());
    return f;
  };
  // No options are passed, so this is the parser's default behaviour: the two fw4 lines give the
  // four head fields and nothing more, although their messages are full of packet keys. Without a
  // verdict, the keys are not searched.
  runCases({
      {"fw3 reject", d + "kern.warn kernel: " + reject,
       with(plain("kern", "warn", "kernel", "", reject), {{"fw_action", "REJECT"},
                                                          {"src_ip", "198.51.100.23"},
                                                          {"dest_ip", "203.0.113.5"},
                                                          {"src_port", "41234"},
                                                          {"dest_port", "23"},
                                                          {"protocol", "TCP"},
                                                          {"in_interface", "eth0.2"}})},
      {"fw3 drop udp", d + "kern.warn kernel: " + dropUDP,
       with(plain("kern", "warn", "kernel", "", dropUDP), {{"fw_action", "DROP"},
                                                           {"src_ip", "192.0.2.77"},
                                                           {"dest_ip", "203.0.113.5"},
                                                           {"src_port", "5353"},
                                                           {"dest_port", "5353"},
                                                           {"protocol", "UDP"},
                                                           {"in_interface", "eth0.2"}})},
      {"fw3 accept icmp", d + "kern.warn kernel: " + acceptICMP,
       with(plain("kern", "warn", "kernel", "", acceptICMP), {{"fw_action", "ACCEPT"},
                                                              {"src_ip", "192.168.1.143"},
                                                              {"dest_ip", "192.168.1.10"},
                                                              {"protocol", "ICMP"},
                                                              {"in_interface", "br-lan"},
                                                              {"out_interface", "br-lan"}})},
      {"fw4 drop", d + "kern.warn kernel: " + fw4, plain("kern", "warn", "kernel", "", fw4)},
      {"fw4 reject", d + "kern.warn kernel: " + fw4Reject,
       plain("kern", "warn", "kernel", "", fw4Reject)},
      {"dnsmasq", d + "daemon.info dnsmasq[1873]: query[A] updates.example.org from 192.168.1.143",
       plain("daemon", "info", "dnsmasq", "1873",
             "query[A] updates.example.org from 192.168.1.143")},
      {"dnsmasq-dhcp",
       d + "daemon.info dnsmasq-dhcp[1873]: DHCPACK(br-lan) 192.168.1.143 3c:22:fb:12:34:56 phone",
       plain("daemon", "info", "dnsmasq-dhcp", "1873",
             "DHCPACK(br-lan) 192.168.1.143 3c:22:fb:12:34:56 phone")},
      {"dropbear",
       d + "authpriv.warn dropbear[2290]: Bad password attempt for 'root' from 198.51.100.23:40110",
       plain("authpriv", "warn", "dropbear", "2290",
             "Bad password attempt for 'root' from 198.51.100.23:40110")},
      {"hostapd",
       d + "daemon.notice hostapd: phy0-ap0: AP-STA-CONNECTED 3c:22:fb:12:34:56 auth_alg=sae",
       plain("daemon", "notice", "hostapd", "",
             "phy0-ap0: AP-STA-CONNECTED 3c:22:fb:12:34:56 auth_alg=sae")},
      {"netifd",
       d + "daemon.notice netifd: wan (2412): udhcpc: lease of 203.0.113.5 obtained, lease time "
           "86400",
       plain("daemon", "notice", "netifd", "",
             "wan (2412): udhcpc: lease of 203.0.113.5 obtained, lease time 86400")},
      {"odhcpd", d + "daemon.warn odhcpd[1544]: No default route present, overriding ra_lifetime!",
       plain("daemon", "warn", "odhcpd", "1544",
             "No default route present, overriding ra_lifetime!")},
      {"crond",
       d + "cron.err crond[1630]: USER root pid 3020 cmd /usr/sbin/logrotate /etc/logrotate.conf",
       plain("cron", "err", "crond", "1630",
             "USER root pid 3020 cmd /usr/sbin/logrotate /etc/logrotate.conf")},
      {"kernel bridge",
       d + "kern.info kernel: [84191.332190] br-lan: port 2(phy0-ap0) entered forwarding state",
       plain("kern", "info", "kernel", "",
             "[84191.332190] br-lan: port 2(phy0-ap0) entered forwarding state")},
      {"one-digit day", "Tue Mar  5 07:00:01 2024 user.notice root: manual note",
       plain("user", "notice", "root", "", "manual note")},
  });
}

// Reads the sample as a whole to see that no line falls back to raw text only. The exact counts
// tie the test to the data file: whoever adds a line to it must change the count of lines here,
// and the count of verdicts if the line has one.
TEST(LogreadParser, SampleFileLinesAllMatch) {
  compileLogreadPatterns();
  std::ifstream in(AGENT_TESTDATA_DIR "/logread-sample.txt");
  ASSERT_TRUE(in) << "missing sample file";
  std::string line;
  int lines = 0, verdicts = 0;
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    ++lines;
    // The map is made anew for each line, so fields of an earlier line cannot leak into the checks
    // of a later one.
    const FieldMap m = parseLogreadLine(line);
    EXPECT_TRUE(m.Has(LogreadField::kFacility));
    EXPECT_TRUE(m.Has(LogreadField::kMessage));
    if (m.Has(LogreadField::kFwAction)) ++verdicts;
  }
  EXPECT_EQ(lines, 18);
  EXPECT_EQ(verdicts, 3);  // REJECT, DROP, ACCEPT; the fw4 "drop" is not one
}

// Walks along the head from left to right, part by part, bending one thing at a time. The day may
// have one or more digits and any number of spaces before it, while the hour needs two digits and
// the year exactly four. Weekday and month are just runs of bytes that are not white space; their
// text is not checked.
TEST(LogreadParser, LineShape) {
  // For "a.b. " the facility first tries to take "a.b", but then the level would be empty, so it
  // falls back to "a" and leaves "b." as the level. The program part may hold neither a colon nor
  // an opening bracket. That is why "prog:x: y" fails at its first colon and "d[12][13]" at its
  // second bracket, while the message after ": " may contain both, or be empty.
  runCases({
      {"empty", "", {}},
      {"leading space", " " + kDate + "daemon.info prog: x", {}},
      {"five-digit year", "Sat Mar  2 14:03:07 20245 daemon.info prog: x", {}},
      {"three-digit year", "Sat Mar  2 14:03:07 202 daemon.info prog: x", {}},
      {"one-digit hour", "Sat Mar  2 4:03:07 2024 daemon.info prog: x", {}},
      {"no day", "Sat Mar 14:03:07 2024 daemon.info prog: x", {}},
      {"day padded wider",
       "Sat Mar     2 14:03:07 2024 daemon.info prog: x",
       {{"facility", "daemon"}, {"level", "info"}, {"program", "prog"}, {"message", "x"}}},
      {"any weekday and month text",
       "XY_1 \xc3\xa9t\xc3\xa9 12 14:03:07 2024 daemon.info prog: x",
       {{"facility", "daemon"}, {"level", "info"}, {"program", "prog"}, {"message", "x"}}},
      {"non-ASCII digits are not digits", "Sat Mar \xd9\xa2 14:03:07 2024 daemon.info prog: x", {}},
      {"two spaces before facility", kDate + " daemon.info prog: x", {}},
      {"facility without dot", kDate + "kern kernel: x", {}},
      {"two dots: facility is up to the last",
       kDate + "local7.a.b prog: x",
       {{"facility", "local7.a"}, {"level", "b"}, {"program", "prog"}, {"message", "x"}}},
      // The level may not be empty, so the split backs off to the first dot.
      {"trailing dot",
       kDate + "a.b. prog: x",
       {{"facility", "a"}, {"level", "b."}, {"program", "prog"}, {"message", "x"}}},
      {"empty level", kDate + "kern. prog: x", {}},
      {"empty facility", kDate + ".warn prog: x", {}},
      {"non-ASCII facility",
       kDate + "d\xc3\xa6mon.\xff prog: x",
       {{"facility", "d\xc3\xa6mon"}, {"level", "\xff"}, {"program", "prog"}, {"message", "x"}}},
      {"pid",
       kDate + "daemon.notice mydaemon[812]: service started",
       {{"facility", "daemon"},
        {"level", "notice"},
        {"program", "mydaemon"},
        {"pid", "812"},
        {"message", "service started"}}},
      {"pid zero",
       kDate + "daemon.notice d[0]: m",
       {{"facility", "daemon"},
        {"level", "notice"},
        {"program", "d"},
        {"pid", "0"},
        {"message", "m"}}},
      {"space before pid",
       kDate + "daemon.notice my daemon [812]: m",
       {{"facility", "daemon"},
        {"level", "notice"},
        {"program", "my daemon"},
        {"pid", "812"},
        {"message", "m"}}},
      {"no brackets, no pid",
       kDate + "daemon.notice mydaemon: service started",
       {{"facility", "daemon"},
        {"level", "notice"},
        {"program", "mydaemon"},
        {"message", "service started"}}},
      {"brackets with letters", kDate + "daemon.notice d[abc]: m", {}},
      {"brackets with digits and letters", kDate + "daemon.notice d[12a]: m", {}},
      {"empty brackets", kDate + "daemon.notice d[]: m", {}},
      {"space in brackets", kDate + "daemon.notice d[12 ]: m", {}},
      {"full-width digits in brackets", kDate + "daemon.notice d[\xef\xbc\x91]: m", {}},
      {"text after brackets", kDate + "daemon.notice d[12]x: m", {}},
      {"two bracket groups", kDate + "daemon.notice d[12][13]: m", {}},
      {"no space after pid colon", kDate + "daemon.notice d[12]:m", {}},
      {"ends in colon", kDate + "daemon.notice prog:", {}},
      {"colon not followed by space", kDate + "daemon.notice prog:x: y", {}},
      {"ends in colon and space",
       kDate + "daemon.notice prog: ",
       {{"facility", "daemon"}, {"level", "notice"}, {"program", "prog"}, {"message", ""}}},
      {"pid and empty message",
       kDate + "daemon.notice prog[3]: ",
       {{"facility", "daemon"},
        {"level", "notice"},
        {"program", "prog"},
        {"pid", "3"},
        {"message", ""}}},
      {"message keeps colons and brackets",
       kDate + "daemon.notice p: a: [b] c[1]: d",
       {{"facility", "daemon"},
        {"level", "notice"},
        {"program", "p"},
        {"message", "a: [b] c[1]: d"}}},
  });
}

// The parser splits "facility.level" itself so that RE2 can match the line
// one-pass. The split must agree with the one regular expression that takes
// both apart, (\S+)\.(\S+), on every token: all tokens of up to five bytes
// over dots, letters and a byte >= 0x80, and each before both kinds of
// program part.
TEST(LogreadParser, FacilityLevelSplitAgreesWithTheGreedyPattern) {
  // Latin-1 makes RE2 treat each byte as one character. In its default UTF-8 mode the byte 0xff in
  // the tokens would be invalid input, and the comparison would not be about the split any more.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  // The reference for the comparison. Both groups are greedy, so the facility runs to the last dot
  // that still leaves at least one byte for the level.
  const RE2 whole(
      R"(^\S+ \S+ +\d+ \d{2}:\d{2}:\d{2} \d{4} (\S+)\.(\S+) ([^:\[]+)(?:\[(\d+)\])?: (.*)$)", o);
  ASSERT_TRUE(whole.ok());
  compileLogreadPatterns();
  // One byte for each class that matters to the split: the dot, an ASCII letter and a byte from
  // the upper half.
  const std::string alphabet = ".a\xff";
  std::vector<std::string> tokens{""};
  // Each round extends only the tokens of the previous length, which lie between from and to, so
  // no token is built twice. With three bytes to choose from, that makes 1 + 3 + 9 + 27 + 81 + 243
  // = 364 tokens, the empty one included. The vector grows during the loop, so it is addressed by
  // index: iterators would be invalidated when it reallocates.
  for (std::size_t from = 0, len = 0; len < 5; ++len) {
    const std::size_t to = tokens.size();
    for (std::size_t i = from; i < to; ++i)
      for (char c : alphabet) tokens.push_back(tokens[i] + c);
    from = to;
  }
  int matched = 0;
  for (const std::string& token : tokens) {
    // The program parts are one without a pid, one with a pid and one whose brackets hold a
    // letter. The last can match for no token, so it checks that the parser refuses the line as a
    // whole even when the facility and level are fine.
    for (const char* rest : {" prog: m", " d[12]: DROP SRC=1.2.3.4", " d[x]: m"}) {
      const std::string line = kDate + token + rest;
      SCOPED_TRACE(line);
      std::string facility, level, program, pid, message;
      const bool want = RE2::FullMatch(line, whole, &facility, &level, &program, &pid, &message);
      const FieldMap m = parseLogreadLine(line);
      // Both sides must agree on refusing a line as well as on taking it. The field checks below
      // run only for lines that match, since the strings are not filled otherwise.
      ASSERT_EQ(m.Has(LogreadField::kFacility), want);
      if (!want) continue;
      ++matched;
      EXPECT_EQ(m.Get(LogreadField::kFacility), facility);
      EXPECT_EQ(m.Get(LogreadField::kLevel), level);
      EXPECT_EQ(m.Get(LogreadField::kProgram), program);
      EXPECT_EQ(m.Get(LogreadField::kMessage), message);
    }
  }
  // Guards against a loop that passes because nothing matched. A token matches when it has a dot
  // with at least one byte on each side: 9 of three bytes, 45 of four and 171 of five. That is 225
  // tokens, and with two usable program parts 450 matches.
  EXPECT_GT(matched, 100);
}

// The program name loses white space at both ends but keeps it inside. White space here is the
// Unicode set encoded as valid UTF-8, wider than what separates the words of the head. A name that
// is nothing but white space remains present as an empty field, which differs from a missing one.
TEST(LogreadParser, ProgramTrimming) {
  // The cases differ only in the program, so the other three fields are fixed here. The message is
  // "m" in each of them.
  auto prog = [](std::string p) {
    return Fields{{"facility", "daemon"}, {"level", "info"}, {"program", p}, {"message", "m"}};
  };
  // Ends with the one space that separates level and program. Further spaces in a case therefore
  // belong to the program part and are left to the trimming.
  const std::string pre = kDate + "daemon.info ";
  // Trimming must decode whole characters and not test single bytes. The no-break space is C2 A0,
  // so a lone A0 stays, and so does E3 80, which lacks the last byte of an ideographic space. C0
  // A0 would give 0x20 if decoded carelessly, but it is an overlong form and not valid UTF-8. The
  // zero-width space is valid but does not count as white space.
  runCases({
      {"inner spaces kept, outer removed", pre + "  my  prog  : m", prog("my  prog")},
      {"only spaces: present and empty", pre + "   : m", prog("")},
      {"tab, VT, FF, CR around", pre + "\t\x0b\x0cprog\r\t: m", prog("prog")},
      {"inner CR kept", pre + "pr\rog: m", prog("pr\rog")},
      {"NBSP and ideographic space", pre + "\xc2\xa0prog\xe3\x80\x80: m", prog("prog")},
      {"NEL, LS, NNBSP, MMSP", pre + "\xc2\x85\xe2\x80\xa8prog\xe2\x80\xaf\xe2\x81\x9f: m",
       prog("prog")},
      {"ogham and en quad", pre + "\xe1\x9a\x80\xe2\x80\x80prog\xe2\x80\x8a: m", prog("prog")},
      {"only ideographic spaces", pre + "\xe3\x80\x80\xe3\x80\x80: m", prog("")},
      {"zero-width space is not white space", pre + "\xe2\x80\x8bprog: m",
       prog("\xe2\x80\x8bprog")},
      {"lone Latin-1 NBSP byte is not white space", pre + "\xa0prog\xa0: m", prog("\xa0prog\xa0")},
      {"truncated ideographic space is not white space", pre + "prog\xe3\x80: m",
       prog("prog\xe3\x80")},
      {"overlong space is not white space", pre + "\xc0\xa0prog: m", prog("\xc0\xa0prog")},
      {"non-ASCII name with pid",
       pre + "d\xc3\xa9mon[42]: m",
       {{"facility", "daemon"},
        {"level", "info"},
        {"program", "d\xc3\xa9mon"},
        {"pid", "42"},
        {"message", "m"}}},
      {"invalid UTF-8 name", pre + "\xff\xfe: m", prog("\xff\xfe")},
      // [^:\[] takes line feeds; only the message's "." refuses them.
      {"line feed inside the program part", pre + "a\nb: m", prog("a\nb")},
  });
}

// Fixes which bytes the head takes for white space, which follows RE2: space, tab, line feed, form
// feed and carriage return, but not vertical tab. With a vertical tab inside it, "Sa\x0bt" is
// still one word. With a tab the word ends after "Sa", and the pattern then wants a space where
// the tab stands.
TEST(LogreadParser, CharacterClasses) {
  // Shared by the cases whose odd byte sits in the weekday. That text is not a field, so the
  // result is the same for each of them.
  const Fields ok{{"facility", "daemon"}, {"level", "info"}, {"program", "p"}, {"message", "m"}};
  // The suffix s is needed where a literal holds a NUL: a std::string made from a plain literal
  // would end there and the case would test a shorter line. The message takes any byte but a line
  // feed, which is refused even as the last byte, whereas a carriage return becomes part of the
  // message.
  runCases({
      {"vertical tab is not space", "Sa\x0bt Mar  2 14:03:07 2024 daemon.info p: m", ok},
      {"tab is space", "Sa\tt Mar  2 14:03:07 2024 daemon.info p: m", {}},
      {"form feed is space", "Sa\x0ct Mar  2 14:03:07 2024 daemon.info p: m", {}},
      {"carriage return is space", "Sa\rt Mar  2 14:03:07 2024 daemon.info p: m", {}},
      {"line feed is space", "Sa\nt Mar  2 14:03:07 2024 daemon.info p: m", {}},
      {"NUL is not space", "Sa\0t Mar  2 14:03:07 2024 daemon.info p: m"s, ok},
      {"invalid UTF-8 is not space", "\xff\xfe\xc3 Mar  2 14:03:07 2024 daemon.info p: m", ok},
      {"NBSP does not separate", "Sat\xc2\xa0Mar  2 14:03:07 2024 daemon.info p: m", {}},
      {"line feed in message", kDate + "daemon.info p: a\nb", {}},
      {"final line feed", kDate + "daemon.info p: m\n", {}},
      {"carriage return kept in message",
       kDate + "daemon.info p: m\r",
       {{"facility", "daemon"}, {"level", "info"}, {"program", "p"}, {"message", "m\r"}}},
      {"NUL and invalid bytes in message",
       kDate + "daemon.info p: a\0\xff"s,
       {{"facility", "daemon"}, {"level", "info"}, {"program", "p"}, {"message", "a\0\xff"s}}},
  });
}

// A verdict is DROP, REJECT or ACCEPT in upper case, standing as a word of its own in the message.
// Word characters are ASCII letters, digits and the underscore, so "DROP1" and "_DROP" do not
// count, while a bracket, a UTF-8 letter or an invalid byte ends a word.
TEST(LogreadParser, VerdictWords) {
  const std::string src = " SRC=192.0.2.1 DST=192.0.2.2";
  const Fields addrs{{"src_ip", "192.0.2.1"}, {"dest_ip", "192.0.2.2"}};
  // Puts the verdict before the two addresses, as the key order demands. It is for cases that
  // append src to the message; others name their fields themselves.
  auto act = [&](std::string a) {
    Fields f{{"fw_action", a}};
    f.insert(f.end(), addrs.begin(), addrs.end());
    return f;
  };
  // The leftmost whole word decides: in "xDROP REJECT" the first is not a word of its own, so the
  // verdict is REJECT. Keys are searched in the entire message, even before the verdict, but not
  // in the program or facility. Some literals are split after a byte such as \xa9 because the D of
  // DROP would otherwise be read as another hex digit of the escape.
  runCases({
      {"DROPPED is no verdict", fwLine("DROPPED" + src), fw("DROPPED" + src, {})},
      {"lower case is no verdict", fwLine("drop" + src), fw("drop" + src, {})},
      {"ACCEPTED is no verdict", fwLine("ACCEPTED" + src), fw("ACCEPTED" + src, {})},
      {"REJECTS is no verdict", fwLine("REJECTS" + src), fw("REJECTS" + src, {})},
      {"digit after", fwLine("DROP1" + src), fw("DROP1" + src, {})},
      {"underscore before", fwLine("_DROP" + src), fw("_DROP" + src, {})},
      {"ACCEPT then DROP", fwLine("ACCEPT then DROP" + src),
       fw("ACCEPT then DROP" + src, act("ACCEPT"))},
      {"DROP then ACCEPT", fwLine("DROP then ACCEPT" + src),
       fw("DROP then ACCEPT" + src, act("DROP"))},
      {"REJECT after a non-word", fwLine("xDROP REJECT" + src),
       fw("xDROP REJECT" + src, act("REJECT"))},
      {"at the very end", fwLine("packet DROP"), fw("packet DROP", {{"fw_action", "DROP"}})},
      {"only the word", fwLine("ACCEPT"), fw("ACCEPT", {{"fw_action", "ACCEPT"}})},
      {"punctuation around", fwLine("(REJECT)" + src), fw("(REJECT)" + src, act("REJECT"))},
      {"UTF-8 letters are non-word",
       fwLine("\xc3\xa9"
              "DROP\xc3\xa9" +
              src),
       fw("\xc3\xa9"
          "DROP\xc3\xa9" +
              src,
          act("DROP"))},
      {"invalid bytes are non-word",
       fwLine("\xff"
              "DROP\xfe" +
              src),
       fw("\xff"
          "DROP\xfe" +
              src,
          act("DROP"))},
      {"fields before the verdict count", fwLine("SRC=192.0.2.1 DROP DST=192.0.2.2"),
       fw("SRC=192.0.2.1 DROP DST=192.0.2.2", act("DROP"))},
      {"verdict in the program part only",
       kDate + "kern.warn DROP: x" + src,
       {{"facility", "kern"}, {"level", "warn"}, {"program", "DROP"}, {"message", "x" + src}}},
      {"verdict and keys in the program part",
       kDate + "kern.warn fw DROP SRC=1.2.3.4[7]: x",
       {{"facility", "kern"},
        {"level", "warn"},
        {"program", "fw DROP SRC=1.2.3.4"},
        {"pid", "7"},
        {"message", "x"}}},
      {"verdict in the facility",
       kDate + "DROP.warn fw: x",
       {{"facility", "DROP"}, {"level", "warn"}, {"program", "fw"}, {"message", "x"}}},
      {"any program",
       kDate + "daemon.info myapp[9]: ACCEPT" + src,
       {{"facility", "daemon"},
        {"level", "info"},
        {"program", "myapp"},
        {"pid", "9"},
        {"message", "ACCEPT" + src},
        {"fw_action", "ACCEPT"},
        {"src_ip", "192.0.2.1"},
        {"dest_ip", "192.0.2.2"}}},
  });
}

// Once there is a verdict, seven keys are read from the message. A key counts only if no word
// character stands before it and "=" follows at once, so PHYSIN=, xSRC= and "SPT =" are passed
// over. Its value runs to the next white space, and an empty value gives no field.
TEST(LogreadParser, FirewallKeys) {
  runCases({
      {"all seven", fwLine("DROP IN=a OUT=b SRC=c DST=d PROTO=e SPT=f DPT=g"),
       fw("DROP IN=a OUT=b SRC=c DST=d PROTO=e SPT=f DPT=g", {{"fw_action", "DROP"},
                                                              {"src_ip", "c"},
                                                              {"dest_ip", "d"},
                                                              {"src_port", "f"},
                                                              {"dest_port", "g"},
                                                              {"protocol", "e"},
                                                              {"in_interface", "a"},
                                                              {"out_interface", "b"}})},
      {"OUT= then space", fwLine("DROP IN=eth0 OUT= SRC=1"),
       fw("DROP IN=eth0 OUT= SRC=1",
          {{"fw_action", "DROP"}, {"src_ip", "1"}, {"in_interface", "eth0"}})},
      {"OUT= at the end", fwLine("DROP OUT="), fw("DROP OUT=", {{"fw_action", "DROP"}})},
      {"later non-empty wins", fwLine("DROP SRC=1.1.1.1 SRC=2.2.2.2"),
       fw("DROP SRC=1.1.1.1 SRC=2.2.2.2", {{"fw_action", "DROP"}, {"src_ip", "2.2.2.2"}})},
      {"later empty keeps earlier", fwLine("DROP SRC=1.1.1.1 SRC= DST=3"),
       fw("DROP SRC=1.1.1.1 SRC= DST=3",
          {{"fw_action", "DROP"}, {"src_ip", "1.1.1.1"}, {"dest_ip", "3"}})},
      {"earlier empty, later set", fwLine("DROP SRC= SRC=2.2.2.2"),
       fw("DROP SRC= SRC=2.2.2.2", {{"fw_action", "DROP"}, {"src_ip", "2.2.2.2"}})},
      {"value runs to white space", fwLine("DROP IN=a=IN=b"),
       fw("DROP IN=a=IN=b", {{"fw_action", "DROP"}, {"in_interface", "a=IN=b"}})},
      {"PHYSIN is not IN", fwLine("DROP PHYSIN=br0 PHYSOUT=br1"),
       fw("DROP PHYSIN=br0 PHYSOUT=br1", {{"fw_action", "DROP"}})},
      {"PHYSIN then IN", fwLine("DROP PHYSIN=br0 IN=eth0"),
       fw("DROP PHYSIN=br0 IN=eth0", {{"fw_action", "DROP"}, {"in_interface", "eth0"}})},
      {"key right after a bracket", fwLine("DROP(wan)IN=eth1"),
       fw("DROP(wan)IN=eth1", {{"fw_action", "DROP"}, {"in_interface", "eth1"}})},
      {"word characters before a key", fwLine("DROP xSRC=1 _DST=2 9SPT=3"),
       fw("DROP xSRC=1 _DST=2 9SPT=3", {{"fw_action", "DROP"}})},
      {"punctuation and non-ASCII before a key",
       fwLine("DROP -SRC=1 \xc3\xa9"
              "DST=2"),
       fw("DROP -SRC=1 \xc3\xa9"
          "DST=2",
          {{"fw_action", "DROP"}, {"src_ip", "1"}, {"dest_ip", "2"}})},
      {"longer key names", fwLine("DROP SRCX=1 INX=2 PROTOCOL=3 SPT =4"),
       fw("DROP SRCX=1 INX=2 PROTOCOL=3 SPT =4", {{"fw_action", "DROP"}})},
      {"lower-case keys", fwLine("DROP src=1 in=2"),
       fw("DROP src=1 in=2", {{"fw_action", "DROP"}})},
      {"equals sign in value", fwLine("DROP SRC==x"),
       fw("DROP SRC==x", {{"fw_action", "DROP"}, {"src_ip", "=x"}})},
      {"tab ends a value", fwLine("DROP SRC=1\tDST=2"),
       fw("DROP SRC=1\tDST=2", {{"fw_action", "DROP"}, {"src_ip", "1"}, {"dest_ip", "2"}})},
      {"vertical tab does not",
       fwLine("DROP SRC=1\x0b"
              "DST=2"),
       fw("DROP SRC=1\x0b"
          "DST=2",
          {{"fw_action", "DROP"},
           {"src_ip",
            "1\x0b"
            "DST=2"}})},
      {"non-ASCII and invalid bytes in a value", fwLine("DROP IN=\xc3\xa9\xff OUT=x"),
       fw("DROP IN=\xc3\xa9\xff OUT=x",
          {{"fw_action", "DROP"}, {"in_interface", "\xc3\xa9\xff"}, {"out_interface", "x"}})},
      {"keys without verdict", fwLine("SRC=1 DST=2 IN=eth0"), fw("SRC=1 DST=2 IN=eth0", {})},
      {"repeated PROTO", fwLine("REJECT PROTO=TCP PROTO=UDP"),
       fw("REJECT PROTO=TCP PROTO=UDP", {{"fw_action", "REJECT"}, {"protocol", "UDP"}})},
  });
}

// The message has 1 << 20 filler bytes, one mebibyte, between its first key and its last. Finding
// DPT= behind them shows that the search runs to the end of a long message, and the message itself
// must come back uncut.
TEST(LogreadParser, LongLine) {
  compileLogreadPatterns();
  const std::string msg = "DROP SRC=1.2.3.4 " + std::string(1 << 20, 'x') + " DPT=9";
  const FieldMap m = parseLogreadLine(fwLine(msg));
  EXPECT_EQ(m.Get("message"), std::optional<std::string_view>(msg));
  EXPECT_EQ(m.Get("src_ip"), std::optional<std::string_view>("1.2.3.4"));
  EXPECT_EQ(m.Get("dest_port"), std::optional<std::string_view>("9"));
}

// Get takes either a field's constant or its key text. The key text is that of the map and not
// that of the log, so "src_ip" is found and "SRC" is not. A field that is absent and a key that
// does not exist both give an empty optional.
TEST(LogreadFieldMap, LookupAndCopy) {
  compileLogreadPatterns();
  // Held in an optional so that the original can be destroyed at a chosen point while the copy
  // lives on.
  std::optional<FieldMap> original = parseLogreadLine(fwLine("DROP SRC=1.2.3.4"));
  const FieldMap copy = *original;
  // From here on the copy has to stand by itself. If its values still pointed into the original's
  // text, the lookups below would read freed memory.
  original.reset();
  EXPECT_EQ(copy.Get("src_ip"), std::optional<std::string_view>("1.2.3.4"));
  EXPECT_EQ(copy.Get(LogreadField::kProgram), std::optional<std::string_view>("fw"));
  EXPECT_FALSE(copy.Get("pid"));
  EXPECT_FALSE(copy.Get("no_such_key"));
  EXPECT_FALSE(copy.Get("SRC"));
  EXPECT_TRUE(copy.Has(LogreadField::kLogreadRaw));
  EXPECT_FALSE(copy.Has(LogreadField::kOutInterface));
  // The seven are the raw line, facility, level, program, message, fw_action and src_ip. There is
  // no pid, because fwLine writes no brackets.
  EXPECT_EQ(copy.size(), 7u);
  const auto entries = copy.Entries();
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries.front().first, "LogreadRaw");
  EXPECT_EQ(entries.back(), (std::pair<std::string_view, std::string_view>("src_ip", "1.2.3.4")));
}

// Ties the text of each key to its place in the enumeration, in both directions. The array is in
// the enumeration's order, so a new field needs an entry at the same place here. Lookup by name is
// case-sensitive.
TEST(LogreadFieldMap, KeyNamesRoundTrip) {
  const char* keys[] = {"LogreadRaw",   "facility",      "level",     "program",
                        "pid",          "message",       "fw_action", "src_ip",
                        "dest_ip",      "src_port",      "dest_port", "protocol",
                        "in_interface", "out_interface", "fw_zone",   "fw_direction"};
  // Checked before the loop, and fatal, because the loop indexes the array up to
  // kLogreadFieldCount and would run past its end if the array were shorter.
  ASSERT_EQ(std::size(keys), kLogreadFieldCount);
  for (std::size_t i = 0; i < kLogreadFieldCount; ++i) {
    EXPECT_EQ(logreadFieldKey(static_cast<LogreadField>(i)), keys[i]);
    EXPECT_EQ(logreadFieldByKey(keys[i]), static_cast<LogreadField>(i));
  }
  EXPECT_FALSE(logreadFieldByKey("Facility"));
}

// fw4 (nftables, OpenWrt 22.03 and later) logs zone verdicts with the prefix
// "<verdict> <zone> <in|out>: " in lower case. Each case gives the fields with
// the option on and with it off; off must be what the parser has always said.
TEST(LogreadParser, Fw4ZoneVerdicts) {
  // One compilation serves both settings of the option; it is passed with each parse and not with
  // the patterns.
  compileLogreadPatterns();
  const std::string k = kDate + "kern.warn kernel: ";
  const std::string mac = "MAC=f4:ec:38:aa:bb:cc:00:1d:aa:11:22:33:08:00 ";
  // The fields of a kernel line whose message is `msg`, then `extra`.
  auto kern = [](std::string msg, Fields extra) {
    // The message is repeated unchanged as a field: recognising a prefix does not remove it from
    // the text.
    Fields f{{"facility", "kern"}, {"level", "warn"}, {"program", "kernel"}, {"message", msg}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  // One message with two results, so that a case shows what the option adds. An empty list means
  // that only the four fields of the head are present.
  struct Fw4Case {
    const char* name;
    std::string msg;
    Fields on;   // besides the four of every kernel line
    Fields off;  // likewise
  };
  // The sample messages cover both directions, both address families, lines with and without a
  // MAC, and zones that are not plain letters. "in" and "out" speak of the zone, not of the
  // packet's interfaces: a forwarded packet logged as "lan out" has both IN= and OUT= set.
  const std::string inV4 = "[84126.004411] drop wan in: IN=wan OUT= " + mac +
                           "SRC=198.51.100.9 DST=203.0.113.5 LEN=40 TOS=0x00 PREC=0x00 TTL=244 "
                           "ID=1 PROTO=TCP SPT=60000 DPT=8080 WINDOW=65535 RES=0x00 SYN URGP=0";
  const std::string inV6 =
      "[90211.120000] reject wan in: IN=pppoe-wan OUT= SRC=2001:db8:1::7 "
      "DST=2001:db8:2::1 LEN=80 TC=0 HOPLIMIT=57 FLOWLBL=0 PROTO=TCP SPT=51000 "
      "DPT=22 WINDOW=64800 RES=0x00 SYN URGP=0";
  const std::string fwdV4 = "[90300.5] reject lan out: IN=eth0.2 OUT=br-lan " + mac +
                            "SRC=192.0.2.10 DST=192.168.1.20 LEN=60 TOS=0x00 PREC=0x00 TTL=63 "
                            "ID=4242 DF PROTO=UDP SPT=5060 DPT=5060 LEN=40";
  const std::string fwdV6 =
      "[90301.0] drop guest_wifi out: IN=br-guest OUT=wan "
      "MAC=02:00:00:00:00:02:02:00:00:00:00:01:86:dd SRC=fd00:1::5 "
      "DST=2001:db8::80 LEN=104 TC=0 HOPLIMIT=63 FLOWLBL=77 PROTO=ICMPv6 "
      "TYPE=128 CODE=0 ID=1 SEQ=1";
  const std::string acc = "[90302.0] accept iot-vlan3 in: IN=br-iot OUT= " + mac +
                          "SRC=10.3.0.9 DST=10.3.0.1 LEN=328 PROTO=UDP SPT=68 DPT=67 LEN=308";
  // The verdict is reported in upper case, as for the older log form, and zone and direction come
  // last in key order. Whichever verdict stands leftmost wins, prefix or upper-case word.
  // "REJECT(src wan) drop wan in: " therefore gives REJECT and no zone, although a full prefix
  // follows. The spacing is exact: one space on each side of the zone and one after the colon. A
  // prefix with nothing behind it still gives its three fields.
  const std::vector<Fw4Case> cases = {
      {"input, IPv4, MAC",
       inV4,
       {{"fw_action", "DROP"},
        {"src_ip", "198.51.100.9"},
        {"dest_ip", "203.0.113.5"},
        {"src_port", "60000"},
        {"dest_port", "8080"},
        {"protocol", "TCP"},
        {"in_interface", "wan"},
        {"fw_zone", "wan"},
        {"fw_direction", "in"}},
       {}},
      {"input, IPv6, no MAC",
       inV6,
       {{"fw_action", "REJECT"},
        {"src_ip", "2001:db8:1::7"},
        {"dest_ip", "2001:db8:2::1"},
        {"src_port", "51000"},
        {"dest_port", "22"},
        {"protocol", "TCP"},
        {"in_interface", "pppoe-wan"},
        {"fw_zone", "wan"},
        {"fw_direction", "in"}},
       {}},
      {"forward, IPv4, reject",
       fwdV4,
       {{"fw_action", "REJECT"},
        {"src_ip", "192.0.2.10"},
        {"dest_ip", "192.168.1.20"},
        {"src_port", "5060"},
        {"dest_port", "5060"},
        {"protocol", "UDP"},
        {"in_interface", "eth0.2"},
        {"out_interface", "br-lan"},
        {"fw_zone", "lan"},
        {"fw_direction", "out"}},
       {}},
      {"forward, IPv6, zone with underscore",
       fwdV6,
       {{"fw_action", "DROP"},
        {"src_ip", "fd00:1::5"},
        {"dest_ip", "2001:db8::80"},
        {"protocol", "ICMPv6"},
        {"in_interface", "br-guest"},
        {"out_interface", "wan"},
        {"fw_zone", "guest_wifi"},
        {"fw_direction", "out"}},
       {}},
      {"accept, zone with hyphen and digit",
       acc,
       {{"fw_action", "ACCEPT"},
        {"src_ip", "10.3.0.9"},
        {"dest_ip", "10.3.0.1"},
        {"src_port", "68"},
        {"dest_port", "67"},
        {"protocol", "UDP"},
        {"in_interface", "br-iot"},
        {"fw_zone", "iot-vlan3"},
        {"fw_direction", "in"}},
       {}},
      {"prefix first, upper-case word later",
       "drop wan in: SRC=1.2.3.4 ACCEPT",
       {{"fw_action", "DROP"}, {"src_ip", "1.2.3.4"}, {"fw_zone", "wan"}, {"fw_direction", "in"}},
       {{"fw_action", "ACCEPT"}, {"src_ip", "1.2.3.4"}}},
      {"upper-case word first, prefix later",
       "REJECT(src wan) drop wan in: SRC=1.2.3.4",
       {{"fw_action", "REJECT"}, {"src_ip", "1.2.3.4"}},
       {{"fw_action", "REJECT"}, {"src_ip", "1.2.3.4"}}},
      {"fw3 line unchanged",
       "[1.0] DROP(src wan)IN=eth0.2 OUT= SRC=192.0.2.77 PROTO=UDP",
       {{"fw_action", "DROP"},
        {"src_ip", "192.0.2.77"},
        {"protocol", "UDP"},
        {"in_interface", "eth0.2"}},
       {{"fw_action", "DROP"},
        {"src_ip", "192.0.2.77"},
        {"protocol", "UDP"},
        {"in_interface", "eth0.2"}}},
      {"leftmost of two prefixes",
       "reject a in: drop b out: SRC=1",
       {{"fw_action", "REJECT"}, {"src_ip", "1"}, {"fw_zone", "a"}, {"fw_direction", "in"}},
       {}},
      {"capitalised verdict", "Drop wan in: SRC=1.2.3.4", {}, {}},
      {"word glued to the verdict", "nodrop wan in: SRC=1.2.3.4", {}, {}},
      {"longer word", "dropped wan in: SRC=1.2.3.4", {}, {}},
      {"no space after the colon", "drop wan in:SRC=1.2.3.4", {}, {}},
      {"prefix at the very end without its space", "[1.0] drop wan in:", {}, {}},
      {"two spaces before the direction", "drop wan  in: SRC=1.2.3.4", {}, {}},
      {"other direction word", "drop wan fwd: SRC=1.2.3.4", {}, {}},
      {"no zone", "drop in: SRC=1.2.3.4", {}, {}},
      {"prefix with nothing after it",
       "drop wan out: ",
       {{"fw_action", "DROP"}, {"fw_zone", "wan"}, {"fw_direction", "out"}},
       {}},
  };
  // Parses each line twice, so a change for one setting cannot quietly alter the other.
  for (const Fw4Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = k + c.msg;
    const FieldMap on = parseLogreadLine(line, {.fw4Verdicts = true});
    const FieldMap off = parseLogreadLine(line, {.fw4Verdicts = false});
    EXPECT_EQ(on.Raw(), line);
    EXPECT_EQ(parsedFields(on), kern(c.msg, c.on));
    EXPECT_EQ(parsedFields(off), kern(c.msg, c.off));
    // A parse without options must equal one with the option off, in all entries and not just
    // those listed. The temporary map lives until the comparison is done, so the views taken from
    // it are still valid.
    EXPECT_EQ(off.Entries(), parseLogreadLine(line).Entries());
  }
  // A prefix outside the message (in the program part) is not looked at.
  const FieldMap prog = parseLogreadLine(kDate + "kern.warn drop wan in: x", {.fw4Verdicts = true});
  EXPECT_FALSE(prog.Has(LogreadField::kFwAction));
}

// fw4's other prefixes and its rules' packet logs, as whole lines the way
// `logread` prints what the kernel logged (logd trims the space the kernel
// leaves at the end). Each case gives the fields beside those of the line's
// head and message, with fw4Verdicts on and off; off must be what the parser
// has always said.
TEST(LogreadParser, Fw4ForwardInvalidAndRuleLines) {
  // Adds the two prefixes beyond in and out, and then packet logs written by rules, whose prefix
  // is free text and says nothing about a verdict.
  compileLogreadPatterns();
  // The start of a line after its date, together with the fields it must give. Keeping both in one
  // place lets the same message be tried under several senders.
  struct Head {
    std::string text;
    Fields fields;
  };
  // The sender matters for rule logs: their packet fields are read only with facility kern and
  // program kernel together. The level is free, which kernelInfo shows.
  const Head kernel{"kern.warn kernel: ",
                    {{"facility", "kern"}, {"level", "warn"}, {"program", "kernel"}}};
  const Head kernelInfo{"kern.info kernel: ",
                        {{"facility", "kern"}, {"level", "info"}, {"program", "kernel"}}};
  const Head userKernel{"user.notice kernel: ",
                        {{"facility", "user"}, {"level", "notice"}, {"program", "kernel"}}};
  // Shares the facility with the kernel but not the program, whereas userKernel has it the other
  // way round. Either alone must not be enough, since a program can write the same text.
  const Head kernProgram{
      "kern.warn fwlog[812]: ",
      {{"facility", "kern"}, {"level", "warn"}, {"program", "fwlog"}, {"pid", "812"}}};
  const Head daemon{
      "daemon.notice fw-watch[77]: ",
      {{"facility", "daemon"}, {"level", "notice"}, {"program", "fw-watch"}, {"pid", "77"}}};
  const std::string mac = "MAC=f4:ec:38:aa:bb:cc:00:1d:aa:11:22:33:08:00 ";
  // Packet fields of the lines below, by the packet they log.
  const std::string tcpIn = "IN=eth0 OUT= " + mac +
                            "SRC=198.51.100.9 DST=203.0.113.5 LEN=60 TOS=0x00 PREC=0x00 TTL=50 "
                            "ID=0 DF PROTO=TCP SPT=51515 DPT=22 WINDOW=64240 RES=0x00 SYN URGP=0";
  // No out_interface is listed, because OUT= is empty in this packet. It must still be there for
  // the text to count as a packet log.
  const Fields tcpInFields{{"src_ip", "198.51.100.9"}, {"dest_ip", "203.0.113.5"},
                           {"src_port", "51515"},      {"dest_port", "22"},
                           {"protocol", "TCP"},        {"in_interface", "eth0"}};
  auto plus = [](Fields f, Fields more) {
    f.insert(f.end(), more.begin(), more.end());
    return f;
  };
  // head refers to one of the objects above and does not copy it, so these must outlive the table
  // of cases.
  struct Fw4Case {
    const char* name;
    const Head& head;
    std::string msg;
    Fields on;
    Fields off;
  };
  // A forward prefix is known for drop and reject, an invalid-state prefix for drop only, and the
  // latter gives the direction "out". Other text in front of a packet log gives the packet's
  // fields without verdict, zone or direction. To count as a packet log, a message needs IN= and
  // OUT=, of which OUT= may be empty, as well as SRC=, DST= and PROTO= as keys of their own.
  // "nasIN=" and "MACSRC=" therefore do not qualify. With the option off, only a verdict word in
  // upper case, as in "DROP-telnet", still brings fields.
  const std::vector<Fw4Case> cases = {
      {"forward policy drop, IPv4",
       kernel,
       "[ 1234.567890] drop wan forward: IN=eth0 OUT=br-lan " + mac +
           "SRC=203.0.113.7 DST=192.168.1.20 LEN=60 TOS=0x00 PREC=0x00 TTL=50 ID=0 DF PROTO=TCP "
           "SPT=51515 DPT=22 WINDOW=64240 RES=0x00 SYN URGP=0",
       {{"fw_action", "DROP"},
        {"src_ip", "203.0.113.7"},
        {"dest_ip", "192.168.1.20"},
        {"src_port", "51515"},
        {"dest_port", "22"},
        {"protocol", "TCP"},
        {"in_interface", "eth0"},
        {"out_interface", "br-lan"},
        {"fw_zone", "wan"},
        {"fw_direction", "forward"}},
       {}},
      {"forward policy reject, IPv6, no MAC",
       kernel,
       "[90400.100000] reject guest forward: IN=br-guest OUT=pppoe-wan SRC=fd00:2::9 "
       "DST=2001:db8::53 LEN=72 TC=0 HOPLIMIT=63 FLOWLBL=123 PROTO=UDP SPT=40000 DPT=53 LEN=32",
       {{"fw_action", "REJECT"},
        {"src_ip", "fd00:2::9"},
        {"dest_ip", "2001:db8::53"},
        {"src_port", "40000"},
        {"dest_port", "53"},
        {"protocol", "UDP"},
        {"in_interface", "br-guest"},
        {"out_interface", "pppoe-wan"},
        {"fw_zone", "guest"},
        {"fw_direction", "forward"}},
       {}},
      {"invalid conntrack state leaving a masqueraded zone",
       kernel,
       "[90500.0] drop wan invalid ct state: IN=br-lan OUT=eth0 " + mac +
           "SRC=192.168.1.20 DST=198.51.100.4 LEN=40 TOS=0x00 PREC=0x00 TTL=63 ID=0 DF PROTO=TCP "
           "SPT=443 DPT=51000 WINDOW=0 RES=0x00 RST URGP=0",
       {{"fw_action", "DROP"},
        {"src_ip", "192.168.1.20"},
        {"dest_ip", "198.51.100.4"},
        {"src_port", "443"},
        {"dest_port", "51000"},
        {"protocol", "TCP"},
        {"in_interface", "br-lan"},
        {"out_interface", "eth0"},
        {"fw_zone", "wan"},
        {"fw_direction", "out"}},
       {}},
      // fw4 never logs an accepting forward policy, nor rejects invalid packets:
      // these are some rule's prefix, so the packet's fields and no verdict.
      {"accept forward is a rule's text",
       kernel,
       "[1.0] accept wan forward: " + tcpIn,
       tcpInFields,
       {}},
      {"reject invalid is a rule's text",
       kernel,
       "[1.0] reject wan invalid ct state: " + tcpIn,
       tcpInFields,
       {}},
      {"rule named by its name, IPv4 TCP",
       kernel,
       "[ 1234.567890] Allow-SSH-WAN: " + tcpIn,
       tcpInFields,
       {}},
      {"anonymous rule", kernel, "[ 1234.567890] @rule[9]: " + tcpIn, tcpInFields, {}},
      {"no kernel time stamp", kernel, "Allow-SSH-WAN: " + tcpIn, tcpInFields, {}},
      {"space the kernel leaves at the end",
       kernel,
       "[ 1234.567890] Allow-SSH-WAN: " + tcpIn + " ",
       tcpInFields,
       {}},
      {"redirect with custom text, forwarded",
       kernelInfo,
       "[2001.5] port forward to nas IN=eth0 OUT=br-lan " + mac +
           "SRC=198.51.100.20 DST=192.168.1.5 LEN=52 TOS=0x00 PREC=0x00 TTL=51 ID=999 DF "
           "PROTO=TCP SPT=60123 DPT=445 WINDOW=65535 RES=0x00 SYN URGP=0",
       {{"src_ip", "198.51.100.20"},
        {"dest_ip", "192.168.1.5"},
        {"src_port", "60123"},
        {"dest_port", "445"},
        {"protocol", "TCP"},
        {"in_interface", "eth0"},
        {"out_interface", "br-lan"}},
       {}},
      {"ICMP has no ports",
       kernel,
       "[3000.0] Allow-Ping: IN=eth0 OUT= " + mac +
           "SRC=198.51.100.3 DST=203.0.113.5 LEN=84 TOS=0x00 PREC=0x00 TTL=55 ID=1 DF "
           "PROTO=ICMP TYPE=8 CODE=0 ID=7 SEQ=1",
       {{"src_ip", "198.51.100.3"},
        {"dest_ip", "203.0.113.5"},
        {"protocol", "ICMP"},
        {"in_interface", "eth0"}},
       {}},
      {"ICMPv6, IPv6 addresses",
       kernel,
       "[3001.0] Allow-ICMPv6-Input: IN=eth0 OUT= "
       "MAC=33:33:00:00:00:01:00:1d:aa:11:22:33:86:dd SRC=fe80::21d:aaff:fe11:2233 "
       "DST=ff02::1 LEN=120 TC=0 HOPLIMIT=255 FLOWLBL=0 PROTO=ICMPv6 TYPE=134 CODE=0",
       {{"src_ip", "fe80::21d:aaff:fe11:2233"},
        {"dest_ip", "ff02::1"},
        {"protocol", "ICMPv6"},
        {"in_interface", "eth0"}},
       {}},
      {"protocol by number",
       kernel,
       "[3002.0] Allow-GRE: IN=eth0 OUT= SRC=198.51.100.3 DST=203.0.113.5 LEN=64 TOS=0x00 "
       "PREC=0x00 TTL=55 ID=1 PROTO=47",
       {{"src_ip", "198.51.100.3"},
        {"dest_ip", "203.0.113.5"},
        {"protocol", "47"},
        {"in_interface", "eth0"}},
       {}},
      {"MSS clamping log is no verdict",
       kernel,
       "[3003.0] MSSFIX wan out: IN=br-lan OUT=eth0 SRC=192.168.1.20 DST=198.51.100.4 LEN=60 "
       "TOS=0x00 PREC=0x00 TTL=63 ID=0 DF PROTO=TCP SPT=51000 DPT=443 WINDOW=64240 RES=0x00 "
       "SYN URGP=0",
       {{"src_ip", "192.168.1.20"},
        {"dest_ip", "198.51.100.4"},
        {"src_port", "51000"},
        {"dest_port", "443"},
        {"protocol", "TCP"},
        {"in_interface", "br-lan"},
        {"out_interface", "eth0"}},
       {}},
      // An upper-case word in a rule's name is a verdict word, as it always was.
      {"verdict word in the rule's name", kernel, "[1.0] DROP-telnet: " + tcpIn,
       plus({{"fw_action", "DROP"}}, tcpInFields), plus({{"fw_action", "DROP"}}, tcpInFields)},
      {"custom text glued to IN=", kernel, "[1.0] nas" + tcpIn, {}, {}},
      {"ARP is not an IP packet",
       kernel,
       "[1.0] Log-ARP: IN=br-lan OUT= ARP HTYPE=1 PTYPE=0x0800 OPCODE=1 "
       "MACSRC=3c:22:fb:12:34:56 IPSRC=192.168.1.5 MACDST=00:00:00:00:00:00 IPDST=192.168.1.1",
       {},
       {}},
      {"no OUT", kernel, "[1.0] x: IN=eth0 SRC=1.2.3.4 DST=5.6.7.8 PROTO=TCP SPT=1 DPT=2", {}, {}},
      {"no PROTO", kernel, "[1.0] x: IN=eth0 OUT= SRC=1.2.3.4 DST=5.6.7.8 LEN=40", {}, {}},
      {"no DST", kernel, "[1.0] x: IN=eth0 OUT= SRC=1.2.3.4 LEN=40 PROTO=TCP", {}, {}},
      {"MACSRC is not SRC", kernel, "[1.0] x: IN=eth0 OUT= MACSRC=1 DST=5.6.7.8 PROTO=TCP", {}, {}},
      {"empty SRC", kernel, "[1.0] x: IN=eth0 OUT= SRC= DST=5.6.7.8 PROTO=TCP", {}, {}},
      {"other kernel line",
       kernel,
       "[1.0] br-lan: port 2(phy0-ap0) entered forwarding state",
       {},
       {}},
      // The same text from a program is that program's message.
      {"program logging as kernel", userKernel, "Allow-SSH-WAN: " + tcpIn, {}, {}},
      {"program on facility kern", kernProgram, "Allow-SSH-WAN: " + tcpIn, {}, {}},
      {"program quoting a packet log", daemon, "seen: " + tcpIn, {}, {}},
  };
  // The date is added here and does not vary, since the cases are about what follows it.
  for (const Fw4Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = "Thu Dec 17 03:00:01 2026 " + c.head.text + c.msg;
    // The message goes after the head's own fields, which puts it behind the pid where there is
    // one. The firewall fields follow it, so the whole list is in key order.
    const Fields head = plus(c.head.fields, {{"message", c.msg}});
    const FieldMap on = parseLogreadLine(line, {.fw4Verdicts = true});
    const FieldMap off = parseLogreadLine(line, {.fw4Verdicts = false});
    EXPECT_EQ(on.Raw(), line);
    EXPECT_EQ(parsedFields(on), plus(head, c.on));
    EXPECT_EQ(parsedFields(off), plus(head, c.off));
    // As in the test of zone verdicts, the default has to be the same as the option set to off.
    EXPECT_EQ(off.Entries(), parseLogreadLine(line).Entries());
  }
}

// A zone name is fw4's identifier (letters, digits, "_", ".", "/" and "-", not
// first a "/" or "-"), at most 117 bytes, the longest nft takes in "drop <zone>
// in: ".
TEST(LogreadParser, Fw4ZoneNames) {
  // The limit is on the zone and not on the whole prefix. "drop " and " in: " add five bytes each,
  // so 117 makes a prefix of 127 bytes. The same zone in the longer "reject ... forward: " must be
  // accepted as well.
  compileLogreadPatterns();
  // verdict says whether the name may stand as a zone. If not, the whole prefix is refused and no
  // shortened zone is reported.
  struct ZoneCase {
    const char* name;
    std::string zone;
    bool verdict;
  };
  // The two long names are one byte apart, on either side of the limit. A hyphen or slash is fine
  // inside a name but not at its start, so "site/a" passes and "/wan" does not.
  const std::vector<ZoneCase> cases = {
      {"letters", "wan", true},
      {"dot", "wan.2", true},
      {"slash", "site/a", true},
      {"leading dot", ".hidden", true},
      {"leading underscore", "_dmz", true},
      {"leading digit", "5g", true},
      {"one letter", "x", true},
      {"117 bytes", std::string(117, 'z'), true},
      {"118 bytes", std::string(118, 'z'), false},
      {"leading hyphen", "-wan", false},
      {"leading slash", "/wan", false},
      {"colon", "wan:2", false},
      {"non-ASCII", "w\xc3\xa4n", false},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The same rule for names has to hold in each of the three prefix forms, so each name is tried
    // in all of them.
    for (const char* form : {"drop %s in: ", "reject %s forward: ", "drop %s invalid ct state: "}) {
      std::string prefix = form;
      // The "%s" is a plain marker of two characters that is replaced in the string; nothing is
      // formatted.
      prefix.replace(prefix.find("%s"), 2, c.zone);
      // The rest of the line has neither DST= nor PROTO=, so it does not count as a rule's packet
      // log. A verdict or zone found here can only come from the prefix.
      const FieldMap m =
          parseLogreadLine(kDate + "kern.warn kernel: [1.0] " + prefix + "IN=eth0 OUT= SRC=1",
                           {.fw4Verdicts = true});
      // Compares against an empty optional for a refused name, so a zone that is present but cut
      // short would fail as well.
      EXPECT_EQ(m.Get(LogreadField::kFwZone),
                c.verdict ? std::optional<std::string_view>(c.zone) : std::nullopt)
          << prefix;
      EXPECT_EQ(m.Has(LogreadField::kFwAction), c.verdict) << prefix;
    }
  }
}

// The same sample as above, now with the option on. The fourth verdict is the lower-case fw4 line,
// which the default parse does not count.
TEST(LogreadParser, SampleFileWithFw4Verdicts) {
  compileLogreadPatterns();
  std::ifstream in(AGENT_TESTDATA_DIR "/logread-sample.txt");
  ASSERT_TRUE(in) << "missing sample file";
  std::vector<std::string> actions;
  for (std::string line; std::getline(in, line);) {
    const FieldMap m = parseLogreadLine(line, {.fw4Verdicts = true});
    // Joins verdict and zone into one text, with "-" where there is no zone. The values are copied
    // into a string because they point into the map, which ends with each pass of the loop.
    if (auto a = m.Get(LogreadField::kFwAction))
      actions.push_back(std::string(*a) + " " + std::string(m.Get("fw_zone").value_or("-")));
  }
  // Zones show up only for the fw4 prefix. The three older lines keep their verdicts and gain
  // nothing from the option.
  EXPECT_EQ(actions, (std::vector<std::string>{"REJECT -", "DROP -", "ACCEPT -", "DROP wan"}));
}

// The line says "drop" while the field says "DROP", so this value cannot be a slice of the line as
// fw_zone and src_ip can. Copying must handle both kinds: what points into the line has to follow
// the copy's own text, and the verdict must not be shifted along with it.
TEST(LogreadFieldMap, StaticValueSurvivesCopy) {
  compileLogreadPatterns();
  std::optional<FieldMap> original =
      parseLogreadLine(fwLine("drop wan in: SRC=1.2.3.4"), {.fw4Verdicts = true});
  const FieldMap copy = *original;
  // Destroys the original first, so a value that still depended on it would show in the checks
  // below.
  original.reset();
  EXPECT_EQ(copy.Get("fw_action"), std::optional<std::string_view>("DROP"));
  EXPECT_EQ(copy.Get("fw_zone"), std::optional<std::string_view>("wan"));
  EXPECT_EQ(copy.Get("src_ip"), std::optional<std::string_view>("1.2.3.4"));
}

// The text holds a verdict word and a key, but no date or program in front of them. The firewall
// search looks only at the message of a matched line, so neither may become a field, and the raw
// line alone makes the size 1.
TEST(LogreadFieldMap, UnmatchedHoldsRawOnly) {
  compileLogreadPatterns();
  const FieldMap m = parseLogreadLine("not a syslog line DROP SRC=1");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.Get("LogreadRaw"), std::optional<std::string_view>("not a syslog line DROP SRC=1"));
  EXPECT_FALSE(m.Get("fw_action"));
}

}  // namespace
}  // namespace agent
