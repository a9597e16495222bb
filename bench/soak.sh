#!/usr/bin/env bash
# Soak test of the agent binary (not part of CI): both sources under steady
# load for a while, against the local HTTPS collector that refuses a share of
# the requests and goes down now and then, and a Suricata EVE file that is
# rotated while it is followed. At the end it checks that everything produced
# arrived, that memory stayed bounded, that the resume-state file was always a
# complete file and that the agent stopped cleanly, and prints the figures.
#
#   bench/soak.sh [SECONDS]          # default 300 seconds of load
#
# The pieces (all started and ended by this script; the work directory is kept
# and its path printed):
#   - tools/collector on 127.0.0.1:0 with --fail-rate, --fail-while-exists and
#     --raw: every accepted request body is checked, not the agent's word;
#   - a fake `logread` (first on PATH) that prints realistic OpenWrt syslog
#     lines, firewall DROP/REJECT and daemon lines (no ACCEPT lines, which the
#     default configuration does not ship), each ending in " seq=N" with N
#     unique; it counts exactly the lines it has written;
#   - an EVE writer that appends Suricata alert lines ("signature_id": N and
#     "signature": "SOAK seq N") mixed with flow and dns records that must not
#     arrive (some dns records carry "rrname":"alert"), each line with a single
#     write, and rotates the file now and then: mostly like logrotate with
#     `create` (rename eve.json to eve.json.1, create an empty eve.json, and the
#     writer goes on appending to the old file for SOAK_ROTATE_LINGER seconds
#     before it reopens the path, as Suricata does on its SIGHUP), sometimes by
#     truncation in place (only once the state file shows that the agent has
#     read the whole file, so the truncation itself destroys nothing unread);
#   - outages: the collector answers 503 while a file exists, created for
#     SOAK_OUTAGE_SECONDS every SOAK_OUTAGE_EVERY seconds;
#   - a monitor that samples the agent's VmRSS and VmHWM every second and reads
#     the state file every 0.2 s: it must always be exactly
#     {\n  "suricata_offset": N\n} (missing only before the first save).
#
# Environment knobs (defaults in brackets):
#   SOAK_BUILD_DIR        build directory with the agent and collector, absolute
#                         or relative to the source tree [build/release]
#   SOAK_NO_BUILD=1       do not build (otherwise: cmake --preset release &&
#                         cmake --build --preset release --target openwrt-agent collector)
#   SOAK_JOBS             parallel build jobs [2]
#   SOAK_FAIL_RATE        share of events requests the collector refuses [0.2]
#   SOAK_OUTAGE_EVERY     seconds between the starts of outages, 0 = none [60]
#   SOAK_OUTAGE_SECONDS   length of each outage [15]
#   SOAK_LOGREAD_RATE     logread lines per second [1000]
#   SOAK_EVE_RATE         EVE records per second, 3 in 5 of them alerts [100]
#   SOAK_ROTATE_EVERY     mean seconds between EVE rotations (each 0.5x..1.5x
#                         of it), 0 = never [20]
#   SOAK_ROTATE_LINGER    seconds the writer keeps appending to the renamed
#                         file before it reopens eve.json [0.5]
#   SOAK_ROTATE_CREATE    1 = the rotation creates the new empty eve.json at
#                         once (logrotate `create`); 0 = the path stays missing
#                         until the writer reopens it [1]
#   SOAK_TRUNCATE_SHARE   share of rotations done by truncation in place [0.25]
#   SOAK_DRAIN_SECONDS    after the load, at most how long to wait for the last
#                         deliveries; the wait ends as soon as everything has
#                         arrived, or when nothing can be pending any more (no
#                         event for 5 s and every retry the agent logged is
#                         past; retries back off up to 60 s) [240]
#   SOAK_RSS_LIMIT_MB     bound for the agent's peak resident memory, VmHWM,
#                         in MiB [32]
#
# Why 32 MiB: the agent holds at most 10000 events waiting for the collector
# (max(10000, 2 x batch_size)), kept as encoded JSON of about 0.6 to 0.9 KB
# each here, so under 9 MiB, plus at most 4 x batch_size events being taken
# in, four requests in flight and their TLS buffers. Idle it needs about 7 MiB
# and a burst of 40000 events took it to about 16 MiB (README), so 32 MiB is
# twice the measured worst case: staying under it for minutes of outages and
# refusals shows the bound holds, while a leak of even a few hundred bytes per
# event would pass it within one run.
#
# Exit status 0 when every check passes, 1 otherwise. Needs python3.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
duration=${1:-300}
case $duration in '' | *[!0-9]*) echo "usage: bench/soak.sh [SECONDS]" >&2; exit 2 ;; esac

build=${SOAK_BUILD_DIR:-build/release}
export SOAK_FAIL_RATE=${SOAK_FAIL_RATE:-0.2}
export SOAK_OUTAGE_EVERY=${SOAK_OUTAGE_EVERY:-60}
export SOAK_OUTAGE_SECONDS=${SOAK_OUTAGE_SECONDS:-15}
export SOAK_LOGREAD_RATE=${SOAK_LOGREAD_RATE:-1000}
export SOAK_EVE_RATE=${SOAK_EVE_RATE:-100}
export SOAK_ROTATE_EVERY=${SOAK_ROTATE_EVERY:-20}
export SOAK_ROTATE_LINGER=${SOAK_ROTATE_LINGER:-0.5}
export SOAK_ROTATE_CREATE=${SOAK_ROTATE_CREATE:-1}
export SOAK_TRUNCATE_SHARE=${SOAK_TRUNCATE_SHARE:-0.25}
export SOAK_DRAIN_SECONDS=${SOAK_DRAIN_SECONDS:-240}
export SOAK_RSS_LIMIT_MB=${SOAK_RSS_LIMIT_MB:-32}
export SOAK_DURATION=$duration

