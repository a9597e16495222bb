#!/usr/bin/env bash
# The static mipsel agent on a real MIPS kernel with 64 MB (scripts/router-vm.sh),
# each case checked at the collector on this machine's 127.0.0.1:
#
#   delivery  system-log lines (the guest's logread) and EVE alerts: every
#             event arrives exactly once
#   fpu       the kernel's floating-point emulation counter does not move
#             for the agent
#   memory    a burst while another process holds nearly all memory, then
#             the OOM killer (below)
#   powercut  kill -9 of QEMU during delivery, again and again (below)
#
#   clock     the guest's clock 400 days back (then a week back, under a
#             certificate issued yesterday) until it is stepped 20 s after
#             the start: the first delivery comes within 2 s of the step,
#             the log lines read before it carry the times they were logged
#             at (within 1 s, by the stepped clock), one "waiting for the
#             clock" line and no line per failed handshake
#
#   tests/router_vm_test.sh [CASE...]     (default: every case)
#
# Needs qemu-system-mipsel, mkfs.ext4 and openssl (scripts/setup.sh --router),
# the mipsel-static agent and the debug collector.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=../scripts/router-vm.sh
. "$source_dir/scripts/router-vm.sh"

work="$(mktemp -d /tmp/router-vm-test.XXXXXX)"
qemu_pids=()
cleanup() {
  local pid
  for pid in "${qemu_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rvm_collector_stop
  rm -rf "$work"
}
trap cleanup EXIT

# The console of the guest that ran last, shown when a case fails.
console=""
fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$console" "$work/collector.err"; do
    [ -s "$f" ] && { echo "--- $f" >&2; grep -v '^\[' "$f" | tail -n 30 >&2; }
  done
  exit 1
}

# boot NAME SECONDS: builds the initramfs with the current rvm_* settings,
# boots it and waits up to SECONDS for QEMU to end; the console is
# $work/NAME.log.
boot() {
  local name="$1" seconds="$2" i
  rvm_initramfs "$work/$name.cpio.gz" "$work" || fail "cannot build the initramfs"
  console="$work/$name.log"
  rvm_boot "$work/$name.cpio.gz" "$console" || fail "cannot boot"
  qemu_pids+=("$rvm_qemu_pid")
  for ((i = 0; i < seconds * 10; i++)); do
    kill -0 "$rvm_qemu_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$rvm_qemu_pid" 2>/dev/null; then
    kill -KILL "$rvm_qemu_pid"
    fail "$name: the guest still ran after ${seconds}s"
  fi
  wait "$rvm_qemu_pid" 2>/dev/null || true
}

# The guest's shell functions that the cases' commands share.
guest_lib='
fail() { echo "rvm: FAIL $*"; exit 1; }
# Whether logread -f (the guest'"'"'s: tail -f) follows the log.
following() {
  for c in /proc/[0-9]*/cmdline; do
    case "$(tr "\0" " " <"$c" 2>/dev/null)" in "tail -n "*" -f /tmp/messages"*) return 0 ;; esac
  done
  return 1
}
# Waits until the agent has started and its logread -f follows.
wait_agent() {
  i=0
  until grep -q "openwrt-agent started" /tmp/agent.log 2>/dev/null && following; do
    i=$((i + 1)); [ $i -lt 300 ] || fail "the agent did not start: $(cat /tmp/agent.log)"
    usleep 100000
  done
}
fpu() { read -r n </sys/kernel/debug/mips/fpuemustats/emulated; echo "$n"; }
# The wall clock to the microsecond (busybox date has no %N).
now() { adjtimex | awk '"'"'/tv_sec/ { s = $2 } /tv_usec/ { u = $2 } END { printf "%d.%06d\n", s, u }'"'"'; }
'

