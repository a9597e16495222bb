#!/usr/bin/env python3
"""Lines for OpenWrt's logd and what the collector received of them.

Used by tests/openwrt_logd_test.sh, inside its mount namespace:

  logd_lines.py table PLAN EXPECT        the table of ordinary lines: what to send
                                         (PLAN) and what each must become (EXPECT)
  logd_lines.py send PLAN LOG            sends PLAN's lines in order, one outcome a line in LOG
  logd_lines.py stream CASE LOG [--count N] [--interval S] [--stop FILE] [--from K]
                                         numbered daemon.info lines (from K) until N are
                                         sent or FILE exists; outcomes in LOG
  logd_lines.py probe N                  one probe line (the agent is ready once one arrives)
  logd_lines.py expect-sent CASE LOG EXPECT [--exclude KEYS]
                                         EXPECT from the lines LOG says were sent (but
                                         those named in the file KEYS)
  logd_lines.py expect-witness CASE WITNESS EXPECT
                                         EXPECT from what a second `logread -f` printed
  logd_lines.py runs < TEXT              the keys in TEXT, as runs: "restarts-3..7, restarts-9"
  logd_lines.py check RAW EXPECT [--witness FILE] [--allow CASE]... [--agent-id ID]
                     [--fw-report FILE] [--may-repeat KEYS]
                                         compares the collector's --raw file with EXPECT
  logd_lines.py mark RING KEY OUT        writes the agent's logread mark (format 1) of the
                                         8 lines of RING (what logread printed) ending
                                         with the line of KEY, as an earlier build did
  logd_lines.py after-mark MARK RING RAW the keys of RAW (the collector's file) that come
                                         after the line MARK ends with in RING
  logd_lines.py gap EXPECT RAW CASE      EXPECT for CASE's lines in RAW: a run from 0, then
                                         one from a later line to the last; prints the
                                         first line after the gap

Lines reach logd the two ways they do on a router: syslog datagrams on /dev/log
(busybox and libc clients: "<PRI>Mmm dd hh:mm:ss prog[pid]: msg") and kernel
records on /proc/kmsg ("<PRI>[uptime] msg\\n"), which the test replaces by a FIFO.
When a line goes to the other channel than the one before it, the sender waits
until logd has taken everything queued on the first, so that logd stores the
lines in the order they were sent.

Every line carries a key "#<case>-<n>" that names it in the collector's data.
"""

import argparse
import errno
import fcntl
import json
import os
import re
import socket
import struct
import sys
import termios
import time

DEV_LOG = "/dev/log"
KMSG = "/proc/kmsg"
LINE_SIZE = 1024  # logd's LOG_LINE_SIZE: it receives at most LINE_SIZE - 1 bytes
DATE = r"[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}"
KEY = re.compile(r"#([a-z_]+)-([0-9]+)")
LOG_FIELDS = ("facility", "level", "program", "pid", "message")
FW_FIELDS = ("fw_action", "fw_zone", "fw_direction", "src_ip", "dest_ip", "src_port",
             "dest_port", "protocol", "in_interface", "out_interface")

# The names logread prints (glibc's facilitynames and prioritynames, first match).
FACILITIES = {0: "kern", 1: "user", 2: "mail", 3: "daemon", 4: "auth", 5: "syslog", 6: "lpr",
              7: "news", 8: "uucp", 9: "cron", 10: "authpriv", 11: "ftp", 16: "local0",
              17: "local1", 18: "local2", 19: "local3", 20: "local4", 21: "local5",
              22: "local6", 23: "local7"}
LEVELS = {0: "emerg", 1: "alert", 2: "crit", 3: "err", 4: "warn", 5: "notice", 6: "info",
          7: "debug"}
PROGRAMS = [("dnsmasq", 1893), ("netifd", 1432), ("odhcpd", 1712), ("hostapd", 1623),
            ("dropbear", 2215), ("procd", 1), ("uhttpd", 1807), ("crond", 1561)]

UPTIME = "[  123.456789] "
PACKET_IN = ("IN=eth0.2 OUT= MAC=00:11:22:33:44:55:66:77:88:99:aa:bb:08:00 SRC=203.0.113.7 "
             "DST=192.0.2.10 LEN=60 TOS=0x00 PREC=0x00 TTL=52 ID=54321 DF PROTO=TCP SPT=51234 "
             "DPT=22 WINDOW=64240 RES=0x00 SYN URGP=0")
