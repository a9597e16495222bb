#!/usr/bin/env bash
# Builds the agent and the local collector, starts the collector on loopback
# with a fresh self-signed certificate, and runs the agent against it with both
# sources on: a fake `logread` replaying sample system-log lines, and a sample
# Suricata EVE file that grows while the demo runs. What the collector
# receives is shown as it arrives. Ctrl-C stops both (or set DEMO_SECONDS).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$root/.cache/ccache}"
cmake --preset release >/dev/null
cmake --build --preset release --target openwrt-agent collector -j "$(nproc)"
bin=$root/build/release

work=$(mktemp -d /tmp/openwrt-agent-demo.XXXXXX)
collector_pid="" agent_pid="" feeder_pid="" tail_pid=""
cleanup() {
  trap - INT TERM EXIT
  [ -n "$feeder_pid" ] && kill "$feeder_pid" 2>/dev/null || true
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null || true
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$collector_pid" ] && kill -TERM "$collector_pid" 2>/dev/null && wait "$collector_pid" 2>/dev/null || true
  echo "demo: agent log in $work/agent.log, collector output in $work/collector.log"
}
trap cleanup INT TERM EXIT

api_key="demo-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
"$bin/tools/collector" --listen 127.0.0.1:0 --write-ca "$work/ca.pem" --api-key "$api_key" \
  >"$work/collector.log" 2>&1 &
collector_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/collector.log" 2>/dev/null && break
  sleep 0.1
done
url=$(sed -n 's/^listening on //p' "$work/collector.log" | head -n1)
[ -n "$url" ] || { echo "demo: the collector did not start"; cat "$work/collector.log"; exit 1; }
echo "demo: collector at $url"

# The fake logread replays the sample lines, then keeps following.
mkdir -p "$work/bin"
ln -s "$root/tools/fake-logread" "$work/bin/logread"
export FAKE_LOGREAD_FILE="$root/tests/testdata/logread-sample.txt" FAKE_LOGREAD_FOLLOW=1

: >"$work/eve.json"
cat >"$work/agent.json" <<JSON
{
  "server_url": "$url",
  "api_key": "$api_key",
  "agent_id": "demo-router",
  "ca_cert_path": "$work/ca.pem",
  "batch_size": 20,
  "batch_interval_seconds": 2,
  "heartbeat_interval_seconds": 5,
  "suricata_eve_path": "$work/eve.json",
  "enable_logread": true,
  "heartbeat_status": true
}
JSON
chmod 600 "$work/agent.json"

PATH="$work/bin:$PATH" "$bin/agents/openwrt/openwrt-agent" \
  -config "$work/agent.json" -state "$work/state.json" >"$work/agent.log" 2>&1 &
agent_pid=$!

# Suricata appends its records while the agent runs.
(
  sleep 2
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$work/eve.json"
    sleep 0.3
  done <"$root/tests/testdata/eve-sample.json"
) &
feeder_pid=$!

echo "demo: agent running (pid $agent_pid); events as the collector receives them:"
tail -n +1 -f "$work/collector.log" "$work/agent.log" &
tail_pid=$!
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
else
  wait "$agent_pid" || true
fi