# count_events TITLE_PREFIX FIRST LAST KEY: checks that every event whose KEY
# (rule.title or message) is "TITLE_PREFIX N" for N in FIRST..LAST arrived
# exactly once; prints how many arrived.
check_once() {
  python3 - "$work/collector.out" "$@" <<'PY'
import json, sys, collections
path, key, prefix, first, last = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
seen = collections.Counter()
for line in open(path, errors="replace"):
    if not line.startswith("event "):
        continue
    e = json.loads(line[6:])
    v = e.get(key)
    if isinstance(v, str) and v.startswith(prefix + " "):
        seen[int(v[len(prefix) + 1:])] += 1
want = range(first, last + 1)
missing = [n for n in want if seen[n] == 0]
twice = [n for n in want if seen[n] > 1]
extra = [n for n in seen if n < first or n > last]
print(f"{prefix}: {sum(seen.values())} events, {len(missing)} missing, {len(twice)} twice")
if missing or twice or extra:
    print(f"missing {missing[:20]} twice {twice[:20]} unexpected {extra[:20]}", file=sys.stderr)
    sys.exit(1)
PY
}

case_delivery() {
  rvm_disk=""
  rvm_command="$guest_lib"'
wait_agent
rvm-logger 200 "rvm delivery"
rvm-alerts d 1 1000
rvm-shipped suricata 1000 60 >/dev/null || fail "not all alerts were accepted"
rvm-shipped logread 200 60 >/dev/null || fail "not all log lines were accepted"
'
  boot delivery 120
  grep -q '^rvm: command exited 0' "$work/delivery.log" || fail "delivery: the guest's command failed"
  check_once message "rvm delivery" 1 200 || fail "delivery: system-log lines"
  check_once rule.title "rvm d" 1 1000 || fail "delivery: alerts"
}

# The kernel emulates the floating-point instructions of a program that has
# them (a router's kernel mostly kills it instead): its counter must not move
# for the agent. Busybox, hard-float, moves it by a fixed count per program
# it starts, so two windows that start the same programs are compared: one
# where the agent only prints its usage, one where it delivers 3000 alerts
# (with its TLS handshakes, time stamps and status file).
case_fpu() {
  rvm_disk=""
  rvm_start_agent=0
  cat >"$work/fpu.json" <<JSON
{"server_url": "https://$rvm_collector_ip:$rvm_collector_guest_port", "api_key": "$rvm_api_key",
 "agent_id": "router-vm", "ca_cert_path": "/etc/openwrt-agent/ca.pem", "batch_size": 100,
 "batch_interval_seconds": 1, "heartbeat_interval_seconds": 2, "suricata_eve_path": "/data/eve.json",
 "status_path": "/tmp/status.json"}
JSON
  rvm_config="$work/fpu.json"
  rvm_command="$guest_lib"'
rvm-alerts fpu 1 3000
size=$(stat -c %s /data/eve.json)
printf "{\n  \"suricata_offset\": 0\n}" >/data/state.json
# window CMD...: the counter'"'"'s move while CMD runs in the background for 8 s.
window() {
  a=$(fpu)
  ("$@" >>/tmp/agent.log 2>&1) &
  sleep 8
  b=$(fpu)
  echo $((b - a))
}
usage=$(window /usr/sbin/openwrt-agent -h)
work=$(window /usr/sbin/openwrt-agent -config /etc/openwrt-agent/agent.json -state /data/state.json)
echo "rvm: fpu-emulated usage=$usage work=$work"
grep -q "\"suricata_offset\": $size" /data/state.json || fail "the agent did not deliver the alerts in its window: $(cat /data/state.json)"
'
  boot fpu 120
  rvm_start_agent=1
  rvm_config=""
  grep -q '^rvm: command exited 0' "$work/fpu.log" || fail "fpu: the guest's command failed"
  check_once rule.title "rvm fpu" 1 3000 || fail "fpu: alerts"
  local line
  line="$(sed -n 's/\r$//; s/^rvm: fpu-emulated //p' "$work/fpu.log")"
  echo "instructions emulated in each window: $line"
  [[ "$line" =~ ^usage=([0-9]+)\ work=([0-9]+)$ ]] || fail "fpu: no counts"
  [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] ||
    fail "fpu: the kernel emulated $((BASH_REMATCH[2] - BASH_REMATCH[1])) floating-point instructions for the agent"
}

