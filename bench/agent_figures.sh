#!/usr/bin/env bash
# The headline figures of the static agent, measured on the whole binary from
# the outside, each beside a baseline taken in the same run and the ratio to
# it (compare only ratios within one run: the absolute numbers on a shared
# machine move with its load).
#
#   bench/agent_figures.sh [STATIC_AGENT]
#
#   1. EVE ingest at 0 %, 1 % and 5 % alerts (200 MB files): the agent's read
#      time against `wc -l` on the same file, and its peak RSS
#      (../shared/bench/eve_ingest.sh).
#   2. Delivery of every alert of the 1 % file to an nginx sink, batches of 100:
#      time and peak RSS (../shared/bench/agent_eve.sh).
#   3. Idle memory: one EVE source on an empty file, logread off, heartbeat
#      every second to the nginx sink, verified against the sink's own
#      certificate (ca_cert_path); VmRSS, VmHWM, RssAnon and RssFile after
#      10 s (start-up is over: 3 s after its first heartbeat the agent gives
#      back the executable's pages that start-up alone used), against a
#      static program that only sleeps. Again with the host's system
#      roots loaded instead (no ca_cert_path, insecure_skip_verify true).
#   4. The logread path: a fake `logread` first on PATH prints N lines of a
#      12-line router mix (the one of bench/logread_path.sh) as fast as it can;
#      the agent ships them (ACCEPT lines kept, batches of 100) to the local
#      collector. 40 000 lines: peak RSS when all are delivered. 200 000 lines:
#      the agent's CPU time (utime + stime) per delivered event, against
#      logread_bench's BM_ParseAndBuildMixed per line.
#
# STATIC_AGENT defaults to build/static/agents/openwrt/openwrt-agent (built
# with the `static` preset if missing). The glibc tools come from a `release`
# build (AGENT_FIGURES_RELEASE_DIR, default build/release, configured and built
# if they are missing). Other paths from the environment:
#   AGENT_FIGURES_COLLECTOR, AGENT_FIGURES_LOGREAD_BENCH, AGENT_FIGURES_EVENT_BENCH,
#   AGENT_FIGURES_SHARED (../shared/bench), AGENT_FIGURES_MUSL_CC (the x86_64
#   musl gcc, for the sleeping baseline program).
# The generated EVE files are kept in ${TMPDIR:-/tmp}/agent-figures/ for the
# next run. Needs nginx, python3, bc, openssl. Only 127.0.0.1 is ever used.
set -eu

here=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)

default_agent=build/static/agents/openwrt/openwrt-agent
agent_arg=${1:-${AGENT_FIGURES_AGENT:-}}
release_dir=${AGENT_FIGURES_RELEASE_DIR:-build/release}
shared=${AGENT_FIGURES_SHARED:-$root/../shared/bench}
musl_cc=${AGENT_FIGURES_MUSL_CC:-/var/cache/openwrt-agent/x86_64-linux-musl/bin/x86_64-linux-musl-gcc}
cache=${TMPDIR:-/tmp}/agent-figures

die() { echo "agent_figures: $*" >&2; exit 1; }

for tool in nginx python3 bc openssl awk; do
  command -v "$tool" >/dev/null 2>&1 || die "needs $tool"
done
[ -x "$shared/eve_ingest.sh" ] && [ -x "$shared/agent_eve.sh" ] && [ -x "$shared/sink.sh" ] &&
  [ -f "$shared/gen_eve.py" ] || die "the whole-agent scripts are not in $shared (AGENT_FIGURES_SHARED)"
shared=$(cd "$shared" && pwd)