PACKET_OUT = ("IN=br-lan OUT=eth0.2 MAC=aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:08:00 "
              "SRC=192.168.1.143 DST=198.51.100.25 LEN=84 TOS=0x00 PREC=0x00 TTL=63 ID=0 DF "
              "PROTO=UDP SPT=40512 DPT=53 LEN=64")
PACKET_FWD = ("IN=eth0.2 OUT=br-lan MAC=00:11:22:33:44:55:66:77:88:99:aa:bb:08:00 "
              "SRC=198.51.100.99 DST=192.168.1.20 LEN=52 TOS=0x00 PREC=0x00 TTL=117 ID=2020 "
              "PROTO=TCP SPT=443 DPT=50112 WINDOW=0 RES=0x00 ACK RST URGP=0")
PACKET_LAN = ("IN=br-lan OUT= MAC=aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:08:00 SRC=192.168.1.143 "
              "DST=192.168.1.1 LEN=60 TOS=0x00 PREC=0x00 TTL=64 ID=3030 DF PROTO=TCP SPT=40022 "
              "DPT=22 WINDOW=64240 RES=0x00 SYN URGP=0")

IN_FIELDS = {"src_ip": "203.0.113.7", "dest_ip": "192.0.2.10", "src_port": "51234",
             "dest_port": "22", "protocol": "TCP", "in_interface": "eth0.2"}
OUT_FIELDS = {"src_ip": "192.168.1.143", "dest_ip": "198.51.100.25", "src_port": "40512",
              "dest_port": "53", "protocol": "UDP", "in_interface": "br-lan",
              "out_interface": "eth0.2"}
FWD_FIELDS = {"src_ip": "198.51.100.99", "dest_ip": "192.168.1.20", "src_port": "443",
              "dest_port": "50112", "protocol": "TCP", "in_interface": "eth0.2",
              "out_interface": "br-lan"}


def syslog_stamp(now=None):
    """The time stamp a syslog client puts after <PRI>: "Dec 17 03:14:22 "."""
    t = time.localtime(now)
    return time.strftime("%b ", t) + ("%2d " % t.tm_mday) + time.strftime("%H:%M:%S ", t)


# ---- the table of ordinary lines ----