# Memory: in the 64 MB guest another process takes memory until less than
# 8 MiB is available (the kernel reclaims page cache to give it), then a
# burst of 5000 alerts and 1000 log lines comes; then a second process
# grows without end until the OOM killer ends it. The agent delivers every
# event once, is still the same process afterwards and is not the OOM
# killer's pick. Its peak and resident memory, its oom_score and the
# system's lowest available and free memory are reported.
case_memory() {
  rvm_disk=""
  rvm_command="$guest_lib"'
# meminfo KEY: the value in KiB.
meminfo() { sed -n "s/^$1: *\([0-9]*\) kB/\1/p" /proc/meminfo; }
status_of() { sed -n "s/^$2:[^0-9]*\([0-9]*\).*/\1/p" /proc/$1/status; }
wait_agent
agent=$(pidof openwrt-agent)
echo "rvm: before MemAvailable=$(meminfo MemAvailable) MemFree=$(meminfo MemFree) agent VmRSS=$(status_of $agent VmRSS) oom_score=$(cat /proc/$agent/oom_score)"
# The first process: strings of 256 KiB until less than 8 MiB is available
# (MemAvailable counts some page cache that cannot be had: the OOM killer
# came at 5 MiB).
awk '"'"'function avail(  l, f, a) {
  while ((getline l < "/proc/meminfo") > 0) if (l ~ /^MemAvailable:/) { split(l, f, " "); a = f[2] }
  close("/proc/meminfo"); return a
}
BEGIN { while (avail() > 8192) { m[n] = sprintf("%262144d", n); n++ }
  printf "%d KiB\n", n * 256 >"/tmp/holder"; close("/tmp/holder"); system("exec sleep 100000") }'"'"' &
holder=$!
i=0
until [ -s /tmp/holder ]; do
  i=$((i + 1)); [ $i -lt 600 ] || fail "the holder did not get its memory"
  [ -d /proc/$holder ] || fail "the holder ended"
  usleep 100000
done
echo "rvm: holder holds $(cat /tmp/holder) VmRSS=$(status_of $holder VmRSS) MemAvailable=$(meminfo MemAvailable) MemFree=$(meminfo MemFree)"
# The lowest available and free memory while the burst is delivered.
(lo_a=999999 lo_f=999999
 while :; do
   a=$(meminfo MemAvailable) f=$(meminfo MemFree)
   [ "$a" -lt "$lo_a" ] && lo_a=$a
   [ "$f" -lt "$lo_f" ] && lo_f=$f
   echo "$lo_a $lo_f" >/tmp/lowest
   usleep 200000
 done) &
sampler=$!
rvm-alerts m 1 5000
rvm-logger 1000 "rvm memory"
rvm-shipped suricata 5000 120 >/dev/null || fail "not all alerts were accepted under memory pressure"
rvm-shipped logread 1000 60 >/dev/null || fail "not all log lines were accepted under memory pressure"
kill $sampler
read lo_a lo_f </tmp/lowest
echo "rvm: burst MemAvailable-lowest=$lo_a MemFree-lowest=$lo_f agent VmHWM=$(status_of $agent VmHWM) VmRSS=$(status_of $agent VmRSS) oom_score=$(cat /proc/$agent/oom_score) holder-oom_score=$(cat /proc/$holder/oom_score)"
# The second process grows until the OOM killer ends it.
awk '"'"'BEGIN { while (1) { m[n] = sprintf("%262144d", n); n++ } }'"'"' &
grower=$!
wait $grower
dmesg | grep -i "killed process" | sed "s/^/rvm: oom: /"
[ -d /proc/$agent ] || fail "the agent is gone"
[ "$(pidof openwrt-agent)" = "$agent" ] || fail "the agent is another process now"
kill $holder 2>/dev/null
rvm-alerts m 5001 100
rvm-shipped suricata 5100 60 >/dev/null || fail "the alerts after the OOM kill were not accepted"
echo "rvm: after agent VmHWM=$(status_of $agent VmHWM) VmRSS=$(status_of $agent VmRSS)"
'
  boot memory 240
  grep -q '^rvm: command exited 0' "$work/memory.log" || fail "memory: the guest's command failed"
  check_once rule.title "rvm m" 1 5100 || fail "memory: alerts"
  check_once message "rvm memory" 1 1000 || fail "memory: system-log lines"
  sed -n 's/\r$//; s/^rvm: \(before\|holder\|burst\|after\|oom:\)/\1/p' "$work/memory.log"
  grep -a 'rvm: oom: .*Killed process' "$work/memory.log" | grep -q '(awk)' || fail "memory: the OOM killer did not pick the growing process"
  if grep -a 'rvm: oom: .*Killed process' "$work/memory.log" | grep -q 'openwrt-agent'; then fail "memory: the OOM killer picked the agent"; fi
}

