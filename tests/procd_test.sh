#!/usr/bin/env bash
# The release package booted under OpenWrt's real procd, as PID 1 of a router
# root of its own, and the agent it starts jailed by the real ujail.
#
#   tests/procd_test.sh AGENT COLLECTOR [--cases 'NAME ...']
#
#   AGENT      the static x86_64 agent (build/static/agents/openwrt/openwrt-agent);
#              its package is made here with scripts/package.sh --arch x86_64
#   COLLECTOR  the local HTTPS collector of the build machine (build/debug/tools/collector)
#
# Each case stages a router root: a static busybox as /bin/sh and its applets,
# OpenWrt's shell layer (/etc/rc.common, procd.sh, functions.sh, uci.sh,
# jshn.sh), and the real ubusd, logd, logread, ubus, uci, validate_data,
# procd (/sbin/procd, /sbin/init) and ujail of scripts/openwrt-userland.sh,
# with the C libraries they load; OpenWrt's users, /etc/inittab, an init
# script for logd as ubox ships it, /etc/hosts naming the collector
# (collector.lan) and /etc/resolv.conf as a link into /tmp. A ca-bundle
# package puts the machine's roots and the test CA in
# /etc/ssl/certs/ca-certificates.crt, where OpenWrt's ca-bundle puts them.
# The release package is installed with the real opkg (offline, its scripts
# run, as OpenWrt's image build does), or with apk; the admin configures it
# with `uci set ...; uci commit openwrt-agent; service openwrt-agent enable`.
# Then the root boots: /sbin/init (procd) as PID 1 of new PID, mount, UTS and
# IPC namespaces, which starts ubusd, runs /etc/rc.d/S* and starts the agent.
#
# Cases:
#   opkg     installed with opkg. The agent is started at boot, jailed: the
#            service user, NoNewPrivs 1, no capability in any set, PID 1 of a
#            PID namespace of its own, and the jail holds what the init script
#            mounts and nothing of /etc/config, /bin/sh or the rest of the root.
#            logd lines (`logger`) and EVE alerts reach the collector once each,
#            the agent's own lines (openwrt-agent[<ujail's pid>]) do not;
#            `service openwrt-agent info` reads the jailed agent's status file;
#            kill -9 of the agent: procd respawns it and no alert is lost; a
#            configuration change (uci set; uci commit; the config.change event
#            reload_config sends) restarts it with the new values; `service
#            openwrt-agent stop` and procd's shutdown each end it within its
#            term_timeout with its last batch shipped
#   apk      installed with apk 3: started at boot, jailed, ships; the
#            package's ubus ACL removed (ubusd reloaded), the restarted agent
#            says logd does not answer, and ships again once it is back
#   paths    every path the init script's table tests check through the
#            stand-in, here for real: ca_cert_path, a zone file for TZ, the
#            state and the status file on other disks, the EVE file's
#            directory; then config_file, a JSON file of the admin's own
#   noujail  the root without /sbin/ujail: procd runs the agent as the service
#            user, and the agent sets no_new_privs on itself
#
# Runs as root, in new network, mount, UTS, IPC and PID namespaces (unshare):
# the collector listens on 127.0.0.1 of that network namespace, every root's
# /dev is a tmpfs with null, zero, random and urandom bound from the
# machine's, its /proc is the namespace's own with a FIFO over /proc/kmsg (so
# logd never reads the machine's kernel log), and it has no /sys: nothing of
# the machine's /dev, /run, /etc, /sys or cgroups is touched, and every
# process ends with the namespaces. Exit status: 0 passed, 77 skipped (no
# OpenWrt userland), anything else failed. PROCD_TEST_KEEP=1 keeps the work
# directory; PROCD_TEST_TIMEOUT (seconds, default 600) bounds the whole run;
# PROCD_TEST_HOLD=SECONDS keeps a failed case's root booted that long.

# The cases and what only they use are called by name ("case_$name").
# shellcheck disable=SC2317
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/.." && pwd)"
all_cases="opkg apk paths noujail"
name=openwrt-agent

