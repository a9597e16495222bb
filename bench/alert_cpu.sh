#!/usr/bin/env bash
# CPU time of the alert path, whole agent: each AGENT reads EVE_FILE from
# offset 0 (logread off, batches of 100) and delivers every alert to the
# local collector on 127.0.0.1; its CPU (utime + stime, qemu's included when
# an emulator is given) is read when its state file holds the file's end,
# which the saved offset reaches only once every alert was accepted. Prints
# each agent's CPU seconds and wall time, and their ratios to the first
# AGENT, from one run (compare only ratios within a run).
#
#   bench/alert_cpu.sh COLLECTOR EVE_FILE [--emulator "qemu-mipsel-static -cpu 24Kc"] AGENT...
#
# Generate EVE_FILE with ../shared/bench/gen_eve.py OUT 69.5 100 (about
# 100 000 alerts). Uses only 127.0.0.1.
set -eu
collector=$1 eve=$2
shift 2
emulator=()
if [ "${1:-}" = --emulator ]; then
  read -r -a emulator <<<"$2"
  shift 2
fi
[ $# -ge 1 ] || { echo "usage: $0 COLLECTOR EVE_FILE [--emulator CMD] AGENT..." >&2; exit 2; }
size=$(stat -c %s "$eve")
alerts=$(grep -c '"event_type":"alert"' "$eve" || true)
hz=$(getconf CLK_TCK)
work=$(mktemp -d)
. "$(dirname "$0")/catchup.sh"
"$collector" --listen 127.0.0.1:0 --write-ca "$work/ca.pem" --api-key k --quiet >"$work/c.log" 2>&1 &
cpid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$work/c.log" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/c.log" | head -n1)
echo "alert CPU: $alerts alerts in $((size / 1048576)) MB, emulator: ${emulator[*]:-none}"
first_cpu="" first_wall=""
for agent in "$@"; do
  catchup_files "$work" "$url" "$eve" 3600
  start=$(date +%s.%N)
  "${emulator[@]}" "$agent" -config "$work/agent.json" -state "$work/state.json" >"$work/agent.log" 2>&1 &
  apid=$!
  catchup_wait "$work/state.json" "$size" "$apid" ||
    { echo "$agent ended:" >&2; tail -5 "$work/agent.log" >&2; exit 1; }
  end=$(date +%s.%N)
  read -r -a stat <"/proc/$apid/stat"
  kill -TERM "$apid"
  wait "$apid" 2>/dev/null || true
  apid=""
  # utime and stime are fields 14 and 15 (the name in field 2 has no blank).
  cpu=$(echo "(${stat[13]} + ${stat[14]}) / $hz" | bc -l)
  wall=$(echo "$end - $start" | bc -l)
  if [ -z "$first_cpu" ]; then first_cpu=$cpu first_wall=$wall; fi
  printf '%s: CPU %.2f s (%.2fx), wall %.2f s (%.2fx)\n' "$agent" "$cpu" \
    "$(echo "$cpu / $first_cpu" | bc -l)" "$wall" "$(echo "$wall / $first_wall" | bc -l)"
done
