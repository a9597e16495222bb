#!/bin/sh
# Prints N realistic router log lines in the mix of bench/logread_bench.cc (a
# quarter firewall lines), each made unique by a sequence number at its end.
# Shared by the whole-path benchmarks (logread_path.sh, agent_figures.sh).
#
#   bench/router_log_lines.sh N
set -eu
awk -v n="$1" 'BEGIN {
  t[0] = "Mon Dec 14 09:12:01 2026 daemon.info dnsmasq[1873]: query[A] updates.example.org from 192.168.1.143"
  t[1] = "Mon Dec 14 09:12:01 2026 daemon.info dnsmasq[1873]: reply updates.example.org is 203.0.113.80"
  t[2] = "Mon Dec 14 09:12:04 2026 kern.warn kernel: [84123.556210] REJECT(src wan)IN=eth0.2 OUT= MAC=f4:ec:38:aa:bb:cc:00:1d:aa:11:22:33:08:00 SRC=198.51.100.23 DST=203.0.113.5 LEN=44 TOS=0x00 PREC=0x00 TTL=241 ID=54321 PROTO=TCP SPT=41234 DPT=23 WINDOW=1024 RES=0x00 SYN URGP=0"
  t[3] = "Mon Dec 14 09:12:05 2026 kern.warn kernel: [84124.001002] DROP(src wan)IN=eth0.2 OUT= MAC=f4:ec:38:aa:bb:cc:00:1d:aa:11:22:33:08:00 SRC=192.0.2.77 DST=203.0.113.5 LEN=60 TOS=0x00 PREC=0x00 TTL=52 ID=0 DF PROTO=UDP SPT=5353 DPT=5353 LEN=40"
  t[4] = "Mon Dec 14 09:12:06 2026 kern.warn kernel: [84125.120300] ACCEPT(dest lan)IN=br-lan OUT=br-lan MAC=00:1d:aa:11:22:33:f4:ec:38:aa:bb:cc:08:00 SRC=192.168.1.143 DST=192.168.1.10 LEN=84 TOS=0x00 PREC=0x00 TTL=64 ID=3301 DF PROTO=ICMP TYPE=8 CODE=0 ID=12 SEQ=1"
  t[5] = "Mon Dec 14 09:12:07 2026 kern.warn kernel: [84126.004411] drop wan in: IN=wan OUT= MAC=f4:ec:38:aa:bb:cc:00:1d:aa:11:22:33:08:00 SRC=198.51.100.9 DST=203.0.113.5 LEN=40 TOS=0x00 PREC=0x00 TTL=244 ID=1 PROTO=TCP SPT=60000 DPT=8080 WINDOW=65535 RES=0x00 SYN URGP=0"
  t[6] = "Mon Dec 14 09:12:09 2026 authpriv.info dropbear[2210]: Child connection from 192.168.1.143:51522"
  t[7] = "Mon Dec 14 09:12:31 2026 authpriv.warn dropbear[2290]: Bad password attempt for '\''root'\'' from 198.51.100.23:40110"
  t[8] = "Mon Dec 14 09:13:02 2026 daemon.notice hostapd: phy0-ap0: AP-STA-CONNECTED 3c:22:fb:12:34:56 auth_alg=sae"
  t[9] = "Mon Dec 14 09:13:41 2026 daemon.notice netifd: wan (2412): udhcpc: lease of 203.0.113.5 obtained, lease time 86400"
  t[10] = "Mon Dec 14 09:13:42 2026 daemon.warn odhcpd[1544]: No default route present, overriding ra_lifetime!"
  t[11] = "Mon Dec 14 09:14:12 2026 kern.info kernel: [84191.332190] br-lan: port 2(phy0-ap0) entered forwarding state"
  for (i = 0; i < n; i++) printf "%s seq=%d\n", t[i % 12], i
}'
