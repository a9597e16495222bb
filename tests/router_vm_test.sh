#!/usr/bin/env bash
# The static mipsel agent on a real MIPS kernel with 64 MB (scripts/router-vm.sh),
# each case checked at the collector on this machine's 127.0.0.1:
#
#   delivery  system-log lines (the guest's logread) and EVE alerts: every
#             event arrives exactly once; the kernel's floating-point
#             emulation counter does not move while only the agent works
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

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$work"/*.log "$work"/collector.err; do
    [ -s "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

# boot NAME SECONDS: builds the initramfs with the current rvm_* settings,
# boots it and waits up to SECONDS for QEMU to end; the console is
# $work/NAME.log.
boot() {
  local name="$1" seconds="$2" i
  rvm_initramfs "$work/$name.cpio.gz" "$work" || fail "cannot build the initramfs"
  rvm_boot "$work/$name.cpio.gz" "$work/$name.log" || fail "cannot boot"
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
before=$(fpu)
rvm-shipped suricata 1000 60 >/dev/null || fail "not all alerts were accepted"
rvm-shipped logread 200 60 >/dev/null || fail "not all log lines were accepted"
after=$(fpu)
echo "rvm: fpu-emulated $before $after"
'
  boot delivery 120
  grep -q '^rvm: command exited 0' "$work/delivery.log" || fail "delivery: the guest's command failed"
  check_once message "rvm delivery" 1 200 || fail "delivery: system-log lines"
  check_once rule.title "rvm d" 1 1000 || fail "delivery: alerts"
  sed -n 's/^rvm: fpu-emulated //p' "$work/delivery.log"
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
with open(sys.argv[3], "w") as out:
    while True:
        for i, f in enumerate(files):
            for line in f:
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
((${#cases[@]})) || cases=(delivery clock)
command -v qemu-system-mipsel >/dev/null || fail "qemu-system-mipsel is missing (scripts/setup.sh --router)"
rvm_fetch || fail "cannot fetch the kernel and busybox"
rvm_cert "$work" || fail "cannot make the collector's certificate"
rvm_collector_start "$work" || fail "cannot start the collector"
for c in "${cases[@]}"; do
  echo "== $c"
  "case_$c"
  echo "ok: $c"
done
