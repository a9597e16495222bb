#!/bin/sh
# The package's init script on OpenWrt's own shell layer, in a staged root on
# the build machine. Needs root (chroot).
#
#   init_script_harness.sh stage ROOT [--no-user]
#   init_script_harness.sh run ROOT [--proc] COMMAND [ARG...]
#
# `stage` builds a router's root in ROOT: busybox (its applets as /bin/*,
# /bin/sh is ash), OpenWrt's /etc/rc.common, /lib/functions.sh,
# /lib/functions/procd.sh, /lib/config/uci.sh and jshn.sh, and the real
# /sbin/uci, /sbin/validate_data and /usr/bin/jshn, from the userland that
# scripts/openwrt-userland.sh builds (OPENWRT_USERLAND, or that script's
# answer), with the C libraries they and busybox link (copied from the build
# machine to the same paths). Then the package's files at the paths the
# package installs them: /etc/init.d/openwrt-agent, /etc/config/openwrt-agent
# (0600), /etc/capabilities/openwrt-agent.json and
# /usr/share/acl.d/openwrt-agent.json; /etc/config/system with the host name
# OpenWrt; /etc/passwd and /etc/group with the service user openwrt-agent
# (uid and gid 4711; left out with --no-user), which the package's
# Require-User would have made; /var as a link to /tmp, as on OpenWrt; and
# /proc/sys/kernel/hostname as a plain file holding "kernel-host".
#
# Why a chroot: rc.common and procd.sh call /sbin/uci, /sbin/validate_data and
# /usr/share/libubox/jshn.sh by those absolute paths (IPKG_INSTROOT moves only
# some of them, and it also turns the UCI layer off), and the script's own
# paths (/var/run/openwrt-agent, /etc/config) must be the router's.
#
# The one stand-in is /bin/ubus, in place of procd: `ubus call service METHOD
# MESSAGE` writes MESSAGE to /ubus/NNN-METHOD.json (NNN counting from 001)
# and answers nothing, as procd answers set, add and delete; or, when the
# caller put procd's answer in /ubus-answer/METHOD.json, that file. Everything
# else is OpenWrt's: the user configures with `uci set ...; uci commit`.
#
# `run` runs COMMAND inside ROOT with the environment procd gives init
# scripts (PATH only); the exit status is COMMAND's. A /dev/log socket bound
# in ROOT by the caller receives what `logger` sends. With --proc, COMMAND
# sees the build machine's processes in /proc (a proc file system mounted on
# ROOT/proc in a mount namespace of COMMAND's own, gone with it), in place of
# the staged /proc/sys/kernel/hostname.
set -eu

action="$1" root="$2"
shift 2

case "$action" in
run)
	if [ "${1:-}" = --proc ]; then
		shift
		# shellcheck disable=SC2016  # the script of sh -c, its $0 the root
		exec unshare --mount --propagation private /bin/sh -euc \
			'mount -t proc proc "$0/proc" && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /usr/sbin/chroot "$0" "$@"' \
			"$root" "$@"
	fi
	exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /usr/sbin/chroot "$root" "$@"
	;;
stage) ;;
*)
	echo "usage: $0 stage ROOT [--no-user] | run ROOT [--proc] COMMAND [ARG...]" >&2
	exit 2
	;;
esac

here="$(cd "$(dirname "$0")/.." && pwd)"
files="$here/packaging/openwrt/openwrt-agent/files"
userland="${OPENWRT_USERLAND:-}"
[ -n "$userland" ] || userland="$("$here/scripts/openwrt-userland.sh" | tail -n 1)"
[ -x "$userland/bin/uci" ] || {
	echo "no OpenWrt userland at '$userland' (scripts/openwrt-userland.sh builds it)" >&2
	exit 1
}
busybox="$(command -v busybox || true)"
[ -n "$busybox" ] || {
	echo "busybox is missing (scripts/setup.sh installs it)" >&2
	exit 1
}

mkdir -p "$root"
cd "$root"
mkdir -p bin sbin lib usr/bin usr/sbin usr/lib usr/share/libubox usr/share/acl.d \
	etc/init.d etc/rc.d etc/config etc/capabilities tmp/lock tmp/run dev proc/sys/kernel ubus
chmod 1777 tmp
ln -s tmp var

# The shell layer, then the programs and every library they load.
cp -R "$userland/root/." .
cp "$userland/share/libubox/jshn.sh" usr/share/libubox/jshn.sh
cp "$busybox" bin/busybox
cp "$userland/bin/uci" "$userland/sbin/validate_data" sbin/
cp "$userland/bin/jshn" usr/bin/
# procd.sh locks with flock, an applet of OpenWrt's busybox that Debian's lacks.
cp "$(command -v flock)" bin/flock
# Their RUNPATH is $ORIGIN/../lib.
cp "$userland"/lib/*.so lib/
cp "$userland"/lib/*.so usr/lib/
for program in "$busybox" bin/flock "$userland/bin/uci" "$userland/sbin/validate_data" "$userland/bin/jshn"; do
	# (Debian's busybox is a static PIE: ldd has nothing to say about it.)
	ldd "$program" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
done | sort -u | while read -r lib; do
	mkdir -p ".${lib%/*}"
	[ -e ".$lib" ] || cp -L "$lib" ".$lib"
done
/usr/sbin/chroot . /bin/busybox --install -s /bin

cat >bin/ubus <<'EOF'
#!/bin/sh
# procd's side of `ubus call service METHOD MESSAGE`, for tests: the message is
# kept in /ubus/NNN-METHOD.json.
[ "$1" = call ] && [ "$2" = service ] && [ -n "${3:-}" ] || {
	echo "ubus: only 'call service METHOD MESSAGE' is answered here: $*" >&2
	exit 4
}
n="$(ls /ubus | wc -l)"
printf '%s\n' "${4:-}" >"/ubus/$(printf %03d $((n + 1)))-$3.json"
[ ! -f "/ubus-answer/$3.json" ] || cat "/ubus-answer/$3.json"
EOF
chmod 755 bin/ubus

# /dev/null as the character device where that is allowed, else a file.
mknod -m 666 dev/null c 1 3 2>/dev/null || : >dev/null
echo kernel-host >proc/sys/kernel/hostname

cp "$files/openwrt-agent.init" etc/init.d/openwrt-agent
chmod 755 etc/init.d/openwrt-agent
cp "$files/openwrt-agent.config" etc/config/openwrt-agent
chmod 600 etc/config/openwrt-agent
cp "$files/openwrt-agent.capabilities.json" etc/capabilities/openwrt-agent.json
cp "$files/openwrt-agent.acl.json" usr/share/acl.d/openwrt-agent.json
chmod 644 etc/capabilities/openwrt-agent.json usr/share/acl.d/openwrt-agent.json
printf "\nconfig system\n\toption hostname 'OpenWrt'\n" >etc/config/system

echo 'root:x:0:0:root:/root:/bin/ash' >etc/passwd
echo 'root:x:0:' >etc/group
if [ "${1:-}" != --no-user ]; then
	echo 'openwrt-agent:x:4711:4711:openwrt-agent:/var:/bin/false' >>etc/passwd
	echo 'openwrt-agent:x:4711:' >>etc/group
fi
