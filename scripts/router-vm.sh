#!/usr/bin/env bash
# A router in a box: the static mipsel agent on a real MIPS kernel. Debian's
# Linux for QEMU's Malta board (linux-image-6.1.0-*-4kc-malta:mipsel) boots
# under qemu-system-mipsel -M malta -cpu 24Kc (a CPU without an FPU, like the
# routers') with 64 MB, from an initramfs of Debian's busybox-static:mipsel,
# the agent, its configuration, a stand-in `logread` and a small /init. The
# guest's only way out is QEMU's user networking with restrict=on and one
# forward: 10.0.2.2:8443 in the guest is the local collector on the build
# machine's 127.0.0.1, with a certificate naming IP 10.0.2.2. Nothing else
# leaves the machine.
#
#   scripts/router-vm.sh [OPTIONS] [-- COMMAND]
#
# With no COMMAND it starts the collector, boots the guest with the agent
# running and gives a shell on the serial console (Ctrl-A X ends QEMU; `exit`
# powers the guest off); the collector prints what arrives in
# build/router-vm/collector.out. With a COMMAND (a shell snippet), the guest
# runs it after the agent's start, prints its output on the console and
# powers off.
#
#   --agent BIN      the agent (build/mipsel-static/agents/openwrt/openwrt-agent)
#   --collector BIN  the collector, a program of this machine (build/debug/tools/collector)
#   --work DIR       where the collector, its certificate and the console log go
#                    (build/router-vm)
#   --mem MB         the guest's memory (64)
#   --rtc ARG        QEMU's -rtc argument, e.g. base=2025-01-01T00:00:00 (default base=utc)
#   --disk IMG       an ext4 disk image (made, 32 MB, when missing) mounted at /data;
#                    without it /data is a tmpfs. The agent's state file and
#                    EVE file are /data/state.json and /data/eve.json
#   --hook FILE      a shell file that /init sources before the agent starts
#                    (after modules, file systems and network)
#   --files DIR      a tree copied over the initramfs's root (configuration,
#                    programs, data)
#   --config FILE    the agent's configuration instead of the one made here
#   --no-agent       do not start the agent (it is still /usr/sbin/openwrt-agent)
#   --console FILE   the serial console goes to FILE (default: the terminal
#                    without a COMMAND, WORK/console.log with one)
#
# Sourced (`. scripts/router-vm.sh`) it defines only its functions and
# variables (rvm_*), for the test stage and the benchmarks that build on it:
# rvm_fetch, rvm_cert, rvm_collector_start, rvm_collector_stop, rvm_disk,
# rvm_initramfs, rvm_qemu_args, rvm_boot, rvm_wait_for, rvm_default_config.
#
# What differs from a real router:
#   - Debian's kernel emulates floating-point instructions (OpenWrt's usually
#     does not: there a hard-float instruction kills the process), so this rig
#     does not replace the user-mode -cpu 24Kc tests for hard-float code;
#     the test stage asserts instead that the kernel's emulation counter
#     (/sys/kernel/debug/mips/fpuemustats/emulated) does not move for the agent;
#   - the Malta board and its CMOS RTC, which keeps time (most routers have
#     no RTC and start at the image's build time until NTP answers);
#   - a large kernel (about 10 MB of the 64 MB, with drivers a router lacks)
#     and Debian's hard-float busybox instead of OpenWrt's;
#   - QEMU's NAT in place of the router's own network;
#   - ext4 on a raw disk image (or tmpfs) instead of a flash file system
#     (UBIFS, JFFS2 or an overlay on squashfs).
#
# Packages: qemu-system-mips, e2fsprogs, openssl (scripts/setup.sh --router,
# which also adds Debian's mipsel architecture to apt for the downloads). The
# kernel and busybox are taken with `apt-get download`, unpacked (never
# installed) and cached in $AGENT_TOOLCHAIN_CACHE/router-vm (default
# /var/cache/openwrt-agent), keyed by their versions; the versions are the
# newest that the archive offers.

