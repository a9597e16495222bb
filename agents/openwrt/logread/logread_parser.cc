#include "agents/openwrt/logread/logread_parser.h"

#include <re2/re2.h>

#include "agents/common/base/error.h"
#include "agents/common/base/log.h"
#include "agents/common/base/utf8.h"

namespace agent {
namespace {

constexpr std::array<std::string_view, kLogreadFieldCount> kKeys = {
    "LogreadRaw",   "facility",      "level",   "program",      "pid",       "message",
    "fw_action",    "src_ip",        "dest_ip", "src_port",     "dest_port", "protocol",
    "in_interface", "out_interface", "fw_zone", "fw_direction",
};

// "Mon Dec 14 09:12:05 2026 kern.warn kernel: [84124.0] DROP(src wan)IN=eth0.2 ..."
// Captures: "facility.level", program (untrimmed), pid (may not take part),
// message. The pattern is one-pass (at every byte only one way on), which RE2
// matches with its one-pass engine, without allocating; facility and level,
// which would make it ambiguous (a facility may hold dots), are split by
// splitFacilityLevel().
constexpr const char* kLinePattern =
    R"(^\S+ \S+ +\d+ \d{2}:\d{2}:\d{2} \d{4} (\S+) ([^:\[]+)(?:\[(\d+)\])?: (.*)$)";
constexpr const char* kFwActionPattern = R"(\b(DROP|ACCEPT|REJECT)\b)";
constexpr const char* kFwFieldPattern = R"(\b(SRC|DST|SPT|DPT|PROTO|IN|OUT)=(\S*))";
// The verdict words, or one of the prefixes fw4 (OpenWrt's nftables firewall)
// writes before a packet it logs for a zone, in lower case:
//   "<drop|reject|accept> <zone> <in|out>: "  a packet from or to the zone that
//                                            its policy or a rule on it refused
//   "<drop|reject> <zone> forward: "         the global forward policy, for a
//                                            packet from the zone no rule took
//   "drop <zone> invalid ct state: "         a packet in invalid conntrack state
//                                            leaving a masqueraded zone
// fw4 writes no other verdict and no accept but the first form's (and that one
// only from hand-written rules: fw4 never logs a zone's accepts). A zone name
// is fw4's identifier, [A-Za-z_.][A-Za-z0-9/_.-]*, or begins with a digit,
// which fw4 took before it checked names; nft refuses a log prefix longer than
// 127 bytes, and "drop " and " in: " leave the zone at most 117. One pattern,
// so that one search finds whichever comes first.
constexpr std::string_view kFw4Zone = "[A-Za-z0-9_.][A-Za-z0-9/_.-]{0,116}";
std::string fw4ActionPattern() {
  return cat(R"(\b(?:DROP|ACCEPT|REJECT)\b|\b(?:(?:drop|reject|accept) )", kFw4Zone,
             R"( (?:in|out)|(?:drop|reject) )", kFw4Zone, " forward|drop ", kFw4Zone,
             " invalid ct state): ");
}
// The kernel's packet log, which fw4's rules and redirects with `option log`
// write behind a prefix of their own ("Allow-SSH: ", or any text) that holds no
// verdict: the kernel prints the prefix, then "IN=<dev> OUT=<dev> ", then for
// an IP packet "SRC=<addr> DST=<addr> " and later "PROTO=<name or number>".
// Ports follow only for protocols that have them.
constexpr const char* kKernelPacketPattern =
    R"(\bIN=\S* OUT=\S* (?:.* )?SRC=\S+ DST=\S+ (?:.* )?PROTO=\S)";

RE2::Options byteOptions() {
  RE2::Options o;
  // One byte is one character. Log lines are not guaranteed to be UTF-8, and in
  // UTF-8 mode an invalid byte would match neither \S nor "." and the whole line
  // would be lost; as Latin-1, every byte >= 0x80 is a non-space, non-word
  // character, which is what the patterns expect.
  o.set_encoding(RE2::Options::EncodingLatin1);
  // Perl syntax: \S is [^\t\n\f\r ] (vertical tab is not space), \b is the ASCII
  // word boundary, ^ and $ anchor the whole text, negated classes include LF.
  o.set_posix_syntax(false);
  o.set_longest_match(false);
  o.set_case_sensitive(true);
  o.set_dot_nl(false);
  o.set_never_nl(false);
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  RE2 line;
  RE2 fwAction;
  RE2 fwField;
  RE2 fw4Action;
  RE2 kernelPacket;
};

const Patterns& patterns() {
  // Never destroyed: the follower thread may still be parsing while the
  // process exits, and a destroyed RE2 would be a use after free.
  static const Patterns* compiled = [] {
    const RE2::Options o = byteOptions();
    auto* p = new Patterns{RE2(kLinePattern, o), RE2(kFwActionPattern, o), RE2(kFwFieldPattern, o),
                           RE2(fw4ActionPattern(), o), RE2(kKernelPacketPattern, o)};
    for (const RE2* re : {&p->line, &p->fwAction, &p->fwField, &p->fw4Action, &p->kernelPacket}) {
      if (!re->ok()) agentLog.Fatal(cat("logread: compiling ", re->pattern(), ": ", re->error()));
    }
    return p;
  }();
  return *compiled;
}

std::string_view view(const re2::StringPiece& s) { return std::string_view(s.data(), s.size()); }

// "local7.a.b" -> "local7.a" and "b": the facility runs to the last dot that
// leaves both parts non-empty ("a.b." -> "a", "b."), as the greedy
// (\S+)\.(\S+) would take it. False when there is no such dot.
bool splitFacilityLevel(std::string_view token, std::string_view& facility,
                        std::string_view& level) {
  if (token.size() < 3) return false;
  const std::size_t dot = token.find_last_of('.', token.size() - 2);
  if (dot == std::string_view::npos || dot == 0) return false;
  facility = token.substr(0, dot);
  level = token.substr(dot + 1);
  return true;
}

// The field named by a firewall key; the pattern admits only these seven.
LogreadField firewallField(std::string_view key) {
  switch (key[0]) {
    case 'S':
      if (key == "SRC") return LogreadField::kSrcIP;
      return LogreadField::kSrcPort;  // SPT
    case 'D':
      if (key == "DST") return LogreadField::kDestIP;
      return LogreadField::kDestPort;  // DPT
    case 'P': return LogreadField::kProtocol;
    case 'I': return LogreadField::kInInterface;
    default: return LogreadField::kOutInterface;
  }
}

// Stores the verdict found by the fw4 pattern: an upper-case word as it is;
// a prefix "drop wan in: " as "fw_action" DROP, "fw_zone" wan and
// "fw_direction" in.
void storeFw4Verdict(FieldMap& m, std::string_view found) {
  if (found[0] >= 'A' && found[0] <= 'Z') {
    m.SetFromRaw(LogreadField::kFwAction, found);
    return;
  }
  const std::size_t zoneAt = found.find(' ') + 1;
  const std::size_t dirAt = found.find(' ', zoneAt) + 1;
  m.SetStatic(LogreadField::kFwAction, found[0] == 'd'   ? std::string_view("DROP")
                                       : found[0] == 'r' ? std::string_view("REJECT")
                                                         : std::string_view("ACCEPT"));
  m.SetFromRaw(LogreadField::kFwZone, found.substr(zoneAt, dirAt - 1 - zoneAt));
  const std::string_view direction = found.substr(dirAt, found.size() - 2 - dirAt);
  // fw4 drops the invalid packet in the chain that takes traffic out to the
  // zone, matched on the zone's outgoing devices: the packets its "<verdict>
  // <zone> out: " lines are about. The message keeps the reason.
  if (direction == "invalid ct state") {
    m.SetStatic(LogreadField::kFwDirection, "out");
  } else {
    m.SetFromRaw(LogreadField::kFwDirection, direction);
  }
}

// Whether a line without a verdict is the kernel's log of an IP packet, as
// fw4's logging rules write it. Only lines of facility kern and program
// "kernel" count, which is how logread prints what logd read from the kernel,
// so that a program's message that merely looks like one is left alone.
bool isKernelPacketLog(const Patterns& p, std::string_view facility, std::string_view program,
                       const re2::StringPiece& msg) {
  if (facility != "kern" || program != "kernel") return false;
  // Nearly every kernel line is not a packet's; a byte search turns those
  // away before the pattern runs.
  if (std::string_view(msg.data(), msg.size()).find("IN=") == std::string_view::npos) return false;
  return p.kernelPacket.Match(msg, 0, msg.size(), RE2::UNANCHORED, nullptr, 0);
}

}  // namespace

std::string_view logreadFieldKey(LogreadField field) {
  return kKeys[static_cast<std::size_t>(field)];
}

std::optional<LogreadField> logreadFieldByKey(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i] == key) return static_cast<LogreadField>(i);
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::string_view>> FieldMap::Entries() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(size());
  ForEach([&](std::string_view k, std::string_view v) { out.emplace_back(k, v); });
  return out;
}