# The power cut. The agent's state file and the EVE file are on an ext4 disk
# image; in each boot a writer appends alerts ("rvm bK N", K the boot) while
# the agent delivers them, and QEMU is killed (kill -9) at a random moment.
# The next boot mounts the same image (the journal is replayed) and goes on.
# A last boot delivers what is left and ends cleanly. Then, at the collector:
#   - every alert line of the final EVE file arrived;
#   - every state file seen at a boot was whole (the exact layout), none was
#     missing once one had been written, and none named an offset past the
#     end of the EVE file that the cut left;
#   - an alert arrived again in a later boot only if it lay at or after the
#     offset that boot started from (not yet recorded as accepted), and never
#     twice within one boot.
# POWER_CUTS sets the number of cuts (20), RVM_SEED the random moments.
powercut_hook='
# ext4 commits its journal every second instead of every 5 s, so that boots
# of a few seconds cross several commits; dirty pages keep their 30 s before
# they are written back, so the EVE file'"'"'s last lines are on the disk
# later than a renamed state file, as on any router.
mount -o remount,commit=1 /data
# Before the agent starts: what the power cut left.
st=missing
[ -e /data/state.json ] && st="$(tr "\n" "|" </data/state.json)"
size=$(stat -c %s /data/eve.json 2>/dev/null || echo 0)
echo "rvm: boot state=$st eve=$size"
# The writer starts each boot on a line of its own (a cut can leave half a line).
if [ "$size" -gt 0 ] && [ "$(tail -c 1 /data/eve.json | od -An -c | tr -d " ")" != "\n" ]; then
  echo >>/data/eve.json