rvm_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rvm_cache="${AGENT_TOOLCHAIN_CACHE:-/var/cache/openwrt-agent}/router-vm"
# Changes of what is kept from the packages raise it.
rvm_recipe=1
# The kernel's modules that the guest loads, in order: network (pcnet32 and
# mii), the IDE disk (ata_piix; libata, SCSI and sd are built in) and ext4.
rvm_modules=(mii pcnet32 ata_piix crc16 mbcache jbd2 crc32c_generic libcrc32c ext4)
# The guest's address of the collector and the forward's port in the guest.
rvm_collector_ip=10.0.2.2
rvm_collector_guest_port=8443
rvm_agent="${RVM_AGENT:-$rvm_root/build/mipsel-static/agents/openwrt/openwrt-agent}"
rvm_collector="${RVM_COLLECTOR:-$rvm_root/build/debug/tools/collector}"
rvm_mem=64
rvm_rtc=base=utc
rvm_disk=""
rvm_hook=""
rvm_files=""
rvm_config=""
rvm_start_agent=1
rvm_command=""
rvm_api_key=router-vm-key

rvm_log() { echo "router-vm: $*" >&2; }
rvm_die() {
  echo "router-vm: $*" >&2
  return 1
}

# rvm_newest_kernel: the name of the newest linux-image-6.1.0-N-4kc-malta that
# the archive offers for mipsel.
rvm_newest_kernel() {
  apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-4kc-malta$' 2>/dev/null |
    awk '{ print $1 }' | sort -t- -k4,4n | while read -r name; do
      [ -n "$(rvm_candidate "$name")" ] && echo "$name"
    done | tail -n 1
}
# rvm_candidate PACKAGE: the version of PACKAGE:mipsel that apt would take.
rvm_candidate() {
  apt-cache policy "$1:mipsel" 2>/dev/null | sed -n 's/^ *Candidate: //p' | grep -v '(none)' || true
}

# rvm_fetch: fetches and unpacks (once per version) the kernel and busybox;
# sets rvm_dist to the directory that holds vmlinuz, config, busybox and
# modules/*.ko.
rvm_fetch() {
  local kernel kver bbver key dir tmp m f
  kernel="$(rvm_newest_kernel)"
  [ -n "$kernel" ] ||
    { rvm_die "the archive offers no linux-image-6.1.0-*-4kc-malta:mipsel (scripts/setup.sh --router adds the mipsel architecture)"; return 1; }
  kver="$(rvm_candidate "$kernel")"
  bbver="$(rvm_candidate busybox-static)"
  [ -n "$bbver" ] || { rvm_die "the archive offers no busybox-static:mipsel"; return 1; }
  key="${kernel#linux-image-}_${kver}_busybox_${bbver#*:}_r$rvm_recipe"
  dir="$rvm_cache/$key"
  rvm_dist="$dir"
  [ -f "$dir/.complete" ] && return 0
  mkdir -p "$rvm_cache"
  (
    exec 9>"$rvm_cache/.lock"
    flock 9
    [ -f "$dir/.complete" ] && exit 0
    rvm_log "fetching $kernel $kver and busybox-static $bbver (mipsel)"
    tmp="$(mktemp -d "$rvm_cache/.fetch.XXXXXX")"
    trap 'rm -rf "$tmp"' EXIT
    (cd "$tmp" && apt-get download -q -o APT::Sandbox::User=root "$kernel:mipsel=$kver" "busybox-static:mipsel=$bbver" >/dev/null) ||
      { echo "router-vm: apt-get download failed" >&2; exit 1; }
    mkdir -p "$tmp/k" "$tmp/b" "$tmp/out/modules"
    dpkg-deb -x "$tmp/${kernel}_"*.deb "$tmp/k"
    dpkg-deb -x "$tmp"/busybox-static_*.deb "$tmp/b"
    cp "$tmp/k/boot/vmlinuz-"* "$tmp/out/vmlinuz"
    cp "$tmp/k/boot/config-"* "$tmp/out/config"
    cp "$tmp/b/bin/busybox" "$tmp/out/busybox"
    for m in "${rvm_modules[@]}"; do
      f="$(find "$tmp/k/lib/modules" -name "$m.ko" -o -name "$m.ko.xz" | head -n 1)"
      [ -n "$f" ] || { echo "router-vm: $kernel has no module $m" >&2; exit 1; }
      case "$f" in *.xz) xz -dc "$f" >"$tmp/out/modules/$m.ko" ;; *) cp "$f" "$tmp/out/modules/$m.ko" ;; esac
    done
    printf '%s %s\nbusybox-static %s\n' "$kernel" "$kver" "$bbver" >"$tmp/out/versions"
    rm -rf "$dir"
    mv "$tmp/out" "$dir"
    touch "$dir/.complete"
  ) || return 1
}