def table_rows():
    """(plan entry, expectation) pairs, in sending order."""
    rows = []

    def key():
        return "#lines-%d" % len(rows)

    def dgram(pri, prog, pid, msg, want, suffix=None, fw=None, fw_assert=(), stamp=True):
        head = "%s[%d]" % (prog, pid) if pid is not None else prog
        data = "<%d>" % pri + (syslog_stamp() if stamp else "") + (head + ": " if prog else "") + msg
        fac, lvl = FACILITIES.get(pri >> 3, "<unknown>"), LEVELS[pri & 7]
        if suffix is None:
            suffix = "%s.%s %s: %s" % (fac, lvl, head, msg) if prog else "%s.%s %s" % (fac, lvl, msg)
        rows.append(({"via": "dgram", "data": data},
                     {"key": KEY.search(data).group(0)[1:], "suffix": suffix, "fields": want,
                      "fw": fw or {}, "fw_assert": list(fw_assert)}))

    def kmsg(pri, msg, fw=None, fw_assert=()):
        fac, lvl = FACILITIES.get(pri >> 3, "<unknown>"), LEVELS[pri & 7]
        rows.append(({"via": "kmsg", "data": "<%d>%s\n" % (pri, msg)},
                     {"key": KEY.search(msg).group(0)[1:],
                      "suffix": "%s.%s kernel: %s" % (fac, lvl, msg),
                      "fields": {"facility": fac, "level": lvl, "program": "kernel",
                                 "pid": None, "message": msg},
                      "fw": fw or {}, "fw_assert": list(fw_assert)}))

    def plain(pri, prog, pid, msg):
        fac, lvl = FACILITIES.get(pri >> 3, "<unknown>"), LEVELS[pri & 7]
        dgram(pri, prog, pid, msg, {"facility": fac, "level": lvl, "program": prog,
                                    "pid": None if pid is None else str(pid), "message": msg})

    # Every facility at every level.
    for fac in sorted(FACILITIES):
        for lvl in sorted(LEVELS):
            prog, pid = PROGRAMS[len(rows) % len(PROGRAMS)]
            plain(fac * 8 + lvl, prog, pid,
                  "%s.%s from %s %s" % (FACILITIES[fac], LEVELS[lvl], prog, key()))
    # Facilities without a name in the C library's table.
    for fac in (12, 13, 14, 15):
        plain(fac * 8 + 6, "ntpd", 1290, "facility %d %s" % (fac, key()))

    # The usual shapes of OpenWrt's daemons: no pid, colons in the message.
    plain(30, "hostapd", None, "wlan0: STA 12:34:56:78:9a:bc IEEE 802.11: authenticated " + key())
    plain(86, "dropbear", 2215, "Password auth succeeded for 'root' from 192.168.1.143:50022 " + key())
    plain(30, "dnsmasq-dhcp", 1893,
          "DHCPACK(br-lan) 192.168.1.143 12:34:56:78:9a:bc laptop " + key())
    plain(13, "root", None, "an admin's note: logger -t root " + key())
    plain(30, "some daemon", 42, "a program name with a space " + key())
    plain(30, "netifd", 1432, "UTF-8 passes: Zürich, 東京, emoji \U0001F600 " + key())

    # What logd does to the text: line feeds become spaces, trailing space goes.
    k = key()
    dgram(30, "procd", 1, "first\nsecond " + k + "   \n",
          {"facility": "daemon", "level": "info", "program": "procd", "pid": "1",
           "message": "first second " + k},
          suffix="daemon.info procd[1]: first second " + k)
    # An over-long datagram is cut at LOG_LINE_SIZE - 1 bytes.
    k = key()
    head = "<30>" + syslog_stamp() + "uhttpd[1807]: "
    body = k + " " + "x" * 1200
    kept = body[:LINE_SIZE - 1 - len(head)]
    dgram(30, "uhttpd", 1807, body,
          {"facility": "daemon", "level": "info", "program": "uhttpd", "pid": "1807",
           "message": kept},
          suffix="daemon.info uhttpd[1807]: " + kept)
    # No message after the colon: logd strips the space, the line keeps no fields.
    k = key()
    dgram(30, "emptymsg" + k, 77, "", {f: None for f in LOG_FIELDS},
          suffix="daemon.info emptymsg%s[77]:" % k)

    # Kernel records on /proc/kmsg, as the kernel's netfilter logs them: iptables
    # (fw3) style with the verdict in the prefix, fw4's zone prefixes, and a
    # prefix that is a rule's name.
    kmsg(4, UPTIME + "DROP(src wan)" + PACKET_IN + " " + key(),
         fw=dict(IN_FIELDS, fw_action="DROP"), fw_assert=["fw_action"] + list(IN_FIELDS))
    kmsg(4, UPTIME + "REJECT(src lan)" + PACKET_LAN + " " + key(),
         fw={"fw_action": "REJECT", "src_ip": "192.168.1.143", "dest_ip": "192.168.1.1",
             "src_port": "40022", "dest_port": "22", "protocol": "TCP", "in_interface": "br-lan"},
         fw_assert=["fw_action", "src_ip", "dest_ip", "src_port", "dest_port", "protocol",
                    "in_interface"])
    kmsg(4, UPTIME + "drop wan in: " + PACKET_IN + " " + key(),
         fw=dict(IN_FIELDS, fw_action="DROP", fw_zone="wan", fw_direction="in"),
         fw_assert=["fw_action", "fw_zone", "fw_direction"])
    kmsg(4, UPTIME + "reject lan out: " + PACKET_OUT + " " + key(),
         fw=dict(OUT_FIELDS, fw_action="REJECT", fw_zone="lan", fw_direction="out"))
    kmsg(4, UPTIME + "drop wan forward: " + PACKET_FWD + " " + key(),
         fw=dict(FWD_FIELDS, fw_action="DROP", fw_zone="wan", fw_direction="forward"))
    # fw4 drops invalid packets leaving a masquerading zone ("out").
    kmsg(4, UPTIME + "drop wan invalid ct state: " + PACKET_IN + " " + key(),
         fw=dict(IN_FIELDS, fw_action="DROP", fw_zone="wan", fw_direction="out"))
    # A rule's own log prefix carries no verdict: the packet's fields alone.
    kmsg(4, UPTIME + "Allow-SSH: " + PACKET_LAN + " " + key(),
         fw={"src_ip": "192.168.1.143", "dest_ip": "192.168.1.1", "src_port": "40022",
             "dest_port": "22", "protocol": "TCP", "in_interface": "br-lan"})
    kmsg(6, UPTIME + "br-lan: port 2(wlan0) entered forwarding state " + key())
    kmsg(3, "[84124.012345] ath10k_pci 0000:01:00.0: firmware crashed! " + key())

    # The same record sent to /dev/log as a program "kernel" would (the shape
    # logread gives kernel lines), and without any program (no fields at all).
    k = key()
    msg = UPTIME + "DROP(src wan)" + PACKET_IN + " " + k
    dgram(4, "kernel", None, msg,
          {"facility": "kern", "level": "warn", "program": "kernel", "pid": None, "message": msg},
          fw=dict(IN_FIELDS, fw_action="DROP"), fw_assert=["fw_action"] + list(IN_FIELDS))
    k = key()
    dgram(4, None, None, UPTIME + "REJECT(src wan)" + PACKET_IN + " " + k,
          {f: None for f in LOG_FIELDS}, stamp=False)
    return rows


