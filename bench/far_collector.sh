#!/usr/bin/env bash
# Delivery to a collector that is far away: the local collector answers each
# request only after --delay-ms milliseconds (100 by default, about a
# continent away; 0 is plain loopback), and the agent catches up on an EVE
# file of ALERTS alerts from offset 0, in batches of 100. A slow collector
# instead: --delay-ms 0 --delay-per-mb-ms 170 answers in proportion to the
# body (50 ms for a batch of 500 alerts, about 300 KB), as one whose parsing
# takes the time; it still answers many requests at once.
#
#   bench/far_collector.sh AGENT... [--delay-ms N] [--delay-per-mb-ms N]
#                          [--alerts N] [--batch-size N] [--logread LINES]
#                          [--rounds N] [--collector PATH] [--eve FILE]
#                          [--emulator CMD] [--count-only]
#
# --logread LINES ships LINES router log lines (bench/router_log_lines.sh)
# that a fake `logread -f` prints at once, instead of the EVE file.
# --count-only has the collector count the events instead of printing each
# (printing 100 000 events costs the collector more time than its answers;
# the reordered column is then empty).
# --emulator runs each agent under CMD (for example
# 'qemu-mipsel-static -cpu 24Kc'); its CPU and memory are then the
# emulator's, the agent included.
#
# Each agent starts with a saved offset of 0 (logread off, a batch tick every
# second, no heartbeat within the run, no status file) and is timed from its
# start until the collector has received every alert (the EVE follower's
# first tick included: at start, as the file is a backlog, or a second in
# for builds that do not read a backlog at once). Prints per agent: the
# seconds (median of the rounds, the agents taking turns within each round), alerts per second,
# the peak resident memory (VmHWM, the largest of the rounds), how often an
# event reached the collector after a later one of the file (where a batch
# overtook another; the largest of the rounds), and the ratios of time and
# memory against the first agent given, and the CPU time (utime + stime,
# median of the rounds) per event, all from this one run.
#
# The collector defaults to build/debug/tools/collector. Without --eve (a
# file of exactly ALERTS alerts, --alerts defaulting to 20000) the EVE file
# is generated (every record an alert, ../shared/bench/gen_eve.py) into
# ${TMPDIR:-/tmp}/far-collector/ and kept for the next run. Uses only
# 127.0.0.1.
set -eu

here=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)

