#!/usr/bin/env bash
# Checks of the statically linked agent as it is shipped to a router.
#
#   static_test.sh CHECK --agent BIN --collector BIN [--emulator 'QEMU [ARGS]']
#
# CHECK is one of
#   linkage     `file` says the binary is statically linked and stripped, it has
#               no program interpreter, and it runs (-h); a MIPS binary is
#               soft-float (`readelf -A`); prints its size
#   timezone    a POSIX TZ string such as OpenWrt keeps in /etc/TZ
#               ('CET-1CEST,M3.5.0,M10.5.0/3') sets the local time of the log
#               lines, with no time-zone database (in an empty root when run as root)
#   smoke       against the local collector over HTTPS, with a fake `logread`
#               first on PATH and an EVE file holding one alert: the logread
#               line, the alert and a heartbeat arrive; SIGTERM ends it with 0
#   init        (root only) the OpenWrt init script (packaging/openwrt) run on
#               OpenWrt's own shell layer in a staged root
#               (tests/init_script_harness.sh), configured with uci (enabled,
#               its own config_file, state_file elsewhere, the system's time
#               zone): procd's instance has the command, TZ from the system's
#               UCI, respawn, the log to syslog, the service user; the config
#               file is passed on as it is, 0600 in a 0700 directory; the agent
#               started that way logs in that zone, and with an undeliverable
#               batch pending it ends within the script's term_timeout after
#               SIGTERM
#   memory      (not a ctest test; a measurement) peak resident memory (VmHWM)
#               idle, under the demo's load (scripts/demo.sh's inputs and
#               settings), and after a burst of 20000 log lines and 20000 alerts.
#               Under an emulator the figures include the emulator itself.
#   empty_root  (root only) the binary alone in an empty root with its config,
#               a CA file and an /etc/hosts naming collector.test: it resolves
#               the name and delivers a heartbeat and an alert
#
# BIN may be a foreign binary (mipsel, mips): --emulator runs it, with the
# emulator's arguments after it (qemu-mipsel-static -cpu 24Kc: a CPU without an
# FPU, like the routers').
# The collector is always a program of the build machine. Exit status 77 means
# skipped.
set -euo pipefail

check="${1:-}"
shift || true
agent="" collector="" emulator=""
while (($#)); do
  case "$1" in
    --agent) agent="$2"; shift 2 ;;
    --collector) collector="$2"; shift 2 ;;
    --emulator) emulator="$2"; shift 2 ;;
    *) echo "static_test: unknown argument $1" >&2; exit 2 ;;
  esac
done
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
[ -n "$agent" ] || { echo "static_test: --agent is required" >&2; exit 2; }
agent="$(readlink -f "$agent")"
[ -x "$agent" ] || { echo "static_test: no agent binary at $agent" >&2; exit 1; }

work="$(mktemp -d /tmp/agent-static-test.XXXXXX)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [ -s "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

# The command that runs the agent (through the emulator for a foreign binary).
# Used as a simple command, so that a background job's $! is the agent itself.
emulator_cmd=()
if [ -n "$emulator" ]; then read -ra emulator_cmd <<<"$emulator"; fi
agent_cmd=(${emulator_cmd[@]+"${emulator_cmd[@]}"} "$agent")
chroot_cmd="$(command -v chroot || true)"