# rvm_cert DIR [DAYS]: DIR/collector-cert.pem and -key.pem, a self-signed P-256
# certificate for IP 10.0.2.2 (and 127.0.0.1), valid from now for DAYS (2);
# DIR/ca.pem is the same certificate, the agent's only root.
rvm_cert() {
  local dir="$1" days="${2:-2}"
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days "$days" \
    -subj "/CN=$rvm_collector_ip" -addext "subjectAltName=IP:$rvm_collector_ip,IP:127.0.0.1" \
    -keyout "$dir/collector-key.pem" -out "$dir/collector-cert.pem" 2>"$dir/openssl.err" ||
    { rvm_die "openssl req failed: $(cat "$dir/openssl.err")"; return 1; }
  cp "$dir/collector-cert.pem" "$dir/ca.pem"
}

# rvm_wait_for FILE SECONDS REGEX: waits until FILE has a line matching REGEX.
rvm_wait_for() {
  local file="$1" seconds="$2" regex="$3" i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -Eq -- "$regex" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# rvm_collector_start DIR [COLLECTOR-OPTIONS...]: the collector on 127.0.0.1
# (a free port) with DIR's certificate (rvm_cert), its output in
# DIR/collector.out; sets rvm_collector_pid and rvm_collector_port.
rvm_collector_start() {
  local dir="$1"
  shift
  [ -x "$rvm_collector" ] ||
    { rvm_die "no collector at $rvm_collector (cmake --build --preset debug --target collector)"; return 1; }
  [ -f "$dir/collector-cert.pem" ] || rvm_cert "$dir" || return 1
  "$rvm_collector" --listen 127.0.0.1:0 --cert "$dir/collector-cert.pem" --key "$dir/collector-key.pem" \
    --api-key "$rvm_api_key" "$@" >"$dir/collector.out" 2>"$dir/collector.err" &
  rvm_collector_pid=$!
  rvm_wait_for "$dir/collector.out" 20 '^listening on ' ||
    { rvm_die "the collector did not start: $(cat "$dir/collector.err")"; return 1; }
  rvm_collector_port="$(sed -n 's/^listening on https:\/\/127\.0\.0\.1://p' "$dir/collector.out" | head -n 1)"
}
rvm_collector_stop() {
  [ -n "${rvm_collector_pid:-}" ] || return 0
  kill -TERM "$rvm_collector_pid" 2>/dev/null || true
  wait "$rvm_collector_pid" 2>/dev/null || true
  rvm_collector_pid=""
}

# rvm_disk IMG [MB]: an empty ext4 image of MB (32) megabytes, made with the
# build machine's mkfs.ext4 (no mount, no loop device).
rvm_disk() {
  local img="$1" mb="${2:-32}"
  rm -f "$img"
  truncate -s "${mb}M" "$img"
  mkfs.ext4 -q -F -L data "$img" >/dev/null
}

# rvm_default_config: the agent's configuration in the guest, on stdout.
rvm_default_config() {
  cat <<JSON
{
  "server_url": "https://$rvm_collector_ip:$rvm_collector_guest_port",
  "api_key": "$rvm_api_key",
  "agent_id": "router-vm",
  "ca_cert_path": "/etc/openwrt-agent/ca.pem",
  "batch_size": 100,
  "batch_interval_seconds": 1,
  "heartbeat_interval_seconds": 5,
  "suricata_eve_path": "/data/eve.json",
  "enable_logread": true,
  "status_path": "/tmp/status.json"
}
JSON
}

# The guest's /init. Its settings come from /etc/router-vm.conf.
rvm_init_script() {
  cat <<'INIT'
#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /tmp /data /usr/bin /usr/sbin /sbin
/bin/busybox --install -s
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t debugfs debugfs /sys/kernel/debug
. /etc/router-vm.conf
echo "rvm: init $(cut -d' ' -f1 /proc/uptime)"
for m in $RVM_MODULES; do
  insmod "/lib/modules/$m.ko" || echo "rvm: insmod $m failed"
done
# The modules' files are not needed any more: give their memory back.
rm -rf /lib/modules
hostname router-vm
ip link set lo up
ip addr add 10.0.2.15/24 dev eth0
ip link set eth0 up
if [ -b /dev/sda ]; then
  mount -t ext4 /dev/sda /data || echo "rvm: mount /dev/sda failed"
else
  mount -t tmpfs tmpfs /data
fi
touch /tmp/messages
[ -f /etc/router-vm/hook.sh ] && . /etc/router-vm/hook.sh
if [ "$RVM_AGENT" = 1 ]; then
  [ -e /data/eve.json ] || : >/data/eve.json
  openwrt-agent -config /etc/openwrt-agent/agent.json -state /data/state.json >/tmp/agent.log 2>&1 &
  echo "rvm: agent $! started $(cut -d' ' -f1 /proc/uptime)"
fi
if [ -f /etc/router-vm/command.sh ]; then
  sh /etc/router-vm/command.sh
  echo "rvm: command exited $?"
else
  echo "rvm: the agent's log is /tmp/agent.log, its state /data; logger-like input: echo LINE >>/tmp/messages; alerts: >>/data/eve.json; exit powers off"
  setsid cttyhack sh -l
fi
pid="$(pidof openwrt-agent)"
if [ -n "$pid" ]; then
  kill -TERM $pid
  i=0
  while [ -d /proc/$pid ] && [ $i -lt 50 ]; do usleep 100000; i=$((i + 1)); done
fi
sync
umount /data 2>/dev/null
echo "rvm: poweroff"
poweroff -f
INIT
}

# The guest's logread: /tmp/messages plays logd's ring. `logread` prints it
# (-l N: its last N lines) and exits; `logread -f` prints the lines added
# after it started (-f -l N: the last N lines first) until it is killed.
rvm_logread_script() {
  cat <<'LOGREAD'
#!/bin/sh
follow=0 lines=
while [ $# -gt 0 ]; do
  case "$1" in
    -f) follow=1 ;;
    -l) shift; lines=$1 ;;
    -l*) lines=${1#-l} ;;
  esac
  shift
done
if [ "$follow" = 1 ]; then exec tail -n "${lines:-0}" -f /tmp/messages; fi
if [ -n "$lines" ]; then exec tail -n "$lines" /tmp/messages; fi
exec cat /tmp/messages
LOGREAD
}

