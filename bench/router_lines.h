/*
 * Keeps fixed sample log lines in function-local statics and hands them out by const reference.
 * Each list is built on its first call and lasts until the program ends, so callers may hold the
 * reference but can't change the lines. The mixed list is made from the other two, so an edit to
 * either also changes what the mixed benchmarks measure.
 */
#pragma once
// Log lines as a router's logread prints them, for the benchmarks: firewall
// lines of both kinds and the usual daemons.
#include <string>
#include <vector>

namespace benchdata {

inline const std::vector<std::string>& firewallLines() {
  // Neighbouring literals join into one string and only a comma ends an entry, so a lost comma
  // would silently merge two log lines.
  static const std::vector<std::string> lines = {
      "Mon Dec 14 09:12:04 2026 kern.warn kernel: [84123.556210] REJECT(src wan)IN=eth0.2 OUT= "
      "MAC=f4:ec:38:aa:bb:cc:00:1d:aa:11:22:33:08:00 SRC=198.51.100.23 DST=203.0.113.5 LEN=44 "
      "TOS=0x00 PREC=0x00 TTL=241 ID=54321 PROTO=TCP SPT=41234 DPT=23 WINDOW=1024 RES=0x00 SYN "
      "URGP=0",
      "Mon Dec 14 09:12:05 2026 kern.warn kernel: [84124.001002] DROP(src wan)IN=eth0.2 OUT= "
      "MAC=f4:ec:38:aa:bb:cc:00:1d:aa:11:22:33:08:00 SRC=192.0.2.77 DST=203.0.113.5 LEN=60 "
      "TOS=0x00 PREC=0x00 TTL=52 ID=0 DF PROTO=UDP SPT=5353 DPT=5353 LEN=40",
      "Mon Dec 14 09:12:06 2026 kern.warn kernel: [84125.120300] ACCEPT(dest lan)IN=br-lan "
      "OUT=br-lan MAC=00:1d:aa:11:22:33:f4:ec:38:aa:bb:cc:08:00 SRC=192.168.1.143 "
      "DST=192.168.1.10 LEN=84 TOS=0x00 PREC=0x00 TTL=64 ID=3301 DF PROTO=ICMP TYPE=8 CODE=0 "
      "ID=12 SEQ=1",
  };
  return lines;
}

inline const std::vector<std::string>& otherLines() {
  // The "drop wan in:" entry is a firewall line too, but with a free-text prefix instead of the
  // ACTION(src zone) form used in firewallLines.
  static const std::vector<std::string> lines = {
      "Mon Dec 14 09:12:01 2026 daemon.info dnsmasq[1873]: query[A] updates.example.org from "
      "192.168.1.143",
      "Mon Dec 14 09:12:01 2026 daemon.info dnsmasq[1873]: reply updates.example.org is "
      "203.0.113.80",
      "Mon Dec 14 09:12:07 2026 kern.warn kernel: [84126.004411] drop wan in: IN=wan OUT= "
      "MAC=f4:ec:38:aa:bb:cc:00:1d:aa:11:22:33:08:00 SRC=198.51.100.9 DST=203.0.113.5 LEN=40 "
      "TOS=0x00 PREC=0x00 TTL=244 ID=1 PROTO=TCP SPT=60000 DPT=8080 WINDOW=65535 RES=0x00 SYN "
      "URGP=0",
      "Mon Dec 14 09:12:09 2026 authpriv.info dropbear[2210]: Child connection from "
      "192.168.1.143:51522",
      "Mon Dec 14 09:12:31 2026 authpriv.warn dropbear[2290]: Bad password attempt for 'root' "
      "from 198.51.100.23:40110",
      "Mon Dec 14 09:13:02 2026 daemon.notice hostapd: phy0-ap0: AP-STA-CONNECTED "
      "3c:22:fb:12:34:56 auth_alg=sae",
      "Mon Dec 14 09:13:41 2026 daemon.notice netifd: wan (2412): udhcpc: lease of 203.0.113.5 "
      "obtained, lease time 86400",
      "Mon Dec 14 09:13:42 2026 daemon.warn odhcpd[1544]: No default route present, overriding "
      "ra_lifetime!",
      "Mon Dec 14 09:14:12 2026 kern.info kernel: [84191.332190] br-lan: port 2(phy0-ap0) "
      "entered forwarding state",
  };
  return lines;
}

// A quarter firewall lines, the rest daemons and the kernel.
inline const std::vector<std::string>& mixedLines() {
  static const std::vector<std::string> lines = [] {
    // Copies the nine other lines and then adds the three firewall lines, 3 of 12. They stand
    // together at the end, so a reader going through the list in order meets them in a row.
    std::vector<std::string> out = otherLines();
    out.insert(out.end(), firewallLines().begin(), firewallLines().end());
    return out;
  }();
  return lines;
}

}  // namespace benchdata