# Waits up to $2 seconds until file $1 holds a line matching the regex $3.
wait_for() {
  local file="$1" seconds="$2" regex="$3" i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -Eq -- "$regex" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Starts the collector (extra options in "$@"); sets collector_url.
start_collector() {
  [ -n "$collector" ] || { echo "static_test: --collector is required" >&2; exit 2; }
  [ -x "$collector" ] || fail "no collector binary at $collector (build it for the build machine: cmake --build --preset debug --target collector)"
  "$collector" --listen 127.0.0.1:0 --api-key static-test-key "$@" >"$work/collector.out" 2>"$work/collector.err" &
  pids+=($!)
  wait_for "$work/collector.out" 20 '^listening on ' || fail "the collector did not start"
  collector_url="$(sed -n 's/^listening on //p' "$work/collector.out" | head -n1)"
}

# Sends SIGTERM to pid $1 and expects exit status 0 within $2 seconds.
stop_agent() {
  local pid="$1" seconds="$2" i status
  kill -TERM "$pid"
  for ((i = 0; i < seconds * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "the agent still runs ${seconds}s after SIGTERM"
  status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "the agent exited with status $status after SIGTERM"
}

# A Suricata alert line with a recognisable signature id.
alert_line() {
  printf '%s\n' '{"timestamp":"2026-12-14T09:12:02.123456+0100","flow_id":1401234567890999,"in_iface":"br-lan","event_type":"alert","src_ip":"192.168.1.143","src_port":49822,"dest_ip":"203.0.113.80","dest_port":443,"proto":"TCP","app_proto":"tls","alert":{"action":"allowed","gid":1,"signature_id":9912345,"rev":1,"signature":"STATIC TEST alert","category":"Test","severity":2,"metadata":{"mitre_tactic_id":["TA0011"],"mitre_tactic_name":["Command_And_Control"],"mitre_technique_id":["T1219"],"mitre_technique_name":["Remote_Access_Software"]}}}'
}

check_linkage() {
  local desc size
  desc="$(file -b "$agent")"
  echo "file: $desc"
  [[ "$desc" == *"statically linked"* ]] || fail "not statically linked: $desc"
  [[ "$desc" == *", stripped"* ]] || fail "not stripped: $desc"
  if readelf -l "$agent" | grep -q 'INTERP'; then fail "the binary asks for a program interpreter"; fi
  if readelf -d "$agent" 2>/dev/null | grep -q 'NEEDED'; then fail "the binary needs shared libraries"; fi
  if readelf -h "$agent" | grep -q 'Machine:.*MIPS'; then
    # The routers have no FPU and their kernels no FPU emulator: one
    # hard-float instruction kills the process.
    local fp
    fp="$(readelf -A "$agent" | sed -n 's/^ *FP ABI: *//p')"
    echo "FP ABI: $fp"
    [[ "$fp" == "Soft float" ]] || fail "not a soft-float executable (FP ABI: ${fp:-none})"
  fi
  size="$(stat -c %s "$agent")"
  echo "size: $size bytes ($((size / 1024)) KiB)"
  "${agent_cmd[@]}" -h >"$work/help.out" 2>"$work/help.err" || fail "-h did not exit with 0"
  grep -q -- '-config string' "$work/help.err" || fail "-h printed no usage"
}

# The log prefix of the agent's fatal start-up line under TZ="$1", run by "$2..."
# (a command prefix such as "chroot DIR"); checked against date(1) in that zone.
expect_local_time() {
  local tz="$1"; shift
  local before after line prefix s ok=0
  before="$(date +%s)"
  # A missing config file: one log line, exit status 1.
  line="$(env -i TZ="$tz" "$@" -config /nonexistent/agent.json 2>&1 || true)"
  after="$(date +%s)"
  [[ "$line" =~ ^([0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2})\ config\ error: ]] ||
    fail "unexpected output under TZ=$tz: $line"
  prefix="${BASH_REMATCH[1]}"
  for ((s = before; s <= after; s++)); do
    [ "$prefix" = "$(TZ="$tz" date -d "@$s" '+%Y/%m/%d %H:%M:%S')" ] && ok=1
  done
  ((ok)) || fail "TZ=$tz: the log says $prefix, local time was $(TZ="$tz" date -d "@$after" '+%Y/%m/%d %H:%M:%S')"
  echo "TZ=$tz: $line"
}

check_timezone() {
  local zones=('CET-1CEST,M3.5.0,M10.5.0/3' 'UTC0' '<+0545>-5:45' 'NZST-12NZDT,M9.5.0,M4.1.0/3')
  local run=() tz
  if [ "$(id -u)" = 0 ]; then
    # Only the binary in the root: no /usr/share/zoneinfo, no /etc/localtime.
    mkdir -p "$work/root"
    cp "$agent" "$work/root/openwrt-agent"
    if [ -n "$emulator" ]; then
      cp "$(readlink -f "${emulator_cmd[0]}")" "$work/root/emulator"
      run=("$chroot_cmd" "$work/root" /emulator "${emulator_cmd[@]:1}" /openwrt-agent)
    else
      run=("$chroot_cmd" "$work/root" /openwrt-agent)
    fi
    echo "empty root: $(cd "$work/root" && find . -mindepth 1 | sort | tr '\n' ' ')"
  else
    run=("${agent_cmd[@]}")
  fi
  for tz in "${zones[@]}"; do
    expect_local_time "$tz" "${run[@]}"
  done
  # The zones above differ from one another at every time of the year; make
  # sure the agent did not print the same time for all of them.
  local cet utc
  cet="$(env -i TZ='CET-1CEST,M3.5.0,M10.5.0/3' "${run[@]}" -config /nonexistent 2>&1 | cut -c12-13 || true)"
  utc="$(env -i TZ=UTC0 "${run[@]}" -config /nonexistent 2>&1 | cut -c12-13 || true)"
  [ "$cet" != "$utc" ] || fail "CET and UTC log the same hour ($cet)"
}

check_smoke() {
  start_collector --write-ca "$work/ca.pem"
  local marker="static-smoke-$$-$RANDOM"
  mkdir -p "$work/bin"
  echo "Mon Dec 14 09:12:01 2026 daemon.notice smoketest[4242]: $marker" >"$work/feed.log"
  if [ -x "$source_dir/tools/fake-logread" ]; then
    ln -s "$source_dir/tools/fake-logread" "$work/bin/logread"
    export FAKE_LOGREAD_FILE="$work/feed.log" FAKE_LOGREAD_FOLLOW=1
  else
    printf '#!/bin/sh\n[ "$1" = -f ] || exit 0\ncat "%s"; exec sleep 3600 >/dev/null\n' "$work/feed.log" >"$work/bin/logread"
    chmod 755 "$work/bin/logread"
  fi
  # One record that is not an alert, then the alert; the saved offset 0 makes
  # the agent read the file from its start.
  {
    echo '{"timestamp":"2026-12-14T09:12:01.000000+0100","event_type":"dns","src_ip":"192.168.1.143","dns":{"type":"query"}}'
    alert_line
  } >"$work/eve.json"
  printf '{\n  "suricata_offset": 0\n}\n' >"$work/state.json"
  cat >"$work/agent.json" <<JSON
{
  "server_url": "$collector_url",
  "api_key": "static-test-key",
  "agent_id": "static-smoke",
  "ca_cert_path": "$work/ca.pem",
  "batch_size": 10,
  "batch_interval_seconds": 1,
  "heartbeat_interval_seconds": 1,
  "suricata_eve_path": "$work/eve.json",
  "enable_logread": true
}
JSON
  chmod 600 "$work/agent.json"
  PATH="$work/bin:$PATH" "${agent_cmd[@]}" -config "$work/agent.json" -state "$work/state.json" \
    >"$work/agent.out" 2>"$work/agent.err" &
  local pid=$!
  pids+=("$pid")
  wait_for "$work/collector.out" 60 "^event .*$marker" || fail "the logread line did not arrive"
  wait_for "$work/collector.out" 60 '^event .*9912345' || fail "the alert did not arrive"
  wait_for "$work/collector.out" 60 '^heartbeat .*static-smoke' || fail "no heartbeat arrived"
  grep '^event ' "$work/collector.out" | grep -- "$marker" | grep -q '"agent.id":"static-smoke"' ||
    fail "the logread event lacks the agent id"
  [ "$(grep -c '^event .*9912345' "$work/collector.out")" = 1 ] || fail "the alert arrived more than once"
  if grep -q '"event_type":"dns"\|query' <(grep '^event .*"Suricata"' "$work/collector.out"); then
    fail "a non-alert EVE record became an event"
  fi
  stop_agent "$pid" 10
  tail -n 1 "$work/agent.out" | grep -q 'shutting down\.\.\.$' || fail "no shutdown line"
  [ ! -s "$work/agent.err" ] || fail "the agent wrote to standard error"
  echo "delivered: $(grep -c '^event ' "$work/collector.out") events, $(grep -c '^heartbeat ' "$work/collector.out") heartbeats"
}

check_init() {
  ((EUID == 0)) || { echo "init: needs root (the init script runs chrooted in a staged root)"; exit 77; }
  local harness="$source_dir/tests/init_script_harness.sh" root="$work/root"
  # A router's root with OpenWrt's own shell layer, uci and validate_data,
  # the package's files and its service user; procd's side of ubus records
  # the instance the script asks for.
  sh "$harness" stage "$root" >/dev/null || fail "cannot stage OpenWrt's shell layer"
  local state_dir=/mnt/usb/openwrt-agent
  mkdir -p "$root/etc/openwrt-agent" "$work/bin"
  # Nothing listens on port 1: the batch stays pending until shutdown.
  cat >"$root/etc/openwrt-agent/agent.json" <<JSON
{"server_url": "https://127.0.0.1:1", "api_key": "k", "agent_id": "init-test",
 "batch_interval_seconds": 1, "heartbeat_interval_seconds": 3600, "enable_logread": true}
JSON
  chmod 644 "$root/etc/openwrt-agent/agent.json"
  # Configured as an admin does: enabled, a JSON file of its own passed
  # through, the state on another disk, and the zone in System -> Time zone.
  local -a cmds=(
    "set openwrt-agent.main.enabled=1"
    "set openwrt-agent.main.config_file=/etc/openwrt-agent/agent.json"
    "set openwrt-agent.main.state_file=$state_dir/state.json"
    "commit openwrt-agent"
    "set system.@system[0].timezone=CET-1CEST,M3.5.0,M10.5.0/3"
    "commit system"
  )
  local c
  for c in "${cmds[@]}"; do
    # shellcheck disable=SC2086  # one uci command, split into its words
    sh "$harness" run "$root" /sbin/uci $c || fail "uci $c failed"
  done
  sh "$harness" run "$root" /etc/init.d/openwrt-agent start >"$work/init.out" 2>&1 ||
    fail "start failed: $(cat "$work/init.out")"
  local msg
  msg="$(ls "$root"/ubus/*-set.json 2>/dev/null | tail -n 1)"
  [ -n "$msg" ] || fail "start sent procd no instance: $(cat "$work/init.out")"
  # The instance, as lines KEY<TAB>WORDS for the checks below.
  local params
  params="$(python3 - "$msg" <<'PY'
import json, shlex, sys
inst = next(iter(json.load(open(sys.argv[1]))["instances"].values()))
print("command\t" + shlex.join(inst.get("command", [])))
print("env\t" + shlex.join(f"{k}={v}" for k, v in inst.get("env", {}).items()))
print("respawn\t" + " ".join(inst.get("respawn", [])))
print("stdout\t%s" % inst.get("stdout"))
print("stderr\t%s" % inst.get("stderr"))
print("term_timeout\t%s" % inst.get("term_timeout", ""))
print("user\t%s" % inst.get("user", ""))
PY
)" || fail "procd's message is not JSON: $(cat "$msg")"
  echo "$params" | sed 's/^/procd: /'
  local -a command=() env=()
  local term_timeout
  eval "command=($(sed -n 's/^command\t//p' <<<"$params"))"
  eval "env=($(sed -n 's/^env\t//p' <<<"$params"))"
  term_timeout="$(sed -n 's/^term_timeout\t//p' <<<"$params")"
  local run_dir=/var/run/openwrt-agent
  [ "${command[*]}" = "/usr/sbin/openwrt-agent -config $run_dir/agent.json -state $state_dir/state.json" ] ||
    fail "unexpected command: ${command[*]}"
  [ "${env[*]}" = "TZ=CET-1CEST,M3.5.0,M10.5.0/3 PATH=/usr/sbin:/usr/bin:/sbin:/bin" ] ||
    fail "TZ not passed from the system's UCI, or not the router's PATH: ${env[*]}"
  grep -qx $'respawn\t60 5 5' <<<"$params" || fail "no respawn 60 5 5"
  grep -qx $'stdout\tTrue' <<<"$params" && grep -qx $'stderr\tTrue' <<<"$params" ||
    fail "the log does not go to syslog"
  grep -qx $'user\topenwrt-agent' <<<"$params" || fail "not run as the service user"
  [ -n "$term_timeout" ] || fail "no term_timeout"
  # On the router /var is /tmp.
  local config="$root/tmp/run/openwrt-agent/agent.json"
  cmp -s "$config" "$root/etc/openwrt-agent/agent.json" || fail "the configuration was not passed as it is"
  [ "$(stat -c %a "$config")" = 600 ] || fail "the configuration is not 0600"
  [ -d "$root$state_dir" ] || fail "no state directory"
  [ "$(stat -c %a "$root/tmp/run/openwrt-agent")" = 700 ] || fail "no run directory of mode 0700"
  command=("$agent" -config "$config" -state "$root$state_dir/state.json")
  printf '#!/bin/sh\n[ "$1" = -f ] || exit 0\necho "Mon Dec 14 09:12:01 2026 daemon.notice test[1]: pending"; exec sleep 3600 >/dev/null\n' \
    >"$work/bin/logread"
  chmod 755 "$work/bin/logread"

  # Started as procd would (empty environment beside TZ; PATH for the fake
  # logread in place of the router's).
  local before after pid prefix s ok=0 t0 took
  before="$(date +%s)"
  local -a run=("${command[@]}")
  [ -z "$emulator" ] || run=("${emulator_cmd[@]}" "${command[@]}")
  env -i "${env[@]}" PATH="$work/bin:/usr/bin:/bin" "${run[@]}" \
    >"$work/agent.out" 2>"$work/agent.err" &
  pid=$!
  pids+=("$pid")
  wait_for "$work/agent.out" 30 'openwrt-agent started' || fail "the agent did not start"
  after="$(date +%s)"
  prefix="$(grep 'openwrt-agent started' "$work/agent.out" | cut -c1-19)"
  for ((s = before; s <= after; s++)); do
    [ "$prefix" = "$(TZ='CET-1CEST,M3.5.0,M10.5.0/3' date -d "@$s" '+%Y/%m/%d %H:%M:%S')" ] && ok=1
  done
  ((ok)) || fail "the log's time $prefix is not the local time of the configured zone"
  # Let the batch be cut and fail once, so that shutdown has a batch to wait for.
  sleep 3
  t0="$(date +%s%N)"
  stop_agent "$pid" "$term_timeout"
  took=$((($(date +%s%N) - t0) / 1000000))
  echo "SIGTERM to exit: ${took} ms (term_timeout ${term_timeout} s)"
  sed 's/^/agent: /' "$work/agent.out"
}

# VmHWM (peak resident set) and VmRSS of pid $1, in KiB.
vm_kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"; }

# Waits until the collector's count of received events stops growing for 3 s.
wait_settled() {
  local last=-1 now stable=0 i
  for ((i = 0; i < 3000 && stable < 30; i++)); do
    now="$(grep -c '^event ' "$work/collector.out" || true)"
    if [ "$now" = "$last" ]; then stable=$((stable + 1)); else stable=0; last="$now"; fi
    sleep 0.1
  done
  echo "$last"
}

check_memory() {
  start_collector --write-ca "$work/ca.pem"
  : >"$work/feed.log"
  : >"$work/eve.json"
  mkdir -p "$work/bin"
  printf '#!/bin/sh\n[ "$1" = -f ] || exit 0\nexec tail -n +1 -f "%s"\n' "$work/feed.log" >"$work/bin/logread"
  chmod 755 "$work/bin/logread"
  # The demo's settings (scripts/demo.sh).
  cat >"$work/agent.json" <<JSON
{"server_url": "$collector_url", "api_key": "static-test-key", "agent_id": "demo-router",
 "ca_cert_path": "$work/ca.pem", "batch_size": 20, "batch_interval_seconds": 2,
 "heartbeat_interval_seconds": 5, "suricata_eve_path": "$work/eve.json", "enable_logread": true}
JSON
  PATH="$work/bin:$PATH" "${agent_cmd[@]}" -config "$work/agent.json" -state "$work/state.json" \
    >"$work/agent.out" 2>"$work/agent.err" &
  local pid=$!
  pids+=("$pid")
  wait_for "$work/agent.out" 30 'openwrt-agent started' || fail "the agent did not start"
  sleep 12  # two heartbeats, batch timers, the EVE polls
  echo "idle:  VmHWM $(vm_kib "$pid" VmHWM) KiB, VmRSS $(vm_kib "$pid" VmRSS) KiB"

  # The demo's load: its sample log lines at once, its EVE lines every 0.3 s.
  cat "$source_dir/tests/testdata/logread-sample.txt" >>"$work/feed.log"
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$work/eve.json"
    sleep 0.3
  done <"$source_dir/tests/testdata/eve-sample.json"
  local n
  n="$(wait_settled)"
  echo "demo:  VmHWM $(vm_kib "$pid" VmHWM) KiB, VmRSS $(vm_kib "$pid" VmRSS) KiB ($n events delivered)"

  # A burst far above the demo's: 20000 log lines and 20000 alerts at once.
  local i alert
  alert="$(alert_line)"
  for ((i = 0; i < 20000; i++)); do
    echo "Mon Dec 14 09:12:01 2026 daemon.info burst[$i]: line $i of the burst"
  done >>"$work/feed.log"
  for ((i = 0; i < 20000; i++)); do printf '%s\n' "$alert"; done >>"$work/eve.json"
  n="$(wait_settled)"
  kill -0 "$pid" 2>/dev/null || fail "the agent died during the burst"
  echo "burst: VmHWM $(vm_kib "$pid" VmHWM) KiB, VmRSS $(vm_kib "$pid" VmRSS) KiB ($n events delivered)"
  stop_agent "$pid" 10
}

check_empty_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "empty_root: needs root for chroot; skipped"
    exit 77
  fi
  command -v openssl >/dev/null || fail "openssl(1) is needed to make the collector's certificate"
  # A certificate for the made-up name, so that the agent verifies the
  # collector by that name exactly as it would on a router.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=collector.test -addext subjectAltName=DNS:collector.test \
    -keyout "$work/collector-key.pem" -out "$work/collector-cert.pem" 2>"$work/openssl.err" ||
    fail "openssl req failed"
  start_collector --cert "$work/collector-cert.pem" --key "$work/collector-key.pem"
  local port="${collector_url##*:}"
  [[ "$collector_url" == https://* ]] || fail "the collector does not speak HTTPS: $collector_url"

  local root="$work/root" run=()
  mkdir -p "$root/etc"
  cp "$agent" "$root/openwrt-agent"
  cp "$work/collector-cert.pem" "$root/ca.pem"
  echo "127.0.0.1 collector.test" >"$root/etc/hosts"
  alert_line >"$root/eve.json"
  printf '{\n  "suricata_offset": 0\n}\n' >"$root/state.json"
  cat >"$root/agent.json" <<JSON
{"server_url": "https://collector.test:$port", "api_key": "static-test-key", "agent_id": "empty-root",
 "ca_cert_path": "/ca.pem", "batch_interval_seconds": 1, "heartbeat_interval_seconds": 1,
 "suricata_eve_path": "/eve.json"}
JSON
  chmod 600 "$root/agent.json"
  if [ -n "$emulator" ]; then
    # The emulator is itself a static program; it is the one extra file.
    cp "$(readlink -f "${emulator_cmd[0]}")" "$root/emulator"
    run=("$chroot_cmd" "$root" /emulator "${emulator_cmd[@]:1}" /openwrt-agent)
  else
    run=("$chroot_cmd" "$root" /openwrt-agent)
  fi
  echo "empty root: $(cd "$root" && find . -mindepth 1 | sort | tr '\n' ' ')"
  env -i "${run[@]}" -config /agent.json -state /state.json >"$work/agent.out" 2>"$work/agent.err" &
  local pid=$!
  pids+=("$pid")
  wait_for "$work/collector.out" 60 '^heartbeat .*empty-root' || fail "no heartbeat arrived from the empty root"
  wait_for "$work/collector.out" 60 '^event .*9912345' || fail "the alert did not arrive from the empty root"
  stop_agent "$pid" 10
  grep -q '"suricata_offset"' "$root/state.json" || fail "no state written in the empty root"
  echo "agent log:"
  sed 's/^/  /' "$work/agent.out"
}

case "$check" in
  linkage) check_linkage ;;
  timezone) check_timezone ;;
  smoke) check_smoke ;;
  init) check_init ;;
  memory) check_memory ;;
  empty_root) check_empty_root ;;
  *) echo "usage: $0 linkage|timezone|smoke|init|empty_root|memory --agent BIN --collector BIN [--emulator 'QEMU [ARGS]']" >&2; exit 2 ;;
esac
echo "ok: $check"
