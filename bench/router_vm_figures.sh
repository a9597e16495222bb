#!/usr/bin/env bash
# The agent's CPU on a real MIPS kernel (scripts/router-vm.sh: Debian's Malta
# kernel under qemu-system-mipsel -cpu 24Kc, 64 MB, the state and EVE files
# on an ext4 disk image) beside the same figures under qemu-mipsel-static -cpu
# 24Kc (user mode: the build machine's kernel does the system calls), so that
# a change heavy in system calls shows where the routers would see it. For
# each AGENT, in the guest:
#   alerts   CPU (utime + stime, the agent's own) to deliver N alerts from a
#            saved offset of 0, read once the saved offset reaches the file's
#            end (as bench/alert_cpu.sh does)
#   logread  CPU to deliver M lines that the guest's logread prints at once,
#            read once the status file counts them accepted
#   writes   what the disk took for S x 200 alerts written 20 at a time every
#            0.1 s (and how long the writer took), sync included: write
#            requests and KiB from
#            /sys/block/sda/stat, and the agent's own write_bytes and syscw
#            (/proc/PID/io)
# then, for the first AGENT, the user-mode figures on the same inputs: alerts
# through bench/alert_cpu.sh --emulator, logread with a logread that prints
# the lines at once (the emulator's CPU included, as in alert_cpu.sh). Emulated CPU seconds are not a
# router's: compare the agents of one run, and the two kinds of emulation by
# their ratios.
#
#   bench/router_vm_figures.sh [--alerts N] [--lines M] [--seconds S] [AGENT...]
#
# Defaults: 10000 alerts, 10000 lines, 20 s, build/mipsel-static/agents/openwrt/openwrt-agent.
# Uses only 127.0.0.1 and the guest's forward to it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=../scripts/router-vm.sh
. "$root/scripts/router-vm.sh"

alerts=10000 lines=10000 seconds=20
while [[ $# -gt 0 && $1 == --* ]]; do
  case "$1" in
    --alerts) alerts="$2"; shift 2 ;;
    --lines) lines="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    *) echo "usage: $0 [--alerts N] [--lines M] [--seconds S] [AGENT...]" >&2; exit 2 ;;
  esac