# ---- sending ----

class Sender:
    """Sends lines to logd's two inputs, keeping their order across both."""

    def __init__(self):
        self.sock = None
        self.fifo = None
        self.last = None

    def _connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            s.connect(DEV_LOG)
        except OSError:
            s.close()
            raise
        self.sock = s

    def _drain(self):
        """Waits (at most 5 s) until logd has taken what the last channel queued."""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if self.last == "dgram" and self.sock is not None:
                # Unix datagrams stay charged to the sender until received.
                left = struct.unpack("i", fcntl.ioctl(self.sock, termios.TIOCOUTQ, b"\0" * 4))[0]
            elif self.last == "kmsg" and self.fifo is not None:
                left = struct.unpack("i", fcntl.ioctl(self.fifo, termios.FIONREAD, b"\0" * 4))[0]
            else:
                return
            if left == 0:
                return
            time.sleep(0.001)

    def send(self, via, data):
        """None when sent, else the errno name of the failure."""
        raw = data.encode("utf-8", "surrogateescape")
        if self.last is not None and self.last != via:
            self._drain()
        self.last = via
        if via == "kmsg":
            try:
                if self.fifo is None:
                    self.fifo = os.open(KMSG, os.O_WRONLY)
                os.write(self.fifo, raw)
            except OSError as e:
                return errno.errorcode.get(e.errno, str(e.errno))
            return None
        # As syslog(3) does: a failed send is tried once more on a new
        # connection (logd may have been restarted since the last line).
        for attempt in (1, 2):
            try:
                if self.sock is None:
                    self._connect()
                self.sock.send(raw)
                return None
            except OSError as e:
                if self.sock is not None:
                    self.sock.close()
                    self.sock = None
                if attempt == 2:
                    return errno.errorcode.get(e.errno, str(e.errno))
        return None

    def finish(self):
        self._drain()


def stream_line(case, n):
    return "<30>%sstream[4242]: %s line %d #%s-%d" % (syslog_stamp(), case, n, case, n)


def stream_suffix(case, n):
    return "daemon.info stream[4242]: %s line %d #%s-%d" % (case, n, case, n)


def cmd_table(a):
    rows = table_rows()
    with open(a.plan, "w") as plan, open(a.expect, "w") as expect:
        for p, e in rows:
            plan.write(json.dumps(p) + "\n")
            expect.write(json.dumps(e) + "\n")


def cmd_send(a):
    s = Sender()
    with open(a.plan) as plan, open(a.log, "a") as log:
        for n, line in enumerate(plan):
            p = json.loads(line)
            err = s.send(p["via"], p["data"])
            log.write("%s %d\n" % (err or "ok", n))
    s.finish()


