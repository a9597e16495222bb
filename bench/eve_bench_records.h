/*
 * Makes JSON log lines from a small pseudo-random generator and appends them to a string the
 * caller owns. Append moves the record counter and the clock, then hands over to one method per
 * record type. Except for stats, these methods let head write the shared opening fields, then add
 * their own part and close the object with a newline. All draws come from one state, so adding,
 * removing or moving a draw changes the records that follow it.
 */
#pragma once
// Synthetic EVE records in the shapes and proportions of a busy router's
// eve.json: mostly flow and dns, then tls and http, a stats record now and
// then, rare anomalies, and about 1 % alerts. Deterministic for a given seed.
#include <cstdint>
#include <cstdio>
#include <string>

namespace agent::bench {

// Append only adds to the caller's string, so a caller that reuses one clears it itself. There is
// no locking, so an instance belongs to one thread at a time; a copy goes on with the same
// sequence as its source.
class EveRecordGenerator {
 public:
  // Setting the lowest bit keeps the state from being zero, which next() could never leave. It
  // also means that seeds 4 and 5 give the same records; the default is odd and stays as it is.
  explicit EveRecordGenerator(std::uint64_t seed = 0x5eed) : state_(seed | 1) {}

  // Appends one record, with its newline, to out.
  void Append(std::string& out) {
    ++count_;
    // The clock moves 50 to 4049 microseconds per record, and only here, so all timestamps within
    // one record are equal.
    usec_ += 50 + next() % 4000;
    // Records 2500, 5000 and so on are stats. The test comes before the draw of kind, so these
    // records use up no draw for it.
    if (count_ % 2500 == 0) return stats(out);
    // The limits below are cumulative, in thousandths: 10 alert, 2 anomaly, 408 flow, 300 dns, 140
    // tls and the remaining 140 http. A draw of 11 is an anomaly and 719 is dns. Changing one
    // limit also changes the share of the type after it.
    const unsigned kind = next() % 1000;
    if (kind < 10) return alert(out);
    if (kind < 12) return anomaly(out);
    if (kind < 420) return flow(out);
    if (kind < 720) return dns(out);
    if (kind < 860) return tls(out);
    return http(out);
  }

  std::uint64_t Alerts() const { return alerts_; }

 private:
  // A xorshift step: each line can be undone, so a non-zero state never becomes zero. From state 1
  // the three lines give 8193, then 8257, then 1082269761. The new state is itself the result.
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  template <class... Args>
  void add(std::string& out, const char* fmt, Args... args) {
    char buf[4096];
    // snprintf returns the length the whole text needs and that many bytes are appended, so every
    // piece passed in must fit buf with its terminator. The arguments must match the format in
    // number and type, which is why callers cast them to the exact types.
    int n = std::snprintf(buf, sizeof buf, fmt, args...);
    out.append(buf, static_cast<size_t>(n));
  }

  // "2026-12-14T09:12:01.123456+0100", advancing with every record.
  std::string ts() {
    // The hour runs from 09 to 22 and then starts at 09 again with the same date, so it always has
    // two digits. With usec_ at 3661000005, s is 3661 and us is 5, which prints 10:01:01.000005.
    const std::uint64_t s = usec_ / 1000000, us = usec_ % 1000000;
    char buf[40];
    std::snprintf(buf, sizeof buf, "2026-12-14T%02u:%02u:%02u.%06u+0100",
                  static_cast<unsigned>(9 + s / 3600 % 14), static_cast<unsigned>(s / 60 % 60),
                  static_cast<unsigned>(s % 60), static_cast<unsigned>(us));
    return buf;
  }
  // The last part runs from 2 to 201, which leaves out 1, the host that dns records are sent to.
  std::string lanIP() { return "192.168.1." + std::to_string(2 + next() % 200); }
  std::string wanIP() {
    static const char* nets[] = {"203.0.113.", "198.51.100.", "192.0.2.", "151.101.1.",
                                 "142.250.74."};
    // The modulus has to equal the number of entries in nets. The last part runs from 1 to 254, so
    // it is never 0 or 255.
    return nets[next() % 5] + std::to_string(1 + next() % 254);
  }
  std::string host() {
    static const char* names[] = {"updates.example.org",
                                  "cdn.example.net",
                                  "api.weather.example.com",
                                  "time.example.org",
                                  "img.static.example.com",
                                  "mail.example.com",
                                  "connectivity-check.example.net",
                                  "telemetry.example.io"};
    // As in wanIP, the modulus is the size of the table; a name added without raising it would
    // never be drawn.
    return names[next() % 8];
  }
  // Starting at 10^15 and adding less than 10^15 keeps every id at 16 digits.
  std::uint64_t flowID() { return 1000000000000000ull + next() % 999999999999999ull; }
  // Ranges from 1024 to 65023.
  unsigned port() { return 1024 + static_cast<unsigned>(next() % 64000); }