# Tools of the guest's shell, for the tests and by hand:
#   rvm-alerts TAG FIRST COUNT   appends COUNT alerts to /data/eve.json, each
#                                with the signature "rvm TAG N" and signature
#                                id N, N from FIRST on
#   rvm-shipped SOURCE N SECONDS waits up to SECONDS until the status file
#                                counts N events of SOURCE (logread, suricata)
#                                accepted; prints the count
#   rvm-logger COUNT TEXT        appends COUNT system-log lines "TEXT N" to logd's stand-in
rvm_guest_tools() {
  cat <<'TOOL' >"$1/sbin/rvm-alerts"
#!/bin/sh
tag=$1 i=$2 end=$(($2 + $3))
while [ "$i" -lt "$end" ]; do
  printf '{"timestamp":"2026-12-14T09:12:02.123456+0100","flow_id":%d,"in_iface":"br-lan","event_type":"alert","src_ip":"192.168.1.143","src_port":49822,"dest_ip":"203.0.113.80","dest_port":443,"proto":"TCP","alert":{"action":"allowed","gid":1,"signature_id":%d,"rev":1,"signature":"rvm %s %d","category":"Test","severity":2}}\n' "$i" "$i" "$tag" "$i"
  i=$((i + 1))
done >>/data/eve.json
TOOL
  cat <<'TOOL' >"$1/sbin/rvm-shipped"
#!/bin/sh
source=$1 want=$2 left=$(($3 * 10)) n=0
while :; do
  n=$(sed -n "s/.*\"$source\":{[^}]*\"shipped\":\([0-9]*\).*/\1/p" /tmp/status.json 2>/dev/null)
  [ "${n:-0}" -ge "$want" ] && break
  left=$((left - 1))
  [ "$left" -gt 0 ] || break
  usleep 100000
done
echo "${n:-0}"
[ "${n:-0}" -ge "$want" ]
TOOL
  cat <<'TOOL' >"$1/sbin/rvm-logger"
#!/bin/sh
i=1 now="$(date '+%a %b %e %H:%M:%S %Y')"
while [ "$i" -le "$1" ]; do
  echo "$now daemon.notice rvmtest[77]: $2 $i"
  i=$((i + 1))
done >>/tmp/messages
TOOL
  chmod 755 "$1/sbin/rvm-alerts" "$1/sbin/rvm-shipped" "$1/sbin/rvm-logger"
}