# The interpreter itself, not a wrapper script (the agent kills its logread by pid).
python=$(python3 -c 'import sys; print(sys.executable)') || { echo "soak: needs python3" >&2; exit 2; }

if [ "${SOAK_NO_BUILD:-0}" != 1 ]; then
  if [ "$build" = build/release ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target openwrt-agent collector -j "${SOAK_JOBS:-2}"
  else
    cmake --build "$build" --target openwrt-agent collector -j "${SOAK_JOBS:-2}"
  fi
fi
case $build in /*) bdir=$build ;; *) bdir=$root/$build ;; esac
agent_bin=$bdir/agents/openwrt/openwrt-agent
collector_bin=$bdir/tools/collector
[ -x "$agent_bin" ] && [ -x "$collector_bin" ] || {
  echo "soak: no agent or collector in $build (build them, or unset SOAK_NO_BUILD)" >&2
  exit 2
}

work=$(mktemp -d /tmp/openwrt-agent-soak.XXXXXX)
export SOAK_WORK=$work
echo "soak: work directory $work"
echo "soak: agent $agent_bin (built $(date -r "$agent_bin" '+%F %T'))"

collector_pid="" agent_pid="" monitor_pid="" writer_pid="" outages_pid=""
stop_pid() {  # stop_pid PID: SIGTERM, then SIGKILL after 5 s
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  trap - INT TERM EXIT
  stop_pid "$outages_pid"
  stop_pid "$writer_pid"
  stop_pid "$agent_pid"
  # The agent kills its logread at stop; if the agent died first, it is ours.
  if [ -s "$work/logread.pid" ]; then
    local lp
    lp=$(cat "$work/logread.pid")
    if { tr '\0' ' ' <"/proc/$lp/cmdline"; } 2>/dev/null | grep -qF "$work/soak.py"; then
      kill -KILL "$lp" 2>/dev/null || true
    fi
  fi
  stop_pid "$monitor_pid"
  stop_pid "$collector_pid"
  rm -f "$work/outage"
  echo "soak: work directory kept: $work"
}
trap cleanup EXIT
trap 'echo "soak: interrupted" >&2; exit 130' INT TERM

# --- the helpers: fake logread, EVE writer, outages, monitor, checks --------
cat >"$work/soak.py" <<'PY'
"""Helpers of bench/soak.sh. Every file lives in $SOAK_WORK."""
import json, os, random, re, signal, sys, time

W = os.environ["SOAK_WORK"]
def P(name): return os.path.join(W, name)
def env(name, default): return float(os.environ.get(name, default))

def write_all(fd, data):
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]

def put_atomic(name, text):
    tmp = P(name + ".tmp")
    with open(tmp, "w") as f: f.write(text)
    os.replace(tmp, P(name))

def state_offset():
    try:
        m = STATE_RE.fullmatch(open(P("state.json"), "rb").read())
    except FileNotFoundError:
        return None
    return int(m.group(1)) if m else None

STATE_RE = re.compile(rb'\{\n  "suricata_offset": (0|[1-9][0-9]*)\n\}')

# ---------------------------------------------------------------- logread
def logread_lines(stamp, ktime, s):
    a, b = s % 200 + 20, s % 50000 + 1024
    return [
        f"{stamp} kern.warn kernel: [{ktime:.6f}] DROP wan in: IN=eth0.2 OUT= MAC=f4:ec:38:aa:bb:cc:00:1d:aa:11:22:33:08:00 SRC=203.0.113.{a} DST=192.0.2.1 LEN=60 TOS=0x00 PREC=0x00 TTL=52 ID={b} DF PROTO=TCP SPT={b} DPT=22 WINDOW=64240 RES=0x00 SYN URGP=0 seq={s}",
        f"{stamp} daemon.info dnsmasq[1873]: query[A] host{a}.example.com from 192.168.1.{a} seq={s}",
        f"{stamp} kern.warn kernel: [{ktime:.6f}] REJECT(src wan)IN=eth0.2 OUT= MAC=f4:ec:38:aa:bb:cc:00:1d:aa:11:22:33:08:00 SRC=198.51.100.{a} DST=203.0.113.5 LEN=44 TOS=0x00 PREC=0x00 TTL=241 ID=54321 PROTO=UDP SPT={b} DPT=23 LEN=24 seq={s}",
        f"{stamp} daemon.info dnsmasq[1873]: reply host{a}.example.com is 203.0.113.80 seq={s}",
        f"{stamp} authpriv.warn dropbear[2290]: Bad password attempt for 'root' from 198.51.100.{a}:{b} seq={s}",
        f"{stamp} daemon.notice hostapd: phy0-ap0: AP-STA-CONNECTED 3c:22:fb:12:34:{a % 100:02d} auth_alg=sae seq={s}",
        f"{stamp} daemon.info dnsmasq-dhcp[1873]: DHCPACK(br-lan) 192.168.1.{a} 3c:22:fb:12:34:56 laptop-{a} seq={s}",
        f"{stamp} kern.warn kernel: [{ktime:.6f}] drop wan in: IN=wan OUT= MAC=f4:ec:38:aa:bb:cc:00:1d:aa:11:22:33:08:00 SRC=198.51.100.{a} DST=203.0.113.5 LEN=40 TOS=0x00 PREC=0x00 TTL=244 ID=1 PROTO=TCP SPT=60000 DPT=8080 WINDOW=65535 RES=0x00 SYN URGP=0 seq={s}",
        f"{stamp} daemon.err uhttpd[1402]: luci: failed login on / for \"admin\\{a}\" from 192.168.1.200 seq={s}",
        f"{stamp} daemon.notice netifd: Network device 'wlan-Café-{a}' link is up seq={s}",
        f"{stamp} kern.info kernel: [{ktime:.6f}] br-lan: port 2(phy0-ap0) entered forwarding state seq={s}",
        f"{stamp} cron.err crond[1630]: USER root pid {b} cmd /usr/sbin/logrotate /etc/logrotate.conf seq={s}",
    ][s % 12] + "\n"

def cmd_logread():
    """`logread -f`: prints SOAK_LOGREAD_RATE lines a second (catching up at
    full speed after the agent held it back) until logread.stop exists, then
    waits to be killed. logread.count always holds the number of lines fully
    written (an undercount by at most one chunk if killed), logread.final the
    exact total once stopped."""
    rate = env("SOAK_LOGREAD_RATE", 1000)
    put_atomic("logread.pid", str(os.getpid()))
    progress = open(P("logread.progress"), "a", buffering=1)
    chunk = max(1, int(rate / 20))
    t0 = time.monotonic()
    seq = 0
    last_count = last_progress = 0.0
    while not os.path.exists(P("logread.stop")):
        now = time.monotonic()
        due = int((now - t0) * rate) - seq
        if due <= 0:
            time.sleep(0.005)
            continue
        n = min(due, chunk)
        stamp = time.ctime()
        ktime = 84000 + now - t0
        data = "".join(logread_lines(stamp, ktime, s) for s in range(seq + 1, seq + n + 1))
        write_all(1, data.encode())
        seq += n
        if now - last_count >= 0.2:
            put_atomic("logread.count", str(seq))
            last_count = now
        if now - last_progress >= 1:
            progress.write(f"{time.time():.3f} {seq}\n")
            last_progress = now
    put_atomic("logread.count", str(seq))
    progress.write(f"{time.time():.3f} {seq}\n")
    put_atomic("logread.final", str(seq))
    # Like `logread -f` with nothing new to print: output stays open.
    while True:
        signal.pause()

# ---------------------------------------------------------------- EVE writer
def ts():
    t = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%06d+0000" % int(t % 1 * 1e6)

def alert_line(seq):
    a = seq % 200 + 20
    meta = ""
    if seq % 3 == 0:
        meta = (',"metadata":{"mitre_tactic_name":["Credential_Access"],'
                '"mitre_technique_id":["T1110"],"signature_severity":["Major"]}')
    return ('{"timestamp":"%s","flow_id":%d,"in_iface":"eth0.2","event_type":"alert",'
            '"src_ip":"203.0.113.%d","src_port":%d,"dest_ip":"192.0.2.1","dest_port":22,'
            '"proto":"TCP","app_proto":"ssh","alert":{"action":"allowed","gid":1,'
            '"signature_id":%d,"rev":1,"signature":"SOAK seq %d",'
            '"category":"Attempted Administrator Privilege Gain","severity":2%s},'
            '"flow":{"pkts_toserver":3,"pkts_toclient":2,"bytes_toserver":202,"bytes_toclient":140}}\n'
            % (ts(), 1700000000000000 + seq, a, 40000 + seq % 20000, seq, seq, meta))

def other_line(kind, n):
    a = n % 200 + 20
    if kind == "flow":
        return ('{"timestamp":"%s","flow_id":%d,"in_iface":"eth0.2","event_type":"flow",'
                '"src_ip":"198.51.100.%d","src_port":%d,"dest_ip":"192.0.2.1","dest_port":443,'
                '"proto":"TCP","app_proto":"tls","flow":{"pkts_toserver":12,"pkts_toclient":10,'
                '"bytes_toserver":1718,"bytes_toclient":5330,"start":"%s","end":"%s",'
                '"age":3,"state":"closed","reason":"timeout","alerted":false},'
                '"tcp":{"tcp_flags":"1b","syn":true,"fin":true,"psh":true,"ack":true},'
                '"soak_other":%d}\n' % (ts(), 1800000000000000 + n, a, 30000 + n % 30000, ts(), ts(), n))
    rrname = "alert" if n % 2 else "nonalert-%d.soak.example" % n
    return ('{"timestamp":"%s","flow_id":%d,"in_iface":"br-lan","event_type":"dns",'
            '"src_ip":"192.168.1.%d","src_port":%d,"dest_ip":"192.168.1.1","dest_port":53,'
            '"proto":"UDP","dns":{"version":2,"type":"query","id":%d,"rrname":"%s",'
            '"rrtype":"A","tx_id":0},"soak_other":%d}\n'
            % (ts(), 1900000000000000 + n, a, 50000 + n % 10000, n % 65536, rrname, n))

def cmd_eve_writer():
    """Appends records to eve.json until eve.stop exists. eve-written.log:
    "A seq gen offset time phase" per alert (phase n: the file at the path,
    l: the renamed file, after the rename), eve-rotations.log: R (renamed),
    C (empty file created at the path), S (writer switched to the new file;
    final size of the old one), T (truncated in place), Tskip."""
    path = P("eve.json")
    rate = env("SOAK_EVE_RATE", 100)
    every = env("SOAK_ROTATE_EVERY", 20)
    linger = env("SOAK_ROTATE_LINGER", 0.5)
    create = os.environ.get("SOAK_ROTATE_CREATE", "1") == "1"
    trunc_share = env("SOAK_TRUNCATE_SHARE", 0.25)
    rng = random.Random()
    flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC
    fd = os.open(path, flags, 0o644)
    size = os.fstat(fd).st_size
    gen = 0
    log = open(P("eve-written.log"), "w", buffering=1)
    rot = open(P("eve-rotations.log"), "w", buffering=1)
    counts = {"alerts": 0, "other": 0, "renames": 0, "truncations": 0, "truncations_skipped": 0}
    pattern = ["alert", "flow", "alert", "dns", "alert"]
    aseq = oseq = rec = 0
    phase = "n"
    linger_until = None
    def next_rotation(now): return now + every * rng.uniform(0.5, 1.5) if every > 0 else float("inf")
    t0 = time.monotonic()
    next_rot = next_rotation(t0)
    while not os.path.exists(P("eve.stop")):
        now = time.monotonic()
        if linger_until is not None and now >= linger_until:
            os.close(fd)
            rot.write(f"S {gen} {time.time():.3f} {size}\n")
            fd = os.open(path, flags, 0o644)
            gen += 1
            size = os.fstat(fd).st_size
            phase, linger_until = "n", None
        if linger_until is None and now >= next_rot:
            if rng.random() < trunc_share:
                # Only when the agent has read the whole file: wait (writing
                # nothing) up to 3 s for the state file to show it.
                deadline = now + 3
                while time.monotonic() < deadline and state_offset() != size:
                    time.sleep(0.02)
                if state_offset() == size:
                    os.truncate(path, 0)
                    rot.write(f"T {gen} {time.time():.3f} {size}\n")
                    gen += 1
                    size = 0
                    counts["truncations"] += 1
                else:
                    rot.write(f"Tskip {gen} {time.time():.3f} {size} {state_offset()}\n")
                    counts["truncations_skipped"] += 1
            else:
                os.rename(path, path + ".1")
                rot.write(f"R {gen} {time.time():.3f} {size}\n")
                if create:
                    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644))
                    rot.write(f"C {gen + 1} {time.time():.3f} 0\n")
                counts["renames"] += 1
                phase, linger_until = "l", time.monotonic() + linger
            next_rot = next_rotation(time.monotonic())
            continue
        due = int((now - t0) * rate) - rec
        if due <= 0:
            time.sleep(0.005)
            continue
        for _ in range(min(due, max(1, int(rate / 20)))):
            kind = pattern[rec % len(pattern)]
            rec += 1
            if kind == "alert":
                aseq += 1
                line = alert_line(aseq).encode()
                log.write(f"A {aseq} {gen} {size} {time.time():.3f} {phase}\n")
                counts["alerts"] += 1
            else:
                oseq += 1
                line = other_line(kind, oseq).encode()
                counts["other"] += 1
            n = os.write(fd, line)  # one write of the whole line
            if n != len(line):
                raise SystemExit(f"short write to eve.json: {n} of {len(line)}")
            size += n
    os.close(fd)
    rot.write(f"E {gen} {time.time():.3f} {size}\n")
    log.close()
    put_atomic("eve.final", json.dumps(counts))

# ---------------------------------------------------------------- outages
def cmd_outages():
    every = env("SOAK_OUTAGE_EVERY", 60)
    length = env("SOAK_OUTAGE_SECONDS", 15)
    log = open(P("outages.log"), "a", buffering=1)
    def end(*_):
        if os.path.exists(P("outage")):
            os.unlink(P("outage"))
            log.write(f"end {time.time():.3f}\n")
        sys.exit(0)
    signal.signal(signal.SIGTERM, end)
    if every <= 0:
        while True: signal.pause()
    while True:
        time.sleep(every)
        open(P("outage"), "w").close()
        log.write(f"start {time.time():.3f}\n")
        time.sleep(length)
        os.unlink(P("outage"))
        log.write(f"end {time.time():.3f}\n")

# ---------------------------------------------------------------- monitor
def cmd_monitor(pid):
    """Every 0.2 s: the state file (state.log: time status offset-or-bytes);
    every second: VmRSS and VmHWM in kB (rss.log). Until monitor.stop exists
    or the agent is gone."""
    slog = open(P("state.log"), "w", buffering=1 << 14)
    rlog = open(P("rss.log"), "w", buffering=1)
    seen_valid = False
    i = 0
    while not os.path.exists(P("monitor.stop")):
        t = time.time()
        try:
            data = open(P("state.json"), "rb").read()
        except FileNotFoundError:
            data = None
        if data is None:
            slog.write(f"{t:.3f} {'missing' if seen_valid else 'none-yet'} -\n")
        else:
            m = STATE_RE.fullmatch(data)
            if m:
                seen_valid = True
                slog.write(f"{t:.3f} ok {int(m.group(1))}\n")
            else:
                slog.write(f"{t:.3f} bad {data!r}\n")
        if i % 5 == 0:
            try:
                status = open(f"/proc/{pid}/status").read()
            except OSError:
                break
            v = dict(re.findall(r"^(VmRSS|VmHWM):\s+(\d+) kB", status, re.M))
            if "VmRSS" in v:
                rlog.write(f"{t:.3f} {v['VmRSS']} {v['VmHWM']}\n")
        i += 1
        time.sleep(max(0.0, 0.2 - (time.time() - t)))
    slog.close()

# ---------------------------------------------------------------- tallies
SEQ_RE = re.compile(r" seq=(\d+)$")
TITLE_RE = re.compile(r"SOAK seq (\d+)")

class Tally:
    def __init__(self):
        self.logread = {}          # seq -> times delivered
        self.alerts = {}
        self.unexpected = []       # events that are neither (first few)
        self.unexpected_count = 0
        self.events = self.requests = self.heartbeats = self.bad_lines = 0
        self.pos = 0
    def feed_file(self):
        try:
            with open(P("raw.txt"), "rb") as f:
                f.seek(self.pos)
                data = f.read()
        except FileNotFoundError:
            return
        end = data.rfind(b"\n") + 1
        self.pos += end
        for line in data[:end].splitlines():
            self.feed(line.decode("utf-8", "replace"))
    def odd(self, e):
        self.unexpected_count += 1
        if len(self.unexpected) < 5: self.unexpected.append(e)
    def feed(self, line):
        path, _, body = line.partition(" ")
        if path == "/v1/heartbeat":
            self.heartbeats += 1
            return
        if path != "/v1/events":
            self.bad_lines += 1
            return
        self.requests += 1
        for e in json.loads(body):
            self.events += 1
            ch = e.get("Channel")
            if ch == "OpenWRTLogread":
                m = SEQ_RE.search(e.get("LogreadRaw", ""))
                if m:
                    s = int(m.group(1))
                    self.logread[s] = self.logread.get(s, 0) + 1
                else:
                    self.odd(e)
            elif ch == "Suricata":
                m = TITLE_RE.fullmatch(str(e.get("rule.title", "")))
                if m and e.get("signature_id") == int(m.group(1)):
                    s = int(m.group(1))
                    self.alerts[s] = self.alerts.get(s, 0) + 1
                else:
                    self.odd(e)
            else:
                self.odd(e)

def expected_logread():
    for name in ("logread.final", "logread.count"):
        try: return int(open(P(name)).read())
        except (FileNotFoundError, ValueError): pass
    return 0

def written_alerts():
    out = {}
    try:
        for line in open(P("eve-written.log")):
            f = line.split()
            out[int(f[1])] = (int(f[2]), int(f[3]), float(f[4]), f[5])  # gen, offset, time, phase
    except FileNotFoundError:
        pass
    return out

RETRY_RE = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) send failed \(\d+ events\), retrying in (?:(\d+)m)?([\d.]+)s")

def last_retry_due():
    """When the last retry the agent has announced falls due (epoch), or 0."""
    due = 0.0
    for line in read_lines("agent.log"):
        m = RETRY_RE.match(line)
        if m:
            t = time.mktime(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S"))
            due = max(due, t + 1 + 60 * int(m.group(2) or 0) + float(m.group(3)))
    return due

def cmd_drain(seconds):
    """Follows raw.txt until every produced seq has arrived (then 2 s more),
    or until nothing can be pending any more (no event arrived for 5 s and
    every retry the agent announced is 5 s past), or the time is up. Exit 0
    when complete."""
    n_log = expected_logread()
    alerts = written_alerts()
    t = Tally()
    start = time.monotonic()
    complete_at = None
    last_print = last_new = start
    while True:
        before = t.events
        t.feed_file()
        if t.events != before: last_new = time.monotonic()
        miss_l = n_log - sum(1 for s in t.logread if 1 <= s <= n_log)
        miss_a = sum(1 for s in alerts if s not in t.alerts)
        now = time.monotonic()
        if miss_l == 0 and miss_a == 0:
            if complete_at is None:
                complete_at = now
                print(f"soak: everything arrived {now - start:.1f} s after the load stopped", flush=True)
            elif now - complete_at >= 2:
                put_atomic("drain.result", f"complete: everything arrived {complete_at - start:.1f} s after the load stopped")
                return 0
        if (now - start >= 8 and now - last_new >= 5 and time.time() >= last_retry_due() + 5):
            print(f"soak: nothing pending any more ({now - start:.1f} s after the load stopped): "
                  f"{miss_l} logread lines and {miss_a} alerts never arrived", flush=True)
            put_atomic("drain.result", f"settled after {now - start:.1f} s with {miss_l} logread lines and "
                       f"{miss_a} alerts missing; no retry was pending")
            return 1
        if now - start >= seconds:
            print(f"soak: gave up waiting after {seconds:.0f} s: {miss_l} logread lines and "
                  f"{miss_a} alerts still missing", flush=True)
            due = last_retry_due()
            put_atomic("drain.result", f"timed out after {seconds:.0f} s with {miss_l} logread lines and "
                       f"{miss_a} alerts missing" + (f"; a retry was still due {due - time.time():+.0f} s from "
                       f"then, so the agent was stopped with batches pending (it gives them 3 s)"
                       if due > time.time() else ""))
            return 1
        if now - last_print >= 10:
            print(f"soak: waiting for delivery: {miss_l} logread lines and {miss_a} alerts missing",
                  flush=True)
            last_print = now
        time.sleep(0.5)

# ---------------------------------------------------------------- report
def read_lines(name):
    try: return open(P(name)).read().splitlines()
    except FileNotFoundError: return []

def runs(seqs):
    """[1,2,3,7,9,10] -> '1-3, 7, 9-10'"""
    out, i = [], 0
    while i < len(seqs):
        j = i
        while j + 1 < len(seqs) and seqs[j + 1] == seqs[j] + 1: j += 1
        out.append(str(seqs[i]) if i == j else f"{seqs[i]}-{seqs[j]}")
        i = j + 1
    return ", ".join(out)

def cmd_report():
    times = dict(l.split() for l in read_lines("times.log"))
    t_start, t_stop = float(times["load_start"]), float(times["load_stop"])
    t_drained = float(times.get("drained", t_stop))
    limit_mb = env("SOAK_RSS_LIMIT_MB", 32)
    t = Tally()
    t.feed_file()
    n_log = expected_logread()
    alerts = written_alerts()
    eve = json.loads(open(P("eve.final")).read()) if os.path.exists(P("eve.final")) else {}
    rots = [l.split() for l in read_lines("eve-rotations.log")]
    outages = [l.split() for l in read_lines("outages.log")]

    miss_l = [s for s in range(1, n_log + 1) if s not in t.logread]
    dup_l = sum(c - 1 for s, c in t.logread.items() if c > 1)
    extra_l = sum(1 for s in t.logread if not 1 <= s <= n_log)
    miss_a = sorted(s for s in alerts if s not in t.alerts)
    dup_a = sum(c - 1 for c in t.alerts.values() if c > 1)
    extra_a = sum(1 for s in t.alerts if s not in alerts)

    rss = [tuple(map(int, l.split()[1:3])) for l in read_lines("rss.log")]
    peak_rss = max((r for r, _ in rss), default=0)
    peak_hwm = max((h for _, h in rss), default=0)
    states = [l.split(" ", 2) for l in read_lines("state.log")]
    st_ok = sum(1 for s in states if s[1] == "ok")
    st_bad = [s for s in states if s[1] in ("bad", "missing")]
    st_none = sum(1 for s in states if s[1] == "none-yet")

    agent_log = read_lines("agent.log")
    def count(prefix): return sum(1 for l in agent_log if l[20:].startswith(prefix))
    send_failed = count("send failed")
    hb_failed = count("heartbeat failed")
    behind = count("delivery is behind")
    kinds = {}
    for l in agent_log:
        k = re.sub(r"\d+", "N", l[20:])[:70]
        kinds[k] = kinds.get(k, 0) + 1
    exit_status = (read_lines("agent.exit") or ["?"])[0]
    collector_counted = next((l for l in read_lines("collector.out") if l.startswith("received ")), "")

    print()
    print("================ soak figures ================")
    print(f"load duration           {t_stop - t_start:.1f} s, then {t_drained - t_stop:.1f} s of waiting for delivery")
    print(f"waiting for delivery    {(read_lines('drain.result') or ['?'])[0]}")
    print(f"settings                fail-rate {os.environ.get('SOAK_FAIL_RATE')}, outage "
          f"{os.environ.get('SOAK_OUTAGE_SECONDS')} s every {os.environ.get('SOAK_OUTAGE_EVERY')} s, "
          f"logread {os.environ.get('SOAK_LOGREAD_RATE')}/s, EVE {os.environ.get('SOAK_EVE_RATE')} records/s, "
          f"rotation every ~{os.environ.get('SOAK_ROTATE_EVERY')} s (linger {os.environ.get('SOAK_ROTATE_LINGER')} s)")
    print(f"outages                 {sum(1 for o in outages if o[0] == 'start')}")
    print(f"logread lines produced  {n_log}")
    print(f"EVE alerts written      {len(alerts)} (+ {eve.get('other', '?')} flow/dns records)")
    print(f"EVE rotations           {eve.get('renames', '?')} renames, {eve.get('truncations', '?')} truncations"
          f" ({eve.get('truncations_skipped', '?')} truncations skipped: agent not caught up)")
    print(f"events delivered        {t.events} in {t.requests} accepted requests ({collector_counted}); "
          f"{t.heartbeats} heartbeats")
    print(f"  logread               {len(t.logread)} distinct, {dup_l} duplicates, {extra_l} unknown seqs")
    print(f"  alerts                {len(t.alerts)} distinct, {dup_a} duplicates, {extra_a} unknown seqs")
    print(f"  anything else         {t.unexpected_count}")
    print(f"requests refused        {send_failed} 'send failed' lines, {hb_failed} 'heartbeat failed', "
          f"{behind} 'delivery is behind'")
    print(f"peak memory             VmRSS {peak_rss / 1024:.1f} MiB, VmHWM {peak_hwm / 1024:.1f} MiB "
          f"(limit {limit_mb:g} MiB; {len(rss)} samples)")
    print(f"state file samples      {len(states)}: {st_ok} valid, {len(st_bad)} invalid, "
          f"{st_none} before the first save")
    print(f"agent exit status       {exit_status}")
    print("agent log, by kind:")
    for k, c in sorted(kinds.items(), key=lambda kv: -kv[1])[:10]:
        print(f"  {c:7d}  {k}")

    # --- diagnosis of what is missing
    if miss_l:
        print(f"\nlogread: {len(miss_l)} lines missing: {runs(miss_l[:200])}{' ...' if len(miss_l) > 200 else ''}")
        prog = [tuple(map(float, l.split())) for l in read_lines("logread.progress")]
        for s in miss_l[:5]:
            when = next((tm for tm, q in prog if q >= s), None)
            near = [o for o in outages if when and abs(float(o[1]) - when) < 20]
            print(f"  seq {s}: written by {when - t_start:.1f} s" if when else f"  seq {s}", 
                  f"(outage events within 20 s: {' '.join(f'{o[0]}@{float(o[1]) - t_start:.1f}s' for o in near) or 'none'})")
    # Each rename, from the agent's side: the state file shows the offset it
    # saved after each read; at the tick that finds the new, smaller file at
    # the path it saves its last offset in the old file, and the next save is
    # an offset in the new one (smaller). What the old file got after that
    # last read is never read.
    renamed = {int(r[1]): float(r[2]) for r in rots if r[0] == "R"}
    sizes = {int(r[1]): int(r[3]) for r in rots if r[0] in ("S", "T", "E")}
    switched = {int(r[1]): float(r[2]) for r in rots if r[0] == "S"}
    offsets = [(float(s[0]), int(s[2])) for s in states if s[1] == "ok"]
    missing = set(miss_a)
    rename_rows = []
    for g, tr in sorted(renamed.items()):
        last_old = t_last_read = t_moved = t_before = None
        cur = cur_since = last_seen = before_cur = None
        until = min([float(r[2]) for r in rots if r[0] in ("R", "T") and float(r[2]) > tr] + [float("inf")])
        for tm, o in offsets:
            if tm < tr - 1.5: continue
            if tm >= until: break
            if cur is not None and o < cur:
                last_old, t_last_read, t_moved, t_before = cur, cur_since, tm, before_cur
                break
            if o != cur: cur, cur_since, before_cur = o, tm, last_seen
            last_seen = tm
        gen_alerts = [s for s, v in alerts.items() if v[0] == g]
        after = [s for s in gen_alerts if alerts[s][3] == "l"]
        lost = sorted(s for s in gen_alerts if s in missing)
        unread = sorted(s for s in gen_alerts if last_old is not None and alerts[s][1] >= last_old)
        rename_rows.append((g, tr, last_old, t_last_read, t_moved, after, lost, unread, t_before))
    if renamed:
        with_loss = sum(1 for r in rename_rows if r[6])
        print(f"\nEVE renames: {len(renamed)}; {sum(len(r[5]) for r in rename_rows)} alerts written to a "
              f"file after its rename, {sum(len(r[6]) for r in rename_rows)} of them lost; "
              f"{with_loss} renames lost alerts")
    if miss_a:
        print(f"\nEVE: {len(miss_a)} alerts missing: {runs(miss_a[:200])}{' ...' if len(miss_a) > 200 else ''}")
        by_gen = {}
        for s in miss_a: by_gen.setdefault(alerts[s][0], []).append(s)
        rows = {r[0]: r for r in rename_rows}
        for g, seqs in sorted(by_gen.items()):
            phases = {}
            for s in seqs: phases[alerts[s][3]] = phases.get(alerts[s][3], 0) + 1
            n_gen = sum(1 for v in alerts.values() if v[0] == g)
            how = "renamed" if g in renamed else "truncated" if any(r[0] == "T" and int(r[1]) == g for r in rots) else "at the path at the end"
            written = ", ".join(f"{n} after its rename (to the old file)" if p == "l" else f"{n} while at the path"
                                for p, n in phases.items())
            print(f"  file #{g} ({how}; {n_gen} alerts, {sizes.get(g, '?')} bytes): {len(seqs)} missing "
                  f"(seqs {runs(seqs[:50])}), from byte {min(alerts[s][1] for s in seqs)}; written {written}")
            if g in rows:
                _, tr, last_old, t_last_read, t_moved, after, lost, unread, t_before = rows[g]
                rel = lambda x: "?" if x is None else f"{x - tr:+.2f} s"
                created = any(r[0] == "C" and int(r[1]) == g + 1 for r in rots)
                print(f"    renamed at {tr - t_start:.2f} s into the load"
                      f"{' (empty eve.json created at once)' if created else ''}; "
                      f"the writer went on appending to the old file until {rel(switched.get(g))}; "
                      f"the old file ended at {sizes.get(g, '?')} bytes")
                print(f"    the agent's tick that left the old file fell between {rel(t_before)} and "
                      f"{rel(t_last_read)} (state samples): it saved offset {last_old} and its next save "
                      f"({rel(t_moved)}) was an offset in the new file")
                if last_old is not None:
                    late = [x for x in unread if x not in missing]
                    if set(lost) <= set(unread):
                        print(f"    {len(unread)} alerts lay at or past byte {last_old}: "
                              + (f"the first {len(late)} still arrived (read after the size check), " if late else "")
                              + f"the {len(lost)} missing ones are {'exactly these' if not late else 'the rest'}, "
                              f"written {min(alerts[x][2] for x in lost) - tr:+.2f} .. "
                              f"{max(alerts[x][2] for x in lost) - tr:+.2f} s after the rename, i.e. to the old "
                              f"file after the agent had left it")
                    else:
                        print(f"    some missing alerts lie before byte {last_old}: not (only) the "
                              f"rotation; missing from byte {min(alerts[x][1] for x in lost)}")
        for s in miss_a[:8]:
            g, off, tm, ph = alerts[s]
            where = (f"{tm - renamed[g]:+.2f} s after the rename of its file, to the old file" if ph == "l"
                     else "to the file at the path")
            print(f"  seq {s}: file #{g} byte {off}, written at {tm - t_start:.2f} s into the load, {where}")
    if st_bad:
        print(f"\nstate file: invalid samples (first 5): {st_bad[:5]}")
    if t.unexpected:
        print(f"\nunexpected events (first {len(t.unexpected)}): {t.unexpected}")

    checks = [
        ("every logread line arrived", not miss_l and n_log > 0, f"{len(miss_l)} of {n_log} missing"),
        ("every EVE alert arrived", not miss_a and len(alerts) > 0, f"{len(miss_a)} of {len(alerts)} missing"),
        ("no flow/dns record or unknown event arrived", t.unexpected_count == 0 and extra_a == 0 and extra_l == 0,
         f"{t.unexpected_count} unexpected events, {extra_a + extra_l} unknown seqs"),
        ("peak memory within the limit", 0 < peak_hwm <= limit_mb * 1024,
         f"VmHWM {peak_hwm / 1024:.1f} MiB, limit {limit_mb:g} MiB"),
        ("state file always complete", not st_bad and st_ok > 0, f"{len(st_bad)} invalid of {len(states)}"),
        ("agent exited 0 after SIGTERM", exit_status == "0", f"status {exit_status}"),
    ]
    print("\n================ soak checks =================")
    for name, ok, detail in checks:
        print(f"{'PASS' if ok else 'FAIL'}  {name} ({detail})")
    print(f"duplicates (allowed): {dup_l} logread, {dup_a} alerts")
    failed = not all(ok for _, ok, _ in checks)
    print("soak:", "FAIL" if failed else "PASS")
    return 1 if failed else 0

if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "logread": cmd_logread()
    elif cmd == "eve-writer": cmd_eve_writer()
    elif cmd == "outages": cmd_outages()
    elif cmd == "monitor": cmd_monitor(int(args[0]))
    elif cmd == "drain": sys.exit(cmd_drain(float(args[0])))
    elif cmd == "report": sys.exit(cmd_report())
    else: sys.exit(f"unknown command {cmd}")
PY

mkdir "$work/bin"
cat >"$work/bin/logread" <<EOF
#!/bin/sh
[ "\$1" = -f ] || exit 0
exec '$python' '$work/soak.py' logread "\$@"
EOF
chmod 755 "$work/bin/logread"
helper() { "$python" "$work/soak.py" "$@"; }  # in the foreground only: `helper x &` would be a subshell
stamp() { echo "$1 $(date +%s.%N)" >>"$work/times.log"; }

# --- the collector ------------------------------------------------------------
api_key="soak-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
"$collector_bin" --listen 127.0.0.1:0 --write-ca "$work/ca.pem" --api-key "$api_key" --quiet \
  --raw "$work/raw.txt" --fail-rate "$SOAK_FAIL_RATE" --fail-while-exists "$work/outage" \
  >"$work/collector.out" 2>"$work/collector.err" &
collector_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/collector.out" 2>/dev/null && break
  sleep 0.1
done
url=$(sed -n 's/^listening on //p' "$work/collector.out" | head -n1)
[ -n "$url" ] || { echo "soak: the collector did not start" >&2; cat "$work/collector.err" >&2; exit 1; }
echo "soak: collector at $url"

# --- the agent ----------------------------------------------------------------
: >"$work/eve.json"
cat >"$work/agent.json" <<JSON
{
  "server_url": "$url",
  "api_key": "$api_key",
  "agent_id": "soak-router",
  "ca_cert_path": "$work/ca.pem",
  "batch_size": 100,
  "batch_interval_seconds": 1,
  "heartbeat_interval_seconds": 5,
  "suricata_eve_path": "$work/eve.json",
  "enable_logread": true
}
JSON
chmod 600 "$work/agent.json"
PATH="$work/bin:$PATH" "$agent_bin" -config "$work/agent.json" -state "$work/state.json" \
  >"$work/agent.log" 2>&1 &
agent_pid=$!
"$python" "$work/soak.py" monitor "$agent_pid" &
monitor_pid=$!
for _ in $(seq 100); do
  grep -q 'openwrt-agent started' "$work/agent.log" 2>/dev/null && break
  sleep 0.1
done
grep -q 'openwrt-agent started' "$work/agent.log" || { echo "soak: the agent did not start" >&2; cat "$work/agent.log" >&2; exit 1; }
# The EVE follower starts at the end of the file; write only once it has
# opened it (its first save).
for _ in $(seq 100); do
  [ -e "$work/state.json" ] && break
  sleep 0.05
done
[ -e "$work/state.json" ] || { echo "soak: no state file after 5 s" >&2; cat "$work/agent.log" >&2; exit 1; }
echo "soak: agent running (pid $agent_pid); load for $duration s"

# --- the load -----------------------------------------------------------------
stamp load_start
"$python" "$work/soak.py" eve-writer &
writer_pid=$!
"$python" "$work/soak.py" outages &
outages_pid=$!

agent_died=0
for ((i = 1; i <= duration; i++)); do
  sleep 1
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "soak: the agent ended during the load" >&2
    agent_died=1
    break
  fi
  if ((i % 30 == 0)); then
    rss=$(tail -n1 "$work/rss.log" 2>/dev/null | awk '{printf "%.1f MiB (HWM %.1f MiB)", $2/1024, $3/1024}')
    printf 'soak: %4d s: %s logread lines, %s EVE alerts, %s requests accepted, agent RSS %s%s\n' \
      "$i" "$(cat "$work/logread.count" 2>/dev/null || echo 0)" \
      "$(wc -l <"$work/eve-written.log" 2>/dev/null || echo 0)" "$(wc -l <"$work/raw.txt")" "$rss" \
      "$([ -e "$work/outage" ] && echo ', collector DOWN' || true)"
  fi
done

# --- stop the load, wait for delivery -----------------------------------------
touch "$work/logread.stop" "$work/eve.stop"
stop_pid "$outages_pid"
outages_pid=""
wait "$writer_pid" || echo "soak: the EVE writer failed" >&2
writer_pid=""
stamp load_stop
for _ in $(seq 600); do
  [ -e "$work/logread.final" ] && break
  sleep 0.1
done
[ -e "$work/logread.final" ] || echo "soak: logread did not report its final count" >&2
echo "soak: load stopped: $(cat "$work/logread.count" 2>/dev/null || echo 0) logread lines," \
  "$(wc -l <"$work/eve-written.log") EVE alerts; waiting up to $SOAK_DRAIN_SECONDS s for delivery"
if [ "$agent_died" = 0 ]; then
  helper drain "$SOAK_DRAIN_SECONDS" || true
fi
stamp drained

# --- stop the agent and the collector -----------------------------------------
agent_status=""
if kill -0 "$agent_pid" 2>/dev/null; then
  kill -TERM "$agent_pid"
  for _ in $(seq 200); do
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$agent_pid" 2>/dev/null; then
    echo "soak: the agent did not end within 20 s of SIGTERM" >&2
    kill -KILL "$agent_pid" 2>/dev/null || true
  fi
fi
wait "$agent_pid" && agent_status=0 || agent_status=$?
agent_pid=""
echo "$agent_status" >"$work/agent.exit"
touch "$work/monitor.stop"
wait "$monitor_pid" || true
monitor_pid=""
kill -TERM "$collector_pid" 2>/dev/null || true
wait "$collector_pid" || true
collector_pid=""

# --- checks -------------------------------------------------------------------
status=0
helper report || status=$?
exit "$status"
