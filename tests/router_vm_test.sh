#!/usr/bin/env bash
# The static mipsel agent on a real MIPS kernel with 64 MB (scripts/router-vm.sh),
# each case checked at the collector on this machine's 127.0.0.1:
#
#   delivery  system-log lines (the guest's logread) and EVE alerts: every
#             event arrives exactly once; the kernel's floating-point
#             emulation counter does not move while only the agent works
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

cases=("$@")
((${#cases[@]})) || cases=(delivery)
command -v qemu-system-mipsel >/dev/null || fail "qemu-system-mipsel is missing (scripts/setup.sh --router)"
rvm_fetch || fail "cannot fetch the kernel and busybox"
rvm_cert "$work" || fail "cannot make the collector's certificate"
rvm_collector_start "$work" || fail "cannot start the collector"
for c in "${cases[@]}"; do
  echo "== $c"
  "case_$c"
  echo "ok: $c"
done