fi
'
case_powercut() {
  local cuts="${POWER_CUTS:-20}" img="$work/powercut.img" k delay boots=()
  RANDOM="${RVM_SEED:-$$}"
  echo "seed ${RVM_SEED:-$$}, $cuts cuts"
  rvm_disk "$img" 16
  rvm_disk="$img"
  printf '%s\n' "$powercut_hook" >"$work/powercut-hook.sh"
  rvm_hook="$work/powercut-hook.sh"
  for ((k = 1; k <= cuts + 1; k++)); do
    # Where this boot's deliveries begin in the collector's output.
    boots+=("$(wc -l <"$work/collector.out")")
    if ((k <= cuts)); then
      rvm_command="$guest_lib"'
wait_agent
echo "rvm: writing"
i=1
while :; do
  rvm-alerts b'"$k"' $i 10
  i=$((i + 10))
  usleep 30000
done'
    else
      # The last boot: everything the file holds is delivered, then a clean stop.
      rvm_command="$guest_lib"'
wait_agent
rvm-alerts b'"$k"' 1 100
size=$(stat -c %s /data/eve.json)
i=0
until [ "$(sed -n "s/.*\"suricata_offset\": \([0-9]*\).*/\1/p" /data/state.json 2>/dev/null)" = "$size" ]; do
  i=$((i + 1)); [ $i -lt 600 ] || fail "the saved offset did not reach the end of the EVE file ($size)"
  usleep 100000
done
echo "rvm: delivered up to $size"
'
    fi
    rvm_initramfs "$work/powercut.cpio.gz" "$work" || fail "cannot build the initramfs"
    console="$work/powercut-$k.log"
    rvm_boot "$work/powercut.cpio.gz" "$console" || fail "cannot boot"
    qemu_pids+=("$rvm_qemu_pid")
    if ((k <= cuts)); then
      rvm_wait_for "$work/powercut-$k.log" 60 '^rvm: writing' || fail "boot $k: the writer did not start"
      # 0.3 to 4.3 s into the writing, deliveries and state saves under way:
      # before and after ext4's commits and write-backs.
      delay="$((RANDOM % 4000 + 300))"
      sleep "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))"
      kill -KILL "$rvm_qemu_pid"
      wait "$rvm_qemu_pid" 2>/dev/null || true
      # What the forward had already taken from the guest may still arrive.
      sleep 0.3
    else
      local i
      for ((i = 0; i < 900; i++)); do kill -0 "$rvm_qemu_pid" 2>/dev/null || break; sleep 0.1; done
      kill -0 "$rvm_qemu_pid" 2>/dev/null && { kill -KILL "$rvm_qemu_pid"; fail "the last boot did not end"; }
      wait "$rvm_qemu_pid" 2>/dev/null || true
      grep -q '^rvm: command exited 0' "$work/powercut-$k.log" || fail "the last boot: $(grep '^rvm: FAIL' "$work/powercut-$k.log")"
    fi
  done
  boots+=("$(wc -l <"$work/collector.out")")
  debugfs -R "cat /eve.json" "$img" >"$work/powercut-eve.json" 2>/dev/null || fail "cannot read the EVE file from the image"
  console=""
  python3 - "$work" "${boots[@]}" <<'PY' || fail "power cut: see above"
import json, re, sys
work, marks = sys.argv[1], [int(x) for x in sys.argv[2:]]
boots = len(marks) - 1
out = open(f"{work}/collector.out", errors="replace").read().splitlines()
# Alerts delivered in each boot.
delivered = []
for b in range(boots):
    got = []
    for line in out[marks[b]:marks[b + 1]]:
        if line.startswith("event "):
            t = json.loads(line[6:]).get("rule.title", "")
            if t.startswith("rvm b"):
                got.append(t)
    delivered.append(got)
# What each boot found on the disk.
starts, bad = [], []
for b in range(boots):
    log = open(f"{work}/powercut-{b + 1}.log", errors="replace").read()
    m = re.search(r"^rvm: boot state=(.*) eve=(\d+)$", log, re.M)
    if not m:
        bad.append(f"boot {b + 1}: no state line"); starts.append((None, 0)); continue
    st, size = m.group(1), int(m.group(2))
    if st == "missing":
        starts.append((None, size))
        if any(s[0] is not None for s in starts[:-1]):
            bad.append(f"boot {b + 1}: the state file is missing after one was written")
        continue
    m2 = re.fullmatch(r'\{\|  "suricata_offset": (-?\d+)\|\}', st)
    if not m2:
        bad.append(f"boot {b + 1}: unreadable state file {st!r}"); starts.append((None, size)); continue
    starts.append((int(m2.group(1)), size))
# The final EVE file: each alert line's position.
pos, p = {}, 0
for raw in open(f"{work}/powercut-eve.json", "rb").read().split(b"\n"):
    try:
        t = json.loads(raw)["alert"]["signature"]
        pos.setdefault(t, p)
    except Exception:
        pass
    p += len(raw) + 1
seen = {}
for b, got in enumerate(delivered):
    once = set()
    for t in got:
        if t in once:
            bad.append(f"boot {b + 1}: {t} arrived twice in the same boot")
        once.add(t)
        if t in seen and t in pos:
            off = starts[b][0]
            if off is None or pos[t] < off:
                bad.append(f"boot {b + 1}: {t} (at {pos[t]}) arrived again, but the offset it started from ({off}) had passed it")
        seen.setdefault(t, b)
lost = [t for t in pos if t not in seen]
ahead = [b + 1 for b, (off, size) in enumerate(starts) if off is not None and off > size]
total = sum(len(g) for g in delivered)
dups = total - len(seen)
vanished = [t for t in seen if t not in pos]
print(f"{boots} boots, {len(pos)} alerts in the final EVE file, {total} deliveries, {dups} duplicates, "
      f"{len(lost)} lost, {len(vanished)} delivered but gone from the file after a cut; "
      f"state ahead of the EVE file at boots {ahead or 'none'}")
print("offsets at boot / EVE size: " + " ".join(f"{o}/{s}" for o, s in starts))
for b in ahead:
    bad.append(f"boot {b}: the state file names an offset past the end of the EVE file")
for line in bad[:20]:
    print(line, file=sys.stderr)
if lost:
    print(f"lost: {lost[:20]}", file=sys.stderr)
sys.exit(1 if bad or lost else 0)
PY
}