done
agents=("$@")
((${#agents[@]})) || agents=("$root/build/mipsel-static/agents/openwrt/openwrt-agent")

work="$(mktemp -d /tmp/router-vm-figures.XXXXXX)"
trap 'rvm_collector_stop; rm -rf "$work"' EXIT
rvm_fetch
rvm_cert "$work"
rvm_collector_start "$work" --quiet
rvm_start_agent=0
hz=100 # USER_HZ of the guest's kernel

rvm_command='
cpu() { set -- $(cat /proc/$1/stat); echo $((${14} + ${15})); }
uptime_ms() { read -r u _ </proc/uptime; echo $((${u%.*} * 1000 + ${u#*.} * 10)); }
offset() { sed -n "s/.*\"suricata_offset\": \([0-9]*\).*/\1/p" /data/state.json 2>/dev/null; }
disk() { set -- $(cat /sys/block/sda/stat); echo "$5 $7"; }
rvm-alerts cpu 1 '"$alerts"'
size=$(stat -c %s /data/eve.json)
printf "{\n  \"suricata_offset\": 0\n}" >/data/state.json
sync
t0=$(uptime_ms)
openwrt-agent -config /etc/openwrt-agent/agent.json -state /data/state.json >/tmp/agent.log 2>&1 &
agent=$!
until [ "$(offset)" = "$size" ]; do usleep 100000; [ -d /proc/$agent ] || { cat /tmp/agent.log; exit 1; }; done
echo "rvm: alerts cpu=$(cpu $agent) wall_ms=$(($(uptime_ms) - t0))"
c0=$(cpu $agent)
rvm-logger '"$lines"' "rvm figures"
rvm-shipped logread '"$lines"' 300 >/dev/null || exit 1
echo "rvm: logread cpu=$(($(cpu $agent) - c0))"
sync
set -- $(disk); w0=$1 s0=$2
set -- $(sed -n "s/^write_bytes: //p; s/^syscw: //p" /proc/$agent/io); b0=$2 y0=$1
t0=$(uptime_ms) i=1
while [ $i -le $(('"$seconds"' * 200)) ]; do rvm-alerts steady $i 20; i=$((i + 20)); usleep 100000; done
t1=$(uptime_ms)
size=$(stat -c %s /data/eve.json) n=0
until [ "$(offset)" = "$size" ] || [ $n -gt 100 ]; do usleep 100000; n=$((n + 1)); done
sync
set -- $(disk); w1=$1 s1=$2
set -- $(sed -n "s/^write_bytes: //p; s/^syscw: //p" /proc/$agent/io); b1=$2 y1=$1
echo "rvm: writes alerts=$((i - 1)) in_ms=$((t1 - t0)) requests=$((w1 - w0)) kib=$(((s1 - s0) / 2)) agent_write_kib=$(((b1 - b0) / 1024)) agent_syscw=$((y1 - y0))"
'

value() { sed -n "s/\r$//; s/^rvm: $2 //p" "$1"; }
ticks() { echo "$1" | sed -n "s/.*$2=\([0-9]*\).*/\1/p"; }
printf 'router VM figures: %d alerts, %d log lines, %d s of steady alerts; %s\n' "$alerts" "$lines" "$seconds" \
  "$(head -n 1 "$rvm_dist/versions")"
first_alert="" first_logread=""
n=0
for agent in "${agents[@]}"; do
  n=$((n + 1))
  rvm_agent="$(readlink -f "$agent")"
  rvm_disk="$work/disk.img"
  rvm_disk "$rvm_disk" 64
  rvm_initramfs "$work/i.cpio.gz" "$work"
  rvm_boot "$work/i.cpio.gz" "$work/console-$n.log"
  wait "$rvm_qemu_pid" || true
  a="$(value "$work/console-$n.log" alerts)" l="$(value "$work/console-$n.log" logread)" w="$(value "$work/console-$n.log" writes)"
  [ -n "$a" ] && [ -n "$l" ] && [ -n "$w" ] || { echo "$agent: the guest's run failed:" >&2; tail -n 20 "$work/console-$n.log" >&2; exit 1; }
  ac="$(ticks "$a" cpu)" lc="$(ticks "$l" cpu)"
  [ -n "$first_alert" ] || first_alert="$ac" first_logread="$lc"
  printf '%s (guest)\n  alerts:  CPU %.2f s (%.2fx), wall %.2f s\n  logread: CPU %.2f s (%.2fx)\n  writes:  %s\n' "$agent" \
    "$(echo "$ac / $hz" | bc -l)" "$(echo "$ac / $first_alert" | bc -l)" "$(echo "$(ticks "$a" wall_ms) / 1000" | bc -l)" \
    "$(echo "$lc / $hz" | bc -l)" "$(echo "$lc / $first_logread" | bc -l)" "$w"
done

# The same alerts in user mode, for the first agent.
if command -v qemu-mipsel-static >/dev/null; then
  mkdir -p "$work/um"
  cat >"$work/um/gen.sh" <<'EOF'
i=1
while [ "$i" -le "$1" ]; do
  printf '{"timestamp":"2026-12-14T09:12:02.123456+0100","flow_id":%d,"in_iface":"br-lan","event_type":"alert","src_ip":"192.168.1.143","src_port":49822,"dest_ip":"203.0.113.80","dest_port":443,"proto":"TCP","alert":{"action":"allowed","gid":1,"signature_id":%d,"rev":1,"signature":"rvm cpu %d","category":"Test","severity":2}}\n' "$i" "$i" "$i"
  i=$((i + 1))
done
EOF
  bash "$work/um/gen.sh" "$alerts" >"$work/um/eve.json"
  echo "user mode (qemu-mipsel-static -cpu 24Kc, this machine's kernel), ${agents[0]}:"
  "$root/bench/alert_cpu.sh" "$rvm_collector" "$work/um/eve.json" --emulator "qemu-mipsel-static -cpu 24Kc" \
    "$(readlink -f "${agents[0]}")" | sed -n 's/^.*: \(CPU .*\)/  alerts:  \1/p'
  # The logread figure: a logread that prints the lines at once, the CPU
  # read once the collector holds them all.
  "$rvm_collector" --listen 127.0.0.1:0 --write-ca "$work/um/ca.pem" --api-key k >"$work/um/c.log" 2>&1 &
  um_collector=$!
  for _ in $(seq 100); do grep -q '^listening on ' "$work/um/c.log" 2>/dev/null && break; sleep 0.1; done
  url="$(sed -n 's/^listening on //p' "$work/um/c.log" | head -n 1)"
  mkdir -p "$work/um/bin"
  for ((i = 1; i <= lines; i++)); do echo "Mon Dec 14 09:12:01 2026 daemon.notice rvmtest[77]: rvm figures $i"; done >"$work/um/lines"
  printf '#!/bin/sh\n[ "$1" = -f ] || exit 0\ncat "%s"\nexec sleep 100000\n' "$work/um/lines" >"$work/um/bin/logread"
  chmod 755 "$work/um/bin/logread"
  cat >"$work/um/agent.json" <<JSON
{"server_url":"$url","api_key":"k","agent_id":"bench","ca_cert_path":"$work/um/ca.pem","batch_size":100,
 "batch_interval_seconds":1,"heartbeat_interval_seconds":5,"enable_logread":true,"status_path":""}
JSON
  PATH="$work/um/bin:$PATH" qemu-mipsel-static -cpu 24Kc "$(readlink -f "${agents[0]}")" -config "$work/um/agent.json" \
    -state "$work/um/state.json" >"$work/um/agent.log" 2>&1 &
  um_agent=$!
  until [ "$(grep -c '^event ' "$work/um/c.log")" -ge "$lines" ]; do
    kill -0 "$um_agent" 2>/dev/null || { echo "the user-mode agent ended" >&2; break; }
    sleep 0.1
  done
  read -r -a stat <"/proc/$um_agent/stat"
  kill -TERM "$um_agent" "$um_collector" 2>/dev/null || true
  wait "$um_agent" "$um_collector" 2>/dev/null || true
  printf '  logread: CPU %.2f s\n' "$(echo "(${stat[13]} + ${stat[14]}) / $(getconf CLK_TCK)" | bc -l)"
fi
