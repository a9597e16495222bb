#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the
# demo need. Idempotent: packages already present are skipped, and apt-get runs
# only when something is missing. Run as root on Debian 12.
#
#   scripts/setup.sh            host toolchain and libraries
#   scripts/setup.sh --mipsel   also the soft-float musl cross toolchain for
#                               MIPS32r2 (little- and big-endian: one build
#                               serves both) with its target libraries, and qemu
#   scripts/setup.sh --mips     the same (an alias: the one toolchain has both
#                               byte orders)
#   scripts/setup.sh --musl     also the x86_64 musl toolchain and libraries of
#                               the static x86_64 executable
#                               (--mipsel, --mips and --musl also install
#                               nginx-light for the TLS handshake matrix,
#                               without starting it as a service)
#   scripts/setup.sh --router   also QEMU's MIPS system emulator, e2fsprogs and
#                               Debian's mipsel architecture in apt (for
#                               scripts/router-vm.sh, which downloads the
#                               mipsel kernel and busybox without installing them)
#   scripts/setup.sh --fuzz     also clang 16 and its libFuzzer and sanitizer
#                               runtimes (the fuzz preset)
#   scripts/setup.sh --openwrt  also OpenWrt's own userland for tests (ubusd,
#                               logd, logread, uci, opkg, apk, the init-script
#                               shell layer), built from ../shared/openwrt-src
#                               by scripts/openwrt-userland.sh
#   scripts/setup.sh --no-toolchains
#                               with --mipsel, --mips or --musl: only their
#                               packages and deb-src entries (scripts/test.sh
#                               then builds the toolchains in the background)
#   scripts/setup.sh --sources  also the deb-src entries through which apt knows
#                               the archive's source packages, without building
#                               a toolchain
#
# The toolchains are built from Debian's source packages by
# scripts/toolchain.sh into /var/cache/openwrt-agent (AGENT_TOOLCHAIN_CACHE),
# once per set of package versions: a second run only checks a stamp. Their
# sources come through `apt-get source`, so setup adds deb-src entries for the
# machine's Debian archive when apt has none.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

mips=0 musl=0 fuzz=0 sources=0 toolchains=1 openwrt=0 router=0
for arg in "$@"; do
  case "$arg" in
    --mipsel | --mips) mips=1 ;;
    --musl) musl=1 ;;
    --fuzz) fuzz=1 ;;
    --sources) sources=1 ;;
    --no-toolchains) toolchains=0 ;;
    --openwrt) openwrt=1 ;;
    --router) router=1 ;;
    -h|--help) sed -n '2,39p' "$0"; exit 0 ;;
    *) echo "setup: unknown argument $arg" >&2; exit 2 ;;
  esac
done

sudo=""
if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
export DEBIAN_FRONTEND=noninteractive

packages=(
  g++ cmake ninja-build ccache pkg-config make
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev openssl ca-certificates
  libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 procps file clang-format git
  # Static: the package tests run it as /bin/sh inside staged OpenWrt roots.
  busybox-static
)
if ((mips || musl)); then
  # What the toolchain build reads: GCC's source, the builders' libraries,
  # binutils for the targets and Debian's cross compilers (which build musl),
  # dpkg-source for the source packages; qemu runs the MIPS tests.
  packages+=(gcc-12-source libgmp-dev libmpfr-dev libmpc-dev dpkg-dev xz-utils googletest
             perl unicode-data python3-six linux-libc-dev)
fi
if ((mips)); then
  packages+=(gcc-mipsel-linux-gnu gcc-mips-linux-gnu binutils-mipsel-linux-gnu
             binutils-mips-linux-gnu linux-libc-dev-mipsel-cross qemu-user-static)
fi

if ((fuzz)); then
  packages+=(clang-16 libclang-rt-16-dev)
fi
if ((router)); then
  # The router in a box: qemu-system-mipsel, the disk images' ext4, the
  # collector's certificate for the guest's address of it.
  packages+=(qemu-system-mips e2fsprogs openssl)