  // Writes the opening fields and leaves the JSON object open. The caller must go on with a piece
  // that begins with a comma, and has to write the closing brace and the newline.
  void head(std::string& out, const char* type, const std::string& src, unsigned sp,
            const std::string& dst, unsigned dp, const char* proto) {
    // The string from ts() is a temporary that lives until the end of this full expression, so its
    // c_str() stays valid while add formats it.
    add(out,
        R"({"timestamp":"%s","flow_id":%llu,"in_iface":"br-lan","event_type":"%s",)"
        R"("src_ip":"%s","src_port":%u,"dest_ip":"%s","dest_port":%u,"proto":"%s")",
        ts().c_str(), static_cast<unsigned long long>(flowID()), type, src.c_str(), sp, dst.c_str(),
        dp, proto);
  }

  void flow(std::string& out) {
    // Two flows in three are TCP. The same choice sets the port, the protocol, app_proto, the
    // state and whether a tcp object follows, so these agree within a record.
    const bool tcp = next() % 3 != 0;
    head(out, "flow", lanIP(), port(), wanIP(), tcp ? 443 : 53, tcp ? "TCP" : "UDP");
    // The byte counts follow from the packet counts at 90 and 700 bytes each: 3 packets out and 2
    // back give 270 and 1400. At least one packet goes to the server, but none may come back.
    const unsigned pts = 1 + next() % 40, ptc = next() % 60;
    // "alerted" is true for one flow in 200 by its own draw. It has no link to the alert records
    // and does not count towards Alerts().
    add(out,
        R"(,"app_proto":"%s","flow":{"pkts_toserver":%u,"pkts_toclient":%u,"bytes_toserver":%u,)"
        R"("bytes_toclient":%u,"start":"%s","end":"%s","age":%u,"state":"%s","reason":"timeout",)"
        R"("alerted":%s})",
        tcp ? "tls" : "dns", pts, ptc, pts * 90, ptc * 700, ts().c_str(), ts().c_str(),
        static_cast<unsigned>(next() % 120), tcp ? "closed" : "established",
        next() % 200 == 0 ? "true" : "false");
    if (tcp)
      add(out, R"(,"tcp":{"tcp_flags":"1b","tcp_flags_ts":"1b","tcp_flags_tc":"1b","syn":true,)"
               R"("fin":true,"psh":true,"ack":true,"state":"closed"})");
    // The id is the hex of a random draw and isn't computed from the addresses. The newline is a
    // literal of its own because a raw string would keep \n as two characters.
    add(out,
        R"(,"community_id":"1:%llx="})"
        "\n",
        static_cast<unsigned long long>(next()));
  }

  void dns(std::string& out) {
    const std::string name = host();
    const bool answer = next() % 2 == 0;
    head(out, "dns", lanIP(), port(), "192.168.1.1", 53, "UDP");
    // Half of the records are queries, which close the object here and return; the rest go on to
    // the longer answer form.
    if (!answer) {
      add(out,
          R"(,"dns":{"version":2,"type":"query","id":%u,"rrname":"%s","rrtype":"A","tx_id":0}})"
          "\n",
          static_cast<unsigned>(next() % 65536), name.c_str());
      return;
    }
    // Now and then a name with a control character, which EVE escapes as \u.
    const char* odd = next() % 500 == 0 ? "\\u0001" : "";
    // Drawn once and kept, because each address appears both in answers and in grouped and has to
    // be the same in both.
    const std::string a1 = wanIP(), a2 = wanIP();
    add(out,
        R"(,"dns":{"version":2,"type":"answer","id":%u,"flags":"8180","qr":true,"rd":true,)"
        R"("ra":true,"rrname":"%s%s","rrtype":"A","rcode":"NOERROR","answers":[)"
        R"({"rrname":"%s","rrtype":"A","ttl":%u,"rdata":"%s"},)"
        R"({"rrname":"%s","rrtype":"A","ttl":%u,"rdata":"%s"}],"grouped":{"A":["%s","%s"]}}})"
        "\n",
        static_cast<unsigned>(next() % 65536), name.c_str(), odd, name.c_str(),
        static_cast<unsigned>(next() % 3600), a1.c_str(), name.c_str(),
        static_cast<unsigned>(next() % 3600), a2.c_str(), a1.c_str(), a2.c_str());
  }