def cmd_stream(a):
    s = Sender()
    n = a.start
    with open(a.log, "a", buffering=1) as log:
        while (a.count is None or n < a.start + a.count) and not (a.stop and os.path.exists(a.stop)):
            err = s.send("dgram", stream_line(a.case, n))
            log.write("%s %d %.3f\n" % (err or "ok", n, time.time()))
            n += 1
            if a.interval > 0:
                time.sleep(a.interval)
    s.finish()


def cmd_probe(a):
    err = Sender().send("dgram", "<29>%sprobe: agent ready? #probe-%d" % (syslog_stamp(), a.n))
    if err:
        print("probe: " + err, file=sys.stderr)


def cmd_expect_sent(a):
    skip = set()
    if a.exclude:
        with open(a.exclude) as f:
            skip = {m.group(0)[1:] for m in KEY.finditer(f.read())}
    with open(a.log) as log, open(a.expect, "w") as out:
        for line in log:
            word, n = line.split()[:2]
            if word == "ok" and "%s-%s" % (a.case, n) not in skip:
                out.write(json.dumps({"key": "%s-%s" % (a.case, n),
                                      "suffix": stream_suffix(a.case, int(n))}) + "\n")


def cmd_expect_witness(a):
    with open(a.witness, "rb") as w, open(a.expect, "w") as out:
        for raw in w.read().decode("utf-8", "replace").split("\n"):
            m = KEY.search(raw)
            if m and m.group(1) == a.case:
                out.write(json.dumps({"key": m.group(0)[1:], "raw": raw}) + "\n")


# ---- the agent's logread mark, written as the format says ----

MARK_HEADER = "openwrt-agent logread mark 1"


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def ring_lines(path):
    with open(path, "rb") as f:
        return [l for l in f.read().split(b"\n") if l]


def cmd_mark(a):
    lines = ring_lines(a.ring)
    end = [i for i, l in enumerate(lines)
           if any(m.group(0)[1:] == a.key for m in KEY.finditer(l.decode("utf-8", "replace")))]
    if not end:
        sys.exit("mark: %s is not in %s" % (a.key, a.ring))
    tail = lines[max(0, end[-1] - 7):end[-1] + 1]
    with open(a.out, "w") as f:
        f.write(MARK_HEADER + "\n")
        for l in tail:
            f.write("%08x %d\n" % (fnv1a(l), len(l)))


def cmd_after_mark(a):
    with open(a.mark) as f:
        marks = f.read().split("\n")[1:]
    marks = [m for m in marks if m]
    last = marks[-1] if marks else None
    keys = []
    for l in ring_lines(a.ring):
        m = KEY.search(l.decode("utf-8", "replace"))
        if m:
            keys.append(m.group(0)[1:])
        if last and "%08x %d" % (fnv1a(l), len(l)) == last:
            keys = []
    had = set()
    for b in read_batches(a.raw):
        for e in b:
            k = key_of(e)
            if k:
                had.add(k)
    for k in keys:
        if k in had:
            print(k)


def cmd_gap(a):
    got = set()
    for b in read_batches(a.raw):
        for e in b:
            k = key_of(e)
            if k and k.startswith(a.case + "-"):
                got.add(int(k.rsplit("-", 1)[1]))
    if not got:
        sys.exit("gap: no %s line arrived" % a.case)
    first = 0
    while first in got:
        first += 1
    resume = min(n for n in got if n > first) if any(n > first for n in got) else None
    last = max(got)
    with open(a.expect, "w") as out:
        for n in list(range(first)) + (list(range(resume, last + 1)) if resume else []):
            out.write(json.dumps({"key": "%s-%d" % (a.case, n),
                                  "suffix": stream_suffix(a.case, n)}) + "\n")
    print("%s %s %s" % (first, resume if resume is not None else "none", last))


# ---- checking what arrived ----

def read_batches(path):
    """The event batches the collector accepted, in the order it wrote them."""
    batches = []
    with open(path, "rb") as f:
        for line in f.read().decode("utf-8").split("\n"):
            if line.startswith("/v1/events "):
                batches.append(json.loads(line[len("/v1/events "):]))
    return batches


def key_of(event):
    m = None
    for m in KEY.finditer(event.get("LogreadRaw", "")):
        pass
    return m.group(0)[1:] if m else None


def show(s, limit=300):
    s = json.dumps(s, ensure_ascii=False)
    return s if len(s) <= limit else s[:limit] + "...(%d chars)" % len(s)