# --- what is measured, built if missing
if [ -n "$agent_arg" ]; then
  case $agent_arg in /*) agent=$agent_arg ;; *) agent=$here/$agent_arg ;; esac
  [ -x "$agent" ] || die "no agent at $agent_arg"
else
  agent=$root/$default_agent
  if [ ! -x "$agent" ]; then
    echo "building the static agent (preset static) ..." >&2
    nice -n 10 cmake --preset static >/dev/null
    nice -n 10 cmake --build build/static --target openwrt-agent >/dev/null
  fi
fi
agent=$(readlink -f "$agent")

collector=${AGENT_FIGURES_COLLECTOR:-$root/$release_dir/tools/collector}
logread_bench=${AGENT_FIGURES_LOGREAD_BENCH:-$root/$release_dir/bench/logread_bench}
event_bench=${AGENT_FIGURES_EVENT_BENCH:-$root/$release_dir/bench/event_bench}
if [ ! -x "$collector" ] || [ ! -x "$logread_bench" ] || [ ! -x "$event_bench" ]; then
  echo "building the collector and the micro-benchmarks (preset release, $release_dir) ..." >&2
  [ -f "$root/$release_dir/CMakeCache.txt" ] || nice -n 10 cmake --preset release -B "$root/$release_dir" >/dev/null
  nice -n 10 cmake --build "$root/$release_dir" --target collector logread_bench event_bench >/dev/null
fi
[ -x "$collector" ] || die "no collector at $collector"
[ -x "$logread_bench" ] || die "no logread_bench at $logread_bench"

# --- clean-up of everything this script starts
work=$(mktemp -d "${TMPDIR:-/tmp}/agent_figures.XXXXXX")
pids=""       # agents, collectors, sleepers, children of the shared scripts
sink_dirs=""  # nginx sinks, stopped through their pid file
cleanup() {
  local p d
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for d in $sink_dirs; do
    [ -f "$d/nginx.pid" ] && kill "$(cat "$d/nginx.pid")" 2>/dev/null || true
  done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

forget() {  # drops a pid from the clean-up list once it is gone
  local p out=""
  for p in $pids; do [ "$p" = "$1" ] || out="$out $p"; done
  pids=$out
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

status_kib() {  # status_kib PID FIELD -> the value in kB of /proc/PID/status
  sed -n "s/^$2:[^0-9]*\([0-9]*\).*/\1/p" "/proc/$1/status"
}

cpu_ticks() {  # utime + stime of every thread of PID, in clock ticks
  # The command name is in parentheses and may hold spaces: count fields after the last ')'.
  sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}

