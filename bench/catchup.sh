# Sourced by the benchmarks in which an agent catches up on an EVE file from
# a saved offset of 0 against the local collector on 127.0.0.1
# (alert_cpu.sh, far_collector.sh, loop_latency.sh). Set `work` to a fresh
# directory before sourcing it.

# When the script exits, the agent ($apid) and the collector ($cpid) still
# running are ended and $work is removed.
apid="" cpid=""
catchup_cleanup() {
  [ -n "$apid" ] && kill "$apid" 2>/dev/null
  [ -n "$cpid" ] && kill "$cpid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap catchup_cleanup EXIT

# catchup_files DIR URL EVE HEARTBEAT_SECONDS [BATCH_SIZE]
# DIR/agent.json: the collector at URL (its CA in DIR/ca.pem), the EVE file
# only (logread only, every line kept, when EVE is empty), batches of
# BATCH_SIZE (100) and a batch tick every second, no status file;
# DIR/state.json: a saved offset of 0.
catchup_files() {
  local source
  if [ -n "$3" ]; then
    source="\"suricata_eve_path\":\"$3\""
  else
    source='"enable_logread":true,"logread_skip_fw_accept":false'
  fi
  cat >"$1/agent.json" <<JSON
{"server_url":"$2","api_key":"k","agent_id":"bench","ca_cert_path":"$1/ca.pem",
 $source,"batch_size":${5:-100},"batch_interval_seconds":1,
 "heartbeat_interval_seconds":$4,"status_path":""}
JSON
  printf '{\n  "suricata_offset": 0\n}' >"$1/state.json"
}

# catchup_wait STATE SIZE PID
# Returns once the state file STATE holds an offset of at least SIZE (every
# alert before it was accepted); fails when the process PID ends first.
catchup_wait() {
  local off
  while :; do
    off=$(sed -n 's/.*"suricata_offset": \([0-9]*\).*/\1/p' "$1" 2>/dev/null)
    [ "${off:-0}" -ge "$2" ] && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
}