def cmd_check(a):
    expect = [json.loads(l) for l in open(a.expect) if l.strip()]
    want_keys = [e["key"] for e in expect]
    by_key = {e["key"]: e for e in expect}
    batches = read_batches(a.raw)
    witness = None
    if a.witness:
        with open(a.witness, "rb") as w:
            witness = set(w.read().decode("utf-8", "replace").split("\n"))

    problems = []
    # Batches may arrive out of order (several requests run at once), never the
    # lines inside one: order the batches by their first keyed line.
    position = {k: i for i, k in enumerate(want_keys)}

    def first_index(batch):
        for e in batch:
            k = key_of(e)
            if k in position:
                return position[k]
        return -1

    events = [e for b in sorted(batches, key=first_index) for e in b]
    shipped, extras, counts = [], [], {}
    for e in events:
        k = key_of(e)
        if k is not None:
            counts[k] = counts.get(k, 0) + 1
        if k in by_key:
            shipped.append((k, e))
        elif k is not None and k.split("-")[0] in a.allow:
            continue
        else:
            extras.append(e)

    got_keys = [k for k, _ in shipped]
    may_repeat = set()
    if a.may_repeat:
        with open(a.may_repeat) as f:
            may_repeat = {l.strip() for l in f if l.strip()}
    repeated = [k for k in want_keys if counts.get(k, 0) > 1 and k in may_repeat]
    if repeated:
        print("shipped twice, as the agent had not learnt that the collector accepted them: %s"
              % summarize(repeated))
    dups = [k for k in want_keys if counts.get(k, 0) > (2 if k in may_repeat else 1)]
    missing = [k for k in want_keys if counts.get(k, 0) == 0]
    allowed_dups = [k for k, c in counts.items() if c > 1 and k not in by_key]
    print("expected %d lines; shipped %d of them (%d batches, %d events in all); "
          "missing %d, shipped twice or more %d, unexpected %d"
          % (len(want_keys), len(set(got_keys)), len(batches), len(events), len(missing),
             len(dups) + len(allowed_dups), len(extras)))
    if missing:
        problems.append("missing %d lines: %s" % (len(missing), summarize(missing)))
    if dups or allowed_dups:
        problems.append("shipped more than once: %s" % summarize(dups + allowed_dups))
    if extras:
        problems.append("unexpected events (%d), first: %s" % (len(extras), show(extras[0])))
    # The order of first arrivals against the order in which logd stored them.
    firsts, seen_first = [], set()
    for k in got_keys:
        if k not in seen_first:
            seen_first.add(k)
            firsts.append(k)
    wanted = [k for k in want_keys if k in seen_first]
    for i, (g, w) in enumerate(zip(firsts, wanted)):
        if g != w:
            problems.append("order differs at shipped line %d: expected %s, got %s" % (i, w, g))
            break

    fw_report = []
    seen = set()
    for k, e in shipped:
        if k in seen:
            continue
        seen.add(k)
        x = by_key[k]
        raw = e.get("LogreadRaw")
        if a.agent_id and e.get("agent.id") != a.agent_id:
            problems.append("%s: agent.id %s, expected %s" % (k, show(e.get("agent.id")),
                                                              show(a.agent_id)))
        if "raw" in x and raw != x["raw"]:
            problems.append("%s: LogreadRaw differs from what logread printed\n  expected %s\n"
                            "  got      %s" % (k, show(x["raw"]), show(raw)))
        if "suffix" in x and not re.fullmatch(DATE + " " + re.escape(x["suffix"]), raw or ""):
            problems.append("%s: LogreadRaw\n  expected <date> %s\n  got      %s"
                            % (k, show(x["suffix"]), show(raw)))
        if witness is not None and raw not in witness:
            problems.append("%s: LogreadRaw is no line that logread printed: %s" % (k, show(raw)))
        for f, v in (x.get("fields") or {}).items():
            if e.get(f) != v:
                problems.append("%s: %s expected %s, got %s" % (k, f, show(v), show(e.get(f))))
        if "fw" in x:
            got_fw = {f: e[f] for f in FW_FIELDS if f in e}
            for f in x.get("fw_assert", []):
                if e.get(f) != x["fw"].get(f):
                    problems.append("%s: %s expected %s, got %s"
                                    % (k, f, show(x["fw"].get(f)), show(e.get(f))))
            if x["fw"] or got_fw or "IN=" in e.get("message", ""):
                # "full reading": every field the line carries, fw4's zone
                # and direction included, whether or not it is asserted.
                fw_report.append("%s %-7s %-28s produced: %s\n%s full reading: %s"
                                 % (k, "ok" if got_fw == x["fw"] else "DIFFERS",
                                    fw_prefix(e.get("message", "")), fw_text(got_fw),
                                    " " * 46, fw_text(x["fw"])))
    if a.fw_report:
        with open(a.fw_report, "w") as f:
            f.write("\n".join(fw_report) + ("\n" if fw_report else ""))
    if problems:
        print("FAILED: %d problem(s)" % len(problems))
        for p in problems[:25]:
            print("  " + p)
        if len(problems) > 25:
            print("  ... and %d more" % (len(problems) - 25))
        sys.exit(1)