  void tls(std::string& out) {
    // Kept in a variable so that the certificate subject and the sni carry the same name.
    const std::string name = host();
    head(out, "tls", lanIP(), port(), wanIP(), 443, "TCP");
    // Each %016llx is padded with zeros to 16 digits, so the pairs in fingerprint and in the ja3
    // hash always make 32.
    add(out,
        R"(,"tls":{"subject":"CN=%s","issuerdn":"C=US, O=Example Trust, CN=R11",)"
        R"("serial":"04:A1:%02X:%02X:9C:11:7E:55:20:3B","fingerprint":"%016llx%016llx",)"
        R"("sni":"%s","version":"TLS 1.3","notbefore":"2026-10-01T00:00:00",)"
        R"("notafter":"2026-12-30T00:00:00","ja3":{"hash":"%016llx%016llx",)"
        R"("string":"771,4865-4866-4867-49195-49199-49196-49200-52393-52392,0-23-65281-10-11-35-16-5-13-18-51-45-43-27-21,29-23-24,0"},)"
        R"("ja3s":{"hash":"%016llx","string":"771,4865,51-43"}}})"
        "\n",
        name.c_str(), static_cast<unsigned>(next() % 256), static_cast<unsigned>(next() % 256),
        static_cast<unsigned long long>(next()), static_cast<unsigned long long>(next()),
        name.c_str(), static_cast<unsigned long long>(next()),
        static_cast<unsigned long long>(next()), static_cast<unsigned long long>(next()));
  }

  void http(std::string& out) {
    static const char* agents[] = {
        "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", "curl/8.5.0",
        "Roku/DVP-12.0 (12.0.0.4182-88)", "okhttp/4.12.0", "Microsoft-CryptoAPI/10.0"};
    const std::string name = host();
    head(out, "http", lanIP(), port(), wanIP(), 80, "TCP");
    // The user agent is passed as an argument and not as part of the format, so a percent sign in
    // the table would do no harm. The hex part of the url has no padding, so the line length
    // varies.
    add(out,
        R"(,"tx_id":%u,"http":{"hostname":"%s","url":"/v%u/assets/%llx.js","http_user_agent":"%s",)"
        R"("http_content_type":"application/javascript","http_method":"GET","protocol":"HTTP/1.1",)"
        R"("status":200,"length":%u}})"
        "\n",
        static_cast<unsigned>(next() % 4), name.c_str(), static_cast<unsigned>(next() % 9),
        static_cast<unsigned long long>(next()), agents[next() % 5],
        static_cast<unsigned>(next() % 200000));
  }

  void anomaly(std::string& out) {
    head(out, "anomaly", lanIP(), port(), wanIP(), 443, "TCP");
    add(out, R"(,"anomaly":{"type":"stream","event":"stream.pkt_invalid_timestamp"}})"
             "\n");
  }

  // Has no addresses or flow id, so it writes its own opening instead of calling head. It makes no
  // draws: the changing figures come from usec_, count_ and alerts_, so they never fall from one
  // stats record to the next.
  void stats(std::string& out) {
    add(out, R"({"timestamp":"%s","event_type":"stats","stats":{"uptime":%llu,)", ts().c_str(),
        static_cast<unsigned long long>(usec_ / 1000000));
    // In the first stats record count_ is 2500, which gives 100000 packets, split into 90000 ipv4
    // and 10000 ipv6, and 2 drops. The arguments are positional, so a field added to the format
    // needs its argument at the same place.
    add(out,
        R"("capture":{"kernel_packets":%llu,"kernel_drops":%u,"errors":0},)"
        R"("decoder":{"pkts":%llu,"bytes":%llu,"invalid":0,"ipv4":%llu,"ipv6":%llu,"ethernet":%llu,)"
        R"("tcp":%llu,"udp":%llu,"icmpv4":%u,"icmpv6":%u,"vlan":0,"avg_pkt_size":612,"max_pkt_size":1514},)",
        static_cast<unsigned long long>(count_ * 40), static_cast<unsigned>(count_ / 1000),
        static_cast<unsigned long long>(count_ * 40),
        static_cast<unsigned long long>(count_ * 24000),
        static_cast<unsigned long long>(count_ * 36), static_cast<unsigned long long>(count_ * 4),
        static_cast<unsigned long long>(count_ * 40), static_cast<unsigned long long>(count_ * 28),
        static_cast<unsigned long long>(count_ * 11), static_cast<unsigned>(count_ / 100),
        static_cast<unsigned>(count_ / 300));
    // Most counters here are fixed fractions of count_, rounded down: 2500 records give 833 tcp
    // and 625 udp flows. The alert figure is the real number of alerts written so far.
    add(out,
        R"("flow":{"memcap":0,"tcp":%llu,"udp":%llu,"icmpv4":%u,"spare":10000,"emerg_mode_entered":0,)"
        R"("memuse":7474304},"tcp":{"sessions":%llu,"ssn_memcap_drop":0,"pseudo":0,"invalid_checksum":0,)"
        R"("syn":%llu,"synack":%llu,"rst":%u,"segment_memcap_drop":0,"stream_depth_reached":%u,)"
        R"("reassembly_gap":%u,"memuse":606208,"reassembly_memuse":98304},)"
        R"("detect":{"engines":[{"id":0,"last_reload":"2026-12-14T09:00:00.000000+0100",)"
        R"("rules_loaded":%u,"rules_failed":0}],"alert":%llu,"alert_queue_overflow":0,)"
        R"("alerts_suppressed":0},"app_layer":{"flow":{"http":%llu,"tls":%llu,"dns_udp":%llu,)"
        R"("failed_tcp":%u},"tx":{"http":%llu,"tls":0,"dns_udp":%llu}},)"
        R"("flow_mgr":{"closed_pruned":%llu,"new_pruned":%llu,"est_pruned":%llu},)"
        R"("dns":{"memuse":1205,"memcap_state":0,"memcap_global":0},)"
        R"("http":{"memuse":61824,"memcap":0}}})"
        "\n",
        static_cast<unsigned long long>(count_ / 3), static_cast<unsigned long long>(count_ / 4),
        static_cast<unsigned>(count_ / 900), static_cast<unsigned long long>(count_ / 3),
        static_cast<unsigned long long>(count_ / 3), static_cast<unsigned long long>(count_ / 3),
        static_cast<unsigned>(count_ / 50), static_cast<unsigned>(count_ / 700),
        static_cast<unsigned>(count_ / 900), 43211u, static_cast<unsigned long long>(alerts_),
        static_cast<unsigned long long>(count_ / 7), static_cast<unsigned long long>(count_ / 5),
        static_cast<unsigned long long>(count_ / 4), static_cast<unsigned>(count_ / 2000),
        static_cast<unsigned long long>(count_ / 6), static_cast<unsigned long long>(count_ / 4),
        static_cast<unsigned long long>(count_ / 3), static_cast<unsigned long long>(count_ / 8),
        static_cast<unsigned long long>(count_ / 5));
  }