fi
if ((openwrt)); then
  # What OpenWrt's userland builds with: JSON-C for libubox, ubus and logread;
  # meson, zlib and zstd for apk-tools; a zone file for the procd stage.
  packages+=(libjson-c-dev meson zlib1g-dev libzstd-dev tzdata)
fi

# apt-get update, and a stamp of when setup last ran it (apt keeps the
# archive's own dates on its index files).
apt_stamp="${AGENT_TOOLCHAIN_CACHE:-/var/cache/openwrt-agent}/.apt-updated"
apt_update() {
  $sudo apt-get update -qq
  $sudo mkdir -p "$(dirname "$apt_stamp")"
  $sudo touch "$apt_stamp"
}

# The router in a box takes Debian's mipsel kernel and busybox with
# `apt-get download`, which needs the architecture in apt's indexes.
if ((router)) && ! dpkg --print-foreign-architectures | grep -qx mipsel; then
  echo "setup: adding the mipsel architecture to apt (packages are downloaded, not installed)"
  $sudo dpkg --add-architecture mipsel
  apt_update
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  apt_update
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# nginx, for the TLS handshake matrix of the static agents: the tests start
# it themselves on 127.0.0.1. Debian's package would also start the system's
# nginx on port 80 at once; a policy-rc.d for the time of the install keeps
# it from starting (unless the machine already has a policy of its own).
if ((mips || musl)) && ! command -v nginx >/dev/null; then
  echo "setup: installing nginx-light (not started as a service)"
  policy=/usr/sbin/policy-rc.d own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 0755 "$policy"
    own_policy=1
  fi
  [ -n "$(find "$apt_stamp" -mmin -1440 2>/dev/null)" ] || apt_update
  status=0
  $sudo apt-get install -y -qq --no-install-recommends nginx-light || status=$?
  if ((own_policy)); then $sudo rm -f "$policy"; fi
  ((status == 0)) || exit "$status"
fi

if ((openwrt && toolchains)); then "$root/scripts/openwrt-userland.sh" >/dev/null; fi
((mips || musl || sources)) || exit 0

# --- source packages ---------------------------------------------------------
# apt-get source needs deb-src entries: the machine's own Debian entries, for
# sources.
if ! apt-cache showsrc musl 2>/dev/null | grep -q '^Package: musl'; then
  src_list=/etc/apt/sources.list.d/openwrt-agent-src.sources
  echo "setup: adding deb-src entries for Debian's source packages ($src_list)"
  found=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$src_list" ] || continue
    # Each deb822 stanza with Types: deb on a Debian archive, as deb-src.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb/ && /debian/ {
           sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
  done >"$src_list.new"
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb +[^ ]*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"${src_list%.sources}.list.new" || true
    if [ -s "${src_list%.sources}.list.new" ]; then
      $sudo mv "${src_list%.sources}.list.new" "${src_list%.sources}.list"
      found=1
    else
      rm -f "${src_list%.sources}.list.new"
    fi
  fi
  if [ -s "$src_list.new" ]; then $sudo mv "$src_list.new" "$src_list"; found=1; else rm -f "$src_list.new"; fi
  ((found)) || { echo "setup: no Debian archive in apt's sources to take sources from" >&2; exit 1; }
  apt_update
elif [ -z "$(find "$apt_stamp" -mmin -1440 2>/dev/null)" ]; then
  # Indexes not refreshed here for a day: the archive may have replaced the
  # source versions they list, which would then fail to download.
  echo "setup: refreshing apt's indexes (not refreshed by setup for a day)"
  apt_update
fi

((toolchains)) || exit 0
if ((mips)); then "$root/scripts/toolchain.sh" mips >/dev/null; fi
if ((musl)); then "$root/scripts/toolchain.sh" x86_64 >/dev/null; fi
exit 0