def fw_prefix(message):
    """What a firewall rule put before the packet: "drop wan in:", "DROP(src wan)"."""
    text = re.sub(r"^\[ *[0-9.]+\] ", "", message)
    return text[:text.find("IN=")].strip() if "IN=" in text else text[:28]


def fw_text(fields):
    return " ".join("%s=%s" % (f, fields[f]) for f in FW_FIELDS if f in fields) or "(none)"


def summarize(keys, limit=12):
    """Keys in runs: lines-3..7, restarts-10."""
    runs = []
    for k in keys:
        case, n = k.rsplit("-", 1)
        n = int(n)
        if runs and runs[-1][0] == case and runs[-1][2] == n - 1:
            runs[-1][2] = n
        else:
            runs.append([case, n, n])
    text = ", ".join("%s-%d" % (c, a) if a == b else "%s-%d..%d" % (c, a, b) for c, a, b in runs[:limit])
    return text + (", ..." if len(runs) > limit else "")


def cmd_runs(a):
    keys = sorted({m.group(0)[1:] for m in KEY.finditer(sys.stdin.read())},
                  key=lambda k: (k.rsplit("-", 1)[0], int(k.rsplit("-", 1)[1])))
    print(summarize(keys) if keys else "none")


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("table")
    s.add_argument("plan")
    s.add_argument("expect")
    s = sub.add_parser("send")
    s.add_argument("plan")
    s.add_argument("log")
    s = sub.add_parser("stream")
    s.add_argument("case")
    s.add_argument("log")
    s.add_argument("--count", type=int)
    s.add_argument("--interval", type=float, default=0.02)
    s.add_argument("--stop")
    s.add_argument("--from", dest="start", type=int, default=0)
    s = sub.add_parser("probe")
    s.add_argument("n", type=int)
    s = sub.add_parser("expect-sent")
    s.add_argument("case")
    s.add_argument("log")
    s.add_argument("expect")
    s.add_argument("--exclude")
    s = sub.add_parser("expect-witness")
    s.add_argument("case")
    s.add_argument("witness")
    s.add_argument("expect")
    sub.add_parser("runs")
    s = sub.add_parser("check")
    s.add_argument("raw")
    s.add_argument("expect")
    s.add_argument("--witness")
    s.add_argument("--allow", action="append", default=[])
    s.add_argument("--agent-id")
    s.add_argument("--fw-report")
    s.add_argument("--may-repeat")
    s = sub.add_parser("mark")
    s.add_argument("ring")
    s.add_argument("key")
    s.add_argument("out")
    s = sub.add_parser("after-mark")
    s.add_argument("mark")
    s.add_argument("ring")
    s.add_argument("raw")
    s = sub.add_parser("gap")
    s.add_argument("expect")
    s.add_argument("raw")
    s.add_argument("case")
    a = p.parse_args()
    {"table": cmd_table, "send": cmd_send, "stream": cmd_stream, "probe": cmd_probe,
     "expect-sent": cmd_expect_sent, "expect-witness": cmd_expect_witness,
     "runs": cmd_runs, "check": cmd_check, "mark": cmd_mark, "after-mark": cmd_after_mark,
     "gap": cmd_gap}[a.cmd](a)


if __name__ == "__main__":
    main()
