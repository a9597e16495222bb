# Runs start_service of the agent's procd init script the way OpenWrt would,
# under busybox sh with nothing but busybox's applets on PATH, and stand-ins
# only for what Debian lacks: the UCI shell library (config_load,
# config_get; in support/uci_stubs.sh), the `uci` command and procd's
# instance functions.
#
#   BUSYBOX=/bin/busybox busybox sh init_script_harness.sh INIT_SCRIPT UCI_FILE WORK_DIR
#
# UCI_FILE holds /etc/config/openwrt-agent in the form `uci export` writes
# (config and option lines, values in single quotes), which is shell. In
# WORK_DIR: run/ is the script's run directory, TZ its /etc/TZ, procd.txt
# gets one line per procd call of start_service and triggers.txt those of
# service_triggers. HARNESS_HOSTNAME is the host name UCI reports (none when
# unset). The exit status is start_service's.
set -u
init_script="$1" uci_file="$2" work="$3"

mkdir -p "$work/bin"
"$BUSYBOX" --install -s "$work/bin" || exit 99
PATH="$work/bin"
export PATH

# --- /lib/functions.sh: the configuration as shell variables ---
UCI_STUB_FILE="$uci_file"
. "${0%/*}/support/uci_stubs.sh"

# --- uci: only the question the script asks ---
uci() {
	[ "$*" = "-q get system.@system[0].hostname" ] && [ -n "${HARNESS_HOSTNAME:-}" ] || return 1
	echo "$HARNESS_HOSTNAME"
}

# --- procd ---
procd_record() { echo "$*" >>"$work/procd.txt"; }
procd_open_instance() { procd_record procd_open_instance "$@"; }
procd_set_param() { procd_record procd_set_param "$@"; }
procd_close_instance() { procd_record procd_close_instance "$@"; }
procd_add_reload_trigger() { echo procd_add_reload_trigger "$@" >>"$work/triggers.txt"; }

: >"$work/procd.txt"
. "$init_script"
RUN_DIR="$work/run"
TZ_FILE="$work/TZ"
# The script must not rely on the umask it is started with.
umask 022
start_service
status=$?
service_triggers
exit "$status"