  void alert(std::string& out) {
    // The format in alert puts metadata straight after the severity with no separator, so a
    // metadata string has to bring its own leading comma.
    struct rule {
      unsigned sid, rev, severity;
      const char *signature, *category, *metadata;
    };
    static const rule rules[] = {
        {2060512, 2, 2, "ET INFO Remote Access Software Domain in TLS SNI",
         "Potential Corporate Privacy Violation",
         R"(,"metadata":{"affected_product":["Windows_XP_Vista_7_8_10_Server_32_64_Bit"],)"
         R"("confidence":["High"],"created_at":["2025_03_11"],"mitre_tactic_id":["TA0011"],)"
         R"("mitre_tactic_name":["Command_And_Control"],"mitre_technique_id":["T1219"],)"
         R"("mitre_technique_name":["Remote_Access_Software"],"signature_severity":["Informational"],)"
         R"("updated_at":["2025_03_11"]})"},
        {2010935, 3, 2, "ET SCAN Suspicious inbound to MSSQL port 1433", "Potentially Bad Traffic",
         R"(,"metadata":{"mitre_tactic_name":["Discovery","Lateral_Movement"],)"
         R"("mitre_technique_id":["T1046"],"signature_severity":["Minor"]})"},
        {2100366, 8, 3, "GPL ICMP_INFO PING *NIX", "Misc activity", ""},
        {2032086, 1, 1, "ET MALWARE Observed Malicious UA", "A Network Trojan was detected",
         R"(,"metadata":{"mitre_tactic_name":["Command_And_Control"],)"
         R"("mitre_technique_id":["T1071","T1071.001"]})"},
    };
    // The modulus is the number of rules in the table, so both have to change together.
    const rule& r = rules[next() % 4];
    ++alerts_;
    // The outside address is the source and the LAN address the destination, the reverse of the
    // flow, tls and http records.
    head(out, "alert", wanIP(), port(), lanIP(), 443, "TCP");
    add(out,
        R"(,"app_proto":"tls","tx_id":0,"community_id":"1:%llx=","alert":{"action":"allowed",)"
        R"("gid":1,"signature_id":%u,"rev":%u,"signature":"%s","category":"%s","severity":%u%s},)"
        R"("tls":{"sni":"%s","version":"TLS 1.3"},"flow":{"pkts_toserver":4,"pkts_toclient":3,)"
        R"("bytes_toserver":718,"bytes_toclient":2330,"start":"%s"}})"
        "\n",
        static_cast<unsigned long long>(next()), r.sid, r.rev, r.signature, r.category, r.severity,
        r.metadata, host().c_str(), ts().c_str());
  }

  // Never zero, see the constructor and next().
  std::uint64_t state_;
  std::uint64_t count_ = 0;
  // Microseconds since the start of the synthetic clock, which ts() shows as 09:00:00.
  std::uint64_t usec_ = 0;
  std::uint64_t alerts_ = 0;
};

}  // namespace agent::bench
