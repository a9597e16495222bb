# Stand-ins for OpenWrt's UCI shell library (/lib/functions.sh) as far as the
# agent's init script uses it, for Debian, which lacks it. Sourced by
# tests/init_script_harness.sh (busybox sh) and tests/static_test.sh (bash), so
# it is plain POSIX sh.
#
# config_load reads $UCI_STUB_FILE, /etc/config/openwrt-agent in the form
# `uci export` writes (config and option lines, values in single quotes),
# which is shell: config and option below turn it into the CONFIG_* variables
# that config_get reads back. An anonymous section gets a generated name, as
# uci gives it one.
uci_stub_anonymous=0
config() {
	if [ -n "${2:-}" ]; then
		uci_stub_section="$2"
	else
		uci_stub_anonymous=$((uci_stub_anonymous + 1))
		uci_stub_section="cfg0${uci_stub_anonymous}a1b2"
	fi
	CONFIG_SECTIONS="${CONFIG_SECTIONS:-} $uci_stub_section"
	eval "CONFIG_${uci_stub_section}_TYPE=\"\$1\""
}
option() { eval "CONFIG_${uci_stub_section}_$1=\"\$2\""; }
config_load() {
	[ "$1" = openwrt-agent ] || return 0
	# shellcheck source=/dev/null
	. "$UCI_STUB_FILE"
}
config_get() {
	eval "$1=\"\${CONFIG_$2_$3:-\${4:-}}\""
}