# rvm_initramfs OUT WORK: builds the guest's initramfs (gzip'd newc cpio) at
# OUT from rvm_dist (rvm_fetch), the agent, WORK/ca.pem and the settings above
# (rvm_hook, rvm_command, rvm_files, rvm_config, rvm_start_agent).
rvm_initramfs() {
  local out="$1" work="$2" root
  root="$(mktemp -d "$work/initramfs.XXXXXX")"
  mkdir -p "$root"/{bin,sbin,usr/sbin,lib/modules,etc/openwrt-agent,etc/router-vm,proc,sys,dev,tmp,data}
  cp "$rvm_dist/busybox" "$root/bin/busybox"
  cp "$rvm_dist"/modules/*.ko "$root/lib/modules/"
  [ -x "$rvm_agent" ] || { rvm_die "no agent at $rvm_agent (cmake --preset mipsel-static && cmake --build --preset mipsel-static --target openwrt-agent)"; return 1; }
  cp "$rvm_agent" "$root/usr/sbin/openwrt-agent"
  rvm_init_script >"$root/init"
  rvm_logread_script >"$root/usr/sbin/logread"
  rvm_guest_tools "$root"
  chmod 755 "$root/init" "$root/usr/sbin/logread"
  cp "$work/ca.pem" "$root/etc/openwrt-agent/ca.pem"
  if [ -n "$rvm_config" ]; then cp "$rvm_config" "$root/etc/openwrt-agent/agent.json"; else rvm_default_config >"$root/etc/openwrt-agent/agent.json"; fi
  chmod 600 "$root/etc/openwrt-agent/agent.json"
  printf 'RVM_MODULES="%s"\nRVM_AGENT=%s\n' "${rvm_modules[*]}" "$rvm_start_agent" >"$root/etc/router-vm.conf"
  [ -z "$rvm_hook" ] || cp "$rvm_hook" "$root/etc/router-vm/hook.sh"
  [ -z "$rvm_command" ] || printf '%s\n' "$rvm_command" >"$root/etc/router-vm/command.sh"
  [ -z "$rvm_files" ] || cp -a "$rvm_files/." "$root/"
  (cd "$root" && find . -mindepth 1 | busybox cpio -o -H newc 2>/dev/null | gzip -1 >"$out") ||
    { rvm_die "cannot pack the initramfs"; return 1; }
  rm -rf "$root"
}

# rvm_qemu_args INITRAMFS: QEMU's command line in the array rvm_qemu.
rvm_qemu_args() {
  [ -n "${rvm_collector_port:-}" ] || { rvm_die "start the collector first (rvm_collector_start)"; return 1; }
  rvm_qemu=(qemu-system-mipsel -M malta -cpu 24Kc -m "$rvm_mem" -nodefaults -no-reboot
    -kernel "$rvm_dist/vmlinuz" -initrd "$1"
    -append "console=ttyS0 rdinit=/init panic=-1 quiet"
    -rtc "$rvm_rtc"
    # The guest reaches nothing but the forward to the collector. QEMU's own
    # address moves to 10.0.2.1: a forward may not take the address of the
    # host. Each connection of the guest gets a netcat of its own to the
    # collector: a forward to a tcp: character device would be one stream
    # for every connection, and the agent's concurrent requests would
    # interleave in it.
    -netdev "user,id=net0,restrict=on,ipv6=off,net=10.0.2.0/24,host=10.0.2.1,guestfwd=tcp:$rvm_collector_ip:$rvm_collector_guest_port-cmd:busybox nc 127.0.0.1 $rvm_collector_port"
    -device pcnet,netdev=net0,romfile=)
  if [ -n "$rvm_disk" ]; then rvm_qemu+=(-drive "file=$rvm_disk,format=raw,if=ide,index=0"); fi
}

# rvm_boot INITRAMFS CONSOLE: boots in the background, the serial console to
# the file CONSOLE; sets rvm_qemu_pid.
rvm_boot() {
  rvm_qemu_args "$1" || return 1
  "${rvm_qemu[@]}" -display none -monitor none -serial "file:$2" </dev/null >"$2.qemu" 2>&1 &
  rvm_qemu_pid=$!
}

rvm_main() {
  local work="$rvm_root/build/router-vm" console=""
  while (($#)); do
    case "$1" in
      --agent) rvm_agent="$2"; shift 2 ;;
      --collector) rvm_collector="$2"; shift 2 ;;
      --work) work="$2"; shift 2 ;;
      --mem) rvm_mem="$2"; shift 2 ;;
      --rtc) rvm_rtc="$2"; shift 2 ;;
      --disk) rvm_disk="$2"; shift 2 ;;
      --hook) rvm_hook="$(readlink -f "$2")"; shift 2 ;;
      --files) rvm_files="$(readlink -f "$2")"; shift 2 ;;
      --config) rvm_config="$(readlink -f "$2")"; shift 2 ;;
      --no-agent) rvm_start_agent=0; shift ;;
      --console) console="$2"; shift 2 ;;
      --) shift; rvm_command="$*"; break ;;
      -h | --help) sed -n '2,/^$/p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; return 0 ;;
      *) echo "router-vm: unknown argument $1" >&2; return 2 ;;
    esac
  done
  command -v qemu-system-mipsel >/dev/null || { rvm_die "qemu-system-mipsel is missing (scripts/setup.sh --router)"; return 1; }
  mkdir -p "$work"
  rvm_fetch || return 1
  if [ -n "$rvm_disk" ] && [ ! -f "$rvm_disk" ]; then rvm_disk "$rvm_disk"; fi
  rvm_cert "$work" || return 1
  trap rvm_collector_stop EXIT
  rvm_collector_start "$work" || return 1
  rvm_initramfs "$work/initramfs.cpio.gz" "$work" || return 1
  rvm_qemu_args "$work/initramfs.cpio.gz" || return 1
  if [ -z "$rvm_command" ] && [ -z "$console" ]; then
    rvm_log "collector: https://127.0.0.1:$rvm_collector_port, its output in $work/collector.out; Ctrl-A X ends QEMU"
    "${rvm_qemu[@]}" -nographic -serial mon:stdio
  else
    console="${console:-$work/console.log}"
    "${rvm_qemu[@]}" -display none -monitor none -serial "file:$console" </dev/null
    cat "$console"
    grep -q '^rvm: command exited 0' "$console"
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  rvm_main "$@"
fi