# clock_cert DIR DAYS_AGO: like rvm_cert, but the certificate's validity
# begins DAYS_AGO days ago (openssl req -x509 can only begin now).
clock_cert() {
  local dir="$1" ago="$2"
  mkdir -p "$dir/ca"
  : >"$dir/ca/index.txt"
  cat >"$dir/ca.cnf" <<CNF
[ca]
default_ca = here
[here]
database = $dir/ca/index.txt
new_certs_dir = $dir/ca
serial = $dir/ca/serial
default_md = sha256
policy = any
copy_extensions = copy
x509_extensions = ext
[any]
commonName = supplied
[ext]
basicConstraints = critical,CA:TRUE
CNF
  echo 01 >"$dir/ca/serial"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=$rvm_collector_ip" -addext "subjectAltName=IP:$rvm_collector_ip,IP:127.0.0.1" \
    -keyout "$dir/collector-key.pem" -out "$dir/req.pem" 2>"$dir/openssl.err" &&
    openssl ca -batch -notext -config "$dir/ca.cnf" -selfsign -keyfile "$dir/collector-key.pem" \
      -in "$dir/req.pem" -out "$dir/collector-cert.pem" \
      -startdate "$(date -u -d "$ago days ago" +%Y%m%d%H%M%SZ)" \
      -enddate "$(date -u -d "90 days" +%Y%m%d%H%M%SZ)" 2>>"$dir/openssl.err" ||
    fail "openssl: $(cat "$dir/openssl.err")"
  cp "$dir/collector-cert.pem" "$dir/ca.pem"
}

# clock_run NAME DAYS_BACK: boots with the clock DAYS_BACK days back, logs a
# line every 4 s, steps the clock 20 s after the agent's start and checks
# what arrived against the console's and the collector's lines, each with
# the time this machine saw it. The guest's logread -f looks for new lines
# every 50 ms (the rig's, tail -f, once a second), so that a line is read
# when it is logged, as from logd.
clock_run() {
  local name="$1" back=$(($2 * 86400))
  rvm_disk=""
  rvm_hook="$work/$name-hook.sh"
  echo "date -s @$(($(date +%s) - back)) >/dev/null" >"$rvm_hook"
  rvm_files="$work/$name-files"
  mkdir -p "$rvm_files/usr/sbin"
  cat >"$rvm_files/usr/sbin/logread" <<'LOGREAD'
#!/bin/sh
case "$*" in *-f*) ;; *) exec cat /tmp/messages ;; esac
size=$(wc -c </tmp/messages)
while :; do
  now=$(wc -c </tmp/messages)
  if [ "$now" -gt "$size" ]; then
    tail -c "+$((size + 1))" /tmp/messages | head -c "$((now - size))"
    size=$now
  fi
  usleep 50000
done
LOGREAD
  chmod 755 "$rvm_files/usr/sbin/logread"
  rvm_command="$guest_lib"'
i=0
until grep -q "openwrt-agent started" /tmp/agent.log 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 300 ] || fail "the agent did not start: $(cat /tmp/agent.log)"
  usleep 100000
done
sleep 2
start=$(cut -d" " -f1 /proc/uptime)
for i in 1 2 3 4; do
  echo "$(date "+%a %b %e %H:%M:%S %Y") daemon.notice rvmtest[77]: rvm clock $i" >>/tmp/messages
  echo "rvm: logged $i $(now)"
  sleep 4
done
while [ "$(awk -v s="$start" "{ print (\$1 - s >= 18) }" /proc/uptime)" = 0 ]; do usleep 100000; done
# How far the step moves the clock: the wall clock before and after it, less
# the steady time between the two readings.
u0=$(cut -d" " -f1 /proc/uptime)
t0=$(now)
date -s "@$((${t0%.*} + '"$back"'))" >/dev/null
t1=$(now)
u1=$(cut -d" " -f1 /proc/uptime)
echo "rvm: step $t0 $t1 $u0 $u1"
sleep 8
sed "s/^/rvm: agent: /" /tmp/agent.log
'
  : >"$work/$name.log"
  python3 - "$work/$name.log" "$work/collector.out" "$work/$name.stamped" <<'PY' &
