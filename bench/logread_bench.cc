// The logread source's per-line cost: parsing a line into its field map, and
// parsing plus building the event that goes to the batcher, over a mix of
// lines as a router's log holds them (firewall lines of both kinds, daemons).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agents/openwrt/logread.h"
#include "agents/openwrt/logread_parser.h"

namespace {

const std::vector<std::string>& firewallLines() {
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

const std::vector<std::string>& otherLines() {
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
const std::vector<std::string>& mixedLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out = otherLines();
    out.insert(out.end(), firewallLines().begin(), firewallLines().end());
    return out;
  }();
  return lines;
}

template <class Fn>
void overLines(benchmark::State& state, const std::vector<std::string>& lines, Fn fn) {
  agent::compileLogreadPatterns();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& line = lines[i];
    fn(line);
    bytes += line.size();
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());  // lines
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void parseOnly(const std::string& line) {
  auto m = agent::parseLogreadLine(line);
  benchmark::DoNotOptimize(m);
}

void parseAndBuild(const std::string& line) {
  auto m = agent::parseLogreadLine(line);
  if (!agent::shouldShipLogreadEvent(m, true)) return;
  auto e = agent::buildLogreadEvent(m, "router-17", "OpenWrt");
  benchmark::DoNotOptimize(e);
}

void BM_ParseMixed(benchmark::State& state) { overLines(state, mixedLines(), parseOnly); }
BENCHMARK(BM_ParseMixed);

void BM_ParseFirewall(benchmark::State& state) { overLines(state, firewallLines(), parseOnly); }
BENCHMARK(BM_ParseFirewall);

void BM_ParseOther(benchmark::State& state) { overLines(state, otherLines(), parseOnly); }
BENCHMARK(BM_ParseOther);

void BM_ParseUnmatched(benchmark::State& state) {
  static const std::vector<std::string> lines = {
      "this line has no syslog shape at all, and is kept as raw text only"};
  overLines(state, lines, parseOnly);
}
BENCHMARK(BM_ParseUnmatched);

void BM_ParseAndBuildMixed(benchmark::State& state) {
  overLines(state, mixedLines(), parseAndBuild);
}
BENCHMARK(BM_ParseAndBuildMixed);

}  // namespace

BENCHMARK_MAIN();