children_of() { cat /proc/"$1"/task/*/children 2>/dev/null || true; }

# Stops an agent with SIGTERM, then whatever it had started and left behind
# (its fake logread's `sleep`).
stop_agent() {
  local pid=$1 kids k
  kids=$(children_of "$pid")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  forget "$pid"
  for k in $kids; do kill "$k" 2>/dev/null || true; done
}

start_sink() {  # start_sink PORT DIR
  sink_dirs="$sink_dirs $2"
  "$shared/sink.sh" "$1" "$2" >/dev/null
}

stop_sink() {
  [ -f "$1/nginx.pid" ] && kill "$(cat "$1/nginx.pid")" 2>/dev/null || true
}

run_shared() {  # runs one of the shared scripts as a child we can stop on exit
  "$@" >"$work/shared.out" 2>&1 &
  local pid=$!
  pids="$pids $pid"
  local rc=0
  wait "$pid" || rc=$?
  forget "$pid"
  if [ "$rc" != 0 ]; then
    echo "agent_figures: $* failed:" >&2
    cat "$work/shared.out" >&2
    exit 1
  fi
  tail -n 1 "$work/shared.out"
}

now_ns() { date +%s%N; }

# --- header
clk=$(getconf CLK_TCK)
size=$(stat -c %s "$agent")
echo "agent figures, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $(nproc) CPUs, load average at start $(cut -d' ' -f1-3 /proc/loadavg), $(uname -m) $(uname -r)"
printf 'agent: %s, %d bytes (%.2f MiB), built %s\n' "$agent" "$size" "$(echo "$size / 1048576" | bc -l)" \
  "$(date -u -r "$agent" '+%Y-%m-%d %H:%M UTC')"
echo "note: figures on a shared machine are noisy; compare only the ratios within one run."
echo

# --- 1. EVE ingest against wc -l, at three alert shares
mkdir -p "$cache"
eve_file() {  # eve_file PCT -> the cached 200 MB file (its alert count beside it)
  local f="$cache/eve-200MB-$1pct.json"
  if [ ! -s "$f" ] || [ ! -s "$f.alerts" ]; then
    echo "generating $f ..." >&2
    python3 "$shared/gen_eve.py" "$f.tmp" 200 "$1" >"$f.alerts.tmp"
    mv "$f.tmp" "$f"
    mv "$f.alerts.tmp" "$f.alerts"
  fi
  echo "$f"
}

declare -A ingest_rss ingest_wc
for pct in 0 1 5; do
  f=$(eve_file "$pct")
  line=$(run_shared "$shared/eve_ingest.sh" "$agent" "$f" "$(free_port)")
  # file 200 MB, wc -l 0.050 s, agent read 0.500 s (400 MB/s), peak RSS 4000 KB, ratio to wc -l 0.100
  wc_s=$(printf '%s\n' "$line" | sed -n 's/.*wc -l \([0-9.]*\) s,.*/\1/p')
  read_s=$(printf '%s\n' "$line" | sed -n 's/.*agent read \([0-9.-]*\) s.*/\1/p')
  mbps=$(printf '%s\n' "$line" | sed -n 's/.*s (\([0-9-]*\) MB\/s).*/\1/p')
  rss=$(printf '%s\n' "$line" | sed -n 's/.*peak RSS \([0-9]*\) KB.*/\1/p')
  ratio=$(printf '%s\n' "$line" | sed -n 's/.*ratio to wc -l \([0-9.-]*\).*/\1/p')
  [ -n "$ratio" ] && [ -n "$rss" ] || die "unexpected output of eve_ingest.sh: $line"
  ingest_rss[$pct]=$rss
  ingest_wc[$pct]=$wc_s
  printf 'EVE ingest, %d %% alerts (200 MB, %s alerts): agent %.3f s (%s MB/s), wc -l %.3f s: ratio to wc -l %s (1.0 = as fast as wc -l); peak RSS %d KiB\n' \
    "$pct" "$(cat "$f.alerts")" "$read_s" "$mbps" "$wc_s" "$ratio" "$rss"
done

# --- 2. delivery of every alert of the 1 % file
f=$(eve_file 1)
alerts=$(cat "$f.alerts")
line=$(run_shared "$shared/agent_eve.sh" "$agent" "$f" "$alerts" "$(free_port)")
# openwrt-agent: 50 batches of 100 alerts delivered in 2.000 s (first tick at 1 s), peak RSS 5000 KB
batches=$(printf '%s\n' "$line" | sed -n 's/.*: \([0-9]*\) batches.*/\1/p')
del_s=$(printf '%s\n' "$line" | sed -n 's/.*delivered in \([0-9.]*\) s.*/\1/p')
del_rss=$(printf '%s\n' "$line" | sed -n 's/.*peak RSS \([0-9]*\) KB.*/\1/p')
[ -n "$del_s" ] && [ -n "$del_rss" ] || die "unexpected output of agent_eve.sh: $line"
printf 'EVE delivery, 1 %% file (%s alerts, %s batches of 100, nginx sink): %.3f s including the 1 s first tick (wc -l of the file %.3f s); peak RSS %d KiB = %.2f x the ingest-only peak on the same file (%d KiB)\n' \
  "$alerts" "$batches" "$del_s" "${ingest_wc[1]}" "$del_rss" "$(echo "$del_rss / ${ingest_rss[1]}" | bc -l)" "${ingest_rss[1]}"

# --- 3. idle memory
# The baseline: a static program that only sleeps, started in this run.
sleeper_kind="static musl program, pause()"
printf '#include <unistd.h>\nint main(void) { pause(); return 0; }\n' >"$work/pause.c"
if [ -x "$musl_cc" ] && "$musl_cc" -static -Os -s -o "$work/pause" "$work/pause.c" 2>/dev/null; then
  "$work/pause" &
else
  sleeper_kind="busybox sleep (no musl toolchain)"
  busybox sleep 3600 &
fi
sleeper=$!
pids="$pids $sleeper"
sleep 0.5
base_rss=$(status_kib "$sleeper" VmRSS)
base_anon=$(status_kib "$sleeper" RssAnon)
base_file=$(status_kib "$sleeper" RssFile)
kill "$sleeper" 2>/dev/null || true
wait "$sleeper" 2>/dev/null || true
forget "$sleeper"

idle_port=$(free_port)
idle_sink=$work/sink-idle
start_sink "$idle_port" "$idle_sink"

idle_run() {  # idle_run NAME TRUST_JSON -> sets idle_{rss,hwm,anon,file,beats}
  local d="$work/idle-$1"
  mkdir -p "$d"
  : >"$d/eve.json"
  cat >"$d/agent.json" <<J
{"server_url":"https://127.0.0.1:$idle_port","api_key":"k","agent_id":"bench-idle",$2,
 "suricata_eve_path":"$d/eve.json","enable_logread":false,
 "batch_size":100,"batch_interval_seconds":5,"heartbeat_interval_seconds":1}
J
  local before
  before=$(grep -c '^/v1/heartbeat' "$idle_sink/access.log" || true)
  "$agent" -config "$d/agent.json" -state "$d/state.json" >"$d/agent.log" 2>&1 &
  local pid=$!
  pids="$pids $pid"
  sleep 10
  kill -0 "$pid" 2>/dev/null || { echo "the idle agent ($1) ended:" >&2; cat "$d/agent.log" >&2; exit 1; }
  idle_rss=$(status_kib "$pid" VmRSS)
  idle_hwm=$(status_kib "$pid" VmHWM)
  idle_anon=$(status_kib "$pid" RssAnon)
  idle_file=$(status_kib "$pid" RssFile)
  stop_agent "$pid"
  idle_beats=$(($(grep -c '^/v1/heartbeat' "$idle_sink/access.log" || true) - before))
  [ "$idle_beats" -gt 0 ] || { echo "no heartbeat reached the sink ($1):" >&2; cat "$d/agent.log" >&2; exit 1; }
}

idle_run ca "\"ca_cert_path\":\"$idle_sink/cert.pem\",\"insecure_skip_verify\":false"
ca_rss=$idle_rss ca_hwm=$idle_hwm ca_anon=$idle_anon ca_file=$idle_file ca_beats=$idle_beats
idle_run sys "\"insecure_skip_verify\":true"
sys_rss=$idle_rss sys_hwm=$idle_hwm sys_anon=$idle_anon sys_file=$idle_file sys_beats=$idle_beats
stop_sink "$idle_sink"

printf 'idle, ca_cert_path = the sink'\''s certificate, verified (%d heartbeats in 10 s): agent idle %d KiB (%d KiB above a static program that only sleeps, %d KiB; %.2f x), VmHWM %d KiB, RssAnon %d KiB (sleeper %d), RssFile %d KiB (sleeper %d; the executable'\''s own pages, it maps no other file) [baseline: %s]\n' \
  "$ca_beats" "$ca_rss" $((ca_rss - base_rss)) "$base_rss" "$(echo "$ca_rss / $base_rss" | bc -l)" \
  "$ca_hwm" "$ca_anon" "$base_anon" "$ca_file" "$base_file" "$sleeper_kind"
printf 'idle, system roots loaded (no ca_cert_path, insecure_skip_verify true, %d heartbeats): agent idle %d KiB (%d KiB above the sleeper), VmHWM %d KiB, RssAnon %d KiB, RssFile %d KiB: the system CA bundle costs %+d KiB resident (%+d KiB at peak) over the ca_cert_path run\n' \
  "$sys_beats" "$sys_rss" $((sys_rss - base_rss)) "$sys_hwm" "$sys_anon" "$sys_file" $((sys_rss - ca_rss)) $((sys_hwm - ca_hwm))

# --- 4. the logread path
make_lines() {  # make_lines N FILE
  bench/router_log_lines.sh "$1" >"$2"
}

logread_run() {  # logread_run N -> sets lr_{hwm,ticks,secs,requests,counted}
  local n=$1 d="$work/logread-$1"
  mkdir -p "$d/bin"
  make_lines "$n" "$d/lines.txt"
  cat >"$d/bin/logread" <<EOF
#!/bin/sh
[ "\$1" = -f ] || exit 0
cat '$d/lines.txt'
exec sleep 2147483647
EOF
  chmod 755 "$d/bin/logread"

  local raw="$d/raw.txt"
  : >"$raw"
  "$collector" --listen 127.0.0.1:0 --quiet --write-ca "$d/ca.pem" --api-key bench-key \
    --raw "$raw" >"$d/collector.out" 2>"$d/collector.err" &
  local cpid=$!
  pids="$pids $cpid"
  local i=0
  until grep -q '^listening on ' "$d/collector.out" 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -lt 400 ] || { echo "collector did not start:" >&2; cat "$d/collector.err" >&2; exit 1; }
    sleep 0.05
  done
  local url
  url=$(sed -n 's/^listening on //p' "$d/collector.out")
  case $url in https://127.0.0.1:*) ;; *) die "collector listens on $url" ;; esac

  cat >"$d/agent.json" <<EOF
{"server_url": "$url", "api_key": "bench-key", "agent_id": "bench-router",
 "ca_cert_path": "$d/ca.pem", "enable_logread": true, "logread_skip_fw_accept": false,
 "batch_size": 100, "batch_interval_seconds": 1, "heartbeat_interval_seconds": 3600}
EOF

  local t0 t1 pid
  t0=$(now_ns)
  PATH="$d/bin:$PATH" "$agent" -config "$d/agent.json" -state "$d/state.json" \
    >"$d/agent.out" 2>"$d/agent.err" &
  pid=$!
  pids="$pids $pid"

  # Counts the events of the accepted requests incrementally: only complete
  # lines of the --raw file (one per request), from where the last count ended.
  local received=0 done_lines=0 offset=0 hwm=0 h total c deadline
  deadline=$(($(now_ns) + 300 * 1000000000))
  while [ "$received" -lt "$n" ]; do
    if [ "$(now_ns)" -gt "$deadline" ]; then
      echo "timed out with $received of $n events; agent log:" >&2
      tail -n 20 "$d/agent.out" >&2
      exit 1
    fi
    kill -0 "$pid" 2>/dev/null || { echo "the agent ended:" >&2; cat "$d/agent.out" >&2; exit 1; }
    h=$(status_kib "$pid" VmHWM 2>/dev/null || true)
    [ -n "$h" ] && [ "$h" -gt "$hwm" ] && hwm=$h
    total=$(wc -l <"$raw")
    if [ "$total" -gt "$done_lines" ]; then
      tail -c +$((offset + 1)) "$raw" | head -n $((total - done_lines)) >"$d/chunk"
      c=$(grep -o '"LogreadRaw":' "$d/chunk" | wc -l)
      received=$((received + c))
      offset=$((offset + $(wc -c <"$d/chunk")))
      done_lines=$total
    else
      sleep 0.02
    fi
  done
  t1=$(now_ns)
  lr_ticks=$(cpu_ticks "$pid")
  h=$(status_kib "$pid" VmHWM)
  [ "$h" -gt "$hwm" ] && hwm=$h
  lr_hwm=$hwm
  lr_secs=$(echo "($t1 - $t0) / 1000000000" | bc -l)
  lr_received=$received

  stop_agent "$pid"
  kill -TERM "$cpid" 2>/dev/null || true
  wait "$cpid" 2>/dev/null || true
  forget "$cpid"
  lr_counted=$(sed -n 's/^received \([0-9]*\) events.*/\1/p' "$d/collector.out")
  lr_requests=$(wc -l <"$raw")
  [ "${lr_counted:-0}" = "$n" ] || die "the collector counted ${lr_counted:-?} events of $n"
  rm -f "$raw" "$d/chunk" "$d/lines.txt"
}