import os, sys, time
files = [open(p, errors="replace") for p in sys.argv[1:3]]
# Whole lines only: QEMU writes the console as it comes, so a read can end
# in the middle of a line, whose rest comes with the next.
rests = ["" for _ in files]
with open(sys.argv[3], "w") as out:
    while True:
        for i, f in enumerate(files):
            *lines, rests[i] = (rests[i] + f.read()).split("\n")
            for line in lines:
                out.write(f"{time.time():.6f} {i} {line.rstrip()}\n")
        out.flush()
        time.sleep(0.02)
PY
  local stamper=$!
  boot "$name" 120
  rvm_files=""
  sleep 0.2
  kill "$stamper"
  grep -q '^rvm: command exited 0' "$work/$name.log" || fail "$name: the guest's command failed"
  python3 - "$work/$name.stamped" <<'PY' || fail "$name: see above"
import json, sys
logged, step, first, events, agent = {}, None, None, {}, []
for line in open(sys.argv[1], errors="replace"):
    at, src, text = line.rstrip("\n").split(" ", 2)
    at = float(at)
    if src == "0":
        text = text.rstrip("\r")
        if text.startswith("rvm: logged "):
            _, _, i, t = text.split(" ")
            logged[int(i)] = float(t)
        elif text.startswith("rvm: step "):
            _, _, t0, t1, u0, u1 = text.split(" ")
            step = (at, float(t1) - float(t0) - (float(u1) - float(u0)))
        elif text.startswith("rvm: agent: "):
            agent.append(text[len("rvm: agent: ") + 20:])
    elif text.startswith("event "):
        e = json.loads(text[6:])
        m = e.get("message", "")
        if m.startswith("rvm clock "):
            events[int(m.split(" ")[2])] = e["@timestamp"]
            if first is None:
                first = at
ok = True
def check(cond, what):
    global ok
    print(("ok   " if cond else "FAIL ") + what)
    ok = ok and cond
check(step is not None and len(logged) == 4, f"the guest logged 4 lines and stepped its clock")
after = first - step[0] if first is not None and step is not None else None
# (The console's line may reach this machine a little after the delivery.)
check(after is not None and -0.5 <= after < 2, f"first delivery {after}s after the step")
shift = step[1] if step else 0
import datetime
for i, t in sorted(logged.items()):
    got = events.get(i)
    if got is None:
        check(False, f"line {i} delivered")
        continue
    whole, _, frac = got.rstrip("Z").partition(".")
    sent = datetime.datetime.fromisoformat(whole + "+00:00").timestamp() + float("0." + (frac or "0"))
    check(abs(sent - (t + shift)) < 1,
          f"line {i}: {got}, {sent - (t + shift):+.3f}s from when it was logged (by the stepped clock)")
waiting = [l for l in agent if l.startswith("waiting for the clock")]
failed = [l for l in agent if l.startswith(("send failed", "heartbeat failed"))]
check(len(waiting) == 1, f"{len(waiting)} waiting-for-the-clock line(s)")
check(not failed, f"{len(failed)} line(s) per failed attempt")
if not ok:
    print("\n".join(agent[:40]))
sys.exit(0 if ok else 1)
PY
}

case_clock() {
  clock_run clock-400d 400
  # A certificate issued yesterday, the clock a week back.
  rvm_collector_stop
  clock_cert "$work/week" 1
  cp "$work/week/collector-cert.pem" "$work/week/collector-key.pem" "$work/week/ca.pem" "$work/"
  rvm_collector_start "$work" || fail "cannot start the collector"
  clock_run clock-week 7
}

cases=("$@")
((${#cases[@]})) || cases=(delivery fpu memory powercut clock)
command -v qemu-system-mipsel >/dev/null || fail "qemu-system-mipsel is missing (scripts/setup.sh --router)"
rvm_fetch || fail "cannot fetch the kernel and busybox"
rvm_cert "$work" || fail "cannot make the collector's certificate"
rvm_collector_start "$work" || fail "cannot start the collector"
for c in "${cases[@]}"; do
  echo "== $c"
  "case_$c"
  echo "ok: $c"
done