delay=100 per_mb=0 alerts=20000 batch=100 logread=0 rounds=3
collector=$root/build/debug/tools/collector eve="" emulator="" count_only=""
agents=()
die() { echo "far_collector: $*" >&2; exit 1; }
abspath() { case $1 in /*) echo "$1" ;; *) echo "$here/$1" ;; esac; }
while [ $# -gt 0 ]; do
  case $1 in
    --delay-ms) delay=${2:?}; shift 2 ;;
    --delay-per-mb-ms) per_mb=${2:?}; shift 2 ;;
    --alerts) alerts=${2:?}; shift 2 ;;
    --batch-size) batch=${2:?}; shift 2 ;;
    --logread) logread=${2:?}; shift 2 ;;
    --emulator) emulator=${2:?}; shift 2 ;;
    --count-only) count_only="--quiet --totals"; shift ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    --collector) collector=$(abspath "${2:?}"); shift 2 ;;
    --eve) eve=$(abspath "${2:?}"); shift 2 ;;
    -*) die "unknown option $1" ;;
    *) agents+=("$(abspath "$1")"); shift ;;
  esac
done
[ ${#agents[@]} -gt 0 ] || die "usage: far_collector.sh AGENT... [--delay-ms N] [--delay-per-mb-ms N] [--alerts N] [--batch-size N] [--logread LINES] [--rounds N] [--collector PATH] [--eve FILE] [--emulator CMD] [--count-only]"
for a in "${agents[@]}"; do [ -x "$a" ] || die "no agent at $a"; done
[ -x "$collector" ] || die "no collector at $collector (cmake --build build/debug --target collector)"

work=$(mktemp -d "${TMPDIR:-/tmp}/far_collector.XXXXXX")
if [ "$logread" -gt 0 ]; then
  alerts=$logread eve=""
  mkdir "$work/bin"
  "$root/bench/router_log_lines.sh" "$logread" >"$work/lines.txt"
  cat >"$work/bin/logread" <<EOF
#!/bin/sh
[ "\$1" = -f ] || exit 0
cat '$work/lines.txt'
exec sleep 2147483647
EOF
  chmod 755 "$work/bin/logread"
elif [ -z "$eve" ]; then
  cache=${TMPDIR:-/tmp}/far-collector
  eve=$cache/eve-$alerts.json
  if [ ! -s "$eve" ]; then
    mkdir -p "$cache"
    shared=${FAR_COLLECTOR_SHARED:-$root/../shared/bench}
    [ -f "$shared/gen_eve.py" ] || die "no gen_eve.py in $shared (FAR_COLLECTOR_SHARED)"
    # About 730 bytes per alert; a little more, then exactly ALERTS lines.
    mb=$(awk -v n="$alerts" 'BEGIN { printf "%.1f", n * 800 / 1e6 + 1 }')
    python3 "$shared/gen_eve.py" "$eve.all" "$mb" 100 >/dev/null
    head -n "$alerts" "$eve.all" >"$eve.tmp"
    rm -f "$eve.all"
    [ "$(grep -c '"event_type":"alert"' "$eve.tmp")" -eq "$alerts" ] || die "gen_eve.py gave too few alerts"
    mv "$eve.tmp" "$eve"
  fi
fi

. "$root/bench/catchup.sh"
trap 'exit 130' INT TERM

now() { date +%s.%N; }

# Ends a process this script started: SIGTERM, then SIGKILL after 10 s.
stop() {
  local pid=$1 i
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# One agent against a fresh collector; appends "seconds rss out_of_order
# cpu_seconds" to $2.
run_one() {
  local agent=$1 out=$2 dir=$work/run
  rm -rf "$dir"
  mkdir "$dir"
  mkfifo "$dir/c.pipe"
  "$collector" --listen 127.0.0.1:0 --write-ca "$dir/ca.pem" --api-key k --delay-ms "$delay" \
    --delay-per-mb-ms "$per_mb" $count_only >"$dir/c.pipe" 2>"$dir/c.err" &
  cpid=$!
  # Counts the events as they arrive; notes the time of the last one, and how
  # often an event came with an earlier timestamp than the one before it
  # (every record of the file is one second after the one before).
  awk -v want="$alerts" -v done="$dir/done" -v url="$dir/url" '
    /^listening on / { print $3 > url; close(url); next }
    /^total / && $2 >= want { system("date +%s.%N > " done ".t"); print "-" >> (done ".t"); close(done ".t"); system("mv " done ".t " done) }
    /^event / {
      n++
      if (match($0, /"@timestamp":"[^"]*"/)) {
        t = substr($0, RSTART + 14, RLENGTH - 15)
        if (t < last) back++
        last = t
      }
      if (n == want) { system("date +%s.%N > " done ".t"); print back + 0 >> (done ".t"); close(done ".t"); system("mv " done ".t " done) }
    }' <"$dir/c.pipe" &
  local i
  for i in $(seq 200); do [ -s "$dir/url" ] && break; sleep 0.05; done
  [ -s "$dir/url" ] || die "the collector did not start: $(cat "$dir/c.err")"
  catchup_files "$dir" "$(cat "$dir/url")" "$eve" 3600 "$batch"
  local start end rss back cpu
  start=$(now)
  # shellcheck disable=SC2086 # the emulator's words
  PATH="$work/bin:$PATH" $emulator "$agent" -config "$dir/agent.json" -state "$dir/state.json" \
    >"$dir/agent.log" 2>&1 &
  apid=$!
  while [ ! -f "$dir/done" ]; do
    kill -0 "$apid" 2>/dev/null || die "${agent##*/} ended: $(cat "$dir/agent.log")"
    sleep 0.005
  done
  rss=$(awk '/^VmHWM/ { print $2 }' "/proc/$apid/status")
  # utime and stime, the 14th and 15th fields (the 12th and 13th after the
  # command's name).
  cpu=$(sed 's/.*) //' "/proc/$apid/stat" | awk -v hz="$(getconf CLK_TCK)" '{ print ($12 + $13) / hz }')
  stop "$apid"
  apid=""
  stop "$cpid"
  cpid=""
  wait 2>/dev/null || true
  end=$(sed -n 1p "$dir/done")
  back=$(sed -n 2p "$dir/done")
  echo "$(echo "$end - $start" | bc -l) $rss $back $cpu" >>"$out"
}

for _ in $(seq "$rounds"); do
  for i in "${!agents[@]}"; do run_one "${agents[$i]}" "$work/results.$i"; done
done

what="alerts"
[ "$logread" -gt 0 ] && what="logread lines"
echo "far_collector: $alerts $what, collector delay ${delay} ms + ${per_mb} ms/MB, batches of $batch, $rounds round(s)${emulator:+, under $emulator}"
printf '%-28s %8s %10s %10s %9s %8s %8s %9s\n' agent seconds events/s "peak KiB" reordered "t ratio" "RSS ratio" "CPU us/ev"
base_s="" base_rss=""
for i in "${!agents[@]}"; do
  s=$(awk '{ print $1 }' "$work/results.$i" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  rss=$(awk '$2 > m { m = $2 } END { print m }' "$work/results.$i")
  back=$(awk '$3 == "-" { none = 1 } $3 > m { m = $3 } END { print none ? "-" : m + 0 }' "$work/results.$i")
  cpu=$(awk '{ print $4 }' "$work/results.$i" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  [ -n "$base_s" ] || { base_s=$s base_rss=$rss; }
  printf '%-28s %8.3f %10.0f %10d %9s %8.2f %8.2f %9.2f\n' "${agents[$i]}" "$s" \
    "$(echo "$alerts / $s" | bc -l)" "$rss" "$back" "$(echo "$s / $base_s" | bc -l)" \
    "$(echo "$rss / $base_rss" | bc -l)" "$(echo "$cpu * 1000000 / $alerts" | bc -l)"
done
