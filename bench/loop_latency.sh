#!/usr/bin/env bash
# How late the agent's heartbeats come while its EVE follower catches up on a
# large file: everything runs on one event loop, and the follower reads in
# bounded steps, so a catch-up must not hold a heartbeat (or a batch tick)
# back by more than one tick.
#
#   bench/loop_latency.sh AGENT COLLECTOR EVE_FILE [EMULATOR...]
#
# The agent starts with a saved offset of 0 on EVE_FILE (logread off), a
# heartbeat every second and batches of 100 to the local collector on
# 127.0.0.1, whose lines are stamped as they arrive. Prints the gaps between
# heartbeats while the file is read (until the state file holds its size):
# the largest, the median and how many came; a gap of 1 s is on time. Uses
# only 127.0.0.1.
set -eu
agent=$1 collector=$2 eve=$3
shift 3
work=$(mktemp -d)
. "$(dirname "$0")/catchup.sh"
size=$(stat -c %s "$eve")
mkfifo "$work/c.pipe"
"$collector" --listen 127.0.0.1:0 --write-ca "$work/ca.pem" --api-key k >"$work/c.pipe" 2>&1 &
cpid=$!
while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done <"$work/c.pipe" >"$work/c.log" &
for _ in $(seq 100); do grep -q ' listening on ' "$work/c.log" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^[0-9.]* listening on //p' "$work/c.log" | head -n1)
[ -n "$url" ] || { echo "loop_latency: the collector did not start" >&2; exit 1; }
catchup_files "$work" "$url" "$eve" 1
start=$(date +%s.%N)
"$@" "$agent" -config "$work/agent.json" -state "$work/state.json" >"$work/agent.log" 2>&1 &
apid=$!
catchup_wait "$work/state.json" "$size" "$apid" ||
  { echo "loop_latency: the agent ended" >&2; cat "$work/agent.log" >&2; exit 1; }
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" '
  $2 == "heartbeat" && $1 >= s && $1 <= e { t[n++] = $1 }
  END {
    if (n < 2) { printf "heartbeats during the catch-up: %d (too few to measure)\n", n; exit }
    for (i = 1; i < n; i++) g[i - 1] = t[i] - t[i - 1]
    m = n - 1
    for (i = 0; i < m; i++) for (j = i + 1; j < m; j++) if (g[j] < g[i]) { x = g[i]; g[i] = g[j]; g[j] = x }
    printf "catch-up %.1f s, %d heartbeats, gap median %.3f s, largest %.3f s\n", e - s, n, g[int(m / 2)], g[m - 1]
  }' "$work/c.log"