logread_run 40000
burst_hwm=$lr_hwm burst_secs=$lr_secs burst_req=$lr_requests
printf 'logread burst, 40000 lines (%d requests, all delivered in %.2f s, %.0f lines/s): peak RSS %d KiB (VmHWM) = %d KiB above the idle agent (%d KiB, %.2f x)\n' \
  "$burst_req" "$burst_secs" "$(echo "40000 / $burst_secs" | bc -l)" "$burst_hwm" $((burst_hwm - ca_rss)) "$ca_rss" \
  "$(echo "$burst_hwm / $ca_rss" | bc -l)"

logread_run 200000
cpu_s=$(echo "$lr_ticks / $clk" | bc -l)
agent_us=$(echo "$cpu_s * 1000000 / $lr_received" | bc -l)

# The baselines, in this run: parse + build of one line (no JSON encoding: the
# benchmark stops at the built event; its ACCEPT line, 1 of 12, is parsed but
# not built), and the encoding of one event inside a batch of 100. Each is the
# median of five repetitions (one alone moves by a third on a busy machine),
# its rate printed as a plain decimal (the CSV may hold 1.2e+06, which bc
# cannot read).
reps=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=csv)
rate_of() {  # rate_of NAME < CSV
  awk -F, -v name="\"$1_median\"" '$1 == name { printf "%.3f\n", $7 }'
}
csv=$("$logread_bench" --benchmark_filter='^BM_ParseAndBuildMixed$' "${reps[@]}" 2>/dev/null)
pb_rate=$(printf '%s\n' "$csv" | rate_of BM_ParseAndBuildMixed)
[ -n "$pb_rate" ] || die "no BM_ParseAndBuildMixed figure from $logread_bench"
pb_us=$(echo "1000000 / $pb_rate" | bc -l)
enc_us=
if [ -x "$event_bench" ]; then
  csv=$("$event_bench" --benchmark_filter='^BM_EncodeBatch100$' "${reps[@]}" 2>/dev/null || true)
  enc_rate=$(printf '%s\n' "$csv" | rate_of BM_EncodeBatch100)
  [ -n "$enc_rate" ] && enc_us=$(echo "1000000 / $enc_rate" | bc -l)
fi

printf 'logread CPU, 200000 lines (%d requests, delivered in %.2f s, %.0f lines/s, peak RSS %d KiB): agent CPU %.2f s (utime + stime) = %.2f us per delivered event; parse + build per line %.3f us (BM_ParseAndBuildMixed, glibc release build; no JSON encoding, and its ACCEPT line, 1 of 12, is parsed but not built): ratio %.1f\n' \
  "$lr_requests" "$lr_secs" "$(echo "200000 / $lr_secs" | bc -l)" "$lr_hwm" "$cpu_s" "$agent_us" "$pb_us" \
  "$(echo "$agent_us / $pb_us" | bc -l)"
if [ -n "$enc_us" ]; then
  printf 'logread CPU with encoding in the baseline: parse + build %.3f us + encode in a batch of 100 %.3f us (BM_EncodeBatch100, a firewall event) = %.3f us per line: ratio %.1f\n' \
    "$pb_us" "$enc_us" "$(echo "$pb_us + $enc_us" | bc -l)" "$(echo "$agent_us / ($pb_us + $enc_us)" | bc -l)"
fi
