#!/usr/bin/env bash
# The agent against OpenWrt's own ubusd, logd and logread (built from source by
# scripts/openwrt-userland.sh), each case in a fresh set of daemons.
#
#   tests/openwrt_logd_test.sh AGENT COLLECTOR [--mipsel AGENT] [--cases 'NAME ...']
#
#   AGENT      the static x86_64 agent (build/static/agents/openwrt/openwrt-agent)
#   COLLECTOR  the local HTTPS collector of the build machine (build/debug/tools/collector)
#   --mipsel   also run the `lines` case with this mipsel agent under
#              qemu-mipsel-static -cpu 24Kc (skipped without qemu-mipsel-static)
#   --cases    the cases to run (default: all of them, in the order below)
#
# Cases (what the collector receives is compared line by line: every line
# exactly once, in the order logd stored it, with its exact fields):
#   lines       every facility at every level, the shapes of OpenWrt's daemons,
#               kernel records (through a FIFO standing in for /proc/kmsg) with
#               the uptime prefix, iptables-style and fw4 firewall lines
#   restarts    logd restarted, then ubusd restarted, while lines keep coming;
#               lines sent while logd is down are refused at the sender
#               (/dev/log stays, bound by nobody: ECONNREFUSED), a line the
#               stopping logd received but never read is nowhere, and the lines
#               the new logd takes before logread -f reconnects by itself
#               (asking for "lines": 0) are only in its ring, which nothing
#               tells the agent to read; none of these is expected, every line
#               a logread -f printed is
#   killed      the agent's logread killed with SIGKILL while lines keep coming
#   burst       20000 lines at once into a 64 KiB ring, the collector answering
#               slowly: what logread printed is what was shipped; logd's
#               memory, the ring's contents and logread's waits are measured
#   late_start  the agent started when the ring already holds lines: it ships
#               only what came after it started
#   acl         ubusd -A with no grant for `nobody`: logread as nobody gets
#               nothing (it waits forever, silent), the agent as nobody ships
#               nothing and must say why in its log; then the grant
#               {"user":"nobody","access":{"log":{"methods":["read"]}}} and
#               `kill -HUP ubusd`: a new logread as nobody gets lines
#   mipsel      the `lines` case with the mipsel agent (needs --mipsel)
#   outage      the collector refuses everything while lines come at 100/s:
#               the agent takes its bound, then ends its logread rather than
#               let logd queue the lines; logd's VmRSS is sampled every
#               second (at most 256 KiB over its level before the outage);
#               afterwards the collector gets the lines up to the bound, then
#               what the ring held, each once and in order, with the gap
#               logged once and counted in the status (LOGD_OUTAGE_SECONDS,
#               default 60, is how long the lines come at 100/s)
#   crash       the agent killed with SIGKILL at 100 lines/s and started
#               again: every line once, in order, but those the collector
#               had after the mark the agent had saved, which may come twice
#   stop_start  the agent stopped (SIGTERM, as procd does) and started again
#               at 100 lines/s: every line exactly once, in order
#   old_mark    a mark file written in the mark's format by this script (as
#               an earlier build wrote it): the agent ships from there
#
# Runs as root. Everything runs in a private mount and PID namespace (unshare):
# a tmpfs on /run, a private /dev (null, zero, random, urandom bound from the
# machine's, plus logd's /dev/log), a FIFO over /proc/kmsg so that logd never
# reads the machine's kernel log, and every process ends with the namespace.
# Exit status: 0 passed, 77 skipped (OpenWrt's userland cannot be built here),
# anything else failed. OPENWRT_LOGD_KEEP=1 keeps the work directory,
# OPENWRT_LOGD_TIMEOUT (seconds, default 900) bounds the whole run and
# OPENWRT_LOGD_TRACE=1 traces the cases' commands with time stamps.

# The cases, and much of what only they use, are called by name ("case_$name").
# shellcheck disable=SC2317
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/.." && pwd)"
all_cases="lines restarts killed burst late_start acl mipsel outage crash stop_start old_mark"

# ---- outside the namespace ----