void compileLogreadPatterns() { patterns(); }

FieldMap parseLogreadLine(std::string_view line, LogreadParseOptions options) {
  const Patterns& p = patterns();
  FieldMap m(line);
  // Match against the map's own copy so that every capture already points
  // into the text the map keeps.
  const re2::StringPiece raw(m.Raw());
  re2::StringPiece sub[5];
  if (!p.line.Match(raw, 0, raw.size(), RE2::ANCHOR_BOTH, sub, 5)) return m;
  std::string_view facility, level;
  if (!splitFacilityLevel(view(sub[1]), facility, level)) return m;

  m.SetFromRaw(LogreadField::kFacility, facility);
  m.SetFromRaw(LogreadField::kLevel, level);
  const std::string_view program = utf8::TrimSpace(view(sub[2]));
  m.SetFromRaw(LogreadField::kProgram, program);
  if (!sub[3].empty()) m.SetFromRaw(LogreadField::kPid, view(sub[3]));
  m.SetFromRaw(LogreadField::kMessage, view(sub[4]));

  // Only the message is searched, as a text of its own: a verdict word in the
  // program name does not make a firewall line.
  const re2::StringPiece msg = sub[4];
  re2::StringPiece word;
  // With fw4Verdicts, the kernel's log of a packet that an fw4 rule logged gets
  // the packet's fields below but no "fw_action": its line says nothing of
  // what became of the packet.
  if (!options.fw4Verdicts) {
    if (!p.fwAction.Match(msg, 0, msg.size(), RE2::UNANCHORED, &word, 1)) return m;
    m.SetFromRaw(LogreadField::kFwAction, view(word));
  } else if (p.fw4Action.Match(msg, 0, msg.size(), RE2::UNANCHORED, &word, 1)) {
    storeFw4Verdict(m, view(word));
  } else if (!isKernelPacketLog(p, facility, program, msg)) {
    return m;
  }

  // Matches are taken left to right without overlap, so a value swallows any
  // "KEY=" inside it (IN=a=IN=b is one match). Empty values never overwrite.
  // Only the whole match is asked for, which RE2 finds with its DFAs alone;
  // the key has no "=", so the first one splits the match into both captures.
  re2::StringPiece whole;
  std::size_t pos = 0;
  while (pos < msg.size() && p.fwField.Match(msg, pos, msg.size(), RE2::UNANCHORED, &whole, 1)) {
    pos = static_cast<std::size_t>(whole.data() + whole.size() - msg.data());
    const std::string_view kv = view(whole);
    const std::size_t eq = kv.find('=');
    if (eq + 1 == kv.size()) continue;
    m.SetFromRaw(firewallField(kv.substr(0, eq)), kv.substr(eq + 1));
  }
  return m;
}

}  // namespace agent