if [ "${PROCD_TEST_INSIDE:-}" != 1 ]; then
  usage() { echo "usage: $0 AGENT COLLECTOR [--cases 'NAME ...']" >&2; exit 2; }
  [ $# -ge 2 ] || usage
  agent="$(readlink -f "$1")" collector="$(readlink -f "$2")"
  shift 2
  cases="$all_cases"
  while (($#)); do
    case "$1" in
      --cases) [ $# -ge 2 ] || usage; cases="$2"; shift 2 ;;
      *) usage ;;
    esac
  done
  for c in $cases; do
    [[ " $all_cases " == *" $c "* ]] || { echo "procd_test: no case $c ($all_cases)" >&2; exit 2; }
  done
  [ "$(id -u)" = 0 ] || { echo "procd_test: needs root (namespaces, pivot_root)" >&2; exit 1; }
  [ -x "$agent" ] || { echo "procd_test: no agent at $agent" >&2; exit 1; }
  [ -x "$collector" ] || { echo "procd_test: no collector at $collector" >&2; exit 1; }
  for tool in unshare nsenter pivot_root mount mkfifo timeout openssl flock; do
    command -v "$tool" >/dev/null || { echo "procd_test: $tool is missing" >&2; exit 1; }
  done
  busybox="$(command -v busybox || true)"
  [ -n "$busybox" ] || { echo "procd_test: no busybox (Debian's busybox-static)" >&2; exit 1; }
  if readelf -l "$busybox" 2>/dev/null | grep -q INTERP; then
    echo "procd_test: $busybox is dynamically linked; the root needs Debian's busybox-static" >&2
    exit 1
  fi
  if ! prefix="$("$source_dir/scripts/openwrt-userland.sh")"; then
    echo "procd_test: OpenWrt's userland could not be built (scripts/openwrt-userland.sh); skipped" >&2
    exit 77
  fi
  for prog in sbin/procd sbin/init sbin/ujail sbin/ubusd sbin/logd sbin/logread bin/ubus bin/opkg bin/apk; do
    [ -x "$prefix/$prog" ] || { echo "procd_test: no $prog in $prefix; skipped" >&2; exit 77; }
  done
  work="$(mktemp -d /tmp/procd-test.XXXXXX)"
  [ "${PROCD_TEST_KEEP:-}" = 1 ] || trap 'rm -rf "$work"' EXIT
  chmod 755 "$work"
  # The package of this agent, as a release is made.
  [ "$agent" = "$source_dir/build/static/agents/openwrt/$name" ] ||
    { echo "procd_test: the package is made of build/static/agents/openwrt/$name, not $agent" >&2; exit 1; }
  "$source_dir/scripts/package.sh" --arch x86_64 --out "$work/packages" >"$work/package.log" 2>&1 ||
    { cat "$work/package.log" >&2; echo "procd_test: scripts/package.sh --arch x86_64 failed" >&2; exit 1; }
  echo "procd_test: userland $prefix, work directory $work"
  status=0
  PROCD_TEST_INSIDE=1 PROCD_TEST_AGENT="$agent" PROCD_TEST_COLLECTOR="$collector" \
    PROCD_TEST_CASES="$cases" PROCD_TEST_USERLAND="$prefix" PROCD_TEST_WORK="$work" \
    PROCD_TEST_BUSYBOX="$busybox" \
    timeout --kill-after=5 "${PROCD_TEST_TIMEOUT:-600}" \
    unshare --net --mount --uts --ipc --pid --fork --mount-proc --propagation private --kill-child \
    "$BASH" "$0" || status=$?
  [ "$status" != 124 ] || echo "procd_test: FAIL: timed out after ${PROCD_TEST_TIMEOUT:-600} s" >&2
  [ "${PROCD_TEST_KEEP:-}" != 1 ] || echo "procd_test: kept $work"
  exit "$status"
fi

# ---- inside: the first process of new network, mount and PID namespaces ----

[ "$$" = 1 ] || { echo "procd_test: not the first process of a PID namespace" >&2; exit 1; }
agent="$PROCD_TEST_AGENT" collector="$PROCD_TEST_COLLECTOR" prefix="$PROCD_TEST_USERLAND"
work="$PROCD_TEST_WORK" busybox="$PROCD_TEST_BUSYBOX"
api_key="procd-test-key"
port=8443
uid=4711
path_in_root=/usr/sbin:/usr/bin:/sbin:/bin

fail() {
  echo "FAIL: $*" >&2
  if [ -n "${PROCD_TEST_HOLD:-}" ] && [ -n "${init_pid:-}" ]; then
    echo "holding the booted root for $PROCD_TEST_HOLD s" >&2
    sleep "$PROCD_TEST_HOLD"
  fi
  exit 1
}

clock() { now="${EPOCHREALTIME//[!0-9]/}"; now=$((now / 1000)); }

wait_until() { # SECONDS COMMAND...
  local seconds="$1" now end
  shift
  clock
  end=$((now + seconds * 1000))
  while ((now < end)); do
    "$@" 2>/dev/null && return 0
    sleep 0.1
    clock
  done
  return 1
}

"$busybox" ip link set lo up

# The test CA and the collector's certificate for collector.lan, made once.
make_certificates() {
  local d="$work/tls"
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$d/ca.key" -out "$d/ca.pem" -subj /CN=procd-test-ca \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/collector.key" \
    -out "$d/collector.csr" -subj /CN=collector.lan 2>/dev/null
  printf 'subjectAltName=DNS:collector.lan\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$d/ext"
  openssl x509 -req -in "$d/collector.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/ext" -out "$d/collector.pem" 2>/dev/null
}

# ca-bundle as OpenWrt builds it (one file, /etc/ssl/certs/ca-certificates.crt),
# holding the machine's roots and the test CA, as an .ipk and an .apk.
make_ca_bundle() {
  local d="$work/ca-bundle"
  mkdir -p "$d/data/etc/ssl/certs" "$d/CONTROL"
  { [ ! -f /etc/ssl/certs/ca-certificates.crt ] || cat /etc/ssl/certs/ca-certificates.crt
    cat "$work/tls/ca.pem"; } >"$d/data/etc/ssl/certs/ca-certificates.crt"
  printf 'Package: ca-bundle\nVersion: 20240203-r1\nArchitecture: all\nInstalled-Size: 1\nDescription: test roots\n' \
    >"$d/CONTROL/control"
  echo 2.0 >"$d/debian-binary"
  tar -C "$d/data" --owner=0 --group=0 -czf "$d/data.tar.gz" .
  tar -C "$d/CONTROL" --owner=0 --group=0 -czf "$d/control.tar.gz" .
  tar -C "$d" --owner=0 --group=0 -czf "$work/ca-bundle_20240203-r1_all.ipk" ./debian-binary ./data.tar.gz ./control.tar.gz
  "$prefix/bin/apk" mkpkg --info name:ca-bundle --info version:20240203-r1 --info arch:noarch \
    --info "description:test roots" --files "$d/data" --output "$work/ca-bundle-20240203-r1.apk" >/dev/null
}

# ---- the router's root ----

stage_root() { # DIR
  local r="$1" applet lib program
  mkdir -p "$r"
  cp -a "$prefix/root/." "$r/"
  mkdir -p "$r/bin" "$r/sbin" "$r/lib" "$r/usr/bin" "$r/usr/sbin" "$r/usr/lib" "$r/etc/rc.d" \
    "$r/etc/config" "$r/etc/init.d" "$r/usr/share/libubox" "$r/usr/share/acl.d" "$r/dev" "$r/proc" \
    "$r/tmp/lock" "$r/tmp/run" "$r/root" "$r/mnt" "$r/overlay"
  chmod 1777 "$r/tmp"
  ln -s tmp "$r/var"
  cp "$prefix/share/libubox/jshn.sh" "$r/usr/share/libubox/"
  cp "$busybox" "$r/bin/busybox"
  # OpenWrt's busybox has no logread, syslogd or klogd: ubox's logd and
  # logread are the system log.
  for applet in $("$busybox" --list); do
    case "$applet" in logread | syslogd | klogd) continue ;; esac
    [ -e "$r/bin/$applet" ] || ln -s busybox "$r/bin/$applet"
  done
  # procd.sh locks with flock, an applet Debian's busybox lacks.
  cp "$(command -v flock)" "$r/bin/flock"
  for program in uci ubus; do cp "$prefix/bin/$program" "$r/bin/"; done
  ln -sf ../bin/uci "$r/sbin/uci"
  cp "$prefix/bin/jshn" "$r/usr/bin/"
  for program in procd init ujail ubusd logd logread validate_data; do cp "$prefix/sbin/$program" "$r/sbin/"; done
  # Their RUNPATH is $ORIGIN/../lib.
  cp "$prefix"/lib/*.so "$r/lib/"
  cp "$prefix"/lib/*.so "$r/usr/lib/"
  for program in "$r/bin/flock" "$r/bin/uci" "$r/bin/ubus" "$r/usr/bin/jshn" "$r"/sbin/*; do
    [ -L "$program" ] || ldd "$program" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
  done | sort -u | while read -r lib; do
    mkdir -p "$r${lib%/*}"
    [ -e "$r$lib" ] || cp -L "$lib" "$r$lib"
  done
  # These programs are linked against the build machine's glibc, whose
  # libraries ujail finds for a jail through ld.so.conf (a router's musl
  # ones are in /lib, where it looks anyway); glibc's ujail also binds
  # nsswitch.conf into every jail.
  printf '/lib/x86_64-linux-gnu\n/usr/lib/x86_64-linux-gnu\n' >"$r/etc/ld.so.conf"
  printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$r/etc/nsswitch.conf"
  # OpenWrt's /etc/inittab, without consoles; no preinit to run.
  printf '::sysinit:/etc/init.d/rcS S boot\n::shutdown:/etc/init.d/rcS K shutdown\n' >"$r/etc/inittab"
  printf '#!/bin/sh\nexit 0\n' >"$r/etc/preinit"
  # logd as ubox's /etc/init.d/log starts it, with a 64 KiB ring.
  cat >"$r/etc/init.d/log" <<'EOF'
#!/bin/sh /etc/rc.common
START=12
STOP=89
USE_PROCD=1
start_service() {
	procd_open_instance
	procd_set_param command /sbin/logd -S 64
	procd_set_param respawn 5 1 -1
	procd_close_instance
}
EOF
  # What OpenWrt's `service` does: run the init script of that name.
  # shellcheck disable=SC2016  # the script's own $1 and $@
  printf '#!/bin/sh\nname="$1"\nshift\nexec "/etc/init.d/$name" "$@"\n' >"$r/sbin/service"
  # Suricata, started before the agent, makes its log directory and EVE file.
  cat >"$r/etc/init.d/suricata-dir" <<'EOF'
#!/bin/sh /etc/rc.common
START=50
boot() { mkdir -p /var/log/suricata && touch /var/log/suricata/eve.json; }
EOF
  # /etc/resolv.conf as on OpenWrt: a link into /tmp, made at boot.
  ln -s /tmp/resolv.conf "$r/etc/resolv.conf"
  cat >"$r/etc/init.d/resolv" <<'EOF'
#!/bin/sh /etc/rc.common
START=15
boot() { echo 'nameserver 127.0.0.1' >/tmp/resolv.conf; }
EOF
  chmod 755 "$r/etc/init.d/log" "$r/etc/init.d/suricata-dir" "$r/etc/init.d/resolv" "$r/etc/preinit" "$r/sbin/service"
  ln -s ../init.d/log "$r/etc/rc.d/S12log"
  ln -s ../init.d/log "$r/etc/rc.d/K89log"
  ln -s ../init.d/resolv "$r/etc/rc.d/S15resolv"
  ln -s ../init.d/suricata-dir "$r/etc/rc.d/S50suricata-dir"
  printf '127.0.0.1 localhost\n127.0.0.1 collector.lan\n' >"$r/etc/hosts"
  printf "\nconfig system\n\toption hostname 'OpenWrt'\n" >"$r/etc/config/system"
  cat >"$r/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/ash
daemon:*:1:1:daemon:/var:/bin/false
network:*:101:101:network:/var:/bin/false
nobody:*:65534:65534:nobody:/var:/bin/false
logd:x:514:514:logd:/var/run/logd:/bin/false
ubus:x:81:81:ubus:/var/run/ubus:/bin/false
EOF
  cat >"$r/etc/group" <<'EOF'
root:x:0:
daemon:x:1:
network:x:101:
nogroup:x:65534:
logd:x:514:logd
ubus:x:81:ubus
EOF
  printf 'root:::0:99999:7:::\nlogd:x:0:0:99999:7:::\nubus:x:0:0:99999:7:::\n' >"$r/etc/shadow"
  # A router's /usr/share/acl.d holds the ACL files of other services too
  # (ubusd keeps its old grants when a reload finds none at all).
  printf '{"user":"dnsmasq","access":{"dnsmasq":{"methods":["*"]}}}\n' >"$r/usr/share/acl.d/dnsmasq_acl.json"
  chmod 644 "$r/usr/share/acl.d/dnsmasq_acl.json"
  chmod 600 "$r/etc/shadow"
}

install_package() { # MANAGER ROOT
  local pm="$1" r="$2" log="$work/$1-install.log"
  case "$pm" in
    opkg)
      printf 'dest root /\narch all 1\narch noarch 1\narch x86_64 10\nlists_dir ext /var/opkg-lists\n' >"$work/opkg.conf"
      IPKG_INSTROOT="$r" "$prefix/bin/opkg" -f "$work/opkg.conf" --offline-root "$r" --force-postinstall \
        install "$work/ca-bundle_20240203-r1_all.ipk" "$work/packages/x86_64/${name}_"*_x86_64.ipk >"$log" 2>&1
      ;;
    apk)
      mkdir -p "$work/keys"
      "$prefix/bin/apk" add --root "$r" --initdb --allow-untrusted --no-network --keys-dir "$work/keys" \
        --arch x86_64 --repositories-file /dev/null --no-cache \
        "$work/ca-bundle-20240203-r1.apk" "$work/packages/x86_64/$name-"*.apk >"$log" 2>&1
      ;;
  esac || { cat "$log" >&2; fail "$pm could not install the package"; }
  cmp -s "$r/usr/sbin/$name" "$agent" || fail "$pm installed another /usr/sbin/$name than $agent"
}

# Runs "$@" in ROOT (before the boot) as the admin's shell would.
in_staged() { # ROOT COMMAND...
  local r="$1"
  shift
  env -i PATH="$path_in_root" HOME=/root /usr/sbin/chroot "$r" "$@"
}

# uci set for each NAME=VALUE, then uci commit, in ROOT.
configure() { # ROOT NAME=VALUE...
  local r="$1" option
  shift
  for option in "$@"; do in_staged "$r" /sbin/uci set "$option" || fail "uci set $option"; done
  in_staged "$r" /sbin/uci commit || fail "uci commit"
}

# ---- the boot ----

# Boots ROOT: procd as PID 1 of new PID, mount, UTS and IPC namespaces (the
# network namespace is this one's), with a tmpfs /dev, the namespace's /proc
# and a FIFO over its /proc/kmsg. Sets init_pid (procd, as this namespace
# sees it) and boot_pid (the unshare that waits for it).
boot() { # ROOT
  local r="$1" unshare_pid
  rm -f "$work/kmsg"
  mkfifo "$work/kmsg"
  # Held open, so that logd reads "nothing yet" from it, never its end.
  exec 7<>"$work/kmsg"
  # In a subshell of its own, whose status says how the namespace ended
  # (procd's reboot() ends it with a signal).
  # shellcheck disable=SC2016  # the script of bash -c, with its own arguments
  (unshare --pid --fork --mount --uts --ipc --propagation private --kill-child \
    "$BASH" -euc '
      r="$1" kmsg="$2"
      hostname OpenWrt
      mount --bind "$r" "$r"
      mount -t proc -o nosuid,nodev,noexec proc "$r/proc"
      mount --bind "$kmsg" "$r/proc/kmsg"
      mount -t tmpfs -o mode=755,nosuid tmpfs "$r/dev"
      for node in null zero random urandom; do
        : >"$r/dev/$node"
        mount --bind "/dev/$node" "$r/dev/$node"
      done
      ln -s /proc/self/fd "$r/dev/fd"
      cd "$r"
      mkdir -p .old-root
      pivot_root . .old-root
      exec /bin/busybox sh -c "umount -l /.old-root && rmdir /.old-root && exec env -i container=procd-test /sbin/init"
    ' boot "$r" "$work/kmsg" >>"$work/boot.log" 2>&1 || echo "$?" >"$work/boot.status") 2>>"$work/boot.log" &
  boot_pid=$!
  wait_until 10 has_children "$boot_pid" || fail "the boot did not start: $(cat "$work/boot.log")"
  unshare_pid="$(cat "/proc/$boot_pid/task/$boot_pid/children")"
  unshare_pid="${unshare_pid%% *}"
  wait_until 10 has_children "$unshare_pid" || fail "the boot did not start: $(cat "$work/boot.log")"
  init_pid="$(cat "/proc/$unshare_pid/task/$unshare_pid/children")"
  init_pid="${init_pid%% *}"
  wait_until 20 in_root_quiet ubus -t 1 list service || fail "procd's service object did not appear on ubus: $(cat "$work/boot.log")"
  wait_until 20 in_root_quiet ubus -t 1 list log || fail "logd did not start at boot"
}

in_root() {
  nsenter -t "$init_pid" -m -u -i -p -r -w env -i PATH="$path_in_root" HOME=/root "$@"
}
in_root_quiet() { in_root "$@" >/dev/null 2>&1; }

# ROOT's files as this namespace sees them.
booted() { echo "/proc/$init_pid/root$1"; }

# Ends the boot with procd's own shutdown (SIGTERM to PID 1) and waits for
# the PID namespace to end.
shutdown_root() {
  [ -n "${boot_pid:-}" ] || return 0
  kill -TERM "$init_pid" 2>/dev/null || true
  wait_until 30 gone "$boot_pid" || { kill -KILL "$boot_pid" 2>/dev/null || true; fail "procd's shutdown did not end the namespace in 30 s"; }
  wait "$boot_pid" 2>/dev/null || true
  boot_pid=""
  exec 7>&-
}

gone() { ! kill -0 "$1" 2>/dev/null; }
has_children() { [ -n "$(cat "/proc/$1/task/$1/children")" ]; }

# ---- the agent as procd runs it ----

# The agent's pid as this namespace sees it (its executable is
# /usr/sbin/openwrt-agent inside the jail and out; the init script, which
# has the same name, runs busybox).
agent_pid() {
  local d exe
  for d in /proc/[0-9]*; do
    [ "$(cat "$d/comm" 2>/dev/null)" = "$name" ] || continue
    exe="$(readlink "$d/exe" 2>/dev/null)" || continue
    [[ "$exe" == */usr/sbin/$name ]] || continue
    echo "${d#/proc/}"
    return 0
  done
  return 1
}