if [ "${OPENWRT_LOGD_INSIDE:-}" != 1 ]; then
  usage() { echo "usage: $0 AGENT COLLECTOR [--mipsel AGENT] [--cases 'NAME ...']" >&2; exit 2; }
  [ $# -ge 2 ] || usage
  agent="$(readlink -f "$1")" collector="$(readlink -f "$2")"
  shift 2
  mipsel="" cases="$all_cases"
  while (($#)); do
    case "$1" in
      --mipsel) [ $# -ge 2 ] || usage; mipsel="$(readlink -f "$2")"; shift 2 ;;
      --cases) [ $# -ge 2 ] || usage; cases="$2"; shift 2 ;;
      *) usage ;;
    esac
  done
  for c in $cases; do
    [[ " $all_cases " == *" $c "* ]] || { echo "openwrt_logd_test: no case $c ($all_cases)" >&2; exit 2; }
  done
  [ "$(id -u)" = 0 ] || { echo "openwrt_logd_test: needs root (mount namespaces, setpriv)" >&2; exit 1; }
  [ -x "$agent" ] || { echo "openwrt_logd_test: no agent at $agent" >&2; exit 1; }
  [ -x "$collector" ] || { echo "openwrt_logd_test: no collector at $collector" >&2; exit 1; }
  for tool in unshare setpriv mount mkfifo timeout; do
    command -v "$tool" >/dev/null || { echo "openwrt_logd_test: $tool is missing" >&2; exit 1; }
  done
  python=/usr/bin/python3
  [ -x "$python" ] || python="$(command -v python3 || true)"
  [ -n "$python" ] || { echo "openwrt_logd_test: python3 is missing" >&2; exit 1; }
  if ! prefix="$("$source_dir/scripts/openwrt-userland.sh")"; then
    echo "openwrt_logd_test: OpenWrt's userland could not be built (scripts/openwrt-userland.sh); skipped" >&2
    exit 77
  fi
  for prog in sbin/ubusd sbin/logd sbin/logread bin/ubus; do
    [ -x "$prefix/$prog" ] || { echo "openwrt_logd_test: no $prog in $prefix; skipped" >&2; exit 77; }
  done
  work="$(mktemp -d /tmp/openwrt-logd-test.XXXXXX)"
  [ "${OPENWRT_LOGD_KEEP:-}" = 1 ] || trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"  # the acl case runs programs as nobody in it
  echo "openwrt_logd_test: userland $prefix, work directory $work"
  status=0
  # --kill-child: a time-out (or Ctrl-C) that ends unshare ends the namespace's
  # first process, and with it every process in the namespace.
  OPENWRT_LOGD_INSIDE=1 LOGD_TEST_AGENT="$agent" LOGD_TEST_COLLECTOR="$collector" \
    LOGD_TEST_MIPSEL="$mipsel" LOGD_TEST_CASES="$cases" LOGD_TEST_USERLAND="$prefix" \
    LOGD_TEST_WORK="$work" LOGD_TEST_PYTHON="$python" \
    timeout --kill-after=5 "${OPENWRT_LOGD_TIMEOUT:-900}" \
    unshare --mount --propagation private --pid --fork --mount-proc --kill-child \
    "$BASH" "$0" || status=$?
  [ "$status" != 124 ] || echo "openwrt_logd_test: FAIL: timed out after ${OPENWRT_LOGD_TIMEOUT:-900} s" >&2
  [ "${OPENWRT_LOGD_KEEP:-}" != 1 ] || echo "openwrt_logd_test: kept $work"
  exit "$status"
fi

# ---- inside: the first process of a private PID and mount namespace ----

# Everything below mounts over /dev and /run and ends every process it sees:
# only ever as the first process of a namespace of its own.
[ "$$" = 1 ] || { echo "openwrt_logd_test: not the first process of a PID namespace" >&2; exit 1; }
[ -z "${OPENWRT_LOGD_TRACE:-}" ] || { PS4='+ $(date +%T.%N) '; set -x; }
agent="$LOGD_TEST_AGENT" collector="$LOGD_TEST_COLLECTOR" prefix="$LOGD_TEST_USERLAND"
work="$LOGD_TEST_WORK" python="$LOGD_TEST_PYTHON"
lines_py="$here/openwrt/logd_lines.py"
api_key="openwrt-logd-test-key"
agent_id="openwrt-logd-test"

# The machine's /dev, /run and /proc/kmsg are left alone: this namespace gets
# its own, and nothing mounted here is seen outside.
setup_namespace() {
  mount -t tmpfs -o mode=755 tmpfs /run
  [ -L /var/run ] || mount -t tmpfs -o mode=755 tmpfs /var/run
  mkdir -p "$work/hostdev"
  mount --bind /dev "$work/hostdev"
  mount -t tmpfs -o mode=755 tmpfs /dev
  local node
  for node in null zero random urandom; do
    touch "/dev/$node"
    mount --bind "$work/hostdev/$node" "/dev/$node"
  done
  umount -l "$work/hostdev"
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
}

# Ends every process of the namespace but this one (all of them were started
# by this script), and reaps them.
sweep() {
  local d pid
  for d in /proc/[0-9]*; do
    pid="${d#/proc/}"
    [ "$pid" = 1 ] || kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}

# ---- used by the cases (each runs in a subshell in its own directory) ----

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

py() { "$python" "$lines_py" "$@"; }

# Milliseconds since the epoch, without a fork (in $now).
clock() { now="${EPOCHREALTIME//[!0-9]/}"; now=$((now / 1000)); }

# Waits up to $1 seconds for the command "$@" (after $1) to succeed.
wait_until() {
  local seconds="$1" now end
  shift
  clock
  end=$((now + seconds * 1000))
  while ((now < end)); do
    "$@" 2>/dev/null && return 0
    sleep 0.05
    clock
  done
  return 1
}

# A fresh FIFO over /proc/kmsg, held open by a process that never reads it, so
# that logd's reads find "nothing yet" rather than the end.
setup_kmsg() {
  umount /proc/kmsg 2>/dev/null || true
  mkfifo kmsg
  mount --bind "$PWD/kmsg" /proc/kmsg
  sleep 100000 <>"$PWD/kmsg" >/dev/null 2>&1 &
  # Held before logd opens it: a FIFO without a writer reads as its end, and
  # logd would stop reading it for good.
  local holder=$!
  wait_until 5 fifo_held "$holder" || fail "nothing holds the FIFO over /proc/kmsg"
}

fifo_held() { [ "$(readlink "/proc/$1/fd/0")" = "$PWD/kmsg" ]; }

ubus_acl_dir=""
start_ubusd() {
  [ -n "$ubus_acl_dir" ] || { ubus_acl_dir="$PWD/acl"; mkdir -p "$ubus_acl_dir"; }
  "$prefix/sbin/ubusd" -A "$ubus_acl_dir" >>ubusd.log 2>&1 &
  ubusd_pid=$!
  wait_until 5 test -S /var/run/ubus/ubus.sock || fail "ubusd made no /var/run/ubus/ubus.sock"
}

logd_registered() { "$prefix/bin/ubus" -t 1 list log | grep -qx log; }

start_logd() {
  "$prefix/sbin/logd" -S 64 >>logd.log 2>&1 &
  logd_pid=$!
  wait_until 5 test -S /dev/log || fail "logd made no /dev/log"
  wait_until 10 logd_registered || fail "logd's log object did not appear on ubus"
}

gone() { ! kill -0 "$1" 2>/dev/null; }

# Ends pid $1 with SIGTERM (SIGKILL after 5 s) and reaps it.
stop_pid() {
  local pid="$1"
  kill -TERM "$pid" 2>/dev/null || return 0
  wait_until 5 gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

start_daemons() {
  setup_kmsg
  start_ubusd
  start_logd
}

# A second `logread -f`, writing what it prints to witness.txt.
start_witness() {
  "$prefix/sbin/logread" -f >witness.txt 2>witness.err &
  witness_pid=$!
}

start_collector() {
  "$collector" --listen 127.0.0.1:0 --api-key "$api_key" --write-ca ca.pem --raw raw.txt --quiet \
    "$@" >collector.out 2>collector.err &
  wait_until 20 grep -q '^listening on ' collector.out || fail "the collector did not start: $(cat collector.err)"
  collector_url="$(sed -n 's/^listening on //p' collector.out | head -n1)"
  touch raw.txt
}

write_config() { # [batch size]
  cat >agent.json <<JSON
{"server_url": "$collector_url", "api_key": "$api_key", "agent_id": "$agent_id",
 "ca_cert_path": "$PWD/ca.pem", "batch_size": ${1:-100}, "batch_interval_seconds": 1,
 "heartbeat_interval_seconds": 3600, "enable_logread": true, "suricata_eve_path": "",
 "logread_fw4_verdicts": true, "logread_skip_fw_accept": false,
 "logread_mark_path": "${mark_path:-}"}
JSON
  chmod 600 agent.json
}

# Starts the agent with OpenWrt's logread first on PATH; "$@" is a command
# prefix (an emulator, setpriv).
start_agent() {
  env PATH="$prefix/sbin:$prefix/bin:$PATH" "$@" "$agent" -config "$PWD/agent.json" \
    -state "${state_path:-$PWD/state.json}" >agent.out 2>agent.err &
  agent_pid=$!
  wait_until 60 grep -q 'openwrt-agent started' agent.out ||
    fail "the agent did not start: $(cat agent.out agent.err)"
}

# The pid of the agent's logread, or nothing.
agent_logread() {
  local d stat
  for d in /proc/[0-9]*; do
    stat="$(cat "$d/stat" 2>/dev/null)" || continue
    # "pid (comm) state ppid ..."
    [[ "$stat" =~ ^[0-9]+\ \(logread\)\ .\ ([0-9]+)\  ]] || continue
    [ "${BASH_REMATCH[1]}" = "$agent_pid" ] && { echo "${d#/proc/}"; return 0; }
  done
  return 1
}

# Sends probe lines until one reaches the collector (and the witness, if
# any): from then on the agent's logread and the witness are connected.
probes=0
wait_ready() {
  local now end
  clock
  end=$((now + 30000))
  while ((now < end)); do
    py probe "$probes"
    probes=$((probes + 1))
    sleep 0.2
    if grep -q '#probe-' raw.txt && { [ -z "${witness_pid:-}" ] || grep -q '#probe-' witness.txt; }; then
      return 0
    fi
    clock
  done
  fail "no probe line reached the collector in 30 s; agent log: $(cat agent.out)"
}

# Ends the streamer $1 (the lines it sent to logd are in sent.log) and sets
# `sent` to the number logd took; a line logd refused fails the case.
end_stream() {
  touch stop
  wait "$1"
  sent="$(grep -c '^ok ' sent.log || true)"
  if grep -v '^ok ' sent.log; then fail "logd refused lines"; fi
}

# The number of distinct lines of case $1 the collector has.
shipped_count() { { grep -o "#$1-[0-9]*" raw.txt || true; } | sort -u | wc -l; }

# Waits up to $3 seconds until $2 distinct lines of case $1 arrived, then
# until nothing more arrives for 2 s (so that a line shipped twice shows).
wait_shipped() {
  local case="$1" want="$2" seconds="$3" now end size last=-1 still
  clock
  end=$((now + seconds * 1000))
  while ((now < end)) && [ "$(shipped_count "$case")" -lt "$want" ]; do
    sleep 0.25
    clock
  done
  end=$((now + 30000))
  while ((now < end)); do
    size="$(stat -c %s raw.txt)"
    if [ "$size" != "$last" ]; then last="$size" still=$((now + 2000)); fi
    ((now < still)) || break
    sleep 0.1
    clock
  done
}

# Compares what the collector received with expect.jsonl.
check() { # extra arguments for logd_lines.py check
  py check raw.txt expect.jsonl --agent-id "$agent_id" --allow probe "$@" ||
    fail "what the collector received differs (above); agent log:
$(sed 's/^/  /' agent.out)"
}

agent_log_lines() { # pattern
  grep -E "$1" agent.out | sed 's/^/  agent: /' || true
}

ms_now() { local now; clock; echo "$now"; }

# ---- the cases ----

case_lines() {
  local runner=("$@")
  start_daemons
  start_collector
  write_config
  start_witness
  start_agent ${runner[@]+"${runner[@]}"}
  wait_ready
  local child
  child="$(agent_logread)" || fail "the agent runs no logread"
  [ "$(readlink "/proc/$child/exe")" = "$prefix/sbin/logread" ] ||
    fail "the agent's logread is $(readlink "/proc/$child/exe"), not OpenWrt's $prefix/sbin/logread"
  py table plan.jsonl expect.jsonl
  py send plan.jsonl sent.log
  local n
  n="$(wc -l <expect.jsonl)"
  grep -v '^ok ' sent.log && fail "logd refused lines of the table"
  wait_shipped lines "$n" 30
  check --witness witness.txt --fw-report fw.txt
  if [ ${#runner[@]} = 0 ]; then
    echo "firewall fields as the parser produces them (asserted: the iptables-style lines' fields; fw_action, fw_zone, fw_direction of \"drop wan in:\"):"
    sed 's/^/  /' fw.txt
  fi
  echo "all $n lines shipped once, in order, fields as expected"
}

case_restarts() {
  start_daemons
  start_collector
  write_config
  start_witness
  # A second witness that asks for the ring's last 1000 lines: logread sends
  # the same request again when it reconnects to a restarted logd.
  "$prefix/sbin/logread" -f -l 1000 >witness-l.txt 2>witness-l.err &
  start_agent
  wait_ready
  py stream restarts sent.log --interval 0.02 --stop stop &
  local streamer=$! t0 down_ms
  sleep 1.5
  echo "logd restarted (SIGTERM, 1 s down)"
  t0="$(ms_now)"
  stop_pid "$logd_pid"
  sleep 1
  start_logd
  down_ms=$(($(ms_now) - t0))
  sleep 3
  echo "ubusd restarted (SIGTERM, 1 s down)"
  stop_pid "$ubusd_pid"
  sleep 1
  start_ubusd
  wait_until 10 logd_registered || fail "logd did not come back on the new ubusd"
  sleep 4
  touch stop
  wait "$streamer"
  local sent refused
  sent="$(grep -c '^ok ' sent.log || true)"
  refused="$(grep -vc '^ok ' sent.log || true)"
  echo "sent $sent lines; refused at the sender while logd was down ($down_ms ms): $refused"
  local err
  awk '$1 != "ok" { print $1 }' sent.log | sort -u | while read -r err; do
    echo "  $err: $(awk -v e="$err" '$1 == e { print "#restarts-" $2 }' sent.log | py runs)"
  done
  # Where the lines that logd accepted can be found: what a logread -f of
  # its own printed across both restarts, and what the new logd's ring holds.
  sleep 1
  "$prefix/sbin/logread" >ring.txt
  awk '$1 == "ok" { print "#restarts-" $2 }' sent.log | sort >accepted.keys
  grep -o '#restarts-[0-9]*' witness.txt | sort -u >witness.keys || true
  grep -o '#restarts-[0-9]*' ring.txt | sort -u >ring.keys || true
  comm -23 accepted.keys witness.keys >witness-missing.keys
  echo "the witness logread -f lacks $(wc -l <witness-missing.keys) accepted lines: $(py runs <witness-missing.keys)"
  echo "  of which logd's ring holds $(comm -12 witness-missing.keys ring.keys | wc -l): $(comm -12 witness-missing.keys ring.keys | py runs)"
  if [ -s witness-missing.keys ]; then
    # logread -f reconnects to the new logd by itself, once a second, and
    # asks it for "lines": 0; what the new logd takes before that is only in
    # its ring. The agent's logread -f does not end, so nothing tells the
    # agent to ask for the ring: these lines are not expected of it.
    echo "  (lines the new logd took before logread -f reconnected: logread reconnects by itself"
    echo "   and asks for \"lines\": 0, so they are only in the ring; the agent's logread does not end)"
  fi
  grep -o '#restarts-[0-9]*' witness-l.txt | sort >witness-l.all || true
  echo "a logread -f -l 1000 lacks $(comm -23 accepted.keys witness-l.all | wc -l) accepted lines ($(comm -23 accepted.keys witness-l.all | py runs)), printed $(uniq -d witness-l.all | wc -l) lines twice"
  # A line the old logd received but had not read when it stopped is nowhere:
  # nobody can ship it, so it is not expected (the sender saw no error).
  cat witness.keys ring.keys witness-l.all | sort -u >found.keys
  comm -23 accepted.keys found.keys >nowhere.keys
  [ ! -s nowhere.keys ] || echo "accepted by logd's socket but lost with the stopping logd: $(py runs <nowhere.keys)"
  # What the agent must ship: every line its logread -f could print.
  sort -u nowhere.keys witness-missing.keys >excluded.keys
  wait_shipped restarts "$((sent - $(wc -l <excluded.keys)))" 20
  py expect-sent restarts sent.log expect.jsonl --exclude excluded.keys
  agent_log_lines 'logread'
  check
  echo "every line a logread -f printed shipped once, in order"
}

case_killed() {
  start_daemons
  start_collector
  write_config
  start_agent
  wait_ready
  py stream killed sent.log --interval 0.02 --stop stop &
  local streamer=$! child next t0 took
  sleep 1.5
  child="$(agent_logread)" || fail "the agent runs no logread"
  local first_args
  first_args="$(tr '\0' ' ' <"/proc/$child/cmdline")"
  t0="$(ms_now)"
  kill -KILL "$child"
  wait_until 15 logread_replaced "$child" ||
    fail "the agent did not start logread again within 15 s"
  took=$(($(ms_now) - t0))
  next="$(agent_logread)"
  echo "logread $child (${first_args% }) killed; logread $next ($(tr '\0' ' ' <"/proc/$next/cmdline" | sed 's/ $//'))" \
    "started after $took ms"
  sleep 3
  local sent
  end_stream "$streamer"
  echo "sent $sent lines"
  py expect-sent killed sent.log expect.jsonl
  wait_shipped killed "$sent" 20
  agent_log_lines 'logread'
  grep -q 'logread: exited (signal: killed); restarting in 1s' agent.out ||
    fail "the agent did not log the end of its logread and the 1 s wait"
  check
  echo "every line shipped once, in order, across the kill"
}

# Whether the agent runs a logread other than pid $1.
logread_replaced() {
  local now
  now="$(agent_logread)" && [ "$now" != "$1" ]
}

vm_kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"; }

case_burst() {
  local total=20000 delay=300
  start_daemons
  start_collector --delay-ms "$delay"
  write_config 200
  start_witness
  start_agent
  wait_ready
  local child rss0 t0 sent_ms
  child="$(agent_logread)" || fail "the agent runs no logread"
  rss0="$(vm_kib "$logd_pid" VmRSS)"
  t0="$(ms_now)"
  py stream burst sent.log --count "$total" --interval 0
  sent_ms=$(($(ms_now) - t0))
  # While the agent works through it: logd's memory, where its logread waits.
  local rss peak=0 wchan waits=0 samples=0 witnessed now end next_count=0
  clock
  end=$((now + 90000))
  while ((now < end)); do
    rss="$(vm_kib "$logd_pid" VmRSS)"
    ((rss > peak)) && peak=$rss
    wchan="$(cat "/proc/$child/wchan" 2>/dev/null || true)"
    samples=$((samples + 1))
    [[ "$wchan" == *pipe_write* ]] && waits=$((waits + 1))
    if ((now >= next_count)); then
      [ "$(shipped_count burst)" -ge "$total" ] && break
      next_count=$((now + 1000))
    fi
    sleep 0.1
    clock
  done
  local ship_ms=$(($(ms_now) - t0))
  witnessed="$(grep -c '#burst-' witness.txt || true)"
  py expect-witness burst witness.txt expect.jsonl
  wait_shipped burst "$witnessed" 30
  local ring ring_first hwm
  "$prefix/sbin/logread" >ring.txt
  ring="$(grep -c '#burst-' ring.txt || true)"
  ring_first="$(grep -o -m1 '#burst-[0-9]*' ring.txt || true)"
  hwm="$(vm_kib "$logd_pid" VmHWM)"
  echo "burst: $(grep -c '^ok ' sent.log) of $total lines sent in $sent_ms ms (refused: $(grep -vc '^ok ' sent.log || true))"
  echo "  the witness logread -f printed $witnessed (logd dropped $((total - witnessed)) for a fast reader)"
  echo "  the agent shipped $(shipped_count burst) distinct lines, all by $ship_ms ms after the burst began"
  echo "  logd VmRSS ${rss0} KiB before, peak ${peak} KiB while the agent's logread lagged (VmHWM ${hwm} KiB)"
  echo "  the agent's logread was blocked writing to the agent's pipe in $waits of $samples samples taken over $((ship_ms - sent_ms)) ms"
  echo "  the 64 KiB ring holds the last $ring burst lines afterwards (from ${ring_first#\#})"
  [ "$(agent_logread)" = "$child" ] || fail "the agent's logread changed during the burst (logd disconnected it?)"
  agent_log_lines 'logread|stop taking|bound'
  check --witness witness.txt
  echo "every line logread printed was shipped once, in order; logread was never disconnected"
}

case_late_start() {
  start_daemons
  start_collector
  write_config
  py stream before sent-before.log --count 40 --interval 0
  grep -v '^ok ' sent-before.log && fail "logd refused lines"
  start_agent
  wait_ready
  py stream after sent.log --count 40 --interval 0.01
  py expect-sent after sent.log expect.jsonl
  wait_shipped after 40 20
  check
  echo "none of the 40 lines from before the start shipped; the 40 after it shipped once, in order"
}

# Failures that do not stop a case from going on to its other checks.
problems=()
problem() {
  echo "FAIL: $*" >&2
  problems+=("$*")
}

case_acl() {
  local nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups) i
  mkdir -p acl && chmod 755 acl
  ubus_acl_dir="$PWD/acl"
  start_daemons
  start_collector
  mkdir -m 755 home && chown nobody:nogroup home
  chmod 644 ca.pem
  write_config
  chown nobody:nogroup agent.json
  state_path="$PWD/home/state.json"

  # No grant: ubusd hides the log object from nobody. logread's lookup of
  # "log" then succeeds with no object, its "read" goes to object 0 and is
  # answered "not found", and it waits for a stream that never comes (the
  # one-shot logread likewise, for an answer).
  "${nobody[@]}" "$prefix/sbin/logread" -f >denied.out 2>denied.err &
  local denied=$! oneshot=0 now start end waited
  timeout 5 "${nobody[@]}" "$prefix/sbin/logread" >oneshot.out 2>oneshot.err &
  local oneshot_pid=$!
  start_agent "${nobody[@]}"
  # Up to 15 s for the agent to say something about its logread.
  clock
  start=$now end=$((now + 15000))
  while ((now < end)); do
    py probe "$probes"
    probes=$((probes + 1))
    sleep 0.5
    clock
    grep -q 'logread:' agent.out && ((now - start > 3000)) && break
  done
  waited=$(((now - start) / 1000))
  wait "$oneshot_pid" || oneshot=$?
  local state=running
  kill -0 "$denied" 2>/dev/null || { wait "$denied" && state="exit status 0" || state="exit status $?"; }
  echo "no grant for nobody:"
  echo "  logread (one-shot) as nobody: $([ "$oneshot" = 124 ] && echo "still running after 5 s" || echo "exit status $oneshot"), $(wc -l <oneshot.out) lines printed, $(wc -c <oneshot.err) bytes on stderr"
  echo "  logread -f as nobody after $waited s: $state, $(wc -l <denied.out) lines printed, $(wc -c <denied.err) bytes on stderr"
  cat denied.err oneshot.err | sed 's/^/    stderr: /'
  [ ! -s denied.out ] || problem "logread as nobody printed lines without a grant"
  grep -q '#probe-' raw.txt && problem "the agent as nobody shipped lines without a grant"
  echo "  the agent as nobody logged in $waited s:"
  sed 's/^/    agent: /' agent.out
  grep -q 'logread:' agent.out ||
    problem "the agent logged nothing about logread in $waited s although its logread (as nobody, no ubus grant for log.read) gets no lines and never will"

  # The grant, loaded the way OpenWrt reloads ACL files.
  printf '%s\n' '{"user":"nobody","access":{"log":{"methods":["read"]}}}' >acl/logread-nobody.json
  chmod 644 acl/logread-nobody.json
  kill -HUP "$ubusd_pid"
  "${nobody[@]}" "$prefix/sbin/logread" -f >granted.out 2>granted.err &
  for ((i = 0; i < 16; i++)); do
    py probe "$probes"
    probes=$((probes + 1))
    sleep 0.5
    grep -q '#probe-' granted.out && grep -q '#probe-' raw.txt && break
  done
  echo "with the grant and ubusd reloaded (SIGHUP), after $(((i + 1) / 2)) s:"
  echo "  a new logread -f as nobody printed $(grep -c '#probe-' granted.out || true) probe lines"
  echo "  the logread -f started before the grant printed $(grep -c '#probe-' denied.out || true) and is $(kill -0 "$denied" 2>/dev/null && echo running || echo gone)"
  echo "  the agent as nobody shipped $(shipped_count probe) probe lines"
  sed 's/^/    agent: /' agent.out
  grep -q '#probe-' granted.out || problem "logread as nobody got no lines with the grant: $(cat granted.err)"
  # Not asserted: whether the agent should start logread again by itself here.
  grep -q '#probe-' raw.txt ||
    echo "NOTE: the agent as nobody shipped nothing in 8 s after the grant was loaded: the logread it started before the grant waits forever"
  ((${#problems[@]} == 0)) || exit 1
}

case_mipsel() {
  local emulator
  emulator="$(command -v qemu-mipsel-static || true)"
  [ -n "${LOGD_TEST_MIPSEL:-}" ] || { echo "no --mipsel agent given; skipped"; exit 77; }
  [ -x "$LOGD_TEST_MIPSEL" ] || { echo "no mipsel agent at $LOGD_TEST_MIPSEL; skipped"; exit 77; }
  [ -n "$emulator" ] || { echo "no qemu-mipsel-static; skipped"; exit 77; }
  agent="$LOGD_TEST_MIPSEL"
  case_lines "$emulator" -cpu 24Kc
}

# The logd figure the outage case samples.
logd_rss() { vm_kib "$logd_pid" VmRSS; }

# A counter of the agent's status file (its "logread" member), or nothing.
status_counter() { # name
  "$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["logread"][sys.argv[2]])' \
    status.json "$1" 2>/dev/null
}
status_counter_is() { [ "$(status_counter "$1")" = "$2" ]; }

case_outage() {
  local seconds="${LOGD_OUTAGE_SECONDS:-60}" bound=10000
  start_daemons
  start_collector --fail-while-exists "$PWD/down"
  mark_path="$PWD/logread.mark"
  write_config
  start_agent
  wait_ready
  # The ring filled once, so that its pages count in the level before.
  py stream warm sent-warm.log --count 1000 --interval 0
  wait_shipped warm 1000 30
  sleep 2
  local rss0 rss peak=0 samples=0 now end t0 took
  rss0="$(logd_rss)"
  touch down
  # The bound at 1000 lines a second (as fast as logread keeps up with),
  # then 100 lines a second for the outage.
  py stream outage sent.log --count "$bound" --interval 0.001
  py stream outage sent-slow.log --interval 0.01 --stop stop --from "$bound" &
  local streamer=$!
  # (Sampled all the same when the agent does not end it, for the figure.)
  local ended=1
  wait_until 60 grep -q 'logread: delivery has had no room for 5s' agent.out || ended=0
  local rss_stall
  rss_stall="$(logd_rss)"
  clock
  t0=$now end=$((now + seconds * 1000))
  while ((now < end)); do
    rss="$(logd_rss)"
    ((rss > peak)) && peak=$rss
    samples=$((samples + 1))
    sleep 1
    clock
  done
  took=$(((now - t0) / 1000))
  rm -f down
  echo "outage: logd VmRSS $rss0 KiB before, $rss_stall KiB as the agent ended its logread," \
    "at most $peak KiB in $samples samples over $took s at 100 lines/s" \
    "(+$((peak - rss0)) KiB; VmHWM $(vm_kib "$logd_pid" VmHWM) KiB)"
  ((ended)) || fail "the agent did not end its logread during the outage: $(grep -v 'send failed' agent.out)"
  # The collector is back (after the agent's back-off, up to 60 s): what was
  # taken, then the ring, then new lines.
  wait_until 150 grep -q "logread: the last line read before the restart is not in logd's buffer" agent.out ||
    fail "no gap was logged: $(cat agent.out)"
  sleep 3
  touch stop
  wait "$streamer"
  cat sent.log sent-slow.log >sent-all.log
  grep -v '^ok ' sent-all.log && fail "logd refused lines"
  local last
  last="$(awk 'END { print $2 }' sent-all.log)"
  wait_shipped outage 1 30
  wait_until 60 grep -q "#outage-$last\b" raw.txt || fail "the last line, outage-$last, did not arrive"
  wait_shipped outage 1 10
  local first resume got_last
  read -r first resume got_last < <(py gap expect.jsonl raw.txt outage)
  echo "shipped outage-0..$((first - 1)), then outage-$resume..$got_last: the gap is outage-$first..$((resume - 1))"
  agent_log_lines 'logread|behind|caught up'
  [ "$got_last" = "$last" ] || fail "the last line shipped is outage-$got_last, not outage-$last"
  ((first >= bound)) || fail "only $first lines before the gap, fewer than the bound ($bound)"
  [ "$resume" != none ] && ((resume > first)) || fail "no gap although the ring wrapped"
  (("$(grep -c "logread: the last line read before the restart" agent.out)" == 1)) ||
    fail "the gap was logged more than once"
  wait_until 15 status_counter_is gaps 1 || fail "the status counts $(status_counter gaps) gaps, not 1"
  check --allow warm
  ((peak - rss0 <= 256)) || fail "logd grew by $((peak - rss0)) KiB during the outage (at most 256)"
  echo "logd stayed within 256 KiB of its level; every line taken or held by the ring shipped once, in order; the gap logged and counted once"
}

# Starts the agent again after its end, with the same files.
restart_agent_after() { # how (KILL or TERM)
  local old="$agent_pid"
  kill -"$1" "$old"
  wait "$old" 2>/dev/null || true
  cp raw.txt "raw-at-$1.txt"
  cp logread.mark "mark-at-$1.txt" 2>/dev/null || : >"mark-at-$1.txt"
  mv agent.out "agent-before-$1.out"
  sleep 1
  start_agent
}

# The crash and stop_start cases: lines at 100/s, the agent ended by
# signal $1 and started again; a witness logread -f sees every line.
restart_case() { # signal case
  local sig="$1" case="$2"
  start_daemons
  start_collector
  mark_path="$PWD/logread.mark"
  write_config 20
  start_witness
  start_agent
  wait_ready
  py stream "$case" sent.log --interval 0.01 --stop stop &
  local streamer=$!
  sleep 3
  restart_agent_after "$sig"
  sleep 3
  local sent
  end_stream "$streamer"
  py expect-sent "$case" sent.log expect.jsonl
  wait_shipped "$case" "$sent" 30
  echo "sent $sent lines at 100/s; the agent ended with SIG$sig after 3 s and started again 1 s later"
  echo "  its mark then: $(tail -n 1 "mark-at-$sig.txt")"
  sed 's/^/  agent before: /' "agent-before-$sig.out" | grep logread || true
  agent_log_lines 'logread'
  if grep -q "logread: the last line read before the restart" agent.out; then fail "a gap was logged"; fi
}

case_crash() {
  restart_case KILL crash
  # Shipped twice at most: what the collector had accepted after the mark.
  py after-mark mark-at-KILL.txt witness.txt raw-at-KILL.txt >may-repeat.keys
  echo "  lines the collector had beyond the mark when the agent died: $(sed "s/^/#/" may-repeat.keys | py runs)"
  check --may-repeat may-repeat.keys
  echo "every line shipped, in order; only lines past the saved mark came twice"
}

case_stop_start() {
  restart_case TERM stop_start
  check
  echo "every line shipped exactly once, in order, across the stop and the start"
}

case_old_mark() {
  start_daemons
  start_collector
  mark_path="$PWD/logread.mark"
  write_config
  py stream before sent-before.log --count 40 --interval 0
  grep -v '^ok ' sent-before.log && fail "logd refused lines"
  sleep 0.5
  "$prefix/sbin/logread" >ring.txt
  # The mark an earlier build left after before-29: 30..39 are new to it.
  py mark ring.txt before-29 logread.mark
  sed 's/^/  mark: /' logread.mark
  awk '$2 >= 30' sent-before.log >sent.log
  start_agent
  wait_ready
  py stream before sent-after.log --count 20 --interval 0.01 --from 40
  cat sent-after.log >>sent.log
  py expect-sent before sent.log expect.jsonl
  wait_shipped before 30 20
  agent_log_lines 'logread'
  if grep -q "logread: the last line read before the restart" agent.out; then fail "a gap was logged"; fi
  check
  echo "the mark of the earlier build was found: before-30..59 shipped once, in order, nothing before"
}

# ---- running them ----

setup_namespace
declare -A limits=([lines]=60 [restarts]=60 [killed]=45 [burst]=120 [late_start]=45 [acl]=90 [mipsel]=90
  [outage]=$((${LOGD_OUTAGE_SECONDS:-60} + 300)) [crash]=90 [stop_start]=90 [old_mark]=60)
declare -a summary=()
failed=0
for name in $LOGD_TEST_CASES; do
  dir="$work/$name"
  mkdir -p "$dir"
  echo "=== $name"
  started=$SECONDS
  (
    # A command that fails where nothing checks it ends the case: say which.
    set -E
    trap 'echo "FAIL: $name: \"$BASH_COMMAND\" failed (status $?, line $LINENO)" >&2' ERR
    cd "$dir"
    "case_$name"
  ) &
  case_pid=$!
  (sleep "${limits[$name]}" && echo "FAIL: $name timed out after ${limits[$name]} s" >&2 &&
    kill -TERM "$case_pid") 2>/dev/null &
  dog=$!
  rc=0
  wait "$case_pid" || rc=$?
  { kill -KILL "$dog" && wait "$dog"; } 2>/dev/null || true
  sweep
  took=$((SECONDS - started))
  case "$rc" in
    0) summary+=("$name ok (${took} s)") ;;
    77) summary+=("$name skipped") ;;
    *) summary+=("$name FAILED (${took} s)"); failed=1 ;;
  esac
  echo "--- $name: ${summary[-1]#"$name "}"
done
umount /proc/kmsg 2>/dev/null || true
echo "openwrt_logd_test: ${summary[*]}"
exit "$failed"
