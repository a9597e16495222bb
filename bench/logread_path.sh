#!/bin/sh
# Throughput of the whole logread path: a fake `logread` that prints N
# realistic router log lines as fast as it can (then sleeps until it is
# killed) -> the agent binary (logread source, batcher, HTTPS client) -> the
# local collector. Prints the lines per second delivered, counted from the
# agent's start until the collector holds all N events, and the agent's peak
# memory. Then runs the parser micro-benchmark (bench/logread_bench) and
# prints the parser's share: the parser's time per line over the delivered
# time per line (0.10 would mean that parsing is a tenth of the cost of
# delivering a line).
#
#   bench/logread_path.sh [build-dir] [lines]
#
# build-dir defaults to build/release (configure it with `cmake --preset
# release`); the agent, the collector and logread_bench are built there if
# needed. lines defaults to 100000. Every line becomes an event (firewall
# ACCEPT lines are kept: logread_skip_fw_accept is false).
set -eu

build=${1:-build/release}
lines=${2:-100000}
cd "$(dirname "$0")/.."

cmake --build "$build" --target openwrt-agent collector logread_bench >/dev/null
agent_bin="$build/agents/openwrt/openwrt-agent"
collector_bin="$build/tools/collector"
bench_bin="$build/bench/logread_bench"

dir=$(mktemp -d "${TMPDIR:-/tmp}/logread_path.XXXXXX")
collector_pid=
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$collector_pid" ] && kill "$collector_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s%N; }

# --- the lines
bench/router_log_lines.sh "$lines" >"$dir/lines.txt"

mkdir "$dir/bin"
cat >"$dir/bin/logread" <<EOF
#!/bin/sh
[ "\$1" = -f ] || exit 0
cat '$dir/lines.txt'
exec sleep 2147483647
EOF
chmod 755 "$dir/bin/logread"

# --- the collector
raw="$dir/raw.txt"
: >"$raw"
"$collector_bin" --listen 127.0.0.1:0 --quiet --write-ca "$dir/ca.pem" --api-key bench-key \
  --raw "$raw" >"$dir/collector.out" 2>"$dir/collector.err" &
collector_pid=$!
i=0
until grep -q '^listening on ' "$dir/collector.out" 2>/dev/null; do
  i=$((i + 1))
  [ "$i" -lt 400 ] || { echo "collector did not start:" >&2; cat "$dir/collector.err" >&2; exit 1; }
  sleep 0.05
done
url=$(sed -n 's/^listening on //p' "$dir/collector.out")

cat >"$dir/agent.json" <<EOF
{"server_url": "$url", "api_key": "bench-key", "agent_id": "bench-router",
 "ca_cert_path": "$dir/ca.pem", "enable_logread": true, "logread_skip_fw_accept": false,
 "batch_size": 100, "batch_interval_seconds": 1, "heartbeat_interval_seconds": 3600}
EOF

# --- the agent, timed until the collector holds every line
t0=$(now)
PATH="$dir/bin:$PATH" "$agent_bin" -config "$dir/agent.json" -state "$dir/state.json" \
  >"$dir/agent.out" 2>"$dir/agent.err" &
agent_pid=$!

# Counts the events of the accepted requests incrementally: only complete
# lines of the --raw file (one per request), from where the last count ended.
received=0 done_lines=0 offset=0 hwm=0
deadline=$(( $(now) + 600 * 1000000000 ))
while [ "$received" -lt "$lines" ]; do
  if [ "$(now)" -gt "$deadline" ]; then
    echo "timed out with $received of $lines events; agent log:" >&2
    tail -n 20 "$dir/agent.out" >&2
    exit 1
  fi
  kill -0 "$agent_pid" 2>/dev/null || { echo "the agent ended:" >&2; cat "$dir/agent.out" >&2; exit 1; }
  h=$(sed -n 's/^VmHWM:[^0-9]*\([0-9]*\).*/\1/p' "/proc/$agent_pid/status" 2>/dev/null || true)
  [ -n "$h" ] && [ "$h" -gt "$hwm" ] && hwm=$h
  total_lines=$(wc -l <"$raw")
  if [ "$total_lines" -gt "$done_lines" ]; then
    tail -c +$((offset + 1)) "$raw" | head -n $((total_lines - done_lines)) >"$dir/chunk"
    n=$(grep -o '"LogreadRaw":' "$dir/chunk" | wc -l)
    received=$((received + n))
    offset=$((offset + $(wc -c <"$dir/chunk")))
    done_lines=$total_lines
  else
    sleep 0.02
  fi
done
t1=$(now)
h=$(sed -n 's/^VmHWM:[^0-9]*\([0-9]*\).*/\1/p' "/proc/$agent_pid/status" 2>/dev/null || true)
[ -n "$h" ] && [ "$h" -gt "$hwm" ] && hwm=$h

kill -TERM "$agent_pid"
wait "$agent_pid" || true
agent_pid=
kill -TERM "$collector_pid"
wait "$collector_pid" || true
collector_pid=
counted=$(sed -n 's/^received \([0-9]*\) events.*/\1/p' "$dir/collector.out")
requests=$(wc -l <"$raw")

# --- the parser alone
csv=$("$bench_bin" --benchmark_filter='^BM_(ParseMixed|ParseAndBuildMixed)$' \
  --benchmark_format=csv 2>/dev/null)
parse_rate=$(printf '%s\n' "$csv" | awk -F, '$1 == "\"BM_ParseMixed\"" { print $7 }')
build_rate=$(printf '%s\n' "$csv" | awk -F, '$1 == "\"BM_ParseAndBuildMixed\"" { print $7 }')

awk -v n="$lines" -v got="$received" -v counted="$counted" -v req="$requests" \
  -v ns="$((t1 - t0))" -v hwm="$hwm" -v pr="$parse_rate" -v br="$build_rate" 'BEGIN {
  s = ns / 1e9
  rate = n / s
  printf "lines:                 %d (the collector counted %s events in %d requests)\n", n, counted, req
  printf "delivered:             %.3f s from the agent'\''s start, %.0f lines/s\n", s, rate
  printf "agent peak memory:     %d KiB (VmHWM)\n", hwm
  printf "parser alone:          %.0f lines/s (BM_ParseMixed)\n", pr
  printf "parse + build event:   %.0f lines/s (BM_ParseAndBuildMixed)\n", br
  printf "parser share:          %.3f (parse time per line / delivered time per line)\n", rate / pr
  printf "parse + build share:   %.3f\n", rate / br
  if (counted != n) { print "warning: the collector did not count every line" > "/dev/stderr"; exit 1 }
}'