status_field() { sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status"; }

# procd's view of the instance: its pid (ujail's when jailed) and whether it runs.
procd_instance() {
  in_root ubus call service list "{\"name\":\"$name\"}"
}
procd_pid() {
  procd_instance | sed -n 's/^[[:space:]]*"pid": \([0-9]*\).*/\1/p' | head -n1
}

start_collector() {
  "$collector" --listen "127.0.0.1:$port" --api-key "$api_key" --cert "$work/tls/collector.pem" \
    --key "$work/tls/collector.key" --raw raw.txt --quiet >collector.out 2>collector.err &
  wait_until 20 grep -q '^listening on ' collector.out || fail "the collector did not start: $(cat collector.err)"
  touch raw.txt
}

# How many events the collector received whose message (a logd line) or
# rule title (an alert) ends with the text $1.
count() { { grep -oE -- "\"(message|rule\\.title)\":\"[^\"]*$1\"" raw.txt || true; } | wc -l; }

logger_line() { in_root logger -t probe -p daemon.notice "$1"; }

# One EVE alert whose signature is $1, appended to the EVE file at $2 (a path in the root).
eve_alert() {
  printf '{"timestamp":"2026-12-14T09:12:02.123456+0100","flow_id":1,"in_iface":"br-lan","event_type":"alert","src_ip":"192.168.1.143","src_port":49822,"dest_ip":"203.0.113.80","dest_port":443,"proto":"TCP","alert":{"action":"allowed","gid":1,"signature_id":2060512,"rev":2,"signature":"%s","category":"test","severity":2}}\n' \
    "$1" >>"$(booted "$2")"
}

# Waits until every text "$@" was shipped, then 2 s more (a text shipped
# twice shows), and checks each came once.
expect_once() { # SECONDS TEXT...
  local seconds="$1" t
  shift
  wait_until "$seconds" all_shipped "$@" || true
  sleep 2
  for t in "$@"; do
    [ "$(count "$t")" = 1 ] || fail "'$t' reached the collector $(count "$t") times, not once; agent log:
$(agent_log)"
  done
}
all_shipped() {
  local t
  for t in "$@"; do [ "$(count "$t")" -ge 1 ] || return 1; done
}

# Debian's busybox runs its own applets first, even through env: OpenWrt's
# logread by its path.
agent_log() { in_root /sbin/logread 2>/dev/null | grep "$name" | sed 's/^/  /' || true; }

# The attributes a jailed agent must have.
check_jailed() { # PID
  local pid="$1" f
  [ "$(status_field "$pid" Uid | awk '{ print $1 $2 $3 $4 }')" = "$uid$uid$uid$uid" ] ||
    fail "the agent's uids are $(status_field "$pid" Uid), not $uid"
  [ "$(status_field "$pid" Gid | awk '{ print $1 $2 $3 $4 }')" = "$uid$uid$uid$uid" ] ||
    fail "the agent's gids are $(status_field "$pid" Gid), not $uid"
  # Its own group as a supplementary one too, from /etc/group (initgroups).
  [[ "$(status_field "$pid" Groups)" =~ ^($uid)?\ *$ ]] || fail "the agent has supplementary groups $(status_field "$pid" Groups)"
  [ "$(status_field "$pid" NoNewPrivs)" = 1 ] || fail "the agent's NoNewPrivs is $(status_field "$pid" NoNewPrivs)"
  for f in CapInh CapPrm CapEff CapBnd CapAmb; do
    [ "$(status_field "$pid" "$f")" = 0000000000000000 ] || fail "the agent's $f is $(status_field "$pid" "$f")"
  done
  # PID 1 of a PID namespace of its own, below procd's.
  local nspid
  nspid="$(status_field "$pid" NSpid)"
  { [ "$(wc -w <<<"$nspid")" = 3 ] && [ "$(awk '{ print $NF }' <<<"$nspid")" = 1 ]; } ||
    fail "the agent is not PID 1 of a PID namespace below procd's (NSpid: $nspid)"
}

# What the jail shows: its mount points, and none of the root's files it
# must not see.
check_jail_contents() { # PID ALLOWED-MOUNT-POINT...
  local pid="$1" jail="/proc/$1/root" p mounts unexpected
  shift
  for p in /etc/config /etc/config/$name /bin/sh /bin/busybox /etc/shadow /etc/init.d /etc/rc.d \
    /usr/share/acl.d /etc/capabilities /sbin/uci /sbin/procd /overlay /root; do
    if [ -e "$jail$p" ] || [ -L "$jail$p" ]; then fail "the jail holds $p"; fi
  done
  [ -f "$jail/sbin/logread" ] || fail "the jail has no /sbin/logread"
  mounts="$(awk '{ print $5 }' "/proc/$pid/mountinfo" | sort -u)"
  unexpected=""
  while read -r p; do
    local ok=0 a
    for a in "$@"; do
      # An allowed path, or a library of /sbin/logread's.
      if [ "$p" = "$a" ] || [[ "$p" == /lib/* || "$p" == /lib64/* || "$p" == /usr/lib/* ]]; then ok=1; break; fi
    done
    ((ok)) || unexpected="$unexpected $p"
  done <<<"$mounts"
  [ -z "$unexpected" ] || fail "the jail has mounts the init script did not ask for:$unexpected
all of them: $(tr '\n' ' ' <<<"$mounts")"
  echo "jail mounts: $(tr '\n' ' ' <<<"$mounts")"
}

# ---- the cases ----

# The admin's configuration of the collector.
admin_config() { # ROOT [NAME=VALUE...]
  local r="$1"
  shift
  configure "$r" "$name.main.enabled=1" "$name.main.server_url=https://collector.lan:$port" \
    "$name.main.api_key=$api_key" "$name.main.batch_interval_seconds=1" "$@"
  in_staged "$r" /sbin/service "$name" enable || fail "service $name enable"
  [ -L "$r/etc/rc.d/S99$name" ] || fail "service $name enable made no /etc/rc.d/S99$name"
}

wait_agent() { # SECONDS
  wait_until "$1" agent_running || fail "the agent is not running $1 s after the boot: $(procd_instance 2>&1)
agent log:
$(agent_log)"
  pid="$(agent_pid)"
}
agent_log_has() { in_root /sbin/logread | grep -q -- "$1"; }
agent_running() { agent_pid >/dev/null && grep -q "$name started" <<<"$(in_root /sbin/logread 2>/dev/null)"; }

# What the jail may hold: ujail's own root, /dev, /proc, /dev/pts and
# /dev/shm, the agent's executable, /etc/passwd and /etc/group (for the
# user), /etc/nsswitch.conf (a glibc ujail's); the log and ubus sockets; then
# what the init script mounts.
jail_mounts_default="/ /dev /proc /dev/log /var/run/ubus/ubus.sock /sbin/logread /usr/sbin/$name \
/var/run/$name/agent.json /etc/hosts /etc/resolv.conf /etc/ssl/certs /var/run/$name /etc/nsswitch.conf \
/dev/pts /dev/shm /etc/passwd /etc/group"

case_opkg() {
  local r="$work/opkg/root" eve=/var/log/suricata/eve.json
  stage_root "$r"
  install_package opkg "$r"
  admin_config "$r" "$name.main.suricata_eve_path=$eve" "$name.main.agent_id=gw-1"
  start_collector
  boot "$r"
  wait_agent 30
  echo "boot: the agent runs as pid $pid (procd's instance: ujail $(procd_pid))"
  check_jailed "$pid"
  # shellcheck disable=SC2086
  check_jail_contents "$pid" $jail_mounts_default /var/log/suricata
  echo "jailed: uid and gid $uid, NoNewPrivs 1, no capabilities, PID 1 of its own PID namespace"

  # logd's lines and EVE alerts, each once; the agent's own lines are not shipped.
  local i texts=()
  for i in 1 2 3; do
    logger_line "procd-test line #line-$i"
    eve_alert "procd-test alert #alert-$i" "$eve"
    texts+=("#line-$i" "#alert-$i")
  done
  expect_once 30 "${texts[@]}"
  local jail_pid
  jail_pid="$(procd_pid)"
  in_root /sbin/logread | grep -q "$name\[$jail_pid\]: .*$name started" ||
    fail "the agent's start line is not in logd as ${name}[$jail_pid] (ujail's pid): $(agent_log)"
  ! grep -q "$name started" raw.txt || fail "the agent's own start line was shipped"
  echo "shipped once each: 3 logd lines, 3 EVE alerts; the agent's own lines (${name}[$jail_pid]) not shipped"

  # `service openwrt-agent info`, outside the jail, reads what the jailed agent wrote.
  wait_until 15 test -s "$(booted "/var/run/$name/status.json")" || fail "the agent wrote no status file"
  [ "$(stat -c %u "$(booted "/var/run/$name/status.json")")" = "$uid" ] || fail "the status file is not the service user's"
  # (rewritten at most every 5 s)
  local info rc=0
  wait_until 20 info_shows "^suricata: 3 read, 3 shipped" || true
  info="$(in_root /sbin/service "$name" info)" || rc=$?
  echo "$info" | sed 's/^/  info: /'
  [ "$rc" = 0 ] || fail "service $name info exited $rc"
  grep -q "^$name .* (gw-1): running, pid $jail_pid, up " <<<"$info" || fail "info does not say the agent runs as pid $jail_pid"
  grep -q "^logread: [0-9]* read, [1-9][0-9]* shipped" <<<"$info" || fail "info shows no logread lines shipped"
  grep -q "^suricata: 3 read, 3 shipped" <<<"$info" || fail "info does not show the 3 alerts shipped"
  [ "$(tail -n1 <<<"$info")" = healthy ] || fail "info does not end with healthy"

  # kill -9: procd respawns it (after the respawn timeout); no alert is lost.
  local old="$pid"
  eve_alert "procd-test alert #kill-1" "$eve"
  kill -KILL "$pid"
  eve_alert "procd-test alert #kill-2" "$eve"
  wait_until 30 agent_replaced "$old" || fail "procd did not start the agent again within 30 s after kill -9"
  pid="$(agent_pid)"
  check_jailed "$pid"
  eve_alert "procd-test alert #kill-3" "$eve"
  wait_until 30 all_shipped "#kill-1" "#kill-2" "#kill-3" ||
    fail "alerts were lost across kill -9: $(grep -o '#kill-[0-9]' raw.txt | sort | uniq -c | tr '\n' ' ')"
  echo "kill -9 of pid $old: respawned as pid $pid; the alerts written before, during and after arrived"

  # A configuration change restarts it with the new values. The lines
  # logged just before and while it restarts arrive too, once each: the
  # logread mark, which the restart keeps, says where to ship from.
  in_root uci set "$name.main.agent_id=gw-2"
  in_root uci commit "$name"
  logger_line "procd-test line #reload-0"
  in_root ubus call service event "{\"type\":\"config.change\",\"data\":{\"package\":\"$name\"}}"
  logger_line "procd-test line #reload-during"
  old="$pid"
  wait_until 30 agent_replaced "$old" || fail "the configuration change did not restart the agent"
  pid="$(agent_pid)"
  logger_line "procd-test line #reload-1"
  wait_until 30 all_shipped "#reload-1" || fail "nothing shipped after the restart"
  grep -- "#reload-1" raw.txt | grep -q '"agent.id":"gw-2"' || fail "the line after the restart does not carry agent_id gw-2"
  expect_once 30 "#reload-0" "#reload-during" "#reload-1"
  echo "uci set; uci commit; config.change: restarted as pid $pid, agent_id now gw-2; the lines logged before, during and after the restart shipped once each"

  # stop: ended within term_timeout (10 s), its last batch shipped.
  in_root uci set "$name.main.batch_interval_seconds=60"
  in_root uci commit "$name"
  in_root /sbin/service "$name" restart
  wait_until 30 agent_replaced "$pid" || fail "restart did not start the agent again"
  pid="$(agent_pid)"
  wait_until 10 in_root_quiet test -S /dev/log
  sleep 2 # its logread connected
  logger_line "procd-test line #stop-1"
  eve_alert "procd-test alert #stop-2" "$eve"
  sleep 1.5 # read by the agent, held in a batch due in 60 s
  [ "$(count "#stop-1")$(count "#stop-2")" = 00 ] || fail "the batch went out before the stop (batch_interval_seconds 60)"
  in_root /sbin/service "$name" stop
  wait_until 10 gone "$pid" || fail "service $name stop did not end the agent within its term_timeout (10 s)"
  expect_once 5 "#stop-1" "#stop-2"
  echo "service $name stop: ended, its last batch shipped"

  # procd's shutdown: the same.
  in_root /sbin/service "$name" start
  wait_until 30 agent_pid >/dev/null || fail "service $name start did not start it"
  pid="$(agent_pid)"
  sleep 2
  logger_line "procd-test line #shutdown-1"
  eve_alert "procd-test alert #shutdown-2" "$eve"
  sleep 1.5
  kill -TERM "$init_pid"
  wait_until 10 gone "$pid" || fail "procd's shutdown did not end the agent within its term_timeout (10 s)"
  expect_once 5 "#shutdown-1" "#shutdown-2"
  shutdown_root
  echo "procd's shutdown: the agent ended, its last batch shipped; the namespace ended"
}

info_shows() { in_root /sbin/service "$name" info | grep -q "$1"; }

agent_replaced() { local p; p="$(agent_pid)" && [ "$p" != "$1" ]; }

case_apk() {
  local r="$work/apk/root"
  stage_root "$r"
  install_package apk "$r"
  admin_config "$r"
  start_collector
  boot "$r"
  wait_agent 30
  check_jailed "$pid"
  # shellcheck disable=SC2086
  check_jail_contents "$pid" $jail_mounts_default
  logger_line "procd-test line #apk-1"
  expect_once 30 "#apk-1"
  echo "installed with apk: started at boot, jailed, shipped"

  # The package's ubus ACL is what lets the service user's logread read the
  # log: removed (and ubusd reloaded), the restarted agent says why; put
  # back, it reads again.
  local acl="/usr/share/acl.d/$name.json"
  cp -p "$(booted "$acl")" acl.json
  rm "$(booted "$acl")"
  in_root sh -c 'kill -HUP "$(pidof ubusd)"'
  in_root /sbin/service "$name" restart
  wait_until 30 agent_log_has "logread: no answer from logd through ubus within 5s" ||
    fail "without the ACL the agent did not say that logd does not answer: $(agent_log)"
  cp -p acl.json "$(booted "$acl")"
  in_root sh -c 'kill -HUP "$(pidof ubusd)"'
  wait_until 40 agent_log_has "logread: logd answers now" || fail "with the ACL back the agent's logread got no answer: $(agent_log)"
  sleep 1
  logger_line "procd-test line #apk-2"
  expect_once 30 "#apk-2"
  shutdown_root
  echo "the ACL removed: the agent said logd does not answer; put back: it ships again"
}

case_noujail() {
  local r="$work/noujail/root"
  stage_root "$r"
  rm "$r/sbin/ujail"
  install_package opkg "$r"
  admin_config "$r"
  start_collector
  boot "$r"
  wait_agent 30
  [ "$(status_field "$pid" Uid | awk '{ print $1 $2 $3 $4 }')" = "$uid$uid$uid$uid" ] ||
    fail "without ujail the agent's uids are $(status_field "$pid" Uid), not $uid"
  [ "$(status_field "$pid" NoNewPrivs)" = 1 ] || fail "without ujail the agent's NoNewPrivs is $(status_field "$pid" NoNewPrivs)"
  [ "$(status_field "$pid" CapEff)" = 0000000000000000 ] || fail "without ujail the agent's CapEff is $(status_field "$pid" CapEff)"
  [ "$(procd_pid)" = "$(status_field "$pid" NSpid | awk '{ print $2 }')" ] || fail "procd does not run the agent itself"
  logger_line "procd-test line #noujail-1"
  expect_once 30 "#noujail-1"
  shutdown_root
  echo "without /sbin/ujail: uid $uid, NoNewPrivs 1 (the agent's own), CapEff 0, shipped"
}

case_paths() {
  local r="$work/paths/root" zone=Europe/Berlin
  local ca=/etc/openwrt-agent/collector-ca.pem eve=/mnt/usb/suricata/eve.json
  local state=/mnt/usb/openwrt-agent/state.json status=/mnt/usb/agent-status/status.json
  [ -f "/usr/share/zoneinfo/$zone" ] || { echo "no /usr/share/zoneinfo/$zone on this machine (tzdata); skipped"; exit 77; }
  stage_root "$r"
  install_package opkg "$r"
  # The CA file alone, where the admin put it; zoneinfo for one zone; a USB
  # disk with Suricata's EVE file.
  mkdir -p "$r${ca%/*}" "$r/usr/share/zoneinfo/${zone%/*}" "$r${eve%/*}"
  cp "$work/tls/ca.pem" "$r$ca"
  cp "/usr/share/zoneinfo/$zone" "$r/usr/share/zoneinfo/$zone"
  : >"$r$eve"
  configure "$r" "system.@system[0].zonename=$zone" "system.@system[0].timezone=CET-1CEST,M3.5.0,M10.5.0/3"
  admin_config "$r" "$name.main.ca_cert_path=$ca" "$name.main.suricata_eve_path=$eve" \
    "$name.main.state_file=$state" "$name.main.status_file=$status"
  # Without the system's roots: only ca_cert_path can make the connection.
  rm "$r/etc/ssl/certs/ca-certificates.crt"
  start_collector
  boot "$r"
  wait_agent 30
  check_jailed "$pid"
  # The run directory stays writable for the logread mark, wherever the
  # state and the status are.
  check_jail_contents "$pid" / /dev /dev/pts /dev/shm /dev/log /var/run/ubus/ubus.sock /sbin/logread \
    "/usr/sbin/$name" /etc/passwd /etc/group /etc/nsswitch.conf "/var/run/$name/agent.json" /etc/hosts \
    /etc/resolv.conf "$ca" "${eve%/*}" "/usr/share/zoneinfo/$zone" "${state%/*}" "${status%/*}" \
    "/var/run/$name"
  logger_line "procd-test line #paths-1"
  eve_alert "procd-test alert #paths-2" "$eve"
  expect_once 30 "#paths-1" "#paths-2"
  # The state and the status on the disk, the service user's; info reads the status.
  wait_until 15 test -s "$(booted "$state")" || fail "no state file at $state"
  wait_until 20 info_shows "^suricata: 1 read, 1 shipped" || fail "info does not read $status: $(in_root /sbin/service "$name" info)"
  local f
  for f in "$state" "$status" "${state%/*}" "${status%/*}"; do
    [ "$(stat -c %u:%g "$(booted "$f")")" = "$uid:$uid" ] || fail "$f is $(stat -c %U:%G "$(booted "$f")"), not the service user's"
  done
  # Its clock is the zone's: the start line's time is logd's time of it in $zone.
  local line stamp logged ok=0 back
  line="$(in_root /sbin/logread -e "$name started" | tail -n1)"
  stamp="$(awk '{ print $2, $3, $4, $5 }' <<<"$line")"
  logged="$(sed -n 's/.*]: \([0-9/]* [0-9:]*\) openwrt-agent started.*/\1/p' <<<"$line")"
  for back in 0 1; do
    [ "$(TZ="$zone" date -d "$stamp UTC $back seconds ago" '+%Y/%m/%d %H:%M:%S')" = "$logged" ] && ok=1
  done
  ((ok)) || fail "the agent's clock is not $zone's: it logged $logged, logd received the line at $stamp UTC"
  echo "ca_cert_path, zone file $zone, EVE file, state and status files on /mnt/usb: mounted, used, the service user's"

  # config_file: the admin's own JSON file, copied for the agent.
  mkdir -p "$(booted /etc/openwrt-agent)"
  printf '{"server_url":"https://collector.lan:%s","api_key":"%s","agent_id":"pushed","ca_cert_path":"%s","enable_logread":true,"batch_interval_seconds":1,"status_path":"%s"}\n' \
    "$port" "$api_key" "$ca" "$status" >"$(booted /etc/openwrt-agent/agent.json)"
  in_root uci set "$name.main.config_file=/etc/openwrt-agent/agent.json"
  in_root uci commit "$name"
  in_root ubus call service event "{\"type\":\"config.change\",\"data\":{\"package\":\"$name\"}}"
  wait_until 30 agent_replaced "$pid" || fail "config_file did not restart the agent"
  pid="$(agent_pid)"
  check_jailed "$pid"
  logger_line "procd-test line #pushed-1"
  wait_until 30 all_shipped "#pushed-1" || fail "nothing shipped with config_file"
  grep -- "#pushed-1" raw.txt | grep -q '"agent.id":"pushed"' || fail "the line with config_file does not carry agent_id pushed"
  [ ! -e "/proc/$pid/root/etc/openwrt-agent/agent.json" ] || fail "the jail holds the admin's file, not only the copy"
  shutdown_root
  echo "config_file: copied, the copy mounted, restarted with agent_id pushed"
}

# ---- running them ----

make_certificates
make_ca_bundle
declare -a summary=()
failed=0
for case_name in $PROCD_TEST_CASES; do
  dir="$work/$case_name"
  mkdir -p "$dir"
  echo "=== $case_name"
  started=$SECONDS
  (
    set -E
    trap 'echo "FAIL: $case_name: \"$BASH_COMMAND\" failed (status $?, line $LINENO)" >&2' ERR
    cd "$dir"
    boot_pid=""
    trap 'if [ -n "$boot_pid" ]; then kill -KILL "$boot_pid" 2>/dev/null || true; fi' EXIT
    "case_$case_name"
  ) &
  case_pid=$!
  (sleep 180 && echo "FAIL: $case_name timed out after 180 s" >&2 && kill -TERM "$case_pid") 2>/dev/null &
  dog=$!
  rc=0
  wait "$case_pid" || rc=$?
  { kill -KILL "$dog" && wait "$dog"; } 2>/dev/null || true
  # Every process of the case ends with it.
  for d in /proc/[0-9]*; do
    [ "${d#/proc/}" = 1 ] || kill -KILL "${d#/proc/}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  took=$((SECONDS - started))
  case "$rc" in
    0) summary+=("$case_name ok (${took} s)") ;;
    77) summary+=("$case_name skipped") ;;
    *) summary+=("$case_name FAILED (${took} s)"); failed=1 ;;
  esac
  echo "--- $case_name: ${summary[-1]#"$case_name "}"
done
echo "procd_test: ${summary[*]}"
exit "$failed"
